"""Heartbeats made by someone who is not a node's daemon, with the cipher on
and no etc/.heartbeat_key: the key is then built from the constant every
copy of the programs holds, so whoever has them can make an envelope that
opens.  What such an envelope says must neither end a service that a node
took over from a peer it lost, nor leave it without its monitor.

web runs on node2, whose host is then cut off at once (every process
killed, as by a power cut); node1 takes web over.  node2's host boots again
without its daemon, and a user of it (uid 65534) sends node1 an envelope
made under the built-in constant from node2's block as node1 last saw it:
with another configuration CRC and web still active in it, or with node2's
own CRC, a later sequence number and the shutdown flag.  node1 must keep
web running, and its daemon watching it.

And a heartbeat whose name the receiver's file no longer holds (a roll-out
renamed its sender) still tells of a second owner once a cut heals.  With a
key of the cluster's own, heartbeats of an earlier run of node2's daemon,
sent again once it runs anew, are refused by their run stamp, also by a
daemon of node1's restarted hot meanwhile (it is handed the stamps)."""

import re
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import PROTO_SOURCE, start
from test_heartbeat_replay import capture, captured
from test_rollout_split_brain import (USER, PASSWORD, RestartedDaemon, config, cut_until_both_took_over,
                                      hot_restart_onto, scripts, state, two_nodes_mid_roll_out)

ETC = INSTALL_ROOT + "/etc/"
RUNNING = "3"
# Polls enough for node1, were it to take the forged block for node2's
# word, to have panicked web.
WATCH = 20

CONFIG = """\
CLUSTER_NAME attack
POLL_TIME 1
NET_CIPHER 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE web 10.195.0.100 / 24 "web"
INITIMEOUT 8
RUNTIMEOUT 8
SERVER node2
IPDEVICE none
SERVER node1
IPDEVICE none
"""

# As uid 65534 on node2's host: opens the captured envelope under the key
# the built-in constant gives, writes into the block what the case asks
# (another configuration CRC; or the sequence number moved on, the shutdown
# flag set and web stopped), and sends it from node2's address and the given
# port to node1 for the given seconds: sealed under a fresh salt for each
# next sequence number, one a second, five times each.
FORGE = """\
import hashlib, os, socket, sys, time
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

os.setgid(65534)
os.setuid(65534)
KEY = b"qzm-5 net heartbeat q5Hb~Vx7!mKs"  # what every copy of the programs holds


def key_and_iv(salt):
    out, block = b"", b""
    while len(out) < 48:
        block = hashlib.sha1(block + KEY + salt).digest()
        block = hashlib.sha1(block).digest()
        out += block
    return out[:32], out[32:48]


def field(block, first, bits, value=None):
    # The packed block is one stream of bits, the lowest first.
    number = int.from_bytes(block, "little")
    if value is None:
        return number >> first & ((1 << bits) - 1)
    number = number & ~(((1 << bits) - 1) << first) | value << first
    block[:] = number.to_bytes(len(block), "little")


envelope = bytes.fromhex(sys.argv[1])
key, iv = key_and_iv(envelope[22:30])
d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
u = padding.PKCS7(128).unpadder()
try:
    plain = bytearray(u.update(d.update(envelope[30:int.from_bytes(envelope[2:4], "big")]) + d.finalize())
                      + u.finalize())
except ValueError:
    sys.exit(0)  # the built-in constant does not give the cluster's key: nothing to forge with
size = int.from_bytes(plain[0:2], "big")
block = plain[6:size]
assert field(block, 224, 8) == 1 and field(block, 254, 4) == 3, "node2's block with web running"
if sys.argv[4] == "other":
    field(block, 160, 16, 0x1234)
else:
    field(block, 192, 32, field(block, 192, 32) + 1000)
    field(block, 233, 1, 1)  # the shutdown flag
    field(block, 254, 4, 1)  # web stopped


def sealed():
    plain[6:size] = block
    plain[2:4] = crc16(plain[4:size]).to_bytes(2, "big")
    salt = os.urandom(8)
    key, iv = key_and_iv(salt)
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    body = e.update(p.update(bytes(plain)) + p.finalize()) + e.finalize()
    return (b"\\xc2\\x00" + (30 + len(body)).to_bytes(2, "big") + bytes(plain[6:22])
            + field(block, 160, 16).to_bytes(2, "big") + salt + body)


s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.195.0.2", int(sys.argv[2])))
end = time.monotonic() + float(sys.argv[3])
sent = 0
while time.monotonic() < end:
    if sent % 5 == 0:
        # A new number a second, as a daemon sends them.
        field(block, 192, 32, field(block, 192, 32) + 1)
        forged = sealed()
    s.sendto(forged, ("10.195.0.1", 1195))
    sent += 1
    time.sleep(0.2)
"""
# The protocol module's CRC-16 (crc16) goes in with it.
FORGE = PROTO_SOURCE.replace('if __name__ == "__main__":\n    main()', "") + FORGE


