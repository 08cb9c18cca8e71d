"""Runs one road (roads.py) on a cluster of test hosts and judges it.

The cluster: two or three nodes, each with a heartbeat to every other over
the road's media (net; disc, on a shared disc whose check blocks are
written at set-up; serial, a line per pair of nodes; or all three),
POLL_TIME 1 (HEARTBEAT_TIMEOUT 6), SCRIPT_TIMEOUT 10 and SCRIPT_TRIES 3 so
that a hanging or failing script plays out within a road; two services,
svc1 first served by node1 and svc2 by node2, both automatic everywhere.
Daemons are started as an operator starts them (they daemonise; a restart
comes back through the recording bin/reconfigure), requests go through the
tests' protocol client and qzmcli inside the hosts.

While the road runs, a sampler writes each node's daemon (alive, stopped)
and its state files into the run's owner record twice a second.  After the
last action the road's faults are undone (daemons resumed, links joined,
scripts and bin/reconfigure mended, daemons the road stopped started
again), the cluster is left to settle for longer than the judge gives a
split brain after a link comes back, the record is closed with an event
"end" (a record without it is truncated), and harness.owners.judge gives
the verdict.

As a program: driver.py SEED [--prefix K] [--json FILE] [--keep DIR]
runs the road of SEED (its first K actions) and writes the result as JSON.
"""

import argparse
import json
import os
import re
import shutil
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(TESTS, "proto"))
sys.path.insert(0, HERE)

import pool_roads  # noqa: E402
import qzmproto  # noqa: E402
import roads  # noqa: E402
from harness import INSTALL_ROOT, Cluster, paths, procs  # noqa: E402
from harness.owners import STATE_NAMES, bounds, judge, now  # noqa: E402

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
CLI = INSTALL_ROOT + "/bin/qzmcli"
ETC = INSTALL_ROOT + "/etc/"
USER, PASSWORD = "ctsop", "cts operator pw"
ROLLOUT_KEY = "cts-rollout-key-0123456789"
RESTART_KEY = "cts-restart-key-0123456789"
SETTINGS = {"poll_time": 1, "heartbeat_timeout": 6}
RUN_TIMEOUT = 8
SCRIPT_TIMEOUT = 10
HANG = SCRIPT_TIMEOUT + 6
SAMPLE_EVERY = 0.5
# What an operator repairs: panicked, broken_unsafe, broken_safe, broken_site_safe.
BROKEN_STATES = (8, 9, 10, 14)
# After the road: the time the judge gives a split brain to be ended after
# a link or a peer comes back, and then long enough to see a state that
# stays wrong.
SETTLE = bounds(SETTINGS)["react"] + bounds(SETTINGS)["state_lag"] + 4

with open(os.path.join(TESTS, "proto", "qzmproto.py")) as _f:
    _PROTO_SOURCE = _f.read()


def address(node):
    return "10.195.0.%d" % int(node[4:])


# What a roll-out's file changes in the settings the judge's bounds come
# from (the larger of old and new counts while nodes run either).
FILE_SETTINGS = {"poll": {"poll_time": 2, "heartbeat_timeout": 11}, "hb_timeout": {"heartbeat_timeout": 9}}

README_RESTARTER = '#!/bin/sh\nexec %s "$@"\n' % QZMMON
RESTARTER_TEXT = {
    "readme": README_RESTARTER,
    "crlf_argument": '#!/bin/sh -e\r\nexec %s "$@"\r\n' % QZMMON,
    "crlf_env": '#!/usr/bin/env sh\r\nexec %s "$@"\r\n' % QZMMON,
    "exits": "#!/bin/sh\nexit 0\n",
    "forks": '#!/bin/sh\n%s "$@" &\nexit 0\n' % QZMMON,
    "leaves_child": '#!/bin/sh\nsleep 300 &\nexec %s "$@"\n' % QZMMON,
    "closes": "#!/usr/bin/python3\nimport os, sys\nos.closerange(3, 65536)\nos.execv(%r, [%r] + sys.argv[1:])\n" % (
        QZMMON, QZMMON),
}

