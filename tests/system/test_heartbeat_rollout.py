"""A new configuration rolled out node by node with the heartbeat cipher on:
the nodes on different files read each other under the cluster's one key,
and each sees that the other runs another file, so that the start-up gate
holds service starts until every node runs the same one; also on the roads
a node takes onto another file (restarted on a committed file, files put in
place by hand, a roll-out backed out, a node that was away), where a node
cannot read its peer (the other cipher setting, another heartbeat key), and
where the new file numbers the heartbeats otherwise (a machine renamed,
the machine sections in another order)."""

import os
import re
import signal
import sys
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import SOURCE, ask, config_text, set_instance, start, starts, state_of, wait_line, wait_state

PROTO = os.path.join(SOURCE, "tests", "proto", "qzmproto.py")
sys.path.insert(0, os.path.dirname(PROTO))
import qzmproto  # noqa: E402

with open(PROTO) as _f:
    _PROTO_SOURCE = _f.read()

ETC = INSTALL_ROOT + "/etc/"
OLD = config_text(global_lines="NET_CIPHER 1\n", timeouts=(8, 12), name="rolltest")
NEW = config_text(global_lines="NET_CIPHER 1\n", timeouts=(8, 13), name="rolltest")
DISABLED = "Bad config CRC in heartbeat(s) - service startups disabled"
ENABLED = "No recent bad heartbeat CRC - service startups enabled"


# Long enough for node2, were the gate open, to take node1 for lost and
# start svc1 twice over: HEARTBEAT_TIMEOUT 6 s, then RUNTIMEOUT 12 s.
HOLD = 2 * (6 + 12)


def test_node_restarted_on_a_new_file_starts_nothing_its_peer_runs(cluster):
    cluster.write_all(ETC + "config", OLD)
    node1, node2 = cluster["node1"], cluster["node2"]
    exec1, exec2 = node1.stub("qzmexec"), node2.stub("qzmexec")
    for host in (node1, node2):
        set_instance(host)
    d1, d2 = start(node1), start(node2)
    wait_state(node1, "running")
    assert starts(exec2) == []

    # The new file committed on both; node2 restarts on it and keeps the
    # one it ran as etc/config.old.0, node1 goes on with the old one.
    cluster.write_all(ETC + "config", NEW)
    d2.stop(20)
    node2.write(ETC + "config.old.0", OLD)
    exec2.clear()
    mark1 = len(d1.stderr())
    d2 = start(node2)
    held_until = time.monotonic() + HOLD
    while time.monotonic() < held_until:
        assert starts(exec2) == [], starts(exec2)
        assert state_of(node1) == "running"
        time.sleep(1)
    # Because each side opened the other's envelopes under the one key, saw
    # the other file's CRC, and held its starts.
    assert DISABLED in d2.stderr()
    assert DISABLED in d1.stderr()[mark1:]

    # node1 restarts on the new file too: the gate opens again on node2.
    node1.write(ETC + "config.old.0", OLD)
    mark2 = len(d2.stderr())
    d1.stop(20)
    d1 = start(node1)
    wait_line(d2, re.escape(ENABLED), 20, mark2)
    assert DISABLED not in d1.stderr()
    d1.stop(20)
    d2.stop(20)


# ---- roads onto another file ----
#
# Three clusters on eight hosts walk the roads at the same time, so that
# their watches overlap.  In each, the first node runs every service
# (automatic everywhere) and every other node is the next server of one
# service of its own; the new file is the old one plus a CLUSTER_DESCRIPTION
# line.  On each road a node hears the first node on another file: it must
# start nothing for as long as that lasts.
#   node1-3: node2 crashes and starts on the file committed on it and node1
#            (road a); node3 stopped, the file put in place by hand, started
#            again (road b).
#   node4-5: both commit, node4 hot-restarts onto the file, node5 backs out
#            (road c).
#   node6-8: node6 rolls out while node7 is stopped and node8 hung; both come
#            back on the old file, all they have (road d).

USER, PASSWORD = "rolltest", "roll test pw"
KEY = "roads-rollout-key-0123456789"
WATCH = 60  # seconds without a start, after a road's last step
RUNNING = "3"
CLUSTERS = {1: (2, 3), 4: (5,), 6: (7, 8)}  # first node: the others