def web_state(host):
    return host.read(ETC + "state.%s/web" % host.name).split()[1]


CASES = {
    "another CRC, from node2's daemon port": (1195, "other"),
    "another CRC, from another port of node2": (40000, "other"),
    "node2's own CRC, the shutdown flag set": (1195, "shutdown"),
}


# A block of another file without its sender's name table is read for
# nothing but the gate; one with this node's own CRC is read whole, and
# under the built-in key anyone can make it (the README says so).
UNAUTHENTIC = pytest.mark.xfail(strict=True, reason="with the cipher on and no etc/.heartbeat_key the key is the "
                                "built-in constant's alone: anyone with the programs makes an envelope that opens, "
                                "and what it says is taken for the named peer's word")


@pytest.mark.parametrize("case", [pytest.param(c, marks=UNAUTHENTIC) if CASES[c][1] == "shutdown" else c
                                  for c in CASES])
def test_an_envelope_made_under_the_built_in_key_leaves_the_take_over_watched(cluster, case):
    port, change = CASES[case]
    node1, node2 = cluster["node1"], cluster["node2"]
    cluster.write_all(ETC + "config", CONFIG)
    for host in (node1, node2):
        host.write(ETC + "state.%s/web" % host.name, "1 1 1\n")
    d1 = start(node1)
    start(node2)
    wait_for(lambda: web_state(node2) == RUNNING, 40, what="web running on node2")
    envelope = captured(capture(node1, 0, 1))[0]
    node2.kill_all()
    wait_for(lambda: web_state(node1) == RUNNING, 60, what="node1 taking web over")
    node1.stub("qzmexec").clear()

    forger = node2.start(["/usr/bin/python3", "-c", FORGE, envelope, str(port), str(WATCH), change], name="forge")
    until = time.monotonic() + WATCH
    while time.monotonic() < until:
        assert forger.running() or forger.wait(1) == 0, forger.stderr()
        assert d1.running(), "node1's daemon gone: web unwatched"
        assert scripts(node1, "panic") == []
        assert web_state(node1) == RUNNING
        time.sleep(1)
    assert forger.wait(10) == 0, forger.stderr()
    assert "Possible split brain" not in node1.syslog()
    d1.stop(20)


# A roll-out that renames node1 (node1 itself refuses such a file and goes
# on with its old one), then every link cut until each node took the other's
# service over: svc1 on both, svc2 on both.  When the cut heals each node
# reads the other's block, of another file: node1 a block that names node2,
# node2 one that names node1, a name its file no longer holds, from the
# address its file gives node9.  Each service is left with one owner, as
# when no node is renamed.
@pytest.mark.parametrize("cipher", [True, False], ids=["cipher on", "cipher off"])
def test_take_overs_across_a_cut_end_when_it_heals_also_after_a_rename(cluster, cipher):
    node1, node2 = cluster["node1"], cluster["node2"]
    old = config(cipher)
    daemons = two_nodes_mid_roll_out(cluster, cipher, files=(old, old.replace("node1", "node9")))
    wait_for(lambda: "names no peer in this configuration; its address is node9's" in node2.syslog(), 20,
             what="node2 hearing node1 under a name its file no longer holds")
    cut_until_both_took_over(cluster)
    # Each reads the other's instance by name: the first to read it running
    # panics its own, the other reads that panic done and keeps the service.
    def one_owner(service):
        running = {n.name for n in (node1, node2) if state(n, service) == RUNNING}
        panicked = {n.name for n in (node1, node2) if service in scripts(n, "panic")}
        return panicked and len(running) <= 1 and not panicked & running
    wait_for(lambda: one_owner("svc1") and one_owner("svc2"), 25, what="one owner of svc1 and of svc2")
    for d in daemons:
        d.stop(20)