# A local user on a node: holds a port (one try) or races for it (a try
# every millisecond), then keeps it for the rest of its time.
SQUATTER = """\
import os, socket, sys, time
os.setgroups([]); os.setgid(65534); os.setuid(65534)
port, proto, seconds, race = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1"
end = time.monotonic() + seconds
held = None
while time.monotonic() < end:
    if held is None:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM)
        try:
            s.bind(("0.0.0.0", port))
            if proto == "tcp":
                s.listen(1)
            held = s
            print("held", flush=True)
        except OSError:
            s.close()
            if not race:
                print("taken", flush=True)
                break
    time.sleep(0.001 if held is None else 0.1)
"""

# Heartbeats forged in a node's name from its address and port 1195 (the
# daemon's type byte, the name, bytes no key opens), as a local user who
# finds the port free can send them.
FORGER = """\
import os, random, socket, sys, time
os.setgroups([]); os.setgid(65534); os.setuid(65534)
name, targets = sys.argv[1].encode(), sys.argv[2:]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("0.0.0.0", 1195))
except OSError:
    print("port taken", flush=True)
    sys.exit(0)
rng = random.Random(name)
for _ in range(6):
    for t in targets:
        s.sendto(bytes([0xC2]) + name.ljust(16, b"\\0") + bytes(rng.getrandbits(8) for _ in range(29)), (t, 1195))
    time.sleep(0.5)
print("sent", flush=True)
"""


def disc_lines(names, me, discs, file):
    """The DISC lines of one machine: one pair of blocks per pair of nodes
    (the lower writes the first, the higher the second), a check block
    each; disc_moved moves the lower's write block, disc_changed puts every
    heartbeat on the second disc, whose check blocks nobody wrote."""
    disc = discs[1] if file == "disc_changed" else discs[0]
    lines = ""
    for peer in names:
        if peer == me:
            continue
        low, high = sorted((me, peer))
        base = 64 * [(a, b) for i, a in enumerate(names) for b in names[i + 1:]].index((low, high))
        low_writes = base + (16 if file == "disc_moved" else 0)
        write, read, check = (low_writes, base + 8, base + 24) if me == low else (base + 8, low_writes, base + 40)
        lines += "DISC %s %s:%d:%d:%d\n" % (peer, disc, write, read, check)
    return lines


def config_text(nodes, cipher, file="base", media="net", discs=None, serials=None, source_port=None):
    """The cluster's configuration, or one of the files a roll-out sends:
    timeout (svc1's run timeout changed), added (a third service), removed
    (svc2 gone), renamed (svc2 under another name), reordered (the machine
    sections in reverse order), node_renamed (node1 named node9), cipher
    (NET_CIPHER the other way), poll and hb_timeout (POLL_TIME 2 or
    HEARTBEAT_TIMEOUT 9), disc_moved and disc_changed (see disc_lines).
    `serials` maps (node, peer) to the device node opens for its line to
    peer."""
    names = [roads.node_name(n) for n in range(1, nodes + 1)]
    text = "CLUSTER_NAME cts\nPOLL_TIME %d\nSCRIPT_TIMEOUT %d\nSCRIPT_TRIES 3\n" % (
        2 if file == "poll" else 1, SCRIPT_TIMEOUT)
    if file == "hb_timeout":
        text += "HEARTBEAT_TIMEOUT 9\n"
    if cipher != (file == "cipher"):
        text += "NET_CIPHER 1\n"
    if source_port:
        text += "NETBEAT_SOURCE_PORT %d\n" % source_port
    machines = list(reversed(names)) if file == "reordered" else names
    for name in machines:
        text += "MACHINE %s %s\n" % ("node9" if file == "node_renamed" and name == "node1" else name, address(name))
        if media in ("net", "mixed"):
            text += "".join("NET %s\n" % peer for peer in names if peer != name)
        if media in ("disc", "mixed"):
            text += disc_lines(names, name, discs, file)
        if media in ("serial", "mixed"):
            text += "".join('SERIAL %s "%s"\n' % (peer, serials[(name, peer)]) for peer in names if peer != name)
    if file == "node_renamed":
        names = ["node9"] + names[1:]
    services = [("svc1", 101, names, RUN_TIMEOUT + (file == "timeout")),
                ("svc2b" if file == "renamed" else "svc2", 102, [names[1], names[0]] + names[2:], RUN_TIMEOUT)]
    if file == "removed":
        services.pop()
    if file == "added":
        services.append(("svc3", 103, names, RUN_TIMEOUT))
    for name, host, servers, run in services:
        text += "SERVICE %s 10.195.0.%d / 24 \"%s\"\nINITIMEOUT 4\nRUNTIMEOUT %d\n" % (name, host, name, run)
        text += "".join("SERVER %s\nIPDEVICE none\n" % s for s in servers)
    return text


