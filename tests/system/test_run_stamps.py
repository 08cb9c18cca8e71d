"""Run stamps of network heartbeats against what a local user of a peer can
send: a stamp refused as an earlier run's is all a node may hear of a peer
whose stamp was forged above its running one, and that peer must hold the
node's start-ups, never pass for silent while it runs its service."""

import time

from harness import INSTALL_ROOT, wait_for
from services_helpers import config_text, set_instance, start, state_of, wait_state
from test_heartbeat import DATAGRAMS_FROM
from test_rollout_split_brain import qzmproto

# Keeps one plain heartbeat of the address given, as node1's daemon sent it.
CAPTURE = "import socket\nsocket.setdefaulttimeout(20)\n" + DATAGRAMS_FROM + """\
    payload = packet[header + 8:header + int.from_bytes(udp[4:6], "big")]
    if int.from_bytes(udp[2:4], "big") == 1195 and payload[:1] != b"\\xc2":
        sys.stdout.write(payload.hex())
        break
"""

# Sends it as uid 65534 of node1, from a port the kernel picks.
SEND = """\
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.195.0.1", 0))
os.setgid(65534); os.setuid(65534)
data = bytes.fromhex(sys.argv[1])
for i in range(3):
    s.sendto(data, ("10.195.0.2", 1195)); time.sleep(0.05)
"""


def test_a_forged_stamp_above_the_running_run_never_lets_the_peer_pass_for_silent(cluster):
    # Cipher off, heartbeats from ports the kernel picks (NETBEAT_SOURCE_PORT
    # -1): nothing tells node1's daemon from another process of node1 by
    # its port.  A user of node1 sends node1's own heartbeat again, its
    # stamp set to the largest: node2 takes it as node1's newest run and
    # refuses every real heartbeat of node1's after it as an earlier run's.
    # Those still say node1 is there: node2 must not start svc1 while node1
    # runs it.
    text = config_text(global_lines="NETBEAT_SOURCE_PORT -1\n", timeouts=(4, 4), name="lock")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        set_instance(host)
    catcher = node2.start(["/usr/bin/python3", "-c", CAPTURE, "10.195.0.1"], name="capture")
    d1, d2 = start(node1), start(node2)
    wait_state(node1, "running", 40)
    wait_for(lambda: "Established contact with node1" in d2.stderr(), 20, what="contact")
    assert catcher.wait(20) == 0, catcher.stderr()
    d = bytearray(bytes.fromhex(catcher.stdout().strip()))
    size = int.from_bytes(d[0:2], "big")
    d[size - 8:size] = b"\xff" * 8
    d[2:4] = qzmproto.crc16(bytes(d[4:size])).to_bytes(2, "big")
    mark = len(d2.stderr())
    forger = node1.start(["/usr/bin/python3", "-c", SEND, bytes(d).hex()], name="forger")
    assert forger.wait(20) == 0, forger.stderr()
    wait_for(lambda: "heartbeats of an earlier run of node1's daemon refused" in d2.stderr()[mark:], 20,
             what="node1's real heartbeats refused as an earlier run's")
    # Far longer than the time-out and the start's countdown together.
    until = time.monotonic() + 20
    while time.monotonic() < until:
        assert state_of(node2) not in ("starting", "running"), d2.stderr()[mark:][-4000:]
        assert state_of(node1) == "running", d1.stderr()[-3000:]
        time.sleep(0.5)
    # Its links down for want of a block read, node1 still holds starts.
    assert "service startups disabled" in node2.syslog(), node2.syslog()[-3000:]
    d1.stop(20)
    d2.stop(20)