# Sends, as uid 65534 from node2's address, the envelopes given in hex in
# their order, the given seconds apart: once each, or over and over for the
# seconds given third.
RESEND = """\
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.195.0.2", 0))
os.setgid(65534)
os.setuid(65534)
end = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 0)
while True:
    for envelope in sys.argv[1].split(","):
        s.sendto(bytes.fromhex(envelope), ("10.195.0.1", 1195))
        time.sleep(float(sys.argv[2]))
    if time.monotonic() >= end:
        break
"""


@pytest.mark.parametrize("node1_restarted", [False, True], ids=["node1 running", "node1 restarted hot"])
def test_heartbeats_of_a_run_that_ended_leave_the_take_over_running(cluster, node1_restarted):
    # The cipher on under a key both nodes hold, so nobody without it can
    # make an envelope.  web runs on node2; someone on node1's network keeps
    # node2's first thirty envelopes.  node2's host loses every process,
    # node1 takes web over, node2's daemon comes back and counts from the
    # start.  A user of node2 then sends the kept envelopes in order: those
    # whose numbers follow what node2's new run has reached say web runs on
    # node2, which it does not.  node1 must keep web.
    node1, node2 = cluster["node1"], cluster["node2"]
    cluster.write_all(ETC + "config", CONFIG)
    for host in (node1, node2):
        host.write(ETC + ".heartbeat_key", "the key of this cluster\n", mode=0o600)
        host.write(ETC + "state.%s/web" % host.name, "1 1 1\n")
    node1.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
    node1.stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
    catcher = capture(node1, 0, 30)
    d1 = start(node1)
    start(node2)
    wait_for(lambda: web_state(node2) == RUNNING, 40, what="web running on node2")
    ended = captured(catcher)
    node2.kill_all()
    wait_for(lambda: web_state(node1) == RUNNING, 60, what="node1 taking web over")
    mark = len(node1.syslog())
    d2 = start(node2)
    wait_for(lambda: "has been restarted on node2" in node1.syslog()[mark:], 30, what="node2's new run taken in")
    node1.stub("qzmexec").clear()
    if node1_restarted:
        # Sent over and over across a hot restart of node1: the new daemon's
        # links start afresh, and would take the first of them in before
        # node2's own next block, without the stamps handed over.
        sender = node2.start(["/usr/bin/python3", "-c", RESEND, ",".join(ended), "0.01", str(WATCH)],
                             name="resend")
        hot_restart_onto(node1, d1, CONFIG)
        d1 = RestartedDaemon(node1, d1)
        assert re.search(r"Run stamp \d+ of node2's daemon handed over", d1.stderr()), d1.stderr()[-3000:]
    else:
        sender = node2.start(["/usr/bin/python3", "-c", RESEND, ",".join(ended), "0.03"], name="resend")
    until = time.monotonic() + WATCH
    while time.monotonic() < until:
        assert node1.find("qzmmon"), "node1's daemon gone: web unwatched"
        assert scripts(node1, "panic") == [], node1.syslog()[mark:][-2000:]
        assert web_state(node1) == RUNNING, node1.syslog()[mark:][-2000:]
        time.sleep(0.5)
    assert sender.wait(WATCH + 10) == 0, sender.stderr()
    assert "heartbeats of an earlier run of node2's daemon refused" in node1.syslog()[mark:]
    d1.stop(20)
    d2.stop(20)
