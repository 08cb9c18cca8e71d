"""Restarts on test hosts where the restart program does not do what the
README asks of it, or the world changes while a restart waits: a program
that starts no daemon (saved with CRLF under other #! lines, or one that
just exits), one that leaves a child running in the background, a file
edited while the restart waits or by the program itself, a script that
hangs when a restart is asked, a sysdown while a restart waits, and a
daemon started again after a kill -9 that finds another user on its port.
Whatever happens, the node's services keep one monitor: the running daemon
serves until a new one holds its sockets, or goes on with them."""

import os
import signal

import pytest

from harness import INSTALL_ROOT, wait_for
from test_rollout import (CONFIG, KEY, RUNNING, WEB, address, answers_with, ask, auth, config_text, starts,
                          stays_up, upload, uploaded, web_running_on_node1)
from apihosts import install, start_daemon, wait_all_up, wait_instance
from test_heartbeat_ports import bind_as, bound

PROGRAM = INSTALL_ROOT + "/bin/reconfigure"
README_PROGRAM = "#!/bin/sh\nexec /opt/VNQ/QZM-5/bin/qzmmon \"$@\"\n"
GIVEN_UP = "QZM-5 %s restart failed, going on with the running configuration: "


def roll_out(node2, restart="@LH "):
    """Lock, upload, commit and restart node1 from node2; every step taken."""
    new = config_text(nodes=2, services=WEB, name="updated")
    assert ask(node2, [auth("@LL %s 180" % KEY), upload(new), auth("@LC " + KEY), auth(restart + KEY)]) == \
        ["a", uploaded(new), "a", "a"]
    return new


def stopping(node1):
    """Waits until the cold restart's stop of web runs on node1 (it takes
    4 s): the restart waits for it."""
    node1.stub("qzmexec").wait_calls(1, timeout=20, match=lambda c: c["argv"][:2] == ["stop", "web"])


def kept_web(node1, node2, pid, seconds=8):
    """node1's daemon (the same process) answers for longer than the
    heartbeat time-out, node2 never lost it and never started web."""
    stays_up(node1, seconds)
    assert node1.read_pid_file() == pid
    assert "Lost contact with node1" not in node2.syslog()
    assert starts(node2) == []
    wait_instance(node2, address(1), 0, state=RUNNING)


def port_holders(host, port=1195):
    """{pid: comm} of the host's processes that hold a socket bound to
    `port` (UDP or TCP, either family)."""
    inodes = set()
    for table in ("udp", "udp6", "tcp", "tcp6"):
        text = host.run(["cat", "/proc/net/" + table], check=False).stdout
        for line in text.splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9 and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    holders = {}
    for p in host.processes():
        try:
            for fd in os.listdir("/proc/%d/fd" % p["pid"]):
                link = os.readlink("/proc/%d/fd/%s" % (p["pid"], fd))
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    holders[p["pid"]] = p["comm"]
        except OSError:
            continue
    return holders


def test_restart_program_that_brings_no_daemon_up_leaves_the_daemon_serving(cluster):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    crlf = README_PROGRAM.split("\n", 1)[1].replace("\n", "\r\n")
    shapes = [
        ("README's lines with CRLF under #!/usr/bin/env sh", "#!/usr/bin/env sh\r\n" + crlf),
        ("README's lines with CRLF under #!/bin/sh -e", "#!/bin/sh -e\r\n" + crlf),
        ("README's lines with CRLF under '#!/bin/sh '", "#!/bin/sh \r\n" + crlf),
        ("a program that exits 0 and starts nothing", "#!/bin/sh\nexit 0\n"),
    ]
    for name, text in shapes:
        node1.write(PROGRAM, text, mode=0o755)
        before = node1.syslog().count(GIVEN_UP % "hot")
        roll_out(node2)
        wait_for(lambda: node1.syslog().count(GIVEN_UP % "hot") > before, 30, what="restart given up: " + name)
        assert "no new QZM-5 took the sockets within 3 s" in node1.syslog().rsplit(GIVEN_UP % "hot", 1)[1], name
        kept_web(node1, node2, pid)
        # Still on the file it ran; the roll-out can go on from there. The
        # lock still holds the node's starts, and the CRIT says so.
        assert answers_with(node2, 1, 1, "apitest"), name
        assert "service starts stay held by the update lock" in node1.syslog().rsplit(GIVEN_UP % "hot", 1)[1]
    assert not [c for c in node1.stub("qzmexec").calls() if c["argv"][0] in ("stop", "panic")]
    # Nothing is left for a daemon started by hand later to take over from
    # a restart that did not happen.
    assert not node1.exists(INSTALL_ROOT + "/etc/.restart_instances")


