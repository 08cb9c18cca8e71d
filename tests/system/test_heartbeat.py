"""Heartbeats between daemons on test hosts: links and machines coming up,
a cut network link timing out after HEARTBEAT_TIMEOUT and not before while a
disc link keeps the peer up, enciphered datagrams, the disc check blocks,
and a serial link over a socat pseudo-terminal pair."""

import re
import socket
import time

import pytest

from harness import INSTALL_ROOT, wait_for

QZMMON = INSTALL_ROOT + "/bin/qzmmon"

SERVICE = """\
SERVICE svc1 10.195.0.100 / 24 "test service"
INITIMEOUT 30
RUNTIMEOUT 30
SERVER node1
IPDEVICE none
SERVER node2
IPDEVICE none
"""


def two_nodes(extra_global="", node1_lines="NET node2\n", node2_lines="NET node1\n"):
    return ("CLUSTER_NAME hbtest\nPOLL_TIME 1\n" + extra_global
            + "MACHINE node1 10.195.0.1\n" + node1_lines
            + "MACHINE node2 10.195.0.2\n" + node2_lines + SERVICE)


def start(host, debug=5):
    daemon = host.start([QZMMON, "-n", "-i", "-d", str(debug)], name="qzmmon")
    wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 15, what="poll loop")
    return daemon


def wait_line(daemon, pattern, timeout=15):
    rx = re.compile(pattern, re.M)
    return wait_for(lambda: rx.search(daemon.stderr()), timeout, what=pattern)


def stop(*daemons):
    for d in daemons:
        d.stop()


def test_two_nodes_come_up_over_the_network(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes())
    d1, d2 = start(cluster["node1"]), start(cluster["node2"])
    wait_line(d1, r"Established contact with node2")
    wait_line(d2, r"Established contact with node1")
    wait_line(d1, r"net heartbeat \(1, seq \d+\) from node2 OK")
    assert "state change: Unavailable -> Up" in d1.stderr()
    stop(d1, d2)


def test_cut_link_times_out_after_heartbeat_timeout_and_disc_keeps_the_peer(cluster):
    disc = cluster.shared_disc()
    lines1 = "NET node2\nDISC node2 %s:0:8:24\n" % disc
    lines2 = "NET node1\nDISC node1 %s:8:0:40\n" % disc
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes(node1_lines=lines1, node2_lines=lines2))
    for name in ("node1", "node2"):
        r = cluster[name].run([QZMMON, "-W"], check=False)
        assert r.returncode == 0, r.stderr
    d1, d2 = start(cluster["node1"]), start(cluster["node2"])
    wait_line(d1, r"Established contact with node2")
    wait_line(d1, r"disc heartbeat \(\d+, seq \d+\) from node2 OK", 30)
    mark = len(d1.stderr())
    cut_at = time.monotonic()
    cluster.cut("node2")
    # HEARTBEAT_TIMEOUT is 5 x POLL_TIME + 1 = 6 s: down after more than 6 s
    # without new data, seen at the next poll.
    wait_for(lambda: re.search(r"net heartbeat \(\d+, last seq \d+\) from node2 DOWN", d1.stderr()[mark:]),
             15, what="net link down")
    elapsed = time.monotonic() - cut_at
    # Never before the timeout: at least 6 s after the cut.
    assert 5.9 <= elapsed <= 12.0, elapsed
    time.sleep(3)
    assert "Lost contact with node2" not in d1.stderr()[mark:]
    cluster.restore("node2")
    stop(d1, d2)


def test_peer_lost_when_its_daemon_dies(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes())
    d1, d2 = start(cluster["node1"]), start(cluster["node2"])
    wait_line(d1, r"Established contact with node2")
    mark = len(d1.stderr())
    d2.kill()
    wait_for(lambda: "Lost contact with node2" in d1.stderr()[mark:], 15, what="lost contact")
    assert re.search(r"Service svc1 is now lost on node2", d1.stderr()[mark:])
    stop(d1)


@pytest.mark.nodes(3)
def test_three_nodes_all_up_and_one_lost(cluster):
    text = ("CLUSTER_NAME hbtest\nPOLL_TIME 1\n"
            "MACHINE node1 10.195.0.1\nNET node2\nNET node3\n"
            "MACHINE node2 10.195.0.2\nNET node1\nNET node3\n"
            "MACHINE node3 10.195.0.3\nNET node1\nNET node2\n"
            "SERVICE svc1 10.195.0.100 / 24 \"test service\"\n"
            "INITIMEOUT 30\nRUNTIMEOUT 30\n"
            "SERVER node1\nIPDEVICE none\nSERVER node2\nIPDEVICE none\nSERVER node3\nIPDEVICE none\n")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    daemons = {name: start(cluster[name]) for name in ("node1", "node2", "node3")}
    for name, d in daemons.items():
        for peer in ("node1", "node2", "node3"):
            if peer != name:
                wait_line(d, r"Established contact with %s" % peer)
    marks = {name: len(d.stderr()) for name, d in daemons.items()}
    cluster.cut("node3")
    for name in ("node1", "node2"):
        wait_for(lambda: "Lost contact with node3" in daemons[name].stderr()[marks[name]:], 15,
                 what="node3 lost on " + name)
        assert "Lost contact with node1" not in daemons[name].stderr()[marks[name]:]
        assert "Lost contact with node2" not in daemons[name].stderr()[marks[name]:]
    cluster.restore("node3")
    stop(*daemons.values())


