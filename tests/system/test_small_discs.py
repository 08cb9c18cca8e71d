"""The daemon on full and read-only file systems: a small tmpfs laid over a
node's etc/state.<node>, etc/, log/ or /run inside its test host and filled
(or remounted read-only). A state file follows the node even when no new
file fits, and no restart believes a state the node has left; an old-layout
state file stays until its new one is written; a pid that cannot be recorded
refuses the start, and the tools say what is wrong with a pid file; a second
daemon is refused while the first holds the node, pid file or not; a script
flooding a full log/ costs the daemon's log one line."""

import os
import re
import signal
import sys

import pytest

from harness import INSTALL_ROOT, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import (PASSWORD, USER, address, config_text, install, probe, raw_records,  # noqa: E402
                      start_daemon, wait_all_up, wait_instance)

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
CLI = INSTALL_ROOT + "/bin/qzmcli"
ETC = INSTALL_ROOT + "/etc"
PID_FILE = "/var/run/qzmmon.pid"
SERVICES = [("web", "10.195.0.100", "web front", [("node1", "INITIMEOUT 3\nRUNTIMEOUT 3\n"),
                                                  ("node2", "INITIMEOUT 3\nRUNTIMEOUT 3\n")])]
STOPPED, RUNNING = 1, 3


def small_disc(host, folder, size="64k"):
    """Lays a tmpfs of `size` over `folder` inside the host, with the folder's
    files copied onto it."""
    host.run(["/bin/sh", "-c", 'set -e; t=$(mktemp -d); cp -a "$1"/. "$t"; '
              'mount -t tmpfs -o size=%s,mode=0755 small "$1"; cp -a "$t"/. "$1"; rm -rf "$t"' % size,
              "sh", folder])


def fill(host, folder):
    host.run(["/bin/sh", "-c", 'dd if=/dev/zero of="$1/.fill" bs=4096 2>/dev/null; true', "sh", folder])
    assert host.run(["/bin/sh", "-c", 'echo x > "$1/.probe"', "sh", folder], check=False).returncode != 0


def in_host(host, path):
    """A file as the host sees it (a mount made inside the host is not seen
    from outside); None when absent."""
    r = host.run(["cat", path], check=False)
    return r.stdout if r.returncode == 0 else None


def saved_state(host, service="web"):
    text = in_host(host, "%s/state.%s/%s" % (ETC, host.name, service))
    return int(text.split()[1]) if text else None


def cli(host, *args):
    r = host.run([CLI] + list(args), timeout=60, check=False)
    return r.returncode, r.stdout, r.stderr


def where(host):
    return cli(host, "locate", "web")[1]


def web_on_node1_then_moved(cluster, etc_fault):
    """web running on node1, then `etc_fault` applied to node1's state
    folder, then web moved to node2 by an operator. Returns node1's daemon
    launcher (its output is the daemon's log)."""
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.write(ETC + "/state.node1/web", "1 1 1\n")
    node2.write(ETC + "/state.node2/web", "0 1 1\n")
    launcher = start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    wait_for(lambda: where(node1) == "node1\n", 60, what="web running on node1")
    assert saved_state(node1) == RUNNING
    small_disc(node1, ETC + "/state.node1")
    etc_fault(node1, ETC + "/state.node1")
    rc, out, err = cli(node1, "-u", USER, "-p", PASSWORD, "move", "web", "node2")
    assert rc == 0, (out, err)
    wait_for(lambda: where(node2) == "node2\n", 60, what="web running on node2")
    wait_instance(node1, address(1), 0, state=STOPPED)
    return launcher


def assert_no_panic(cluster):
    """node1 back, and for a few polls: web runs on node2 alone, node1 holds
    it stopped, nobody panicked it."""
    node1, node2 = cluster["node1"], cluster["node2"]
    wait_all_up(cluster)
    for _ in range(5):   # a split brain shows within a poll or two of the heartbeats
        wait_instance(node2, address(2), 0, state=RUNNING)
        wait_instance(node2, address(1), 0, state=STOPPED)
    for host in cluster:
        panics = [c["argv"] for c in host.stub("qzmexec").calls() if c["argv"][0] == "panic"]
        assert panics == [], (host.name, panics)
    assert where(node1) == "node2\n"


def test_full_state_folder_file_follows_the_node_through_a_kill_and_restart(cluster):
    node1 = cluster["node1"]
    web_on_node1_then_moved(cluster, fill)
    # No new file fits, but the old one is rewritten where it lies.
    wait_for(lambda: saved_state(node1) == STOPPED, 10, what="node1's file saying stopped")
    # kill -9, space freed, a start that believes the files (no -i).
    node1.kill_all(signal.SIGKILL)
    node1.run(["rm", "-f", ETC + "/state.node1/.fill"])
    launcher = node1.start([QZMMON], name="qzmmon")
    assert launcher.wait(15) == 0, launcher.stderr()
    assert_no_panic(cluster)


