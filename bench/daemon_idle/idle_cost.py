#!/usr/bin/python3
"""CPU time and resident memory of an idle cluster monitor daemon.

    bench/daemon_idle/idle_cost.py [--seconds 60]

Starts a two-node cluster on test hosts (POLL_TIME 1, one network heartbeat
each way, one service that stays stopped), lets node1's daemon settle, then
measures over the given time the CPU time (user + system) that all of the
daemon's processes on node1 use (the parent and its slot children), and the
resident memory of each at the end.  Must run as root.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402

CONFIG = """\
CLUSTER_NAME idlebench
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE svc1 10.195.0.100 / 24 "idle service"
INITIMEOUT 20
RUNTIMEOUT 20
SERVER node1
IPDEVICE eth0
SERVER node2
IPDEVICE eth0
"""

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU seconds of one process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_ns(pid):
    """Time the process ran on a CPU, in nanoseconds (scheduler accounting,
    finer than the clock ticks of /proc/<pid>/stat), or None."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def pss_kib(pid):
    """Proportional set size: resident memory with shared pages divided
    among the processes that share them."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()

    with Cluster(2) as cluster:
        cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
        daemons = [h.start([INSTALL_ROOT + "/bin/qzmmon", "-n", "-i"], name="qzmmon") for h in cluster]
        node1 = cluster["node1"]
        wait_for(lambda: node1.read_pid_file() == daemons[0].ns_pid, 10, what="pid file")
        time.sleep(args.settle)

        pids = node1.find("qzmmon")
        before = {pid: cpu_seconds(pid) for pid in pids}
        before_ns = {pid: cpu_ns(pid) for pid in pids}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        wall = time.monotonic() - t0
        after = {pid: cpu_seconds(pid) for pid in node1.find("qzmmon")}
        after_ns = {pid: cpu_ns(pid) for pid in after}
        rss = {pid: rss_kib(pid) for pid in after}
        pss = {pid: pss_kib(pid) for pid in after}

        used = sum(after[p] - before[p] for p in after if p in before and after[p] is not None)
        restarted = [p for p in after if p not in before]
        print("idle qzmmon on node1 over %.1f s (POLL_TIME 1):" % wall)
        print("  processes: %d (parent + slot children)%s" % (
            len(after), ", %d new during the run" % len(restarted) if restarted else ""))
        ran = sum(after_ns[p] - before_ns[p] for p in after
                  if before_ns.get(p) is not None and after_ns[p] is not None) / 1e9
        print("  CPU time (user+system ticks): %.3f s in all = %.3f%% of one core" % (used, 100.0 * used / wall))
        print("  CPU time (scheduler, ns):     %.4f s in all = %.4f%% of one core, %.1f ms per cycle" % (
            ran, 100.0 * ran / wall, 1000.0 * ran / wall))
        for pid in sorted(after):
            print("  pid %d: cpu %.4f s, rss %s KiB, pss %s KiB" % (
                pid, ((after_ns[pid] or 0) - (before_ns.get(pid) or 0)) / 1e9, rss[pid], pss[pid]))
        print("  resident memory in all: rss %d KiB, pss %d KiB" % (
            sum(v for v in rss.values() if v), sum(v for v in pss.values() if v)))
        for d in daemons:
            d.stop(10)


if __name__ == "__main__":
    main()
