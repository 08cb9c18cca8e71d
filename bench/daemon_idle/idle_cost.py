#!/usr/bin/python3
"""CPU time and resident memory of an idle cluster monitor daemon.

    bench/daemon_idle/idle_cost.py [--seconds 60] [--transmits N]

Starts a two-node cluster on test hosts (POLL_TIME 1, one network heartbeat
each way, one service that stays stopped, debug level 0), lets node1's
daemon settle, then measures over the given time the on-CPU time of each of
the daemon's processes on node1 (the parent and its slot children), named by
role, and the resident memory of each at the end.  Must run as root.

CPU time is the scheduler's account of every thread of the process
(/proc/<pid>/task/*/schedstat, nanoseconds): the 10 ms ticks of
/proc/<pid>/stat round the short wake-ups of an idle daemon away.
"""

import argparse
import os
import re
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

def cpu_ns(pid):
    """Time every thread of the process ran on a CPU, in nanoseconds, or
    None when the process is gone."""
    total, seen = 0, False
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
                seen = True
        except (OSError, ValueError, IndexError):
            pass
    return total if seen else None


# The daemon names each slot child when it forks it (level 0 line).
STARTED = re.compile(r"\]: (.+?) process \(re\)started, pid = (\d+)")


def roles(host, pids):
    """Machine pid -> role: "parent" or the slot's name."""
    by_ns = {}
    for match in STARTED.finditer(host.syslog()):
        by_ns[int(match.group(2))] = match.group(1)
    named = {}
    for p in host.processes():
        if p["pid"] in pids:
            named[p["pid"]] = by_ns.get(p["ns_pid"], "parent")
    return named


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
    parser.add_argument("--transmits", type=int, default=None,
                        help="NETBEAT_TRANSMITS (rounds of datagrams per poll); the default when not given")
    args = parser.parse_args()

    config = CONFIG
    if args.transmits is not None:
        config = config.replace("POLL_TIME 1\n", "POLL_TIME 1\nNETBEAT_TRANSMITS %d\n" % args.transmits)
    with Cluster(2) as cluster:
        cluster.write_all(INSTALL_ROOT + "/etc/config", config)
        daemons = [h.start([INSTALL_ROOT + "/bin/qzmmon", "-n", "-i"], name="qzmmon") for h in cluster]
        node1 = cluster["node1"]
        wait_for(lambda: node1.read_pid_file() == daemons[0].ns_pid, 10, what="pid file")
        time.sleep(args.settle)

        pids = node1.find("qzmmon")
        before = {pid: cpu_ns(pid) for pid in pids}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        wall = time.monotonic() - t0
        after = {pid: cpu_ns(pid) for pid in node1.find("qzmmon")}
        rss = {pid: rss_kib(pid) for pid in after}
        pss = {pid: pss_kib(pid) for pid in after}
        role = roles(node1, set(after))

        restarted = [p for p in after if p not in before]
        print("idle qzmmon on node1 over %.1f s (POLL_TIME 1):" % wall)
        print("  processes: %d (parent + slot children)%s" % (
            len(after), ", %d new during the run" % len(restarted) if restarted else ""))
        used = {p: after[p] - before[p] for p in after
                if before.get(p) is not None and after[p] is not None}
        per_minute = 60.0 / wall
        for pid in sorted(after, key=lambda p: (role.get(p) != "parent", role.get(p, ""))):
            ms = used.get(pid)
            print("  %-28s pid %-7d cpu %s, rss %s KiB, pss %s KiB" % (
                role.get(pid, "?"), pid,
                "%7.2f ms per 60 s" % (ms / 1e6 * per_minute) if ms is not None else "   (new)",
                rss[pid], pss[pid]))
        total = sum(used.values())
        print("  all processes: %.2f ms CPU per 60 s = %.4f%% of one core" % (
            total / 1e6 * per_minute, 100.0 * total / 1e9 / wall))
        print("  resident memory in all: rss %d KiB, pss %d KiB" % (
            sum(v for v in rss.values() if v), sum(v for v in pss.values() if v)))
        for d in daemons:
            d.stop(10)


if __name__ == "__main__":
    main()
