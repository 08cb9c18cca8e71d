"""Service scripts that outlast SCRIPT_TIMEOUT, on test hosts: the daemon
ends the script's whole session, its process group and every group a
process of it made (SIGTERM, then SIGKILL after the grace), before it takes
the script's exit, a script it had to signal counts as failed whatever it
exits with, and the log capture outlives the script.
"The address" is a marker file that node1's qzmexec (a shell script of the
test's own) makes on start and removes on stop; node2 runs the harness's
recording stub, so its start is the second owner."""

from harness import INSTALL_ROOT, WaitTimeout, wait_for
from services_helpers import (QZMMON, config_text, set_instance, starts, state_of, two_up_with_script, wait_line,
                              wait_state)

QZMCLI = INSTALL_ROOT + "/bin/qzmcli"
PYTHON = "/usr/bin/python3"
ADDRESS = "/tmp/address_up"
# SCRIPT_TIMEOUT's least value; the grace from SIGTERM to SIGKILL is 30 s.
TEXT = config_text(global_lines="SCRIPT_TIMEOUT 10\n", timeouts=(4, 4))


def no_start_within(stub, seconds):
    try:
        wait_for(lambda: starts(stub), seconds)
    except WaitTimeout:
        return
    raise AssertionError("node2 started the service: %r" % starts(stub))


STOP_TRAPS_TERM = """
case "$1" in
start) touch %(a)s; exit 0;;
stop)
    # Interrupted, it says so on its output and exits 0 with the address
    # still up.
    trap 'echo "stop interrupted, address still up"; exit 0' TERM
    echo "stop hangs"
    sleep 1000 & wait
    rm -f %(a)s;;
esac
exit 0
""" % {"a": ADDRESS}


def test_stop_killed_at_its_time_out_is_unsafe_and_its_last_words_are_logged(cluster):
    node1, node2, d1, d2 = two_up_with_script(cluster, TEXT, STOP_TRAPS_TERM)
    wait_state(node1, "running", 30)
    node1.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", "admin"], input="admin pw\n")
    node1.run([QZMCLI, "-u", "admin", "-p", "admin pw", "stop", "svc1"])
    wait_line(d1, r"Service svc1 stop \(pid \d+\) timeout #1, killing -TERM", 30)
    # The address may still be up: the instance is unsafe, so no other node
    # takes the service.
    wait_state(node1, "broken_unsafe", 15)
    assert "Service svc1 stop scripts failed - disabling" in d1.stderr()
    assert node1.exists(ADDRESS)
    no_start_within(node2.stub("qzmexec"), 6)
    # What the TERM handler wrote reached the stop's log.
    log = node1.read(INSTALL_ROOT + "/log/node1.svc1.stop.log")
    assert "stop hangs\nstop interrupted, address still up\n" in log, log


# The start hangs; a child of it ignores SIGTERM and, once the script's first
# process is gone, brings the address up late. Another, under a wrapper that
# leads a process group of its own (as timeout(1) does), so that only the
# script's session holds it, ignores SIGTERM too and keeps a second address
# up from then on.
START_CHILD_IGNORES_TERM = """
case "$1" in
start)
    (
        trap '' TERM
        while kill -0 $$ 2>/dev/null; do sleep 1; done
        sleep 2
        touch %(a)s
        sleep 1000
    ) &
    timeout 1000 sh -c 'trap "" TERM; while kill -0 '$$' 2>/dev/null; do sleep 1; done
        while :; do touch %(b)s; sleep 1; done' &
    sleep 1000;;
stop) rm -f %(a)s %(b)s;;
esac
exit 0
""" % {"a": ADDRESS, "b": ADDRESS + "_2"}


def test_timed_out_start_ends_its_whole_group_before_another_node_starts(cluster):
    node1, node2, d1, d2 = two_up_with_script(cluster, TEXT, START_CHILD_IGNORES_TERM)
    exec2 = node2.stub("qzmexec")
    wait_line(d1, r"Service svc1 start \(pid \d+\) timeout #1, killing -TERM", 40)
    # The whole grace goes by with the start still unfinished on node1:
    # nothing counts the service as stopped there while its child lives.
    wait_line(d1, r"Service svc1 start \(pid \d+\) timeout #2, killing -KILL", 45)
    assert starts(exec2) == []
    # Then the abort (the stop word) takes the address down, and only then
    # may node2 start.
    wait_state(node2, "running", 40)
    assert state_of(node1) == "broken_safe"
    assert not node1.exists(ADDRESS), "the address is up on node1 while node2 runs the service"
    assert not node1.exists(ADDRESS + "_2"), "the second address is up on node1 while node2 runs the service"
    left = [p for p in node1.processes() if p["comm"] in ("sleep", "timeout")]
    assert not left, "processes of node1's start outlived its abort: %r" % left


# The capture outlives its script also where nobody reads the daemon's own
# output any more (the ssh session or the pipe to a logger it was started
# from went away): it copies into the log and never dies of SIGPIPE on that
# output, which would leave every later line of the script writing into a
# closed pipe.
WRITES_TWICE = """
echo "$1 begins"
sleep 1
echo "$1 ends"
case "$1" in start) touch %(a)s;; stop) rm -f %(a)s;; esac
exit 0
""" % {"a": ADDRESS}

UNREAD_STDOUT = ("import os, sys; r, w = os.pipe(); os.close(r); os.dup2(w, 1); "
                 "os.execv(sys.argv[1], sys.argv[1:])")


def test_script_output_is_logged_when_nobody_reads_the_daemon_output(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", TEXT)
    node1 = cluster["node1"]
    node1.write(INSTALL_ROOT + "/bin/qzmexec", "#!/bin/sh\n" + WRITES_TWICE, mode=0o755)
    set_instance(node1)
    d1 = node1.start([PYTHON, "-c", UNREAD_STDOUT, QZMMON, "-n", "-i", "-d", "3"], name="qzmmon")
    wait_line(d1, "Starting main heartbeat loop", 15)
    wait_state(node1, "running", 30)
    assert node1.exists(ADDRESS)
    log = node1.read(INSTALL_ROOT + "/log/node1.svc1.start.log")
    assert "start begins\nstart ends\n" in log, log