def read_only(host, folder):
    host.run(["mount", "-o", "remount,ro", folder])


def test_read_only_state_folder_holds_the_hot_restart_until_the_file_follows(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    reconfigure = node1.stub("reconfigure")
    reconfigure.exec_after(QZMMON)
    launcher = web_on_node1_then_moved(cluster, read_only)
    # Nothing can be written: the file still says running, and the daemon
    # says so loudly.
    assert saved_state(node1) == RUNNING
    wait_for(lambda: re.search(r"CRIT: State file of service web does not hold its state here",
                               launcher.stderr()), 10, what="the disagreement at CRIT")

    # A roll-out's hot restart would bring up a daemon that believes the
    # file: refused, and the daemon goes on.
    node2.write("/tmp/new-config", config_text(nodes=2, services=SERVICES, name="rolled"))
    rc, v, r = probe(node2, "config", "node1", USER, PASSWORD, "/tmp/new-config", "hot")
    assert v.get("commit.code") == "0" and v.get("restart.code") not in (None, "0"), r.stdout + r.stderr
    assert reconfigure.calls() == []
    wait_instance(node2, address(1), 0, state=STOPPED)

    # Writable again: the next poll writes the file without any new change;
    # a daemon killed and started again then knows web is not here.
    node1.run(["mount", "-o", "remount,rw", ETC + "/state.node1"])
    wait_for(lambda: saved_state(node1) == STOPPED, 10, what="node1's file rewritten by the poll")
    wait_for(lambda: "State file of service web holds its state (stopped) again" in launcher.stderr(), 10,
             what="the agreement logged")
    # (The committed file goes back first, or node2 would refuse node1's
    # heartbeats for their configuration CRC.)
    node1.write(ETC + "/config", config_text(nodes=2, services=SERVICES))
    node1.kill_all(signal.SIGKILL)
    launcher = node1.start([QZMMON], name="qzmmon")
    assert launcher.wait(15) == 0, launcher.stderr()
    assert_no_panic(cluster)


def test_a_stop_with_a_read_only_state_folder_names_the_file_at_crit(cluster):
    # The file still says running when the operator stops node1's daemon:
    # on its way out the daemon tries once more, then says at CRIT which
    # file is wrong and that the next start needs -i (or the file fixed).
    node1 = cluster["node1"]
    launcher = web_on_node1_then_moved(cluster, read_only)
    assert saved_state(node1) == RUNNING
    os.kill(node1.machine_pid(node1.read_pid_file()), signal.SIGTERM)
    wait_for(lambda: not node1.find("qzmmon"), 30, what="node1's daemon gone")
    assert re.search(r"CRIT: State file %s/state\.node1/web of service web could not be written before exit: "
                     r"it does not say stopped\. Start the next QZM-5 with -i, or make the folder writable and "
                     r"write \"[01] 1 1\" into the file first" % re.escape(ETC), launcher.stderr()), launcher.stderr()
    assert saved_state(node1) == RUNNING


def test_old_layout_file_is_kept_until_the_new_one_is_written(cluster):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1 = cluster["node1"]
    node1.run(["rm", "-f", ETC + "/state.node1/web"])
    node1.write(ETC + "/node1.web", "0 1 0\n")          # manual, stopped, blocked
    small_disc(node1, ETC, size="256k")
    fill(node1, ETC)
    daemon = node1.start([QZMMON, "-n", "-b", "p"], name="qzmmon")
    wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 15, what="poll loop")
    assert "Old state file removed" not in daemon.stderr()
    assert in_host(node1, ETC + "/node1.web") == "0 1 0\n"

    # Space again, and a restart: the operator's block is still there.
    daemon.signal(signal.SIGTERM)
    assert daemon.wait(30) is not None
    node1.run(["rm", "-f", ETC + "/.fill"])
    daemon = node1.start([QZMMON, "-n", "-b", "p"], name="qzmmon")
    wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 15, what="poll loop")
    assert "Old state file removed: %s/node1.web" % ETC in daemon.stderr()
    assert in_host(node1, ETC + "/node1.web") is None
    assert in_host(node1, ETC + "/state.node1/web") == "0 1 0\n"
    line = [f for f in raw_records(node1, address(1), "I")["I"] if f[1] == "0"][0]
    assert line[4] == "0", line                           # still blocked