def cluster_config(first, others, description=None, cipher=1, lines=""):
    nodes = (first,) + others
    text = ("CLUSTER_NAME road%d\n" % first
            + ('CLUSTER_DESCRIPTION "%s"\n' % description if description else "")
            + "POLL_TIME 1\nNET_CIPHER %d\n" % cipher + lines)
    for n in nodes:
        text += "MACHINE node%d 10.195.0.%d\n" % (n, n) + "".join("NET node%d\n" % p for p in nodes if p != n)
    for n in others:
        text += ('SERVICE web%d 10.195.0.%d / 24 "web"\nINITIMEOUT 8\nRUNTIMEOUT 8\n' % (n, 100 + n)
                 + "SERVER node%d\nIPDEVICE none\nSERVER node%d\nIPDEVICE none\n" % (first, n))
    return text


def file_crc(text):
    return "%x" % qzmproto.crc16(text.encode())


def auth(line, **extra):
    return dict(line=line, user=USER, password=PASSWORD, **extra)


def commit(host, text, then=""):
    """Locks host's daemon, hands it the file and commits it, then the
    further steps named by their letters (H hot restart, B back out, U unlock)."""
    upload = auth("@LN %s %d %s" % (KEY, len(text), file_crc(text)), data=text)
    steps = [auth("@LL %s 180" % KEY), upload, auth("@LC " + KEY)] + [auth("@L%s %s" % (l, KEY)) for l in then]
    replies = ask(host, steps)
    assert replies[0] == "a" and replies[1].startswith("a ") and replies[2:] == ["a"] * (len(steps) - 2), replies


def service_state(host, service):
    return host.read(INSTALL_ROOT + "/etc/state.%s/%s" % (host.name, service)).split()[1]


def starts_of(host):
    return [c for c in host.stub("qzmexec").calls() if c["argv"][:1] == ["start"]]


def loops(daemon):
    return daemon.stderr().count("Starting main heartbeat loop")


def restarted(daemon, before):
    wait_for(lambda: loops(daemon) > before, 30, what="daemon restarted on the new file")


def bad_crc_line(peer, peer_text, own_text):
    return 'Bad config CRC in net heartbeat from 10.195.0.%d:1195 ("node%d"), CRC=%s, expected %s' % (
        peer, peer, file_crc(peer_text), file_crc(own_text))


@pytest.mark.nodes(8)
def test_a_node_that_cannot_read_its_peer_on_another_file_starts_nothing(cluster):
    old = {first: cluster_config(first, others) for first, others in CLUSTERS.items()}
    new = {first: cluster_config(first, others, "rolled out") for first, others in CLUSTERS.items()}
    first_of = {n: first for first, others in CLUSTERS.items() for n in (first,) + others}
    node = {n: cluster["node%d" % n] for n in range(1, 9)}
    daemons = {}
    for n, host in node.items():
        host.write(INSTALL_ROOT + "/etc/config", old[first_of[n]])
        for other in CLUSTERS[first_of[n]]:
            if n in (first_of[n], other):
                host.write(INSTALL_ROOT + "/etc/state.node%d/web%d" % (n, other), "1 1 1\n")
        host.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
        host.stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
        daemons[n] = start(host)
    for first, others in CLUSTERS.items():
        for n in others:
            wait_for(lambda: service_state(node[first], "web%d" % n) == RUNNING, 40,
                     what="web%d running on node%d" % (n, first))
    watched = {}  # road: (node, the moment of its last step)

    # a: the new file committed on node1 and node2, node2 crashes and starts
    # on it; the file node1 runs is in node2's etc/config.active.
    for n in (1, 2):
        commit(node[n], new[1])
    node[2].kill_all()
    daemons[2] = start(node[2])
    watched["a"] = (2, time.time())

    # b: node3 stopped, the new file put in place by hand, node3 started.
    daemons[3].stop(20)
    node[3].write(INSTALL_ROOT + "/etc/config", new[1])
    daemons[3] = start(node[3])
    watched["b"] = (3, time.time())

    # c: committed on both, node4 hot-restarted onto it; node5, which reads
    # node4 on the committed file, gives the change up.
    for n in (4, 5):
        commit(node[n], new[4])
    before, mark5 = loops(daemons[4]), len(node[5].syslog())
    assert ask(node[4], [auth("@LH " + KEY)]) == ["a"]
    restarted(daemons[4], before)
    wait_for(lambda: bad_crc_line(4, new[4], old[4]) in node[5].syslog()[mark5:], 30,
             what="node5 reading node4 on the committed file")
    mark5 = len(node[5].syslog())
    assert ask(node[5], [auth("@LB " + KEY), auth("@LU " + KEY)]) == ["a", "a"]
    watched["c"] = (5, time.time())

    # d: node7 stopped and node8 hung whole (every process stopped) while
    # node6 rolls out; both come back on the old file.
    daemons[7].stop(20)
    node[8].kill_all(signal.SIGSTOP)
    before = loops(daemons[6])
    commit(node[6], new[6], then="H")
    restarted(daemons[6], before)
    daemons[7] = start(node[7])
    watched["d, down"] = (7, time.time())
    node[8].kill_all(signal.SIGCONT)
    daemons[8].resume()
    watched["d, hung"] = (8, time.time())

    until = time.monotonic() + WATCH
    while time.monotonic() < until:
        for road, (n, since) in watched.items():
            started = starts_of(node[n])
            assert started == [], "road %s: node%d started %s %.1f s after the road's last step" % (
                road, n, started[0]["argv"][1], started[0]["time"] - since)
        time.sleep(1)

    syslog = {n: node[n].syslog() for n in (2, 3, 5, 7, 8)}
    for n in (2, 3):
        assert bad_crc_line(1, old[1], new[1]) in syslog[n], n
    # node5's gate, closed while it read node4, never opened again.
    assert "service startups enabled" not in syslog[5][mark5:]
    for n in (7, 8):
        assert bad_crc_line(6, new[6], old[6]) in syslog[n], n
    # Nothing stopped a service on the first nodes meanwhile.
    for first, others in CLUSTERS.items():
        for n in others:
            assert service_state(node[first], "web%d" % n) == RUNNING, (first, n)
    for d in daemons.values():
        d.stop(20)


