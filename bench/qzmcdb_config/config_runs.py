#!/usr/bin/python3
"""The configuration writer and reader as whole qzmcdb runs.

    bench/qzmcdb_config/config_runs.py [--runs 10] [--db cluster.db] [--qzmcdb path] [--small]
                                       [--before other-qzmcdb]

Builds the full-size cluster: 64 services each on all 32 nodes (2,048
instances) and a network heartbeat each way between every two nodes (992
heartbeats), read into an empty database from a generated configuration
file (--small: the tenth of that size built through qzmcdb commands, each
service on two nodes; --db: a database built before). Then times
`config-preview`, `-y config-preview`, `config-make` and `file-to-db` of the
written file into an empty database, and as the reference of the same run
the daemon's own check of that file (`qzmmon -c`; on a machine that cannot
resolve node0..node31 it reports them, after the same parse). Each figure is
also given as a ratio to the reference's. Wall time from the monotonic clock;
CPU time is the child's on-CPU time from /proc/<pid>/schedstat, read after it
exited and before it is reaped.

Figures on the 8-core development machine (medians, shared with other
builds, so loads differ between runs):

  the tenth-size cluster (--small)
                      one open per value read      one shared connection
    config-preview    1.21 s wall, 0.85 s CPU      0.08 s wall, 0.08 s CPU
    -y config-preview 1.23 s wall, 0.97 s CPU      0.06 s wall, 0.05 s CPU
    config-make       1.43 s wall, 1.08 s CPU      0.08 s wall, 0.08 s CPU
    file-to-db        19.5 s wall, 2.80 s CPU      0.05 s wall, 0.05 s CPU
    (file-to-db before: a transaction per statement, about 2.1 s wall on a
    quiet disc and 19.5 s while other builds wrote to it)

  full size, config-make judged by the daemon's checks before it writes;
  the same run timed with the binary before and after the store's reads
  were made cheap (its prepared queries kept for the whole run, case-blind
  lookups answered by the tables' indexes, no per-instance read of every
  service and node, no trace line built without a log)
                      before                       after
    qzmmon -c         0.037 s CPU (1.0 x)          0.037 s CPU (1.0 x)
    config-preview    0.57 s CPU, 15.6 x           0.17 s CPU, 4.6 x
    -y config-preview 0.48 s CPU, 13.1 x           0.14 s CPU, 4.0 x
    config-make       0.58 s CPU, 15.9 x           0.16 s CPU, 4.5 x
    file-to-db        0.58 s CPU, 15.7 x           0.49 s CPU, 13.5 x
  (the reference's CPU time varies between machines with its name
  look-ups: 0.085 s in an earlier run). --before <qzmcdb> also checks that
  both binaries write the same text from the same database (all but the
  line with the time of writing), in both forms.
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
NODES = ["node%d" % i for i in range(32)]


def full_size_text():
    """The configuration of 64 services each on all 32 nodes, every node
    beating to every other."""
    lines = ["CLUSTER_NAME bench", 'CLUSTER_DESCRIPTION "benchmark cluster"', "CLUSTER_IDENT bench01",
             "POLL_TIME 2", "HEARTBEAT_TIMEOUT 11", "DISC_HB_BACKOFF 10,2,60", "IPDEVICE_MONITOR 3,2"]
    for a in NODES:
        lines.append("MACHINE %%%s " % a)
        lines += [" NET_4 %%%s" % b for b in NODES if b != a]
    for s in range(64):
        lines.append('SERVICE svc%d 10.1.%d.1 / 255.255.255.0 "service %d"' % (s, s, s))
        lines += [" INITIMEOUT 60", " RUNTIMEOUT 30", ' MOUNT_POINT "/pool%d"' % s,
                  ' SETENV SERVICE_ZPOOL_GUID "%d"' % (1000 + s)]
        for n in NODES:
            lines += [" SERVER %%%s" % n, '  EXTRA_IPDEVICE "e1000g1"', "   IPDEV_ADDRESS_4 10.1.%d.2" % s,
                      '  IPDEVICE "e1000g0"']
    return "\n".join(lines) + "\n"


def reference_checker():
    """`qzmmon -c`, or the test tool that runs the same check."""
    for path in (os.path.join(BUILD, "bin", "qzmmon"), os.path.join(BUILD, "tests", "qzm2_config_check")):
        if os.path.exists(path):
            return path
    sys.exit("neither qzmmon nor qzm2_config_check is built")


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


def compare_outputs(before, after, db, cwd):
    """Exits unless both binaries print the same configuration from `db`,
    in both forms, but for the line with the time of writing."""
    def text(qzmcdb, opts):
        p = subprocess.run([qzmcdb, "-t", db] + opts + ["config-preview"], cwd=cwd, capture_output=True)
        if p.returncode != 0:
            sys.exit("%s config-preview failed (%d)" % (qzmcdb, p.returncode))
        return [l for l in p.stdout.split(b"\n") if not l.startswith(b"# Created ")]
    for opts in ([], ["-y"]):
        if text(before, opts) != text(after, opts):
            sys.exit("%s and %s write different text (%s)" % (before, after, " ".join(opts) or "plain"))
    print("%-18s the same text as %s, both forms" % ("written text", before))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--db", help="a database built before from cluster_commands()")
    ap.add_argument("--qzmcdb", default=os.path.join(BUILD, "bin", "qzmcdb"))
    ap.add_argument("--small", action="store_true", help="the tenth-size cluster built through commands")
    ap.add_argument("--before", help="another qzmcdb whose written text must be the same")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qzmcdb-config-bench-")
    try:
        db = os.path.join(work, "cluster.db")
        if args.db:
            shutil.copy(args.db, db)
        elif args.small:
            build(args.qzmcdb, db, cluster_commands(), cwd=work)
        else:
            source = os.path.join(work, "source.cfg")
            with open(source, "w") as f:
                f.write(full_size_text())
            p = subprocess.run([args.qzmcdb, "-t", db, "file-to-db", source], cwd=work, capture_output=True)
            if p.returncode != 0:
                sys.exit("file-to-db of the generated cluster failed: %s" % p.stderr.decode())
        cfg = os.path.join(work, "cluster.cfg")
        if subprocess.run([args.qzmcdb, "-t", db, "config-make", cfg], cwd=work).returncode != 0:
            sys.exit("config-make failed")
        if args.before:
            compare_outputs(args.before, args.qzmcdb, db, work)
        checker = reference_checker()
        runs = [
            ("qzmmon -c", lambda: [checker, "-c", cfg], None),
            ("config-preview", lambda: [args.qzmcdb, "-t", db, "config-preview"], None),
            ("-y config-preview", lambda: [args.qzmcdb, "-t", db, "-y", "config-preview"], None),
            ("config-make", lambda: [args.qzmcdb, "-t", db, "config-make", cfg], None),
            ("file-to-db", lambda: [args.qzmcdb, "-t", os.path.join(work, "back.db"), "file-to-db", cfg],
             lambda: [os.remove(p) for p in (os.path.join(work, "back.db"),) if os.path.exists(p)]),
        ]
        reference = None
        for name, argv, before in runs:
            walls, cpus = [], []
            for _ in range(args.runs):
                if before:
                    before()
                rc, w, c = timed(argv(), work)
                # The reference may report names this machine cannot resolve.
                if rc != 0 and name != "qzmmon -c":
                    sys.exit("%s failed (%d)" % (name, rc))
                walls.append(w)
                cpus.append(c)
            walls.sort()
            cpus.sort()
            cpu = cpus[len(cpus) // 2]
            reference = reference or cpu
            print("%-18s %d runs: median %.3f s wall (min %.3f), median %.3f s CPU, %.1f x the reference's CPU"
                  % (name, args.runs, walls[len(walls) // 2], walls[0], cpu, cpu / reference))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
