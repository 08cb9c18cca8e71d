"""The cluster monitor daemon on test hosts: start-up and its refusals, the
pid file, the shared segment, the sockets, the poll cycle, the slot
children, the signals, the status dump, stop and restart."""

import json
import os
import re
import shutil
import signal
import time

import pytest

from harness import INSTALL_ROOT, wait_for

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
SOURCE = os.environ.get("QZM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PID_FILE = "/var/run/qzmmon.pid"

TWO_NODES = """\
CLUSTER_NAME daemontest
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
SERVICE svc1 10.195.0.100 / 24 "test service"
INITIMEOUT 20
RUNTIMEOUT 20
SERVER node1
IPDEVICE eth0
SERVER node2
IPDEVICE eth0
"""

# "[pid Mon dd hh:mm:ss] " then an optional severity prefix.
LOG_LINE = re.compile(r"^\[\d+ [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\] "
                      r"((EMERG|ALERT|CRIT|ERR|WARNING|NOTICE|INFO|DEBUG|unknown): )?")


def start_daemon(host, args=(), name="qzmmon"):
    """A daemonising start: returns the launcher (the first parent), which
    ends with the daemon's start-up result, and the daemon's in-host pid."""
    launcher = host.start([QZMMON] + list(args), name=name)
    assert launcher.wait(15) == 0, launcher.stderr()
    pid = wait_for(host.read_pid_file, 10, what="pid file")
    return launcher, pid


def wait_log(proc, pattern, timeout=10, start=0):
    """Waits for a stderr line matching `pattern` after offset `start`;
    returns the match."""
    rx = re.compile(pattern, re.M)
    return wait_for(lambda: rx.search(proc.stderr(), start), timeout, what="log line " + pattern)


def port_sockets(host):
    """The inodes of the sockets bound to port 1195 in the host, by file of
    /proc/net (TCP: listening ones only)."""
    found = {}
    for name in ("udp", "udp6", "tcp", "tcp6"):
        for line in host.run(["cat", "/proc/net/" + name]).stdout.splitlines()[1:]:
            f = line.split()
            if f[1].endswith(":04AB") and (name.startswith("udp") or f[3] == "0A"):
                found.setdefault(name, []).append(f[9])
    return found


def test_daemon_start_refusal_segment_and_sockets(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES)
    node1 = cluster["node1"]
    launcher, pid = start_daemon(node1, ["-i"])
    assert node1.read(PID_FILE) == "%d\n" % pid

    # A second start is refused with E0004, and the status reaches its starter;
    # it takes none of the running daemon's ports first.
    sockets = port_sockets(node1)
    second = node1.start([QZMMON, "-i"], name="second")
    assert second.wait(15) == 253
    assert ("E0004: monitor process (PID %d) is already running!\n"
            "E0004: If you are SURE this is wrong, remove %s & try again.\n" % (pid, PID_FILE)
            ) in second.stderr()
    assert node1.read_pid_file() == pid
    assert port_sockets(node1) == sockets

    # Segment 6969: no disc heartbeats, default event queue: 8192 + 21696 bytes.
    wait_log(launcher, r"Starting main heartbeat loop")
    ipcs = node1.run(["ipcs", "-m"]).stdout
    row = [line.split() for line in ipcs.splitlines() if line.startswith("0x00001b39")]
    assert row and row[0][4] == str(8192 + 21696), ipcs

    # TCP and UDP on 1195, over IPv4 and IPv6.
    def listening():
        out = node1.run(["ss", "-H", "-lntu"]).stdout
        found = set()
        for line in out.splitlines():
            f = line.split()
            if f[4].endswith(":1195"):
                found.add((f[0], "6" if f[4].startswith("[") else "4"))
        return found == {("tcp", "4"), ("tcp", "6"), ("udp", "4"), ("udp", "6")} and found
    wait_for(listening, 10, what="four sockets on 1195")

    # Each connection is greeted with the next salt: 8 lower-case hex digits.
    greet = ("import socket\n"
             "for _ in range(2):\n"
             "    s = socket.create_connection(('10.195.0.1', 1195), 5)\n"
             "    print(s.recv(64).decode(), end='')\n"
             "    s.close()\n")
    salts = cluster["node2"].run(["/usr/bin/python3", "-c", greet]).stdout.split("\n")[:2]
    assert all(re.fullmatch(r"[0-9a-f]{8}", s) for s in salts), salts
    assert int(salts[1], 16) == (int(salts[0], 16) + 1) % 2**32

    # Cluster discovery: 8 bytes of 0xCD over UDP get the C and N records.
    discover = ("import socket\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.settimeout(5)\n"
                "s.sendto(b'\\xcd' * 8, ('10.195.0.1', 1195))\n"
                "print(s.recv(8192).decode(), end='')\n")
    reply = cluster["node2"].run(["/usr/bin/python3", "-c", discover]).stdout
    lines = reply.splitlines()
    assert re.fullmatch(r'C daemontest 2 1 [0-9a-f]+ -1 \d+ \d+ 1 \d+ 0 - ""', lines[0]), reply
    assert lines[1:] == ["N node1 10.195.0.1 inet", "N node2 10.195.0.2 inet"], reply

    # Stopped with SIGTERM, the daemonised process removes its pid file and
    # its segment.
    os.kill(node1.machine_pid(pid), signal.SIGTERM)
    wait_for(lambda: not node1.find("qzmmon"), 20, what="daemon gone")
    assert not node1.exists(PID_FILE)
    assert "0x00001b39" not in node1.run(["ipcs", "-m"]).stdout

    # Every stderr line has the log format.
    text = launcher.stderr()
    lines = [l for l in text.splitlines() if l.startswith("[")]
    assert lines and all(LOG_LINE.match(l) for l in lines), text


def test_refusal_after_daemonising_reaches_the_starter(cluster):
    # The pid file cannot be opened (a directory of that name): the final
    # process refuses with W0001 and 255, and the command that started the
    # daemon exits with that status rather than 0.
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES)
    node1 = cluster["node1"]
    os.mkdir(node1.path(PID_FILE))
    launcher = node1.start([QZMMON, "-i"], name="qzmmon")
    assert launcher.wait(15) == 255
    assert ("W0001: warning, failed to open lock file `%s', because Is a directory\n" % PID_FILE
            ) in launcher.stderr()
    assert not node1.find("qzmmon")
    assert "0x00001b39" not in node1.run(["ipcs", "-m"]).stdout


