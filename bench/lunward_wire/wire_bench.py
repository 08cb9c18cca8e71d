"""Target sync wire figures on three test hosts, each with its rpcbind and
the test server: noop fan-out round trips (p50/p99) to 1 and to 3 nodes,
a change (create-tg) fanned out to 3 nodes, a connect to a host whose link
is cut (the 0.5 s budget), and encode+decode of a request of 1,000 views.
On-CPU time is the caller's, from /proc/self/schedstat.

    sudo python3 bench/lunward_wire/wire_bench.py
"""

import json
import os
import shutil
import sys

SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(SOURCE, "build")
sys.path.insert(0, os.path.join(SOURCE, "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402
from harness.rpcbind import registered, start_rpcbind  # noqa: E402

ROUNDS = int(os.environ.get("QZM_BENCH_ROUNDS", "2000"))
BENCH = INSTALL_ROOT + "/bin/lunward_wire_bench"


def run(host, *args):
    r = host.run([BENCH] + [str(a) for a in args], timeout=600)
    return json.loads(r.stdout)


def line(name, figures):
    print("%-34s p50 %9.1f us   p99 %9.1f us   cpu %8.1f us/op" % (
        name, figures["p50"] * 1e6, figures["p99"] * 1e6, figures["cpu_seconds"] * 1e6))


def main():
    with Cluster(3, build_dir=BUILD) as cluster:
        for host in cluster:
            shutil.copy(os.path.join(BUILD, "tests", "lunward_test_server"),
                        host.path(INSTALL_ROOT + "/bin/lunward_test_server"))
            shutil.copy(os.path.join(BUILD, "bench", "lunward_wire_bench"), host.path(BENCH))
            start_rpcbind(host)
            host.start([INSTALL_ROOT + "/bin/lunward_test_server"])
            wait_for(lambda: registered(host, 0x30000050, "tcp"), 10, what="test server")
        node1 = cluster["node1"]
        line("noop to 1 node", run(node1, "calls", 4, ROUNDS, "node1"))
        line("noop to 3 nodes", run(node1, "calls", 4, ROUNDS, "node1", "node2", "node3"))
        line("change (create-tg) to 3 nodes", run(node1, "calls", 10, ROUNDS, "node1", "node2", "node3"))
        line("XDR of 1,000 views (enc+dec)", run(node1, "xdr", 200))
        cluster.cut("node3")
        line("connect to a silent host", run(node1, "connect", "node3", 5))


if __name__ == "__main__":
    main()
