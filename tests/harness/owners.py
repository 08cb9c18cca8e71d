"""The owner record of a cluster run, and its judge.

The one invariant every run is judged by: a service never runs on two nodes,
and a running service never loses its monitor.  What runs where is read from
what the service scripts did, not from what the daemons believe, so that a
daemon that is wrong about its own services is caught.

The record is one JSON-lines file per run (`Cluster.owners.path`, outside the
hosts and at the same path inside each) that several writers append to:

- the qzmexec stub of every node, for each script run (stub_program.py):
  {"kind": "script", "event": "begin", "node", "pid", "time", "argv"} and
  {"kind": "script", "event": "end", "node", "pid", "time", "exit", "done"}
  ("done" false, with "signal", when a SIGTERM cut the run short);
- a process a script left behind: {"kind": "child", "event": "up"|"down",
  "node", "pid", "service", "time"};
- the harness and the test, for what they did to the nodes:
  {"kind": "event", "what": ..., "time", ...} with `what` one of
  "settings" (poll_time, heartbeat_timeout), "links" (dropped: the directed
  [sender, receiver] pairs whose datagrams are lost, after every change),
  "node_down" / "node_up" (a power cut and the boot after it: every process
  of the node ends, and with them what its services held), "daemon_kill"
  (signal), "daemon_start" (init: started with -i), "daemon_stop" and
  "daemon_cont" (SIGSTOP and SIGCONT of the daemon), "repaired" (service:
  the operator brought a broken or panicked service down by hand before
  telling its daemon), "action" (a step of a test's road, for the reader);
- samples of every node's daemon: {"kind": "sample", "node", "time",
  "alive", "stopped", "states": {service: state number from its state file},
  "services": [the services of the file that daemon started on]}.

Every "time" is in seconds of the machine's monotonic clock (now()), which
every host shares and no test shifts: a test may step a node's wall clock.

Ownership, conservatively (a service may be up before its script returns, and
a script that did not say it finished may have done anything):

- a start makes its node owner from the moment it begins, whatever it then
  exits with;
- a stop or a panic ends the ownership when it ends having done its step
  with exit 0 (ok), 1 (warn), 4 (broken_safe) or 6 (broken_site_safe): the
  script says the service is down, and the daemon then lets another node
  start it; a start that exits 4 or 6 says the same;
- 2 (restart: not done, try again), 3 (abort: failed), 5 (broken_unsafe: may
  still hold its resources), any other code, a run cut short by SIGTERM (even
  one that then exits 0 from a trap) and a run that never ends leave the
  ownership as it was; a start still running keeps its node owner whatever a
  stop says meanwhile;
- a process a script left behind owns the service until it goes, or, when
  the start that left it ended on its own, until a stop or a panic there
  ends the ownership (a stop script ends what its start launched); what a
  start cut short at its time-out left is the daemon's to end;
- a power cut of the node ends everything it owned, and an operator's
  repair what it owned of that service.

What the Parts allow, each named in the verdict:

- partition: a node that hears nothing from a peer cannot tell it from a
  dead one and may take its services over; once either direction between two
  nodes is cut, they may both own a service until the split-brain handling
  ends it, within GRACE after the link is back (an overlap must have begun
  before START_MARGIN after it);
- stall: a daemon stopped (SIGSTOP) for HEARTBEAT_TIMEOUT or longer is taken
  for dead by its peers, the same way, until GRACE after it resumes;
- daemon killed: a daemon the test killed on purpose looks dead to its
  peers the same way, until GRACE after the test started it again and it is
  back;
- initialise mode: a daemon started with -i takes every local service for
  stopped, on the operator's word; what its node still ran then is no longer
  judged against it;
- left by a roll-out: a service that the file its node's daemon started on
  no longer holds (removed or renamed while it ran) runs on unmonitored, as
  the README warns; another node may then own it too, and nothing there can
  end that until the service is back in the node's file.

A service owned on a node whose daemon is gone is a fault once the daemon
has been gone for MONITOR_GAP (the time a restart through bin/reconfigure
takes, with room for load), unless the test killed the daemon: then from
MONITOR_GAP after the test started it again.  A service owned on a node
whose running daemon takes it for not active (its state file: unknown,
stopped, halted, broken_safe, lost or broken_site_safe, or no file) for
STATE_LAG is a fault too: nothing watches it, and a peer may start it.
"""

