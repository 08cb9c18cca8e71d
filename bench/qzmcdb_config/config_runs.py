#!/usr/bin/python3
"""The configuration writer and reader as whole qzmcdb runs.

    bench/qzmcdb_config/config_runs.py [--runs 10] [--db cluster.db] [--qzmcdb path]

Builds the cluster of 64 services on 32 nodes through qzmcdb alone (or takes
a database built before with --db), then times `config-preview`,
`-y config-preview`, `config-make` and `file-to-db` of the written file into
an empty database. Wall time from the monotonic clock; CPU time is the
child's on-CPU time from /proc/<pid>/schedstat, read after it exited and
before it is reaped.

Figures on the 8-core development machine (medians, shared with other
builds, so loads differ between runs):

                      one open per value read      one shared connection
    config-preview    1.21 s wall, 0.85 s CPU      0.08 s wall, 0.08 s CPU
    -y config-preview 1.23 s wall, 0.97 s CPU      0.06 s wall, 0.05 s CPU
    config-make       1.43 s wall, 1.08 s CPU      0.08 s wall, 0.08 s CPU
    file-to-db        19.5 s wall, 2.80 s CPU      0.05 s wall, 0.05 s CPU
    (file-to-db before: a transaction per statement, about 2.1 s wall on a
    quiet disc and 19.5 s while other builds wrote to it)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "qzmcdb", "tests", "cli"))
from cluster_commands import build, cluster_commands  # noqa: E402

BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(SOURCE, "build")


def timed(argv, cwd):
    """(exit status, wall seconds, on-CPU seconds) of one run."""
    start = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    with open("/proc/%d/schedstat" % p.pid) as f:
        cpu = int(f.read().split()[0]) / 1e9
    p.wait()
    return p.returncode, wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--db", help="a database built before from cluster_commands()")
    ap.add_argument("--qzmcdb", default=os.path.join(BUILD, "bin", "qzmcdb"))
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qzmcdb-config-bench-")
    try:
        db = os.path.join(work, "cluster.db")
        if args.db:
            shutil.copy(args.db, db)
        else:
            build(args.qzmcdb, db, cluster_commands(), cwd=work)
        cfg = os.path.join(work, "cluster.cfg")
        runs = [
            ("config-preview", lambda: [args.qzmcdb, "-t", db, "config-preview"], None),
            ("-y config-preview", lambda: [args.qzmcdb, "-t", db, "-y", "config-preview"], None),
            ("config-make", lambda: [args.qzmcdb, "-t", db, "config-make", cfg], None),
            ("file-to-db", lambda: [args.qzmcdb, "-t", os.path.join(work, "back.db"), "file-to-db", cfg],
             lambda: [os.remove(p) for p in (os.path.join(work, "back.db"),) if os.path.exists(p)]),
        ]
        for name, argv, before in runs:
            walls, cpus = [], []
            for _ in range(args.runs):
                if before:
                    before()
                rc, w, c = timed(argv(), work)
                if rc != 0:
                    sys.exit("%s failed (%d)" % (name, rc))
                walls.append(w)
                cpus.append(c)
            walls.sort()
            cpus.sort()
            print("%-18s %d runs: median %.3f s wall (min %.3f), median %.3f s CPU"
                  % (name, args.runs, walls[len(walls) // 2], walls[0], cpus[len(cpus) // 2]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