@pytest.mark.nodes(3)
def test_enciphered_datagrams_and_both_sides_up(cluster):
    # node3 is configured but runs no daemon: a plain socket there catches
    # what node1 sends it.
    text = ("CLUSTER_NAME hbtest\nPOLL_TIME 1\nNET_CIPHER 1\n"
            "MACHINE node1 10.195.0.1\nNET node2\nNET node3\n"
            "MACHINE node2 10.195.0.2\nNET node1\n"
            "MACHINE node3 10.195.0.3\nNET node1\n" + SERVICE)
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    catcher = cluster["node3"].start(
        ["/usr/bin/python3", "-c",
         "import socket,sys\n"
         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
         "s.bind(('0.0.0.0',1195))\n"
         "for i in range(6):\n"
         "    d,a=s.recvfrom(4096)\n"
         "    sys.stdout.write(d.hex()+'\\n')\n"], name="catcher")
    time.sleep(0.5)
    d1, d2 = start(cluster["node1"]), start(cluster["node2"])
    wait_line(d1, r"Established contact with node2")
    wait_line(d2, r"Established contact with node1")
    assert catcher.wait(15) == 0
    datagrams = [bytes.fromhex(line) for line in catcher.stdout().split()]
    for data in datagrams:
        assert data[0] == 0xC2
        assert int.from_bytes(data[2:4], "big") == len(data)
        assert (len(data) - 30) % 16 == 0
        assert data[4:9] == b"node1"
    # A new salt for each poll's block, the same for both sends of one block
    # (NETBEAT_TRANSMITS 2): six datagrams span three or four polls.
    salts = [data[22:30] for data in datagrams]
    assert len(set(salts)) >= 3, salts
    assert all(salts.count(salt) <= 2 for salt in salts), salts
    stop(d1, d2)


# Inside a host, the start of a program that looks at every UDP datagram
# arriving from the address given (its first argument): the packet, the
# length of its IP header and its UDP header.
DATAGRAMS_FROM = """\
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
source = socket.inet_aton(sys.argv[1])
while True:
    packet = s.recv(65535)
    header = (packet[0] & 15) * 4
    if packet[9] != 17 or packet[12:16] != source:
        continue
    udp = packet[header:header + 8]
"""

# Captures, inside a host, one enciphered heartbeat datagram that arrives
# from the given address on the heartbeat port, and writes it in hex.
CAPTURE = "import socket\nsocket.setdefaulttimeout(20)\n" + DATAGRAMS_FROM + """\
    payload = packet[header + 8:header + int.from_bytes(udp[4:6], "big")]
    if int.from_bytes(udp[2:4], "big") == 1195 and payload[:1] == b"\\xc2":
        sys.stdout.write(payload.hex())
        break
"""

# Sends the datagram given in hex from the given address to the heartbeat
# port of another, ten times a second for the given seconds.
REPLAY = """\
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
data = bytes.fromhex(sys.argv[3])
end = time.monotonic() + float(sys.argv[4])
while time.monotonic() < end:
    s.sendto(data, (sys.argv[2], 1195))
    time.sleep(0.1)
"""


