"""Service script runs, on test hosts: a process that leaves the script's
session (setsid, a double fork) ends with the run at the script's time-out,
and the run's exit waits for it; a start script that launches such a daemon
and exits in time leaves it running.
"The address" is a marker file that node1's qzmexec (a shell script of the
test's own) makes and its stop removes; node2 runs the harness's recording
stub, so its start is the second owner."""

import pytest

from harness import INSTALL_ROOT, WaitTimeout, wait_for
from services_helpers import config_text, set_instance, start, starts, state_of, wait_line, wait_state

ADDRESS = "/tmp/address_up"
# SCRIPT_TIMEOUT's least value; the grace from SIGTERM to SIGKILL is 30 s.
TEXT = config_text(global_lines="SCRIPT_TIMEOUT 10\n", timeouts=(4, 4))


def two_up_with_script(cluster, script):
    cluster.write_all(INSTALL_ROOT + "/etc/config", TEXT)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.write(INSTALL_ROOT + "/bin/qzmexec", "#!/bin/sh\n" + script, mode=0o755)
    for host in (node1, node2):
        set_instance(host)
    return node1, node2, start(node1), start(node2)


def left_of_the_start(host):
    return [p for p in host.processes() if p["comm"] == "sleep" or any(ADDRESS in a for a in p["cmdline"])]


# The helper waits for the script's first process to end (as a daemon does
# that outlives the script that launched it), then keeps the address up.
HELPER = ("while kill -0 $0 2>/dev/null; do sleep 1; done; "
          "while :; do touch %s; sleep 1; done" % ADDRESS)

HANGING_START = """
case "$1" in
start)
    %s
    sleep 1000;;
stop) rm -f %s;;
esac
exit 0
"""

LAUNCHES = {
    "setsid": "setsid sh -c '%s' $$ &" % HELPER,
    "setsid that ignores SIGTERM": "setsid sh -c 'trap \"\" TERM; %s' $$ &" % HELPER,
    "double fork into a session of its own": "( setsid sh -c 'trap \"\" TERM; %s' $$ & )" % HELPER,
}


@pytest.mark.parametrize("launch", sorted(LAUNCHES))
def test_timed_out_start_ends_what_left_its_session_before_another_node_starts(cluster, launch):
    node1, node2, d1, d2 = two_up_with_script(cluster, HANGING_START % (LAUNCHES[launch], ADDRESS))
    wait_line(d1, r"Service svc1 start \(pid \d+\) timeout #1, killing -TERM", 40)
    # The run is over only once the helper is: the abort (the stop word)
    # takes the address down, and only then may node2 start.
    wait_state(node2, "running", 80)
    assert state_of(node1) == "broken_safe"
    assert not node1.exists(ADDRESS), "the address is up on node1 while node2 runs the service"
    assert not left_of_the_start(node1), "processes of node1's start outlived it: %r" % left_of_the_start(node1)
    # Nothing of the start brings it up again later.
    try:
        wait_for(lambda: node1.exists(ADDRESS), 4)
    except WaitTimeout:
        return
    raise AssertionError("the address came up on node1 after its start was ended")


LAUNCHES_DAEMON = """
case "$1" in
start)
    setsid sh -c 'touch %(a)s; exec sleep 301' &
    exit 0;;
stop) rm -f %(a)s;;
esac
exit 0
""" % {"a": ADDRESS}


def test_start_that_launches_a_daemon_and_ends_in_time_leaves_it_running(cluster):
    node1, node2, d1, d2 = two_up_with_script(cluster, LAUNCHES_DAEMON)
    wait_state(node1, "running", 30)
    assert "Service svc1 start scripts succeeded" in d1.stderr()
    daemon = wait_for(lambda: [p for p in node1.processes() if p["cmdline"] == ["sleep", "301"]], 10,
                      what="the service's daemon")
    # Well past the time-out the script would have had, the daemon it
    # launched still runs, and nothing timed the start out.
    try:
        wait_for(lambda: "timeout #1" in d1.stderr(), 14)
    except WaitTimeout:
        pass
    assert "timeout #1" not in d1.stderr()
    assert [p["pid"] for p in node1.processes() if p["cmdline"] == ["sleep", "301"]] == [daemon[0]["pid"]]
    assert state_of(node1) == "running"
    assert starts(node2.stub("qzmexec")) == []

