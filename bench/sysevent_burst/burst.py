#!/usr/bin/python3
"""Burst throughput of the event manager's request client, on real processes.

    bench/sysevent_burst/burst.py [--requests 2000] [--clients 8] [--runs 3]
        [--alone 20] [--deliver-always] [--no-check] [--client LABEL=PATH ...]
        [--true-reference]

Starts a two-node cluster on test hosts (cluster monitor and target sync
server on each, the event manager on node1), then:

- one request alone: `qzmsyseventd -r file_sync -s <file>` run `--alone`
  times one after the other in node1, each after the queue has drained, so
  nothing else runs beside it; the median wall time (taken in the host by
  bash around the program) is printed;
- the burst: `--clients` shell loops in node1, as an operator's scripts
  would run them, together issue `--requests` file-sync requests, each for a
  file of its own; requests/s is the number of requests over the time from
  the start of the first loop to the end of the last.  Repeated `--runs`
  times; the median is printed beside each run's figure.

After each burst the queue must drain, and then every request must have
become exactly one queue entry, processed exactly once: the client's
"received sync file event" line and the processor's "Syncing local file"
line appear once per file in node1's event log, no QZE- file is left, and
every file is on node2 with its content (--no-check skips only the last).
A copy that failed (its one failure line in the log) is tried again at
the next run as it should be: such files are counted and shown apart.
The machine's load averages are printed with each figure, and after each
burst the CPU time and minor page faults per request of each program on
each host, its processes apart from their ended children (qzmmon's request
children, say); for the clients, the CPU time that their loop shells'
`times` reports.

With --true-reference, each round also runs the same number of `/bin/true`
from the same number of shell loops in node1, right after the bursts, and
prints the requests/s of each client as a ratio to that reference rate (the
cost of starting a process on this machine under this load), with the
median ratio at the end.

With --client, another qzmsyseventd (another build's, say) is measured as
the request client too, in turn with the build's own within each round and
against the same daemons, so the figures compare under the same load.
Must run as root.
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "system"))

from harness import INSTALL_ROOT, PLATFORM_DIR, Cluster, wait_for  # noqa: E402
from synchosts import start_sync_hosts  # noqa: E402

DAEMON = INSTALL_ROOT + "/bin/qzmsyseventd"
HANDLER = INSTALL_ROOT + "/bin/qzmsysevent_handler.sh"
QUEUE = INSTALL_ROOT + "/event-queue"
LOG = INSTALL_ROOT + "/log/QZEventMan.log"
FILES = INSTALL_ROOT + "/etc/burst"

RECEIVED = re.compile(r'\["--sync-file (\S+)"\]')
SYNCED = re.compile(r"Syncing local file '([^']+)'")
SYNC_FAILED = re.compile(r"sync file '([^']+)' returned (?:INTR|error)")


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


TICK = os.sysconf("SC_CLK_TCK")
ROLES = ("qzmmon", "qzmsyseventd", "lunward_rpc")


def cpu_by_role(cluster):
    """(Seconds of CPU, minor page faults) by program name over both hosts,
    the processes' own and, apart, that of their ended children (the request
    children of qzmmon): /proc/<pid>/stat utime and stime with minflt,
    cutime and cstime with cminflt."""
    spent = {}
    for host in cluster:
        for p in host.processes():
            if p["comm"] not in ROLES:
                continue
            try:
                with open("/proc/%d/stat" % p["pid"]) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            for key, (cpu, faults) in (("%s@%s" % (p["comm"], host.name), (fields[11:13], fields[7])),
                                       ("%s@%s children" % (p["comm"], host.name), (fields[13:15], fields[8]))):
                seconds, count = spent.get(key, (0, 0))
                spent[key] = (seconds + sum(int(v) for v in cpu) / TICK, count + int(faults))
    return spent


def queue_entries(host):
    return [n for n in os.listdir(host.path(QUEUE)) if n.startswith("QZE-")]


def drain(host, timeout):
    wait_for(lambda: not queue_entries(host), timeout, what="queue drained on %s" % host.name)


def counts(text, pattern):
    seen = {}
    for m in pattern.finditer(text):
        seen[m.group(1)] = seen.get(m.group(1), 0) + 1
    return seen


def check_once(node1, node2, paths, log_before, verify_copies):
    """Every path was received once and copied once; the copies are on node2.
    A copy that failed is tried again at the next run (its failure line is
    written once); such a path counts as retried, not as run twice.  The
    second value is the number of retried paths."""
    text = node1.read(LOG)[log_before:]
    problems = []
    received = counts(text, RECEIVED)
    synced = counts(text, SYNCED)
    failed = counts(text, SYNC_FAILED)
    retried = 0
    for label, seen in (("queued", received), ("processed", synced)):
        wrong = []
        for p in paths:
            n = seen.get(p, 0)
            if n == 1:
                continue
            if label == "processed" and n > 1 and failed.get(p, 0) == 1:
                retried += 1
                continue
            wrong.append(p)
        extra = [p for p in seen if p not in paths]
        if wrong or extra:
            problems.append("%s: %d of %d not exactly once (e.g. %s: %d), %d unknown"
                            % (label, len(wrong), len(paths), wrong[:1], seen.get(wrong[0], 0) if wrong else 0,
                               len(extra)))
    if verify_copies:
        missing = []
        for p in paths:
            try:
                with open(node1.path(p), "rb") as a, open(node2.path(p), "rb") as b:
                    if a.read() != b.read():
                        missing.append(p)
            except FileNotFoundError:
                missing.append(p)
        if missing:
            problems.append("copies: %d of %d missing or different on node2 (e.g. %s)"
                            % (len(missing), len(paths), missing[0]))
    return problems, retried


def make_files(node1, node2, tag, count):
    folder = "%s/%s" % (FILES, tag)
    os.makedirs(node1.path(folder), exist_ok=True)
    os.makedirs(node2.path(folder), exist_ok=True)
    paths = []
    for i in range(count):
        path = "%s/f%d" % (folder, i)
        node1.write(path, "%s %d\n" % (tag, i))
        paths.append(path)
    return folder, paths


def one_alone(node1, node2, program, options, tag, rounds):
    """Wall time of each request, taken in node1 by bash around the program
    alone; the queue is drained before each one so nothing runs beside it."""
    folder, paths = make_files(node1, node2, tag, rounds)
    before = len(node1.read(LOG))
    script = ('for p in "$@"; do '
              'while ls %s/QZE-* >/dev/null 2>&1; do sleep 0.05; done; '
              'a=$EPOCHREALTIME; %s -r file_sync %s -s "$p" || exit 1; b=$EPOCHREALTIME; '
              'echo "${a/./} ${b/./}"; done' % (QUEUE, program, " ".join(options)))
    r = node1.run(["/bin/bash", "-c", script, "alone"] + paths, check=False, timeout=60 + 10 * rounds)
    assert r.returncode == 0, r.stderr
    times = [(int(b) - int(a)) / 1e3 for a, b in (line.split() for line in r.stdout.split("\n") if line)]
    drain(node1, 60)
    problems, retried = check_once(node1, node2, paths, before, True)
    return times, problems, retried


def burst(cluster, node1, node2, program, options, tag, requests, clients, verify_copies):
    folder, paths = make_files(node1, node2, tag, requests)
    before = len(node1.read(LOG))
    share = [list(range(c, requests, clients)) for c in range(clients)]
    extra = " ".join(options)
    loops = []
    cpu_before = cpu_by_role(cluster)
    started = time.monotonic()
    for c, numbers in enumerate(share):
        script = "for i in %s; do %s -r file_sync %s -s %s/f$i || echo failed $i >&2; done; times" % (
            " ".join(str(n) for n in numbers), program, extra, folder)
        loops.append(node1.start(["/bin/sh", "-c", script], name="burst-%s-%d" % (tag, c)))
    for loop in loops:
        loop.wait(3600)
    elapsed = time.monotonic() - started
    failed = [loop.stderr() for loop in loops if loop.returncode != 0 or loop.stderr()]
    drain(node1, max(120, requests))
    cpu_after = cpu_by_role(cluster)
    cpu = {k: tuple(a - b for a, b in zip(cpu_after[k], cpu_before.get(k, (0, 0)))) for k in cpu_after}
    # `times` prints the loop shell's own times, then its children's.
    clients_cpu = 0.0
    for loop in loops:
        lines = [l for l in loop.stdout().split("\n") if "m" in l and "s" in l]
        if lines:
            for part in lines[-1].split():
                minutes, seconds = part.rstrip("s").split("m")
                clients_cpu += 60 * float(minutes) + float(seconds)
    cpu["clients@node1"] = (clients_cpu, 0)
    problems, retried = check_once(node1, node2, paths, before, verify_copies)
    if failed:
        problems.append("client errors: %s" % failed[0][:200])
    return requests / elapsed, elapsed, problems, retried, cpu


def true_loops(node1, requests, clients):
    """Starts per second of /bin/true, shared by `clients` shell loops in
    node1 exactly as the burst shares its requests."""
    share = [list(range(c, requests, clients)) for c in range(clients)]
    loops = []
    started = time.monotonic()
    for c, numbers in enumerate(share):
        script = "for i in %s; do /bin/true; done" % " ".join(str(n) for n in numbers)
        loops.append(node1.start(["/bin/sh", "-c", script], name="true-%d" % c))
    for loop in loops:
        loop.wait(3600)
    return requests / (time.monotonic() - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--alone", type=int, default=20)
    parser.add_argument("--deliver-always", action="store_true", help="pass -d (no node-count query)")
    parser.add_argument("--no-check", action="store_true", help="skip comparing the copies on node2")
    parser.add_argument("--true-reference", action="store_true",
                        help="also time as many /bin/true from as many loops, and print ratios to it")
    parser.add_argument("--client", action="append", default=[], metavar="LABEL=PATH",
                        help="also measure this qzmsyseventd as the request client (same cluster, in turn)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("burst.py: must run as root (test hosts are namespaces)")
    options = ["-d"] if args.deliver_always else []

    cluster = Cluster(2).start()
    ok = True
    try:
        start_sync_hosts(cluster, 2)
        node1, node2 = cluster["node1"], cluster["node2"]
        for host in cluster:
            host.write(HANDLER, "#!/bin/sh\nexit 0\n", mode=0o755)
            # The listener's system-event source.
            os.makedirs(host.path(PLATFORM_DIR + "/sysevent"), exist_ok=True)
        launcher = node1.start([DAEMON], name="qzmsyseventd")
        assert launcher.wait(60) == 0, "event manager did not start: %s" % launcher.stderr()
        wait_for(lambda: node1.exists("/var/run/qzsysevent-srv.pid"), 20, what="queue processor")

        # Each client program runs in turn within each round, so all of
        # them see the same cluster and much the same load.
        programs = [("build", DAEMON)]
        for number, given in enumerate(args.client):
            label, path = given.split("=", 1) if "=" in given else ("client%d" % (number + 1), given)
            where = "%s/etc/clients/%s/qzmsyseventd" % (INSTALL_ROOT, label)
            os.makedirs(os.path.dirname(node1.path(where)), exist_ok=True)
            shutil.copy(path, node1.path(where))
            programs.append((label, where))
        print("clients %d, requests %d per burst, options %s" % (args.clients, args.requests, options or "none"))
        for label, program in programs:
            times, problems, retried = one_alone(node1, node2, program, options, "alone-" + label, args.alone)
            print("%s: one request alone: median %.1f ms, min %.1f ms, max %.1f ms over %d  [%s]%s" % (
                label, statistics.median(times), min(times), max(times), len(times), load(),
                "  PROBLEMS: " + "; ".join(problems) if problems else ""))
            ok = ok and not problems
        rates = {label: [] for label, _ in programs}
        ratios = {label: [] for label, _ in programs}
        for run in range(args.runs):
            for label, program in programs:
                rate, elapsed, problems, retried, cpu = burst(cluster, node1, node2, program, options,
                                                     "%s-run%d" % (label, run), args.requests, args.clients,
                                                     not args.no_check)
                rates[label].append(rate)
                print("%s: burst %d: %d requests in %.1f s = %.1f requests/s  [%s]%s" % (
                    label, run + 1, args.requests, elapsed, rate, load(),
                    "  PROBLEMS: " + "; ".join(problems) if problems
                    else "  every entry queued once, processed once" +
                    (" (%d copied again after a failed copy)" % retried if retried else "")))
                print("    CPU ms (page faults) per request: " + ", ".join(
                    "%s %.1f (%.0f)" % (k, 1000 * v[0] / args.requests, v[1] / args.requests)
                    for k, v in sorted(cpu.items()) if v[0] > 0 or v[1] > 0))
                ok = ok and not problems
            if args.true_reference:
                reference = true_loops(node1, args.requests, args.clients)
                print("reference %d: %d /bin/true from %d loops = %.1f starts/s  [%s]" % (
                    run + 1, args.requests, args.clients, reference, load()))
                for label, _ in programs:
                    ratios[label].append(rates[label][-1] / reference)
                    print("    %s: requests/s / (/bin/true)/s = %.4f" % (label, ratios[label][-1]))
        for label, _ in programs:
            print("%s: burst median %.1f requests/s from %d clients" % (
                label, statistics.median(rates[label]), args.clients))
            if args.true_reference:
                print("%s: median ratio to /bin/true from as many loops %.4f (1/%.1f)" % (
                    label, statistics.median(ratios[label]), 1 / statistics.median(ratios[label])))
    finally:
        cluster.teardown()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
