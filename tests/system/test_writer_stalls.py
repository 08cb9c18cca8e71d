"""Two-node clusters that hear each other on one medium alone, a serial line
or the network, while the owner's writer child of that medium stands still
and its daemon runs on.  The owner ends the child and forks another; and
where its writes stay away for nearly the time-out it panics its service
before its peer, which really listened and heard nothing, may take it
over: never two owners."""

import os
import re
import signal
import sys
import time

import pytest

from harness import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_disc_heartbeats import calls, first_call, web_running_on  # noqa: E402
from apihosts import address  # noqa: E402

CHILD = {"serial": "serial heartbeat", "net": "network heartbeat"}


def one_medium(cluster, medium):
    """web runs on node2 first; node1 takes it over a second after it lost
    contact.  HEARTBEAT_TIMEOUT 10 leaves node2 room to end a stopped child
    and fork another before node1 could take it for gone."""
    if medium == "serial":
        link = cluster.serial_link("node1", "node2")
        lines = {n: 'SERIAL %s "%s"\n' % (peer, link.device(n)) for n, peer in (("node1", "node2"),
                                                                                 ("node2", "node1"))}
    else:
        lines = {"node1": "NET node2\n", "node2": "NET node1\n"}
    return ("CLUSTER_NAME stalls\nPOLL_TIME 1\nHEARTBEAT_TIMEOUT 10\n"
            + "MACHINE node1 %s\n" % address(1) + lines["node1"]
            + "MACHINE node2 %s\n" % address(2) + lines["node2"]
            + 'SERVICE web 10.195.0.100 / 24 "web"\nINITIMEOUT 8\nRUNTIMEOUT 1\n'
            + "SERVER node2\nIPDEVICE none\nSERVER node1\nIPDEVICE none\n")


def forked_writers(host, medium):
    """The writer children of `medium` the host's daemon logged forking and
    that are still alive, oldest first: (pid in the host, machine pid)."""
    rx = re.compile(r"%s process \(re\)started, pid = (\d+)" % CHILD[medium])
    found = []
    for ns in rx.findall(host.syslog()):
        pid = host.machine_pid(int(ns))
        if pid is not None:
            found.append((int(ns), pid))
    return found


def stall(host, medium, seconds, every, check):
    """Stops the host's writer child of `medium` for `seconds` and, with
    `every`, each one its daemon forks meanwhile (caught while it waits for
    its first wake-up); `check` runs all along.  Returns the children
    stopped, (pid in the host, machine pid); those still alive go on at the
    end."""
    first = wait_for(lambda: forked_writers(host, medium) and forked_writers(host, medium)[-1], 10,
                     what="%s writer of %s" % (medium, host.name))
    stopped = [first]
    os.kill(first[1], signal.SIGSTOP)
    until = time.monotonic() + seconds
    try:
        while time.monotonic() < until:
            if every:
                for kid in forked_writers(host, medium):
                    if kid not in stopped:
                        os.kill(kid[1], signal.SIGSTOP)
                        stopped.append(kid)
            check()
            time.sleep(0.02)
    finally:
        for _, pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass  # ended by its daemon
    return stopped


ENDED = r"%s child %d has completed no write for \d+s: ended, to be forked again"
PANICKED = ("This node's heartbeats towards node1 have reached no medium for nearly the heartbeat timeout: "
            "node1 may take this node for gone; the services node1 can run that are active here are panicked")

# Each case: the medium, and whether every writer node2 forks meanwhile
# stands still too (else the one forked again writes at once).
STALLS = [(medium, every) for medium in ("serial", "net") for every in (False, True)]


@pytest.mark.parametrize("medium,every", STALLS,
                         ids=["%s-%s" % (m, "every writer" if e else "the child alone") for m, e in STALLS])
def test_an_owner_whose_writer_stands_still_never_runs_web_beside_its_peer(cluster, medium, every):
    node1, node2 = web_running_on(cluster, one_medium(cluster, medium), "node2")

    def one_owner():
        # web may move to node1 only once node2 gave it up.
        started, ended = first_call(node1, "start"), first_call(node2, "panic")
        assert started is None or (ended is not None and ended < started), \
            (node1.syslog()[-2000:], node2.syslog()[-3000:])

    # Far longer than the time-out and the run timeout together.
    stopped = stall(node2, medium, 20, every, one_owner)
    log = node2.syslog()
    # node2 ended the stopped child and forked another.
    assert re.search(ENDED % (CHILD[medium], stopped[0][0]), log), log[-3000:]
    assert len(re.findall(r"%s process \(re\)started" % CHILD[medium], log)) >= 2, log[-3000:]
    if every:
        # Nothing of node2's reached node1: node2 panicked web before node1
        # could take it over, and node1 did.
        assert PANICKED in log, log[-3000:]
        wait_for(lambda: calls(node1, "start"), 20, what="web taken over by node1")
    else:
        # The child forked again wrote in time: node1 heard node2 throughout.
        assert PANICKED not in log, log[-3000:]
        assert "Lost contact with node2" not in node1.syslog(), node1.syslog()[-3000:]
        assert calls(node1, "start") == [] and calls(node2, "panic") == []
    time.sleep(8)
    one_owner()
    if every:
        # node2's heartbeats come back with web panicked by node2 itself
        # before node1 took it over: that panic fenced node2, and node1
        # keeps web running.
        assert calls(node1, "panic") == [], (node1.syslog()[-3000:], node2.syslog()[-3000:])


# Each medium with one send a poll (POLL_TIME 2) and a time-out of two polls:
# the peer, fed at every poll, keeps its link up, while nearly a time-out
# (a second) is shorter than the writes' own pace.
SHORT_TIMEOUT = {"serial": "POLL_TIME 2\nHEARTBEAT_TIMEOUT 4\n",
                 "net": "POLL_TIME 2\nHEARTBEAT_TIMEOUT 4\nNETBEAT_TRANSMITS 1\n"}


@pytest.mark.parametrize("medium", sorted(SHORT_TIMEOUT))
def test_writes_at_their_pace_never_panic_an_owner_whose_timeout_is_two_polls(cluster, medium):
    text = one_medium(cluster, medium).replace("POLL_TIME 1\nHEARTBEAT_TIMEOUT 10\n", SHORT_TIMEOUT[medium])
    # node2 starts web alone first, then runs it beside node1 for a while.
    node1, node2 = web_running_on(cluster, text, "node2")
    until = time.monotonic() + 20
    while time.monotonic() < until:
        assert calls(node2, "panic") == [], node2.syslog()[-3000:]
        time.sleep(0.2)
    assert "have reached no medium" not in node2.syslog(), node2.syslog()[-3000:]
    assert calls(node1, "start") == []
