#!/usr/bin/python3
"""CPU time and resident memory of an idle cluster monitor daemon.

    bench/daemon_idle/idle_cost.py [--seconds 60] [--windows 10]
        [--service running|stopped] [--transmits N] [--compare BUILD_DIR]
        [--floor]

Starts a two-node cluster on test hosts (POLL_TIME 1, one network heartbeat
each way, one service, debug level 0) with the service running on node1
(the default) or left stopped, lets node1's daemon settle, then measures in
`--windows` windows of `--seconds` each the on-CPU time of each of the
daemon's processes on node1 (the parent and its slot children), named by
role, and at the end the resident memory of each.  It prints every window,
then per role and in all the median and the highest window.  Must run as
root.

With --compare, a second cluster runs the daemon of another build tree (its
bin/) beside the first, and both are measured over the same windows, so the
two figures see the same load of the machine; the load averages are printed
with each window.

CPU time (and the number of times a process was run, its wake-ups) is
the scheduler's account of every thread of the process
(/proc/<pid>/task/*/schedstat, nanoseconds): the 10 ms ticks of
/proc/<pid>/stat round the short wake-ups of an idle daemon away.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402
from harness import paths  # noqa: E402

CONFIG = """\
CLUSTER_NAME idlebench
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE svc1 10.195.0.100 / 24 "idle service"
INITIMEOUT %d
RUNTIMEOUT 20
SERVER node1
IPDEVICE none
SERVER node2
IPDEVICE none
"""

STATE_NAMES = ["unknown", "stopped", "starting", "running"]


def schedstat(pid):
    """(nanoseconds on a CPU, number of times it was run) summed over every
    thread of the process, or None when the process is gone."""
    ns, runs, seen = 0, 0, False
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                fields = f.read().split()
                ns += int(fields[0])
                runs += int(fields[2])
                seen = True
        except (OSError, ValueError, IndexError):
            pass
    return (ns, runs) if seen else None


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


def memory_kib(pid, path, key):
    try:
        with open(path % pid) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# The reference for --floor: one wake-up a second and nothing else.
FLOOR_LOOP = "import select\nwhile True:\n    select.select([], [], [], 1.0)\n"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Bench:
    """One cluster of the bench and the windows measured on its node1."""

    def __init__(self, label, build_dir, args):
        self.label = label
        self.args = args
        self.cluster = Cluster(2, build_dir=build_dir)
        self.windows = []  # per window: role -> ms per 60 s (None: process new in the window)
        self.runs = []     # per window: role -> times run per 60 s

    def start(self):
        self.cluster.start()
        node1 = self.cluster["node1"]
        running = self.args.service == "running"
        config = CONFIG % (5 if running else 20)
        if self.args.transmits is not None:
            config = config.replace("POLL_TIME 1\n", "POLL_TIME 1\nNETBEAT_TRANSMITS %d\n" % self.args.transmits)
        self.cluster.write_all(INSTALL_ROOT + "/etc/config", config)
        # Automatic on node1 (started by the first countdown), manual on node2.
        for host, mode in ((node1, 1 if running else 0), (self.cluster["node2"], 0)):
            host.write(INSTALL_ROOT + "/etc/state.%s/svc1" % host.name, "%d 1 1\n" % mode)
        self.daemons = [h.start([INSTALL_ROOT + "/bin/qzmmon", "-n", "-i"], name="qzmmon") for h in self.cluster]
        wait_for(lambda: node1.read_pid_file() == self.daemons[0].ns_pid, 10, what="pid file")
        if running:
            def state():
                text = node1.read(INSTALL_ROOT + "/etc/state.node1/svc1").split()
                return STATE_NAMES[int(text[1])] if int(text[1]) < len(STATE_NAMES) else text[1]
            wait_for(lambda: state() == "running", 60, what="svc1 running on node1")

    def snapshot(self):
        return {pid: schedstat(pid) for pid in self.cluster["node1"].find("qzmmon")}

    def record(self, before, after, wall):
        role = roles(self.cluster["node1"], set(after))
        window, runs = {}, {}
        for pid, now in after.items():
            name = role.get(pid, "?")
            if before.get(pid) is None or now is None:
                window[name] = None
            else:
                window[name] = (window.get(name) or 0.0) + (now[0] - before[pid][0]) / 1e6 * 60.0 / wall
                runs[name] = runs.get(name, 0.0) + (now[1] - before[pid][1]) * 60.0 / wall
        self.windows.append(window)
        self.runs.append(runs)
        return window

    def report(self):
        print("\n%s: idle qzmmon on node1, service %s, %d windows of %.0f s (POLL_TIME 1), ms CPU per 60 s:" % (
            self.label, self.args.service, len(self.windows), self.args.seconds))
        names = sorted({n for w in self.windows for n in w}, key=lambda n: (n != "parent", n))
        for name in names + ["all processes"]:
            values = [sum(v for v in w.values() if v is not None) if name == "all processes" else w.get(name)
                      for w in self.windows]
            known = [v for v in values if v is not None]
            if not known:
                continue
            print("  %-26s median %7.2f  max %7.2f  min %7.2f   windows: %s" % (
                name, statistics.median(known), max(known), min(known),
                " ".join("%.1f" % v if v is not None else "new" for v in values)))
            runs = [sum(r.values()) if name == "all processes" else r.get(name) for r in self.runs]
            # The price of one run in each window: steadier than the ms under a changing load.
            each = [v * 1000.0 / r for v, r in zip(values, runs) if v is not None and r]
            runs = [r for r in runs if r is not None]
            if runs:
                print("  %-26s times run per 60 s, median %.0f%s" % (
                    "", statistics.median(runs), ", us per run median %.0f" % statistics.median(each) if each else ""))
        node1 = self.cluster["node1"]
        pids = node1.find("qzmmon")
        rss = [memory_kib(p, "/proc/%d/status", "VmRSS:") for p in pids]
        pss = [memory_kib(p, "/proc/%d/smaps_rollup", "Pss:") for p in pids]
        print("  resident memory of %d processes: rss %d KiB, pss %d KiB" % (
            len(pids), sum(v for v in rss if v), sum(v for v in pss if v)))

    def stop(self):
        for d in getattr(self, "daemons", []):
            d.stop(10)
        self.cluster.teardown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--windows", type=int, default=10)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--service", choices=("running", "stopped"), default="running")
    parser.add_argument("--transmits", type=int, default=None,
                        help="NETBEAT_TRANSMITS (rounds of datagrams per poll); the default when not given")
    parser.add_argument("--compare", metavar="BUILD_DIR",
                        help="also measure the daemon of this build tree, over the same windows")
    parser.add_argument("--floor", action="store_true",
                        help="also measure a process that only wakes once a second, over the same windows")
    args = parser.parse_args()

    benches = [Bench("this build (%s)" % paths.build_dir(), None, args)]
    if args.compare:
        benches.append(Bench("compared build (%s)" % args.compare, args.compare, args))
    floor = subprocess.Popen([sys.executable, "-c", FLOOR_LOOP]) if args.floor else None
    floor_windows = []  # (ms per 60 s, times run per 60 s)
    try:
        for b in benches:
            b.start()
        time.sleep(args.settle)
        for n in range(args.windows):
            before = [b.snapshot() for b in benches]
            floor_before = schedstat(floor.pid) if floor else None
            t0 = time.monotonic()
            time.sleep(args.seconds)
            wall = time.monotonic() - t0
            after = [b.snapshot() for b in benches]
            line = "window %2d (load %s):" % (n + 1, load_average())
            if floor:
                floor_after = schedstat(floor.pid)
                floor_windows.append(((floor_after[0] - floor_before[0]) / 1e6 * 60.0 / wall,
                                      (floor_after[1] - floor_before[1]) * 60.0 / wall))
                line += "  floor %.2f ms/%.0f" % floor_windows[-1]
            for b, x, y in zip(benches, before, after):
                w = b.record(x, y, wall)
                line += "  %s %.2f ms" % (b.label.split(" ")[0], sum(v for v in w.values() if v is not None))
                # By role: ms and times run, so that a costly window shows which process paid.
                line += " (%s)" % ", ".join(
                    "%s %s/%.0f" % (name.split(" ")[0], "new" if w[name] is None else "%.1f" % w[name],
                                    b.runs[-1].get(name, 0))
                    for name in sorted(w, key=lambda n: (n != "parent", n)))
            print(line, flush=True)
        for b in benches:
            b.report()
        if floor_windows:
            costs = [w[0] for w in floor_windows]
            print("\none wake-up a second (reference process): ms per 60 s median %.2f  max %.2f  min %.2f,"
                  " times run per 60 s median %.0f, us per run median %.0f" % (
                      statistics.median(costs), max(costs), min(costs),
                      statistics.median(w[1] for w in floor_windows),
                      statistics.median(w[0] * 1000.0 / w[1] for w in floor_windows if w[1])))
    finally:
        for b in benches:
            b.stop()
        if floor:
            floor.kill()
            floor.wait()


if __name__ == "__main__":
    main()
