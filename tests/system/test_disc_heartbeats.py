"""Clusters whose nodes hear each other on a shared disc alone: a node takes
its peer for silent only for the time it really read the peer's area, in
the layout the peer writes.  A node whose own disc reader hangs takes
nothing over from a healthy peer."""

import os
import re
import signal
import sys
import time

import pytest

from harness import INSTALL_ROOT, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# The roll-out tests' protocol client (it also puts the API tests' host
# helpers on the path).
from test_rollout import KEY, ask, auth, upload, uploaded  # noqa: E402
from apihosts import QZMMON, address, install, start_daemon  # noqa: E402

# node1 writes block 8 and reads block 0, node2 the other way round; each has
# its check block behind.  HEARTBEAT_TIMEOUT is 5 x POLL_TIME + 1 = 6 s.
NODE1_DISC = "DISC node2 %s:0:8:24\n"
NODE2_DISC = "DISC node1 %s:8:0:40\n"


def disc_only(disc, node1_disc=NODE1_DISC, node2_disc=NODE2_DISC, runtimeout=4, name="disctest"):
    """Two nodes on shared discs, no network heartbeat; web on node1 first.
    The DISC lines name `disc` (a path, or a tuple of paths for lines that
    name several)."""
    discs = disc if isinstance(disc, tuple) else (disc,)
    return ("CLUSTER_NAME %s\nPOLL_TIME 1\n" % name
            + "MACHINE node1 %s\n" % address(1) + node1_disc % discs
            + "MACHINE node2 %s\n" % address(2) + node2_disc % discs
            + 'SERVICE web 10.195.0.100 / 24 "web"\nINITIMEOUT 8\nRUNTIMEOUT %d\n' % runtimeout
            + "SERVER node1\nIPDEVICE none\nSERVER node2\nIPDEVICE none\n")


def write_check_blocks(cluster):
    for host in cluster:
        r = host.run([QZMMON, "-W"], check=False)
        assert r.returncode == 0, r.stdout + r.stderr


def calls(host, script):
    return [c for c in host.stub("qzmexec").calls() if c["argv"][:2] == [script, "web"]]


def web_running_on(cluster, text, owner):
    """Both daemons up on `text`, web running on `owner` (the node its
    SERVER lines name first) and each node hearing the other.  Returns
    node1 and node2."""
    install(cluster, text, mode=1)
    first = cluster[owner]
    other = cluster["node2" if owner == "node1" else "node1"]
    start_daemon(first)
    wait_for(lambda: calls(first, "start"), 30, what="web started on " + owner)
    start_daemon(other)
    for host, peer in ((other, first), (first, other)):
        wait_for(lambda: "Established contact with " + peer.name in host.syslog(), 30,
                 what="%s hears %s" % (host.name, peer.name))
    return cluster["node1"], cluster["node2"]


def web_on_node1(cluster, text):
    """Both daemons up on `text`, web running on node1 and node2 hearing
    node1 on the disc."""
    return web_running_on(cluster, text, "node1")


def disc_children(host, disc):
    """The machine pids of the host's processes that hold the shared disc
    open: its disc heartbeat child (and, for a moment, one the daemon ended)."""
    found = []
    for p in host.processes():
        if p["comm"] != "qzmmon":
            continue
        try:
            fds = os.listdir("/proc/%d/fd" % p["pid"])
            if any(os.readlink("/proc/%d/fd/%s" % (p["pid"], fd)) == disc for fd in fds):
                found.append(p["pid"])
        except OSError:
            continue
    return found


def disc_child(host, disc):
    """The machine pid of the host's disc heartbeat child."""
    return wait_for(lambda: disc_children(host, disc) and disc_children(host, disc)[0], 10,
                    what="disc child of " + host.name)


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def hang_disc_path(host, disc, seconds, check):
    """As a disc path whose I/O blocks for `seconds`: the host's disc child
    stands still, and so does every child its daemon forks meanwhile (the
    disc child forked again, caught before its first disc I/O; the daemon
    runs no script nor request then).  `check` runs all along.  The children
    still alive go on at the end."""
    child = disc_child(host, disc)
    daemon = parent_of(child)
    before = {p["pid"] for p in host.processes()}
    stopped = [child]
    os.kill(child, signal.SIGSTOP)
    until = time.monotonic() + seconds
    try:
        while time.monotonic() < until:
            for p in host.processes():
                pid = p["pid"]
                if pid not in before and pid not in stopped and p["comm"] == "qzmmon" and parent_of(pid) == daemon:
                    os.kill(pid, signal.SIGSTOP)
                    stopped.append(pid)
            check()
            time.sleep(0.02)
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass  # ended by its daemon


