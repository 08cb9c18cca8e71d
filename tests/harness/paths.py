"""Fixed paths and numbers that a node's programs expect of their host.

A test host changes none of them: it lays its own folders over these paths
inside its mount namespace.
"""

import os

INSTALL_ROOT = "/opt/VNQ/QZM-5"
INSTALL_SUBDIRS = ("bin", "etc", "log", "run", "event-queue")
RUN_DIR = "/var/run"            # the daemon's pid file lives here
TMP_DIR = "/tmp"                # debug markers and dumps
# Where the platform stand-ins keep a node's simulated operating-system state
# (device ids, interface and adapter states) that tests seed.
PLATFORM_DIR = "/var/lib/qzm-platform"

# The device tree's files (control nodes, disc nodes), a folder of each
# host's own.  The machine keeps an empty folder of that name as the mount
# point: "/" itself is never laid over.
DEVICES_DIR = "/devices"

SERVICE_NAME = "qzm-5"
PORT = 1195

# Programs outside the system that the daemon and the sync tool start; each
# host gets a recording stub of its own for them.
STUB_PROGRAMS = ("qzmexec", "reconfigure", "report_injector", "stmfproxy.sh", "event_notifier")

PYTHON = "/usr/bin/python3"

# Every run keeps its folders here.  Not under /tmp or /run: those are
# replaced inside each host, and the shared disc images and serial links must
# keep the same absolute path inside every host as outside.
HARNESS_ROOT = os.environ.get("QZM_HARNESS_DIR", "/var/tmp/qzm-harness")

# Private test addresses; they exist only on the bridge the run makes.
IPV4_PREFIX = "10.195.0."
IPV4_PREFIXLEN = 24
IPV6_PREFIX = "fd00:195::"
IPV6_PREFIXLEN = 64

HERE = os.path.dirname(os.path.abspath(__file__))


def source_dir():
    return os.environ.get("QZM_SOURCE_DIR",
                          os.path.dirname(os.path.dirname(HERE)))


def build_dir():
    """The build tree whose bin/ the hosts see: QZM_BUILD_DIR, else the
    build/ of the source tree these tests come from (never another tree's
    build, whose programs would be tested in their place)."""
    return os.environ.get("QZM_BUILD_DIR") or os.path.join(source_dir(), "build")
