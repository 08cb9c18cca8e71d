"""The small helper programs run as the scripts run them: their output,
their messages and their exit statuses, against independent references
(Python's ipaddress for netsieve, a Python CRC-16 for crcsnap)."""
import ipaddress
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QZM_BUILD_DIR", "build"))
BIN = BUILD / "bin"


def run(tool, *args, input_bytes=b"", timeout=30, cwd=None):
    return subprocess.run([str(BIN / tool), *map(str, args)], input=input_bytes,
                          capture_output=True, timeout=timeout, cwd=cwd)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


# ---- netsieve --------------------------------------------------------------

NETSIEVE_CASES = [
    # args, expected stdout
    (["10.1.2.3"], " netmask 255.0.0.0\n"),
    (["172.16.9.9"], " netmask 255.255.0.0\n"),
    (["-N", "24", "-a", "-t", "-n", "-b", "192.168.5.9"],
     "192.168.5.9 192.168.5.0 netmask 255.255.255.0 broadcast 192.168.5.255\n"),
    (["-A", "192.168.5.9/255.255.255.128", "-b"], " broadcast 192.168.5.127\n"),
    (["-N", "16", "-A", "10.9.8.7/24", "-t"], "10.9.8.0\n"),    # the -A mask beats an earlier -N
    (["-A", "10.9.8.7/24", "-N", "16", "-t"], "10.9.0.0\n"),    # a later -N beats the -A mask
    (["-N", "0x1c", "-b", "10.0.0.1"], " broadcast 10.0.0.15\n"),
    (["-N", "32", "-b", "-a", "10.0.0.1"], "10.0.0.1 broadcast 10.0.0.1\n"),
    (["-N", "0", "-t", "10.0.0.1"], "0.0.0.0\n"),
    (["-N", "24", "192.168.5.9", "ifconfig", "e1000g0", "-a", "netmask", "-n"],
     "ifconfig e1000g0 192.168.5.9 netmask 255.255.255.0 \n"),
]


@pytest.mark.parametrize("args,out", NETSIEVE_CASES)
def test_netsieve_outputs(args, out):
    r = run("netsieve", *args)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (0, out, "")


def test_netsieve_agrees_with_ipaddress():
    for text in ["10.20.30.40/8", "172.31.255.1/20", "192.168.1.77/30", "1.2.3.4/31", "200.1.2.3/27"]:
        net = ipaddress.ip_interface(text).network
        r = run("netsieve", "-A", text, "-a", "-t", "-n", "-b")
        assert r.returncode == 0
        want = "%s %s netmask %s broadcast %s\n" % (
            text.split("/")[0], net.network_address, net.netmask, net.broadcast_address)
        assert r.stdout.decode() == want


NETSIEVE_ERRORS = [
    (["-N", "33", "1.2.3.4"], "CIDR netmask out of range: 33\n"),
    # Past 2^64 the number once wrapped to 24 and passed the range check.
    (["-N", "18446744073709551640", "1.2.3.4"], "CIDR netmask out of range: 18446744073709551640\n"),
    (["-N", "36893488147419103256", "1.2.3.4"], "CIDR netmask out of range: 36893488147419103256\n"),
    (["-N", "fish", "1.2.3.4"], "Unrecognised netmask: fish\n"),
    (["-N", "255.255.0", "-t", "1.2.3.4"], None),  # inet_aton reads 255.255.0.0? see below
    (["-N", "255.255.255.300", "1.2.3.4"], "Unrecognised netmask: 255.255.255.300\n"),
    (["224.0.0.5"], "Can't generate netmask for 224.0.0.5\n"),
    (["0.0.0.0"], "Can't generate netmask for 0.0.0.0\n"),
    (["1.2.3.999"], "Can't find address of 1.2.3.999\n"),      # once read as 255.255.255.255
    (["-A", "1.2.3/24"], None),
    (["-A", "no-such-host.invalid"], "Can't find address of no-such-host.invalid\n"),
    (["-N", "24", "1.2.3.4", "-x"], "Unknown substitution `-x' ignored.\n"),
]


@pytest.mark.parametrize("args,err", NETSIEVE_ERRORS)
def test_netsieve_refusals(args, err):
    r = run("netsieve", *args)
    if err is None:
        # Shorthand dotted quads are inet_aton's own forms: accepted, never
        # the all-ones address.
        assert r.returncode == 0 and b"255.255.255.255" not in r.stdout
        return
    assert r.returncode == 1
    assert r.stderr.decode() == err