def test_replayed_enciphered_heartbeat_leaves_the_live_peer_up(cluster):
    # Anyone on node2 can send from node2's address; one captured datagram
    # of node2's, replayed long after, is refused as out of sequence and
    # must not make node1 refuse node2's own blocks that follow.
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes(extra_global="NET_CIPHER 1\n"))
    node1, node2 = cluster["node1"], cluster["node2"]
    catcher = node1.start(["/usr/bin/python3", "-c", CAPTURE, "10.195.0.2"], name="capture")
    d1, d2 = start(node1), start(node2)
    wait_line(d1, r"Established contact with node2")
    assert catcher.wait(20) == 0, catcher.stderr()
    captured = catcher.stdout().strip()
    assert captured.startswith("c2"), captured
    time.sleep(3)  # node2 has moved on by a few sequence numbers
    mark = len(d1.stderr())
    # Twice HEARTBEAT_TIMEOUT (6 s): long enough for the link to time out
    # were node2's blocks refused.
    replay = node2.start(["/usr/bin/python3", "-c", REPLAY, "10.195.0.2", "10.195.0.1", captured, "13"],
                         name="replay")
    assert replay.wait(40) == 0, replay.stderr()
    tail = d1.stderr()[mark:]
    assert re.search(r"Discarding out of sequence net heartbeat ID=\d+ from 10\.195\.0\.2", tail), tail[-2000:]
    assert not re.search(r"from node2 DOWN", tail), tail[-2000:]
    assert "Lost contact with node2" not in tail
    # node2's own blocks are still taken in: the last accepted number that
    # the refusals name keeps growing, while the replayed one stays.
    refusal = r"out of sequence net heartbeat ID=\d+ from \S+ \((\d+) -> (\d+)\)"
    pairs = [(int(a), int(b)) for a, b in re.findall(refusal, tail)]
    replayed = max({b for _, b in pairs}, key=[b for _, b in pairs].count)
    accepted = [a for a, b in pairs if b == replayed]
    assert accepted == sorted(accepted) and accepted[-1] >= accepted[0] + 4, pairs
    stop(d1, d2)


# Sends, as an unprivileged user, envelopes that name node2 and another
# configuration's CRC in clear, around 16 bytes that no key made; then one
# plain datagram, which a node with the cipher on refuses after it has dealt
# with every envelope before it. The bytes are the same on every run: a
# forged block deciphers (its padding happens to be valid) about once in 256,
# and is then dropped by a later check, so what is counted is every drop, not
# the decipher failures alone.
FORGE = """\
import os, random, socket, time
os.setgid(65534)
os.setuid(65534)
rng = random.Random(1195)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.195.0.2", 0))
for i in range(20):
    body = rng.randbytes(16)
    envelope = bytes([0xC2, 0]) + (30 + len(body)).to_bytes(2, "big") + b"node2".ljust(16, b"\\0") \\
        + (0x1234).to_bytes(2, "big") + rng.randbytes(8) + body
    s.sendto(envelope, ("10.195.0.1", 1195))
    time.sleep(0.05)
s.sendto(b"plain".ljust(64, b"\\0"), ("10.195.0.1", 1195))
"""


def test_envelopes_that_fail_to_decipher_leave_service_starts_allowed(cluster):
    # Anyone on a node can send envelopes from its address; without the key
    # they do not decipher, and what their clear header claims must not
    # hold back the service starts of the node they reach.
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes(extra_global="NET_CIPHER 1\n"))
    d1 = start(cluster["node1"], debug=8)
    mark = len(d1.stderr())
    forger = cluster["node2"].start(["/usr/bin/python3", "-c", FORGE], name="forger")
    assert forger.wait(30) == 0, forger.stderr()
    wait_for(lambda: re.search(r"Ignoring 64 byte net heartbeat from 10\.195\.0\.2:\d+: packet not enciphered",
                               d1.stderr()[mark:]), 15, what="the plain datagram behind the envelopes")
    tail = d1.stderr()[mark:]
    # Every envelope dropped: those that do not decipher are reported once
    # a minute with a count (one line here), one that deciphers fails the
    # checks of a datagram (a line each at this level).
    failed = tail.count("Failed to decipher net heartbeat from 10.195.0.2")
    deciphered = re.findall(r"Ignoring \d+ byte net heartbeat from 10\.195\.0\.2:\d+: packet (?!not enc)", tail)
    assert failed == 1 and len(deciphered) < 20, tail[-3000:]
    # A few polls more, in which the gate would report its closing; each
    # poll is seen by its status block going to the children.
    offered = len(re.findall(r"Offered status packet", d1.stderr()))
    wait_for(lambda: len(re.findall(r"Offered status packet", d1.stderr())) >= offered + 3, 15,
             what="three more polls")
    tail = d1.stderr()[mark:]
    assert "Bad config CRC" not in tail, tail[-2000:]
    assert "service startups disabled" not in tail, tail[-2000:]
    assert "Established contact with node2" not in tail, tail[-2000:]
    stop(d1)