def test_poll_cycle_children_signals_and_dump(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES)
    node1 = cluster["node1"]
    launcher, pid = start_daemon(node1, ["-i", "-d", "6"])
    machine_pid = node1.machine_pid(pid)

    # One status block per POLL_TIME (1 s).
    offered = re.compile(r"^\[\d+ .{15}\] Offered status packet (\d+) size=(\d+)", re.M)
    wait_for(lambda: len(offered.findall(launcher.stderr())) >= 2, 10, what="first cycles")
    first = len(offered.findall(launcher.stderr()))
    t0 = time.monotonic()
    wait_for(lambda: len(offered.findall(launcher.stderr())) >= first + 5, 15, what="five cycles")
    elapsed = time.monotonic() - t0
    assert 3.5 <= elapsed <= 7.0, elapsed
    sizes = {int(s) for _, s in offered.findall(launcher.stderr())}
    assert sizes == {40 + 24}  # one local instance

    # The network heartbeat slot child, killed, is forked again.
    started = re.compile(r"network heartbeat process \(re\)started, pid = (\d+)")
    child = int(wait_for(lambda: started.findall(launcher.stderr()), 10, what="net child")[-1])
    os.kill(node1.machine_pid(child), signal.SIGKILL)
    wait_log(launcher, r"network heartbeat child %d killed with signal 9 SIGKILL" % child)
    wait_for(lambda: [p for p in started.findall(launcher.stderr()) if int(p) != child], 10,
             what="net child re-forked")

    # SIGUSR1 raises the debug level by one.
    os.kill(machine_pid, signal.SIGUSR1)
    wait_log(launcher, r"Debug level set to 7")

    # With the debug marker: level 0, the status dump, marker removed. A link
    # planted at the dump's name is not followed.
    node1.write("/tmp/victim", "untouched\n")
    os.symlink("/tmp/victim", node1.path("/tmp/qzmmon.stat"))
    node1.write("/tmp/qzmmondebug", "")
    os.kill(machine_pid, signal.SIGUSR1)
    wait_for(lambda: not node1.exists("/tmp/qzmmondebug"), 10, what="marker removed")
    wait_log(launcher, r"Debug level set to 0")
    assert node1.read("/tmp/victim") == "untouched\n"

    os.unlink(node1.path("/tmp/qzmmon.stat"))
    node1.write("/tmp/qzmmondebug", "")
    os.kill(machine_pid, signal.SIGUSR1)
    wait_for(lambda: not node1.exists("/tmp/qzmmondebug"), 10, what="marker removed")
    dump = node1.read("/tmp/qzmmon.stat")
    assert re.match(r"---QZM-5, 3\.0\.0 internal status @ \w{3} \w{3} +\d+ [\d:]{8} \d{4}\n", dump), dump
    assert "Service svc1 is stopped(1), not running anywhere\n" in dump
    assert dump.endswith("---End Of Dump\n")