def config_services(text):
    return [line.split()[1] for line in text.splitlines() if line.startswith("SERVICE ")]


class Sampler(threading.Thread):
    """Writes every node's daemon and state files into the owner record."""

    def __init__(self, cluster):
        super().__init__(daemon=True)
        self.cluster = cluster
        self.halt = threading.Event()
        self.last = {}            # node -> (daemon pid, its services)
        self.gone_since = {}      # node -> time its daemon was first seen gone

    def daemon_pid(self, host):
        """The machine-side pid of the host's daemon, or None."""
        return daemon_pid(host)

    def sample(self, host):
        pid = self.daemon_pid(host)
        stopped = bool(pid) and (procs.status_field(pid, "State") or "").startswith("T")
        known = self.last.get(host.name)
        if pid and (known is None or known[0] != pid):
            try:
                services = config_services(host.read(ETC + "config"))
            except OSError:
                services = []
            self.last[host.name] = known = (pid, services)
        states = {}
        folder = host.path(ETC + "state." + host.name)
        try:
            names = os.listdir(folder)
        except OSError:
            names = []
        for name in names:
            try:
                with open(os.path.join(folder, name)) as f:
                    states[name] = int(f.read().split()[1])
            except (OSError, ValueError, IndexError):
                pass
        at = now()
        if pid:
            self.gone_since.pop(host.name, None)
        else:
            self.gone_since.setdefault(host.name, at)
        self.cluster.owners.append(dict(kind="sample", node=host.name, time=at, alive=bool(pid),
                                        stopped=stopped, states=states,
                                        services=known[1] if known else None))

    def run(self):
        while not self.halt.is_set():
            for host in self.cluster:
                if host.alive():
                    self.sample(host)
            self.halt.wait(SAMPLE_EVERY)

    def stop(self):
        self.halt.set()
        self.join(10)


CHILD_NAMES = {"net": "network heartbeat", "disc": "disc heartbeat", "serial": "serial heartbeat"}


def heartbeat_child(host, child):
    """The machine-side pid of one heartbeat child (net, disc, serial) of
    the host's daemon, as the daemon logged its last fork, or None."""
    parent = daemon_pid(host)
    if parent is None:
        return None
    rx = re.compile(r"%s process \(re\)started, pid = (\d+)" % CHILD_NAMES[child])
    for ns_pid in reversed(rx.findall(host.syslog())):
        pid = host.machine_pid(int(ns_pid))
        if pid is not None and pid in procs.children(parent):
            return pid
    return None


def daemon_pid(host):
    """The machine-side pid of the daemon named by the host's pid file, when
    that process is a live qzmmon."""
    ns = host.read_pid_file()
    if ns is None or not host.alive():
        return None
    for kid in procs.children(host.init_pid):
        nspid = procs.status_field(kid, "NSpid")
        if nspid and int(nspid.split()[-1]) == ns:
            if procs.comm(kid) == "qzmmon" and not procs.is_zombie(kid):
                return kid
    return None