import fcntl
import json
import math
import os
import time

INF = math.inf

# Exit codes after which a script says the service is down (and the daemon
# lets another node start it).
STOP_RELEASES = frozenset({0, 1, 4, 6})
START_RELEASES = frozenset({4, 6})
EXIT_READING = {
    0: "ok: the step took effect",
    1: "warn: the step took effect",
    2: "restart: not done, the daemon tries again",
    3: "abort: the step failed",
    4: "broken_safe: the service is down and may be started elsewhere",
    5: "broken_unsafe: the service may still hold its resources",
    6: "broken_site_safe: the service is down and may be started elsewhere",
}

STATE_NAMES = ["unknown", "stopped", "starting", "running", "stopping", "halting", "halted", "panicking",
               "panicked", "broken_unsafe", "broken_safe", "aborting", "lost", "bouncing", "broken_site_safe"]
# The daemon's active states: the service is up or may be up there.
ACTIVE_STATES = frozenset({2, 3, 4, 5, 7, 8, 9, 11, 13})

DEFAULT_SETTINGS = {"poll_time": 1, "heartbeat_timeout": 6}

# Room for a machine loaded by many test runs, in seconds.
LOAD_MARGIN = 5.0
MONITOR_GAP = 10.0


def now():
    """The record's clock."""
    return time.clock_gettime(time.CLOCK_MONOTONIC)


def bounds(settings):
    """The judge's time bounds, in seconds, from the cluster's settings."""
    poll = settings["poll_time"]
    timeout = settings["heartbeat_timeout"]
    return {
        # Link back (or peer back): the link comes up after two new blocks,
        # the split brain is seen at that poll, the panic script runs.
        "grace": timeout + 3 * poll + LOAD_MARGIN,
        # A countdown that ran out just as the link came back.
        "start_margin": 3 * poll + LOAD_MARGIN,
        "monitor_gap": MONITOR_GAP,
        # A daemon writes its state file at every change, within a poll of
        # a script's exit.
        "state_lag": 3 * poll + 2.0,
        # A stall this long may make its peers take the node for dead.
        "stall": timeout,
    }


class OwnerRecord:
    """Appends to one run's record; any process that can open the path may
    write, each line whole (an exclusive lock around each append)."""

    def __init__(self, path):
        self.path = path

    def append(self, record):
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.write(fd, (json.dumps(record) + "\n").encode())
        finally:
            os.close(fd)

    def event(self, what, **fields):
        self.append(dict(kind="event", what=what, time=now(), **fields))

    def records(self):
        return read(self.path)


