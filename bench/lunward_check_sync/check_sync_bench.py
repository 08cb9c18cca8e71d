#!/usr/bin/python3
"""check-sync and its merge with many objects missing on two of three nodes.

    bench/lunward_check_sync/check_sync_bench.py [--groups 1000] [--members 1] [--runs 3]

Three test hosts each serve the target sync program.  node1 alone holds
`groups` host groups of `members` members each; node2 and node3 have none.
Per run, from node1:

  check       `lunward check-sync`: every node's configuration is fetched,
              compared and the text report printed;
  check -j    the same with the JSON report;
  merge       `lunward check-sync -m`: the comparison, then every creation
              and member addition sent to node2 and node3;
  recheck     `lunward check-sync` once all nodes are alike (nothing to do).

Before each run node2's and node3's host groups are removed again.  For each
step the median of the runs: wall time, wall time per host group, and the
on-CPU time of the lunward process (the scheduler's account, read while it
is a zombie).  Must run as root.
"""

import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))

from harness import INSTALL_ROOT, Cluster  # noqa: E402
from harness.platform_state import NodePlatform  # noqa: E402
from synchosts import start_sync_hosts  # noqa: E402

LUNWARD = INSTALL_ROOT + "/bin/lunward"
TIMER = INSTALL_ROOT + "/bin/timed.py"

# Runs a program, then reads its CPU time while it is a zombie; its output
# is kept in a file for the caller to check.
TIMED = r'''
import os, subprocess, sys, time
start = time.monotonic()
with open(sys.argv[1], "wb") as out:
    p = subprocess.Popen(sys.argv[2:], stdout=out, stderr=subprocess.DEVNULL)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
wall = time.monotonic() - start
with open("/proc/%d/schedstat" % p.pid) as f:
    cpu = int(f.read().split()[0])
print(p.wait(), wall, cpu)
'''
OUTPUT = INSTALL_ROOT + "/log/bench_check_sync.out"


def seed(host, groups, members):
    rows = [("INSERT INTO stmf_group (kind, name) VALUES ('host', ?)", ("bench-hg-%04d" % g,))
            for g in range(groups)]
    rows += [("INSERT INTO stmf_group_member (kind, group_name, member) VALUES ('host', ?, ?)",
              ("bench-hg-%04d" % g, "iqn.2026-01.com.example:bench.%04d.%d" % (g, m)))
             for g in range(groups) for m in range(members)]
    NodePlatform(host).change(rows)


def clear(host):
    NodePlatform(host).change([("DELETE FROM stmf_group_member WHERE kind = 'host'", ()),
                               ("DELETE FROM stmf_group WHERE kind = 'host'", ())])


def timed(node1, *args):
    out = node1.run(["python3", TIMER, OUTPUT, LUNWARD] + list(args), timeout=3600).stdout.split()
    rc, wall, cpu = int(out[0]), float(out[1]), int(out[2])
    if rc != 0:
        raise SystemExit("lunward %s failed with %d" % (" ".join(args), rc))
    return wall, cpu, node1.read(OUTPUT)


def total(report):
    line = next(l for l in report.splitlines() if l.startswith("Total of "))
    return int(line.split()[2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--groups", type=int, default=1000)
    parser.add_argument("--members", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    expected = 2 * args.groups * (1 + args.members)
    cluster = Cluster(3).start()
    try:
        start_sync_hosts(cluster, 3)
        node1, node2, node3 = cluster
        node1.write(TIMER, TIMED, mode=0o755)
        seed(node1, args.groups, args.members)
        steps = {"check": [], "check -j": [], "merge": [], "recheck": []}
        for _ in range(args.runs):
            clear(node2)
            clear(node3)
            wall, cpu, out = timed(node1, "check-sync")
            if total(out) != expected:
                raise SystemExit("expected %d changes, the report says %d" % (expected, total(out)))
            steps["check"].append((wall, cpu))
            steps["check -j"].append(timed(node1, "-j", "check-sync")[:2])
            steps["merge"].append(timed(node1, "check-sync", "-m")[:2])
            wall, cpu, out = timed(node1, "check-sync")
            if total(out) != 0:
                raise SystemExit("%d changes left after the merge" % total(out))
            steps["recheck"].append((wall, cpu))
            for host in (node2, node3):
                count = NodePlatform(host).query("SELECT COUNT(*) FROM stmf_group WHERE kind = 'host'")[0][0]
                if count != args.groups:
                    raise SystemExit("%s has %d host groups after the merge" % (host.name, count))
        print("check-sync, 3 nodes, %d host groups of %d member(s) on node1 only (%d changes), median of %d runs"
              % (args.groups, args.members, expected, args.runs))
        print("%-10s %10s %16s %14s" % ("step", "wall s", "ms per group", "lunward CPU ms"))
        for step, runs in steps.items():
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs) / 1e6
            print("%-10s %10.3f %16.3f %14.1f" % (step, wall, wall * 1000 / args.groups, cpu))
    finally:
        cluster.teardown()


if __name__ == "__main__":
    main()