# ---- roads on which a node cannot read a peer that runs the same file or
# the other cipher setting, or sends from a port its file does not name ----
#
# Four clusters on eight hosts at the same time, as above:
#   node1-2: a roll-out turns the cipher on; node2 comes up on the new file
#            while node1 still sends in clear (a node with the cipher on reads
#            no clear heartbeat).
#   node3-4: a roll-out turns it off; node3, which runs the service,
#            hot-restarts onto the new file first and sends in clear to node4.
#   node5-6: one file, but node6 started with a heartbeat key of its own
#            (etc/.heartbeat_key put on it first).
#   node7-8: a roll-out that has every node send from a port of its own
#            (NETBEAT_SOURCE_PORT -1, as the cluster database writes it);
#            node8 comes up on the new file, node7 still sends from the
#            heartbeat port.
# In each the second node hears the first and cannot read it: it must start
# nothing.  Without the gate it starts web<n> about 14 s after its road's
# last step (HEARTBEAT_TIMEOUT 6 s, then the countdown of 8 s): the watch is
# twice that.
CIPHER_CLUSTERS = {1: (2,), 3: (4,), 5: (6,), 7: (8,)}
CIPHER_WATCH = 30
KEYS_DIFFER = "heartbeat keys (etc/.heartbeat_key) differ"


