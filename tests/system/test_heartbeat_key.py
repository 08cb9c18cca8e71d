"""The heartbeat cipher's key is the cluster's, not the file's: a node that
comes back on another file, or on a heartbeat key of its own, is heard, and
what it cannot show of itself never ends a service its peer took over.

Two clusters at once, the cipher on: web runs on node2 (node4), which is cut
off at once (every process killed, as by a power cut); node1 (node3) takes
web over.  node2 is repaired and started alone (-i) with a
CLUSTER_DESCRIPTION line copied into both nodes' files (the survivor still
runs the file it read at start-up); node4 comes back on its own
etc/.heartbeat_key.  Neither runs anything: the survivor must keep web
running, and the repaired node must start nothing while it hears the
survivor."""

import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import start

ETC = INSTALL_ROOT + "/etc/"
RUNNING = "3"
# Polls enough for a survivor that took the repaired node for the second
# owner of web to have panicked it, and for the repaired node, were its gate
# open, to take web (HEARTBEAT_TIMEOUT 6 s, a countdown of 8 s).
WATCH = 25
PAIRS = {1: 2, 3: 4}  # survivor: repaired node


def pair_config(survivor, repaired, description=None):
    return ("CLUSTER_NAME key%d\n" % survivor
            + ('CLUSTER_DESCRIPTION "%s"\n' % description if description else "")
            + "POLL_TIME 1\nNET_CIPHER 1\n"
            + "MACHINE node%d 10.195.0.%d\nNET node%d\n" % (survivor, survivor, repaired)
            + "MACHINE node%d 10.195.0.%d\nNET node%d\n" % (repaired, repaired, survivor)
            + 'SERVICE web%d 10.195.0.%d / 24 "web"\nINITIMEOUT 8\nRUNTIMEOUT 8\n' % (survivor, 100 + survivor)
            + "SERVER node%d\nIPDEVICE none\nSERVER node%d\nIPDEVICE none\n" % (repaired, survivor))


def web_state(host, survivor):
    return host.read(ETC + "state.%s/web%d" % (host.name, survivor)).split()[1]


def scripts_run(host, command):
    return [c["argv"][1] for c in host.stub("qzmexec").calls() if c["argv"][:1] == [command]]


@pytest.mark.nodes(4)
def test_a_repaired_node_on_another_file_or_key_leaves_the_take_over_running(cluster):
    node = {n: cluster["node%d" % n] for n in range(1, 5)}
    daemons = {}
    for survivor, repaired in PAIRS.items():
        for n in (survivor, repaired):
            node[n].write(ETC + "config", pair_config(survivor, repaired))
            node[n].write(ETC + "state.node%d/web%d" % (n, survivor), "1 1 1\n")
            daemons[n] = start(node[n])
    for survivor, repaired in PAIRS.items():
        wait_for(lambda: web_state(node[repaired], survivor) == RUNNING, 40,
                 what="web%d running on node%d" % (survivor, repaired))
    for repaired in PAIRS.values():
        node[repaired].kill_all()
    for survivor in PAIRS:
        wait_for(lambda: web_state(node[survivor], survivor) == RUNNING, 60,
                 what="node%d taking web%d over" % (survivor, survivor))

    described = pair_config(1, 2, "repaired")
    node[1].write(ETC + "config", described)
    node[2].write(ETC + "config", described)
    node[4].write(ETC + ".heartbeat_key", "a key of node4 alone\n", mode=0o600)
    for repaired in PAIRS.values():
        node[repaired].stub("qzmexec").clear()
        daemons[repaired] = start(node[repaired])

    until = time.monotonic() + WATCH
    while time.monotonic() < until:
        for survivor, repaired in PAIRS.items():
            assert scripts_run(node[survivor], "panic") == [], survivor
            assert web_state(node[survivor], survivor) == RUNNING, survivor
            assert scripts_run(node[repaired], "start") == [], repaired
        time.sleep(1)
    # The survivor read node2's block, another file's, and node4 says that
    # only the keys differ.
    assert 'Bad config CRC in net heartbeat from 10.195.0.2:1195 ("node2")' in node[1].syslog()
    assert "Failed to decipher" not in node[1].syslog()
    assert "heartbeat keys (etc/.heartbeat_key) differ" in node[3].syslog()
    assert "Possible split brain" not in node[1].syslog() + node[3].syslog()
    for d in daemons.values():
        d.stop(20)
