#!/usr/bin/python3
"""Time from a node's death to its peer declaring it lost.

    bench/heartbeat/failover_detection.py [--trials 10]

Two test hosts, POLL_TIME 1 and the default timeouts (HEARTBEAT_TIMEOUT
5 x 1 + 1 = 6 s), one network heartbeat each way.  Each trial kills node2's
daemon with SIGKILL (or cuts node2's network link) and measures, on node1's
log, the time from the fault to "Lost contact with node2".  The expected
value is HEARTBEAT_TIMEOUT plus at most one POLL_TIME: a link is declared
down at the first poll that finds more than HEARTBEAT_TIMEOUT seconds since
its last new block, and the last block reached node1 up to one poll before
the fault.  Also reports node1's daemon CPU time per heartbeat received.
Must run as root.
"""

import argparse
import random
import os
import re
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
POLL_TIME = 1
HEARTBEAT_TIMEOUT = 5 * POLL_TIME + 1
CONFIG = """\
CLUSTER_NAME failoverbench
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE svc1 10.195.0.100 / 24 "bench service"
INITIMEOUT 20
RUNTIMEOUT 20
SERVER node1
IPDEVICE none
SERVER node2
IPDEVICE none
"""
LINE = re.compile(r"^\[\d+ \w{3} +\d+ (\d\d):(\d\d):(\d\d)\] .*", re.M)


def cpu_seconds(pid):
    """CPU time the process has run, in seconds (scheduler nanoseconds)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        return 0.0


def start(host):
    d = host.start([QZMMON, "-n", "-i", "-d", "1"], name="qzmmon")
    wait_for(lambda: "Starting main heartbeat loop" in d.stderr(), 15, what="poll loop")
    return d


def trial(cluster, d1, mode):
    node2 = cluster["node2"]
    d2 = start(node2)
    mark = len(d1.stderr())
    wait_for(lambda: re.search(r"(Established|Regained) contact with node2", d1.stderr()[mark:]),
             30, interval=0.01, what="contact")
    # Steady beating, then the fault at a random phase of the poll cycle.
    time.sleep(3 + random.uniform(0, POLL_TIME))
    mark = len(d1.stderr())
    t0 = time.monotonic()
    if mode == "kill":
        for pid in node2.find("qzmmon"):   # the daemon and its children at once
            os.kill(pid, signal.SIGKILL)
    else:
        cluster.cut("node2")
    wait_for(lambda: "Lost contact with node2" in d1.stderr()[mark:], 30, interval=0.005,
             what="lost contact")
    elapsed = time.monotonic() - t0
    if mode == "cut":
        d2.stop()
        cluster.restore("node2")
    else:
        d2.wait(10)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=10)
    args = parser.parse_args()
    results = {}
    with Cluster(2) as cluster:
        cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
        d1 = start(cluster["node1"])
        node1 = cluster["node1"]
        for mode in ("kill", "cut"):
            results[mode] = [trial(cluster, d1, mode) for _ in range(args.trials)]
        # CPU per heartbeat: node1's daemon processes over 30 s of steady
        # beating (one datagram per transmission round, NETBEAT_TRANSMITS 2).
        d2 = start(cluster["node2"])
        time.sleep(5)
        pids = node1.find("qzmmon")
        before = {p: cpu_seconds(p) for p in pids}
        t0 = time.monotonic()
        time.sleep(30)
        used = sum(cpu_seconds(p) - before[p] for p in pids)
        wall = time.monotonic() - t0
        d2.stop()
        d1.stop()
    limit = HEARTBEAT_TIMEOUT + POLL_TIME
    ok = True
    for mode, values in results.items():
        bad = [v for v in values if not (HEARTBEAT_TIMEOUT <= v <= limit + 0.25)]
        ok = ok and not bad
        print("%-4s trials=%d min=%.3f s median=%.3f s max=%.3f s  (expected %d..%d s)%s"
              % (mode, len(values), min(values), statistics.median(values), max(values),
                 HEARTBEAT_TIMEOUT, limit, "  OUT OF RANGE: %s" % bad if bad else ""))
    beats = wall / POLL_TIME
    print("node1 daemon CPU (parent and children): %.1f ms over %.1f s = %.3f ms per poll"
          " (per poll: one status block sent twice, one peer block received)"
          % (1000 * used, wall, 1000 * used / beats))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
