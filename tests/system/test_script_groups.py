"""Service script runs and what the daemon keeps up while it waits for
them, on test hosts: a process that leaves the script's session (setsid, a
double fork) ends with the run at the script's time-out, and the run's exit
waits for it; a start script that launches such a daemon and exits in time
leaves it running; a heartbeat child that ends while a sysdown or a cold
restart waits for a stop script is forked again, so the peer never takes a
service that the stop still holds.
"The address" is a marker file that node1's qzmexec (a shell script of the
test's own) makes and its stop removes; node2 runs the harness's recording
stub, so its start is the second owner."""

import os
import re
import sys
import time

import pytest

from harness import INSTALL_ROOT, WaitTimeout, wait_for
from services_helpers import ask, config_text, starts, state_of, two_up_with_script, wait_line, wait_state

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "qzmapi", "tests", "system"))

import apihosts  # noqa: E402

ADDRESS = "/tmp/address_up"
# SCRIPT_TIMEOUT's least value; the grace from SIGTERM to SIGKILL is 30 s.
TEXT = config_text(global_lines="SCRIPT_TIMEOUT 10\n", timeouts=(4, 4))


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
    node1, node2, d1, d2 = two_up_with_script(cluster, TEXT, HANGING_START % (LAUNCHES[launch], ADDRESS))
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
    node1, node2, d1, d2 = two_up_with_script(cluster, TEXT, LAUNCHES_DAEMON)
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


KEY = "script-groups-test-key-0123456"
WEB = [("web", "10.195.0.100", "web front", ["node1", "node2"])]


def auth(line):
    return dict(line=line, user=apihosts.USER, password=apihosts.PASSWORD)


# node1's web: its start brings the address up; its stop says at once that
# web is down and takes the address down in the background, detached, a
# while later.
DETACHED_STOP = """
case "$1" in
start) touch %(a)s;;
stop) ( setsid sh -c 'sleep 12; rm -f %(a)s' & );;
esac
exit 0
""" % {"a": ADDRESS}


def test_stop_that_leaves_a_detached_process_is_over_only_when_that_process_is(cluster):
    apihosts.install(cluster, apihosts.config_text(nodes=2, services=WEB), mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.write(INSTALL_ROOT + "/bin/qzmexec", "#!/bin/sh\n" + DETACHED_STOP, mode=0o755)
    apihosts.start_daemon(node1)
    apihosts.start_daemon(node2)
    apihosts.wait_all_up(cluster)
    apihosts.wait_instance(node2, apihosts.address(1), 0, state=3)
    assert node1.exists(ADDRESS)
    rc, _, r = apihosts.probe(node2, "action", "stop", "web", "node1", apihosts.USER, apihosts.PASSWORD, 5)
    assert rc == 0, r.stdout + r.stderr
    # node2 may start web only once nothing of node1's stop may still hold
    # the address.
    deadline = time.monotonic() + 60
    while not starts(node2.stub("qzmexec")):
        assert time.monotonic() < deadline, "node2 never started web"
        time.sleep(0.2)
    assert not node1.exists(ADDRESS), "node2 started web while node1's stop still held the address"


@pytest.mark.parametrize("ending", ["sysdown", "cold restart"])
def test_heartbeat_child_that_ends_while_a_stop_script_runs_is_forked_again(cluster, ending):
    apihosts.install(cluster, apihosts.config_text(nodes=2, services=WEB), mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.stub("reconfigure").exec_after(apihosts.QZMMON)
    stop = node1.stub("qzmexec")
    stop.exit_code(0, command="stop", delay=25)
    apihosts.start_daemon(node1)
    apihosts.start_daemon(node2)
    apihosts.wait_all_up(cluster)
    apihosts.wait_instance(node2, apihosts.address(1), 0, state=3)
    if ending == "sysdown":
        node1.run(["kill", "-TERM", str(node1.read_pid_file())])
    else:
        assert ask(node2, [auth("@LL " + KEY), auth("@LR " + KEY)], apihosts.address(1)) == ["a", "a"]
    stop.wait_calls(1, timeout=20, match=lambda c: c["argv"][:2] == ["stop", "web"])
    forked = re.compile(r"network heartbeat process \(re\)started, pid = (\d+)")
    child = int(forked.findall(node1.syslog())[-1])
    os.kill(node1.machine_pid(child), 9)
    # Past node2's heartbeat time-out (6 s) and a poll, with web's stop
    # still running on node1.
    time.sleep(9)
    assert "Service web stop scripts" not in node1.syslog(), "the stop ended too soon for the test"
    assert "Lost contact with node1" not in node2.syslog()
    assert starts(node2.stub("qzmexec")) == []
    assert forked.findall(node1.syslog())[-1] != str(child), "the heartbeat child was not forked again"