def test_full_log_folder_costs_one_line_per_script(cluster):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1 = cluster["node1"]
    node1.write(ETC + "/state.node1/web", "1 1 1\n")
    node1.stub("qzmexec").exit_code(0, command="start", output="flood " * 100000)   # 600 kB
    small_disc(node1, INSTALL_ROOT + "/log", size="64k")
    fill(node1, INSTALL_ROOT + "/log")
    daemon = node1.start([QZMMON, "-n", "-i"], name="qzmmon")
    wait_for(lambda: saved_state(node1) == RUNNING, 60, what="web running on node1")
    log = INSTALL_ROOT + "/log/node1.web.start.log"
    lines = [l for l in daemon.stderr().splitlines() if "Can't write %s" % log in l]
    assert len(lines) == 1, lines[:3] + ["... %d lines" % len(lines)]
    assert len([l for l in node1.syslog().splitlines() if "Can't write %s" % log in l]) <= 1


def segments(host):
    """The host's shared-memory segments as ipcs lists them (key, id, owner,
    mode, size, status), without the count of processes attached, which a
    daemon's short-lived children change from one moment to the next."""
    rows = [line.split() for line in host.run(["ipcs", "-m"]).stdout.splitlines() if line.startswith("0x")]
    return [row[:5] + row[6:] for row in rows]


@pytest.mark.parametrize("foreground", [True, False], ids=["foreground", "daemonised"])
def test_second_daemon_is_refused_without_the_pid_file(cluster, foreground):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1 = cluster["node1"]
    if foreground:
        first = node1.start([QZMMON, "-n", "-i"], name="qzmmon")
        wait_for(lambda: "Starting main heartbeat loop" in first.stderr(), 15, what="poll loop")
    else:
        first = start_daemon(node1)
    pid = wait_for(node1.read_pid_file, 10, what="pid file")
    segment = segments(node1)
    assert segment, "no segment made"
    node1.run(["rm", PID_FILE])

    second = node1.start([QZMMON, "-n", "-i"], name="second")
    assert second.wait(30) == 253, second.stderr()
    held = ("shared memory segment key 6969" if foreground else "request port 1195")
    assert ("E0004: monitor process (PID %s) is already running!\nE0004: It holds %s; stop it before "
            "starting another.\n" % (pid if foreground else "unknown", held)) in second.stderr()
    # The first daemon's segment is untouched and it still answers.
    assert segments(node1) == segment
    assert raw_records(node1, address(1), "C")["C"]

    # kill -9 of the daemon alone: its children stay attached to the
    # segment for a while, and a new start must still go through.
    os.kill(node1.machine_pid(pid), signal.SIGKILL)
    wait_for(lambda: node1.machine_pid(pid) is None, 10, what="daemon gone")
    third = node1.start([QZMMON, "-n", "-i"], name="third")
    wait_for(lambda: "Starting main heartbeat loop" in third.stderr(), 15, what="poll loop after kill -9")
    assert third.running()


def test_full_run_folder_refuses_the_start_and_tools_name_a_bad_pid_file(cluster):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1 = cluster["node1"]
    small_disc(node1, "/run", size="64k")
    fill(node1, "/run")
    daemon = node1.start([QZMMON, "-n", "-i"], name="qzmmon")
    assert daemon.wait(30) == 254, daemon.stderr()
    assert ("W0002: warning, failed to write the pid to lock file `%s' (No space left on device)\n"
            % PID_FILE) in daemon.stderr()

    # Room again: the daemon runs; then its pid file is emptied or names
    # another process behind its back.
    node1.run(["rm", "-f", "/run/.fill"])
    daemon = node1.start([QZMMON, "-n", "-i"], name="qzmmon")
    wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 15, what="poll loop")
    pid = int(wait_for(lambda: in_host(node1, PID_FILE), 10, what="pid file"))
    assert cli(node1, "isrunning") == (0, "", "")
    node1.run(["truncate", "-s", "0", PID_FILE])
    rc, out, err = cli(node1, "isrunning")
    assert rc == 12 and "no process id found in %s" % PID_FILE in err, (rc, out, err)
    second = node1.start([QZMMON, "-n", "-i"], name="second")
    assert second.wait(30) == 253, second.stderr()
    assert "E0004: monitor process (PID %d) is already running!\n" % pid in second.stderr()
    bystander = node1.start(["sleep", "300"], name="bystander")
    ns_pid = wait_for(lambda: [p["ns_pid"] for p in node1.processes() if p["comm"] == "sleep"], 10,
                      what="bystander")[0]
    node1.run(["/bin/sh", "-c", 'echo %d > %s' % (ns_pid, PID_FILE)])
    rc, out, err = cli(node1, "isrunning")
    assert rc == 12 and "process %d named in %s is sleep, not qzmmon" % (ns_pid, PID_FILE) in err, (rc, out, err)
    bystander.kill()