def test_netsieve_usage():
    for args in (["-h"], []):
        r = run("netsieve", *args)
        assert r.returncode == 1 and r.stdout == b""
        err = r.stderr.decode()
        assert err.startswith("Usage: netsieve [Options] [--] [ip_addr] [output_format]\nOptions are:\n")
        assert "-N 24 and -N 255.255.255.0 are equivelent" in err
        assert err.endswith("\nLooks in /etc/netmasks or /etc/inet/netmasks for subnet information.\n")


# ---- pipecall --------------------------------------------------------------

class Server:
    """A loopback server that records what it got and answers, or stays silent."""

    def __init__(self, reply=b"", close=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.connections = 0
        self.reply, self.close = reply, close
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(20)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.connections += 1
        conn.settimeout(1)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                self.received += chunk
        except socket.timeout:
            pass
        if self.close:
            conn.sendall(self.reply)
            conn.close()
        else:
            time.sleep(10)
            conn.close()

    def stop(self):
        self.sock.close()


def test_pipecall_round_trip_and_empty_input():
    reply = bytes(range(256)) * 100
    s = Server(reply)
    r = run("pipecall", "127.0.0.1", s.port, input_bytes=b"Q hello\n")
    s.thread.join(5)
    assert (r.returncode, r.stdout, r.stderr) == (0, reply, b"")
    assert s.received == b"Q hello\n"
    s = Server(b"greeting")
    r = run("pipecall", "--", "127.0.0.1", s.port)
    s.thread.join(5)
    assert (r.returncode, r.stdout, s.received) == (0, b"greeting", b"")


def test_pipecall_refuses_input_over_8192_bytes_before_connecting():
    s = Server(b"x")
    r = run("pipecall", "127.0.0.1", s.port, input_bytes=b"a" * 8193)
    assert r.returncode == 1 and b"8192" in r.stderr
    time.sleep(0.3)
    assert s.connections == 0
    s.stop()
    s = Server(b"ok")
    r = run("pipecall", "127.0.0.1", s.port, input_bytes=b"a" * 8192)
    s.thread.join(5)
    assert r.returncode == 0 and len(s.received) == 8192


def test_pipecall_timeout_on_a_silent_server():
    s = Server(close=False)
    start = time.monotonic()
    r = run("pipecall", "-w", "2", "127.0.0.1", s.port, input_bytes=b"x")
    took = time.monotonic() - start
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"")
    assert 1.8 <= took < 8


PIPECALL_ERRORS = [
    (["-w"], "pipecall: Missing timeout after -w\n"),
    (["-w", "x", "h"], 'pipecall: Missing number for -w ("x" found)\n'),
    # A limit alarm() cannot hold: 2^32 once meant no limit, 2^32 + 2 two seconds.
    (["-w", "4294967296", "h"], 'pipecall: Timeout out of range for -w ("4294967296" found)\n'),
    (["-w4294967298", "h"], 'pipecall: Timeout out of range for -w ("4294967298" found)\n'),
    (["-w", "99999999999999999999", "h"], 'pipecall: Timeout out of range for -w ("99999999999999999999" found)\n'),
    (["-v", "h"], "pipecall: Unknown option in -v\n"),
    (["127.0.0.1", "1", "2"], "pipecall: Extra args on line\n"),
    (["127.0.0.1", "0"], "pipecall: Bad port 0\n"),
    (["no-such-host.invalid"], "pipecall: Can't get address for host\n"),
]


@pytest.mark.parametrize("args,err", PIPECALL_ERRORS)
def test_pipecall_errors(args, err):
    r = run("pipecall", *args)
    assert (r.returncode, r.stderr.decode()) == (1, err)


def test_pipecall_help_and_refused_connection():
    r = run("pipecall", "-h")
    assert r.returncode == 0
    assert r.stdout.decode().startswith("Usage: pipecall [options] host [port]\n"
                                        "Copies from stdin to network, and then from network to stdout.\n")
    r = run("pipecall")
    assert r.returncode == 1 and r.stderr.decode().startswith("pipecall: Missing host\nUsage: ")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    r = run("pipecall", "127.0.0.1", port)
    assert r.returncode == 1
    assert r.stderr.decode() == "pipecall: Can't connect to server - Connection refused\n"


# ---- crcsnap and mtimecho --------------------------------------------------

