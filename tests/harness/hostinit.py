"""First process of a test host.

Run by `unshare` as process 1 of the host's new PID namespace, inside its new
UTS, network, mount and IPC namespaces.  It gives the host its name, lays the
host's own folders over the machine's fixed paths, reports "ready" on standard
output and then stays as the host's reaper: daemons that double-fork end up
as its children, and their exits must be collected or they linger as zombies
that look alive to the tests.

One argument: a JSON file {"hostname": str|null, "mounts": [[src, dst], ...],
"overlays": [[dir, upper, work], ...], "dev": {"nodes": [...], "log": socket,
"links": [[link, target], ...]},
"programs": [[src, dst], ...]} (programs, and source trees that the host's own /tmp
would hide, are bound read-only after the mounts).  Every failure is reported as a line
"error: ..." and exit status 1; the harness turns it into a loud test failure.
"""

import ctypes
import json
import os
import signal
import socket
import sys

MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                       ctypes.c_ulong, ctypes.c_char_p]


def mount(source, target, fstype, flags, data):
    def b(text):
        return None if text is None else text.encode()
    if libc.mount(b(source), b(target), b(fstype), flags, b(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount %s on %s: %s" % (source, target, os.strerror(err)))


def pinned(path):
    """A path that keeps naming `path` as the machine shows it now, whatever
    is later mounted over it or its parents (a build tree under /tmp)."""
    return "/proc/self/fd/%d" % os.open(path, os.O_PATH)


def make_dev(dev, log):
    """A /dev of the host's own: the machine's harmless device nodes and its
    pty instance (so socat's serial ends work inside), a fresh /dev/shm, and
    /dev/log bound to the host's own syslog socket."""
    machine_dev = os.open("/dev", os.O_PATH | os.O_DIRECTORY)
    mount("tmpfs", "/dev", "tmpfs", 0, "mode=755,size=1m")
    for name in dev["nodes"]:
        open("/dev/" + name, "a").close()
        mount("/proc/self/fd/%d/%s" % (machine_dev, name), "/dev/" + name, None, MS_BIND, None)
    os.mkdir("/dev/pts")
    mount("/proc/self/fd/%d/pts" % machine_dev, "/dev/pts", None, MS_BIND | MS_REC, None)
    os.close(machine_dev)
    os.mkdir("/dev/shm")
    os.chmod("/dev/shm", 0o1777)
    mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777")
    for link, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, "/dev/" + link)
    open("/dev/log", "a").close()
    mount(log, "/dev/log", None, MS_BIND, None)
    for link, target in dev.get("links", []):
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)


def set_up(spec):
    # Every source is pinned before the first mount can hide it.
    mounts = [(pinned(source), target) for source, target in spec.get("mounts", [])]
    programs = [(pinned(source), target) for source, target in spec.get("programs", [])]
    log = pinned(spec["dev"]["log"]) if spec.get("dev") else None
    if spec.get("hostname"):
        socket.sethostname(spec["hostname"])
    if spec.get("dev"):
        make_dev(spec["dev"], log)
        # A sysfs mounted from inside shows this host's interfaces, not the
        # machine's; read-only, as the kernel-wide settings in it are shared.
        mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, None)
    # An overlay lets a mount point that the machine lacks be made inside
    # this host only (the machine's own tree is never written).
    for directory, upper, work in spec.get("overlays", []):
        mount("overlay", directory, "overlay", 0,
              "lowerdir=%s,upperdir=%s,workdir=%s" % (directory, upper, work))
    for source, target in mounts:
        if not os.path.lexists(target):
            if os.path.isdir(source):
                os.makedirs(target)
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                open(target, "a").close()
        mount(source, target, None, MS_BIND | MS_REC, None)
    # The built programs: the build tree's own files, which nothing in a
    # host may change.
    for source, target in programs:
        if os.path.isdir(source) and not os.path.isdir(target):
            os.makedirs(target)  # a whole tree, under a folder of the host's own
        mount(source, target, None, MS_BIND, None)
        mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY, None)
    for fd in os.listdir("/proc/self/fd"):
        if int(fd) > 2:
            try:
                os.close(int(fd))
            except OSError:
                pass


def reap_forever():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD, signal.SIGTERM})
    while True:
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
        if signal.sigwait({signal.SIGCHLD, signal.SIGTERM}) == signal.SIGTERM:
            os._exit(0)


def main():
    try:
        with open(sys.argv[1]) as f:
            spec = json.load(f)
        set_up(spec)
    except Exception as e:  # reported, never swallowed
        sys.stdout.write("error: %s\n" % e)
        sys.stdout.flush()
        sys.exit(1)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    devnull = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    reap_forever()


if __name__ == "__main__":
    main()