def test_user_messages_outlive_a_forward_clock_step(cluster):
    # User messages (the T request's L lines) are kept 45 s on the daemon's
    # monotonic clock: node1's wall clock set an hour on (a preloaded clock
    # that reads its offset from a file) drops none of them.
    build = os.environ.get("QZM_BUILD_DIR", os.path.join(SOURCE, "build"))
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES)
    node1, node2 = cluster["node1"], cluster["node2"]
    shutil.copy(os.path.join(build, "tests", "clockshift.so"), node1.path("/tmp/clockshift.so"))
    shutil.copy(os.path.join(SOURCE, "tests", "proto", "qzmproto.py"), node1.path("/tmp/qzmproto.py"))
    node1.write("/tmp/clock_offset", "0\n")
    d1 = node1.start([QZMMON, "-n", "-i", "-d", "5"], name="qzmmon",
                     env={"LD_PRELOAD": "/tmp/clockshift.so", "QZM_CLOCK_OFFSET_FILE": "/tmp/clock_offset"})
    d2 = node2.start([QZMMON, "-n", "-i"], name="qzmmon")
    wait_log(d1, r"Established contact with node2", 20)

    def queue():
        out = node1.run(["/usr/bin/python3", "/tmp/qzmproto.py", "10.195.0.1"],
                        input=json.dumps([dict(line="T")])).stdout
        reply = json.loads(out)[0]["reply"]
        following, count, _, now = re.search(r"^M (\d+) (\d+) (-?\d+) (\d+)", reply, re.M).groups()
        return int(following) - int(count), int(count), int(now)

    first, count, _ = queue()
    assert count > 0
    node1.write("/tmp/clock_offset", "3600\n")
    # A few cycles, each of which ends with a purge.
    time.sleep(4)
    after_first, after_count, now = queue()
    assert now >= time.time() + 3000, "the daemon did not see the step"
    assert after_first == first and after_count >= count, (first, count, after_first, after_count)
    d1.stop()
    d2.stop()


@pytest.mark.parametrize("sig,lines", [
    (signal.SIGTERM, ["NOTICE: QZM-5 sysdown signal (15), received.",
                      "ALERT: QZM-5 sysdown: All services stopped, exiting."]),
    (signal.SIGINT, ["NOTICE: QZM-5 exit (signal 2), stopping."]),
])
def test_stop_signals_end_with_status_zero(cluster, sig, lines):
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES)
    node1 = cluster["node1"]
    daemon = node1.start([QZMMON, "-n", "-i"], name="qzmmon")
    wait_for(lambda: node1.read_pid_file() == daemon.ns_pid, 10, what="pid file")
    wait_log(daemon, r"Starting main heartbeat loop")
    daemon.signal(sig)
    assert daemon.wait(15) == 0
    assert not node1.exists(PID_FILE)
    err = daemon.stderr()
    for line in lines:
        assert line in err
    # The segment went with the daemon.
    assert "0x00001b39" not in node1.run(["ipcs", "-m"]).stdout


