"""Process helpers on the machine's side: children that die with the harness,
entering a host's namespaces, and finding processes by namespace.
"""

import ctypes
import os
import signal
import subprocess

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """preexec_fn: the child gets SIGKILL when the harness goes away, so a
    killed test run leaves no host behind (each host's first process dies
    with its `unshare`, and the host's PID namespace with it).  The signal
    follows the thread that forked: a cluster is started and torn down by a
    thread that outlives it."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def spawn(argv, **kwargs):
    return subprocess.Popen(argv, preexec_fn=die_with_parent, close_fds=True, **kwargs)


def start_time(pid):
    """The process's start time in clock ticks, or None when it is gone; with
    the pid it names one process even after the pid is reused."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[19])


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def namespace_id(pid, kind):
    try:
        return os.readlink("/proc/%d/ns/%s" % (pid, kind))
    except OSError:
        return None


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def pids_in_namespace(kind, ns):
    """Machine-side pids of every process whose `kind` namespace is `ns`."""
    return [pid for pid in all_pids() if namespace_id(pid, kind) == ns]


def status_field(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def is_zombie(pid):
    state = status_field(pid, "State")
    return state is None or state.startswith("Z")


def pidfd(pid):
    """A descriptor naming exactly this process (None when it is gone): a
    signal sent through it cannot reach a later process with the same pid."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def signal_pidfd(fd, sig):
    if fd is None:
        return False
    try:
        signal.pidfd_send_signal(fd, sig)
        return True
    except ProcessLookupError:
        return False


def kill_in_namespace(pid, sig, kind, ns):
    """Signals pid only while it is still a process of namespace `ns`."""
    fd = pidfd(pid)
    if fd is None:
        return False
    try:
        return namespace_id(pid, kind) == ns and signal_pidfd(fd, sig)
    finally:
        os.close(fd)
