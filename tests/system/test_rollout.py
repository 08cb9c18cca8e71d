"""Rolling a configuration out on test hosts as an operator does, with the
update requests sent by the tests' own protocol client: an upload that the
daemon's time-out ends, restarts the daemon could not come back from (no
runnable bin/reconfigure, one that exec refuses, a file it would refuse, a
new bin/qzmmon that refuses it), a restart sent without the lock, a service
added by a live roll-out with hot restarts (also through a restart program
that daemonises), a cold restart asked for in the poll of a hot one, a hot
restart asked while a script runs as a heartbeat child ends, children the
daemon leaves behind at its exec (request children a client holds, a
notifier that does not return), and restarts while a local user races for
the daemon's shared-memory keys or runs a qzmmon under the segment
creator's pid.
Each step that cannot be carried out safely is refused before anything
changes, a restart that fails leaves the daemon running, and no service
ends up with two owners or none."""

import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from harness import INSTALL_ROOT, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PROTO = os.path.join(SOURCE, "tests", "proto", "qzmproto.py")
sys.path.insert(0, os.path.dirname(PROTO))
sys.path.insert(0, os.path.join(SOURCE, "qzmapi", "tests", "system"))

import qzmproto  # noqa: E402
from services_helpers import ask as proto_ask  # noqa: E402
from apihosts import (PASSWORD, QZMMON, USER, address, config_text, install, probe, raw_records,  # noqa: E402
                      start_daemon, wait_all_up, wait_instance)

CONFIG = INSTALL_ROOT + "/etc/config"
KEY = "rollout-test-key-0123456789"
OTHER_KEY = "someone-else-key-0123456789"
STOPPED, RUNNING, BROKEN_UNSAFE = 1, 3, 9
WEB = [("web", "10.195.0.100", "web front", ["node1", "node2"])]

with open(PROTO) as _f:
    _PROTO_SOURCE = _f.read()


def ask(host, requests, target=address(1)):
    """Runs the requests through the protocol client inside `host`."""
    return proto_ask(host, requests, target)


def auth(line, **extra):
    return dict(line=line, user=USER, password=PASSWORD, **extra)


def upload(text, key=KEY):
    return auth("@LN %s %d %x" % (key, len(text), qzmproto.crc16(text.encode())), data=text)


def uploaded(text):
    return "a %d bytes written to %s.new\n" % (len(text), CONFIG)


def etc_names(host):
    return sorted(n for n in os.listdir(host.path(INSTALL_ROOT + "/etc")) if "config" in n)


def starts(host, service="web"):
    return [c for c in host.stub("qzmexec").calls() if c["argv"][:2] == ["start", service]]


def stays_up(host, seconds):
    """The daemon answers for `seconds` (a daemon that went on to replace
    itself or exit stops answering within POLL_TIME + 1 seconds)."""
    pid = host.read_pid_file()
    answered = []

    def long_enough():
        assert raw_records(host, address(int(host.name[4:])), "C")["C"]
        answered.append(1)
        return len(answered) >= seconds * 2

    wait_for(long_enough, seconds * 10, interval=0.5, what="%s answering" % host.name)
    assert host.read_pid_file() == pid


def answers_with(host, n, field, value):
    """Whether node n's C record has `value` in `field` (false while the
    daemon replaces itself and nothing listens)."""
    try:
        return raw_records(host, address(n), "C")["C"][0][field] == value
    except subprocess.CalledProcessError:
        return False


