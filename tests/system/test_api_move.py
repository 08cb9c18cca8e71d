"""The client API's service move against real daemons on a three-host
cluster: the stop script runs on the source and the start script on the
target, the two nodes get their modes back (exchanged with sticky) and every
other node is left manual; and the refusals, each with its code, before
anything is changed."""

import os
import sys

import pytest

from harness import INSTALL_ROOT, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import (PASSWORD, PROBE, USER, address, config_text, install, instance_of, probe,  # noqa: E402
                      raw_records, start_daemon, wait_all_up, wait_instance)

SERVER_LINES = "INITIMEOUT 3\nRUNTIMEOUT 3\n"
SERVICES = [("web", "10.195.0.100", "web front", [(n, SERVER_LINES) for n in ("node1", "node2", "node3")]),
            ("db", "10.195.0.101", "data base", [(n, SERVER_LINES) for n in ("node1", "node2", "node3")])]
WEB = 0
STOPPED, RUNNING = 1, 3
MANUAL, AUTOMATIC = 0, 1
NOTE = ("NB. This command may leave some servers in manual mode.\n    You must manually switch them back to "
        "automatic mode\n    after the service has moved as required.\n\n")
API_LOG = INSTALL_ROOT + "/log/qzmapi.log"


def scripts(host, command):
    return [c for c in host.stub("qzmexec").calls() if c["argv"][:2] == [command, "web"]]


def modes(asker):
    """(state, mode) of web on node1..node3, as each daemon reports it."""
    result = []
    for n in (1, 2, 3):
        line = instance_of(raw_records(asker, address(n), "I"), WEB)
        result.append((int(line[2]), int(line[3])))
    return result


def settled(asker, expected):
    wait_for(lambda: modes(asker) == expected, 20, what="(state, mode) of web on each node %s" % expected)


def move(host, target, attempts=20, quick=0, sticky=0, password=PASSWORD):
    """Runs a move from host, its output going to files, which the forked
    child keeps writing to (a pipe it lets go of); returns once the child
    has ended too, with what both wrote."""
    argv = [PROBE, "move", "web", target, USER, password] + [str(x) for x in (attempts, quick, sticky)]
    r = host.run(["/bin/sh", "-c", '"$@" > /tmp/move.out 2> /tmp/move.err', "move"] + argv, timeout=150,
                 check=False)
    wait_for(lambda: not host.find("qzmapi_probe"), 150, what="the move's background process done")
    r.stdout, r.stderr = host.read("/tmp/move.out"), host.read("/tmp/move.err")
    return r


@pytest.mark.nodes(3)
def test_move_runs_the_scripts_and_gives_the_modes_back(cluster):
    install(cluster, config_text(nodes=3, services=SERVICES))
    node1, node2, node3 = cluster["node1"], cluster["node2"], cluster["node3"]
    for host in cluster:
        start_daemon(host)
    wait_all_up(cluster)
    node3.write("/tmp/qzmapi-debug-on", "")       # API log at level 2: the move's end is logged
    for n in (1, 3):
        rc, v, r = probe(node3, "action", "auto", "web", "node%d" % n, USER, PASSWORD, 5)
        assert rc == 0, r.stdout + r.stderr
    wait_instance(node3, address(1), WEB, state=RUNNING, priority=AUTOMATIC)

    # node1 (automatic) to node2 (manual), asked on node3.
    r = move(node3, "node2")
    assert r.returncode == 0 and r.stdout == NOTE, r.stdout + r.stderr
    log = node3.read(API_LOG)
    assert log.count("QZMActions::serviceMove(): Service Move Completed Successfully") == 1, log[-3000:]
    # The move ends once the target reports starting: its script may be
    # still on its way.
    wait_for(lambda: len(scripts(node2, "start")) == 1, 20, what="start script on node2")
    assert len(scripts(node1, "stop")) == 1
    assert scripts(node3, "start") == [] and scripts(node3, "stop") == []
    # Target manual and source automatic again; node3 was left manual.
    # (The modes sent at the end are applied at each daemon's next poll.)
    settled(node3, [(STOPPED, AUTOMATIC), (RUNNING, MANUAL), (STOPPED, MANUAL)])
    assert "Cannot locate" not in r.stderr

    # Sticky move back: node2 (manual) to node1 (automatic) exchanges them.
    r = move(node3, address(1), sticky=1)
    assert r.returncode == 0 and r.stdout == NOTE, r.stdout + r.stderr
    assert node3.read(API_LOG).count("Service Move Completed Successfully") == 2
    wait_for(lambda: len(scripts(node1, "start")) == 2, 20, what="start script on node1")
    assert len(scripts(node2, "stop")) == 1
    settled(node3, [(RUNNING, MANUAL), (STOPPED, AUTOMATIC), (STOPPED, MANUAL)])

    # Quick move to node3 (manual), asked on node2: the target is set to
    # quickstart, not automatic, and gets its manual mode back.
    mark = len(node3.syslog())
    r = move(node2, "node3", quick=1)
    assert r.returncode == 0 and r.stdout == NOTE, r.stdout + r.stderr
    wait_for(lambda: len(scripts(node3, "start")) == 1, 20, what="start script on node3")
    assert "User %s setting service web on node3 to quickstart mode" % USER in node3.syslog()[mark:]
    assert "setting service web on node3 to automatic" not in node3.syslog()[mark:]
    assert len(scripts(node1, "stop")) == 2
    settled(node2, [(STOPPED, MANUAL), (STOPPED, MANUAL), (RUNNING, MANUAL)])