@pytest.mark.nodes(8)
def test_a_node_that_cannot_read_its_peer_on_the_other_cipher_key_or_port_starts_nothing(cluster):
    cipher_of = {1: 0, 3: 1, 5: 1, 7: 1}
    old = {f: cluster_config(f, o, cipher=cipher_of[f]) for f, o in CIPHER_CLUSTERS.items()}
    new = {1: cluster_config(1, (2,), "rolled out", cipher=1), 3: cluster_config(3, (4,), "rolled out", cipher=0),
           7: cluster_config(7, (8,), "rolled out", lines="NETBEAT_SOURCE_PORT -1\n")}
    node = {n: cluster["node%d" % n] for n in range(1, 9)}
    daemons = {}
    for first, (second,) in CIPHER_CLUSTERS.items():
        for n in (first, second):
            node[n].write(INSTALL_ROOT + "/etc/config", old[first])
            node[n].write(INSTALL_ROOT + "/etc/state.node%d/web%d" % (n, second), "1 1 1\n")
            node[n].run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
            node[n].stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
            daemons[n] = start(node[n])
    for first, (second,) in CIPHER_CLUSTERS.items():
        wait_for(lambda: service_state(node[first], "web%d" % second) == RUNNING, 40,
                 what="web%d running on node%d" % (second, first))
    watched = {}

    # On: node2 stopped, the new file put in place there by hand, node2 started.
    daemons[2].stop(20)
    node[2].write(INSTALL_ROOT + "/etc/config", new[1])
    daemons[2] = start(node[2])
    watched["cipher turned on"] = 2

    # Off: node3 commits the new file and hot-restarts onto it first (node4,
    # which would hold its starts under the update lock while it holds one,
    # is to follow later).
    before = loops(daemons[3])
    commit(node[3], new[3], then="H")
    restarted(daemons[3], before)
    watched["cipher turned off"] = 4

    # Key: node6 restarted with a key file node5 does not have yet.
    daemons[6].stop(20)
    node[6].write(INSTALL_ROOT + "/etc/.heartbeat_key", "a key of node6 alone\n", mode=0o600)
    daemons[6] = start(node[6])
    watched["heartbeat key"] = 6

    # Port: node8 stopped, the new file put in place by hand, node8 started.
    daemons[8].stop(20)
    node[8].write(INSTALL_ROOT + "/etc/config", new[7])
    daemons[8] = start(node[8])
    watched["no fixed source port"] = 8

    # Each road watched the whole time, so that a failure names every road
    # that started something.
    time.sleep(CIPHER_WATCH)
    started = {road: [c["argv"][1] for c in starts_of(node[n])] for road, n in watched.items()}
    assert all(s == [] for s in started.values()), started

    assert bad_crc_line(1, old[1], new[1]) in node[2].syslog()
    assert bad_crc_line(3, new[3], old[3]) in node[4].syslog()
    assert bad_crc_line(7, old[7], new[7]) in node[8].syslog()
    # node6 says what differs, for the CRCs are the same.
    assert KEYS_DIFFER in node[6].syslog()
    assert KEYS_DIFFER not in node[2].syslog() + node[4].syslog()
    for first, (second,) in CIPHER_CLUSTERS.items():
        assert service_state(node[first], "web%d" % second) == RUNNING, first
    for d in daemons.values():
        d.stop(20)


# ---- a peer on a file that numbers the heartbeats otherwise ----
#
# A file that renames a machine (what `qzmcdb rename-node` and config-make
# write: the renamed section then sorts after its peer's) or only puts the
# machine sections in another order gives the heartbeat ids to other senders
# than the file a peer still runs.  The nodes tell each other by the name and
# address a heartbeat carries: each holds its starts while it hears the other
# on another file, and neither starts the service the other runs.  Two
# clusters at once, the cipher off on node1-2 and on on node3-4; web<n> runs
# on node<n>, its peer the next server.  Without the mend the node on the new
# file drops its peer's heartbeats as another machine's and starts web<n>
# HEARTBEAT_TIMEOUT (6 s) and a countdown (8 s) later.
ORDER_CLUSTERS = {1: 0, 3: 1}  # first node: NET_CIPHER
ORDER_WATCH = 30


def ordered_config(first, cipher, names=None, swapped=False):
    second = first + 1
    name = (names or {}).get
    sections = [(first, second), (second, first)]
    if swapped:
        sections.reverse()
    text = "CLUSTER_NAME order%d\nPOLL_TIME 1\nNET_CIPHER %d\n" % (first, cipher)
    for n, peer in sections:
        text += "MACHINE %s 10.195.0.%d\nNET %s\n" % (name(n, "node%d" % n), n, name(peer, "node%d" % peer))
    for owner, other in ((first, second), (second, first)):
        text += ('SERVICE web%d 10.195.0.%d / 24 "web"\nINITIMEOUT 8\nRUNTIMEOUT 8\n' % (owner, 100 + owner)
                 + "SERVER %s\nIPDEVICE none\nSERVER %s\nIPDEVICE none\n" % (name(owner, "node%d" % owner),
                                                                            name(other, "node%d" % other)))
    return text


def ordered_clusters_up(cluster, old):
    node = {n: cluster["node%d" % n] for n in range(1, 5)}
    daemons = {}
    for first in ORDER_CLUSTERS:
        for n in (first, first + 1):
            node[n].write(ETC + "config", old[first])
            for owner in (first, first + 1):
                node[n].write(ETC + "state.node%d/web%d" % (n, owner), "1 1 1\n")
            node[n].run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
            node[n].stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
            daemons[n] = start(node[n])
    for n in node:
        wait_for(lambda: service_state(node[n], "web%d" % n) == RUNNING, 40, what="web%d running on node%d" % (n, n))
    return node, daemons


def gate_line(peer, peer_text, own_text):
    """The gate's line for a peer heard on another file: "Old" where that
    file is the one the node ran before its restart."""
    return re.compile(re.escape(bad_crc_line(peer, peer_text, own_text)).replace("Bad", "(Bad|Old)", 1))


