"""The sync tool end to end on three test hosts (rpcbind, the cluster
monitor and lunward_rpc on each): one `lunward create-hg` from node1 that
reaches all three nodes, and one `lunward delete-hg` that undoes it, run
over and over.  Figures per run: wall time (p50/p99), the tool's on-CPU
time and each server's on-CPU time per call, both from /proc/<pid>/schedstat.
With QZM_BENCH_COMMAND=create-target the iSCSI target is made and deleted
instead (once those sub-commands are in the build).

    sudo python3 bench/lunward_cli/cli_bench.py
"""

import json
import os
import statistics
import sys

SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(SOURCE, "build")
sys.path.insert(0, os.path.join(SOURCE, "tests"))
sys.path.insert(0, os.path.join(SOURCE, "qzmapi", "tests", "system"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402
from harness.rpcbind import registered, start_rpcbind  # noqa: E402
from apihosts import config_text, install, start_daemon, wait_all_up  # noqa: E402

# Every run connects to each node from a privileged port of node1, and a
# closed connection holds its port for a minute: about 83 rounds in a row
# use up node1's range (the tool then stops with EADDRINUSE), so the default
# stays well below that.
ROUNDS = int(os.environ.get("QZM_BENCH_ROUNDS", "60"))
COMMAND = os.environ.get("QZM_BENCH_COMMAND", "create-hg")
LUNWARD = INSTALL_ROOT + "/bin/lunward"
SERVER = INSTALL_ROOT + "/bin/lunward_rpc"
RUNNER = "/tmp/cli_runner.py"

# Runs the tool ROUNDS times inside the host; for each run the wall time and
# the child's own on-CPU time, read from its schedstat while it is a zombie
# (waitid with WNOWAIT), before it is reaped.
RUNNER_TEXT = r'''
import json, os, sys, time
tool, command, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def argv_pair(i):
    if command == "create-target":
        name = "iqn.2026-01.com.example:bench%d" % i
        return [tool, "create-target", "-n", name], [tool, "delete-target", name]
    return [tool, "create-hg", "bench%d" % i], [tool, "delete-hg", "bench%d" % i]
def run(argv, i):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, {}, file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - start
    with open("/proc/%d/schedstat" % pid) as f:
        cpu = int(f.read().split()[0]) / 1e9
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("round %d: %s exited %d" % (i, " ".join(argv), os.waitstatus_to_exitcode(status)))
    return wall, cpu
out = {"create_wall": [], "create_cpu": [], "delete_wall": [], "delete_cpu": []}
for i in range(rounds):
    make, undo = argv_pair(i)
    w, c = run(make, i); out["create_wall"].append(w); out["create_cpu"].append(c)
    w, c = run(undo, i); out["delete_wall"].append(w); out["delete_cpu"].append(c)
print(json.dumps(out))
'''


def server_cpu(host, process):
    with open("/proc/%d/schedstat" % process.pid) as f:
        return int(f.read().split()[0]) / 1e9


def pct(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    with Cluster(3, build_dir=BUILD) as cluster:
        install(cluster, config_text(nodes=3))
        servers = {}
        for host in cluster:
            start_rpcbind(host)
            servers[host.name] = host.start([SERVER], name="lunward_rpc")
            wait_for(lambda h=host: registered(h, 0x30000050, "tcp"), 20, what="lunward_rpc")
            start_daemon(host)
        wait_all_up(cluster)
        node1 = cluster["node1"]
        node1.write(RUNNER, RUNNER_TEXT)
        before = {name: server_cpu(cluster[name], p) for name, p in servers.items()}
        r = node1.run(["python3", RUNNER, LUNWARD, COMMAND, str(ROUNDS)], check=False, timeout=3600)
        if r.returncode != 0:
            sys.exit("the runs stopped: " + r.stderr.strip())
        after = {name: server_cpu(cluster[name], p) for name, p in servers.items()}
        figures = json.loads(r.stdout)
        undo = "delete-target" if COMMAND == "create-target" else "delete-hg"
        for label, key in ((COMMAND + " on 3 nodes", "create"), (undo + " on 3 nodes", "delete")):
            wall, cpu = figures[key + "_wall"], figures[key + "_cpu"]
            print("%-28s wall p50 %7.1f ms  p99 %7.1f ms   tool cpu %7.2f ms/run" % (
                label, pct(wall, 0.5) * 1e3, pct(wall, 0.99) * 1e3, statistics.mean(cpu) * 1e3))
        # Each run calls every server: its noop at start-up and the change (a
        # delete-hg also lists the views of every node first).
        for name in sorted(servers):
            print("%-28s cpu %7.2f ms per create+delete pair" % (
                "lunward_rpc on " + name, (after[name] - before[name]) / ROUNDS * 1e3))


if __name__ == "__main__":
    main()
