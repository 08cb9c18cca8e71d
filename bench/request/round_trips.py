"""Request round trips of the daemon on loopback, inside a test host: an
unauthenticated C info request and an authenticated J (credential check),
from 1 and from 16 parallel clients. Prints requests per second and the
p50/p99 latency of each case."""

import json
import os
import subprocess
import sys

SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(SOURCE, "build")
sys.path.insert(0, os.path.join(SOURCE, "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402

USER, PASSWORD = "admin", "bench password"
CONFIG = """\
CLUSTER_NAME bench
POLL_TIME 2
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE svc0 10.195.1.1 / 24 "bench service"
SERVER node1
IPDEVICE eth0
SERVER node2
IPDEVICE eth0
"""
CASES = [("C (no authentication)", "CC", "", "a\n"), ("J (authenticated)", "J", USER, "a")]
REQUESTS_PER_RUN = int(os.environ.get("QZM_BENCH_REQUESTS", "600"))


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p / 100.0 * len(sorted_values)))]


def main():
    with Cluster(2, build_dir=BUILD) as cluster:
        node1 = cluster["node1"]
        cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
        entry = subprocess.run([os.path.join(BUILD, "tests", "qzm2_request_passwd_entry"), USER, PASSWORD,
                                node1.path(INSTALL_ROOT + "/etc/.passwd_key")],
                               check=True, capture_output=True, text=True).stdout
        node1.write(INSTALL_ROOT + "/etc/passwd", entry, mode=0o600)
        launcher = node1.start([INSTALL_ROOT + "/bin/qzmmon"], name="qzmmon")
        assert launcher.wait(15) == 0, launcher.stderr()
        wait_for(lambda: "Starting main heartbeat loop" in launcher.stderr(), 10, what="poll loop")
        # The client runs from its text: the source tree may be invisible in the host.
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(SOURCE, "tests", "proto", "qzmproto.py")) as f:
            proto = f.read()
        with open(os.path.join(here, "load_client.py")) as f:
            client_text = ("import sys, types\n"
                           "qzmproto = types.ModuleType('qzmproto')\n"
                           "exec(%r, qzmproto.__dict__)\n"
                           "sys.modules['qzmproto'] = qzmproto\n" % proto) + f.read()
        print("%-24s %8s %10s %10s %10s" % ("request", "clients", "req/s", "p50 ms", "p99 ms"))
        for name, line, user, expect in CASES:
            for clients in (1, 16):
                count = max(1, REQUESTS_PER_RUN // clients)
                out = node1.run(["/usr/bin/python3", "-c", client_text, "127.0.0.1", line, user, PASSWORD,
                                 str(clients), str(count), expect], timeout=600).stdout
                r = json.loads(out)
                lat = r["latencies"]
                print("%-24s %8d %10.0f %10.2f %10.2f" % (name, clients, r["requests"] / r["seconds"],
                                                          percentile(lat, 50) * 1000, percentile(lat, 99) * 1000))


if __name__ == "__main__":
    main()
