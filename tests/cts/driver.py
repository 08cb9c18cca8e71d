"""Runs one road (roads.py) on a cluster of test hosts and judges it.

The cluster: two or three nodes, each with a net heartbeat to every other,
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
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(TESTS, "proto"))
sys.path.insert(0, HERE)

import qzmproto  # noqa: E402
import roads  # noqa: E402
from harness import INSTALL_ROOT, Cluster, procs  # noqa: E402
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


def config_text(nodes, cipher, file="base"):
    """The cluster's configuration, or one of the files a roll-out sends:
    timeout (svc1's run timeout changed), added (a third service), removed
    (svc2 gone), renamed (svc2 under another name)."""
    names = [roads.node_name(n) for n in range(1, nodes + 1)]
    text = "CLUSTER_NAME cts\nPOLL_TIME 1\nSCRIPT_TIMEOUT %d\nSCRIPT_TRIES 3\n" % SCRIPT_TIMEOUT
    if cipher:
        text += "NET_CIPHER 1\n"
    for name in names:
        text += "MACHINE %s %s\n" % (name, address(name))
        text += "".join("NET %s\n" % peer for peer in names if peer != name)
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

    # ----- set-up --------------------------------------------------------
    def set_up(self):
        road = self.road
        self.cluster = Cluster(road.nodes).start()
        owners = self.cluster.owners
        owners.event("settings", **SETTINGS)
        owners.event("road", seed=road.seed, nodes=road.nodes, cipher=road.cipher, actions=len(self.actions))
        text = config_text(road.nodes, road.cipher)
        self.cluster.write_all(ETC + "config", text)
        for host in self.cluster:
            host.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
            host.stub("reconfigure").exec_after(QZMMON)
            for service in config_services(text):
                host.write(ETC + "state.%s/%s" % (host.name, service), "1 1 1\n")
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
        run: the client is the tests' own)."""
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
        daemon runs there: it may have restarted itself)."""
        deadline = time.monotonic() + 60
        while daemon_pid(host) is not None:
            if time.monotonic() > deadline:
                self.killed.discard(host.name)
                return None
            time.sleep(0.25)
        if note:
            self.cluster.owners.event("daemon_start", node=host.name, init=init)
        launcher = host.start([QZMMON, "-d", "2"] + (["-i"] if init else []), name="qzmmon")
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
                text = config_text(self.road.nodes, self.road.cipher, a["file"])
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

    def undo_faults(self):
        """What an operator does at the end of the road: every daemon
        running again, every link whole, scripts and bin/reconfigure
        mended."""
        for node in list(self.stalled):
            self.resume(node)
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
                result["replies"].append(reply)
                self.log("%3d. %s: %s" % (i + 1, roads.describe(a), reply))
                time.sleep(a["after"])
            self.cluster.owners.event("action", number=0, text="end of the road: undo its faults and settle")
            self.undo_faults()
            time.sleep(SETTLE)
            self.sampler.stop()
            self.cluster.owners.event("end")
            verdict = judge(self.cluster.owners.records())
            result["verdict"] = verdict.to_json()
            result["text"] = verdict.text()
            result["ok"] = verdict.ok and not self.errors
            if keep:
                # Every run's record (a small file), so that runs can be
                # judged again; the hosts' folders of failing runs only.
                records = os.path.join(keep, "records")
                os.makedirs(records, exist_ok=True)
                with open(os.path.join(records, "seed-%d-prefix-%d.jsonl" % (self.road.seed, len(self.actions))),
                          "w") as out, open(self.cluster.owners.path) as f:
                    out.write(f.read())
            if keep and (keep_all or not result["ok"]):
                folder = os.path.join(keep, "seed-%d-prefix-%d" % (self.road.seed, len(self.actions)))
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "owners.jsonl"), "w") as out, open(self.cluster.owners.path) as f:
                    out.write(f.read())
                result["logs"] = self.cluster.collect_logs(folder)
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
    args = parser.parse_args()
    if (args.seed is None) == (args.road is None):
        parser.error("give a seed or --road")
    road = roads.load(args.road) if args.road else roads.generate(args.seed)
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
