"""A cluster of test hosts on one machine.

    with Cluster(2) as cluster:          # node1, node2
        cluster.write_all("/opt/VNQ/QZM-5/etc/config", text)
        daemon = cluster["node1"].start(["/opt/VNQ/QZM-5/bin/qzmmon", "-n"])

The run's folder holds every host's folders, the shared disc images and the
serial link ends; the disc images and link ends have the same absolute path
inside every host as outside, so one configuration text serves all nodes.
Teardown ends every process and namespace and removes the folder, also after
a failure; a run that was killed is cleaned by the next one.

Every run keeps an owner record (`cluster.owners`, harness.owners): the
qzmexec stub of every host writes each script's begin and end there, and
the faults the harness makes (cuts, partitions, reboots, every process
killed) are noted in it, so that harness.owners.judge can tell whether a
service ever had two owners.
"""

import json
import os
import re
import secrets
import shutil
import subprocess

from . import cleanup, paths, procs
from .errors import HarnessError
from .host import Host
from .network import Switch, neighbour_drop_commands
from .owners import OwnerRecord
from .waiting import wait_for

MAX_HOSTS = 8


class SerialLink:
    """A null-modem line between two hosts: a pty pair joined by socat.
    `device(host)` is the path that host opens for its end."""

    def __init__(self, run_dir, a, b):
        self.hosts = (a, b)
        folder = os.path.join(run_dir, "serial")
        os.makedirs(folder, exist_ok=True)
        self._ends = {a.name: os.path.join(folder, "%s-%s" % (a.name, b.name)),
                      b.name: os.path.join(folder, "%s-%s" % (b.name, a.name))}
        self._log = open(os.path.join(folder, "%s-%s.socat.log" % (a.name, b.name)), "wb")
        self._process = procs.spawn(
            ["socat", "-d", "-d"] + ["pty,raw,echo=0,link=%s" % self._ends[h.name]
                                     for h in (a, b)],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)

        def ready():
            if self._process.poll() is not None:
                raise HarnessError("socat ended (status %s) joining %s and %s"
                                   % (self._process.returncode, a.name, b.name))
            return all(os.path.exists(p) for p in self._ends.values())
        wait_for(ready, 5.0, interval=0.005, what="serial link %s-%s" % (a.name, b.name))
        self.pid = self._process.pid

    def device(self, host):
        """The device path of `host`'s end (a link to its /dev/pts entry)."""
        return self._ends[getattr(host, "name", host)]

    def close(self):
        if self._process is not None:
            self._process.kill()
            self._process.wait()
            self._process = None
            self._log.close()


