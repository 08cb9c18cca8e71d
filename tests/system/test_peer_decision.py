"""What a node may do to a running service on what it hears of a peer.

Only a block a node read, with its records taken in, may stop or panic a
service that runs there.  Anyone who can send from a peer's address and
heartbeat port (a user on that peer while its daemon is down, another host
on the bridge holding the address) can make a datagram that names the peer
and another configuration: it holds starts back and ends nothing."""

import random
import re
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import ask, config_text, set_instance, start, state_of, wait_state
from test_rollout_split_brain import (KEY, RUNNING, RestartedDaemon, auth, config, ended_within, hot_restart_onto,
                                      qzmproto, stalled_until_taken, state, two_nodes_mid_roll_out,
                                      two_nodes_running)

# Sends, as an unprivileged user, the datagrams given in hex (one after
# another and over again) from node1's address and heartbeat port to node2,
# ten a second for the given seconds.
FORGE = """\
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.195.0.1", 1195))
os.setgid(65534)
os.setuid(65534)
data = [bytes.fromhex(h) for h in sys.argv[2].split(",")]
end = time.monotonic() + float(sys.argv[1])
i = 0
while time.monotonic() < end:
    s.sendto(data[i % len(data)], ("10.195.0.2", 1195))
    i += 1
    time.sleep(0.1)
"""


def forged(kind, count=80):
    """What node1's daemon on another file would send: envelopes (type
    0xC2) naming node1 with CRC 1234 around 16 bytes no key made, or clear
    blocks naming node1 with CRC 1234 and one record running."""
    rng = random.Random(1195)
    out = []
    for seq in range(900000, 900000 + count):
        if kind == "envelope":
            body = rng.randbytes(16)
            data = bytes([0xC2, 0]) + (30 + len(body)).to_bytes(2, "big") + b"node1".ljust(16, b"\0") \
                + (1234).to_bytes(2, "big") + rng.randbytes(8) + body
        else:
            # The packed block, fields least significant bit first: host
            # name, id 32, CRC 16, version 16, sequence 32, count 8, halt,
            # shutdown, then per record number 16, mode 4, state 4,
            # unblocked, control unblocked.
            fields = [(b, 8) for b in b"node1".ljust(16, b"\0")]
            fields += [(0, 32), (1234, 16), (3, 16), (seq, 32), (1, 8), (0, 1), (0, 1)]
            fields += [(0, 16), (1, 4), (3, 4), (1, 1), (1, 1)]
            value, width = 0, 0
            for v, w in fields:
                value |= (v & ((1 << w) - 1)) << width
                width += w
            packed = value.to_bytes((width + 7) // 8, "little")
            body = (0).to_bytes(2, "big") + packed  # heartbeat 0: node1's towards node2
            data = (6 + len(packed)).to_bytes(2, "big") + qzmproto.crc16(body).to_bytes(2, "big") + body
        out.append(data.hex())
    return ",".join(out)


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
    forger = node1.start(["/usr/bin/python3", "-c", FORGE, "8", forged(kind)], name="forger")
    wait_for(lambda: "service startups disabled" in node2.syslog()[mark:], 15, what="node2 holding its starts")
    assert forger.wait(30) == 0, forger.stderr()
    time.sleep(3)  # a few polls after the last one
    log = node2.syslog()[mark:]
    assert scripts(node2, "panic") == [], log[-3000:]
    assert "split brain" not in log.lower(), log[-3000:]
    assert state_of(node2) == "running"
    d2.stop()


def test_a_service_a_roll_out_left_running_ends_the_take_over_of_it(cluster):
    # node2's roll-out drops svc2 while svc2 runs there: it stays running,
    # unmonitored.  node2 stalls past the time-out and node1, still on the
    # old file, takes svc2 over.  When node2 runs again, its name table names
    # svc2 as running there: node1 sees a second owner and panics its own.
    d1, d2 = two_nodes_mid_roll_out(cluster, cipher=False, calm=False)
    node1, node2 = cluster["node1"], cluster["node2"]
    old = config(False)
    hot_restart_onto(node2, d2, old[:old.index("SERVICE svc2")])
    wait_for(lambda: "Service svc2 is not in the configuration any more: left running on node2, unmonitored"
             in node2.syslog(), 20, what="node2 leaving svc2 running")
    stalled_until_taken(d2, node1, "svc2")
    wait_for(lambda: "svc2" in scripts(node1, "panic"), 20, what="node1 ending its svc2")
    assert re.search(r"Service svc2 running on node2, and running on node1", d1.stderr())
    assert scripts(node2, "panic") == []
    assert state(node1, "svc1") == RUNNING
    d1.stop(20)
    d2.stop(20)


# The judge's bound on ending a split brain once both nodes hear each other
# again: three polls (a block sent, taken in, a down link brought up) and
# two seconds for a loaded machine.
POLL_TIME = 1
REACT = 3 * POLL_TIME + 2


def test_a_split_brain_a_cut_left_ends_at_the_first_block_though_a_restart_follows_the_heal(cluster):
    # svc1 on node1, svc2 on node2, one file, the cipher on.  Every link is
    # cut until each node took the other's service over; node1 is
    # hot-restarted as the cut heals.  node1's old daemon sends one block
    # before it restarts, and its new one counts from the start: node2, had
    # it waited for a second block of one run, would read the split brain
    # only at the new daemon's second block.  It reads it at the first: the
    # time since node1's last block accounts for its number.
    node1, node2 = cluster["node1"], cluster["node2"]
    daemons = two_nodes_running(cluster, config(True))
    cluster.cut(node2)
    try:
        wait_for(lambda: all(state(h, s) == RUNNING for h in (node1, node2) for s in ("svc1", "svc2")), 40,
                 what="each node running the other's service too")
    finally:
        cluster.restore(node2)
    healed = time.time()
    assert ask(node1, [auth("@LL %s 180" % KEY), auth("@LH " + KEY)]) == ["a", "a"]
    daemons[0] = RestartedDaemon(node1, daemons[0])
    ended_within(cluster, daemons, ["svc1", "svc2"], time.monotonic(), 30)
    first = min(c["time"] for host in (node1, node2) for c in host.stub("qzmexec").calls()
                if c["argv"][:1] == ["panic"])
    print("split brain ended %.1f s after the cut healed" % (first - healed))
    assert first - healed <= REACT, "first panic %.1f s after the heal" % (first - healed)
    for d in daemons:
        d.stop(20)
