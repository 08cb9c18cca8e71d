#!/usr/bin/python3
"""vnqli against the fake REST API of its tests, on the loopback interface.

    bench/vnqli/vnqli_bench.py [--runs 200] [--mib 20]

1. `vnqli cluster info`, a fresh process per run: wall time and on-CPU time,
   p50 and p99. The same figures for the private-home wrapper alone (a
   mount namespace and a bind mount, as the tests use) show what of it is
   not vnqli's.
2. One reply of about 20 MiB decoded and printed: wall time, on-CPU time
   and peak resident size.

On-CPU time is the process's own run time from /proc/<pid>/schedstat, read
while the finished process is not yet reaped (no 10 ms ticks).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "qzmhttp", "cli", "app", "tests"))

from conftest import VNQLI, clean_env, private_home_prefix  # noqa: E402
from fake_rest import FakeRest  # noqa: E402


def measure(argv):
    """Wall seconds, on-CPU seconds and peak RSS (KiB) of one run."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=clean_env())
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    with open("/proc/%d/schedstat" % proc.pid) as f:
        on_cpu = int(f.read().split()[0]) / 1e9
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("run failed: %s" % proc.stderr.read().decode())
    return wall, on_cpu, usage.ru_maxrss


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def report(name, samples):
    walls = [s[0] * 1000 for s in samples]
    cpus = [s[1] * 1000 for s in samples]
    print("%-28s wall p50 %7.2f ms  p99 %7.2f ms   on-CPU p50 %6.2f ms  p99 %6.2f ms"
          % (name, percentile(walls, 50), percentile(walls, 99),
             percentile(cpus, 50), percentile(cpus, 99)))


def big_reply(mib):
    item = {"name": "tank/fs%06d", "used": 123456789012, "ratio": 1.25, "tiny": 1e-9,
            "note": "a <b> & \u00e9", "tags": ["x", "y"], "nested": {"z": 1, "a": None}}
    chunk = json.dumps(item)
    count = mib * 1024 * 1024 // len(chunk)
    output = [dict(item, name=item["name"] % i) for i in range(count)]
    return json.dumps({"timeout": 0, "errorMsg": None, "execTime": 2.5, "error": False,
                       "output": output}).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--mib", type=int, default=20)
    args = parser.parse_args()
    server = FakeRest()
    with tempfile.TemporaryDirectory() as home:
        with open(os.path.join(home, ".vnqliurl"), "w") as f:
            f.write(server.url)
        with open(os.path.join(home, ".vnqlicookie"), "w") as f:
            f.write("sid####bench")
        prefix = private_home_prefix(home)
        print("vnqli %s, %d runs each" % (VNQLI, args.runs))
        report("wrapper alone (true)", [measure(prefix + ["/bin/true"]) for _ in range(args.runs)])
        report("vnqli cluster info", [measure(prefix + [VNQLI, "cluster", "info"])
                                      for _ in range(args.runs)])
        body = big_reply(args.mib)
        server.reply(body)
        wall, cpu, rss = measure(prefix + [VNQLI, "cluster", "info"])
        print("reply of %.1f MiB printed:     wall %.2f s  on-CPU %.2f s  peak RSS %.1f MiB"
              % (len(body) / 1048576, wall, cpu, rss / 1024))
    server.close()


if __name__ == "__main__":
    main()
