#!/usr/bin/python3
"""Requests per second and latency of vnqtls with 16 clients on loopback
(inside a test host, since the service binds 127.0.0.1:8331 and logs under
the install root), and crcsnap's rate over a 256 MiB file.

    bench/small_tools/small_tools.py [--requests 4000] [--clients 16] [--mib 256]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402

# Runs inside the host: `clients` threads with keep-alive connections share
# the requests; prints the latencies in ms as JSON.
LOAD = r"""
import http.client, json, sys, threading, time
total, clients = int(sys.argv[1]), int(sys.argv[2])
lat, lock = [], threading.Lock()
def worker(n):
    c = http.client.HTTPConnection("127.0.0.1", 8331, timeout=10)
    mine = []
    for i in range(n):
        t = time.perf_counter()
        c.request("GET", "/?domain=" + ("node1" if i % 2 else "elsewhere"))
        r = c.getresponse(); r.read()
        mine.append((time.perf_counter() - t) * 1000)
    with lock:
        lat.extend(mine)
start = time.perf_counter()
ts = [threading.Thread(target=worker, args=(total // clients,)) for _ in range(clients)]
[t.start() for t in ts]; [t.join() for t in ts]
print(json.dumps({"wall": time.perf_counter() - start, "lat": lat}))
"""


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def vnqtls(requests, clients):
    with Cluster(1) as c:
        node1 = c["node1"]
        service = node1.start([INSTALL_ROOT + "/bin/vnqtls"])
        wait_for(lambda: "running on port 8331" in node1.log("vnqtls.log"), 15)
        out = node1.run(["/usr/bin/python3", "-c", LOAD, str(requests), str(clients)], timeout=600)
        service.kill()
    data = json.loads(out.stdout)
    lat = data["lat"]
    print("vnqtls: %d requests, %d clients: %.0f req/s, p50 %.2f ms, p99 %.2f ms"
          % (len(lat), clients, len(lat) / data["wall"], percentile(lat, 0.5), percentile(lat, 0.99)))


def crcsnap(mib):
    tool = os.path.join(os.environ.get("QZM_BUILD_DIR", "build"), "bin", "crcsnap")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "data")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(mib):
                f.write(block)
        subprocess.run([tool, path], check=True, capture_output=True)  # warm the cache
        best = None
        for _ in range(3):
            start = time.perf_counter()
            subprocess.run([tool, path], check=True, capture_output=True)
            took = time.perf_counter() - start
            best = took if best is None else min(best, took)
    print("crcsnap: %d MiB in %.3f s: %.0f MB/s (best of 3, file in the page cache)"
          % (mib, best, mib * 1048576 / best / 1e6))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    vnqtls(args.requests, args.clients)
    crcsnap(args.mib)


if __name__ == "__main__":
    main()
