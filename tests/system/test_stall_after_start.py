"""A node whose daemon is started with -i while its peer runs web, and stops
at once (SIGSTOP) before it has heard that peer, for far longer than web's
initial timeout: once it runs again it counts the peer silent only for the
time it really listened, so it hears the peer before its countdown may end
and never starts web beside it.  On a shared disc alone (the disc child
that ended during the stall is forked again, and what the new one reads
first only opens the sequence window) and on the network alone (the peer's
datagrams lost while the node did not run)."""

import os
import re
import sys
import time

import pytest

from harness import INSTALL_ROOT, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_disc_heartbeats import calls, disc_only, write_check_blocks  # noqa: E402
from apihosts import QZMMON, address, install, start_daemon  # noqa: E402

# web's initial timeout is 8 s, HEARTBEAT_TIMEOUT 6 s: the stall outlasts
# both, and the disc child's end (more than three missed wake-ups of 3 s).
STALL = 25
# After the stall: long enough for a countdown that ran out to start web,
# and for a peer that is heard to come up on every medium.
WATCH = 15


def net_only():
    return ("CLUSTER_NAME stalltest\nPOLL_TIME 1\n"
            + "MACHINE node1 %s\nNET node2\n" % address(1)
            + "MACHINE node2 %s\nNET node1\n" % address(2)
            + 'SERVICE web 10.195.0.100 / 24 "web"\nINITIMEOUT 8\nRUNTIMEOUT 4\n'
            + "SERVER node1\nIPDEVICE none\nSERVER node2\nIPDEVICE none\n")


def disc_case(cluster):
    """node2 stops once its poll took in what its disc child first read of
    node1's area (the first change is only the reader's baseline)."""
    text = disc_only(cluster.shared_disc(), name="stalltest")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    write_check_blocks(cluster)
    return text, r"ignored \(valid=-?\d+,changed=1\) disc heartbeat in node1:", None


def net_case(cluster):
    """node2 stops once its countdown began; node1's datagrams are lost
    from node2's start until it stands no more (node2 would take node1's
    first one in at once, run-stamped, and know web runs there; and they
    would otherwise wait in its socket while it stands still)."""
    return net_only(), r"Service web not running, start in \d+ seconds", ("node1", "node2")


CASES = [("disc only", disc_case), ("network only", net_case)]


@pytest.mark.parametrize("what,case", CASES, ids=[c[0] for c in CASES])
def test_a_node_stalled_right_after_its_start_starts_nothing_its_peer_runs(cluster, what, case):
    text, stop_when, lost = case(cluster)
    install(cluster, text, mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    wait_for(lambda: calls(node1, "start"), 30, what="web started on node1")
    if lost:
        cluster.drop(*lost)
    daemon = node2.start([QZMMON, "-n", "-i", "-d", "1"], name="qzmmon")
    ready = re.compile(stop_when)
    wait_for(lambda: ready.search(daemon.stderr()), 20, what="node2's first polls")
    daemon.pause()
    try:
        assert "Established contact with node1" not in daemon.stderr()
        time.sleep(STALL)
    finally:
        if lost:
            cluster.undrop(*lost)
        daemon.resume()
    resumed = len(daemon.stderr())
    until = time.monotonic() + WATCH
    while time.monotonic() < until:
        assert calls(node2, "start") == [], daemon.stderr()[-4000:]
        time.sleep(0.2)
    tail = daemon.stderr()[resumed:]
    assert "Established contact with node1" in tail, tail[-4000:]
    # web ran on node1 alone, throughout.
    assert len(calls(node1, "start")) == 1
    assert calls(node1, "panic") == [] and calls(node1, "stop") == []
    daemon.stop()
