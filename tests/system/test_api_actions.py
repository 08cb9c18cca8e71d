"""Service actions of the client API against real daemons on test hosts:
every action's result code and the end state the daemon reaches (modes,
blocking, timeouts, scripts run through bin/qzmexec, repair and recovery of
broken instances, halt, shutdown), and the refusals (unknown service, wrong
credentials, out-of-range timeouts, restart which the daemon does not
serve)."""

import os
import sys

from harness import INSTALL_ROOT, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import (PASSWORD, USER, address, config_text, install, instance_of, probe,  # noqa: E402
                      raw_records, start_daemon, wait_all_up, wait_instance)

STOPPED, STARTING, RUNNING = 1, 2, 3
PANICKED, BROKEN_UNSAFE, BROKEN_SAFE = 8, 9, 10
MANUAL, AUTOMATIC = 0, 1

# Short timeouts, so a service that may start does within a few polls.
SERVER_LINES = "INITIMEOUT 3\nRUNTIMEOUT 3\n"
SERVICES = [("web", "10.195.0.100", "web front", [("node1", SERVER_LINES), ("node2", SERVER_LINES)]),
            ("db", "10.195.0.101", "data base", [("node1", SERVER_LINES), ("node2", SERVER_LINES)])]
WEB, DB = 0, 1


def act(host, name, service, target, *extra, password=PASSWORD, attempts=5):
    rc, values, r = probe(host, "action", name, service, target, USER, password, attempts, *extra)
    assert values.get("rc") == str(rc), r.stdout + r.stderr
    return rc


def scripts(host, command, service):
    return [c for c in host.stub("qzmexec").calls() if c["argv"][:2] == [command, service]]


def wait_script(host, command, service, count=1):
    wait_for(lambda: len(scripts(host, command, service)) >= count, 20,
             what="%s script of %s on %s (call %d)" % (command, service, host.name, count))


