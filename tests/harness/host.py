"""One test host: a node of the cluster made of Linux namespaces.

A host has its own host name (UTS), interfaces (network), view of the fixed
paths (mount), SysV segments (IPC) and process numbers (PID).  Its folders
live on the machine under the run's folder:

    <host.dir>/root/opt       seen inside as /opt/VNQ/QZM-5 (bin etc log run event-queue)
    <host.dir>/root/run       seen inside as /run (= /var/run)
    <host.dir>/root/tmp       seen inside as /tmp
    <host.dir>/root/platform  seen inside as /var/lib/qzm-platform
    <host.dir>/root/devices   seen inside as /devices
    <host.dir>/captures       stdout/stderr of the processes a test starts
    <host.dir>/stubs          rules and call records of the recording stubs
    <host.dir>/syslog         what the host's processes sent to syslog (/dev/log)

Its /dev is its own: the machine's null, zero, full, random, urandom, tty,
ptmx and pts, a fresh shm, and log, and the links listed in `dev_links`
(made again at every boot).  Its /sys (read-only) and /proc show its
own interfaces and processes.

`host.path(p)` maps an in-host path to the machine's.
"""

import json
import os
import select
import signal
import subprocess
import time

from . import paths, procs
from .errors import HarnessError
from .stubs import Stub
from .waiting import WaitTimeout, wait_for


# Device nodes of the machine that a host's /dev offers.
DEVICE_NODES = ("null", "zero", "full", "random", "urandom", "tty", "ptmx")


# What a process in a host gets unless the test adds to it: nothing of the
# harness's own environment (CTest's QZM_* variables must not reach a daemon).
BASE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C"}


def _machine_run_dir():
    return os.path.realpath(paths.RUN_DIR)


class Process:
    """A program started in a host with stdout and stderr captured to files.

    `pid` is the machine-side process id (usable with os.kill from the test),
    `ns_pid` the id the host itself sees; both None for a program that ended
    before it could be seen.  The program's exit status is
    `returncode` (negative: killed by that signal)."""

    def __init__(self, host, argv, name, env):
        self.host = host
        self.argv = list(argv)
        self.name = name
        captures = os.path.join(host.dir, "captures")
        os.makedirs(captures, exist_ok=True)
        self.stdout_path = os.path.join(captures, name + ".out")
        self.stderr_path = os.path.join(captures, name + ".err")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # No parent-death signal here (it would fire when a test's worker
            # thread ends): the program dies with its host, nsenter with it.
            self._popen = subprocess.Popen(host.nsenter_argv() + self.argv,
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                           env=env)

        # The program is the child that nsenter forks inside the host; a
        # program that is over before it is seen has no pid (None).
        def inner():
            kids = procs.children(self._popen.pid)
            if kids:
                return kids[0]
            return -1 if self._popen.poll() is not None else None
        found = wait_for(inner, 5.0, interval=0.001,
                         what="%s to start on %s" % (name, host.name))
        self.pid = found if found > 0 else None
        self._pidfd = procs.pidfd(self.pid) if self.pid else None
        nspid = procs.status_field(self.pid, "NSpid") if self.pid else None
        self.ns_pid = int(nspid.split()[-1]) if nspid else None

    @property
    def returncode(self):
        return self._popen.poll()

    def running(self):
        return self._popen.poll() is None

    def wait(self, timeout=10.0):
        """Waits for the program to end and returns its exit status."""
        try:
            return self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout("%s on %s still running after %.1f s"
                              % (self.name, self.host.name, timeout)) from None

    # What a signal to a daemon is, in the owner record (harness.owners).
    _DAEMON_SIGNALS = {signal.SIGKILL: "daemon_kill", signal.SIGTERM: "daemon_kill", signal.SIGINT: "daemon_kill",
                       signal.SIGSTOP: "daemon_stop", signal.SIGCONT: "daemon_cont"}

    def signal(self, sig):
        what = self._DAEMON_SIGNALS.get(sig)
        if (what and self.host.owners is not None and os.path.basename(self.argv[0]) == "qzmmon"
                and self.running()):
            fields = {"signal": int(sig)} if what == "daemon_kill" else {}
            self.host.owners.event(what, node=self.host.name, **fields)
        procs.signal_pidfd(self._pidfd, sig)

    def pause(self):
        """SIGSTOP: the program stops until `resume`."""
        self.signal(signal.SIGSTOP)

    def resume(self):
        """SIGCONT to the program and to nsenter, which stops itself when the
        program it waits for stops and would otherwise never see it end."""
        self.signal(signal.SIGCONT)
        if self._popen.poll() is None:
            os.kill(self._popen.pid, signal.SIGCONT)

    def kill(self):
        """SIGKILL, then waits for the end."""
        self.signal(signal.SIGKILL)
        return self.wait(5.0)

    def stop(self, timeout=5.0):
        """SIGTERM; SIGKILL when it has not ended after `timeout` seconds."""
        if not self.running():
            return self.returncode
        self.signal(signal.SIGTERM)
        try:
            return self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return self.kill()

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def _reap(self):
        try:
            self._popen.wait(5.0)
        except subprocess.TimeoutExpired:
            self._popen.kill()
            self._popen.wait()
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None


