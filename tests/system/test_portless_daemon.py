"""A daemon started again after a kill -9 while a local user holds its
port: it cannot be heard on the network, but what its state files say may
still run here keeps it up, holding every start, until the port is free;
then it takes the port and serves as any daemon does."""

import re
import signal
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import QZMMON, ask, config_text, set_instance, start, starts, state_of, wait_line
from test_heartbeat_ports import bind_as, bound

CLI = INSTALL_ROOT + "/bin/qzmcli"


def held_without_port(cluster, ways, text=None, before_restart=None):
    """node2's daemon, killed and started again while uid 65534 holds its
    port, staying for svc1 held panicked there; node1 in manual mode.
    `before_restart(node2)` runs while node2 has no daemon."""
    cluster.write_all(INSTALL_ROOT + "/etc/config", text or config_text(timeouts=(3, 4)))
    node1, node2 = cluster["node1"], cluster["node2"]
    # node1 in manual mode never starts svc1; on node2 svc1 is held
    # panicked, as a split brain whose panic script failed leaves it (the
    # operator's to end: it may still run there).
    set_instance(node1, mode=0)
    set_instance(node2, state=8)
    d1 = start(node1)
    d2 = node2.start([QZMMON, "-n", "-d", "3"], name="qzmmon")
    wait_line(d2, r"Starting main heartbeat loop", 25)
    wait_line(d1, r"Established contact with node2")
    d2.kill()
    wait_for(lambda: not node2.find("qzmmon"), 20, what="node2's daemon and its children gone")
    if before_restart:
        before_restart(node2)

    binder = bind_as(node2, 65534, 300, *ways)
    assert bound(binder, len(ways)) == {way: "bound" for way in ways}
    d2 = node2.start([QZMMON, "-n", "-d", "3"], name="qzmmon")
    wait_line(d2, r"UDP4 port 1195 is held by pid %d \(python3[.\d]*, uid 65534\)" % binder.ns_pid, 25)
    wait_line(d2, r"CRIT: QZM-5 stays without its port: svc1 is panicked on this node", 25)
    return d1, d2, binder


@pytest.mark.parametrize("ways", [("udp 0.0.0.0 -",), ("udp 0.0.0.0 -", "tcp 0.0.0.0 -")],
                         ids=["udp", "udp+tcp"])
def test_daemon_without_its_port_keeps_a_panicked_service_watched_until_the_port_is_free(cluster, ways):
    node1, node2 = cluster["node1"], cluster["node2"]
    d1, d2, binder = held_without_port(cluster, ways)
    # It stays, the instance held panicked, no start made.
    began = time.monotonic()
    while time.monotonic() - began < 8:
        assert d2.running(), d2.stderr()[-3000:]
        assert state_of(node2) == "panicked"
        time.sleep(0.5)
    assert d2.stderr().count("stays without its port") == 1
    assert starts(node2.stub("qzmexec")) == [] and starts(node1.stub("qzmexec")) == []

    # The squatter lets go: the daemon takes its port, its peer hears it
    # again and it answers requests.
    mark = len(d1.stderr())
    binder.stop()
    wait_line(d2, r"QZM-5 has taken its port: its peers hear this node again", 20)
    wait_line(d1, r"(?:Established|Regained) contact with node2", 30, start=mark)
    out = node2.run([CLI, "status"], timeout=60)
    assert "svc1" in out.stdout and "panicked" in out.stdout, out.stdout + out.stderr
    assert d2.running() and state_of(node2) == "panicked"
    assert starts(node2.stub("qzmexec")) == [] and starts(node1.stub("qzmexec")) == []
    # Its network sender, forked only once the port was taken, is judged
    # from its own fork, not ended as hung for the time the daemon ran
    # without it (the watch runs in the cycle of the fork, polls before
    # node1 can take node2 in again).
    assert not re.search(r"child \d+ has completed no write", d2.stderr()), d2.stderr()[-3000:]
    d1.stop()
    d2.stop()


def test_sysdown_asked_of_a_daemon_without_its_port_leaves_the_panicked_service_watched(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    d1, d2, binder = held_without_port(cluster, ("udp 0.0.0.0 -",))
    # svc1 may still run here: the sysdown is refused, with or without the
    # port, and the daemon goes on watching it.
    d2.signal(signal.SIGTERM)
    wait_line(d2, r"CRIT: QZM-5 sysdown refused: service svc1 is panicked on this node and may still run", 20)
    binder.stop()
    wait_line(d2, r"QZM-5 has taken its port: its peers hear this node again", 20)
    began = time.monotonic()
    while time.monotonic() - began < 2 * 3 + 2:
        assert d2.running(), d2.stderr()[-3000:]
        assert state_of(node2) == "panicked"
        time.sleep(0.5)
    assert "All services stopped, exiting" not in d2.stderr()
    assert starts(node2.stub("qzmexec")) == [] and starts(node1.stub("qzmexec")) == []
    d1.stop()
    d2.stop()


SVC2 = ("SERVICE svc2 10.195.0.101 / 24 \"second service\"\nINITIMEOUT 3\nRUNTIMEOUT 4\n"
        "SERVER node2\nIPDEVICE none\nSERVER node1\nIPDEVICE none\n")


def svc2_state(host, mode):
    host.write(INSTALL_ROOT + "/etc/state.%s/svc2" % host.name, "%d 1 1\n" % mode)


def test_a_refused_sysdown_signal_keeps_every_start_held_while_the_daemon_is_without_its_port(cluster):
    """The refusal leaves the daemon as it was: without its port its peers
    cannot hear it, and a start of svc2 (auto on node2, node1 manual) would
    run it where they take this node for lost."""
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        svc2_state(host, 0)
    d1, d2, binder = held_without_port(cluster, ("udp 0.0.0.0 -",), config_text(timeouts=(3, 4)) + SVC2,
                                       before_restart=lambda host: svc2_state(host, 1))
    d2.signal(signal.SIGTERM)
    wait_line(d2, r"CRIT: QZM-5 sysdown refused: service svc1 is panicked on this node and may still run", 20)
    began = time.monotonic()
    while time.monotonic() - began < 4 * 3:
        assert d2.running(), d2.stderr()[-3000:]
        assert starts(node2.stub("qzmexec")) == [], d2.stderr()[-3000:]
        time.sleep(0.5)
    assert starts(node1.stub("qzmexec")) == []
    binder.stop()
    d1.stop()
    d2.stop()