def test_bootstrap_mode_and_cold_restart(cluster):
    node1 = cluster["node1"]
    reconfigure = node1.stub("reconfigure")
    reconfigure.exec_after(QZMMON)
    launcher, pid = start_daemon(node1, ["-i", "-d1", "-b", "u"])
    wait_log(launcher, r"Running with no useable config file, entering bootstrap mode")
    wait_log(launcher, r"Starting main heartbeat loop")
    before = port_sockets(node1)
    assert sorted(before) == ["tcp", "tcp6", "udp", "udp6"], before

    node1.write("/tmp/qzmmonrestart", "")
    os.kill(node1.machine_pid(pid), signal.SIGUSR1)
    wait_log(launcher, r"bootstrap qzmmon restarting after signal 10 with /tmp/qzmmonrestart")
    calls = reconfigure.wait_calls(1, 15)
    assert calls[0]["argv"] == ["-d1", "-b", "u"]
    assert not node1.exists("/tmp/qzmmonrestart")
    assert "Restarting QZM-5: /opt/VNQ/QZM-5/bin/reconfigure -d1 -b u" in launcher.stderr()

    # The daemon that the restart brings up takes the pid file and the
    # segment again, without -i.
    wait_for(lambda: node1.read_pid_file() not in (None, pid), 15, what="new pid file")
    wait_for(lambda: launcher.stderr().count("Starting main heartbeat loop") == 2, 15,
             what="second poll loop")
    ipcs = node1.run(["ipcs", "-m"]).stdout
    assert len([l for l in ipcs.splitlines() if l.startswith("0x00001b39")]) == 1, ipcs
    # The restarted daemon runs on the very sockets of the one it replaced:
    # the port was never free for another user to bind meanwhile.
    assert port_sockets(node1) == before
    assert launcher.stderr().count("taken over from the restart") == 4, launcher.stderr()[-3000:]


def test_configuration_with_an_error_is_refused(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES.replace("POLL_TIME 1", "POLL_TIME 1 2"))
    node1 = cluster["node1"]
    launcher = node1.start([QZMMON, "-i"], name="qzmmon")
    assert launcher.wait(15) == 1
    assert "ALERT: E0013: exiting due to error in config file /opt/VNQ/QZM-5/etc/config\n" in launcher.stderr()
    assert not node1.exists(PID_FILE)
    assert "0x00001b39" not in node1.run(["ipcs", "-m"]).stdout


def test_host_not_in_configuration(cluster):
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES.replace("node1", "node3")
                      .replace("10.195.0.1", "10.195.0.3"))
    node1 = cluster["node1"]
    launcher = node1.start([QZMMON, "-n"], name="qzmmon")
    assert launcher.wait(15) == 1
    assert "This host (node1 <Null>) is not in configuration file, exiting." in launcher.stderr()
    assert not node1.exists(PID_FILE)
    assert "0x00001b39" not in node1.run(["ipcs", "-m"]).stdout


def test_usage_errors_exit_one(cluster):
    node1 = cluster["node1"]
    cases = [
        (["-x"], 1, "For a list of options use -h\n"),
        (["-b", "bb"], 1, "Unknown -b option argument 'bb'\nFor a list of options use -h\n"),
        (["-b", "x"], 1, "Unknown -b option argument 'x'\n"),
        (["-b", ""], 1, "Unknown -b option argument ''\n"),
        (["-b"], 1, "For a list of options use -h\n"),
        (["-d", "x", "-h"], 0, "-d needs a numeric debug level, eg. -d5\nThis is QZM-5, release 3.0.0"),
        (["-h", "-d5"], 0, "Usage: qzmmon [switches]\n"),
        (["-v"], 0, " monitor release 3.0.0 ("),
    ]
    for args, code, text in cases:
        r = node1.run([QZMMON] + args, check=False)
        assert r.returncode == code, (args, r.stderr)
        assert text in r.stderr, (args, r.stderr)
    r = node1.run([QZMMON, "-d5", "-h"], check=False)
    assert "Debug level set to 5" in r.stderr and "Usage: qzmmon" in r.stderr
    r = node1.run([QZMMON, "-h", "-d5"], check=False)
    assert "Debug level set to" not in r.stderr


def test_request_children_are_limited_to_51(cluster):
    # A long poll time keeps a silent client's child alive (and its count
    # up) across the whole burst of connections, which the listen backlog of
    # 10 spreads over the clients' connection retries.
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES.replace("POLL_TIME 1", "POLL_TIME 20")
                      .replace("TIMEOUT 20", "TIMEOUT 30"))
    node1 = cluster["node1"]
    launcher, pid = start_daemon(node1, ["-i"])
    wait_log(launcher, r"Starting main heartbeat loop")
    # 60 clients connect at once and send nothing. No more than 51 request
    # children live at a time: the rest wait in the listen queue until
    # children have ended (a silent client is dropped), then are served.
    clients = ("import socket\n"
               "conns = [socket.create_connection(('10.195.0.1', 1195), 5) for _ in range(60)]\n"
               "greeted = 0\n"
               "for c in conns:\n"
               "    c.settimeout(60)\n"
               "    greeted += len(c.recv(16)) == 9\n"
               "print(greeted)\n")
    out = cluster["node2"].run(["/usr/bin/python3", "-c", clients], timeout=90).stdout.split()
    assert out == ["60"], out
    err = launcher.stderr()
    blocked = err.find("51 requests in 20 seconds, blocking client requests")
    assert blocked >= 0, err
    assert err.find("Unblocking client requests", blocked) > blocked, err


