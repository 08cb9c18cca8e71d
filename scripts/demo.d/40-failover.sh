# demo: a service fails over when its node is killed
# Two test hosts run qzmmon with one service in automatic mode: node1, its
# first server, starts it after the initial countdown; node1 is then killed
# outright (kill -9 of everything on it) and node2 counts down and takes the
# service over. The service scripts are the test hosts' recording stand-in
# for bin/qzmexec. Everything is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QZM_BUILD_DIR=$(realpath "${BUILD:-build}")
exec timeout 110 /usr/bin/python3 - <<'PY'
import re
import signal
import sys
import time
sys.path.insert(0, "tests")
from harness import INSTALL_ROOT, Cluster, wait_for

CONFIG = """\
CLUSTER_NAME demo
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE web 10.195.0.100 / 24 "demo service"
INITIMEOUT 8
RUNTIMEOUT 5
SERVER node1
IPDEVICE none
SERVER node2
IPDEVICE none
"""
STATES = ["unknown", "stopped", "starting", "running", "stopping", "halting", "halted", "panicking",
          "panicked", "broken_unsafe", "broken_safe", "aborting", "lost", "bouncing", "broken_site_safe"]


def state(host):
    text = host.read(INSTALL_ROOT + "/etc/state.%s/web" % host.name)
    return STATES[int(text.split()[1])]


def show(cluster, what):
    print("  %-34s node1: %-8s node2: %s" % (what, state(cluster["node1"]), state(cluster["node2"])))


with Cluster(2) as cluster:
    cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
    daemons, scripts = {}, {}
    for host in cluster:
        # Automatic mode, stopped, unblocked.
        host.write(INSTALL_ROOT + "/etc/state.%s/web" % host.name, "1 1 1\n")
        scripts[host.name] = host.stub("qzmexec")
        daemons[host.name] = host.start([INSTALL_ROOT + "/bin/qzmmon", "-n", "-i"], name="qzmmon")
    node1, node2 = cluster["node1"], cluster["node2"]
    t0 = time.monotonic()
    for host in cluster:
        wait_for(lambda: "Starting main heartbeat loop" in daemons[host.name].stderr(), 15, what="poll loop")
    show(cluster, "daemons up:")
    call = scripts["node1"].wait_calls(1, 30)[0]
    print("  node1 ran: bin/qzmexec %s   (%.1f s after start)" % (" ".join(call["argv"]), time.monotonic() - t0))
    wait_for(lambda: state(node1) == "running", 15, what="running on node1")
    show(cluster, "after the initial countdown:")

    print("\n  kill -9 of every process on node1")
    node1.kill_all(signal.SIGKILL)
    killed = time.monotonic()
    call = scripts["node2"].wait_calls(1, 60, match=lambda c: c["argv"][:1] == ["start"])[0]
    print("  node2 ran: bin/qzmexec %s   (%.1f s after the kill)" % (" ".join(call["argv"]),
                                                                      time.monotonic() - killed))
    print("  its environment: QZM_LAST_ACTIVE_SERVER=%s QZM_CURRENT_STATE=%s" % (
        call["env"].get("QZM_LAST_ACTIVE_SERVER"), call["env"].get("QZM_CURRENT_STATE")))
    wait_for(lambda: state(node2) == "running", 15, what="running on node2")
    print("\n--- node2's log of the take-over")
    for line in daemons["node2"].stderr().splitlines():
        if re.search(r"Lost contact|not running, start in|Time to start|is now \w+ on node2|lost on node1", line):
            print("  " + line)
    print("  service web now runs on node2; node1 is gone")
print("both nodes removed")
PY
