"""Heartbeats that someone on a node captured and sends again from that
node's address, with the cipher on: a live peer is never taken for lost,
and a restart of either side is taken in while the replay goes on.  And a
node whose daemon was stalled longer than HEARTBEAT_TIMEOUT reads what its
peers sent meanwhile before it judges their links, and takes no live peer
for lost when junk filled its socket during the stall."""

import re
import time

import pytest

from harness import INSTALL_ROOT, wait_for

QZMMON = INSTALL_ROOT + "/bin/qzmmon"

# POLL_TIME 1, so HEARTBEAT_TIMEOUT is 5 x 1 + 1 = 6 s.
TIMEOUT = 6

CONFIG = """\
CLUSTER_NAME hbtest
POLL_TIME 1
NET_CIPHER 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE svc1 10.195.0.100 / 24 "test service"
INITIMEOUT 30
RUNTIMEOUT 30
SERVER node1
IPDEVICE none
SERVER node2
IPDEVICE none
"""

# Captures, inside a host, enciphered heartbeat datagrams that arrive from
# the given address on the heartbeat port once the given seconds have
# passed: the given number of them with different salts (one per sequence
# number: consecutive numbers), each written in hex on a line.
CAPTURE = """\
import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.settimeout(60)
source = socket.inet_aton(sys.argv[1])
after = time.monotonic() + float(sys.argv[2])
wanted = int(sys.argv[3])
salts = []
while len(salts) < wanted:
    packet = s.recv(65535)
    header = (packet[0] & 15) * 4
    if packet[9] != 17 or packet[12:16] != source or time.monotonic() < after:
        continue
    udp = packet[header:header + 8]
    payload = packet[header + 8:header + int.from_bytes(udp[4:6], "big")]
    if int.from_bytes(udp[2:4], "big") == 1195 and payload[:1] == b"\\xc2" and payload[22:30] not in salts:
        salts.append(payload[22:30])
        sys.stdout.write(payload.hex() + "\\n")
        sys.stdout.flush()
"""

# Sends the datagrams given in hex, one after another and over again, from
# the given address to the heartbeat port of another, ten a second for the
# given seconds, as an unprivileged user.
REPLAY = """\
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
os.setgid(65534)
os.setuid(65534)
data = [bytes.fromhex(h) for h in sys.argv[4].split(",")]
end = time.monotonic() + float(sys.argv[3])
i = 0
while time.monotonic() < end:
    s.sendto(data[i % len(data)], (sys.argv[2], 1195))
    i += 1
    time.sleep(0.1)
"""


# Waits, as an unprivileged user, for the file given to appear, then sends
# the given number of datagrams of junk, each the size of a small heartbeat,
# from the given address to the heartbeat port of another, as fast as it
# can.
FLOOD = """\
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
os.setgid(65534)
os.setuid(65534)
junk = os.urandom(100)
while not os.path.exists(sys.argv[3]):
    time.sleep(0.001)
for _ in range(int(sys.argv[4])):
    try:
        s.sendto(junk, (sys.argv[2], 1195))
    except OSError:
        pass
"""


def start(host, debug=5):
    daemon = host.start([QZMMON, "-n", "-i", "-d", str(debug)], name="qzmmon")
    wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 15, what="poll loop")
    return daemon


def wait_line(daemon, pattern, timeout=15, mark=0):
    rx = re.compile(pattern, re.M)
    return wait_for(lambda: rx.search(daemon.stderr()[mark:]), timeout, what=pattern)


def capture(node1, after, count):
    """node2's enciphered datagrams as node1 receives them: `count` of
    consecutive numbers, the first at least `after` seconds from now."""
    catcher = node1.start(["/usr/bin/python3", "-c", CAPTURE, "10.195.0.2", str(after), str(count)],
                          name="capture")
    return catcher


def captured(catcher):
    assert catcher.wait(60) == 0, catcher.stderr()
    datagrams = catcher.stdout().split()
    assert datagrams and all(d.startswith("c2") for d in datagrams), datagrams
    return datagrams


def replay(node2, datagrams, seconds):
    return node2.start(["/usr/bin/python3", "-c", REPLAY, "10.195.0.2", "10.195.0.1", str(seconds),
                        ",".join(datagrams)], name="replay")


def peer_lost(text, peer="node2"):
    """Lines that show a peer taken for lost: its link down, the machine
    lost, the Down event to the notifier."""
    return re.findall(r".*(?:from %s DOWN|Lost contact with %s|EM %s Down).*" % (peer, peer, peer), text)


