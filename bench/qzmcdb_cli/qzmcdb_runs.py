#!/usr/bin/python3
"""Whole runs of qzmcdb, one process per command, as operators and scripts
make them.

    bench/qzmcdb_cli/qzmcdb_runs.py [--runs 200]

1. Builds the cluster of 64 services on 32 nodes through qzmcdb alone and
   reports the total and the mean per command.
2. Times whole runs of `qzmcdb -H gr-name` and `qzmcdb gg-name` on that
   database: wall time and CPU time (user + system of the finished child,
   which Linux accounts from the scheduler's run time, not from ticks).
3. Times `config-make -y` on it once the configuration writer is built.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "qzmcdb", "tests", "cli"))
from cluster_commands import cluster_commands  # noqa: E402

BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(SOURCE, "build")
QZMCDB = os.path.join(BUILD, "bin", "qzmcdb")


def timed(argv, cwd):
    """(exit status, wall seconds, CPU seconds) of one run."""
    start = time.monotonic()
    p = subprocess.Popen([QZMCDB] + argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    return os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qzmcdb-bench-")
    try:
        db = ["-t", os.path.join(work, "cluster.db")]
        cmds = cluster_commands()
        wall = cpu = 0.0
        for c in cmds:
            rc, w, u = timed(db + c, work)
            if rc != 0:
                sys.exit("build step failed (%d): %s" % (rc, " ".join(c)))
            wall += w
            cpu += u
        print("build: %d commands, %.2f s wall, %.2f s CPU; per command %.1f ms wall, %.1f ms CPU"
              % (len(cmds), wall, cpu, 1000 * wall / len(cmds), 1000 * cpu / len(cmds)))
        for argv in (["-H", "gr-name"], ["gg-name"]):
            walls, cpus = [], []
            for _ in range(args.runs):
                rc, w, u = timed(db + argv, work)
                if rc != 0:
                    sys.exit("run failed (%d): %s" % (rc, " ".join(argv)))
                walls.append(w)
                cpus.append(u)
            walls.sort()
            print("qzmcdb %-12s %d runs: mean %.2f ms wall (median %.2f), mean %.2f ms CPU"
                  % (" ".join(argv), args.runs, 1000 * sum(walls) / len(walls), 1000 * walls[len(walls) // 2],
                     1000 * sum(cpus) / len(cpus)))
        rc, w, u = timed(db + ["-y", "config-make", os.path.join(work, "config")], work)
        if rc == 0:
            print("config-make -y: %.1f ms wall, %.1f ms CPU" % (1000 * w, 1000 * u))
        else:
            print("config-make -y: not available (%d)" % rc)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
