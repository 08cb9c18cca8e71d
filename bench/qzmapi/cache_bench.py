#!/usr/bin/python3
"""The client API's info cache on an eight-host cluster.

    bench/qzmapi/cache_bench.py --program build/bench/qzmapi_cache_bench [--runs 5]

Starts eight daemons on test hosts (POLL_TIME 5, a network heartbeat from
every node to every other, four services), waits until every link is up,
then runs the benchmark program in node1 (a fresh process per run) with the
eight node names. Each run reads every record of every node through the
cache three times: cold (empty cache), warm (at once again) and once the
poll time has passed. Prints each run and the median time of each pass, and
the TCP connections each pass took (counted by the daemons' request salts).
Must run as root.
"""

import argparse
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402

NODES = 8
POLL_TIME = 5


def config():
    text = "CLUSTER_NAME cachebench\nPOLL_TIME %d\n" % POLL_TIME
    for n in range(1, NODES + 1):
        text += "MACHINE node%d 10.195.0.%d\n" % (n, n)
        text += "".join("NET node%d\n" % p for p in range(1, NODES + 1) if p != n)
    for s in range(4):
        text += "SERVICE svc%d 10.195.1.%d / 24 \"service %d\"\nINITIMEOUT 30\nRUNTIMEOUT 30\n" % (s, s + 1, s)
        for n in range(1, NODES + 1):
            text += "SERVER node%d\nIPDEVICE none\n" % n
    return text


def links_up(host, target):
    script = ("import socket,sys\n"
              "s=socket.create_connection((sys.argv[1],1195),5)\n"
              "g=b''\n"
              "while len(g)<9:\n"
              "    c=s.recv(9-len(g))\n"
              "    if not c: break\n"
              "    g+=c\n"
              "s.sendall(b'CH\\n')\n"
              "r=b''\n"
              "while True:\n"
              "    c=s.recv(65536)\n"
              "    if not c: break\n"
              "    r+=c\n"
              "sys.stdout.write(r.decode())\n")
    out = host.run(["/usr/bin/python3", "-c", script, target], check=False).stdout
    states = [line.split()[2] for line in out.splitlines() if line.startswith("H ")]
    return len(states) == NODES - 1 and all(s == "Up" for s in states)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    results = {}
    with Cluster(NODES) as cluster:
        cluster.write_all(INSTALL_ROOT + "/etc/config", config())
        for host in cluster:
            for s in range(4):
                host.write(INSTALL_ROOT + "/etc/state.%s/svc%d" % (host.name, s), "0 1 1\n")
            launcher = host.start([INSTALL_ROOT + "/bin/qzmmon", "-i"], name="qzmmon")
            assert launcher.wait(15) == 0, launcher.stderr()
        node1 = cluster["node1"]
        for n in range(1, NODES + 1):
            wait_for(lambda: links_up(node1, "10.195.0.%d" % n), 60, what="links into node%d up" % n)
        # The program runs from the host's own run folder (the build tree may
        # lie under /tmp, which a host does not share).
        program = INSTALL_ROOT + "/run/qzmapi_cache_bench"
        shutil.copy(args.program, node1.path(program))
        nodes = ["node%d" % n for n in range(1, NODES + 1)]
        for run in range(args.runs):
            out = node1.run([program] + nodes, timeout=120).stdout
            print("run %d: %s" % (run + 1, out.strip().replace("\n", "; ")))
            for line in out.splitlines():
                name, *fields = line.split()
                values = dict(f.split("=") for f in fields)
                results.setdefault(name, []).append((float(values["ms"]), int(values["connections"]),
                                                     int(values["bytes"])))
    print("\n%d nodes, POLL_TIME %d s, every record of every node through the cache, %d runs:"
          % (NODES, POLL_TIME, args.runs))
    for name in ("cold", "warm", "stale"):
        rows = results[name]
        print("  %-5s median %8.3f ms  (min %.3f, max %.3f)  connections %s  bytes %d"
              % (name, statistics.median(r[0] for r in rows), min(r[0] for r in rows), max(r[0] for r in rows),
                 "/".join(str(c) for c in sorted({r[1] for r in rows})), rows[0][2]))


if __name__ == "__main__":
    main()
