"""A service on two nodes while they run different configuration files.

During a roll-out the nodes number their instances by different files, so
each sends its peers the name of the service each number stands for, and a
block with another CRC is read by service name.  When one node took a
service over (its peer stalled, or every link was cut) and the two hear each
other again, each sees the other's instance running and the split-brain
rules end it as on one file: the first to read it panics its own, and the
other, reading a panicked instance, keeps the service; also when a daemon
was hot-restarted in between.  A roll-out with no stall, cut or take-over panics nothing, nor
does a take-over from a node that comes back on the new file with nothing
running: its records, read by name, show that.

Two nodes; svc1 runs on node1 and svc2 on node2, each automatic on both;
node2 is hot-restarted onto the new file, node1 goes on with the old one."""

import os
import re
import signal
import sys
import time

from harness import INSTALL_ROOT, wait_for
from services_helpers import QZMMON, SOURCE, ask, start

PROTO = os.path.join(SOURCE, "tests", "proto", "qzmproto.py")
sys.path.insert(0, os.path.dirname(PROTO))
import qzmproto  # noqa: E402

with open(PROTO) as _f:
    _PROTO_SOURCE = _f.read()

USER, PASSWORD = "splitroll", "split roll pw"
KEY = "split-rollout-key-0123456789"
RUNNING = "3"
# Long enough for a node that wrongly took a peer it hears for a second
# owner to have panicked: a few polls after both hear each other.
CALM = 6
SPLIT = r"Service %s \w+ on %s, and \w+ on %s"


def config(cipher, description=None):
    text = ("CLUSTER_NAME splitroll\n"
            + ('CLUSTER_DESCRIPTION "%s"\n' % description if description else "")
            + "POLL_TIME 1\n" + ("NET_CIPHER 1\n" if cipher else "")
            + "MACHINE node1 10.195.0.1\nNET node2\nMACHINE node2 10.195.0.2\nNET node1\n")
    for service, address, servers in (("svc1", 100, ("node1", "node2")), ("svc2", 101, ("node2", "node1"))):
        text += 'SERVICE %s 10.195.0.%d / 24 "%s"\nINITIMEOUT 4\nRUNTIMEOUT 4\n' % (service, address, service)
        text += "".join("SERVER %s\nIPDEVICE none\n" % s for s in servers)
    return text


def auth(line, **extra):
    return dict(line=line, user=USER, password=PASSWORD, **extra)


def hot_restart_onto(host, daemon, text):
    """Commits `text` on host and hot-restarts its daemon onto it: the
    services keep running, the file it ran becomes etc/config.old.0."""
    before = daemon.stderr().count("Starting main heartbeat loop")
    upload = auth("@LN %s %d %x" % (KEY, len(text), qzmproto.crc16(text.encode())), data=text)
    replies = ask(host, [auth("@LL %s 180" % KEY), upload, auth("@LC " + KEY), auth("@LH " + KEY)])
    assert replies[0] == "a" and replies[1].startswith("a ") and replies[2:] == ["a", "a"], replies
    wait_for(lambda: daemon.stderr().count("Starting main heartbeat loop") > before, 30,
             what="%s restarted on the new file" % host.name)


class RestartedDaemon:
    """A host's daemon after a hot restart: the process the restart program
    started (named by the pid file), no longer the one the test started,
    which ended once the new one held the node. It writes to the same
    standard error."""

    def __init__(self, host, started):
        self.host, self.started = host, started

    def stderr(self):
        return self.started.stderr()

    def pid(self, timeout=30):
        """Machine-side pid of the daemon the restart brought up, once it
        holds the node: its pid file names it, not the daemon the test
        started.  Asked while the restart still waits, the pid file names
        the old daemon, which may be handing over: a signal sent to it then
        ends in a process about to exit, and the new daemon never sees it."""
        def restarted():
            ns_pid = self.host.read_pid_file()
            if ns_pid is None or ns_pid == self.started.ns_pid:
                return None
            return self.host.machine_pid(ns_pid)
        return wait_for(restarted, timeout, what="%s's restarted daemon in its pid file" % self.host.name)

    def signal(self, sig):
        pid = self.pid()
        os.kill(pid, sig)
        return pid

    def pause(self):
        self.signal(signal.SIGSTOP)

    def resume(self):
        self.signal(signal.SIGCONT)

    def kill(self):
        self.signal(signal.SIGKILL)
        wait_for(lambda: not self.host.find("qzmmon"), 10, what="%s's daemon gone" % self.host.name)

    def stop(self, timeout=5.0):
        """The end of a test: a sysdown, and SIGKILL where the daemon
        refuses it (a service of its node is panicked or broken_unsafe, as
        a split brain's end leaves it, and may still run)."""
        refused = self.host.syslog().count("sysdown refused")
        if self.signal(signal.SIGTERM):
            wait_for(lambda: not self.host.find("qzmmon") or self.host.syslog().count("sysdown refused") > refused,
                     timeout, what="%s's daemon ended, or its sysdown refused" % self.host.name)
            if self.host.find("qzmmon"):
                self.kill()


