"""What a node may do to a running service on what it hears of a peer.

Only a block a node read, with its records taken in, may stop or panic a
service that runs there.  Anyone who can send from a peer's address and
heartbeat port (a user on that peer while its daemon is down, another host
on the bridge holding the address) can make a datagram that names the peer
and another configuration: it holds starts back and ends nothing."""

import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import config_text, set_instance, start, state_of, wait_state

# Sends, as an unprivileged user, datagrams that claim to be node1's
# daemon on another configuration, from node1's address and heartbeat port
# to node2, ten a second for the given seconds: envelopes (type 0xC2) whose
# 16 bytes no key made, or clear blocks that name node1 with CRC 1234 and
# one record running.
FORGE = """\
import os, random, socket, sys, time
kind, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.195.0.1", 1195))
os.setgid(65534)
os.setuid(65534)
rng = random.Random(1195)

def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc

def clear_block(seq):
    # The packed block, fields least significant bit first: host name,
    # id 32, CRC 16, version 16, sequence 32, count 8, halt, shutdown, then
    # per record number 16, mode 4, state 4, unblocked, control unblocked.
    fields = [(b, 8) for b in b"node1".ljust(16, b"\\0")]
    fields += [(0, 32), (1234, 16), (3, 16), (seq, 32), (1, 8), (0, 1), (0, 1)]
    fields += [(0, 16), (1, 4), (3, 4), (1, 1), (1, 1)]
    value, width = 0, 0
    for v, w in fields:
        value |= (v & ((1 << w) - 1)) << width
        width += w
    packed = value.to_bytes((width + 7) // 8, "little")
    body = (0).to_bytes(2, "big") + packed          # heartbeat 0: node1's towards node2
    return (6 + len(packed)).to_bytes(2, "big") + crc16(body).to_bytes(2, "big") + body

end = time.monotonic() + seconds
seq = 900000
while time.monotonic() < end:
    if kind == "envelope":
        body = rng.randbytes(16)
        data = bytes([0xC2, 0]) + (30 + len(body)).to_bytes(2, "big") + b"node1".ljust(16, b"\\0") \\
            + (1234).to_bytes(2, "big") + rng.randbytes(8) + body
    else:
        data = clear_block(seq)
    seq += 1
    s.sendto(data, ("10.195.0.2", 1195))
    time.sleep(0.1)
"""


def scripts(host, command):
    return [c["argv"][1] for c in host.stub("qzmexec").calls() if c["argv"][:1] == [command]]


@pytest.mark.parametrize("cipher,kind", [(True, "envelope"), (False, "clear")])
def test_forged_datagrams_from_a_crashed_peer_address_end_no_take_over(cluster, cipher, kind):
    # svc1 runs on node1; node1's host crashes, node2 takes svc1 over.  Then
    # a user on node1, booted again with its daemon not running so the port
    # is free, sends what node1's daemon on another file would send: node2
    # holds its starts back and keeps svc1 running.
    text = config_text(global_lines="NET_CIPHER 1\n" if cipher else "", timeouts=(4, 4), name="decide")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        set_instance(host)
    d1, d2 = start(node1), start(node2)
    wait_state(node1, "running", 40)
    wait_for(lambda: "Established contact with node1" in d2.stderr(), 20, what="node2 hearing node1")
    cluster.reboot(node1)
    wait_state(node2, "running", 40)
    mark = len(node2.syslog())
    forger = node1.start(["/usr/bin/python3", "-c", FORGE, kind, "8"], name="forger")
    wait_for(lambda: "service startups disabled" in node2.syslog()[mark:], 15, what="node2 holding its starts")
    assert forger.wait(30) == 0, forger.stderr()
    time.sleep(3)  # a few polls after the last one
    log = node2.syslog()[mark:]
    assert scripts(node2, "panic") == [], log[-3000:]
    assert "split brain" not in log.lower(), log[-3000:]
    assert state_of(node2) == "running"
    d2.stop()
