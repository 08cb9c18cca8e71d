"""Runs inside a test host: `clients` processes each make `count` request
round trips (connect, greeting, request, reply until close) to the daemon
and time each one. Prints one JSON object: requests, seconds, latencies."""

import json
import multiprocessing
import sys
import time

import qzmproto  # round_trips.py provides it (the source tree may be invisible in the host)


def worker(args):
    target, line, user, password, count, expect = args
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        _, reply = qzmproto.exchange(target, line, user, password, timeout=180)
        times.append(time.perf_counter() - t0)
        if not reply.startswith(expect):
            raise SystemExit("unexpected reply %r" % reply[:40])
    return times


def main():
    target, line, user, password, clients, count, expect = sys.argv[1:8]
    clients, count = int(clients), int(count)
    user = user or None
    with multiprocessing.Pool(clients) as pool:
        t0 = time.perf_counter()
        results = pool.map(worker, [(target, line, user, password, count, expect.encode())] * clients)
        elapsed = time.perf_counter() - t0
    latencies = sorted(t for r in results for t in r)
    json.dump({"requests": len(latencies), "seconds": elapsed, "latencies": latencies}, sys.stdout)


if __name__ == "__main__":
    main()