def test_crcsnap_prints_populates_and_checks(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"123456789")
    b.write_bytes(b"")
    r = run("crcsnap", a)
    assert r.stdout.decode() == "0x6f91\n"
    r = run("crcsnap", a, b)
    assert r.stdout.decode() == "6f91 %s\nffff %s\n" % (a, b)
    r = run("crcsnap", "-t", a)
    assert r.returncode == 0 and r.stdout.decode().endswith("] 6f91 %s\n" % a)
    assert r.stdout.decode().startswith("[")

    snap = tmp_path / "snap"
    r = run("crcsnap", "-p", snap, a, b)
    assert r.returncode == 0 and r.stdout == b""
    assert snap.read_text() == "%04x %s\n%04x %s\n" % (crc16(b"123456789"), a, crc16(b""), b)
    r = run("crcsnap", "-c", snap)
    assert (r.returncode, r.stdout) == (0, b"")
    a.write_bytes(b"changed")
    r = run("crcsnap", "-c", snap)
    assert r.returncode == 0
    assert r.stdout.decode() == "File %s differs, original CRC 6f91 vs. CRC now %04x\n" % (a, crc16(b"changed"))


@pytest.mark.parametrize("spelling", [
    ["-p", "{snap}"], ["-p{snap}"], ["-tp", "{snap}"], ["-t", "-p{snap}"], ["-p", "{snap}", "--"],
])
def test_crcsnap_list_starts_after_the_options_however_spelt(tmp_path, spelling):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"one")
    b.write_bytes(b"two")
    snap = tmp_path / "snap"
    r = run("crcsnap", *[w.format(snap=snap) for w in spelling], a, b)
    assert (r.returncode, r.stderr) == (0, b"")
    assert snap.read_text() == "%04x %s\n%04x %s\n" % (crc16(b"one"), a, crc16(b"two"), b)
    a.write_bytes(b"ONE")
    b.write_bytes(b"TWO")
    r = run("crcsnap", "-c%s" % snap)
    assert r.returncode == 0
    assert r.stdout.decode().splitlines() == [
        "File %s differs, original CRC %04x vs. CRC now %04x" % (f, crc16(old), crc16(new))
        for f, old, new in ((a, b"one", b"ONE"), (b, b"two", b"TWO"))]


@pytest.mark.parametrize("name", ["c d", "tab\there", "line\nbreak", "ends ", ""])
def test_crcsnap_refuses_a_path_a_snapshot_line_cannot_hold(tmp_path, name):
    a = tmp_path / "a"
    a.write_bytes(b"x")
    odd = str(tmp_path / name) if name else ""
    if name:
        Path(odd).write_bytes(b"y")
    snap = tmp_path / "snap"
    snap.write_text("kept\n")
    r = run("crcsnap", "-p", snap, a, odd)
    assert r.returncode == 1 and b"Cannot store path in a snapshot" in r.stderr
    assert snap.read_text() == "kept\n"         # nothing written, nothing emptied
    fresh = tmp_path / "fresh"
    r = run("crcsnap", "-p", fresh, odd, a)
    assert r.returncode == 1 and not fresh.exists()
    # Printing needs no line to be read back: the path is printed as given.
    if name:
        r = run("crcsnap", a, odd)
        assert r.returncode == 0 and r.stdout.decode().endswith(" %s\n" % odd)


# Files whose names look like options, run from their folder as a wildcard
# would list them: (arguments, exit status, files stored in "snap", whether
# a stray "wned" may exist afterwards). Options stand only before the files;
# an unknown or repeated option is refused before anything is written.
CRCSNAP_OPTION_CASES = [
    (["-p", "snap", "a", "-b"], 0, ["a", "-b"]),
    (["-p", "snap", "--", "-pwned", "a"], 0, ["-pwned", "a"]),
    (["-p", "snap", "a", "-pwned"], 0, ["a", "-pwned"]),
    (["-p", "snap", "-pwned", "a"], 1, None),        # "-pwned" first: a second -p
    (["-b", "a"], 1, None),
    (["-t", "-t", "a"], 1, None),
    (["-tt", "a"], 1, None),
    (["-c", "snap", "-c", "snap"], 1, None),
    (["-p"], 1, None),
]