@pytest.mark.nodes(3)
def test_move_refusals_change_nothing(cluster):
    install(cluster, config_text(nodes=3, services=SERVICES))
    node1, node3 = cluster["node1"], cluster["node3"]
    for host in cluster:
        start_daemon(host)
    wait_all_up(cluster)
    rc, v, r = probe(node3, "action", "auto", "web", "node1", USER, PASSWORD, 5)
    assert rc == 0, r.stdout + r.stderr
    wait_instance(node3, address(1), WEB, state=RUNNING, priority=AUTOMATIC)
    before = modes(node3)
    for target, attempts, password, code in [
            ("node9", 20, PASSWORD, 74),            # no such node: it does not resolve
            ("NODE2", 20, PASSWORD, 83),            # not the name the source reports
            ("node2", 20, "wrong", 19),             # credentials refused by the target
            ("node1", 20, PASSWORD, 79),            # already running there
            (address(1), 20, PASSWORD, 79),
            ("node2", 0, PASSWORD, 55),
            ("node2", 301, PASSWORD, 55),
    ]:
        r = move(node3, target, attempts=attempts, password=password)
        assert r.returncode == code and r.stdout == "rc=%d\n" % code, (target, attempts, password,
                                                                        r.stdout, r.stderr)
    # A service that runs nowhere cannot be moved.
    r = node3.run([PROBE, "move", "db", "node2", USER, PASSWORD, "20", "0", "0"], check=False)
    assert r.returncode == 84 and "Cannot locate service db" in r.stderr, r.stdout + r.stderr
    assert modes(node3) == before
    assert scripts(node1, "stop") == []


@pytest.mark.nodes(3)
def test_move_stops_at_a_node_that_does_not_answer(cluster):
    # node3 is configured but runs no daemon: setting it manual fails, after
    # the source was already set manual; the service keeps running there.
    install(cluster, config_text(nodes=3, services=SERVICES))
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    start_daemon(node2)
    rc, v, r = probe(node2, "action", "auto", "web", "node1", USER, PASSWORD, 5)
    assert rc == 0, r.stdout + r.stderr
    wait_instance(node2, address(1), WEB, state=RUNNING, priority=AUTOMATIC)
    r = move(node2, "node2")
    # The parent's note, then the child's failure: node3 cannot be validated.
    assert r.returncode == 0 and r.stdout == NOTE + "rc=81\n", r.stdout + r.stderr
    assert "Failed to set web to manual on %s" % address(3) in r.stderr
    wait_instance(node2, address(1), WEB, state=RUNNING, priority=MANUAL)
    line = instance_of(raw_records(node2, address(2), "I"), WEB)
    assert line[2:4] == [str(STOPPED), str(MANUAL)]
    assert scripts(node1, "stop") == [] and scripts(node2, "start") == []


def test_move_to_a_blocked_target_times_out_and_leaves_the_nodes_as_changed(cluster):
    services = [("web", "10.195.0.100", "web front", [(n, SERVER_LINES) for n in ("node1", "node2")])]
    install(cluster, config_text(nodes=2, services=services))
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    for action, node in (("auto", "node1"), ("block", "node2")):
        rc, v, r = probe(node1, "action", action, "web", node, USER, PASSWORD, 5)
        assert rc == 0, r.stdout + r.stderr
    wait_instance(node1, address(1), WEB, state=RUNNING, priority=AUTOMATIC)
    wait_for(lambda: instance_of(raw_records(node1, address(2), "I"), WEB)[4] == "0", 10, what="node2 blocked")
    # Two attempts: the target is polled twice, 3 s apart, and never starts.
    r = move(node1, "node2", attempts=2)
    assert r.returncode == 0 and r.stdout == NOTE + "rc=54\n", r.stdout + r.stderr
    assert "QZM-5 failed to verify starting/running status on node2 after 6 second(s)" in r.stderr
    # Source stopped and manual, target automatic but blocked: as the move left them.
    assert len(scripts(node1, "stop")) == 1 and scripts(node2, "start") == []
    assert instance_of(raw_records(node1, address(1), "I"), WEB)[2:4] == [str(STOPPED), str(MANUAL)]
    assert instance_of(raw_records(node1, address(2), "I"), WEB)[2:5] == [str(STOPPED), str(AUTOMATIC), "0"]
