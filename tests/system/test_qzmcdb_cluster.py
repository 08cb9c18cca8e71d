"""Whole cluster configurations built through qzmcdb alone, one process per
command, and written with config-make -y: the daemon's own parser
(qzmmon -c) accepts them on a test host whose hosts file names every node.
"""

import os
import subprocess
import sys
import tempfile

import pytest

from harness import INSTALL_ROOT, Cluster
from harness import paths

sys.path.insert(0, os.path.join(paths.source_dir(), "qzmcdb", "tests", "cli"))
from cluster_commands import build, cluster_commands, worked_example_commands  # noqa: E402

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
QZMCDB = os.path.join(paths.build_dir(), "bin", "qzmcdb")
NODES = 32

# The services section of the worked example with the primary addresses on
# the SERVICE lines, as the operators' documentation shows it.
EXAMPLE_SERVICE = """\
SERVICE web 10.0.0.50 / 255.255.255.0 "Web"
 INITIMEOUT 20
 RUNTIMEOUT 8
 SERVER %node2
  IPDEVICE "e1000g0" MONITOR_TAG T2
  START_MONITOR T2
 SERVER %node1
  IPDEVICE "e1000g0" MONITOR_TAG T1
  START_MONITOR T1
"""


@pytest.fixture(scope="module")
def host():
    hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
    hosts += "".join("%s%d\tnode%d\n" % (paths.IPV4_PREFIX, n + 1, n) for n in range(NODES))
    with Cluster(1, etc_files={"/etc/hosts": hosts}) as cluster:
        yield cluster["node1"]


def written_config(commands):
    with tempfile.TemporaryDirectory() as work:
        db = os.path.join(work, "cluster.db")
        build(QZMCDB, db, commands, cwd=work)
        p = subprocess.run([QZMCDB, "-t", db, "-y", "config-make"], cwd=work, capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        with open(os.path.join(work, "config")) as f:
            return f.read()


def accepted(host, name, text):
    path = INSTALL_ROOT + "/etc/" + name
    host.write(path, text)
    r = host.run([QZMMON, "-c", path], check=False)
    assert r.returncode == 0, r.stderr
    assert "parse error" not in r.stderr, r.stderr


def test_worked_example(host):
    text = written_config(worked_example_commands())
    assert text.endswith(EXAMPLE_SERVICE)
    accepted(host, "example.cfg", text)


def test_sixty_four_services_on_thirty_two_nodes(host):
    text = written_config(cluster_commands(NODES, 64))
    lines = text.split("\n")
    assert sum(1 for l in lines if l.startswith("SERVICE ")) == 64
    assert sum(1 for l in lines if l.startswith("MACHINE ")) == NODES
    accepted(host, "cluster64.cfg", text)
