"""qzmpasswd driven as a program: what it writes, what it refuses, its exit
status, and that another process reading the file with the library accepts
the passwords it wrote."""
import os
import pty
import select
import stat
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QZM_BUILD_DIR", "build"))
TOOL = BUILD / "bin" / "qzmpasswd"
VERIFY = BUILD / "tests" / "qzmpasswd_verify"


def run(*args, input_text=None, user=None, tool=TOOL):
    kwargs = {}
    if user is not None:
        def drop():
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
        kwargs["preexec_fn"] = drop
    return subprocess.run([str(tool), *args], input=input_text, capture_output=True,
                          text=True, timeout=30, **kwargs)


def accepted(path, user, password):
    r = subprocess.run([str(VERIFY), str(path), user, password], capture_output=True,
                       text=True, timeout=30)
    return r.returncode == 0


@pytest.fixture
def pw(tmp_path):
    return tmp_path / "passwd"


def lines(path):
    return path.read_text().splitlines()


def test_script_add_creates_the_file_and_another_process_accepts_it(pw):
    r = run("-f", str(pw), "-s", "-a", "admin", input_text="s3cret\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""  # no prompts in script mode
    (line,) = lines(pw)
    name, text = line.split(":")
    assert name == "admin" and len(text) == 32
    assert stat.S_IMODE(pw.stat().st_mode) == 0o600
    assert not Path(str(pw) + ".old").exists()  # the file did not exist before
    assert leftovers(pw) == []
    assert accepted(pw, "admin", "s3cret")
    assert not accepted(pw, "admin", "s3cret ")
    assert not accepted(pw, "Admin", "s3cret")


def test_change_delete_and_the_old_copy(pw):
    assert run("-f", str(pw), "-s", "-a", "alice", "-a", "bob", "-a", "carol",
               input_text="a1\nb1\nc1\n").returncode == 0
    before = pw.read_text()
    # As root no old password is asked; operands are changes like -c.
    r = run("-f", str(pw), "-s", "-d", "bob", "carol", input_text="c2\n")
    assert r.returncode == 0, r.stderr
    assert [l.split(":")[0] for l in lines(pw)] == ["alice", "carol"]
    assert accepted(pw, "alice", "a1") and accepted(pw, "carol", "c2")
    assert not accepted(pw, "carol", "c1")
    assert Path(str(pw) + ".old").read_text() == before

    # No options and no users: the file is rewritten unchanged.
    content = pw.read_text()
    assert run("-f", str(pw)).returncode == 0
    assert pw.read_text() == content
    assert Path(str(pw) + ".old").read_text() == content


@pytest.mark.parametrize("args, stdin, message", [
    (["-s", "-c", "nobody"], "x\n", "User nobody not in password file.\n"),
    (["-s", "-d", "nobody"], "", "User nobody not in password file.\n"),
    (["-s", "ghost"], "x\n", "User ghost not in password file.\n"),
    (["-s", "-a", "new"], "", ""),               # no password on the pipe
    (["-a", "new", "-s"], "pw\n", ""),           # -s acts only on later options
    (["-s", "-a", "bad:name"], "pw\n", "Invalid user name"),
])
def test_refused_change_keeps_the_rest_and_exits_1(pw, args, stdin, message):
    assert run("-f", str(pw), "-s", "-a", "keep", input_text="k\n").returncode == 0
    r = run("-f", str(pw), *args, input_text=stdin)
    assert r.returncode == 1
    assert message in r.stderr
    assert [l.split(":")[0] for l in lines(pw)] == ["keep"]  # written, nothing half-made
    assert accepted(pw, "keep", "k")


def test_long_names_keep_15_characters_and_stay_one_entry(pw):
    name = "abcdefghijklmnopqrstu"  # 21 characters
    assert run("-f", str(pw), "-s", "-a", name, input_text="one\n").returncode == 0
    r = run("-f", str(pw), "-s", "-a", name, input_text="two\n")
    assert r.returncode == 0
    assert "already in file. Changing password" in r.stderr
    assert [l.split(":")[0] for l in lines(pw)] == [name[:15]]
    assert accepted(pw, name[:15], "two")


def test_usage_errors_write_nothing(pw):
    assert run("-f", str(pw), "-s", "-a", "keep", input_text="k\n").returncode == 0
    content = pw.read_text()
    r = run("-f", str(pw), "-h")
    assert r.returncode == 1
    assert r.stderr.startswith("This is qzmpasswd, release ")
    assert r.stdout.splitlines()[0] == "Usage: qzmpasswd [options] [user]"
    assert "  -f file  Operate on the given file, not /opt/VNQ/QZM-5/etc/passwd." in r.stdout
    # An unknown option fails the run, though the options around it still act.
    r = run("-f", str(pw), "-s", "-a", "other", "-x", input_text="o\n")
    assert r.returncode == 1
    assert "Usage: qzmpasswd" in r.stdout
    assert pw.read_text() == content
    assert leftovers(pw) == []

    r = run("-f")
    assert r.returncode == 1
    assert "Missing filename after -f\n" in r.stderr


def test_option_values_are_not_taken_for_the_file(tmp_path, pw):
    # "-afred" adds fred; its "f" is no file option.
    r = run("-s", "-afred", "-f", str(pw), input_text="x\n")
    assert r.returncode == 0, r.stderr
    assert accepted(pw, "fred", "x")
    assert not (Path.cwd() / "red").exists()
    # Options after a user name still act, on the same file.
    r = run("-s", "fred", "-f", str(pw), input_text="y\n")
    assert r.returncode == 0, r.stderr
    assert accepted(pw, "fred", "y")


def test_missing_file_and_symbolic_link_are_refused(tmp_path, pw):
    r = run("-f", str(pw))
    assert r.returncode == 1
    assert r.stderr.startswith(f"{pw}: read_password_file open error: ")
    assert not pw.exists()

    real = tmp_path / "real"
    real.write_text("")
    pw.symlink_to(real)
    r = run("-f", str(pw), "-s", "-a", "x", input_text="x\n")
    assert r.returncode == 1
    assert f"{pw}: Password file is a symbolic link, ignored.\n" in r.stderr
    assert real.read_text() == ""


def leftovers(pw):
    """Files beside the password file other than it and its .old."""
    keep = {pw.name, pw.name + ".old"}
    return sorted(p.name for p in pw.parent.iterdir() if p.name not in keep)


def no_file_growth():
    # Writes past the limit fail with EFBIG (the signal ignored, as the
    # disposition survives exec).
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


def test_the_password_file_is_only_ever_replaced_whole(pw):
    assert run("-f", str(pw), "-s", "-a", "keep", input_text="k\n").returncode == 0
    content = pw.read_text()
    # The new file cannot be written: the old one stays, nothing is left over.
    r = subprocess.run([str(TOOL), "-f", str(pw), "-s", "-a", "other"], input="o\n", capture_output=True,
                       text=True, timeout=30, preexec_fn=no_file_growth)
    assert r.returncode == 1
    assert r.stderr.startswith(str(pw) + "."), r.stderr
    assert "File too large" in r.stderr
    assert pw.read_text() == content
    assert leftovers(pw) == []

    oldfile = Path(str(pw) + ".old")
    oldfile.mkdir()  # the .old link cannot be made
    r = run("-f", str(pw), "-s", "-a", "other", input_text="o\n")
    assert r.returncode == 1
    assert f"Can't ln {pw} {oldfile}: " in r.stderr
    assert pw.read_text() == content
    assert leftovers(pw) == []


def test_parallel_runs_each_keep_their_change_or_say_they_failed(pw):
    # Each run reads, changes and replaces the whole file: without turns, a
    # run's rename drops what another run added since its read, or renames a
    # file another run is still writing.
    assert run("-f", str(pw), "-s", "-a", "base", input_text="b\n").returncode == 0
    users = ["user%d" % n for n in range(20)]
    runs = [subprocess.Popen([str(TOOL), "-f", str(pw), "-s", "-a", user], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for user in users]
    for user, p in zip(users, runs):
        p.stdin.write("pw-%s\n" % user)
        p.stdin.close()
    codes = [p.wait(timeout=60) for p in runs]
    for p in runs:
        p.stdout.close()
        p.stderr.close()
    present = {line.split(":")[0] for line in lines(pw)}
    # Exit 0 exactly for the runs whose user is in the file; and with turns
    # taken, every run succeeds.
    assert {u for u, c in zip(users, codes) if c == 0} == present - {"base"}
    assert present == {"base", *users}, codes
    assert accepted(pw, "base", "b")
    assert all(accepted(pw, user, "pw-%s" % user) for user in users)
    assert stat.S_IMODE(pw.stat().st_mode) == 0o600
    assert leftovers(pw) == []


def test_a_run_behind_another_says_it_waits(pw):
    # Another run holds the file (an operator at its prompt): a script run
    # says on standard error that it waits, then does its change once the
    # lock is free.
    import fcntl
    assert run("-f", str(pw), "-s", "-a", "base", input_text="b\n").returncode == 0
    with open(pw, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        p = subprocess.Popen([str(TOOL), "-f", str(pw), "-s", "-a", "later"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        p.stdin.write("l\n")
        p.stdin.close()
        # The run cannot end while the lock is held: whatever it says comes
        # while it waits.
        ready, _, _ = select.select([p.stderr], [], [], 30)
        assert ready, "nothing said while waiting"
        assert p.stderr.readline() == "Waiting for %s: another qzmpasswd run is changing it\n" % pw
        assert p.poll() is None
    assert p.wait(timeout=30) == 0
    p.stdout.close()
    p.stderr.close()
    assert accepted(pw, "later", "l")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
def test_non_root_must_give_the_old_password():
    # A folder the other user can reach (pytest's own are root-only), with
    # a copy of the tool: the build tree may lie where that user cannot go.
    work = Path(tempfile.mkdtemp(prefix="qzmpasswd-", dir="/tmp"))
    try:
        pw = work / "passwd"
        tool = work / "qzmpasswd"
        shutil.copy(TOOL, tool)
        os.chmod(tool, 0o755)
        assert run("-f", str(pw), "-s", "-a", "op", input_text="old\n").returncode == 0
        nobody = 65534
        os.chown(work, nobody, nobody)
        os.chown(pw, nobody, nobody)
        content = pw.read_text()
        r = run("-f", str(pw), "-s", "-c", "op", input_text="wrong\nnew\n", user=nobody, tool=tool)
        assert r.returncode == 1, r.stderr
        assert "Bad password\n" in r.stderr
        assert pw.read_text() == content
        r = run("-f", str(pw), "-s", "-c", "op", input_text="old\nnew\n", user=nobody, tool=tool)
        assert r.returncode == 0, r.stderr
        assert accepted(pw, "op", "new")
    finally:
        shutil.rmtree(work)


def converse(args, steps):
    """Runs the tool on a terminal; steps are (prompt awaited, line typed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(str(TOOL), [str(TOOL), *args])
    seen = b""
    transcript = b""
    try:
        for prompt, answer in steps:
            deadline = time.time() + 10
            while prompt.encode() not in seen:
                assert time.time() < deadline, f"no prompt {prompt!r}, got {seen!r}"
                ready, _, _ = select.select([fd], [], [], 0.5)
                if ready:
                    chunk = os.read(fd, 1024)
                    seen += chunk
                    transcript += chunk
            seen = seen.split(prompt.encode(), 1)[1]
            os.write(fd, answer.encode() + b"\n")
        while True:
            ready, _, _ = select.select([fd], [], [], 5)
            if not ready:
                break
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            transcript += chunk
    finally:
        # A tool still waiting for input after the conversation failed is
        # ended, so the failure is reported instead of hanging the suite.
        deadline = time.time() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.time() >= deadline:
                os.kill(pid, 9)
                _, status = os.waitpid(pid, 0)
                break
            time.sleep(0.05)
        os.close(fd)
    return os.waitstatus_to_exitcode(status), transcript.decode(errors="replace")


def test_terminal_add_asks_twice_and_again_after_a_mismatch(pw):
    code, out = converse(["-f", str(pw), "-a", "term"], [
        ("Enter new password for term: ", "first"),
        ("Repeat new password for term: ", "other"),
        ("Enter new password for term: ", "typed"),
        ("Repeat new password for term: ", "typed"),
    ])
    assert code == 0, out
    assert "Repeat doesn't match, password not changed." in out
    assert "typed" not in out  # echo was off
    assert accepted(pw, "term", "typed")


def can_unshare_mounts():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not can_unshare_mounts(), reason="needs a private mount namespace (root)")
def test_key_file_under_the_install_root_replaces_the_built_in_key(pw):
    # In a private mount namespace a tmpfs over /opt holds the install root
    # with a key file; nothing of the machine's /opt is touched.
    script = f"""
set -e
mount -t tmpfs none /opt
mkdir -p /opt/VNQ/QZM-5/etc
printf 'site key\\n' > /opt/VNQ/QZM-5/etc/.passwd_key
chmod 600 /opt/VNQ/QZM-5/etc/.passwd_key
printf 'pw\\n' | {TOOL} -f {pw} -s -a keyed
{VERIFY} {pw} keyed pw
"""
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    # Outside, without the key file, the built-in key holds and the entry
    # does not verify.
    assert not accepted(pw, "keyed", "pw")
    # An unusable key file (a directory) stops the tool before any change.
    script = f"""
mount -t tmpfs none /opt
mkdir -p /opt/VNQ/QZM-5/etc/.passwd_key
printf 'pw\\n' | {TOOL} -f {pw} -s -a other
"""
    before = pw.read_text()
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "Can't use password key file /opt/VNQ/QZM-5/etc/.passwd_key" in r.stderr
    assert pw.read_text() == before
