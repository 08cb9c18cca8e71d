#!/usr/bin/python3
"""Wall time of tallyrack -s for a service of 4 pools x 64 discs (the main
pool and three ADDITIONAL_ZPOOL_n, a monitor running), and of
gaugewell -E -I -j over 32 imported pools of 64 discs, on one test host.
Each run is timed inside the host (no namespace entry in the figure); the
median and the extremes of the runs are printed.

    bench/drivelist/drivelist_bench.py [--runs 10]
"""

import argparse
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402
from harness import vdevs  # noqa: E402
from harness.platform_state import Pool  # noqa: E402

TALLYRACK = INSTALL_ROOT + "/bin/tallyrack"
GAUGEWELL = INSTALL_ROOT + "/bin/gaugewell"
QZMMON = INSTALL_ROOT + "/bin/qzmmon"

# Runs inside the host: the command `runs` times; prints the wall times (ms).
TIMER = r"""
import json, subprocess, sys, time
runs, argv = int(sys.argv[1]), sys.argv[2:]
out = []
for _ in range(runs):
    t = time.perf_counter_ns()
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    out.append((time.perf_counter_ns() - t) / 1e6)
    if p.returncode != 0:
        sys.exit("%s gave %d: %s" % (argv, p.returncode, p.stderr.decode(errors="replace")))
print(json.dumps(out))
"""


def tree(pool, groups=8, width=8):
    """`groups` raidz2 vdevs of `width` discs, each disc with its own id."""
    data = []
    for g in range(groups):
        discs = [vdevs.disk("c%dt%dd%d" % (pool + 10, g, d), devid="id1,sd@n%04x%02x%02x/a" % (pool, g, d),
                            phys_path="/scsi_vhci/disk@g%04x%02x%02x:a" % (pool, g, d))
                 for d in range(width)]
        data.append(vdevs.raidz(2, *discs))
    return vdevs.root(data=data)


def config(additional):
    setenv = "".join('SETENV ADDITIONAL_ZPOOL_%d "%s"\n' % (n + 1, name) for n, name in enumerate(additional))
    return ("CLUSTER_NAME bench\nPOLL_TIME 1\nMACHINE node1 10.195.0.1\nNET node2\n"
            "MACHINE node2 10.195.0.2\nNET node1\n"
            'SERVICE pool00 10.195.0.100 / 24 "pools"\n' + setenv +
            "INITIMEOUT 30\nRUNTIMEOUT 30\nSERVER node1\nIPDEVICE none\nSERVER node2\nIPDEVICE none\n")


def timed(host, runs, argv):
    out = host.run(["/usr/bin/python3", "-c", TIMER, str(runs)] + argv, timeout=3600)
    return json.loads(out.stdout)


def report(what, times):
    print("%-44s median %8.1f ms  min %8.1f ms  max %8.1f ms  (%d runs)"
          % (what, statistics.median(times), min(times), max(times), len(times)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    with Cluster(2) as cluster:
        node1 = cluster["node1"]
        names = ["pool%02d" % p for p in range(32)]
        for p, name in enumerate(names):
            Pool(cluster, name, vdev_tree=tree(p), guid=1000 + p).import_on(node1)
        cluster.write_all(INSTALL_ROOT + "/etc/config", config(names[1:4]))
        daemon = node1.start([QZMMON, "-n", "-i", "-d", "1"], name="qzmmon")
        wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 30, what="monitor poll loop")

        listing = INSTALL_ROOT + "/etc/.res_drives.pool00"
        report("tallyrack -s (4 pools x 64 discs)", timed(node1, args.runs, [TALLYRACK, "-s", "pool00", "-f", listing]))
        lines = [l for l in node1.read(listing).splitlines() if l.strip() and not l.startswith("#")]
        assert len(lines) == 4 * 64, len(lines)
        report("gaugewell -E -I -j (32 pools x 64 discs)", timed(node1, args.runs, [GAUGEWELL, "-E", "-I", "-j"]))
        doc = json.loads(node1.run([GAUGEWELL, "-E", "-I", "-j"], timeout=600).stdout)
        assert len(doc["imported"]) == 32, len(doc["imported"])
        daemon.stop()


if __name__ == "__main__":
    main()