def test_restart_programs_background_child_holds_no_daemon_socket(cluster):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    node1.write(PROGRAM, "#!/bin/sh\nsleep 300 &\nexec /opt/VNQ/QZM-5/bin/qzmmon \"$@\"\n", mode=0o755)
    roll_out(node2)
    wait_for(lambda: answers_with(node2, 1, 1, "updated"), 30, what="node1 restarted on the new file")
    assert node1.read_pid_file() != pid
    assert node1.find("sleep"), "the program's background child runs"
    holders = port_holders(node1)
    assert holders and set(holders.values()) == {"qzmmon"}, holders
    wait_instance(node2, address(1), 0, state=RUNNING)
    assert starts(node2) == []


@pytest.mark.parametrize("when", ["while the restart waits", "by the restart program"])
def test_file_edited_after_the_restart_was_asked_is_checked_again(cluster, when):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    broken = "POLL_TIMEOUT 1\n"
    if when == "while the restart waits":
        # A cold restart waits for the stop of web.
        node1.stub("qzmexec").exit_code(0, command="stop", delay=4)
        reconfigure = node1.stub("reconfigure")
        reconfigure.exec_after(INSTALL_ROOT + "/bin/qzmmon")
        roll_out(node2, "@LR ")
        stopping(node1)
        node1.write(CONFIG, node1.read(CONFIG) + broken)
        kind = "cold"
    else:
        node1.write(PROGRAM, "#!/bin/sh\nprintf '%s' >> %s\nexec /opt/VNQ/QZM-5/bin/qzmmon \"$@\"\n"
                    % (broken.replace("\n", "\\n"), CONFIG), mode=0o755)
        roll_out(node2)
        kind = "hot"
    wait_for(lambda: GIVEN_UP % kind in node1.syslog(), 30, what="the restart given up")
    given_up = node1.syslog().rsplit(GIVEN_UP % kind, 1)[1]
    assert "syntax error: `POLL_TIMEOUT'" in given_up
    # The CRIT says what holds the node's starts (for a cold restart, the
    # services it stopped) and how that ends.
    assert "service starts stay held by the update lock until it is unlocked or runs out" in given_up
    stays_up(node1, 6)
    assert node1.read_pid_file() == pid
    if kind == "cold":
        assert reconfigure.calls() == []
        # Unlocked, the stopped service runs again on one node.
        assert ask(node2, [auth("@LU " + KEY)]) == ["a"]
        wait_for(lambda: len(starts(node1)) + len(starts(node2)) > 1, 60, what="web started again")
    else:
        assert "Lost contact with node1" not in node2.syslog()
        assert starts(node2) == []


