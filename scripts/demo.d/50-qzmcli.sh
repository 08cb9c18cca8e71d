# demo: qzmcli status of a two-node cluster, before and after a node fails
# Starts qzmmon on two test hosts with the service in automatic mode on both,
# shows the status report and the listings from node1 once the service runs,
# then cuts node1's power and shows the status report as node2 sees it after
# the failover. Removes everything it made.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QZM_BUILD_DIR=$(realpath "${BUILD:-build}")
exec timeout 110 /usr/bin/python3 - <<'PY'
import sys
sys.path.insert(0, "tests")
from harness import INSTALL_ROOT, Cluster, wait_for
from harness.waiting import WaitTimeout

CONFIG = """\
CLUSTER_NAME demo
CLUSTER_DESCRIPTION "qzmcli demo"
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE web 10.195.0.100 / 24 "demo service"
INITIMEOUT 20
RUNTIMEOUT 20
SERVER node1
IPDEVICE none
SERVER node2
IPDEVICE none
"""
CLI = INSTALL_ROOT + "/bin/qzmcli"
USER, PASSWORD = "demo", "demo password"


def qzmcli(host, *args):
    print("\n%s# qzmcli %s" % (host.name, " ".join(a if " " not in a else repr(a) for a in args)))
    r = host.run([CLI] + list(args), check=False, timeout=60)
    sys.stdout.write(r.stdout + r.stderr)
    print("(exit status %d)" % r.returncode)
    return r


with Cluster(2) as cluster:
    cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
    for host in cluster:
        host.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
        # web stopped; automatic on node1, so that it starts there, manual on node2.
        host.write(INSTALL_ROOT + "/etc/state.%s/web" % host.name, "1 1 1\n" if host.name == "node1" else "0 1 1\n")
        launcher = host.start([INSTALL_ROOT + "/bin/qzmmon"], name="qzmmon")
        launcher.wait(15)
    for host in cluster:
        wait_for(host.read_pid_file, 10, what="pid file of " + host.name)
    node1, node2 = cluster["node1"], cluster["node2"]
    wait_for(lambda: "2 up, 0 down" in node1.run([CLI, "status"], check=False).stdout, 30, what="links up")

    try:
        wait_for(lambda: node1.run([CLI, "locate", "web"], check=False).returncode == 0, 30, what="web running")
    except WaitTimeout:
        print("\n(web did not start within 30 s)")
    qzmcli(node1, "locate", "web")
    # node2 may take web over from now on.
    qzmcli(node1, "-u", USER, "-p", PASSWORD, "auto", "node2", "web")
    wait_for(lambda: "web is stopped automatic on machine node2" in node1.run([CLI, "modes"], check=False).stdout,
             10, what="node2 automatic")
    qzmcli(node1, "status")
    qzmcli(node1, "-v", "nodes")
    qzmcli(node1, "-v", "heartbeats")
    qzmcli(node1, "modes")

    print("\n*** node1 loses power ***")
    node1.crash()
    wait_for(lambda: "not responding" in node2.run([CLI, "status"], check=False).stdout, 30,
             what="node2 sees node1 down")
    try:
        wait_for(lambda: node2.run([CLI, "locate", "web"], check=False).stdout == "node2\n", 45,
                 what="web on node2")
    except WaitTimeout:
        print("\n(web is not running on node2 after 45 s)")
    qzmcli(node2, "status")
print("\nboth nodes removed")
PY
