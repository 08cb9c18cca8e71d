"""gatehold's exit codes and messages against a lock held by a Python
fcntl.lockf holder in another process."""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QZM_BUILD_DIR", "build"))
GATEHOLD = BUILD / "bin" / "gatehold"

HOLDER = r"""
import fcntl, sys, time
f = open(sys.argv[1], "a+")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""


@pytest.fixture
def held(tmp_path):
    """Starts a holder of tmp_path/lock for the given seconds."""
    procs = []

    def hold(seconds):
        lock = tmp_path / "lock"
        p = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock), str(seconds)],
                             stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "held"
        procs.append(p)
        return lock
    yield hold
    for p in procs:
        p.kill()
        p.wait()


def run(*args, timeout=30):
    return subprocess.run([str(GATEHOLD), *map(str, args)], capture_output=True, text=True, timeout=timeout)


def test_command_status_passes_through(tmp_path):
    lock = tmp_path / "lock"
    for command, status in ((["true"], 0), (["sh", "-c", "exit 3"], 3), (["sh", "-c", "kill -9 $$"], 253),
                            (["/no/such/program"], 252)):
        r = run(lock, *command)
        assert r.returncode == status, command
    assert lock.exists()  # never removed
    r = run(lock, "sh", "-c", "echo out")
    assert r.stdout == "out\n"


def test_command_does_not_inherit_the_lock(tmp_path):
    lock = tmp_path / "lock"
    r = run(lock, "sh", "-c", "ls -l /proc/$$/fd | grep -c lock || true")
    assert r.stdout.strip() == "0"


def test_no_wait_on_a_held_lock(held):
    lock = held(30)
    marker = lock.parent / "ran"
    r = run("-t", "0", lock, "touch", marker)
    assert r.returncode == 255
    assert r.stderr.startswith("gatehold: Failed to lock %s: " % lock)
    assert not marker.exists()


def test_timeout_on_a_held_lock(held):
    lock = held(30)
    start = time.monotonic()
    r = run("-t", "2", lock, "true")
    took = time.monotonic() - start
    assert r.returncode == 255
    assert 1.8 <= took < 10
    assert r.stderr == ("gatehold: Failed to lock %s: Interrupted system call\n"
                        "gatehold: Timeout waiting to lock %s" % (lock, lock))


def test_waits_for_a_released_lock(held):
    lock = held(1.5)
    start = time.monotonic()
    r = run(lock, "true")
    assert r.returncode == 0 and time.monotonic() - start >= 1.0


@pytest.mark.parametrize("args,status,err", [
    (["-t", "x", "l", "true"], 1, "gatehold: Malformed or missing time specified for -t"),
    # Limits the alarm cannot hold are refused, not cut to their low 32 bits
    # (2^32 would have meant no limit at all, 2^32 + 2 two seconds).
    (["-t", "4294967296", "/no/such/dir/l", "true"], 1, "gatehold: Malformed or missing time specified for -t"),
    (["-t", "4294967298", "/no/such/dir/l", "true"], 1, "gatehold: Malformed or missing time specified for -t"),
    (["-t", "0x100000000", "/no/such/dir/l", "true"], 1, "gatehold: Malformed or missing time specified for -t"),
    (["-t", "4294967295", "/no/such/dir/l", "true"], 1, "gatehold: Failed to open /no/such/dir/l"),
    (["-t", "010", "/no/such/dir/l", "true"], 1, "gatehold: Failed to open /no/such/dir/l: No such file or directory\n"),
    (["lockonly"], 1, "gatehold: Too few arguments\nUsage: gatehold [options]"),
])
def test_usage_errors(args, status, err):
    r = run(*args)
    assert r.returncode == status
    assert r.stderr.startswith(err)


def test_help_and_version():
    r = run("-h")
    assert r.returncode == 0 and r.stdout.startswith("Usage: gatehold [options] <lock_file> <command> [args...]\n")
    assert "only after after all locking" in r.stdout
    r = run("-v")
    assert (r.returncode, r.stdout) == (0, "gatehold: version 3.0.0\n")


def test_rqm_event_notify_does_nothing():
    r = subprocess.run([str(BUILD / "bin" / "rqm_event_notify"), "any", "args"], capture_output=True)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