def test_product_name_override(cluster):
    node1 = cluster["node1"]
    node1.write(INSTALL_ROOT + "/etc/.branding.json", '{"ui": {"productName": "Acme Store"}}')
    node1.write(INSTALL_ROOT + "/etc/.release", "7.1-custom\r\nignored\n")
    r = node1.run([QZMMON, "-v"], check=False)
    assert r.returncode == 0
    assert r.stderr.startswith("Acme Store monitor release 7.1-custom (")
    assert "QZM-5 project" not in r.stderr  # no maker's notice under an override
    # Log lines show the install path shortened while the override is active.
    r = node1.run([QZMMON, "-c", INSTALL_ROOT + "/etc/missing"], check=False)
    assert r.returncode == 1
    assert "Acme Store starting" in r.stderr
    assert "Can't read config file .../etc/missing" in r.stderr, r.stderr


PLANT_SEGMENT = """\
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
ident = libc.shmget(int(sys.argv[1]), int(sys.argv[2]), 0o1000 | 0o666)   # IPC_CREAT
assert ident >= 0, ctypes.get_errno()
print(ident)
"""


@pytest.mark.parametrize("key,size", [(6969, 4096), (1195, 4096), (6969, 1)])
def test_a_segment_another_user_made_under_the_key_is_refused(cluster, key, size):
    # A local user (nobody) makes the daemon's key first, open to all. The
    # daemon must neither attach it (its words would move services) nor
    # start; it names the segment's owner.
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES)
    node1 = cluster["node1"]
    planted = int(node1.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/usr/bin/python3", "-c", PLANT_SEGMENT, str(key), str(size)]).stdout)
    launcher = node1.start([QZMMON, "-i"], name="qzmmon")
    assert launcher.wait(30) != 0, launcher.stderr()
    wait_for(lambda: not node1.find("qzmmon"), 20, what="daemon gone")
    said = launcher.stderr() + node1.syslog()
    assert re.search(r"CRIT: .*key %d is held by a segment of uid 65534, mode 666, %d bytes.*not starting"
                     % (key, size), said), said
    rows = [l.split() for l in node1.run(["ipcs", "-m"]).stdout.splitlines() if l.startswith("0x")]
    mine = [r for r in rows if int(r[1]) == planted]
    assert mine and mine[0][5] == "0", rows          # still there, never attached
    assert "0x00001b39" not in [r[0] for r in rows if int(r[1]) != planted], rows


HOLD_SEGMENT = """\
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
ident = libc.shmget(6969, 4096, 0o1000 | 0o666)   # IPC_CREAT
assert ident >= 0, ctypes.get_errno()
assert libc.shmat(ident, None, 0) not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
time.sleep(120)
"""


def test_another_users_segment_held_by_a_program_called_qzmmon_is_named_as_theirs(cluster):
    # The same user's segment, held attached by a program that merely bears
    # the daemon's name: no running daemon is reported (an operator would go
    # looking for it, or stop it), the segment's owner is.
    cluster.write_all(INSTALL_ROOT + "/etc/config", TWO_NODES)
    node1 = cluster["node1"]
    holder_dir = node1.path("/tmp/holder")
    os.makedirs(holder_dir)
    os.chmod(holder_dir, 0o755)
    shutil.copy(os.path.realpath("/usr/bin/python3"), os.path.join(holder_dir, "qzmmon"))
    os.chmod(os.path.join(holder_dir, "qzmmon"), 0o755)
    holder = node1.start(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/tmp/holder/qzmmon", "-c", HOLD_SEGMENT], name="holder")

    def attached():
        rows = [l.split() for l in node1.run(["ipcs", "-m"]).stdout.splitlines()
                if l.startswith("0x00001b39")]
        return rows and rows[0][5] == "1"
    wait_for(attached, 20, what="the segment held")
    try:
        launcher = node1.start([QZMMON, "-i"], name="qzmmon")
        assert launcher.wait(30) != 0, launcher.stderr()
        said = launcher.stderr() + node1.syslog()
        assert "E0004" not in said, said
        assert re.search(r"CRIT: .*key 6969 is held by a segment of uid 65534, mode 666, 4096 bytes.*not starting",
                         said), said
    finally:
        holder.kill()
