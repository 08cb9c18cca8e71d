"""A service on two nodes that hear each other on a serial line alone while
they run different configuration files.

Behind its block the sender puts the name table on the line, so a block with
another CRC is read by service name as over the network: when one node took
a service over from a peer that stalled and the two hear each other again,
the split-brain rules end it as on one file.

Two nodes, no network heartbeat; svc1 runs on node1 and svc2 on node2, each
automatic on both; node2 is hot-restarted onto the new file, node1 goes on
with the old one."""

import os
import sys
import time

from harness import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_rollout_split_brain import (RUNNING, RestartedDaemon, ended_within, hot_restart_onto,  # noqa: E402
                                      scripts, stalled_until_taken, state, two_nodes_running)

POLL_TIME = 2
# A split brain ends within 3 x POLL_TIME + 2 s of the two hearing each
# other again: by then a panic has begun.
REACT = 3 * POLL_TIME + 2


def config(link, description=None):
    text = ("CLUSTER_NAME serialroll\n"
            + ('CLUSTER_DESCRIPTION "%s"\n' % description if description else "")
            + "POLL_TIME %d\nHEARTBEAT_TIMEOUT 10\n" % POLL_TIME
            + "MACHINE node1 10.195.0.1\n" + 'SERIAL node2 "%s"\n' % link.device("node1")
            + "MACHINE node2 10.195.0.2\n" + 'SERIAL node1 "%s"\n' % link.device("node2"))
    for service, host, servers in (("svc1", 100, ("node1", "node2")), ("svc2", 101, ("node2", "node1"))):
        text += 'SERVICE %s 10.195.0.%d / 24 "%s"\nINITIMEOUT 4\nRUNTIMEOUT 4\n' % (service, host, service)
        text += "".join("SERVER %s\nIPDEVICE none\n" % s for s in servers)
    return text


def test_take_over_from_a_stalled_peer_on_another_file_ends_over_the_serial_line(cluster):
    link = cluster.serial_link("node1", "node2")
    node1, node2 = cluster["node1"], cluster["node2"]
    daemons = two_nodes_running(cluster, config(link))
    hot_restart_onto(node2, daemons[1], config(link, "rolled out"))
    daemons[1] = RestartedDaemon(node2, daemons[1])
    d1, d2 = daemons
    # node2 knows node1's CRC for that of its previous file.
    wait_for(lambda: "Bad config CRC in serial heartbeat" in node1.syslog()
             and "Old config CRC in serial heartbeat" in node2.syslog(), 30,
             what="each node hearing the other on another file")
    # The plain roll-out takes nothing over and panics nothing.
    time.sleep(2 * POLL_TIME)
    assert scripts(node1, "panic") == [] and scripts(node2, "panic") == []
    assert scripts(node1, "start") == ["svc1"] and scripts(node2, "start") == ["svc2"]

    # node1's daemon stands still past the time-out; node2, which hears
    # nothing on the line, takes svc1 over.
    resumed = stalled_until_taken(d1, node2, "svc1", 60)
    # Each reads the other's record of svc1 by name: a panic begins within
    # the bound (with a second of room for a loaded machine), and one owner
    # is left.
    wait_for(lambda: "svc1" in scripts(node1, "panic") + scripts(node2, "panic"), REACT + 1,
             what="a panic of svc1 after node1 resumed")
    began = time.monotonic() - resumed
    ended_within(cluster, [d1, d2], ["svc1"], resumed, 20)
    assert state(node2, "svc2") == RUNNING
    assert scripts(node1, "panic") + scripts(node2, "panic") == ["svc1"]
    print("panic of svc1 began %.1f s after node1 resumed" % began)
    d1.stop(20)
    d2.stop(20)
