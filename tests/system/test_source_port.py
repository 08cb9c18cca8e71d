"""A fixed NETBEAT_SOURCE_PORT against another local user.  The port is the
daemon's as long as it runs: held by the daemon itself, not only by its
network heartbeat child, and handed to the new daemon of a restart with the
heartbeat sockets.  A user who holds it before the daemon starts makes the
start fail, named (after a kill -9, once the node's services are stopped,
for its peer cannot hear it); one who races for it every millisecond across hot
restarts and a lost heartbeat child never gets it, so the node's heartbeats
keep coming from that port and nothing sent from it in the node's name
holds its peer's start-ups.  No line says the port is held when it is not."""

import os
import re
import signal
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from test_rollout import KEY, RUNNING, WEB, ask, auth, starts, upload, uploaded, web_running_on_node1
from apihosts import QZMMON, address, config_text, wait_instance
from test_restart_handover import killed_daemon_finds_its_port_held, port_holders
from test_heartbeat import DATAGRAMS_FROM

SOURCE_PORT = 5000


def config_with(setting):
    return config_text(nodes=2, services=WEB,
                       extra_global="NET_CIPHER 1\nNETBEAT_SOURCE_PORT %s\nHEARTBEAT_TIMEOUT 10\n" % setting)


CONFIG = config_with(SOURCE_PORT)
# Both forms that name the port: kept, and REOPEN (which peers take for the
# daemon's port as well).
SETTINGS = pytest.mark.parametrize("setting", [str(SOURCE_PORT), "REOPEN %d" % SOURCE_PORT], ids=["fixed", "reopen"])
HELD_BY = r"CRIT: UDP4 port %d is held by pid %d \(python3[.\d]*, uid 65534\); QZM-5 does not start"
OPENED = "Opened network heartbeat transmit child socket"

# As uid 65534: binds UDP `port` on the address given, once ("hold") or
# every millisecond until it has it ("race"), for the seconds given.  Once
# it holds the port it says so and, given a peer, sends it every 0.2 s an
# envelope in the name of the node it runs on, to its heartbeat port: the
# clear header a daemon with another heartbeat key would send, which no key
# opens, and which the peer takes for its neighbour's daemon when it comes
# from the port that daemon sends from.
SQUATTER = """\
import os, socket, sys, time
os.setgroups([]); os.setgid(65534); os.setuid(65534)
port, address, mode, seconds, name, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), \\
    sys.argv[5].encode(), sys.argv[6]
body = os.urandom(32)
envelope = b"\\xc2\\x00" + (30 + len(body)).to_bytes(2, "big") + name.ljust(16, b"\\0") + b"\\x12\\x34" \\
    + os.urandom(8) + body
end = time.monotonic() + seconds
held = None
while time.monotonic() < end:
    if held is None:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((address, port))
            held = s
            print("held", flush=True)
        except OSError as e:
            s.close()
            if mode == "hold":
                print("taken: " + e.strerror, flush=True)
                break
        time.sleep(0.001)
    else:
        if peer != "-":
            held.sendto(envelope, (peer, 1195))
        time.sleep(0.2)
"""

# Inside a host: the UDP source ports of the heartbeats (envelopes) that
# arrive from the address given on the heartbeat port, one line each.
SOURCES = DATAGRAMS_FROM + """\
    if int.from_bytes(udp[2:4], "big") == 1195 and packet[header + 8:header + 9] == b"\\xc2":
        print(int.from_bytes(udp[0:2], "big"), flush=True)
"""


def squat(host, mode, seconds, peer="-", where="0.0.0.0"):
    return host.start(["/usr/bin/python3", "-c", SQUATTER, str(SOURCE_PORT), where, mode, str(seconds), host.name,
                       peer], name="squatter")