@pytest.mark.parametrize("args,status,stored", CRCSNAP_OPTION_CASES, ids=[" ".join(c[0]) for c in CRCSNAP_OPTION_CASES])
def test_crcsnap_options_stand_before_the_files(tmp_path, args, status, stored):
    for name, data in (("a", b"one"), ("-b", b"two"), ("-pwned", b"three")):
        (tmp_path / name).write_bytes(data)
    r = run("crcsnap", *args, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    if stored is not None:
        assert (tmp_path / "snap").read_text() == "".join(
            "%04x %s\n" % (crc16((tmp_path / f).read_bytes()), f) for f in stored)
    elif status != 0:
        assert r.stderr and not (tmp_path / "snap").exists() and not (tmp_path / "wned").exists()


# A fifo without a writer once held crcsnap for ever, /dev/zero as a
# snapshot grew one line without end: only regular files are read, each
# refusal names its file and the run ends at once with status 1.
@pytest.mark.parametrize("args", [["{fifo}"], ["{a}", "/dev/zero"], ["-p", "{snap}", "{a}", "{fifo}"],
                                  ["-c", "{fifo}"], ["-c", "/dev/zero"]])
def test_crcsnap_reads_only_regular_files(tmp_path, args):
    a, fifo = tmp_path / "a", tmp_path / "fifo"
    a.write_bytes(b"x")
    os.mkfifo(fifo)
    args = [w.format(a=a, fifo=fifo, snap=tmp_path / "snap") for w in args]
    r = run("crcsnap", *args, timeout=20)
    odd = args[-1]
    assert r.returncode == 1 and "%s: not a regular file\n" % odd in r.stderr.decode()


# The snapshot among the listed files (a wildcard in its own folder, a link
# to it) was emptied before it was read, so it was stored with the CRC of
# an empty file and every later check reported it changed. Refused before
# the snapshot is touched: an old snapshot stays as it was, none is created.
@pytest.mark.parametrize("listed", ["snap", "./snap", "link"])
@pytest.mark.parametrize("existing", [True, False], ids=["old snapshot", "no snapshot"])
def test_crcsnap_refuses_its_snapshot_among_the_files(tmp_path, listed, existing):
    (tmp_path / "a").write_bytes(b"one")
    (tmp_path / "link").symlink_to("snap")
    if existing:
        (tmp_path / "snap").write_text("0000 a\n")
    r = run("crcsnap", "-p", "snap", "a", listed, cwd=tmp_path)
    assert r.returncode == 1 and "snapshot file is also listed: %s" % listed in r.stderr.decode(), r.stderr
    if existing:
        assert (tmp_path / "snap").read_text() == "0000 a\n"
    else:
        assert not (tmp_path / "snap").exists()


# What is no regular file is refused without being opened: opening a fifo
# released a writer that waited for its reader (and lost what it wrote),
# opening a device starts whatever its driver does on an open.
@pytest.mark.parametrize("args", [["{fifo}"], ["-c", "{fifo}"]])
def test_crcsnap_refuses_a_fifo_without_opening_it(tmp_path, args):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["python3", "-c", "import sys; print(flush=True); open(sys.argv[1], 'wb').close()",
                               str(fifo)], stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"\n"  # about to wait in its open
        r = run("crcsnap", *[w.format(fifo=fifo) for w in args], timeout=20)
        assert r.returncode == 1 and "%s: not a regular file\n" % fifo in r.stderr.decode()
        # Still waiting for a reader: crcsnap never became one.
        with pytest.raises(subprocess.TimeoutExpired):
            writer.wait(timeout=2)
    finally:
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.kill()
        writer.wait()


# A listed file that cannot be read (missing, a directory, a fifo) once
# left a snapshot rewritten without it, which every later check passed:
# every file is read before the snapshot is touched, so an old snapshot
# stays as it was and none is made.
@pytest.mark.parametrize("bad", ["missing", "dir", "fifo"])
@pytest.mark.parametrize("existing", [True, False], ids=["old snapshot", "no snapshot"])
def test_crcsnap_populate_refuses_before_writing(tmp_path, bad, existing):
    a, b, snap = tmp_path / "a", tmp_path / bad, tmp_path / "snap"
    a.write_bytes(b"one")
    if bad == "dir":
        b.mkdir()
    elif bad == "fifo":
        os.mkfifo(b)
    old = "0000 %s\n0000 %s\n" % (a, b)
    if existing:
        snap.write_text(old)
    for files in ((a, b), (b, a)):
        r = run("crcsnap", "-p", snap, *files, timeout=20)
        assert r.returncode == 1 and str(b) in r.stderr.decode(), r.stderr
        assert r.stdout == b""
        if existing:
            assert snap.read_text() == old
        else:
            assert not snap.exists()


# A snapshot that cannot be written out whole (a full disc, a file size
# limit) was emptied first and left empty or cut, and a later check of an
# empty snapshot passes: the new one is written beside it and takes its
# place only once whole, so the old one stays as it was. The limit is the
# one a full disc sets, without filling one.
def _no_file_growth():
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


@pytest.mark.parametrize("through_link", [False, True], ids=["snapshot", "link to the snapshot"])
def test_crcsnap_populate_that_cannot_write_keeps_the_old_snapshot(tmp_path, through_link):
    a, snap = tmp_path / "a", tmp_path / "snap"
    a.write_bytes(b"one")
    old = "0000 %s\n" % a
    snap.write_text(old)
    snap.chmod(0o640)
    name = snap
    if through_link:
        name = tmp_path / "link"
        name.symlink_to("snap")
    r = subprocess.run([str(BIN / "crcsnap"), "-p", str(name), str(a)], capture_output=True, timeout=30,
                       preexec_fn=_no_file_growth)
    assert r.returncode == 1 and str(name) in r.stderr.decode(), r.stderr
    assert snap.read_text() == old and (snap.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["a", "snap"] + (["link"] if through_link else []))
    # Written whole, it replaces the old one, keeps its mode, and a link to
    # it stays a link.
    r = run("crcsnap", "-p", name, a)
    assert r.returncode == 0, r.stderr
    assert snap.read_text() == "%04x %s\n" % (crc16(b"one"), a) and (snap.stat().st_mode & 0o777) == 0o640
    assert name.is_symlink() == through_link


def test_crcsnap_failures(tmp_path):
    a = tmp_path / "a"
    a.write_bytes(b"x")
    missing = tmp_path / "missing"
    r = run("crcsnap", a, missing)
    assert r.returncode == 1
    assert r.stdout.decode() == "%04x %s\n" % (crc16(b"x"), a)
    assert str(missing) in r.stderr.decode()
    r = run("crcsnap", tmp_path)           # a directory opens but cannot be read
    assert r.returncode == 1 and r.stdout == b""
    r = run("crcsnap", "-p", tmp_path / "s", "-c", tmp_path / "s")
    assert (r.returncode, r.stderr.decode()) == (1, "Cannot use -c and -p options together\n")
    r = run("crcsnap", "-c", missing)
    assert r.returncode == 1
    snap = tmp_path / "snap"
    snap.write_text("zzzz %s\n%04x %s\n%04x %s\n" % (a, crc16(b"x"), a, 0, missing))
    r = run("crcsnap", "-c", snap, timeout=10)
    assert r.returncode == 1 and r.stdout == b""
    err = r.stderr.decode()
    assert "malformed" in err and str(missing) in err
    r = run("crcsnap", "-h")
    assert r.returncode == 0 and "Usage:" in r.stderr.decode()


def test_mtimecho(tmp_path):
    f = tmp_path / "f"
    f.write_text("x")
    os.utime(f, (1000, 123456))
    r = run("mtimecho")
    assert r.returncode == 0 and abs(int(r.stdout) - time.time()) < 5
    assert run("mtimecho", f).stdout == b"123456\n"
    r = run("mtimecho", f, f)
    assert r.stdout.decode() == "%s: 123456\n%s: 123456\n" % (f, f)
    r = run("mtimecho", tmp_path / "nope")
    assert r.returncode == 1
    assert r.stdout.decode() == "Failed to stat file %s (return code -1)\n-1\n" % (tmp_path / "nope")


# ---- respawner -------------------------------------------------------------

def test_respawner_stops_after_twelve_quick_starts(tmp_path):
    pidfile = tmp_path / "child.pid"
    r = run("respawner", "-p", pidfile, "true", timeout=60)
    err = r.stderr.decode().splitlines()
    starts = [l for l in err if "Monitored process true" in l]
    assert len(starts) == 12
    assert starts[0].endswith("starting (run 1)") and starts[11].endswith("restarting (run 12)")
    assert "true ran 12 times in" in err[-2] and err[-2].endswith("seconds, not restarting it.")
    assert err[-1].endswith(": Limit is 12 times in 10 seconds.")
    assert r.returncode == 1
    assert pidfile.read_text().strip().isdigit()


def test_respawner_keeps_restarting_with_a_wait(tmp_path):
    p = subprocess.Popen([str(BIN / "respawner"), "-v", "-w", "1", "true"], stderr=subprocess.PIPE)
    time.sleep(3.5)
    p.kill()
    err = p.communicate(timeout=10)[1].decode()
    assert err.count("exited (run") >= 2 and "not restarting" not in err


def test_respawner_lock_and_usage(tmp_path):
    lock = tmp_path / "lock"
    first = subprocess.Popen([str(BIN / "respawner"), "-l", str(lock), "-w", "1", "sleep", "30"],
                             stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not lock.exists():
            time.sleep(0.05)
        time.sleep(0.2)
        assert lock.read_text().strip() == str(first.pid)
        r = run("respawner", "-l", lock, "true")
        assert (r.returncode, r.stderr) == (0, b"")
        r = run("respawner", "-v", "-l", lock, "true")
        assert r.returncode == 0 and b"exiting. Can't lock" in r.stderr
    finally:
        first.kill()
        first.wait()
    r = run("respawner", "-l", tmp_path / "no" / "dir", "true")
    assert r.returncode == 1
    r = run("respawner", "-p", lock, "-l", lock, "true")
    assert (r.returncode, r.stderr.decode()) == (1, "respawner: -p and -l may NOT use the same file\n")
    for args, reason in ((["-x", "true"], "Unknown option\n"), (["-w"], "Missing value for option\n"),
                         ([], "Missing command\n")):
        r = run("respawner", *args)
        assert r.returncode == 1 and r.stderr.decode().startswith(reason + "Usage: respawner\n")
    r = run("respawner", "-h")
    assert r.returncode == 0 and r.stderr.decode().startswith("Usage: respawner\nOptions are:\n")


# A wait that is not a whole number of seconds in range is refused before
# the command first starts: it once wrapped (4294967297 waited 1 s) or read
# as 0 (abc), so the command restarted at a pace nobody asked for.
@pytest.mark.parametrize("wait", ["4294967297", "4294967296", "2147483648", "abc", "5x", "-1", ""])
def test_respawner_refuses_a_wait_it_cannot_take_whole(tmp_path, wait):
    marker = tmp_path / "started"
    r = run("respawner", "-w", wait, "touch", marker, timeout=20)
    err = r.stderr.decode()
    assert r.returncode == 1 and err.startswith("Bad value for -w: '%s'" % wait), err
    assert "Monitored process" not in err and not marker.exists()


# ---- retirer ---------------------------------------------------------------

def test_retirer_changes_the_retired_set(tmp_path):
    state = tmp_path / "platform"
    state.mkdir()
    (state / "devinfo").write_text("/scsi_vhci scsi_vhci 0 devctl=ddi_ctl:devctl\n"
                                   "/scsi_vhci/disk@g600a0b80001 sd 3\n"
                                   "/scsi_vhci/disk@g600a0b80002 sd 4\n")
    env = dict(os.environ, QZM_PLATFORM_DIR=str(state))
    unretire = tmp_path / "unretire"
    unretire.symlink_to(BIN / "retirer")

    def call(program, *args):
        return subprocess.run([str(program), *args], capture_output=True, text=True, env=env, timeout=30)

    retired = lambda: (state / "retired").read_text().split() if (state / "retired").exists() else []
    for disk in ("/scsi_vhci/disk@g600a0b80001", "/scsi_vhci/disk@g600a0b80002"):
        r = call(BIN / "retirer", disk)
        assert r.returncode == 0 and r.stderr.endswith("retired OK\n")
    assert retired() == ["/scsi_vhci/disk@g600a0b80001", "/scsi_vhci/disk@g600a0b80002"]
    r = call(BIN / "retirer", "/scsi_vhci/disk@g600a0b80001")     # again: no change
    assert r.returncode == 0 and len(retired()) == 2
    r = call(unretire, "/scsi_vhci/disk@g600a0b80001")
    assert r.returncode == 0 and r.stderr.endswith("unretired OK\n")
    assert retired() == ["/scsi_vhci/disk@g600a0b80002"]
    r = call(BIN / "retirer", "/scsi_vhci/disk@gnone")
    assert r.returncode == 1
    assert r.stderr.endswith("Failed 6 - No such device or address\n")
    assert "not in the device tree" in r.stderr
    assert retired() == ["/scsi_vhci/disk@g600a0b80002"]
    r = call(BIN / "retirer")
    assert (r.returncode, r.stdout) == (1, "Usage: retirer <device>\n")
    r = call(unretire, "a", "b")
    assert (r.returncode, r.stdout) == (1, "Usage: unretire <device>\n")
