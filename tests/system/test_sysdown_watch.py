"""A sysdown never leaves a service that may still run without its monitor.
On test hosts: web runs on node1 and its stop fails there (broken_unsafe).
A sysdown whose stop fails is given up; one asked while web is broken_unsafe
(`qzmcli sysdown`, SIGTERM) is refused.  node1's daemon goes on watching web
and node2, which still hears it, starts nothing; once the operator repaired
web, the sysdown ends the daemon."""

import os
import signal

from harness import INSTALL_ROOT, wait_for
from test_rollout import starts, stays_up, web_running_on_node1
from apihosts import PASSWORD, USER

CLI = INSTALL_ROOT + "/bin/qzmcli"
BROKEN_UNSAFE_EXIT = 5
REFUSED = "QZM-5 sysdown refused: service web is broken_unsafe on this node and may still run"


def cli(host, *args):
    r = host.run([CLI, "-u", USER, "-p", PASSWORD] + list(args), check=False, timeout=60)
    return r.returncode, r.stdout + r.stderr


def watched(node1, node2, pid):
    """node1's daemon (the same process) answers, web broken_unsafe there;
    node2 never lost node1 and never started web."""
    stays_up(node1, 8)
    assert node1.read_pid_file() == pid
    assert "Lost contact with node1" not in node2.syslog()
    assert starts(node2) == []


def test_a_sysdown_never_leaves_a_service_that_may_still_run_unwatched(cluster):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    node1.stub("qzmexec").exit_code(BROKEN_UNSAFE_EXIT, command="stop")

    # The stop fails on the way: the sysdown is given up.
    assert cli(node1, "sysdown", "node1")[0] == 0
    wait_for(lambda: "QZM-5 sysdown given up: service web is broken_unsafe on this node and may still run"
             in node1.syslog(), 30, what="the sysdown given up")
    assert "sysdown: All services stopped, exiting" not in node1.syslog()
    watched(node1, node2, pid)

    # Asked again while web is broken_unsafe, by request and by signal: refused.
    rc, out = cli(node1, "sysdown", "node1")
    assert rc != 0, out
    wait_for(lambda: node1.syslog().count(REFUSED) == 1, 20, what="the sysdown request refused")
    os.kill(node1.machine_pid(pid), signal.SIGTERM)
    wait_for(lambda: node1.syslog().count(REFUSED) == 2, 20, what="the sysdown signal refused")
    watched(node1, node2, pid)
    assert len([c for c in node1.stub("qzmexec").calls() if c["argv"][:2] == ["stop", "web"]]) == 1

    # Repaired by the operator, web is no longer the daemon's to watch: the
    # sysdown ends it.
    node1.stub("qzmexec").exit_code(0, command="stop")
    assert cli(node1, "repaired", "node1", "web")[0] == 0
    wait_for(lambda: node1.read(INSTALL_ROOT + "/etc/state.node1/web").split()[1] == "1", 20,
             what="web repaired on node1")
    os.kill(node1.machine_pid(pid), signal.SIGTERM)
    wait_for(lambda: "QZM-5 sysdown: All services stopped, exiting." in node1.syslog(), 30, what="the sysdown")
    wait_for(lambda: not node1.machine_pid(pid), 30, what="node1's daemon ended")