def test_actions_give_their_codes_and_end_states(cluster):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    n1 = address(1)

    def instance(service):
        return instance_of(raw_records(node2, n1, "I"), service)

    # On a stopped instance in manual mode: the daemon's refusals, mapped.
    for name, service, extra, code in [
            ("stop", "web", (), 21),            # not running: c
            ("bounce", "web", (), 24),          # bounce needs a running instance: g
            ("pass", "web", (), 24),
            ("repair", "web", (), 25),          # not broken: j
            ("recovered", "web", (), 25),
            ("restart", "web", (), 22),         # never served: d
            ("stop", "nosuch", (), 81),         # unknown service: nothing sent
            ("stop", "Web", (), 81),            # names are exact
            ("stop", "7", (), 81),              # number beyond the service count
            ("timeout", "web", ("10801", "50"), 59),
            ("timeout", "web", ("40", "3"), 60),  # not above 3 x POLL_TIME
            ("timeout", "web", ("x", "50"), 59),
    ]:
        assert act(node2, name, service, "node1", *extra) == code, (name, service, extra)
    assert act(node2, "manual", "web", "node1", password="wrong") == 23
    assert act(node2, "shutdown", "", "node9") == 84
    assert instance(WEB)[2:8] == [str(STOPPED), str(MANUAL), "1", "3", "3", "1"]

    # Timeouts: both values reach the instance; 4 is the smallest run
    # timeout the API lets through with a poll time of 1.
    assert act(node2, "timeout", "web", "node1", "40", "4") == 0
    wait_for(lambda: instance(WEB)[5:7] == ["40", "4"], 10, what="new timeouts")
    assert act(node2, "timeout", "web", "node1", "3", "5") == 0
    wait_for(lambda: instance(WEB)[5:7] == ["3", "5"], 10, what="shorter timeouts")

    # Block and unblock, by number as well as by name; the second request
    # meets the first still pending and is retried after a poll.
    assert act(node2, "block", "0", "node1") == 0
    assert act(node2, "unblock", "web", "node1") == 0
    wait_for(lambda: instance(WEB)[4] == "1", 10, what="unblocked")
    assert act(node2, "block", "web", "node1") == 0
    wait_for(lambda: instance(WEB)[4] == "0", 10, what="blocked")
    assert act(node2, "unblock", "web", "node1") == 0
    wait_for(lambda: instance(WEB)[4] == "1", 10, what="unblocked again")

    # Automatic: node1, the first server, counts down and starts it.
    assert act(node2, "auto", "web", "node1") == 0
    wait_script(node1, "start", "web")
    wait_instance(node2, n1, WEB, state=RUNNING, priority=AUTOMATIC)
    rc, v, r = probe(node2, "views", "node2")
    assert v["service[0].located"] == "node1,%s" % n1 and v["service.list_running"] == "web", r.stdout

    # Bounce: stopped and started again on the same node.
    assert act(node2, "bounce", "web", "node1") == 0
    wait_script(node1, "start", "web", 2)
    wait_instance(node2, n1, WEB, state=RUNNING, priority=AUTOMATIC)
    assert len(scripts(node1, "stop", "web")) == 1

    # Stop: manual mode and the stop script.
    assert act(node2, "stop", "web", "node1") == 0
    wait_script(node1, "stop", "web", 2)
    wait_instance(node2, n1, WEB, state=STOPPED, priority=MANUAL)

    # Quickstart mode starts it again (and turns automatic once the start
    # script runs); block-stop blocks and stops it and keeps the mode.
    assert act(node2, "quickstart", "web", "node1") == 0
    wait_script(node1, "start", "web", 3)
    assert "Service web is now quickstart on node1 (was manual)" in node1.syslog()
    wait_instance(node2, n1, WEB, state=RUNNING, priority=AUTOMATIC)
    assert act(node2, "bstop", "web", "node1") == 0
    wait_script(node1, "stop", "web", 3)
    line = wait_instance(node2, n1, WEB, state=STOPPED, priority=AUTOMATIC)
    assert line[4] == "0"
    # Stop of an instance already stopped in automatic mode sets it manual.
    assert act(node2, "stop", "web", "node1") == 0
    line = wait_instance(node2, n1, WEB, state=STOPPED, priority=MANUAL)
    assert line[4] == "0"
    assert len(scripts(node1, "stop", "web")) == 3 and len(scripts(node2, "start", "web")) == 0

    # A start script that reports broken (safe): repair gives a stopped
    # instance in manual mode.
    node1.stub("qzmexec").exit_code(4, service="db", command="start")
    assert act(node2, "auto", "db", "node1") == 0
    wait_instance(node2, n1, DB, state=BROKEN_SAFE)
    assert act(node2, "recovered", "db", "node1") == 25
    assert act(node2, "repair", "db", "node1") == 0
    wait_instance(node2, n1, DB, state=STOPPED, priority=MANUAL)

    # Broken unsafe (or panicked after it): marked running again.
    node1.stub("qzmexec").exit_code(5, service="db", command="start")
    assert act(node2, "auto", "db", "node1") == 0
    wait_for(lambda: instance(DB)[2] in (str(BROKEN_UNSAFE), str(PANICKED)), 20, what="db broken unsafe")
    assert act(node2, "recovered", "db", "node1") == 0
    wait_instance(node2, n1, DB, state=RUNNING)

    # A log line through the daemon of node1.
    assert act(node2, "log", "", "node1", "api test log line") == 0
    wait_for(lambda: "api test log line" in node1.syslog(), 10, what="log line in node1's syslog")

    # Halt: the daemon marks itself halting and refuses what follows.
    assert act(node2, "halt", "web", "node1") == 0
    flags = raw_records(node2, n1, "F")["F"][0]
    assert flags[5] == "H=1", flags
    assert act(node2, "manual", "web", "node1") == 30


def test_shutdown_stops_the_services_and_the_daemon(cluster):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    n2 = address(2)
    assert act(node1, "auto", "web", "node2") == 0
    wait_script(node2, "start", "web")
    wait_instance(node1, n2, WEB, state=RUNNING)
    # Pass: the stop script runs and the mode stays automatic.
    assert act(node1, "pass", "web", "node2") == 0
    wait_script(node2, "stop", "web")
    wait_instance(node1, n2, WEB, state=STOPPED, priority=AUTOMATIC)
    assert act(node1, "auto", "web", "node2") == 0
    wait_script(node2, "start", "web", 2)
    wait_instance(node1, n2, WEB, state=RUNNING)
    assert act(node1, "shutdown", "", "node2") == 0
    wait_script(node2, "stop", "web", 2)
    wait_for(lambda: not node2.find("qzmmon"), 30, what="qzmmon on node2 ended")
    # The daemon saved the stopped state before it ended.
    saved = node2.read(INSTALL_ROOT + "/etc/state.node2/web").split()
    assert saved[1] == str(STOPPED), saved
    # Nothing answers on node2 now: its service count reads as 0, so the
    # service number is refused before anything is sent.
    assert act(node1, "manual", "web", "node2") == 81
