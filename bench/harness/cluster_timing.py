#!/usr/bin/python3
"""How long the test hosts take to build and to tear down.

    bench/harness/cluster_timing.py [--hosts 1,2,4,8] [--rounds 5]

For each cluster size, builds a cluster of that many hosts `rounds` times
(namespaces, folders, bridge, addresses, stubs), checks every host answers,
tears it down, and prints the median and worst build and teardown times,
in total and per host.  Must run as root.

`timed(label)` and `Timings` are the pieces a whole-cluster benchmark (for
instance node lost -> service started elsewhere) reuses on this harness.
"""

import argparse
import contextlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import Cluster  # noqa: E402


class Timings:
    """Durations in seconds, by label."""

    def __init__(self):
        self.samples = {}

    @contextlib.contextmanager
    def timed(self, label):
        start = time.monotonic()
        try:
            yield
        finally:
            self.samples.setdefault(label, []).append(time.monotonic() - start)

    def summary(self, label, per=1):
        values = self.samples[label]
        return "median %7.1f ms  worst %7.1f ms  (per host median %6.1f ms)" % (
            statistics.median(values) * 1e3, max(values) * 1e3,
            statistics.median(values) * 1e3 / per)


def measure(hosts, rounds, timings):
    for _ in range(rounds):
        cluster = Cluster(hosts)
        with timings.timed(("build", hosts)):
            cluster.start()
        try:
            for host in cluster:                 # every host really answers
                host.run(["true"])
        finally:
            with timings.timed(("teardown", hosts)):
                cluster.teardown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hosts", default="1,2,4,8",
                        help="comma-separated cluster sizes (1-8)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    sizes = [int(n) for n in args.hosts.split(",")]
    timings = Timings()
    for hosts in sizes:
        measure(hosts, args.rounds, timings)
    print("test hosts: build and teardown, %d rounds each" % args.rounds)
    for hosts in sizes:
        for phase in ("build", "teardown"):
            print("%d host(s) %-8s %s" % (hosts, phase, timings.summary((phase, hosts), hosts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