@SETTINGS
@pytest.mark.parametrize("where", ["0.0.0.0", "10.195.0.1"], ids=["wildcard", "node's address"])
def test_a_source_port_another_user_holds_refuses_the_start_and_names_the_holder(cluster, where, setting):
    cluster.write_all(INSTALL_ROOT + "/etc/config", config_with(setting))
    node1 = cluster["node1"]
    squatter = squat(node1, "hold", 60, where=where)
    wait_for(lambda: squatter.stdout() == "held\n", 10, what="the squatter on the port")
    began = time.monotonic()
    refused = node1.start([QZMMON, "-n", "-i", "-d", "3"], name="qzmmon")
    assert refused.wait(20) == 1, refused.stderr()[-2000:]
    assert time.monotonic() - began < 15
    text = refused.stderr()
    assert re.search(HELD_BY % (SOURCE_PORT, squatter.ns_pid), text), text[-2000:]
    assert OPENED not in text, text[-2000:]
    assert "Starting main heartbeat loop" not in text, text[-2000:]
    squatter.stop()


def test_a_daemon_killed_and_started_again_without_its_source_port_stops_the_nodes_services(cluster):
    def hold(node1):
        squatter = squat(node1, "hold", 120)
        wait_for(lambda: squatter.stdout() == "held\n", 20, what="the squatter on the port")
        return squatter
    killed_daemon_finds_its_port_held(cluster, CONFIG, hold, SOURCE_PORT)


@SETTINGS
def test_a_user_racing_for_the_source_port_never_gets_it(cluster, setting):
    """web runs on node1.  uid 65534 on node1 races for the source port
    while node1's daemon restarts hot three times and loses its network
    heartbeat child twice (SIGKILL; the daemon forks it again)."""
    config = config_with(setting)
    _, node1, node2 = web_running_on_node1(cluster, config)
    reconfigure = node1.stub("reconfigure")
    reconfigure.exec_after(QZMMON)
    sources = node2.start(["/usr/bin/python3", "-c", SOURCES, address(1)], name="sources")
    racers = [squat(node1, "race", 600, address(2), where) for where in ("0.0.0.0", address(1))]

    def held_by_the_daemon():
        holders = port_holders(node1, SOURCE_PORT)
        assert holders and set(holders.values()) == {"qzmmon"}, holders
        return holders

    def heard_since(mark):
        return len(sources.stdout().split()) > mark + 3

    try:
        for step in ("restart", "child", "restart", "child", "restart"):
            pid = node1.read_pid_file()
            mark = len(sources.stdout().split())
            if step == "restart":
                calls = len(reconfigure.calls())
                assert ask(node2, [auth("@LL " + KEY), upload(config), auth("@LC " + KEY), auth("@LH " + KEY)]) \
                    == ["a", uploaded(config), "a", "a"], step
                reconfigure.wait_calls(calls + 1, timeout=30)
                wait_for(lambda: node1.read_pid_file() not in (None, pid), 30, what="node1's new daemon")
            else:
                parent = node1.machine_pid(pid)
                (child,) = [p for p in held_by_the_daemon() if p != parent]
                os.kill(child, signal.SIGKILL)
                wait_for(lambda: [p for p in held_by_the_daemon() if p not in (parent, child)], 20,
                         what="node1's heartbeat child forked again")
            wait_for(lambda: heard_since(mark), 30, what="node1's heartbeats after the %s" % step)
            held_by_the_daemon()
    finally:
        sources.kill()
        outcome = [r.stdout() for r in racers]
        for r in racers:
            r.kill()
    # The racers never had the port, and node1's heartbeats all came from it.
    assert outcome == ["", ""], outcome
    ports = set(map(int, sources.stdout().split()))
    assert ports == {SOURCE_PORT}, ports
    # node2 heard node1 all along, held no start-up on its account, and
    # left web to node1.
    log = node2.syslog()
    assert "Lost contact with node1" not in log
    assert "service startups disabled" not in log
    assert "opens under no key held here" not in log
    assert starts(node2) == []
    wait_instance(node2, address(1), 0, state=RUNNING)