class Host:
    """A node; made by Cluster, which also plumbs its network."""

    def __init__(self, run_dir, name, index, shared_files):
        self.name = name
        self.index = index
        self.ipv4 = "%s%d" % (paths.IPV4_PREFIX, index)
        self.ipv6 = "%s%x" % (paths.IPV6_PREFIX, index)
        self.interface = "eth0"
        self.switch_port = "p-" + name      # the bridge side of its link
        self.dir = os.path.join(run_dir, name)
        self.root = os.path.join(self.dir, "root")
        self.install_root = os.path.join(self.root, "opt")
        self.bin_dir = os.path.join(self.install_root, "bin")
        self.syslog_socket = os.path.join(self.dir, "syslog.sock")
        self.syslog_path = os.path.join(self.dir, "syslog")
        self._shared_files = dict(shared_files)  # in-host path -> machine path
        self._unshare = None
        self.init_pid = None
        self._pid_namespace_fd = None
        self._init_pidfd = None
        self.pid_namespace = None
        self._processes = []
        self._names = set()
        self._programs = []      # [build tree file, in-host path]
        self.dev_links = []      # [in-host link under /dev, its target]
        self.stubs = {}
        self.owners = None       # the run's owner record (harness.owners), set by Cluster

    # ----- folders -----------------------------------------------------
    def _mount_map(self):
        """In-host path -> machine path, for every folder laid over the
        machine's tree."""
        mounts = {
            paths.INSTALL_ROOT: self.install_root,
            _machine_run_dir(): os.path.join(self.root, "run"),
            paths.TMP_DIR: os.path.join(self.root, "tmp"),
            paths.PLATFORM_DIR: os.path.join(self.root, "platform"),
            paths.DEVICES_DIR: os.path.join(self.root, "devices"),
        }
        mounts.update(self._shared_files)
        return mounts

    def path(self, in_host_path):
        """The machine's path of a file as the host sees it at `in_host_path`."""
        p = os.path.normpath(in_host_path)
        if p == paths.RUN_DIR or p.startswith(paths.RUN_DIR + "/"):
            p = _machine_run_dir() + p[len(paths.RUN_DIR):]
        best = None
        for inside in self._mount_map():
            if p == inside or p.startswith(inside + "/"):
                if best is None or len(inside) > len(best):
                    best = inside
        if best is None:
            return p
        return self._mount_map()[best] + p[len(best):]

    def prepare(self, build_bin):
        os.makedirs(self.root)
        for sub in paths.INSTALL_SUBDIRS:
            os.makedirs(os.path.join(self.install_root, sub))
        for sub in ("run", "platform", "devices"):
            os.makedirs(os.path.join(self.root, sub))
        os.makedirs(paths.DEVICES_DIR, exist_ok=True)  # the mount point only
        os.makedirs(os.path.join(self.root, "tmp"))
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        os.makedirs(os.path.join(self.dir, "captures"))
        open(self.syslog_path, "w").close()
        self._link_programs(build_bin)
        self._show_trees_hidden_by_own_folders(build_bin)
        for program in paths.STUB_PROGRAMS:
            stub = Stub(self, program)
            stub.install(self.bin_dir)
            self.stubs[program] = stub

    def _link_programs(self, build_bin):
        """Each built program appears in the host's bin/ as a read-only bind
        of the build tree's file (the empty file outside is its mount point),
        so nothing a test does to a host's bin/ reaches the build tree.  A
        stub's name is never taken by a built program."""
        if not os.path.isdir(build_bin):
            return
        for entry in sorted(os.listdir(build_bin)):
            source = os.path.join(build_bin, entry)
            if entry in paths.STUB_PROGRAMS or not os.path.isfile(source):
                continue
            open(os.path.join(self.bin_dir, entry), "w").close()
            self._programs.append([source, "%s/bin/%s" % (paths.INSTALL_ROOT, entry)])

    def _show_trees_hidden_by_own_folders(self, build_bin):
        """A checkout under /tmp (where a CI clone may live) would vanish
        behind the host's own /tmp, and with it the build tree's test
        helpers and the source tree's scripts: such a tree is bound
        read-only at its own path inside the host."""
        trees = {os.path.realpath(paths.source_dir()),
                 os.path.realpath(os.path.dirname(build_bin))}
        for tree in sorted(trees):
            if not (tree + "/").startswith(paths.TMP_DIR + "/") or not os.path.isdir(tree):
                continue
            if any((tree + "/").startswith(other + "/") for other in trees if other != tree):
                continue  # the enclosing tree's bind shows it already
            self._programs.append([tree, tree])  # its mount point is made at boot

    def _init_spec(self):
        mounts = sorted(self._mount_map().items(), key=lambda kv: kv[0].count("/"))
        overlays = []
        for inside, _ in mounts:
            if os.path.lexists(inside):
                continue
            # The machine lacks this mount point: lay an overlay over its
            # nearest existing ancestor so that the host alone gets it.
            ancestor = os.path.dirname(inside)
            while not os.path.isdir(ancestor):
                ancestor = os.path.dirname(ancestor)
            if ancestor == "/":
                raise HarnessError("no mount point for %s and will not overlay /" % inside)
            if (self.dir + "/").startswith(ancestor + "/"):
                # Writes to shared discs would land in one host's layer.
                raise HarnessError("the harness folder %s lies under %s, which hosts overlay; "
                                   "set QZM_HARNESS_DIR elsewhere" % (self.dir, ancestor))
            if any(o[0] == ancestor for o in overlays):
                continue
            layer = os.path.join(self.dir, "overlay", ancestor.strip("/").replace("/", "_"))
            os.makedirs(os.path.join(layer, "upper"), exist_ok=True)
            os.makedirs(os.path.join(layer, "work"), exist_ok=True)
            overlays.append([ancestor, os.path.join(layer, "upper"), os.path.join(layer, "work")])
        return {"hostname": self.name, "overlays": overlays,
                "dev": {"nodes": [n for n in DEVICE_NODES if os.path.exists("/dev/" + n)],
                        "log": self.syslog_socket, "links": self.dev_links},
                "mounts": [[machine, inside] for inside, machine in mounts],
                "programs": self._programs}

    # ----- life ----------------------------------------------------------
    def boot(self):
        """Starts the host's first process; `wait_booted` completes it."""
        spec_path = os.path.join(self.dir, "init.json")
        with open(spec_path, "w") as f:
            json.dump(self._init_spec(), f)
        self._unshare = procs.spawn(
            ["unshare", "--uts", "--net", "--mount", "--ipc", "--pid", "--fork",
             "--kill-child", "--mount-proc", "--propagation", "private",
             "--", paths.PYTHON, "-IS", os.path.join(paths.HERE, "hostinit.py"), spec_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_booted(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._unshare.stdout], [], [], left)[0]:
                raise HarnessError("host %s did not come up within %.0f s" % (self.name, timeout))
            chunk = os.read(self._unshare.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
        if line != b"ready\n":
            self._unshare.wait(5)
            raise HarnessError("host %s refused: %s %s" % (
                self.name, line.decode(errors="replace").strip(),
                self._unshare.stderr.read().decode(errors="replace").strip()))
        self._unshare.stdout.close()
        kids = procs.children(self._unshare.pid)
        if len(kids) != 1:
            raise HarnessError("host %s: cannot find its first process" % self.name)
        self.init_pid = kids[0]
        # Held open until the host is gone: the kernel cannot give the
        # namespace's number to another run's host meanwhile, so processes()
        # and kill_all() never reach a stranger's processes.
        self._pid_namespace_fd = os.open("/proc/%d/ns/pid" % self.init_pid, os.O_RDONLY)
        self._init_pidfd = procs.pidfd(self.init_pid)
        self.pid_namespace = procs.namespace_id(self.init_pid, "pid")

    def alive(self):
        return (self._unshare is not None and self._unshare.poll() is None
                and self.init_pid is not None)

    def nsenter_argv(self):
        if not self.alive():
            raise HarnessError("host %s is not running" % self.name)
        return ["nsenter", "-t", str(self.init_pid), "--uts", "--net", "--mount",
                "--ipc", "--pid", "--wdns=/", "--"]

    def _env(self, env):
        merged = dict(BASE_ENV)
        for key, value in (env or {}).items():
            if value is None:
                merged.pop(key, None)
            else:
                merged[key] = value
        return merged

    def run(self, argv, input=None, timeout=30.0, check=True, env=None):
        """Runs a command in the host and waits for it; returns a
        CompletedProcess with text stdout/stderr.  With check, a non-zero
        status raises CalledProcessError (its stderr in the message)."""
        if isinstance(argv, str):
            argv = ["/bin/sh", "-c", argv]
        result = subprocess.run(self.nsenter_argv() + list(argv), input=input,
                                capture_output=True, text=True, timeout=timeout,
                                env=self._env(env))
        if check and result.returncode != 0:
            raise subprocess.CalledProcessError(result.returncode, argv, result.stdout,
                                                "on %s: %s" % (self.name, result.stderr))
        return result

    def start(self, argv, name=None, env=None):
        """Starts a program in the host in the background; returns a Process
        whose stdout/stderr go to <host.dir>/captures/<name>.out/.err."""
        if isinstance(argv, str):
            argv = ["/bin/sh", "-c", argv]
        base = name or os.path.basename(argv[0])
        name, number = base, 1
        while name in self._names:          # a name is never reused in one host
            number += 1
            name = "%s.%d" % (base, number)
        self._names.add(name)
        process = Process(self, argv, name, self._env(env))
        self._processes.append(process)
        return process

    # ----- files ---------------------------------------------------------
    def write(self, in_host_path, content, mode=0o644):
        """Writes a file as the host sees it (a regular file of its own,
        never a link), creating its folder."""
        target = self.path(in_host_path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode)
        try:
            os.fchmod(fd, mode)
            os.write(fd, data)
        finally:
            os.close(fd)
        return target

    def read(self, in_host_path):
        with open(self.path(in_host_path), errors="replace") as f:
            return f.read()

    def exists(self, in_host_path):
        return os.path.lexists(self.path(in_host_path))

    def write_etc(self, name, content, mode=0o644):
        return self.write("%s/etc/%s" % (paths.INSTALL_ROOT, name), content, mode)

    def log(self, name):
        """Text of a file in the install root's log/ folder ('' when absent)."""
        try:
            return self.read("%s/log/%s" % (paths.INSTALL_ROOT, name))
        except FileNotFoundError:
            return ""

    def syslog(self):
        """Every line the host's processes sent to syslog so far, as received
        ("<priority>time ident[pid]: message")."""
        with open(self.syslog_path, errors="replace") as f:
            return f.read()

    def read_pid_file(self, in_host_path="/var/run/qzmmon.pid"):
        """The in-host pid written in a pid file, or None."""
        try:
            text = self.read(in_host_path).strip()
        except FileNotFoundError:
            return None
        return int(text) if text.isdigit() else None

    # ----- processes -----------------------------------------------------
    def processes(self):
        """Processes now in the host other than its first: a list of dicts
        with pid (machine side), ns_pid, comm, and cmdline (list)."""
        found = []
        if self._pid_namespace_fd is None:
            return found
        for pid in procs.pids_in_namespace("pid", self.pid_namespace):
            if pid == self.init_pid or procs.is_zombie(pid):
                continue
            nspid = procs.status_field(pid, "NSpid")
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmdline = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            found.append({"pid": pid, "ns_pid": int(nspid.split()[-1]) if nspid else None,
                          "comm": procs.comm(pid), "cmdline": cmdline})
        return found

    def find(self, comm):
        """Machine-side pids of the host's processes named `comm`."""
        return [p["pid"] for p in self.processes() if p["comm"] == comm]

    def machine_pid(self, ns_pid):
        """The machine-side pid of the host's process `ns_pid`, or None."""
        for p in self.processes():
            if p["ns_pid"] == ns_pid:
                return p["pid"]
        return None

    def kill_all(self, sig=signal.SIGKILL, timeout=5.0):
        """Sends `sig` to every process of the host but its first; with
        SIGKILL waits until they are gone."""
        for p in self.processes():
            procs.kill_in_namespace(p["pid"], sig, "pid", self.pid_namespace)
        if sig == signal.SIGKILL:
            # Nothing of the node runs any more: the owner record takes it
            # as a node that died.
            if self.owners is not None:
                self.owners.event("node_down", node=self.name)
            wait_for(lambda: not self.processes(), timeout,
                     what="processes of %s to die" % self.name)

    def crash(self, timeout=5.0):
        """Ends the host at once, as a power cut: every process dies and its
        network link goes with it.  Its folders stay (Cluster.reboot)."""
        if self._unshare is None:
            return
        # The first process goes first: `unshare` waits for it and reaps it;
        # killed together, it would linger as a zombie of the machine's init.
        if self._init_pidfd is not None:
            procs.signal_pidfd(self._init_pidfd, signal.SIGKILL)
        else:
            self._unshare.kill()
        try:
            self._unshare.wait(timeout)
        except subprocess.TimeoutExpired:
            self._unshare.kill()
            raise HarnessError("host %s did not end" % self.name) from None
        for stream in (self._unshare.stdout, self._unshare.stderr):
            if stream and not stream.closed:
                stream.close()
        for process in self._processes:
            process._reap()
        self._processes = []
        self._unshare = None
        self.init_pid = None
        for fd in (self._pid_namespace_fd, self._init_pidfd):
            if fd is not None:
                os.close(fd)
        self._pid_namespace_fd = self._init_pidfd = None

    def stub(self, program):
        """The recording stub of `program` (qzmexec, reconfigure, report_injector,
        stmfproxy.sh, event_notifier)."""
        return self.stubs[program]