def test_disc_check_blocks_write_then_read_back(cluster):
    disc = cluster.shared_disc()
    lines1 = "NET node2\nDISC node2 %s:0:8:24\n" % disc
    lines2 = "NET node1\nDISC node1 %s:8:0:40\n" % disc
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes(node1_lines=lines1, node2_lines=lines2))
    node1 = cluster["node1"]
    r = node1.run([QZMMON, "-R"], check=False)
    assert r.returncode == 1
    assert "Disc heartbeat write_check block %s:24 to node2 verification failed" % disc in r.stdout
    r = node1.run([QZMMON, "-W"], check=False)
    assert r.returncode == 0, r.stderr
    r = node1.run([QZMMON, "-RR"], check=False)
    assert r.returncode == 0, r.stderr
    assert "Disc heartbeat write_check block %s:24 to node2 verification OK" % disc in r.stdout
    assert "Written by machine node1 to %s block 24\non " % disc in r.stdout
    assert "No disc heartbeat verification problems found." in r.stderr + r.stdout
    # On a live node as well: the check touches neither the daemon's
    # segment nor its pid file.
    daemon = start(node1)
    r = node1.run([QZMMON, "-R"], check=False)
    assert r.returncode == 0, r.stderr
    assert "Disc heartbeat write_check block %s:24 to node2 verification OK" % disc in r.stdout
    assert daemon.running()
    ipcs = node1.run(["ipcs", "-m"]).stdout
    assert len([l for l in ipcs.splitlines() if l.startswith("0x00001b39")]) == 1, ipcs
    stop(daemon)


def test_serial_link_comes_up(cluster):
    link = cluster.serial_link("node1", "node2")
    lines1 = 'NET node2\nSERIAL node2 "%s"\n' % link.device("node1")
    lines2 = 'NET node1\nSERIAL node1 "%s"\n' % link.device("node2")
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes(node1_lines=lines1, node2_lines=lines2))
    d1, d2 = start(cluster["node1"]), start(cluster["node2"])
    wait_line(d1, r"serial heartbeat \(\d+, seq \d+\) from node2 OK", 20)
    wait_line(d2, r"serial heartbeat \(\d+, seq \d+\) from node1 OK", 20)
    stop(d1, d2)


READ_LINE = """\
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)
data = b""
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    r, _, _ = select.select([fd], [], [], 0.2)
    if r:
        data += os.read(fd, 4096)
sys.stdout.write(data.hex())
"""


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def unframe(raw):
    """The frames in raw bytes: (data, CRC as sent) for each; "U" marks and
    doubled "U" bytes as the line framing writes them."""
    frames = []
    i = raw.find(b"Ua")
    while i >= 0:
        j = i + 2
        body = bytearray()
        while j < len(raw) - 1:
            if raw[j] == 0x55:
                if raw[j + 1] == 0x55:
                    body.append(0x55)
                    j += 2
                    continue
                break
            body.append(raw[j])
            j += 1
        if j >= len(raw) - 1 or raw[j + 1] != ord("\n"):
            break
        length = int.from_bytes(body[0:2], "big")
        frames.append((bytes(body[4:]), int.from_bytes(body[2:4], "big"), length))
        i = raw.find(b"Ua", j + 2)
    return frames


def test_serial_frames_on_the_wire(cluster):
    link = cluster.serial_link("node1", "node2")
    lines1 = 'NET node2\nSERIAL node2 "%s"\n' % link.device("node1")
    lines2 = 'NET node1\nSERIAL node1 "%s"\n' % link.device("node2")
    cluster.write_all(INSTALL_ROOT + "/etc/config", two_nodes(node1_lines=lines1, node2_lines=lines2))
    # node2 runs no daemon: a reader takes its end of the line.
    reader = cluster["node2"].start(["/usr/bin/python3", "-c", READ_LINE, link.device("node2"), "4"],
                                    name="reader")
    d1 = start(cluster["node1"])
    assert reader.wait(20) == 0
    frames = unframe(bytes.fromhex(reader.stdout()))
    assert len(frames) >= 2, reader.stdout()
    seqs = []
    tables = 0
    block = None
    for data, crc, length in frames:
        assert length == len(data)
        assert crc16(data) == crc
        if data[0:2] == b"\xff\xff":
            # The name table (sent while node2 is not up), behind the block
            # it follows again: size, CRC, id 0xFFFF, host, CRC, entries.
            assert block is not None and data[2:2 + len(block)] == block
            table = data[2 + len(block):]
            assert int.from_bytes(table[0:2], "big") == len(table)
            assert crc16(table[4:]) == int.from_bytes(table[2:4], "big")
            assert table[4:6] == b"\xff\xff" and table[6:22] == b"node1" + bytes(11)
            tables += 1
            continue
        assert data[0:2] == (1).to_bytes(2, "big")        # node1's SERIAL line is heartbeat 1
        packed = block = data[2:]
        assert packed[0:16] == b"node1" + bytes(11)        # the host name, NUL padded
        assert packed[16:20] == bytes(4)                   # the packed id is always 0
        assert int.from_bytes(packed[22:24], "little") == 3  # version
        count = packed[28]
        assert len(packed) == (234 + 26 * count + 7) // 8
        seqs.append(int.from_bytes(packed[24:28], "little"))
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)  # one frame per new number
    assert tables >= 1
    stop(d1)