def test_a_node_whose_disc_reader_hangs_takes_nothing_from_its_healthy_peer(cluster):
    disc = cluster.shared_disc()
    text = disc_only(disc)
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    write_check_blocks(cluster)
    node1, node2 = web_on_node1(cluster, text)
    # node2's disc path blocks 16 s, far longer than the time-out and the
    # run timeout together.
    def nothing_started():
        assert calls(node2, "start") == [], node2.syslog()[-3000:]
    hang_disc_path(node2, disc, 16, nothing_started)
    # node2 said why it held, and once its reader read again took node1 in.
    assert re.search(r"disc heartbeat \(\d+\) from node1: this node's reader has completed no read for \d+s; "
                     r"the link is held, service startups held", node2.syslog()), node2.syslog()[-3000:]
    wait_for(lambda: "this node's reader reads again" in node2.syslog(), 15, what="node2's reader back")
    time.sleep(6)
    assert calls(node2, "start") == []
    assert "Lost contact with node1" not in node2.syslog()
    # web ran on node1 alone, throughout.
    assert len(calls(node1, "start")) == 1
    assert calls(node1, "panic") == [] and calls(node1, "stop") == []


def test_a_first_start_without_check_blocks_starts_nothing_and_says_why(cluster):
    # Neither node ran qzmmon -W: each finds its check block missing, writes
    # nothing, and reads only zeros where its peer should write.
    disc = cluster.shared_disc()
    text = disc_only(disc)
    install(cluster, text, mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    start_daemon(node2)
    # Longer than the initial timeout and the wait for a peer's disc link to
    # come up together.
    until = time.monotonic() + 25
    while time.monotonic() < until:
        assert calls(node1, "start") == [] and calls(node2, "start") == [], \
            (node1.syslog()[-2000:], node2.syslog()[-2000:])
        time.sleep(0.5)
    for host, peer in ((node1, "node2"), (node2, "node1")):
        assert ("This node writes no heartbeat to %s: a disc heartbeat check block towards it does not verify"
                % peer) in host.syslog(), host.syslog()[-3000:]
        assert "write the check blocks with qzmmon -W" in host.syslog()


def two_discs_web_on_node1(cluster):
    """Two shared discs, the daemons running on a file that names the first
    (its check blocks written), web on node1; and the file that adds the
    second beside it."""
    disc, other = cluster.shared_disc("disc0"), cluster.shared_disc("disc1")
    old = disc_only(disc)
    cluster.write_all(INSTALL_ROOT + "/etc/config", old)
    write_check_blocks(cluster)
    node1, node2 = web_on_node1(cluster, old)
    added = disc_only((disc, other), NODE1_DISC + "DISC node2 %s:0:8:24\n", NODE2_DISC + "DISC node1 %s:8:0:40\n")
    return disc, other, old, added, node1, node2


def test_a_roll_out_that_moves_a_disc_heartbeat_area_is_refused_while_services_run(cluster):
    disc, other, old, added, node1, node2 = two_discs_web_on_node1(cluster)
    cases = [
        # node1's write block moves to 16, where node2's new file reads: a
        # node restarted on it reads a block its peer on the old file never
        # writes, or stops writing the one its peer still reads.
        ("a block moved", disc_only(disc, "DISC node2 %s:0:16:24\n", "DISC node1 %s:16:0:40\n"),
         "The disc heartbeat from node1 to node2 written at %s:8 (read at %s:0) moves to %s:16 (read at %s:0)"
         % (disc, disc, disc, disc)),
        ("another disc named", disc_only(other),
         "The disc heartbeat from node1 to node2 written at %s:8 (read at %s:0) moves to %s:8 (read at %s:0)"
         % (disc, disc, other, other)),
    ]
    for name, text, moved in cases:
        for n, host in ((1, node1), (2, node2)):
            replies = ask(node2, [auth("@LL %s 120" % KEY), upload(text), auth("@LC " + KEY), auth("@LU " + KEY)],
                          target=address(n))
            assert replies[:2] == ["a", uploaded(text)], (name, replies)
            assert replies[2] == "d %s while services run: such a change is made cold (stop every service on " \
                "every node, then roll the file out and restart every node)\n" % moved, (name, replies)
            assert host.read(INSTALL_ROOT + "/etc/config") == old, name
    # A disc added beside the one in use moves nothing: committed.
    assert ask(node2, [auth("@LL %s 120" % KEY), upload(added), auth("@LC " + KEY)], target=address(1)) == \
        ["a", uploaded(added), "a"]
    assert calls(node2, "start") == [] and len(calls(node1, "start")) == 1


def test_a_restart_onto_check_blocks_that_do_not_verify_is_refused_until_they_are_written(cluster):
    # A second disc brought in: nobody wrote its check blocks yet.
    disc, other, old, added, node1, node2 = two_discs_web_on_node1(cluster)
    replies = ask(node2, [auth("@LL %s 120" % KEY), upload(added), auth("@LC " + KEY), auth("@LH " + KEY),
                          auth("@LR " + KEY)], target=address(1))
    refused = "d Disc heartbeat check block %s:24 to node2 does not verify: write the check blocks with qzmmon -W\n" \
        % other
    assert replies == ["a", uploaded(added), "a", refused, refused], replies
    assert node1.stub("reconfigure").calls() == []
    # The operator's road: qzmmon -W writes the committed file's check
    # blocks, and the restart goes ahead.
    r = node1.run([QZMMON, "-W"], check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert ask(node2, [auth("@LH " + KEY)], target=address(1)) == ["a"]
    node1.stub("reconfigure").wait_calls(1, timeout=30)
    assert calls(node2, "start") == []


def test_a_pause_of_the_owner_right_after_a_hot_restart_of_its_peer_takes_nothing_over(cluster):
    # web's initial timeout (12 s) would end some 6 s into the restarted
    # daemon's life, before a disc link that its peer let wait 5 s comes up.
    disc = cluster.shared_disc()
    # The time-out leaves node1 room to end its stopped disc child and fork
    # another before node2 could take it for gone.
    text = disc_only(disc).replace("INITIMEOUT 8\n", "INITIMEOUT 12\n").replace(
        "POLL_TIME 1\n", "POLL_TIME 1\nHEARTBEAT_TIMEOUT 10\n")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    write_check_blocks(cluster)
    node1, node2 = web_on_node1(cluster, text)
    node2.stub("reconfigure").exec_after(QZMMON)
    loops = node2.syslog().count("Starting main heartbeat loop")
    child = disc_child(node1, disc)
    assert ask(node2, [auth("@LL %s 120" % KEY), upload(text), auth("@LC " + KEY), auth("@LH " + KEY)],
               target=address(2)) == ["a", uploaded(text), "a", "a"]
    wait_for(lambda: node2.syslog().count("Starting main heartbeat loop") > loops, 30,
             what="node2's new daemon in its loop")
    # As soon as it runs its loop, node1's disc writes pause for less than
    # the time-out.
    os.kill(child, signal.SIGSTOP)
    try:
        time.sleep(5)
    finally:
        try:
            os.kill(child, signal.SIGCONT)
        except ProcessLookupError:
            pass  # node1 ended it and forked another
    def heard_by_the_new_daemon():
        log = node2.syslog()
        return log.rfind("Established contact with node1") > log.rfind("Starting main heartbeat loop")
    wait_for(heard_by_the_new_daemon, 30, what="node2's new daemon hears node1")
    time.sleep(8)
    assert calls(node2, "start") == [], node2.syslog()[-3000:]
    assert calls(node1, "panic") == [] and len(calls(node1, "start")) == 1



def first_call(host, script):
    found = calls(host, script)
    return found[0]["time"] if found else None


# Each case: how long node1's (the owner's) disc child stands still, and
# whether node1 ends it and forks another, which writes again at once.
OWNER_STALLS = [
    ("shorter than the bound", 2, False),
    ("far longer than the time-out", 16, True),
]


@pytest.mark.parametrize("what,seconds,forked_again", OWNER_STALLS, ids=[c[0] for c in OWNER_STALLS])
def test_an_owner_whose_disc_writes_stand_still_never_runs_web_beside_its_peer(cluster, what, seconds,
                                                                              forked_again):
    disc = cluster.shared_disc()
    # node2 would start web a second after it lost contact with node1.
    text = disc_only(disc, runtimeout=1).replace("POLL_TIME 1\n", "POLL_TIME 1\nHEARTBEAT_TIMEOUT 10\n")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    write_check_blocks(cluster)
    node1, node2 = web_on_node1(cluster, text)
    child = disc_child(node1, disc)

    def one_owner():
        # web may move to node2 only once node1 gave it up.
        started, ended = first_call(node2, "start"), first_call(node1, "panic")
        assert started is None or (ended is not None and ended < started), node1.syslog()[-3000:]

    os.kill(child, signal.SIGSTOP)
    try:
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            one_owner()
            time.sleep(0.2)
    finally:
        try:
            os.kill(child, signal.SIGCONT)
        except ProcessLookupError:
            pass  # node1 ended it
    time.sleep(12)
    one_owner()
    # Either way node2 heard node1 throughout, and web stayed on node1.
    log = node1.syslog()
    assert "Lost contact with node1" not in node2.syslog(), node2.syslog()[-3000:]
    assert calls(node2, "start") == [] and calls(node1, "panic") == [], log[-3000:]
    ended = re.search(r"disc heartbeat child \d+ has completed no write for \d+s: ended, to be forked again", log)
    assert bool(ended) == forked_again, log[-3000:]
    if forked_again:
        assert disc_child(node1, disc) != child