def read(path):
    """The records of a file, oldest first (a line still being written at
    the end is left out)."""
    try:
        with open(path) as f:
            lines = [line for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []
    records = [json.loads(line) for line in lines if line.strip()]
    records.sort(key=lambda r: r["time"])
    return records


class Verdict:
    def __init__(self, faults, allowed, origin, notes):
        self.faults = faults      # dicts: kind, service, nodes, start, end, detail
        self.allowed = allowed    # dicts: rule, service, nodes, start, end
        self.origin = origin      # time of the first record: what times are shown from
        self.notes = notes
        self.owners = {}          # service -> node -> [(start, end, what held it)]

    @property
    def ok(self):
        return not self.faults

    def text(self):
        lines = []
        for f in self.faults:
            lines.append("FAULT %s: %s" % (f["kind"], f["detail"]))
        for a in self.allowed:
            lines.append("allowed (%s): %s on %s from %s to %s" % (
                a["rule"], a["service"], " and ".join(a["nodes"]), self.at(a["start"]), self.at(a["end"])))
        lines.extend("note: " + n for n in self.notes)
        return "\n".join(lines) if lines else "no fault"

    def timeline(self):
        """Who owned what, and when, as read from the record."""
        lines = []
        for service in sorted(self.owners):
            for node in sorted(self.owners[service]):
                for start, end, why in self.owners[service][node]:
                    lines.append("%s on %s from %s to %s (%s)" % (service, node, self.at(start), self.at(end), why))
        return "\n".join(lines)

    def at(self, t):
        return "the end" if t == INF else "%.1f s" % (t - self.origin)

    def to_json(self):
        def plain(d):
            return {k: (None if v == INF else v) for k, v in d.items()}
        owners = {service: {node: [[start, None if end == INF else end, why] for start, end, why in spans]
                            for node, spans in nodes.items()} for service, nodes in self.owners.items()}
        return {"faults": [plain(f) for f in self.faults], "allowed": [plain(a) for a in self.allowed],
                "origin": self.origin, "notes": self.notes, "timeline": self.timeline(), "owners": owners}


class _Ownership:
    """One service on one node: whether it is owned, by what, and since
    when.  An interval ends where the ownership ends or changes hands
    (script, left-behind child, disowned), so that a verdict can say what
    held the service."""

    def __init__(self):
        self.script = False
        self.starts = set()       # pids of starts begun and not ended
        self.children = {}        # pid of a process left behind -> what it is
        self.left_by = {}         # pid of a process left behind -> the starts that ran as it came up
        self.vouched = set()      # processes left behind by a start that ended on its own
        self.disowned = False
        self.since = None
        self.why = None
        self.script_why = None
        self.intervals = []       # (start, end, disowned, why)

    def owns(self):
        return self.script or bool(self.children)

    def end_all(self):
        """Nothing of the service runs there any more."""
        self.script = False
        self.starts.clear()
        self.children.clear()

    def stopped(self):
        """A stop that succeeded vouches for what a start that ended on its
        own left behind, as a stop script ends what its start launched (a
        service's own processes); what a start cut short at its time-out
        left is its daemon's to end, and stays until it is seen down."""
        for pid in self.vouched:
            self.children.pop(pid, None)
        self.vouched.clear()

    def holder(self):
        if not self.owns():
            return None
        return (self.disowned, "script" if self.script else "child")

    def change(self, t, why, apply):
        before = self.holder()
        apply()
        if not self.owns():
            self.disowned = False
        after = self.holder()
        if before == after:
            return
        if before is not None:
            self.intervals.append((self.since, t, before[0], self.why))
        if after is not None:
            self.since = t
            if after[0]:
                self.why = why or self.why
            elif after[1] == "script":
                self.why = self.script_why
            else:
                self.why = next(iter(self.children.values()))

    def close(self, t):
        if self.owns():
            self.intervals.append((self.since, INF, self.disowned, self.why))


def _ownerships(records, at):
    """(service, node) -> _Ownership, from the script, child and node
    records; `at` writes a time for a verdict."""
    owners = {}
    begun = {}                     # (node, pid) -> (command, service)

    def of(service, node):
        return owners.setdefault((service, node), _Ownership())

    for r in records:
        kind, t = r["kind"], r["time"]
        if kind == "script":
            node, pid = r["node"], r["pid"]
            if r["event"] == "begin":
                argv = r.get("argv") or []
                if len(argv) < 2 or argv[0] not in ("start", "stop", "panic"):
                    continue
                command, service = argv[0], argv[1]
                begun[(node, pid)] = (command, service, t)
                if command == "start":
                    o = of(service, node)

                    def begin(o=o, pid=pid, why="start at %s (pid %d)" % (at(t), pid)):
                        if not o.script or o.disowned:
                            o.script_why = why
                        o.script = True
                        o.starts.add(pid)
                        o.disowned = False  # its daemon started it: its own again
                    o.change(t, None, begin)
            elif r["event"] == "end" and (node, pid) in begun:
                command, service, _ = begun.pop((node, pid))
                o = of(service, node)
                code, done = r.get("exit"), r.get("done", True)
                releases = START_RELEASES if command == "start" else STOP_RELEASES

                def end(o=o, pid=pid, command=command, code=code, done=done, releases=releases):
                    o.starts.discard(pid)
                    if command == "start" and done:
                        o.vouched.update(c for c, starts in o.left_by.items() if pid in starts and c in o.children)
                    if done and code in releases and not o.starts:
                        o.script = False
                        if command != "start":
                            o.stopped()
                o.change(t, None, end)
        elif kind == "child":
            o = of(r["service"], r["node"])
            if r["event"] == "up":
                why = "child left by a script, up at %s (pid %d)" % (at(t), r["pid"])
                def up(o=o, pid=r["pid"], why=why):
                    o.children[pid] = why
                    o.left_by[pid] = set(o.starts)
                o.change(t, None, up)
            else:
                o.change(t, None, lambda o=o, pid=r["pid"]: o.children.pop(pid, None))
        elif kind == "event" and r["what"] == "node_down":
            for (service, node), o in owners.items():
                if node == r["node"]:
                    o.change(t, None, o.end_all)
            for key in [k for k in begun if k[0] == r["node"]]:
                del begun[key]
        elif kind == "event" and r["what"] == "repaired" and (r["service"], r["node"]) in owners:
            o = owners[(r["service"], r["node"])]
            o.change(t, None, o.end_all)
        elif kind == "event" and r["what"] == "daemon_start" and r.get("init"):
            for (service, node), o in owners.items():
                if node == r["node"] and o.owns():
                    o.change(t, "initialise-mode start at %s" % at(t), lambda o=o: setattr(o, "disowned", True))
    return owners


def _node_windows(records, b, samples_by_node):
    """node -> [(rule, open, close)] of the stall and daemon-killed
    allowances (close None: still open at the end).  A killed daemon's
    window closes when the daemon is seen back, whoever started it."""
    windows = {}
    stopped = {}
    kills = {}
    for r in records:
        if r["kind"] != "event":
            continue
        node, what, t = r.get("node"), r["what"], r["time"]
        if what == "daemon_stop":
            stopped.setdefault(node, t)
        elif what == "daemon_cont" and node in stopped:
            since = stopped.pop(node)
            if t - since >= b["stall"]:
                windows.setdefault(node, []).append(("stall", since, t))
        elif what == "node_down" and node in stopped:
            windows.setdefault(node, []).append(("stall", stopped.pop(node), t))
        elif what in ("daemon_kill", "daemon_start"):
            kills.setdefault(node, []).append((what, t))
    for node, since in stopped.items():
        windows.setdefault(node, []).append(("stall", since, None))
    for node, events in kills.items():
        samples = samples_by_node.get(node, [])

        def alive_after(t):
            return next((s["time"] for s in samples if s["time"] > t and s.get("alive")), None)
        back = -INF
        for what, kill in events:
            if what != "daemon_kill" or kill < back:
                continue          # a start, or the daemon was not back from an earlier kill yet
            if not samples:
                windows.setdefault(node, []).append(("daemon killed", kill, None))
                break
            # Its peers can take it for dead only once it is gone (a daemon
            # stopping its services on SIGTERM still heartbeats); it is back
            # once seen alive again, or alive after a start.
            gone = next((s["time"] for s in samples if s["time"] >= kill and not s.get("alive")), None)
            if gone is None:
                continue
            start = next((t for w, t in events if w == "daemon_start" and t > kill), None)
            ends = [t for t in (alive_after(gone), None if start is None else alive_after(start))
                    if t is not None]
            back = min(ends) if ends else None
            windows.setdefault(node, []).append(("daemon killed", max(kill, gone - 1.0), back))
            if back is None:
                break
    return windows


def _orphan_windows(samples):
    """(service, node) -> [("left by a roll-out", open, close)]: while the
    node's running daemon started on a file without the service."""
    windows = {}
    for node, node_samples in samples.items():
        known = {s for sample in node_samples for s in sample["states"]}
        for service in known:
            since = None
            for sample in node_samples:
                if not sample.get("alive") or sample.get("services") is None:
                    continue
                held = service in sample["services"]
                if not held and since is None:
                    since = sample["time"]
                elif held and since is not None:
                    windows.setdefault((service, node), []).append(("left by a roll-out", since, sample["time"]))
                    since = None
            if since is not None:
                windows.setdefault((service, node), []).append(("left by a roll-out", since, None))
    return windows


def _pair_windows(records):
    """frozenset(pair) -> [("partition", open, close)]: while either
    direction between the two nodes is cut."""
    windows = {}
    open_since = {}
    for r in records:
        if r["kind"] != "event" or r["what"] != "links":
            continue
        cut = {frozenset(pair) for pair in r["dropped"] if pair[0] != pair[1]}
        for pair in cut:
            open_since.setdefault(pair, r["time"])
        for pair in [p for p in open_since if p not in cut]:
            windows.setdefault(pair, []).append(("partition", open_since.pop(pair), r["time"]))
    for pair, since in open_since.items():
        windows.setdefault(pair, []).append(("partition", since, None))
    return windows


def _merged(windows, grace):
    """Allowances that follow each other within the grace join into one: a
    split brain the first allows may still be there when the next begins
    (a link joined and cut again at once)."""
    merged = []
    for rule, opened, closed in sorted(windows, key=lambda w: w[1]):
        if merged and (merged[-1][2] is None or opened <= merged[-1][2] + grace):
            rules, first, last = merged[-1]
            if rule not in rules.split(", then "):
                rules += ", then " + rule
            merged[-1] = (rules, first, None if last is None or closed is None else max(last, closed))
        else:
            merged.append((rule, opened, closed))
    return merged


def _intersections(a, b):
    """Where two interval lists overlap: (start, end, either disowned, the
    two intervals)."""
    out = []
    for one in a:
        for other in b:
            s, e = max(one[0], other[0]), min(one[1], other[1])
            if s < e:
                out.append((s, e, one[2] or other[2], one, other))
    return out


def _gone_periods(samples):
    """[(start, end)] during which the node's daemon was not alive (end INF:
    still gone at the last sample)."""
    periods, since = [], None
    for s in samples:
        if not s.get("alive") and since is None:
            since = s["time"]
        elif s.get("alive") and since is not None:
            periods.append((since, s["time"]))
            since = None
    if since is not None:
        periods.append((since, INF))
    return periods


def judge(records, settings=None):
    """Replays a run's records (as read()) and returns its Verdict."""
    records = sorted(records, key=lambda r: r["time"])
    if not records:
        return Verdict([], [], 0.0, ["empty record"])
    given = dict(DEFAULT_SETTINGS)
    for r in records:
        if r["kind"] == "event" and r["what"] == "settings":
            given.update({k: r[k] for k in DEFAULT_SETTINGS if k in r})
    given.update(settings or {})
    b = bounds(given)
    origin, last = records[0]["time"], records[-1]["time"]
    faults, allowed, notes = [], [], []
    samples = {}
    for r in records:
        if r["kind"] == "sample":
            samples.setdefault(r["node"], []).append(r)

    verdict = Verdict(faults, allowed, origin, notes)
    owners = _ownerships(records, verdict.at)
    for o in owners.values():
        o.close(last)
    for (service, node), o in sorted(owners.items()):
        for start, end, disowned, held in o.intervals:
            verdict.owners.setdefault(service, {}).setdefault(node, []).append(
                (start, end, (held or "?") + (", disowned" if disowned else "")))
    node_windows = _node_windows(records, b, samples)
    pair_windows = _pair_windows(records)
    orphan_windows = _orphan_windows(samples)

    def why(interval):
        """What made the interval's node owner, and when."""
        return interval[3] or "?"

    # Two owners at once.
    services = sorted({s for s, _ in owners})
    for service in services:
        nodes = sorted(n for s, n in owners if s == service)
        for i, x in enumerate(nodes):
            for y in nodes[i + 1:]:
                ix, iy = owners[(service, x)].intervals, owners[(service, y)].intervals
                for start, end, disowned, wx, wy in _intersections(ix, iy):
                    pair = [x, y]
                    if disowned:
                        allowed.append(dict(rule="initialise mode", service=service, nodes=pair,
                                            start=start, end=end))
                        continue
                    windows = list(pair_windows.get(frozenset(pair), []))
                    for n in pair:
                        windows += node_windows.get(n, []) + orphan_windows.get((service, n), [])
                    windows = _merged(windows, b["grace"])
                    fitting = late = None
                    for rule, opened, closed in windows:
                        if opened > start:
                            continue
                        if closed is None:
                            fitting = rule
                            break
                        if start > closed + b["start_margin"]:
                            continue
                        # Still inside its grace when the record ends: the
                        # split brain may yet be ended.
                        if end <= closed + b["grace"] or (end == INF and last < closed + b["grace"]):
                            fitting = rule
                            break
                        late = (rule, closed)
                    if fitting:
                        allowed.append(dict(rule=fitting, service=service, nodes=pair, start=start, end=end))
                        continue
                    detail = "%s owned by %s (since its %s) and by %s (since its %s) from %s to %s" % (
                        service, x, why(wx), y, why(wy), verdict.at(start), verdict.at(end))
                    if late:
                        faults.append(dict(kind="split brain not ended", service=service, nodes=pair, start=start,
                                           end=end, detail=detail + "; the %s ended at %s, and the %.0f s the "
                                           "Parts allow after it ran out" % (late[0], verdict.at(late[1]),
                                                                            b["grace"])))
                    else:
                        faults.append(dict(kind="two owners", service=service, nodes=pair, start=start, end=end,
                                           detail=detail))

    # A running service without its monitor.
    events = [r for r in records if r["kind"] == "event"]
    for node, node_samples in samples.items():
        for gone_from, gone_to in _gone_periods(node_samples):
            kills = [e["time"] for e in events if e["what"] == "daemon_kill" and e.get("node") == node
                     and e["time"] <= gone_from]
            starts = [e["time"] for e in events if e["what"] == "daemon_start" and e.get("node") == node]
            kill = kills[-1] if kills else None
            if kill is not None and any(kill < s <= gone_from for s in starts):
                kill = None
            if kill is not None:
                restart = next((s for s in starts if s > gone_from), None)
                excused = INF if restart is None else restart + b["monitor_gap"]
                reason = "its daemon, killed by the test at %s, %s" % (
                    verdict.at(kill), "never started again" if restart is None else
                    "started again at %s, was not back within %.0f s" % (verdict.at(restart), b["monitor_gap"]))
            else:
                excused = gone_from + b["monitor_gap"]
                reason = "its daemon went at %s and was not back within %.0f s" % (verdict.at(gone_from),
                                                                                  b["monitor_gap"])
            configured = [s for s in node_samples if s["time"] <= gone_from and s.get("services") is not None]
            known = set(configured[-1]["services"]) if configured else None
            for (service, n), o in owners.items():
                if n != node or (known is not None and service not in known):
                    continue
                for interval in o.intervals:
                    start, end, disowned, _ = interval
                    if disowned:
                        continue
                    s, e = max(start, excused), min(end, gone_to)
                    if s < e:
                        faults.append(dict(kind="no monitor", service=service, nodes=[node], start=s, end=e,
                                           detail="%s ran on %s (since its %s) without its monitor from %s to "
                                           "%s: %s" % (service, node, why(interval), verdict.at(s),
                                                       verdict.at(e), reason)))

    # A running service its own daemon takes for not active.
    for node, node_samples in samples.items():
        for (service, n), o in owners.items():
            if n != node:
                continue
            run = []

            def flush(run=run, service=service, node=node):
                if run and run[-1]["time"] - run[0]["time"] >= b["state_lag"]:
                    state = run[-1]["states"].get(service)
                    faults.append(dict(kind="no monitor", service=service, nodes=[node], start=run[0]["time"],
                                       end=run[-1]["time"],
                                       detail="%s ran on %s while its daemon took it for %s from %s to %s" % (
                                           service, node, "missing" if state is None else STATE_NAMES[state],
                                           verdict.at(run[0]["time"]), verdict.at(run[-1]["time"]))))
                run.clear()
            for s in node_samples:
                judged = s.get("alive") and not s.get("stopped") and service in (s.get("services") or ())
                owned = judged and any(start <= s["time"] < end and not disowned
                                       for start, end, disowned, _ in o.intervals)
                if owned and s["states"].get(service) not in ACTIVE_STATES:
                    run.append(s)
                else:
                    flush()
            flush()

    # Not a fault (safe), but worth a reader's eye: a service that runs
    # nowhere while a daemon holds it for one that may run, so that nothing
    # starts it until an operator repairs it.
    for service in services:
        if any(o.intervals and o.intervals[-1][1] == INF for (s, n), o in owners.items() if s == service):
            continue
        for node, node_samples in sorted(samples.items()):
            state = node_samples[-1]["states"].get(service) if node_samples[-1].get("alive") else None
            if state in (8, 9):
                notes.append("%s runs nowhere at the end, yet %s's daemon holds it %s" % (
                    service, node, STATE_NAMES[state]))

    faults.sort(key=lambda f: f["start"])
    allowed.sort(key=lambda a: a["start"])
    if not samples:
        notes.append("no daemon samples: the monitor was not judged")
    return verdict
