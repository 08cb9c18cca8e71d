"""The daemon's ports against another local user.  While a daemon runs, no
one else can bind its heartbeat or request port, on any address; a daemon
that finds its port held when it starts refuses to run and names the
holder, rather than run deaf and take its live peer's services; and what a
killed daemon of its own left on the port holds a restart back only until
it is gone."""

import json
import re
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import QZMMON, config_text, set_instance, start, starts, state_of, wait_line, wait_state

# POLL_TIME 1: HEARTBEAT_TIMEOUT is 6 s.
TIMEOUT = 6

# Binds the heartbeat or request port as the given user, each way given as
# "udp|tcp address option" (option: reuseaddr, reuseport or -), prints one
# JSON line per way ("bound" or the error text), and keeps whatever it bound
# (reading and dropping what arrives) for the given seconds.
BINDER = """\
import json, os, select, socket, sys, time
uid, seconds, ways = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
if uid:
    os.setgid(uid)
    os.setuid(uid)
held = []
for way in ways:
    proto, address, option = way.split()
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM)
    if option == "reuseaddr":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if option == "reuseport":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if family == socket.AF_INET6 and not address.startswith("::ffff:"):
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        s.bind((address, 1195))
        if proto == "tcp":
            s.listen(5)
        held.append(s)
        result = "bound"
    except OSError as e:
        result = e.strerror
    print(json.dumps({"way": way, "result": result}), flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for s in select.select([s for s in held if s.type == socket.SOCK_DGRAM], [], [], 0.2)[0]:
        s.recv(4096)
"""


def bind_as(host, uid, seconds, *ways):
    return host.start(["/usr/bin/python3", "-c", BINDER, str(uid), str(seconds)] + list(ways), name="binder")


def bound(binder, count):
    """The binder's results once it has tried all `count` ways."""
    wait_for(lambda: binder.stdout().count("\n") >= count, 10, what="binder results")
    return {r["way"]: r["result"] for r in map(json.loads, binder.stdout().splitlines())}


def peer_lost(text, peer="node1"):
    return re.findall(r".*(?:from %s DOWN|Lost contact with %s|EM %s Down).*" % (peer, peer, peer), text)


def test_no_other_user_takes_a_port_of_the_daemon_before_or_while_it_runs(cluster):
    # svc1 runs on node1; node2 is its heir.
    cluster.write_all(INSTALL_ROOT + "/etc/config", config_text(timeouts=(3, 4)))
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        set_instance(host)
    d1 = start(node1)
    wait_state(node1, "running")

    # Road b: the port is bound before node2's daemon starts (at boot, or
    # while it restarts).  The daemon must not run deaf: it refuses to start
    # and names the holder.  A root process that is not a daemon of this
    # system is no leftover of one either.
    holders = [
        (65534, "udp 0.0.0.0 -", "UDP4"),
        (65534, "udp :: -", "UDP6"),
        (65534, "tcp 0.0.0.0 -", "TCP4"),
        (0, "udp 0.0.0.0 -", "UDP4"),
    ]
    for uid, way, kind in holders:
        binder = bind_as(node2, uid, 60, way)
        assert bound(binder, 1) == {way: "bound"}
        began = time.monotonic()
        refused = node2.start([QZMMON, "-n", "-i", "-d", "3"], name="qzmmon")
        assert refused.wait(15) == 1, (way, refused.stderr()[-2000:])
        assert time.monotonic() - began < 10, way  # refused at once, not waited for
        text = refused.stderr()
        named = r"CRIT: %s port 1195 is held by pid %d \(python3[.\d]*, uid %d\); QZM-5 does not start" % (
            kind, binder.ns_pid, uid)
        assert re.search(named, text), (way, text[-2000:])
        assert "Starting main heartbeat loop" not in text, way
        binder.stop()

    # Road a: uid 65534 on node2 binds node2's own address on the heartbeat
    # port with SO_REUSEADDR (and every other way round the daemon's
    # wildcard sockets).  A bind the kernel allowed would take node1's
    # heartbeats, and node2 would take node1 for lost and start svc1.
    d2 = start(node2)
    wait_line(d2, r"Established contact with node1")
    wait_line(d2, r"node1\.svc1 \S+ -> running/")
    mark = len(d2.stderr())
    ways = ["udp 10.195.0.2 reuseaddr", "udp 10.195.0.2 reuseport", "udp 0.0.0.0 reuseaddr",
            "udp ::ffff:10.195.0.2 reuseaddr", "udp %s reuseaddr" % node2.ipv6, "udp :: reuseaddr",
            "tcp 10.195.0.2 reuseaddr", "tcp %s reuseaddr" % node2.ipv6]
    binder = bind_as(node2, 65534, TIMEOUT + 3, *ways)
    results = bound(binder, len(ways))
    binder.wait(TIMEOUT + 10)
    # A time-out and more in which a deaf node2 would have lost node1.
    tail = d2.stderr()[mark:]
    assert not peer_lost(tail), peer_lost(tail)
    assert results == {w: "Address already in use" for w in ways}, results

    # svc1 had one owner all along.
    assert starts(node2.stub("qzmexec")) == []
    assert state_of(node1) == "running"
    d1.stop()
    d2.stop()


def test_a_restart_after_a_kill_waits_for_its_own_leftover_only(cluster):
    # The heartbeat child of a daemon killed with SIGKILL keeps the port (and
    # the shared segment) for a few seconds.  That is no other user's socket:
    # the daemon started again waits for it to go and comes up, within
    # seconds.  The wait for the segment, which comes first, mostly outlasts
    # it; the port's wait covers what the segment's does not.
    cluster.write_all(INSTALL_ROOT + "/etc/config", config_text(timeouts=(30, 30)))
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        set_instance(host, mode=0)
    d1, d2 = start(node1), start(node2)
    wait_line(d2, r"Established contact with node1")
    d2.kill()
    # The killed daemon's children stay on its segment as long as on the
    # port, and a start waits for the segment first; with the segment gone
    # (removed by hand) only the port holds the start back.
    node2.run(["ipcrm", "-M", "6969"])
    began = time.monotonic()
    d2 = node2.start([QZMMON, "-n", "-d", "3"], name="qzmmon")
    wait_line(d2, r"Starting main heartbeat loop", 25)
    assert time.monotonic() - began < 15
    text = d2.stderr()
    assert re.search(r"UDP[46] port 1195 is still held by pid \d+ \(qzmmon, uid 0\), left by an earlier QZM-5; "
                     r"waiting up to \d+ s|segment key 6969 left by the previous daemon taken over", text), text[-2000:]
    assert "CRIT" not in text, text[-2000:]
    wait_line(d2, r"Established contact with node1", 15)
    d1.stop()
    d2.stop()