def test_restart_asked_while_a_script_runs_is_refused(cluster):
    install(cluster, config_text(nodes=2, services=WEB), mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.stub("qzmexec").exit_code(0, command="start", delay=120)
    node2.stub("qzmexec").exit_code(0, command="start", delay=120)
    start_daemon(node1)
    # Taken before the start script runs; it lapses while web starts.
    assert ask(node2, [auth("@LL %s 15" % KEY)]) == ["a"]
    start_daemon(node2)
    wait_all_up(cluster)
    wait_for(lambda: "Service web is now starting on node1" in node1.syslog(), 60, what="web starting on node1")
    for restart, kind in (("@LH ", "hot"), ("@LR ", "cold")):
        assert ask(node2, [auth(restart + KEY)]) == ["d Service web is starting\n"], restart
        assert "QZM-5 %s restart refused: Service web is starting" % kind in node1.syslog()
    assert ask(node2, [auth("@LU " + KEY)]) == ["a"]


@pytest.mark.parametrize("wait", ["for its stop", "for its new daemon"])
def test_sysdown_during_a_restarts_wait_ends_the_daemon(cluster, wait):
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    reconfigure = node1.stub("reconfigure")
    if wait == "for its stop":
        node1.stub("qzmexec").exit_code(0, command="stop", delay=4)
        reconfigure.exec_after(INSTALL_ROOT + "/bin/qzmmon")
        roll_out(node2, "@LR ")
        stopping(node1)
    else:
        node1.write(PROGRAM, "#!/bin/sh\nsleep 300\n", mode=0o755)
        roll_out(node2)
        wait_for(lambda: node1.find("sleep"), 20, what="the restart program")
    os.kill(node1.machine_pid(pid), signal.SIGTERM)
    wait_for(lambda: "restart dropped: sysdown asked while it waited" in node1.syslog(), 10, what="the drop")
    wait_for(lambda: not node1.find("qzmmon"), 30, what="node1's daemon gone")
    # The syslog sink may write the daemon's last line after it ended.
    wait_for(lambda: "sysdown: All services stopped, exiting." in node1.syslog(), 10, what="the sysdown's line")
    assert [c for c in node1.stub("qzmexec").calls() if c["argv"][:2] == ["stop", "web"]]
    if wait == "for its stop":
        assert reconfigure.calls() == []
    else:
        # The restart program went with the restart.
        assert not node1.find("sleep")


def killed_daemon_finds_its_port_held(cluster, config, hold, port):
    """kill -9 of every process of node1's daemon, which runs web; uid
    65534 binds UDP `port` (hold(node1) gives that binder once it holds
    it) before the daemon is started again. The daemon cannot be heard by
    node2, which takes node1 for lost and starts web: node1's daemon stops
    web first, names the holder and ends, its start failed."""
    old, node1, node2 = web_running_on_node1(cluster, config)
    for pid in node1.find("qzmmon"):
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not node1.find("qzmmon"), 10, what="node1's daemon gone")
    binder = hold(node1)
    respawned = node1.start([INSTALL_ROOT + "/bin/qzmmon"], name="qzmmon")
    assert respawned.wait(60) == 1, respawned.stderr()[-2000:]
    text = respawned.stderr()
    assert "UDP4 port %d is held by pid %d (python3" % (port, binder.ns_pid) in text, text[-2000:]
    assert "stops the services of this node and exits" in text, text[-2000:]
    (stop,) = node1.stub("qzmexec").wait_calls(1, timeout=30, match=lambda c: c["argv"][:2] == ["stop", "web"])
    wait_for(lambda: not node1.find("qzmmon"), 30, what="node1's daemon ended")
    # The syslog sink may write the daemon's last line after it ended.
    wait_for(lambda: "QZM-5 sysdown: All services stopped, exiting." in node1.syslog(), 10, what="the sysdown's line")
    node2.stub("qzmexec").wait_calls(1, timeout=60, match=lambda c: c["argv"][:2] == ["start", "web"])
    # One owner at a time: web was stopped on node1 before node2 started it.
    assert stop["time"] < starts(node2)[0]["time"]
    binder.stop()


def test_daemon_that_cannot_take_its_port_after_a_kill_stops_the_nodes_services(cluster):
    def hold(node1):
        binder = bind_as(node1, 65534, 120, "udp 0.0.0.0 -")
        assert bound(binder, 1) == {"udp 0.0.0.0 -": "bound"}
        return binder
    killed_daemon_finds_its_port_held(cluster, None, hold, 1195)


def test_daemon_started_again_after_a_kill_of_its_parent_alone_keeps_its_services(cluster):
    """kill -9 of node1's daemon process alone: its heartbeat children,
    one of them on port 1195, live on until they find themselves orphaned.
    The daemon started again at once takes the port once they are gone,
    within the peer's time-out, and keeps web; node2 starts nothing."""
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    parent = node1.machine_pid(pid)
    os.kill(parent, signal.SIGKILL)
    wait_for(lambda: parent not in node1.find("qzmmon"), 10, what="node1's daemon process gone")
    assert port_holders(node1), "its children are still there, on its port"
    respawned = node1.start([INSTALL_ROOT + "/bin/qzmmon"], name="qzmmon")
    assert respawned.wait(60) == 0, respawned.stderr()[-2000:]
    wait_for(lambda: node1.read_pid_file() not in (None, pid), 20, what="the new daemon's pid file")
    stays_up(node1, 8)
    assert "is held by pid" not in respawned.stderr()
    assert [c["argv"][:2] for c in node1.stub("qzmexec").calls()] == [["start", "web"]]
    assert "Lost contact with node1" not in node2.syslog()
    assert starts(node2) == []
    wait_instance(node2, address(1), 0, state=RUNNING)


def test_restart_program_whose_loader_is_missing_is_named_so(cluster):
    """A program exec refuses for its missing loader (ENOENT, as for a
    missing file): the daemon stays, and the CRIT does not take the program
    for missing."""
    old, node1, node2 = web_running_on_node1(cluster)
    pid = node1.read_pid_file()
    with open("/bin/true", "rb") as f:
        program = f.read()
    loader = b"ld-linux-x86-64.so.2"
    assert loader in program
    node1.write(PROGRAM, program.replace(loader, b"ld-linux-x86-64.so.9"), mode=0o755)
    roll_out(node2)
    wait_for(lambda: GIVEN_UP % "hot" in node1.syslog(), 30, what="the restart given up")
    assert "%s: No such file or directory (its interpreter or program loader)" % PROGRAM in node1.syslog()
    kept_web(node1, node2, pid)