def state(host, service):
    return host.read(INSTALL_ROOT + "/etc/state.%s/%s" % (host.name, service)).split()[1]


def scripts(host, command):
    return [c["argv"][1] for c in host.stub("qzmexec").calls() if c["argv"][:1] == [command]]


def two_nodes_running(cluster, text):
    """svc1 running on node1 and svc2 on node2, both on file `text`, each
    daemon restartable through bin/reconfigure.  Returns the daemons."""
    daemons = []
    for host in (cluster["node1"], cluster["node2"]):
        host.write(INSTALL_ROOT + "/etc/config", text)
        for service in ("svc1", "svc2"):
            host.write(INSTALL_ROOT + "/etc/state.%s/%s" % (host.name, service), "1 1 1\n")
        host.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
        host.stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
        daemons.append(start(host))
    for host, service in ((cluster["node1"], "svc1"), (cluster["node2"], "svc2")):
        wait_for(lambda: state(host, service) == RUNNING, 40, what="%s running on %s" % (service, host.name))
    return daemons


def two_nodes_mid_roll_out(cluster, cipher, calm=True, files=None):
    """svc1 running on node1, svc2 on node2; node2 then on the new file
    (`files`: the old and the new one, else config's).  Returns the daemons.
    With `calm`, first shows that the plain roll-out starts and panics
    nothing."""
    old, new = files or (config(cipher), config(cipher, "rolled out"))
    node1, node2 = cluster["node1"], cluster["node2"]
    daemons = two_nodes_running(cluster, old)
    hot_restart_onto(node2, daemons[1], new)
    daemons[1] = RestartedDaemon(node2, daemons[1])
    # The plain roll-out: both hear each other and read nothing, for longer
    # than a wrong reaction would take; nothing is started or panicked.
    wait_for(lambda: "Bad config CRC in heartbeat(s) - service startups disabled" in node1.syslog(), 20,
             what="node1 hearing node2 on the new file")
    if not calm:
        return daemons
    time.sleep(CALM)
    for host in (node1, node2):
        assert scripts(host, "panic") == [], host.name
        assert len(scripts(host, "start")) == 1, (host.name, scripts(host, "start"))
    return daemons


def stalled_until_taken(daemon, taker, service, timeout=40):
    """Stops `daemon` until `taker` has taken `service` over and runs it;
    the moment it runs again."""
    daemon.pause()
    try:
        wait_for(lambda: service in scripts(taker, "start"), timeout,
                 what="%s taking %s over" % (taker.name, service))
        wait_for(lambda: state(taker, service) == RUNNING, 20, what="%s running on %s" % (service, taker.name))
    finally:
        daemon.resume()
    return time.monotonic()


def ended_within(cluster, daemons, services, since, bound):
    """Waits until each service of `services` (running on both nodes) has
    at most one owner left: a node that reads the other's instance running
    panics its own, saying so; one that reads it panicked (its panic done)
    keeps the service; both panic when each read the other still running.
    Then no other panic ran."""
    def ended(service):
        panicked = [n for n in ("node1", "node2") if service in scripts(cluster[n], "panic")]
        running = [n for n in ("node1", "node2") if state(cluster[n], service) == RUNNING]
        return panicked and len(running) <= 1 and not set(panicked) & set(running) and all(
            re.search(SPLIT % (service, "node2" if n == "node1" else "node1", n), daemons[int(n[4:]) - 1].stderr())
            for n in panicked)
    wait_for(lambda: all(ended(service) for service in services), bound, what="one owner of %s" % (services,))
    elapsed = time.monotonic() - since
    for node in ("node1", "node2"):
        panicked = scripts(cluster[node], "panic")
        assert all(p in services for p in panicked) and len(set(panicked)) == len(panicked), (node, panicked)
    return elapsed


def cut_until_both_took_over(cluster):
    """Cuts node2 off until each node started the other's service, then heals."""
    node1, node2 = cluster["node1"], cluster["node2"]
    cluster.cut(node2)
    try:
        wait_for(lambda: "svc2" in scripts(node1, "start") and "svc1" in scripts(node2, "start"), 40,
                 what="both taking the other's service over")
    finally:
        cluster.restore(node2)