class Driver:
    def __init__(self, road, prefix=None, log=None):
        self.road = road
        self.actions = road.actions if prefix is None else road.actions[:prefix]
        self.log = log or (lambda text: None)
        self.cluster = None
        self.errors = []
        self.killed = set()       # nodes whose daemon the road stopped and did not start again
        self.booted = set()       # of these, nodes that lost power: nothing of theirs runs
        self.stalled = {}         # node -> pid stopped
        self.cuts = set()         # (sender, receiver)
        self.spoilt = set()
        self.script_nodes = set()
        self.background = []
        self.stalled_children = {}  # (node, child) -> pid stopped
        self.edited = {}          # node -> its file before the hand edit
        self.shifted = set()      # nodes whose wall clock the road stepped
        self.discs = []
        self.serials = {}
        self.key_number = 0
        self.settings = dict(SETTINGS)
        self.pool = None          # a pool road's side (pool_roads.PoolRun)

    # ----- set-up --------------------------------------------------------
    def text(self, file="base"):
        road = self.road
        return config_text(road.nodes, road.cipher, file, road.media, self.discs, self.serials, road.source_port)

    def set_up(self):
        road = self.road
        self.cluster = Cluster(road.nodes).start()
        owners = self.cluster.owners
        owners.event("settings", **SETTINGS)
        owners.event("road", seed=road.seed, nodes=road.nodes, cipher=road.cipher, actions=len(self.actions),
                     media=road.media)
        if road.media in ("disc", "mixed"):
            self.discs = [self.cluster.shared_disc("disc0"), self.cluster.shared_disc("disc1")]
        if road.media in ("serial", "mixed"):
            names = [h.name for h in self.cluster]
            for i, a in enumerate(names):
                for b in names[i + 1:]:
                    link = self.cluster.serial_link(a, b)
                    self.serials[(a, b)], self.serials[(b, a)] = link.device(a), link.device(b)
        text = self.text()
        self.cluster.write_all(ETC + "config", text)
        if self.discs:
            for host in self.cluster:
                r = host.run([QZMMON, "-W"], check=False)
                if r.returncode != 0:
                    self.errors.append("qzmmon -W on %s: %s" % (host.name, r.stderr.strip()))
        for host in self.cluster:
            host.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
            host.stub("reconfigure").exec_after(QZMMON)
            for service in config_services(text):
                host.write(ETC + "state.%s/%s" % (host.name, service), "1 1 1\n")
        if road.pool:
            self.pool = pool_roads.PoolRun(self)
            self.pool.set_up()
        self.sampler = Sampler(self.cluster)
        self.sampler.start()
        for host in self.cluster:
            self.start_daemon(host, init=True, note=False)
        self.wait(lambda: self.state(self.cluster["node1"], "svc1") == 3
                  and self.state(self.cluster["node2"], "svc2") == 3, 60, "svc1 and svc2 running at the start")

    def state(self, host, service):
        try:
            return int(host.read(ETC + "state.%s/%s" % (host.name, service)).split()[1])
        except (OSError, ValueError, IndexError):
            return None

    def wait(self, condition, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.25)
        self.errors.append("timed out after %d s waiting for %s" % (seconds, what))
        return False

    # ----- the operator's tools -------------------------------------------
    def ask(self, target, requests):
        """Protocol requests to a node, sent from node1 (its daemon need not
        run: the client is the tests' own).  To a node whose daemon the road
        has stalled, or that node1 cannot reach, they go on in the
        background (the answer comes when the daemon runs again, or never):
        the road does not wait out the client's time-out."""
        if target in self.stalled or target in self.booted or ("node1", target) in self.cuts or (
                target, "node1") in self.cuts:
            threading.Thread(target=self.ask_now, args=(target, requests), daemon=True).start()
            return ["asked in the background"]
        return self.ask_now(target, requests)

    def ask_now(self, target, requests):
        host = self.cluster["node1"]
        try:
            out = host.run(["/usr/bin/python3", "-c", _PROTO_SOURCE, address(target)], input=json.dumps(requests),
                           timeout=60, check=False)
            return [r["reply"] if r["error"] is None else "error: " + r["error"] for r in json.loads(out.stdout)]
        except Exception as e:       # noqa: BLE001 -- an operator's failed request is part of the road
            return ["error: %s" % e]

    def auth(self, line, **extra):
        return dict(line=line, user=USER, password=PASSWORD, **extra)

    def start_daemon(self, host, init, note=True):
        """Starts the daemon as an operator does, once the last one is
        gone; returns the launcher's exit status (None: not started, as a
        daemon runs there: it may have restarted itself, or a sysdown waits
        yet)."""
        deadline = time.monotonic() + 30
        while daemon_pid(host) is not None:
            if time.monotonic() > deadline:
                self.killed.discard(host.name)
                return None
            time.sleep(0.25)
        if note:
            self.cluster.owners.event("daemon_start", node=host.name, init=init)
        env = None
        if self.road.clock:
            # The steppable wall clock; a power cut empties /tmp.
            shutil.copy(os.path.join(paths.build_dir(), "tests", "clockshift.so"), host.path("/tmp/clockshift.so"))
            env = {"LD_PRELOAD": "/tmp/clockshift.so", "QZM_CLOCK_OFFSET_FILE": "/tmp/clock_offset"}
        launcher = host.start([QZMMON, "-d", "2"] + (["-i"] if init else []), name="qzmmon", env=env)
        try:
            status = launcher.wait(30)
        except Exception:      # noqa: BLE001 -- a start that hangs is the daemon's fault, not the road's
            self.errors.append("qzmmon start on %s did not return within 30 s" % host.name)
            return None
        self.killed.discard(host.name)
        self.booted.discard(host.name)
        return status

    # ----- actions -------------------------------------------------------
    def do(self, a):
        cluster, do = self.cluster, a["do"]
        if do == "rollout":
            step, key = a["step"], ROLLOUT_KEY
            if step == "LL":
                request = self.auth("@LL %s 60" % key)
            elif step == "LN":
                text = self.text(a["file"])
                wider = {k: max(self.settings[k], v) for k, v in FILE_SETTINGS.get(a["file"], {}).items()}
                if any(self.settings[k] != v for k, v in wider.items()):
                    self.settings.update(wider)
                    self.cluster.owners.event("settings", **self.settings)
                request = self.auth("@LN %s %d %x" % (key, len(text), qzmproto.crc16(text.encode())), data=text)
            else:
                request = self.auth("@L%s %s" % (step[1], key))
            return self.ask(a["node"], [request])
        if do == "restart":
            word = "@LH " if a["how"] == "hot" else "@LR "
            return self.ask(a["node"], [self.auth("@LL %s" % RESTART_KEY), self.auth(word + RESTART_KEY)])
        host = cluster[a["node"]] if "node" in a else None
        if do == "kill":
            pid = daemon_pid(host)
            if pid is None:
                return "no daemon"
            cluster.owners.event("daemon_kill", node=host.name, signal=a["signal"])
            os.kill(pid, a["signal"])
            self.killed.add(host.name)
            return "killed"
        if do == "start":
            return "launcher exit %s" % self.start_daemon(host, a["init"])
        if do == "stall":
            pid = daemon_pid(host)
            if pid is None or host.name in self.stalled:
                return "no daemon"
            cluster.owners.event("daemon_stop", node=host.name)
            os.kill(pid, signal.SIGSTOP)
            self.stalled[host.name] = pid
            return "stopped"
        if do == "resume":
            return self.resume(host.name)
        if do == "stall_child":
            pid = heartbeat_child(host, a["child"])
            if pid is None or (host.name, a["child"]) in self.stalled_children:
                return "no such child"
            # Alone it silences the node only where no other medium carries
            # its heartbeats.
            # The disc child reads as well as writes.
            sends = self.road.media == a["child"]
            cluster.owners.event("child_stop", node=host.name, child=a["child"], sends=sends,
                                 reads=sends and a["child"] == "disc")
            os.kill(pid, signal.SIGSTOP)
            self.stalled_children[(host.name, a["child"])] = pid
            return "stopped pid %d" % pid
        if do == "resume_child":
            return self.resume_child(host.name, a["child"])
        if do == "kill_child":
            # No window of the judge's: the daemon forks a heartbeat child
            # that ended again within a poll, while it waits as well.
            pid = heartbeat_child(host, a["child"])
            if pid is None or (host.name, a["child"]) in self.stalled_children:
                return "no such child"
            os.kill(pid, signal.SIGKILL)
            return "killed pid %d" % pid
        if do == "key":
            self.key_number += 1
            host.write(ETC + ".heartbeat_key", "cts heartbeat key %s %d 0123456789\n" % (host.name, self.key_number),
                       0o600)
            # Every key written is new: the node's key is never its peers'
            # again.
            cluster.owners.event("key_written", node=host.name, peers=[h.name for h in cluster if h.name != host.name])
            return "written"
        if do == "restarter":
            host.write(INSTALL_ROOT + "/bin/reconfigure", RESTARTER_TEXT[a["shape"]], 0o755)
            self.spoilt.add(host.name)
            return "written"
        if do == "squat":
            process = host.start(["/usr/bin/python3", "-c", SQUATTER, str(a["port"]), a["proto"], str(a["seconds"]),
                                  "1" if a["race"] else "0"], name="squatter")
            self.background.append(process)
            return "started"
        if do == "forge":
            targets = [address(h.name) for h in cluster if h.name != host.name]
            r = host.run(["/usr/bin/python3", "-c", FORGER, a["peer"]] + targets, timeout=30, check=False)
            return r.stdout.strip() or r.stderr.strip()[-200:]
        if do == "edit":
            if host.name not in self.edited:
                self.edited[host.name] = host.read(ETC + "config")
            host.write(ETC + "config", self.edited[host.name] + "NOT_A_KEYWORD of a hand edit\n")
            return "edited"
        if do == "unedit":
            return self.unedit(host.name)
        if do == "clock":
            host.write("/tmp/clock_offset", "%d\n" % a["seconds"])
            self.shifted.add(host.name)
            return "stepped"
        if do == "sysdown":
            process = host.start([CLI, "-u", USER, "-p", PASSWORD, "sysdown"], name="qzmcli")
            self.background.append(process)
            return "started"
        if do == "cut":
            pairs = [(a["a"], a["b"])] + ([(a["b"], a["a"])] if a["both"] else [])
            for pair in pairs:
                if pair not in self.cuts:
                    cluster.drop(*pair)
                    self.cuts.add(pair)
            return "cut"
        if do == "join":
            for pair in [(a["a"], a["b"]), (a["b"], a["a"])]:
                if pair in self.cuts:
                    cluster.undrop(*pair)
                    self.cuts.discard(pair)
            return "joined"
        if do == "cli":
            process = cluster[a["on"]].start([CLI, "-u", USER, "-p", PASSWORD] + a["args"], name="qzmcli")
            self.background.append(process)
            return "started"
        if do == "repair":
            return self.repair(host, a["service"])
        if do == "repair_all":
            repaired = [(host, service) for host in cluster for service in roads.SERVICES
                        if self.repair(host, service).startswith("qzmcli")]
            for host, service in repaired:
                self.cli(host, "start", host.name, service)
            return "repaired %s" % (", ".join("%s on %s" % (s, h.name) for h, s in repaired) or "nothing")
        if do == "script":
            stub = host.stub("qzmexec")
            if a["fault"] == "fail":
                stub.exit_code(a["exit"], service=a["service"], command=a["command"])
            elif a["fault"] == "hang":
                stub.exit_code(0, service=a["service"], command=a["command"], delay=HANG, term_exit=a["term_exit"])
            elif a["fault"] in ("detach", "daemonize"):
                # A helper in a session of its own (or one that makes
                # itself a daemon: a double fork, its parent ends, nobody's
                # child but a reaper's), and the script hangs past its
                # time-out: what the run started must end with it.
                stub.exit_code(0, service=a["service"], command=a["command"], delay=HANG, child=a["seconds"])
                stub._rules["rules"][0]["setsid" if a["fault"] == "detach" else "double_fork"] = True
                stub._save()
            else:
                stub.exit_code(0, service=a["service"], command=a["command"], child=a["seconds"])
            self.script_nodes.add(host.name)
            return "set"
        if do == "mend":
            host.stub("qzmexec").clear_rules()
            self.script_nodes.discard(host.name)
            return "mended"
        if do == "powercut":
            cluster.reboot(host)
            self.stalled.pop(host.name, None)
            self.killed.add(host.name)
            self.booted.add(host.name)
            return "booted"
        if do == "by_hand":
            r = host.run(a["argv"], timeout=60, check=False)
            return "exit %d" % r.returncode
        if do == "spoil":
            host.write(INSTALL_ROOT + "/bin/reconfigure", "", 0o755)
            self.spoilt.add(host.name)
            return "spoilt"
        if do == "unspoil":
            host.stub("reconfigure").install(host.bin_dir)
            self.spoilt.discard(host.name)
            return "mended"
        if self.pool and do in pool_roads.ACTIONS:
            return self.pool.do(a)
        raise ValueError("unknown action %r" % a)

    def cli(self, host, *args):
        return host.run([CLI, "-u", USER, "-p", PASSWORD] + list(args), timeout=60, check=False).returncode

    def repair(self, host, service):
        """The operator brings a broken or panicked service down by hand
        (so the record's owner ends here) and tells the daemon."""
        if not host.alive():
            return "host down"
        state = self.state(host, service)
        if state not in BROKEN_STATES:
            return "nothing to repair (%s)" % (state if state is None else STATE_NAMES[state])
        self.cluster.owners.event("repaired", node=host.name, service=service)
        return "qzmcli exit %d" % self.cli(host, "repaired", host.name, service)

    def resume(self, node):
        pid = self.stalled.pop(node, None)
        if pid is None:
            return "not stopped"
        self.cluster.owners.event("daemon_cont", node=node)
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            return "gone"
        return "resumed"

    def resume_child(self, node, child):
        pid = self.stalled_children.pop((node, child), None)
        if pid is None:
            return "not stopped"
        sends = self.road.media == child
        self.cluster.owners.event("child_cont", node=node, child=child, sends=sends, reads=sends and child == "disc")
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            return "gone"
        return "resumed"

    def unedit(self, node):
        text = self.edited.pop(node, None)
        if text is None:
            return "not edited"
        self.cluster[node].write(ETC + "config", text)
        return "put back"

    def undo_faults(self):
        """What an operator does at the end of the road: every daemon
        running again, every link whole, scripts and bin/reconfigure
        mended, hand edits put back, local users gone, clocks right."""
        for node in list(self.stalled):
            self.resume(node)
        for node, child in list(self.stalled_children):
            self.resume_child(node, child)
        for node in list(self.edited):
            self.unedit(node)
        for node in sorted(self.shifted):
            self.cluster[node].write("/tmp/clock_offset", "0\n")
        for process in self.background:
            if process.running() and process.name == "squatter":
                process.stop(2)
        for pair in sorted(self.cuts):
            self.cluster.undrop(*pair)
        self.cuts.clear()
        for node in sorted(self.script_nodes):
            self.cluster[node].stub("qzmexec").clear_rules()
        for node in sorted(self.spoilt):
            self.cluster[node].stub("reconfigure").install(self.cluster[node].bin_dir)
        gap = bounds(SETTINGS)["monitor_gap"]
        for host in self.cluster:
            if host.name in self.killed:
                # After a power cut nothing of the node runs: an operator
                # starts it in initialise mode.
                self.start_daemon(host, init=host.name in self.booted)
                continue
            # A daemon that went by itself is left gone long enough to be
            # judged for it before it is started again.
            since = self.sampler.gone_since.get(host.name)
            if since is not None and daemon_pid(host) is None:
                time.sleep(max(0.0, since + gap + 2 - now()))
                if daemon_pid(host) is None:
                    self.start_daemon(host, init=False)

    def run_name(self):
        """What the kept files of the run are called."""
        if self.road.name:
            return "road-%s-prefix-%d" % (re.sub(r"[^A-Za-z0-9]+", "-", self.road.name).strip("-"), len(self.actions))
        return "seed-%d-prefix-%d" % (self.road.seed, len(self.actions))

    # ----- the whole run ---------------------------------------------------
    def run(self, keep=None, keep_all=False):
        started = time.monotonic()
        result = {"seed": self.road.seed, "prefix": len(self.actions), "nodes": self.road.nodes,
                  "cipher": self.road.cipher, "replies": [], "times": []}
        try:
            self.set_up()
            for i, a in enumerate(self.actions):
                self.cluster.owners.event("action", number=i + 1, text=roads.describe(a))
                result["times"].append(now())
                try:
                    reply = self.do(a)
                except Exception as e:    # noqa: BLE001 -- a harness failure is reported, the road goes on
                    reply = "harness error: %s" % e
                    self.errors.append("action %d (%s): %s" % (i + 1, roads.describe(a), e))
                if self.pool:
                    self.pool.after(a)
                result["replies"].append(reply)
                self.log("%3d. %s: %s" % (i + 1, roads.describe(a), reply))
                time.sleep(a["after"])
            self.cluster.owners.event("action", number=0, text="end of the road: undo its faults and settle")
            self.undo_faults()
            if self.pool:
                self.pool.undo()
            time.sleep(SETTLE)
            self.sampler.stop()
            self.cluster.owners.event("end")
            verdict = judge(self.cluster.owners.records())
            result["verdict"] = verdict.to_json()
            result["text"] = verdict.text()
            result["ok"] = verdict.ok and not self.errors
            if self.pool:
                self.cluster.owners.event("action", number=0, text="the pool's end: svc1 moved to the other node")
                faults, end = self.pool.finish()
                result["pool"] = {"faults": faults, "end": end, "steps": self.pool.steps()}
                result["text"] += "".join("\npool: " + f for f in faults) or "\npool: clean"
                result["ok"] = result["ok"] and not faults
            if keep:
                # Every run's record (a small file), so that runs can be
                # judged again; the hosts' folders of failing runs only.
                records = os.path.join(keep, "records")
                os.makedirs(records, exist_ok=True)
                with open(os.path.join(records, self.run_name() + ".jsonl"), "w") as out, \
                        open(self.cluster.owners.path) as f:
                    out.write(f.read())
            if keep and (keep_all or not result["ok"]):
                folder = os.path.join(keep, self.run_name())
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "owners.jsonl"), "w") as out, open(self.cluster.owners.path) as f:
                    out.write(f.read())
                result["logs"] = self.cluster.collect_logs(folder)
                if self.pool and os.path.exists(self.pool.record):
                    shutil.copy(self.pool.record, folder)
                result["kept"] = folder
        finally:
            if getattr(self, "sampler", None) is not None and self.sampler.is_alive():
                self.sampler.stop()
            for process in self.background:
                if process.running():
                    process.stop(2)
            if self.cluster is not None:
                self.cluster.teardown()
            result["errors"] = self.errors
            result["wall"] = round(time.monotonic() - started, 1)
        return result


def main():
    parser = argparse.ArgumentParser(description="Run one road of the randomized cluster test.")
    parser.add_argument("seed", type=int, nargs="?")
    parser.add_argument("--road", help="run this road (a JSON file, roads.load) instead of a seed's")
    parser.add_argument("--prefix", type=int, default=None, help="run only the first K actions")
    parser.add_argument("--json", help="write the result here")
    parser.add_argument("--keep", help="keep every run's record, and a failing run's host folders, under this "
                        "folder")
    parser.add_argument("--keep-all", action="store_true", help="with --keep: keep passing runs too")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--pool", action="store_true", help="the seed's pool failover road (pool_roads.py)")
    args = parser.parse_args()
    if (args.seed is None) == (args.road is None):
        parser.error("give a seed or --road")
    road = roads.load(args.road) if args.road else (pool_roads if args.pool else roads).generate(args.seed)
    log = (lambda text: None) if args.quiet else (lambda text: print(text, flush=True))
    log(road.header())
    log("\n".join(road.lines(args.prefix)))
    result = Driver(road, args.prefix, log).run(args.keep, args.keep_all)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f)
    log(result.get("text", ""))
    for e in result["errors"]:
        log("error: " + e)
    return 0 if result.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
