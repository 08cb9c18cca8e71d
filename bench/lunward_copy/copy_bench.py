#!/usr/bin/python3
"""Throughput of the file copy between nodes.

    bench/lunward_copy/copy_bench.py [--size-mib 64] [--runs 3]

Two test hosts each serve the target sync program; node1 copies one file
to node2 with the rsync sub-command's run function (lunward_probe rsync)
in three cases:

  new        node2 has no copy: the whole file travels as the delta;
  1% changed node2 has the previous version; 64 scattered runs of bytes
             (1% of the file) differ;
  unchanged  node2's copy is equal: only the sums are compared.

For each case the median of the runs: wall time of the copy, MB/s (MiB of
the file per second of wall time), and on-CPU time of the copying process
on node1 and of node2's server during the copy.  CPU time is the
scheduler's account (/proc/<pid>/schedstat, nanoseconds); the copying
process's is read while it is a zombie, before it is reaped.  Must run as
root.
"""

import argparse
import os
import random
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))

from harness import INSTALL_ROOT, Cluster  # noqa: E402
from synchosts import PROBE, start_sync_hosts  # noqa: E402

PATH = INSTALL_ROOT + "/etc/bench/copied"
TIMER = INSTALL_ROOT + "/bin/timed.py"

# Runs a program, then reads its CPU time while it is a zombie.
TIMED = r'''
import os, subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
wall = time.monotonic() - start
with open("/proc/%d/schedstat" % p.pid) as f:
    cpu = int(f.read().split()[0])
print(p.wait(), wall, cpu)
'''


def cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


def changed(content, fraction, rng):
    data = bytearray(content)
    runs = 64
    length = max(1, int(len(data) * fraction) // runs)
    for i in range(runs):
        start = (len(data) // runs) * i + rng.randrange(max(1, len(data) // runs - length))
        data[start:start + length] = rng.randbytes(length)
    return bytes(data)


def copy(node1, server_pid):
    before = cpu_ns(server_pid)
    out = node1.run(["python3", TIMER, PROBE, "rsync", PATH], timeout=600).stdout.split()
    rc, wall, client = int(out[0]), float(out[1]), int(out[2])
    if rc != 0:
        raise SystemExit("copy failed with %d" % rc)
    return wall, client, cpu_ns(server_pid) - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    size = args.size_mib << 20
    rng = random.Random(1195)
    cluster = Cluster(2).start()
    try:
        start_sync_hosts(cluster, 2)
        node1, node2 = cluster
        node1.write(TIMER, TIMED, mode=0o755)
        server = node2.find("lunward_rpc")[0]
        base = rng.randbytes(size)
        results = {"new": [], "1% changed": [], "unchanged": []}
        for _ in range(args.runs):
            node1.write(PATH, base)
            if node2.exists(PATH):
                os.unlink(node2.path(PATH))
            results["new"].append(copy(node1, server))
            node1.write(PATH, changed(base, 0.01, rng))
            results["1% changed"].append(copy(node1, server))
            results["unchanged"].append(copy(node1, server))
            with open(node1.path(PATH), "rb") as a, open(node2.path(PATH), "rb") as b:
                if a.read() != b.read():
                    raise SystemExit("node2's copy differs")
        print("file copy node1 -> node2, %d MiB, median of %d runs" % (args.size_mib, args.runs))
        print("%-12s %10s %10s %14s %14s" % ("case", "wall s", "MB/s", "client CPU ms", "server CPU ms"))
        for case, runs in results.items():
            wall = statistics.median(r[0] for r in runs)
            client = statistics.median(r[1] for r in runs) / 1e6
            server_cpu = statistics.median(r[2] for r in runs) / 1e6
            print("%-12s %10.3f %10.1f %14.1f %14.1f" % (case, wall, args.size_mib / wall, client, server_cpu))
    finally:
        cluster.teardown()


if __name__ == "__main__":
    main()