def test_take_over_from_a_stalled_peer_on_another_file_ends_when_it_is_heard(cluster):
    # node2's daemon stops (SIGSTOP) for longer than the heartbeat time-out;
    # node1, whose gate opens once node2's blocks stop, takes svc2 over.
    d1, d2 = two_nodes_mid_roll_out(cluster, cipher=False)
    node1, node2 = cluster["node1"], cluster["node2"]
    d2.pause()
    try:
        wait_for(lambda: "svc2" in scripts(node1, "start"), 40, what="node1 taking svc2 over")
    finally:
        d2.resume()
    resumed = time.monotonic()
    # node1 took svc2 over; node2 ran it all along.  Each that reads the
    # other's record of it running by name panics its own: within a few
    # polls, with room for load.
    elapsed = ended_within(cluster, [d1, d2], ["svc2"], resumed, 20)
    assert state(node1, "svc1") == RUNNING
    print("split brain ended %.1f s after node2 resumed" % elapsed)
    d1.stop(20)
    d2.stop(20)


def test_take_overs_across_a_cut_between_nodes_on_different_files_end_when_it_heals(cluster):
    # With the cipher on: each node opens the other's envelopes under the
    # cluster's key and reads a block of another file by its name table.
    # Every link is cut: each node's gate opens and each takes the other's
    # service over, node1 from a peer it lost, node2 from one it never read.
    d1, d2 = two_nodes_mid_roll_out(cluster, cipher=True)
    node1, node2 = cluster["node1"], cluster["node2"]
    cut_until_both_took_over(cluster)
    healed = time.monotonic()
    elapsed = ended_within(cluster, [d1, d2], ["svc1", "svc2"], healed, 25)
    assert 'Bad config CRC in net heartbeat from 10.195.0.2:1195 ("node2")' in node1.syslog()
    assert "Failed to decipher" not in node1.syslog()
    print("split brain ended %.1f s after the cut healed" % elapsed)
    d1.stop(20)
    d2.stop(20)


def restart_in_place(host, daemon):
    """Hot-restarts host's daemon onto the file it runs."""
    before = daemon.stderr().count("Starting main heartbeat loop")
    assert ask(host, [auth("@LL %s 180" % KEY), auth("@LH " + KEY)]) == ["a", "a"]
    wait_for(lambda: daemon.stderr().count("Starting main heartbeat loop") > before, 30,
             what="%s restarted" % host.name)


def test_a_take_over_before_a_restart_still_ends_when_the_cut_heals(cluster):
    # As across any cut, each node takes the other's service over; then
    # node1 is hot-restarted before the cut heals.  Its new daemon reads
    # node2's records by name all the same.
    d1, d2 = two_nodes_mid_roll_out(cluster, cipher=False, calm=False)
    node1, node2 = cluster["node1"], cluster["node2"]
    cluster.cut(node2)
    try:
        wait_for(lambda: "svc2" in scripts(node1, "start") and "svc1" in scripts(node2, "start"), 40,
                 what="both taking the other's service over")
        wait_for(lambda: state(node1, "svc2") == RUNNING, 20, what="svc2 running on node1")
        restart_in_place(node1, d1)
    finally:
        cluster.restore(node2)
    healed = time.monotonic()
    elapsed = ended_within(cluster, [d1, d2], ["svc1", "svc2"], healed, 25)
    print("split brain ended %.1f s after the cut healed" % elapsed)
    d1.stop(20)
    d2.stop(20)


def test_a_peer_back_on_another_file_running_nothing_leaves_the_take_over_running(cluster):
    # node2's daemon is killed; node1 takes svc2 over.  node2 comes back on
    # the new file with nothing running (-i): its records, which node1
    # reads by name, show every instance of it stopped.  node1 keeps
    # svc2, and node2, whose starts node1's blocks hold, starts nothing.
    d1, d2 = two_nodes_mid_roll_out(cluster, cipher=False, calm=False)
    node1, node2 = cluster["node1"], cluster["node2"]
    d2.kill()
    wait_for(lambda: "svc2" in scripts(node1, "start"), 40, what="node1 taking svc2 over")
    wait_for(lambda: state(node1, "svc2") == RUNNING, 20, what="svc2 running on node1")
    held = node1.syslog().count("Bad config CRC in heartbeat(s) - service startups disabled")
    d2 = node2.start([QZMMON, "-n", "-i", "-d", "3"], name="qzmmon")
    wait_for(lambda: node1.syslog().count("Bad config CRC in heartbeat(s) - service startups disabled") > held,
             40, what="node1 hearing node2 back")
    # Longer than a wrong reaction takes (node1 panicked at the first poll
    # that heard node2, before this was mended).
    time.sleep(CALM)
    assert scripts(node1, "panic") == [] and not re.search(SPLIT % ("svc2", "node2", "node1"), d1.stderr())
    assert state(node1, "svc2") == RUNNING and state(node1, "svc1") == RUNNING
    assert scripts(node2, "start") == ["svc2"] and scripts(node2, "panic") == []
    d1.stop(20)
    d2.stop(20)