def scripts_run(host, command):
    return [c["argv"][1] for c in host.stub("qzmexec").calls() if c["argv"][:1] == [command]]


def watch_owners(node, seconds, starts_before, road):
    """For `seconds`: no node starts or panics anything, and each web<n>
    keeps running on node<n>."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for n, host in node.items():
            started = scripts_run(host, "start")[starts_before[n]:]
            assert started == [], "%s: node%d started %s" % (road, n, started)
            assert scripts_run(host, "panic") == [], "%s: node%d panicked %s" % (road, n, scripts_run(host, "panic"))
        time.sleep(1)
    for n, host in node.items():
        assert service_state(host, "web%d" % n) == RUNNING, (road, n)


@pytest.mark.nodes(4)
def test_a_node_renamed_in_its_peers_file_is_told_by_its_address_and_neither_starts_the_others_service(cluster):
    old = {f: ordered_config(f, c) for f, c in ORDER_CLUSTERS.items()}
    new = {f: ordered_config(f, c, names={f: "node9"}, swapped=True) for f, c in ORDER_CLUSTERS.items()}
    node, daemons = ordered_clusters_up(cluster, old)
    starts_before = {n: len(scripts_run(host, "start")) for n, host in node.items()}
    for first in ORDER_CLUSTERS:
        renamed, peer = first, first + 1
        # The renamed node refuses the file that no longer names it, and is
        # restarted on the one it runs; its peer takes the file.
        upload = auth("@LN %s %d %s" % (KEY, len(new[first]), file_crc(new[first])), data=new[first])
        replies = ask(node[renamed], [auth("@LL %s 180" % KEY), upload, auth("@LC " + KEY), auth("@LU " + KEY)])
        assert replies[2] != "a" and "is not in configuration file" in replies[2], replies
        for n, then in ((peer, "H"), (renamed, None)):
            before = loops(daemons[n])
            if then:
                commit(node[n], new[first], then=then)
            else:
                assert ask(node[n], [auth("@LL %s 180" % KEY), auth("@LH " + KEY)]) == ["a", "a"]
            restarted(daemons[n], before)
    watch_owners(node, ORDER_WATCH, starts_before, "renamed")
    for first in ORDER_CLUSTERS:
        renamed, peer = first, first + 1
        syslog = node[peer].syslog()
        assert gate_line(renamed, old[first], new[first]).search(syslog), peer
        assert ('heartbeat from 10.195.0.%d:1195 ("node%d", CRC=%s) names no peer in this configuration; its '
                "address is node9's: service startups held" % (renamed, renamed, file_crc(old[first]))) in syslog
        assert gate_line(peer, new[first], old[first]).search(node[renamed].syslog()), renamed
        assert "not an address of" not in syslog + node[renamed].syslog()
    for d in daemons.values():
        d.stop(20)


@pytest.mark.nodes(4)
def test_machine_sections_swapped_and_rolled_out_node_by_node_start_nothing_the_other_runs(cluster):
    old = {f: ordered_config(f, c) for f, c in ORDER_CLUSTERS.items()}
    new = {f: ordered_config(f, c, swapped=True) for f, c in ORDER_CLUSTERS.items()}
    node, daemons = ordered_clusters_up(cluster, old)
    starts_before = {n: len(scripts_run(host, "start")) for n, host in node.items()}
    for first in ORDER_CLUSTERS:
        for n in (first, first + 1):
            commit(node[n], new[first])
    for first in ORDER_CLUSTERS:
        before = loops(daemons[first + 1])
        assert ask(node[first + 1], [auth("@LH " + KEY)]) == ["a"]
        restarted(daemons[first + 1], before)
    watch_owners(node, 25, starts_before, "second node on the new file")
    for first in ORDER_CLUSTERS:
        assert gate_line(first, old[first], new[first]).search(node[first + 1].syslog())
        assert gate_line(first + 1, new[first], old[first]).search(node[first].syslog())
    marks = {}
    for first in ORDER_CLUSTERS:
        marks[first] = len(node[first + 1].syslog())
        before = loops(daemons[first])
        assert ask(node[first], [auth("@LH " + KEY)]) == ["a"]
        restarted(daemons[first], before)
    watch_owners(node, 15, starts_before, "both on the new file")
    for first in ORDER_CLUSTERS:
        wait_for(lambda: ENABLED in node[first + 1].syslog()[marks[first]:], 40,
                 what="node%d reading its peer again" % (first + 1))
    for d in daemons.values():
        d.stop(20)
