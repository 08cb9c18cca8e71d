# demo: the cluster monitor daemon on two nodes
# Starts qzmmon on two test hosts with a two-node configuration, shows each
# daemon's pid file, shared segment, sockets and log, stops both with
# SIGTERM and removes everything it made.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QZM_BUILD_DIR=$(realpath "${BUILD:-build}")
exec timeout 110 /usr/bin/python3 - <<'PY'
import signal
import sys
sys.path.insert(0, "tests")
from harness import INSTALL_ROOT, Cluster, wait_for

CONFIG = """\
CLUSTER_NAME demo
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE svc1 10.195.0.100 / 24 "demo service"
INITIMEOUT 20
RUNTIMEOUT 20
SERVER node1
IPDEVICE eth0
SERVER node2
IPDEVICE eth0
"""

with Cluster(2) as cluster:
    cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
    launchers = {}
    for host in cluster:
        launchers[host.name] = host.start([INSTALL_ROOT + "/bin/qzmmon", "-i"], name="qzmmon")
        code = launchers[host.name].wait(15)
        print("%s: qzmmon started (the starting command exited %d)" % (host.name, code))
    for host in cluster:
        pid = wait_for(host.read_pid_file, 10, what="pid file")
        wait_for(lambda: "Starting main heartbeat loop" in launchers[host.name].stderr(), 10,
                 what="poll loop")
        print("\n--- %s: /var/run/qzmmon.pid holds %d" % (host.name, pid))
        print("--- %s: processes: %s" % (host.name, " ".join(
            "%s(%d)" % (p["comm"], p["ns_pid"]) for p in host.processes())))
        segment = [l for l in host.run(["ipcs", "-m"]).stdout.splitlines() if l.startswith("0x")]
        print("--- %s: shared memory (key 0x1b39 = 6969):\n    %s" % (host.name, "\n    ".join(segment)))
        sockets = host.run(["ss", "-H", "-lntu", "sport", "=", ":1195"]).stdout.rstrip()
        print("--- %s: sockets on 1195:\n    %s" % (host.name, sockets.replace("\n", "\n    ")))
    log = [l for l in launchers["node1"].stderr().splitlines() if l.startswith("[")]
    print("\n--- node1: first lines of the daemon's log")
    print("\n".join(log[:14]))
    for host in cluster:
        pid = host.read_pid_file()
        import os
        os.kill(host.machine_pid(pid), signal.SIGTERM)
    for host in cluster:
        wait_for(lambda: not host.exists("/var/run/qzmmon.pid"), 20, what="daemon stopped")
        last = [l for l in launchers[host.name].stderr().splitlines() if "sysdown" in l]
        print("%s: %s" % (host.name, last[-1] if last else "stopped"))
print("both nodes removed")
PY
