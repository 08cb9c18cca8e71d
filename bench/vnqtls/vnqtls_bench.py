#!/usr/bin/python3
"""vnqtls under load, inside a test host (the service binds 127.0.0.1:8331
and logs under the install root):

  burst   1000 new connections at once, one check each: latency from each
          connect() to the end of its answer (p50, p99, max), the listen
          queue's overflows in the host's network namespace, and the
          service's on-CPU time for the burst (/proc/<pid>/schedstat);
  beside  checks one after another on new connections while 200 idle
          connections are held open.

    bench/vnqtls/vnqtls_bench.py [--burst 1000] [--idle 200] [--single 20]
                                 [--binary /path/to/another/vnqtls]
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402

BIN = INSTALL_ROOT + "/bin/"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def on_cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def listen_overflows(host):
    out = host.run(["cat", "/proc/net/netstat"]).stdout.splitlines()
    names, values = out[0].split(), out[1].split()
    return int(dict(zip(names, values))["ListenOverflows"])


def show(name, values):
    return "%s p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (
        name, percentile(values, 0.5), percentile(values, 0.99), max(values) if values else float("nan"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--burst", type=int, default=1000)
    parser.add_argument("--idle", type=int, default=200)
    parser.add_argument("--single", type=int, default=20)
    parser.add_argument("--binary", default=BIN + "vnqtls")
    args = parser.parse_args()
    with Cluster(1) as c:
        node1 = c["node1"]
        service = node1.start([args.binary])
        wait_for(lambda: "running on port 8331" in node1.log("vnqtls.log"), 15)
        backlog = node1.run(["ss", "-Hltn", "sport = :8331"]).stdout.split()[2]
        overflows = listen_overflows(node1)
        cpu = on_cpu_ns(service.pid)
        out = node1.run([BIN + "vnqtls_burst", "--burst", str(args.burst), "--single", "0"], timeout=300)
        cpu = on_cpu_ns(service.pid) - cpu
        overflows = listen_overflows(node1) - overflows
        burst = json.loads(out.stdout)
        out = node1.run([BIN + "vnqtls_burst", "--idle", str(args.idle), "--burst", "0",
                         "--single", str(args.single)], timeout=600)
        beside = json.loads(out.stdout)
        service.kill()
    print("vnqtls (%s), listen backlog %s" % (args.binary, backlog))
    print("burst of %d: %s; %d failed; %d listen queue overflows; %.1f ms on CPU"
          % (args.burst, show("answered", burst["burst"]), burst["failures"], overflows, cpu / 1e6))
    print("beside %d idle connections: %d checks: %s" % (args.idle, args.single, show("each", beside["single"])))


if __name__ == "__main__":
    main()
