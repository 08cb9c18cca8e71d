"""A peer whose daemon is restarted twice in quick succession, in the shapes
an operator or a crash gives it (two hot restarts through bin/reconfigure,
kill -9 and a start twice, a hot restart and then kill -9): the other node
hears the peer across the restarts, if it cannot always read it, and never
starts the service the peer runs; it takes the peer in again soon after its
newest daemon runs."""

import os
import re
import sys
import time

from harness import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# The roll-out tests' protocol client and helpers (they also put the API
# tests' host helpers on the path).
from test_rollout import KEY, answers_with, ask, auth, starts, upload, uploaded  # noqa: E402
from apihosts import QZMMON, address, config_text, install, raw_records, start_daemon, wait_all_up, \
    wait_instance  # noqa: E402

RUNNING = 3
WEB = [("web", "10.195.0.100", "web front", ["node1", "node2"])]
# POLL_TIME 1; a time-out above the silence of one restart, below that of
# two; the shortest countdown node2 allows itself once node1 is lost.  A
# killed daemon's children hold its segment a few seconds, and node1's
# bin/reconfigure takes as long before it starts the daemon again (a restart
# helper with work of its own): either restart is some 7 s of silence.
TIMEOUT = 10
RESTART_HELPER_SECONDS = 3
CONFIG = config_text(nodes=2, services=WEB, extra_global="HEARTBEAT_TIMEOUT %d\n" % TIMEOUT) \
    .replace("RUNTIMEOUT 20", "RUNTIMEOUT 1")


def node1_answers(node2):
    """node1's newest daemon in its poll loop (the one before it has gone
    when this is called); the wall clock second then."""
    wait_for(lambda: answers_with(node2, 1, 1, "apitest"), 40, interval=0.2, what="node1's new daemon answering")
    return int(time.time())


def hot_restart(node1, node2):
    reconfigure = node1.stub("reconfigure")
    calls = len(reconfigure.calls())
    pid = node1.read_pid_file()
    assert ask(node2, [auth("@LL " + KEY), upload(CONFIG), auth("@LC " + KEY), auth("@LH " + KEY)]) == \
        ["a", uploaded(CONFIG), "a", "a"]
    reconfigure.wait_calls(calls + 1, timeout=30)
    # The daemon before serves until the new one holds its sockets.
    wait_for(lambda: node1.read_pid_file() not in (None, pid), 30, what="node1's new daemon")


def kill_and_start(node1, node2):
    pid = node1.read_pid_file()
    os.kill(node1.machine_pid(pid), 9)
    wait_for(lambda: node1.machine_pid(pid) is None, 10, what="node1's daemon gone")
    # As an operator starts it again: without -i, so web is taken as running.
    launcher = node1.start([QZMMON], name="qzmmon")
    assert launcher.wait(40) == 0, launcher.stderr()


def taken_in(node2, since):
    """node2 holds node1 up on a block of node1's newest daemon: its link
    brought new data after `since` and node1 is not lost."""
    (link,) = raw_records(node2, address(2), "H")["H"]
    if link[2] != "Up" or int(link[4]) <= since:
        return False
    contact = re.findall(r"(Lost|Regained|Established) contact with node1", node2.syslog())
    return not contact or contact[-1] != "Lost"


def test_peer_restarted_twice_in_quick_succession_keeps_one_owner(cluster):
    install(cluster, CONFIG, mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.stub("reconfigure").exit_code(0, delay=RESTART_HELPER_SECONDS)
    node1.stub("reconfigure").exec_after(QZMMON)
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    wait_instance(node2, address(1), 0, state=RUNNING)
    shapes = [("two hot restarts", hot_restart, hot_restart),
              ("kill -9 and start, twice", kill_and_start, kill_and_start),
              ("a hot restart, then kill -9 and start", hot_restart, kill_and_start)]
    for name, first, second in shapes:
        first(node1, node2)
        # The second as soon as the first's daemon answers: within a poll
        # or two of its start, before or just after node2 took it in.
        node1_answers(node2)
        second(node1, node2)
        since = node1_answers(node2)
        began = time.monotonic()
        wait_for(lambda: taken_in(node2, since), 3 * TIMEOUT, interval=0.5, what="node1 taken in again: " + name)
        # At its second block, with room for a loaded machine.
        assert time.monotonic() - began <= TIMEOUT, (name, time.monotonic() - began)
        assert starts(node2) == [], (name, node2.syslog()[-3000:])
        wait_instance(node2, address(1), 0, state=RUNNING)
    # The last countdown node2 could have run is over: still one owner, and
    # web never stopped on node1.
    time.sleep(3)
    assert starts(node2) == []
    assert [c["argv"][0] for c in node1.stub("qzmexec").calls()] == ["start"]