def test_two_captured_envelopes_replayed_while_the_peer_runs(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
    node1, node2 = cluster["node1"], cluster["node2"]
    catcher = capture(node1, 0, 2)
    d1, d2 = start(node1), start(node2)
    wait_line(d1, r"Established contact with node2")
    pair = captured(catcher)
    assert len(pair) == 2
    time.sleep(3)  # node2 has moved on by a few sequence numbers
    mark = len(d1.stderr())
    # Three HEARTBEAT_TIMEOUTs of the pair in turn, ten a second: were one
    # of them adopted, node2's own blocks would be refused and its link
    # would time out.
    r = replay(node2, pair, 3 * TIMEOUT)
    assert r.wait(40) == 0, r.stderr()
    tail = d1.stderr()[mark:]
    assert re.search(r"Discarding out of sequence net heartbeat ID=\d+ from 10\.195\.0\.2", tail), tail[-2000:]
    assert not peer_lost(tail), peer_lost(tail)
    # node2's own numbers went on being taken in: the last accepted number
    # named in the refusals keeps growing.
    accepted = [int(a) for a, _ in re.findall(r"out of sequence net heartbeat ID=\d+ from \S+ \((\d+) -> (\d+)\)",
                                              tail)]
    assert accepted == sorted(accepted) and accepted[-1] >= accepted[0] + 2 * TIMEOUT, accepted
    d1.stop()
    d2.stop()


def test_this_node_restarted_under_a_replayed_envelope_takes_its_peer_in(cluster):
    # One envelope of node2's, sent over and over while node1's daemon
    # starts again: node1 must still follow node2's own numbers.
    cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
    node1, node2 = cluster["node1"], cluster["node2"]
    catcher = capture(node1, 3, 1)
    d1, d2 = start(node1), start(node2)
    wait_line(d1, r"Established contact with node2")
    envelope = captured(catcher)
    r = replay(node2, envelope, 40)
    time.sleep(2)  # the replay under way
    d1.stop()
    d1 = start(node1)
    wait_line(d1, r"Established contact with node2", 2 * TIMEOUT)
    # Taken in on node2's own stream: the link stays up for longer than a
    # time-out while the replay goes on.
    mark = len(d1.stderr())
    time.sleep(2 * TIMEOUT)
    assert r.running()
    assert not peer_lost(d1.stderr()[mark:]), peer_lost(d1.stderr()[mark:])
    r.stop()
    d1.stop()
    d2.stop()


def test_peer_restarted_under_a_replayed_envelope_is_taken_in(cluster):
    # The captured number is well above those the restarted peer starts
    # with, so only a window that keeps the peer's own first number (and
    # not just the last one refused) takes the peer in before its time-out.
    cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG)
    node1, node2 = cluster["node1"], cluster["node2"]
    catcher = capture(node1, 3 * TIMEOUT, 1)
    d1, d2 = start(node1), start(node2)
    wait_line(d1, r"Established contact with node2")
    envelope = captured(catcher)
    r = replay(node2, envelope, 40)
    time.sleep(2)
    mark = len(d1.stderr())
    d2.stop()
    d2 = start(node2)
    began = time.monotonic()
    # Taken in on the restarted node2's second block, seconds after its
    # start; a window that held only the last refused number would wait for
    # node2 to count up to the captured one (three time-outs).
    wait_line(d1, r"has been restarted on node2", 4 * TIMEOUT, mark)
    assert time.monotonic() - began <= 2 * TIMEOUT, time.monotonic() - began
    assert r.running()
    r.stop()
    d1.stop()
    d2.stop()


def test_a_stalled_daemon_reads_what_came_meanwhile_before_judging_its_peer(cluster):
    # node2 sends on two links to node1, one after the other each poll: each
    # link's datagrams wait in the one socket, and each must be read before
    # its link is judged.  No service: node2, which rightly loses node1
    # during the stall, must not start one that node1 runs.
    text = CONFIG[:CONFIG.index("SERVICE")].replace("NET node1\n", "NET node1\nNET node1 10.195.0.1\n")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1, node2 = cluster["node1"], cluster["node2"]
    d1, d2 = start(node1, debug=6), start(node2)
    wait_line(d1, r"Established contact with node2")
    wait_line(d1, r"EVENT\(fd=\d+\): EM node2 Up", 5)
    for link in (1, 2):
        wait_line(d1, r"net heartbeat \(%d, seq \d+\) from node2 OK" % link, 5)
    mark = len(d1.stderr())
    # node1's parent stops for longer than the time-out; node2 goes on
    # sending, and its datagrams wait in node1's socket.
    d1.pause()
    time.sleep(TIMEOUT + 3)
    d1.resume()
    # A few polls after the resumption, in which a peer taken for lost
    # would be declared so.
    resumed = len(d1.stderr())
    wait_for(lambda: d1.stderr()[resumed:].count("Select loop finished") >= 3, 15, what="three polls")
    tail = d1.stderr()[mark:]
    assert not peer_lost(tail), peer_lost(tail)
    d1.stop()
    d2.stop()


def test_junk_that_filled_a_stalled_daemons_socket_leaves_its_peer_up(cluster):
    # While node1's parent is stopped, someone floods its heartbeat port
    # with junk at once: the socket fills up and turns node2's datagrams
    # away, so that what node1 reads on resuming holds nothing of node2.
    # node1 must listen again before it judges node2, not lose it.
    cluster.write_all(INSTALL_ROOT + "/etc/config", CONFIG[:CONFIG.index("SERVICE")])
    node1, node2 = cluster["node1"], cluster["node2"]
    flood = node2.start(["/usr/bin/python3", "-c", FLOOD, "10.195.0.2", "10.195.0.1", "/tmp/flood-now", "2000"],
                        name="flood")
    d1, d2 = start(node1, debug=6), start(node2)
    wait_line(d1, r"Established contact with node2")
    wait_line(d1, r"EVENT\(fd=\d+\): EM node2 Up", 5)
    mark = len(d1.stderr())
    d1.pause()
    node2.write("/tmp/flood-now", "")
    assert flood.wait(10) == 0, flood.stderr()
    time.sleep(TIMEOUT + 3)
    d1.resume()
    # Past the time-out that follows the resumption: a link still without
    # node2's blocks by then goes down, so node2's own blocks came through.
    resumed = len(d1.stderr())
    wait_for(lambda: d1.stderr()[resumed:].count("Select loop finished") >= TIMEOUT + 2, 20, what="polls")
    tail = d1.stderr()[mark:]
    assert not peer_lost(tail), peer_lost(tail)
    assert re.search(r"Heartbeats unread for \d+s: no link is taken for down within %ds" % TIMEOUT, tail), tail
    d1.stop()
    d2.stop()