class Cluster:
    """N test hosts (1-8) named <prefix>1..<prefix>N on one bridge."""

    def __init__(self, nodes=2, prefix="node", build_dir=None, etc_files=None):
        if not 1 <= nodes <= MAX_HOSTS:
            raise ValueError("a cluster has 1 to %d hosts, not %d" % (MAX_HOSTS, nodes))
        self.nodes = nodes
        self.prefix = prefix
        self.build_dir = build_dir or paths.build_dir()
        self.hosts = []
        self.run_dir = None
        self.switch = None
        self._serial = []
        self._cut = set()
        self._groups = None
        self._drops = set()      # (sender, receiver) names: one-way cuts
        self._syslog = None
        self.owners = None
        # Further files every host sees under /etc: in-host path -> text.
        self.etc_files = dict(etc_files or {})

    # ----- building ------------------------------------------------------
    def start(self):
        if os.geteuid() != 0:
            raise HarnessError("test hosts need root (namespaces, mounts, bridges)")
        root = paths.HARNESS_ROOT
        for hidden in (paths.TMP_DIR, os.path.realpath(paths.RUN_DIR), "/opt", "/dev"):
            if os.path.realpath(root).startswith(hidden + "/"):
                raise HarnessError("QZM_HARNESS_DIR %s lies under %s, which each host "
                                   "replaces" % (root, hidden))
        os.makedirs(root, exist_ok=True)
        cleanup.remove_stale_runs(root)
        run_id = "%d-%s" % (os.getpid(), secrets.token_hex(3))
        building = os.path.join(root, "." + run_id)
        os.makedirs(building)
        with open(os.path.join(building, "owner.json"), "w") as f:
            json.dump(cleanup.owner_record(), f)
        self.run_dir = os.path.join(root, run_id)
        os.rename(building, self.run_dir)
        try:
            self._build()
        except BaseException as failure:
            try:
                self.teardown()
            except Exception as also:
                failure.add_note("teardown after the failed start: %s" % also)
            raise
        return self

    def _build(self):
        shared = self._shared_etc_files()
        build_bin = os.path.join(self.build_dir, "bin")
        self.owners = OwnerRecord(os.path.join(self.run_dir, "owners.jsonl"))
        for number in range(1, self.nodes + 1):
            host = Host(self.run_dir, "%s%d" % (self.prefix, number), number, shared)
            host.prepare(build_bin)
            host.owners = self.owners
            host.stub("qzmexec").record_outcomes(self.owners.path)
            self.hosts.append(host)
        os.makedirs(os.path.join(self.run_dir, "shared"))
        self._start_syslog()
        for host in self.hosts:           # all first processes start together
            host.boot()
        for host in self.hosts:
            host.wait_booted()
            cleanup.note_process(self.run_dir, host._unshare.pid)
            cleanup.note_process(self.run_dir, host.init_pid)
        self.switch = Switch()
        self.switch.start()
        cleanup.note_process(self.run_dir, self.switch.pid)
        self.switch.attach(self.hosts)

    def _start_syslog(self):
        argv = [paths.PYTHON, "-IS", os.path.join(paths.HERE, "syslog_sink.py")]
        for host in self.hosts:
            argv += [host.syslog_socket, host.syslog_path]
        self._syslog = procs.spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        cleanup.note_process(self.run_dir, self._syslog.pid)
        if self._syslog.stdout.readline() != b"ready\n":
            raise HarnessError("the syslog sink refused (status %s)" % self._syslog.wait())
        self._syslog.stdout.close()

    def _shared_etc_files(self):
        """The copies of /etc/services and /etc/hosts every host sees: the
        service name resolves to the fixed port, and every node's name to its
        test address."""
        services = os.path.join(self.run_dir, "services")
        try:
            with open("/etc/services") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        names = {"%s/%s" % (m.group(1), m.group(2))
                 for m in re.finditer(r"^(\S+)\s+\d+/(\w+)", text, re.M)}
        if text and not text.endswith("\n"):
            text += "\n"
        for proto in ("tcp", "udp"):
            if "%s/%s" % (paths.SERVICE_NAME, proto) not in names:
                text += "%s\t\t%d/%s\n" % (paths.SERVICE_NAME, paths.PORT, proto)
        with open(services, "w") as f:
            f.write(text)
        hosts = os.path.join(self.run_dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
            for number in range(1, self.nodes + 1):
                f.write("%s%d\t%s%d\n" % (paths.IPV4_PREFIX, number, self.prefix, number))
            for number in range(1, self.nodes + 1):
                f.write("%s%x\t%s%d\n" % (paths.IPV6_PREFIX, number, self.prefix, number))
        shared = {"/etc/services": services, "/etc/hosts": hosts}
        for number, (inside, text) in enumerate(sorted(self.etc_files.items())):
            copy = os.path.join(self.run_dir, "etc-file-%d" % number)
            with open(copy, "w") as f:
                f.write(text)
            shared[inside] = copy
        return shared

    # ----- access --------------------------------------------------------
    def __getitem__(self, key):
        if isinstance(key, int):
            return self.hosts[key]
        for host in self.hosts:
            if host.name == key:
                return host
        raise KeyError(key)

    def __iter__(self):
        return iter(self.hosts)

    def __len__(self):
        return len(self.hosts)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.teardown()

    def _host(self, host):
        return self[host] if isinstance(host, str) else host

    def write_all(self, in_host_path, content, mode=0o644):
        """The same file, as a copy of its own, on every host."""
        for host in self.hosts:
            host.write(in_host_path, content, mode)

    # ----- shared discs and serial lines ---------------------------------
    def shared_disc(self, name="disc0", size=1 << 20):
        """Makes a zero-filled disc image every host sees at the returned
        path (on a real file system, so O_DIRECT works)."""
        path = os.path.join(self.run_dir, "shared", name + ".img")
        with open(path, "wb") as f:
            f.truncate(size)
        try:
            os.close(os.open(path, os.O_RDWR | os.O_DIRECT))
        except OSError as e:
            raise HarnessError("%s: no O_DIRECT on this file system (%s); point "
                               "QZM_HARNESS_DIR at a disc file system" % (path, e)) from None
        return path

    def serial_link(self, a, b):
        """A null-modem line between hosts a and b (names or hosts); it
        outlives reboots of either end; link.close() cuts it for good."""
        link = SerialLink(self.run_dir, self._host(a), self._host(b))
        cleanup.note_process(self.run_dir, link.pid)
        self._serial.append(link)
        return link

    # ----- faults --------------------------------------------------------
    def cut(self, host):
        """Cuts a host's network link (its bridge port goes down)."""
        host = self._host(host)
        self.switch.set_link(host, up=False)
        self._cut.add(host.name)
        self._note_links()

    def restore(self, host):
        host = self._host(host)
        self.switch.set_link(host, up=True)
        self._cut.discard(host.name)
        self._note_links()

    def partition(self, *groups):
        """Splits the network: hosts reach only hosts of their own group;
        hosts in no group stay with the first group.  A later call replaces
        the partition; heal() joins everything again."""
        self.switch.partition([[self._host(h) for h in group] for group in groups])
        self._groups = [[self._host(h).name for h in group] for group in groups]
        self._note_links()

    def heal(self):
        self.switch.heal()
        self._groups = None
        self._note_links()

    def drop(self, sender, receiver):
        """Cuts one way: what `sender` sends to `receiver` is lost (on the
        wire, silently), while the other way still works.  undrop() ends
        it."""
        sender, receiver = self._host(sender), self._host(receiver)
        self.switch.ip_batch(neighbour_drop_commands(receiver, True), target=sender.init_pid)
        self._drops.add((sender.name, receiver.name))
        self._note_links()

    def undrop(self, sender, receiver):
        sender, receiver = self._host(sender), self._host(receiver)
        if (sender.name, receiver.name) in self._drops:
            self.switch.ip_batch(neighbour_drop_commands(receiver, False), target=sender.init_pid)
            self._drops.discard((sender.name, receiver.name))
            self._note_links()

    def dropped(self):
        """The (sender, receiver) pairs whose datagrams are lost now, from
        cuts, partitions and one-way cuts."""
        names = [h.name for h in self.hosts]
        pairs = set(self._drops)
        for cut in self._cut:
            pairs |= {(cut, n) for n in names if n != cut} | {(n, cut) for n in names if n != cut}
        if self._groups:
            grouped = {n for group in self._groups[1:] for n in group}
            groups = [[n for n in names if n not in grouped]] + self._groups[1:]
            for a in groups:
                for b in groups:
                    if a is not b:
                        pairs |= {(x, y) for x in a for y in b}
        return sorted(pairs)

    def _note_links(self):
        self.owners.event("links", dropped=[list(p) for p in self.dropped()])

    def reboot(self, host):
        """Crashes a host and boots it again with the same install root and
        platform folder; its /tmp and /var/run start empty, as the memory
        file systems they are on a node."""
        host = self._host(host)
        host.crash()
        self.owners.event("node_down", node=host.name)
        wait_for(lambda: not self.switch.has_port(host), 10,
                 what="the old link of %s to go" % host.name)
        for folder in (paths.TMP_DIR, paths.RUN_DIR):
            machine = host.path(folder)
            shutil.rmtree(machine)
            os.mkdir(machine)
        os.chmod(host.path(paths.TMP_DIR), 0o1777)
        host.boot()
        host.wait_booted()
        cleanup.note_process(self.run_dir, host._unshare.pid)
        cleanup.note_process(self.run_dir, host.init_pid)
        self.switch.attach([host])
        if host.name in self._cut:
            self.switch.set_link(host, up=False)
        for sender, receiver in self._drops:
            if sender == host.name:
                self.switch.ip_batch(neighbour_drop_commands(self[receiver], True), target=host.init_pid)
        self.owners.event("node_up", node=host.name)

    # ----- evidence and teardown -----------------------------------------
    def collect_logs(self, destination, tail_lines=40):
        """Copies each host's folders (less its programs) to `destination`
        and returns a text with the last lines of its syslog and of every
        captured output, log file and stub record, for a failed test's
        report."""
        report = []
        for host in self.hosts:
            target = os.path.join(destination, host.name)

            def skipped(folder, names, host=host):
                # Programs and overlay layers are no evidence; sockets and
                # devices cannot be copied.
                return [n for n in names
                        if (folder in (host.install_root, host.dir) and n in ("bin", "overlay"))
                        or not (os.path.isdir(os.path.join(folder, n))
                                or os.path.isfile(os.path.join(folder, n))
                                or os.path.islink(os.path.join(folder, n)))]
            shutil.copytree(host.dir, target, symlinks=True, ignore=skipped)
            files = [host.syslog_path]
            for folder in (os.path.join(host.dir, "captures"),
                           os.path.join(host.install_root, "log"),
                           os.path.join(host.dir, "stubs")):
                names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
                files += [os.path.join(folder, name) for name in names]
            for path in files:
                if path.endswith(".rules.json") or not os.path.isfile(path):
                    continue
                with open(path, errors="replace") as f:
                    lines = f.read().splitlines()[-tail_lines:]
                if lines:
                    report.append("--- %s: %s" % (host.name, os.path.relpath(path, host.dir)))
                    report.extend(lines)
        return "\n".join(report)

    def teardown(self):
        """Ends every process and namespace of the run and removes its
        folder.  Safe to call twice."""
        errors = []
        for link in self._serial:
            link.close()
        self._serial = []
        for host in self.hosts:
            try:
                host.crash()
            except Exception as e:
                errors.append(str(e))
        if self.switch is not None:
            self.switch.stop()
            self.switch = None
        if self._syslog is not None:
            self._syslog.kill()
            self._syslog.wait()
            self._syslog = None
        if self.run_dir is not None and os.path.isdir(self.run_dir):
            cleanup.end_processes(self.run_dir)
            cleanup.remove_run(os.path.dirname(self.run_dir), self.run_dir)
        self.run_dir = None
        if errors:
            raise HarnessError("teardown: " + "; ".join(errors))