def web_running_on_node1(cluster, old=None):
    """Two nodes, web automatic on both and running on node1 (on the file
    given, else a plain one)."""
    old = old or config_text(nodes=2, services=WEB)
    install(cluster, old, mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    wait_instance(node2, address(1), 0, state=RUNNING)
    return old, node1, node2


_DRIP = r"""
import socket, time
host, line, user, password = sys.argv[1:5]
s = socket.create_connection((host, PORT), 10)
salt = int(read_greeting(s)[:8], 16)
s.sendall(build_message(salt, line, user, password, data=b"#" * 100))
s.settimeout(0.5)
reply, started = b"", time.time()
# One byte at a time, each well inside the daemon's wait for the next part,
# until the daemon ends the request child and with it the connection.
try:
    while time.time() - started < 100:
        try:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        except socket.timeout:
            s.sendall(b"#")
except OSError:
    pass
sys.stdout.write(json.dumps({"reply": reply.decode("latin-1"), "seconds": time.time() - started}))
"""


def test_upload_that_the_daemons_time_out_ends_leaves_nothing_to_commit(cluster):
    old = config_text(nodes=2, services=WEB)
    install(cluster, old)
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    assert ask(node2, [auth("@LL %s 120" % KEY)]) == ["a"]
    script = _PROTO_SOURCE.replace('if __name__ == "__main__":\n    main()', "") + _DRIP
    line = "@LN %s 4096 ffff" % KEY
    out = node2.run(["/usr/bin/python3", "-c", script, address(1), line, USER, PASSWORD], timeout=150)
    result = json.loads(out.stdout)
    # The request child was ended while it received: no reply came.
    assert result["reply"] == "", result
    assert not node1.exists(CONFIG + ".new")
    assert ask(node2, [auth("@LC " + KEY)]) == ["d No such file or directory\n"]
    assert node1.read(CONFIG) == old
    assert etc_names(node1) == ["config"]


@pytest.mark.parametrize("spoil", ["missing", "not executable"])
def test_restart_without_a_runnable_restart_program_is_refused(cluster, spoil):
    old, node1, node2 = web_running_on_node1(cluster)
    new = config_text(nodes=2, services=WEB, name="updated")
    assert ask(node2, [auth("@LL %s 120" % KEY), upload(new), auth("@LC " + KEY)]) == ["a", uploaded(new), "a"]
    program = node1.path(INSTALL_ROOT + "/bin/reconfigure")
    if spoil == "missing":
        os.remove(program)
        reason = "%s/bin/reconfigure: No such file or directory" % INSTALL_ROOT
    else:
        os.chmod(program, 0o644)
        reason = "%s/bin/reconfigure: Permission denied" % INSTALL_ROOT
    files = {n: node1.read(INSTALL_ROOT + "/etc/" + n) for n in etc_names(node1)}
    # Without the lock first: refused before any file is touched.
    assert ask(node2, [auth("@LH " + OTHER_KEY), auth("@LR " + OTHER_KEY)]) == ["m %s\n" % USER] * 2
    assert ask(node2, [auth("@LH " + KEY), auth("@LR " + KEY)]) == ["d %s\n" % reason] * 2
    assert {n: node1.read(INSTALL_ROOT + "/etc/" + n) for n in etc_names(node1)} == files
    assert "QZM-5 hot restart refused: %s" % reason in node1.syslog()
    assert "QZM-5 cold restart refused: %s" % reason in node1.syslog()
    stays_up(node1, 6)
    # Nothing stopped, nothing taken over.
    assert not [c for c in node1.stub("qzmexec").calls() if c["argv"][0] == "stop"]
    assert starts(node2) == []
    wait_instance(node2, address(1), 0, state=RUNNING)
    # The holder still backs out to the file the daemon runs.
    assert ask(node2, [auth("@LB " + KEY), auth("@LU " + KEY)]) == ["a", "a"]
    assert node1.read(CONFIG) == old


def test_restart_onto_a_file_the_daemon_would_refuse_is_refused(cluster):
    old, node1, node2 = web_running_on_node1(cluster)
    reconfigure = node1.stub("reconfigure")
    cases = [
        ("unknown keyword", old.replace("POLL_TIME 1\n", "POLL_TIME 1\nPOLL_TIMEOUT 1\n"),
         "%s:4: syntax error: `POLL_TIMEOUT'" % CONFIG),
        ("typo in a machine list", old.replace("SERVER node2\n", "SERVER nod2\n"),
         "SERVER reference to unknown machine: `nod2'"),
    ]
    assert ask(node2, [auth("@LL %s 180" % KEY)]) == ["a"]
    for name, text, error in cases:
        # The commit refuses it already; the file stays where it was sent.
        replies = ask(node2, [upload(text), auth("@LC " + KEY)])
        assert replies[0] == uploaded(text), name
        assert replies[1].startswith("d ") and error.split(": ", 1)[-1] in replies[1], (name, replies)
        assert node1.read(CONFIG) == old
        # Put in place by hand, the restart refuses it with the first error.
        node1.write(CONFIG, text)
        for restart in ("@LH ", "@LR "):
            (reply,) = ask(node2, [auth(restart + KEY)])
            assert reply.startswith("d ") and error in reply, (name, reply)
        assert "restart refused: " in node1.syslog()
        node1.write(CONFIG, old)
    stays_up(node1, 6)
    assert reconfigure.calls() == []
    assert starts(node2) == []
    assert not [c for c in node1.stub("qzmexec").calls() if c["argv"][0] == "stop"]
    wait_instance(node2, address(1), 0, state=RUNNING)


def test_two_operators_lose_neither_the_committed_nor_the_running_file(cluster):
    running = config_text(nodes=2, services=WEB)
    install(cluster, running)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
    start_daemon(node1)
    x, y = (config_text(nodes=2, services=WEB, name=n) for n in ("operator_a", "operator_b"))
    b_key = OTHER_KEY

    def a_commits_and_leaves():
        # A's restart never comes (client killed, restart refused): the
        # committed file stays in etc/config, the running one beside it.
        assert ask(node2, [auth("@LL " + KEY), upload(x), auth("@LC " + KEY), auth("@LU " + KEY)]) == \
            ["a", uploaded(x), "a", "a"]

    # B abandons his own upload with a back-out: the daemon's file is back,
    # A's file is kept.
    a_commits_and_leaves()
    assert ask(node2, [auth("@LL " + b_key), upload(y, b_key), auth("@LB " + b_key), auth("@LU " + b_key)]) == \
        ["a", uploaded(y), "a", "a"]
    assert node1.read(CONFIG) == running
    assert node1.read(CONFIG + ".old.0") == x

    # B commits over A's file and restarts: generation 0 is the file that
    # ran, A's file beneath it.
    a_commits_and_leaves()
    assert ask(node2, [auth("@LL " + b_key), upload(y, b_key), auth("@LC " + b_key), auth("@LH " + b_key)]) == \
        ["a", uploaded(y), "a", "a"]
    node1.stub("reconfigure").wait_calls(1, timeout=30)
    assert node1.read(CONFIG) == y
    assert [node1.read(CONFIG + ".old.%d" % g) for g in range(3)] == [running, x, x]
    assert not node1.exists(CONFIG + ".active")
    wait_for(lambda: answers_with(node2, 1, 1, "operator_b"), 30, what="node1 restarted on B's file")


@pytest.mark.nodes(3)
def test_service_added_by_a_live_roll_out_starts_stopped_and_manual(cluster):
    nodes = ["node1", "node2", "node3"]
    old = config_text(nodes=3, services=[("db", "10.195.0.100", "database", nodes)])
    install(cluster, old, mode=1)
    for name in nodes:
        cluster[name].stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
        start_daemon(cluster[name])
    wait_all_up(cluster)
    wait_instance(cluster["node2"], address(1), 0, state=RUNNING)
    new = config_text(nodes=3, services=[("db", "10.195.0.100", "database", nodes),
                                         ("nfs", "10.195.0.101", "file service", nodes)])
    crc = "%x" % qzmproto.crc16(new.encode())
    for n, name in enumerate(nodes, 1):
        replies = ask(cluster["node1"], [auth("@LL " + KEY), upload(new), auth("@LC " + KEY), auth("@LH " + KEY)],
                      target=address(n))
        assert replies == ["a", uploaded(new), "a", "a"], (name, replies)
        wait_for(lambda: answers_with(cluster["node1"], n, 4, crc), 30, what="%s restarted on the new file" % name)
    # nfs on every node: stopped and manual, as a service that never ran;
    # db untouched where it ran.
    for n in range(1, 4):
        wait_instance(cluster["node1"], address(n), 1, state=STOPPED, priority=0)
    for _ in range(3):
        stays_up(cluster["node3"], 2)
        for n in range(1, 4):
            instances = raw_records(cluster["node1"], address(n), "I")["I"]
            assert all(line[2] != str(BROKEN_UNSAFE) for line in instances), (n, instances)
    wait_instance(cluster["node2"], address(1), 0, state=RUNNING)
    for name in nodes:
        calls = cluster[name].stub("qzmexec").calls()
        assert not [c for c in calls if c["argv"][0] in ("panic", "stop") or c["argv"][1:2] == ["nfs"]], \
            (name, calls)
    assert len(starts(cluster["node1"], "db")) == 1


def test_hand_over_left_in_an_operators_shell_is_not_trusted(cluster):
    """A start by hand from a shell that still holds the variable of an
    earlier restart: the daemon did not set it for itself, so a missing state
    file of a service stays broken_unsafe; taken for a service added by a
    roll-out it would start stopped while the service may run (two owners)."""
    install(cluster, config_text(nodes=2, services=WEB), mode=1)
    node1 = cluster["node1"]
    os.remove(node1.path(INSTALL_ROOT + "/etc/state.node1/web"))
    boot = node1.run(["cat", "/proc/sys/kernel/random/boot_id"]).stdout.strip()
    stale = "exec %s 5 1234\n1 db\n" % boot
    launcher = node1.start([QZMMON], name="qzmmon", env={"QZM_RESTART_INSTANCES": stale})
    assert launcher.wait(15) == 0, launcher.stderr()
    wait_for(lambda: "Service web is now broken_unsafe on node1" in launcher.stderr(), 20,
             what="web broken_unsafe on node1")
    assert "is new to" not in launcher.stderr()
    assert "QZM_RESTART_INSTANCES ignored" in launcher.stderr()


def test_restart_and_commit_check_with_the_program_the_restart_runs(cluster):
    """After a binary upgrade the running image is the old one: the file is
    checked with bin/qzmmon, which the restart and the next boot run."""
    old, node1, node2 = web_running_on_node1(cluster)
    reconfigure = node1.stub("reconfigure")
    reconfigure.exec_after(INSTALL_ROOT + "/bin/qzmmon")
    new = config_text(nodes=2, services=WEB, name="updated")
    assert ask(node2, [auth("@LL %s 180" % KEY), upload(new), auth("@LC " + KEY)]) == ["a", uploaded(new), "a"]
    qzmmon = INSTALL_ROOT + "/bin/qzmmon"
    # The upgrade replaces bin/qzmmon; the daemon goes on in the old image.
    node1.run(["umount", "--lazy", qzmmon])
    cases = [
        ("refuses the file", "#!/bin/sh\necho 'E0013: exiting due to error in config file %s'\nexit 1\n" % CONFIG,
         "E0013: exiting due to error in config file %s" % CONFIG),
        ("cannot start", "", "can't run the configuration check %s: Exec format error" % qzmmon),
    ]
    for name, text, reason in cases:
        node1.write(qzmmon, text, mode=0o755)
        for restart in ("@LH ", "@LR "):
            assert ask(node2, [auth(restart + KEY)]) == ["d %s\n" % reason], (name, restart)
        replies = ask(node2, [upload(new), auth("@LC " + KEY)])
        assert replies == [uploaded(new), "d %s\n" % reason], (name, replies)
    stays_up(node1, 4)
    assert reconfigure.calls() == []
    assert not [c for c in node1.stub("qzmexec").calls() if c["argv"][0] == "stop"]
    assert starts(node2) == []
    wait_instance(node2, address(1), 0, state=RUNNING)


def test_restart_program_that_exec_refuses_never_ends_the_daemon(cluster):
    """bin/reconfigure is a regular 0755 file that exec refuses: refused
    before the OK where the check can see it, and where it cannot (a
    damaged program) the exec fails and the daemon stays, web monitored."""
    old, node1, node2 = web_running_on_node1(cluster)
    new = config_text(nodes=2, services=WEB, name="updated")
    assert ask(node2, [auth("@LL %s 180" % KEY), upload(new), auth("@LC " + KEY)]) == ["a", uploaded(new), "a"]
    program = INSTALL_ROOT + "/bin/reconfigure"
    readme = "#!/bin/sh\nexec /opt/VNQ/QZM-5/bin/qzmmon \"$@\"\n"
    cases = [
        ("empty", "", "Exec format error (an empty file)"),
        ("README's lines saved with CRLF", readme.replace("\n", "\r\n"),
         "interpreter /bin/sh\\r: No such file or directory"),
        ("interpreter that does not exist", readme.replace("/bin/sh", "/usr/local/bin/qzmsh"),
         "interpreter /usr/local/bin/qzmsh: No such file or directory"),
    ]
    for name, text, reason in cases:
        node1.write(program, text, mode=0o755)
        for restart in ("@LH ", "@LR "):
            assert ask(node2, [auth(restart + KEY)]) == ["d %s: %s\n" % (program, reason)], (name, restart)
    pid = node1.read_pid_file()
    node1.write(program, b"\x7fELF" + bytes(60), mode=0o755)
    assert ask(node2, [auth("@LH " + KEY)]) == ["a"]
    wait_for(lambda: "QZM-5 cold HOT execv() failed: Exec format error" in node1.syslog(), 20,
             what="the failed exec on node1")
    # Longer than the heartbeat timeout: the heartbeats go on through the
    # sockets opened again, so node2 never lost node1.
    stays_up(node1, 8)
    assert "QZM-5 hot restart failed, going on with the running configuration: %s: Exec format error" % program \
        in node1.syslog()
    assert node1.read_pid_file() == pid
    assert "Lost contact with node1" not in node2.syslog()
    wait_instance(node2, address(1), 0, state=RUNNING)
    assert starts(node2) == []
    assert not [c for c in node1.stub("qzmexec").calls() if c["argv"][0] == "stop"]
    # The daemon holds what a restart needs (the pid lock among it): with a
    # program that runs, the restart it could not make goes through.
    reconfigure = node1.stub("reconfigure")
    reconfigure.install(node1.path(INSTALL_ROOT + "/bin"))
    reconfigure.exec_after(INSTALL_ROOT + "/bin/qzmmon")
    assert ask(node2, [auth("@LH " + KEY)]) == ["a"]
    wait_for(lambda: answers_with(node2, 1, 1, "updated"), 30, what="node1 restarted on the new file")
    wait_instance(node2, address(1), 0, state=RUNNING)
    assert starts(node2) == []


def test_service_added_by_a_roll_out_is_new_whatever_shape_the_restart_program_has(cluster):
    """bin/reconfigure as a helper that daemonises: qzmmon starts one fork
    away, once the helper has gone. The service the roll-out adds still
    starts stopped and manual on both nodes, never broken_unsafe (active on
    both at once, which each takes for split brain and panics)."""
    nodes = ["node1", "node2"]
    old = config_text(nodes=2, services=[("db", "10.195.0.100", "database", nodes)])
    install(cluster, old, mode=1)
    helper = ("#!/bin/sh\nQZM_BIN=/opt/VNQ/QZM-5/bin\n"
              "(sleep 0.5; exec \"$QZM_BIN/qzmmon\" \"$@\") </dev/null &\n")
    for name in nodes:
        cluster[name].write(INSTALL_ROOT + "/bin/reconfigure", helper, mode=0o755)
        start_daemon(cluster[name])
    wait_all_up(cluster)
    wait_instance(cluster["node2"], address(1), 0, state=RUNNING)
    new = config_text(nodes=2, services=[("db", "10.195.0.100", "database", nodes),
                                         ("nfs", "10.195.0.101", "file service", nodes)])
    crc = "%x" % qzmproto.crc16(new.encode())
    for n, name in enumerate(nodes, 1):
        replies = ask(cluster["node2"], [auth("@LL " + KEY), upload(new), auth("@LC " + KEY), auth("@LH " + KEY)],
                      target=address(n))
        assert replies == ["a", uploaded(new), "a", "a"], (name, replies)
        wait_for(lambda: answers_with(cluster["node2"], n, 4, crc), 30, what="%s restarted on the new file" % name)
    for n in (1, 2):
        wait_instance(cluster["node2"], address(n), 1, state=STOPPED, priority=0)
    for _ in range(3):
        stays_up(cluster["node2"], 2)
        for n in (1, 2):
            instances = raw_records(cluster["node2"], address(n), "I")["I"]
            assert all(line[2] != str(BROKEN_UNSAFE) for line in instances), (n, instances)
    wait_instance(cluster["node2"], address(1), 0, state=RUNNING)
    for name in nodes:
        calls = cluster[name].stub("qzmexec").calls()
        assert not [c for c in calls if c["argv"][0] in ("panic", "stop") or c["argv"][1:2] == ["nfs"]], \
            (name, calls)
        assert "hand-over missing" not in cluster[name].syslog()
    assert len(starts(cluster["node1"], "db")) == 1


_ONE_POLL = r"""
import os, time
host, user, password = sys.argv[1:4]
connections = []
# Each request child is forked and waiting before the daemon is stopped.
for line in sys.argv[4:]:
    s = socket.create_connection((host, PORT), 10)
    s.settimeout(30)
    connections.append((s, int(read_greeting(s)[:8], 16), line))
open("/tmp/requests-ready", "w").close()
while not os.path.exists("/tmp/requests-go"):
    time.sleep(0.02)
replies = []
for s, salt, line in connections:
    s.sendall(build_message(salt, line, user, password))
    replies.append(read_all(s).decode("latin-1"))
sys.stdout.write(json.dumps(replies))
"""


def test_cold_restart_asked_for_in_the_poll_of_a_hot_one_waits_for_its_stop(cluster):
    """@LH, then @LR before the daemon acted on the first: the cold restart
    is carried out once web's stop script has ended, and web comes back
    (stopped and automatic, then started again) rather than broken_unsafe."""
    old, node1, node2 = web_running_on_node1(cluster)
    reconfigure = node1.stub("reconfigure")
    reconfigure.exec_after(INSTALL_ROOT + "/bin/qzmmon")
    node1.stub("qzmexec").exit_code(0, command="stop", delay=4)
    assert ask(node2, [auth("@LL %s 120" % KEY)]) == ["a"]
    script = _PROTO_SOURCE.replace('if __name__ == "__main__":\n    main()', "") + _ONE_POLL
    sender = node2.start(["/usr/bin/python3", "-c", script, address(1), USER, PASSWORD, "@LH " + KEY, "@LR " + KEY],
                         name="one-poll")
    wait_for(lambda: node2.exists("/tmp/requests-ready"), 20, what="both request children forked")
    # Both requests land while the daemon stands still: within one poll.
    daemon = node1.read_pid_file()
    node1.run(["kill", "-STOP", str(daemon)])
    try:
        node2.write("/tmp/requests-go", "")
        assert sender.wait(30) == 0, sender.stderr()
    finally:
        node1.run(["kill", "-CONT", str(daemon)])
    assert json.loads(sender.stdout()) == ["a", "a"]
    reconfigure.wait_calls(1, timeout=40)
    log = node1.syslog()
    stopped = log.find("Service web stop scripts succeeded")
    assert 0 <= stopped < log.find("QZM-5 cold restart: All services stopped."), log
    assert re.search(r"QZM-5 cold restart waits: service web is (running|stopping)\n", log), log
    wait_for(lambda: len(starts(node1)) == 2, 60, what="web started again on node1")
    wait_instance(node2, address(1), 0, state=RUNNING)
    assert "Service web is now broken_unsafe" not in node1.syslog()



def test_hot_restart_asked_while_a_script_runs_is_refused_and_a_lost_heartbeat_child_forked_again(cluster):
    """While db's start script runs, a hot restart is refused and the daemon
    goes on monitoring web, which runs: a network heartbeat child that ends
    meanwhile (killed, out of memory) is forked again at the next poll, so
    node2 never loses node1 and never starts web beside it. Once db runs,
    the restart goes through."""
    nodes = ["node1", "node2"]
    install(cluster, config_text(nodes=2, services=WEB + [("db", "10.195.0.101", "database", nodes)]), mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.stub("reconfigure").exec_after(QZMMON)
    node1.stub("qzmexec").exit_code(0, command="start", service="db", delay=12)
    start_daemon(node1)
    start_daemon(node2)
    # A lock taken before any script runs holds the starts back until it
    # expires; its holder may still restart, by then while db starts.
    assert ask(node2, [auth("@LL " + KEY)]) == ["a"]
    node1.stub("qzmexec").wait_calls(1, timeout=40, match=lambda c: c["argv"][:2] == ["start", "db"])
    # Asked while db starts, the restart is refused, naming it: answered as
    # taken, it would wait for as long as the script takes.
    (refused,) = ask(node2, [auth("@LH " + KEY)])
    assert re.fullmatch(r"d Service (web|db) is starting\n", refused), refused
    forked = re.compile(r"network heartbeat process \(re\)started, pid = (\d+)")
    child = int(forked.findall(node1.syslog())[-1])
    os.kill(node1.machine_pid(child), 9)
    # Past node2's heartbeat time-out (6 s) and a poll, with db still starting.
    time.sleep(9)
    assert "Lost contact with node1" not in node2.syslog()
    assert forked.findall(node1.syslog())[-1] != str(child)
    wait_instance(node2, address(1), 1, state=RUNNING)
    assert ask(node2, [auth("@LH " + KEY)]) == ["a"]
    wait_for(lambda: node1.syslog().count("Starting main heartbeat loop") == 2, 30,
             what="node1 restarted once db's start ended")
    wait_instance(node2, address(1), 0, state=RUNNING)
    assert starts(node2) == [] and starts(node2, "db") == []



# Any host that reaches the request port, without credentials: info requests
# whose replies (letters repeated, some 60 KB) it never reads, with a receive
# buffer too small to take them, so each request child stays in its send.
UNREAD_REPLIES = r"""
import socket, sys, time
held = []
for _ in range(3):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    s.connect((sys.argv[1], 1195))
    s.recv(9)
    s.sendall(b"C" + b"CNHSIBT" * 170 + b"\n")
    held.append(s)
print("sent", flush=True)
time.sleep(300)
"""


@pytest.mark.parametrize("holder", ["replies a client does not read", "a notifier program that does not return"])
def test_children_the_daemon_leaves_behind_do_not_hold_a_hot_restart(cluster, holder):
    """Children of the daemon still running when it replaces itself (request
    children a client holds in their send, the notifier child waiting for
    its program) stay attached to the segment: the new daemon must not wait
    for them (its whole wait is longer than node2's heartbeat time-out, and
    node2 would start web with its short take-over time beside node1)."""
    install(cluster, config_text(nodes=2, services=WEB).replace("TIMEOUT 20", "TIMEOUT 3"), mode=1)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.stub("reconfigure").exec_after(QZMMON)
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    wait_instance(node2, address(1), 0, state=RUNNING)
    unread = None
    if holder.startswith("replies"):
        unread = node2.start(["/usr/bin/python3", "-c", UNREAD_REPLIES, address(1)], name="unread")
        wait_for(lambda: unread.stdout() == "sent\n", 10, what="the replies left unread")
    else:
        node1.stub("report_injector").exit_code(0, delay=60)
    try:
        assert ask(node2, [auth("@LL " + KEY), auth("@LH " + KEY)]) == ["a", "a"]
        wait_for(lambda: node1.syslog().count("Starting main heartbeat loop") == 2, 30, what="node1 restarted")
        # Past node2's heartbeat time-out (6 s) from the restart on.
        stays_up(node1, 5)
    finally:
        if unread:
            unread.kill()
    assert "Lost contact with node1" not in node2.syslog()
    wait_instance(node2, address(1), 0, state=RUNNING)
    assert starts(node2) == []

# A local user's loop creating the daemon's shared-memory keys, open to all,
# as fast as it can; it says when it got one.
RACER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
keys = [int(k) for k in sys.argv[1:]]
while True:
    for key in keys:
        if libc.shmget(key, 4096, 0o3666) >= 0:   # IPC_CREAT | IPC_EXCL
            print("won", key, flush=True)
"""

# web runs on node1 behind a tagged interface, so node1 has both segments
# (6969, and 1195 for the interface monitor). A heartbeat time-out of 15 s
# keeps node2 waiting through a restart under load: what is checked is that
# node1 is back each time, not how fast.
RACED = """\
CLUSTER_NAME apitest
CLUSTER_DESCRIPTION "api tests"
POLL_TIME 1
HEARTBEAT_TIMEOUT 15
IPDEVICE_MONITOR 3,2
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE web 10.195.0.100 / 24 "web front"
INITIMEOUT 3
RUNTIMEOUT 3
SERVER node1
IPDEVICE svc0
SERVER node2
IPDEVICE none
"""


def test_restarts_under_local_users_racing_for_the_segment_keys(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.run(["ip", "link", "add", "svc0", "type", "veth", "peer", "name", "svc0p"])
    node1.run(["ip", "link", "set", "svc0", "up"])
    node1.run(["ip", "link", "set", "svc0p", "up"])
    install(cluster, RACED, mode=1)
    reconfigure = node1.stub("reconfigure")
    reconfigure.exec_after(QZMMON)
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    wait_instance(node2, address(1), 0, state=RUNNING)
    segments = [l.split()[0] for l in node1.run(["ipcs", "-m"]).stdout.splitlines() if l.startswith("0x")]
    assert sorted(segments) == ["0x000004ab", "0x00001b39"], segments
    racers = [node1.start(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                           "-c", RACER, "6969", "1195"], name="racer") for _ in range(8)]

    def back_after(old_pid):
        # A new daemon, answering, with web still running under it, whose
        # heartbeats node2 takes in (only then is the next restart one that
        # node2 can tell from a lost node1).
        wait_for(lambda: node1.read_pid_file() not in (None, old_pid), 30, what="node1's new daemon")
        wait_for(lambda: answers_with(node2, 1, 1, "apitest"), 30, what="node1 answering")
        wait_instance(node2, address(1), 0, state=RUNNING)
        for r in racers:
            r.pause()  # the machine is shared; they race again at the next restart
        since = int(time.time())

        def heard():
            (link,) = raw_records(node2, address(2), "H")["H"]
            return link[2] == "Up" and int(link[4]) > since
        wait_for(heard, 30, what="node1's new heartbeats taken in by node2")

    try:
        for restart in range(10):
            pid = node1.read_pid_file()
            for r in racers:
                r.resume()
            if restart == 5:
                # Killed: its children stay on the segments a few seconds.
                os.kill(node1.machine_pid(pid), 9)
                wait_for(lambda: node1.machine_pid(pid) is None, 10, what="daemon gone")
                launcher = node1.start([QZMMON], name="qzmmon")
                assert launcher.wait(40) == 0, launcher.stderr()
            else:
                assert ask(node2, [auth("@LL " + KEY), upload(RACED), auth("@LC " + KEY), auth("@LH " + KEY)]) \
                    == ["a", uploaded(RACED), "a", "a"], restart
            back_after(pid)
            if restart == 0:
                # The lock went with the daemon that held it: its holder has
                # nothing to give back, and anyone may lock at once.
                assert ask(node2, [auth("@LU " + KEY), auth("@LL " + OTHER_KEY), auth("@LU " + OTHER_KEY)]) == \
                    ["m", "a", "a"]
    finally:
        for r in racers:
            r.resume()  # a stopped program cannot be ended
    assert len(reconfigure.calls()) == 9
    # No loop ever got a key, and every one raced to the end.
    assert [r.stdout() for r in racers] == [""] * 8
    for r in racers:
        assert r.running(), r.stderr()
        r.kill()
    # web ran on node1 all along: started once, never stopped, never
    # started on node2.
    assert [c["argv"][0] for c in node1.stub("qzmexec").calls()] == ["start"]
    assert starts(node2) == []


# A local user's stream of event requests, which anyone may send: each keeps
# a request child of the daemon (attached to its segment) for 5 s.
EVENT_REQUESTS = r"""
import socket, sys, time
held = []
while True:
    try:
        s = socket.create_connection((sys.argv[1], 1195), 2)
        s.recv(9)
        s.sendall(b"R\n")
        held = held[-20:] + [s]
    except OSError:
        pass
    time.sleep(0.3)
"""

# Starts the program given under the pid given, as a local user who forks
# until the pid comes round again would; ns_last_pid only saves the wait.
UNDER_PID = r"""
import subprocess, sys
pid, argv = int(sys.argv[1]), sys.argv[2:]
for _ in range(200):
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(pid - 1))
    p = subprocess.Popen(argv)
    if p.pid == pid:
        print("started", flush=True)
        sys.exit(p.wait())
    p.kill()
    p.wait()
"""


def test_restart_while_a_local_user_runs_a_qzmmon_under_the_segments_creator_pid(cluster):
    """The segment's creator (the start's first process, gone since the
    daemon forked into the background) is no running daemon when a local
    user's program called qzmmon holds its pid again: a hot restart while a
    child of the daemon before is still attached comes up, web monitored."""
    old, node1, node2 = web_running_on_node1(cluster)
    node1.stub("reconfigure").exec_after(QZMMON)
    (creator,) = [int(l.split()[4]) for l in node1.run(["cat", "/proc/sysvipc/shm"]).stdout.splitlines()[1:]
                  if l.split()[0] == "6969"]
    assert node1.run(["kill", "-0", str(creator)], check=False).returncode != 0
    os.makedirs(node1.path("/tmp/holder"))
    shutil.copy("/bin/sleep", node1.path("/tmp/holder/qzmmon"))
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    impostor = node1.start(["/usr/bin/python3", "-c", UNDER_PID, str(creator)] + user + ["/tmp/holder/qzmmon", "300"],
                           name="impostor")
    wait_for(lambda: impostor.stdout() == "started\n", 20, what="a qzmmon of uid 65534 under pid %d" % creator)
    requests = node1.start(user + ["/usr/bin/python3", "-c", EVENT_REQUESTS, address(1)], name="events")
    try:
        time.sleep(2)
        before = node1.syslog().count("Starting main heartbeat loop")
        assert ask(node2, [auth("@LL " + KEY), upload(old), auth("@LC " + KEY), auth("@LH " + KEY)]) == \
            ["a", uploaded(old), "a", "a"]
        wait_for(lambda: node1.syslog().count("Starting main heartbeat loop") > before, 30,
                 what="node1's restarted daemon in its poll loop")
    finally:
        requests.kill()
        impostor.kill()
    wait_instance(node2, address(1), 0, state=RUNNING)
    assert [c["argv"][0] for c in node1.stub("qzmexec").calls()] == ["start"]
    assert starts(node2) == []
