"""Signals and programs that meet a restart at its worst moments, on test
hosts: whatever reaches the daemons while one hands the node over to the
other, the node's running services keep exactly one monitor, or are stopped
before the peer starts them."""

import pytest

from harness import INSTALL_ROOT, wait_for
from test_rollout import KEY, answers_with, ask, auth, starts, stays_up, web_running_on_node1
from test_restart_handover import PROGRAM, roll_out

QZMMON = INSTALL_ROOT + "/bin/qzmmon"

# The restart program signals the daemon it starts once the running daemon
# has ended, so the signal lands in the hand-over's last step: the new
# daemon holds the sockets and the old one is gone.
SIGNAL_ONCE_HANDED_OVER = """#!/bin/sh
old=$(cat /var/run/qzmmon.pid)
( while kill -0 "$old" 2>/dev/null; do :; done; kill -%s $$ ) &
exec %s "$@"
"""


def stop_calls(host):
    return [c for c in host.stub("qzmexec").calls() if c["argv"][:2] == ["stop", "web"]]


# What each signal does to a daemon that runs its poll loop: SIGTERM is a
# sysdown, the others leave it serving.
SIGNALS = {"TERM": "sysdown", "USR1": "serves", "HUP": "serves", "QUIT": "serves"}


@pytest.mark.parametrize("sig", sorted(SIGNALS))
def test_signal_to_the_new_daemon_as_the_old_one_ends_leaves_no_service_unwatched(cluster, sig):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    node1.write(PROGRAM, SIGNAL_ONCE_HANDED_OVER % (sig, QZMMON), mode=0o755)
    roll_out(node2)
    if SIGNALS[sig] == "sysdown":
        # web is stopped on node1 before node2 starts it.
        (stop,) = node1.stub("qzmexec").wait_calls(1, timeout=30, match=lambda c: c["argv"][:2] == ["stop", "web"])
        wait_for(lambda: not node1.find("qzmmon"), 30, what="node1's daemon ended")
        # The syslog sink may write the daemon's last line after it ended.
        wait_for(lambda: "sysdown: All services stopped, exiting." in node1.syslog(), 10, what="the sysdown's line")
        node2.stub("qzmexec").wait_calls(1, timeout=60, match=lambda c: c["argv"][:2] == ["start", "web"])
        assert stop["time"] < starts(node2)[0]["time"]
    else:
        wait_for(lambda: node1.read_pid_file() not in (None, pid), 30, what="the new daemon's pid file")
        stays_up(node1, 8)
        assert starts(node2) == [] and stop_calls(node1) == []


# The restart program waits for the test's word before it starts the new
# daemon, so that the daemon still waits for one when the test asks.
WAITS_FOR_THE_WORD = """#!/bin/sh
while [ ! -e /tmp/go ]; do sleep 0.1; done
exec %s "$@"
"""


@pytest.mark.parametrize("kind", ["hot", "cold"])
def test_cold_restart_asked_while_one_is_under_way_is_refused_and_the_one_under_way_goes_on(cluster, kind):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    node1.write(PROGRAM, WAITS_FOR_THE_WORD % QZMMON, mode=0o755)
    roll_out(node2, "@LH " if kind == "hot" else "@LR ")
    wait_for(lambda: node1.find("sleep"), 30, what="the restart program waiting")
    assert ask(node2, [auth("@LR " + KEY)]) == ["d A %s restart is under way\n" % kind]
    node1.write("/tmp/go", "")
    wait_for(lambda: answers_with(node2, 1, 1, "updated"), 30, what="node1 restarted on the new file")
    stays_up(node1, 4)
    assert node1.read_pid_file() != pid
    # Only the cold restart under way stopped web.
    assert len(stop_calls(node1)) == (1 if kind == "cold" else 0)
    if kind == "hot":
        assert starts(node2) == []


# The restart program stops the running daemon the moment the new one has
# received the sockets (its descriptors grow), before the running one reads
# that the new one holds them, and lets it go on only once the new daemon
# has given up waiting for its end.
STOPS_THE_OLD_DAEMON_MID_HAND_OVER = """#!/bin/sh
old=$(cat /var/run/qzmmon.pid)
(
    # Descriptor 5 is open once the sockets came in (the channel comes
    # first, after the standard ones and perhaps the log's).
    while [ ! -e /proc/$$/fd/5 ]; do :; done
    kill -STOP "$old"
    while [ -e /proc/$$ ]; do sleep 0.1; done
    kill -CONT "$old"
) &
exec %s "$@"
"""


def test_daemon_stopped_mid_hand_over_goes_on_once_the_new_one_gave_up(cluster):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    node1.write(PROGRAM, STOPS_THE_OLD_DAEMON_MID_HAND_OVER % QZMMON, mode=0o755)
    roll_out(node2)
    wait_for(lambda: "gave the restart up and keeps its services" in node1.syslog(), 60,
             what="the new daemon giving up")
    # The daemon that went on holds node1's services; it does not end on
    # a word the new one said long ago.
    stays_up(node1, 6)
    assert node1.read_pid_file() == pid
