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
  (signal; a SIGTERM is a sysdown, which the daemon may refuse), "daemon_start" (init: started with -i), "daemon_stop" and
  "daemon_cont" (SIGSTOP and SIGCONT of the daemon), "child_stop" and
  "child_cont" (child: net, disc or serial; sends: whether the child
  sends the node's heartbeats), "repaired" (service:
  the operator brought a broken or panicked service down by hand before
  telling its daemon), "action" (a step of a test's road, for the reader),
  "road" (a road begins) and "end" (the run is over: nothing more comes);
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

What may look like two owners, each allowance named in the verdict with its
rule and its end (none is open-ended):

- could not hear: a node that hears nothing from a peer cannot tell it from
  a dead one and may take its services over.  Only the node that took the
  service (the later of the two owners) is excused, and only while it could
  not hear the other: a link from the other to it cut, the other's daemon
  stalled (SIGSTOP) at least HEARTBEAT_TIMEOUT, or a heartbeat sender of
  it stalled that long, the other's daemon killed by the test until it is
  seen back (never started again: as long as a restart may take), the
  other without power until its daemon is seen back.  The take-over must
  begin in the window (or within START_MARGIN after it: a countdown that
  ran out as it closed), and the split brain must end by a step begun
  within REACT after the window closed (a panic or a stop that brings one
  side down; its own run is what the record shows); a panic begun in time
  that could not bring it down excuses the rest while that node's daemon
  holds the service panicked or broken_unsafe for an operator.  Once the
  window closed, the REACT begins only where each can read the other: with
  ciphered network heartbeats a node whose heartbeat key the test wrote
  anew and its peers hear each other without reading (their starts are
  held, so this excuses no take-over), and a split brain left by an earlier
  window cannot be seen there until the record ends.  It begins where one
  of the two can hear the other for a whole REACT: a node killed or stalled
  before it could react, or whose peer went silent so, opens the window
  again until it is back (a stall of its daemon or reader shorter than
  HEARTBEAT_TIMEOUT only moves the REACT on by the stall's length: what its
  peers sent waits for it in its queues; so does such a stall of the other's
  daemon or heartbeat sender, which sends nothing new meanwhile), and a
  daemon killed and started again hears its
  peers only once its links have come up (COME_UP after its start: the time
  the daemon gives a link after its first read), so a split brain the rules
  leave to a dead node ends within REACT after that node is back and has
  come up, or after its peer hears it back.  A reader
  that stalls, or a node that restarted, excuses nothing it takes over: a
  node counts a peer silent only where it really listened.
- initialise mode: a daemon started with -i takes every local service for
  stopped, on the operator's word; what its node still ran then is no longer
  judged against it, until its own daemon starts it again.  A start of the
  daemon before it that outlived that daemon and whose end the record shows
  still holds the service then: a stop while it runs does not end it.

A service owned on a node whose daemon is gone is a fault once the daemon
has been gone for MONITOR_GAP (the time a restart through bin/reconfigure
takes, with room for load); when the test killed the daemon and started it
again, from MONITOR_GAP after that start (named in the verdict; killed
again before it was back, after the start that followed the last such
kill); killed and
never started again, from MONITOR_GAP after the kill.  A service that the
file its node's daemon started on no longer holds runs on unmonitored, as
the README warns (named in the verdict, to where it ends there); it is no
excuse for a second owner.  A service owned on a node whose running daemon
takes it for not active (its state file: unknown, stopped, halted,
broken_safe, lost or broken_site_safe, or no file) for STATE_LAG is a fault
too: nothing watches it, and a peer may start it.

An empty record fails, and so does a truncated one: a line that is not a
whole record, or the record of a road (an event "road") without its event
"end", written once the run is over.
"""

import fcntl
import json
import math
import os
import signal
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
# What a daemon holds a service in that its panic or stop could not bring
# down: it may still run there, and only an operator may say otherwise.
UNSAFE_STATES = frozenset({8, 9})

DEFAULT_SETTINGS = {"poll_time": 1, "heartbeat_timeout": 6}

# A daemon restarting through bin/reconfigure is back within this, with
# room for a machine loaded by many test runs, in seconds.
MONITOR_GAP = 10.0
# Room for a loaded machine in the time a split brain takes to be seen.
# Measured on runs of this test (4 to 10 roads at a time on 15 cores,
# POLL_TIME 1): from the end of the window that allowed a split brain (a
# link back, a stalled daemon resumed, a killed daemon seen back) to the
# beginning of the panic or stop that ended it took 0.0 to 3.1 s (median
# 1.2 s) over 31 split brains in 56 runs, 2.0 s at most in an earlier soak
# of 148 runs; the longest came after a killed daemon's start, which reads
# its file and forks its children first.  Three polls cover what the
# daemons need (a block sent at the sender's next poll, taken in at the
# receiver's, a down link brought up by its second new block); two seconds
# are load.
REACT_MARGIN = 2.0


def now():
    """The record's clock."""
    return time.clock_gettime(time.CLOCK_MONOTONIC)


def bounds(settings):
    """The judge's time bounds, in seconds, from the cluster's settings."""
    poll = settings["poll_time"]
    timeout = settings["heartbeat_timeout"]
    return {
        # After a window in which a node could not hear another: the step
        # that ends a split brain (a panic, a stop) begins within this; its
        # own run is what the record shows.
        "react": 3 * poll + REACT_MARGIN,
        # A countdown that ran out just as the window closed.
        "start_margin": 3 * poll + REACT_MARGIN,
        "monitor_gap": MONITOR_GAP,
        # A daemon started again reads its peers only once its links have
        # come up: the time it gives a link after its first read (a first
        # area read is a baseline, the first new block waits for its
        # successor), six polls.
        "come_up": 6 * poll,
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
    """The records of a file, oldest first.  A line that is not a whole
    record (cut off by a writer that died, or damaged) becomes a "damaged"
    record, timed at the last whole one before it, for the judge to fail."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return []
    records, last = [], None
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
            if not isinstance(record, dict) or not isinstance(record.get("time"), (int, float)):
                raise ValueError("no time")
        except ValueError:
            records.append(dict(kind="damaged", line=number, time=last if last is not None else 0.0,
                                text=line[:80]))
            continue
        last = record["time"]
        records.append(record)
    records.sort(key=lambda r: r["time"])
    return records


class Verdict:
    def __init__(self, faults, allowed, origin, notes):
        self.faults = faults      # dicts: kind, service, nodes, start, end, detail
        self.allowed = allowed    # dicts: rule, service, nodes, start, end, until (where the allowance ends)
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
            lines.append("allowed (%s): %s on %s from %s to %s; the allowance ends at %s" % (
                a["rule"], a["service"], " and ".join(a["nodes"]), self.at(a["start"]), self.at(a["end"]),
                self.at(a["until"])))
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
        self.cause = None         # when the step now being applied began
        self.released = {}        # index of an interval that ended the ownership -> when its ending step began

    def owns(self):
        return self.script or bool(self.children)

    def end_all(self):
        """Nothing of the service runs there any more."""
        self.script = False
        self.starts.clear()
        self.children.clear()

    def disown(self, ends_later):
        """The operator's word (a daemon started in initialise mode) that
        nothing of the service runs there: the starts whose end the record
        never shows (their daemon killed meanwhile) are covered by it, and
        no longer keep a later stop from ending what the daemon starts
        again.  A start whose end comes later (`ends_later(pid)`) outlived
        its daemon and still runs: it keeps its hold."""
        self.disowned = True
        self.starts = {pid for pid in self.starts if ends_later(pid)}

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
            if after is None:
                self.released[len(self.intervals) - 1] = t if self.cause is None else self.cause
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
    ended = {(r["node"], r["pid"]) for r in records if r["kind"] == "script" and r["event"] == "end"}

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
                command, service, began = begun.pop((node, pid))
                o = of(service, node)
                o.cause = began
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
                o.cause = None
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
                    o.change(t, "initialise-mode start at %s" % at(t),
                             lambda o=o, node=node: o.disown(lambda pid: (node, pid) in ended))
    return owners


EVERYONE = "*"


class _Windows:
    """When a node could not hear another: (listener, speaker) ->
    [(rule, open, close)], listener EVERYONE for what no peer heard (a
    daemon stalled, killed or without power).  Every window is closed: one
    still open when the record ends closes there."""

    def __init__(self, last):
        self.last = last
        self.by_pair = {}
        self.unreadable = {}
        self.pauses = {}

    def add(self, listener, speaker, rule, opened, closed):
        if closed is None:
            closed, rule = self.last, rule + ", still so when the record ends"
        if closed > opened:
            self.by_pair.setdefault((listener, speaker), []).append((rule, opened, closed))

    def deaf(self, listener, speaker):
        """The windows in which `listener` could not hear `speaker`
        because of what `speaker` or the links did."""
        return self.by_pair.get((listener, speaker), []) + self.by_pair.get((EVERYONE, speaker), [])

    def add_pause(self, node, rule, opened, closed, hears, speaks):
        """A stall of a node's daemon or heartbeat child shorter than the
        heartbeat time-out.  Where the node `hears` (its daemon, its only
        reader), what its peers send waits for it in its queues; where it
        `speaks` (its daemon, its only sender), its peers get nothing new
        of it meanwhile.  Either holds back what it or its peers can react
        to for as long as it lasted."""
        if closed > opened:
            for role, stalled in (("hears", hears), ("speaks", speaks)):
                if stalled:
                    self.pauses.setdefault((node, role), []).append((rule, opened, closed))

    def hears_from(self, listener, speaker, t, gap):
        """The first moment from t on at which `listener` could hear
        `speaker`, and the rules that kept it from hearing until then (None
        when it could at t): neither silenced, nor the links between them
        cut, nor the listener itself stopped (a stalled or killed daemon
        hears nobody, one started again nobody until it has come up).  A
        stretch shorter than `gap` in which it could hear, from t or between
        two windows, is taken for none: a node that could hear for less than
        that before it or the other went deaf again may not have acted on
        it yet.  A pause (add_pause) of the listener's hearing or of the
        speaker's voice within the `gap` that follows moves that moment on by
        its own length, not to its end plus a whole `gap`."""
        windows = _merged(self.deaf(listener, speaker) + self.by_pair.get((listener, EVERYONE), []), gap)
        pauses = sorted(self.pauses.get((listener, "hears"), []) + self.pauses.get((speaker, "speaks"), []),
                        key=lambda p: p[1])
        seen, rules = t, []
        while True:
            end, held, counted = seen + gap, [], seen
            for rule, opened, closed in pauses:
                # Overlapping pauses (the daemon and its reader) count once.
                if opened < end and closed > counted:
                    end += closed - max(opened, counted)
                    counted = closed
                    if rule not in held:
                        held.append(rule)
            nxt = next(((rule, closed) for rule, opened, closed in windows if opened < end and seen < closed), None)
            if nxt is None:
                rules += [r for r in held if r not in rules]
                return end - gap, ", then ".join(rules) or None
            if nxt[0] not in rules:
                rules.append(nxt[0])
            seen = nxt[1]

    def add_unreadable(self, a, b, rule, opened):
        """From `opened` on, what a and b send each other opens under no key
        the other holds: each hears the other, so neither may take the
        other's services (its starts are held), but neither can read a
        block that shows the other running what runs here either."""
        for pair in ((a, b), (b, a)):
            self.unreadable.setdefault(pair, []).append((rule, opened, self.last))

    def read_from(self, listener, speaker, t):
        """The first moment from t on at which `listener` can read what
        `speaker` sends, and the rule that held it off (or None)."""
        for rule, opened, closed in self.unreadable.get((listener, speaker), []):
            if opened <= t < closed:
                return closed, rule
        return t, None


def _ends_daemon(event):
    """Whether a "daemon_kill" event is the test ending the daemon.  A
    SIGTERM is a sysdown: the daemon stops its services and ends by itself,
    or refuses, or gives it up and stays where a service may still run; when
    it goes, it is judged as a daemon that went by itself."""
    return event["what"] == "daemon_kill" and event.get("signal") != signal.SIGTERM


def _alive_after(samples, t):
    return next((s["time"] for s in samples if s["time"] > t and s.get("alive")), None)


def _windows(records, b, samples_by_node, last, origin, keyed=False):
    """Every window the record shows in which a node could not hear
    another: a link cut (one way or both), a daemon stalled at least as
    long as the heartbeat time-out, a daemon killed by the test until it is
    seen back, a heartbeat sender of the daemon stalled that long, a power
    cut until the node's daemon is seen back."""
    w = _Windows(last)
    cut_since = {}
    stopped = {}
    child_stopped = {}
    reader_stopped = {}
    kills = {}
    down = {}

    def stall_ended(node, t):
        # A stall long enough for the peers to take the node for dead is a
        # window both ways; a shorter one holds back what it hears and sends.
        since = stopped.pop(node)
        if t - since >= b["stall"]:
            w.add(EVERYONE, node, "stall: daemon of %s stopped" % node, since, t)
            w.add(node, EVERYONE, "stall: daemon of %s stopped" % node, since, t)
        else:
            w.add_pause(node, "pause: daemon of %s stopped %.1f s" % (node, t - since), since, t, True, True)

    for r in records:
        if r["kind"] != "event":
            continue
        node, what, t = r.get("node"), r["what"], r["time"]
        if what == "links":
            cut = {tuple(pair) for pair in r["dropped"] if pair[0] != pair[1]}
            for pair in cut:
                cut_since.setdefault(pair, t)
            for sender, receiver in [p for p in cut_since if p not in cut]:
                w.add(receiver, sender, "partition: link %s -> %s cut" % (sender, receiver),
                      cut_since.pop((sender, receiver)), t)
        elif what == "daemon_stop":
            stopped.setdefault(node, t)
        elif what == "daemon_cont" and node in stopped:
            stall_ended(node, t)
        elif what == "child_stop":
            # Only a stalled sender keeps the node from being heard; a node
            # whose reader stalls must not take its silence for the peer's.
            if r.get("sends"):
                child_stopped.setdefault((node, r.get("child")), t)
            if r.get("reads"):
                reader_stopped.setdefault((node, r.get("child")), t)
        elif what == "child_cont":
            child = r.get("child")
            if (node, child) in reader_stopped:
                since = reader_stopped.pop((node, child))
                if t - since >= b["stall"]:
                    w.add(node, EVERYONE, "reader stalled", since, t)
                else:
                    w.add_pause(node, "pause: %s reader of %s stopped %.1f s" % (child, node, t - since), since, t,
                                True, False)
            if (node, child) in child_stopped:
                since = child_stopped.pop((node, child))
                if t - since >= b["stall"]:
                    w.add(EVERYONE, node, "sender stalled: %s heartbeat sender of %s stopped" % (child, node),
                          since, t)
                else:
                    w.add_pause(node, "pause: %s heartbeat sender of %s stopped %.1f s" % (child, node, t - since),
                                since, t, False, True)
        elif what == "node_down":
            down.setdefault(node, t)
            if node in stopped:
                since = stopped.pop(node)
                w.add(EVERYONE, node, "stall: daemon of %s stopped" % node, since, t)
                w.add(node, EVERYONE, "stall: daemon of %s stopped" % node, since, t)
        elif what == "daemon_start" or _ends_daemon(r):
            if what == "daemon_kill" and r.get("signal") == signal.SIGKILL and node in stopped:
                # A stopped daemon killed is gone there and then, whenever
                # the test sends the SIGCONT it holds back for it (another
                # signal waits for that SIGCONT); from now on the kill and
                # what the node starts again are what count.
                stall_ended(node, t)
            kills.setdefault(node, []).append((what, t))
        elif what == "key_written" and keyed:
            for peer in r.get("peers", []):
                w.add_unreadable(node, peer, "keys differ: etc/.heartbeat_key of %s written anew at %.1f s, "
                                 "never the same as %s's again" % (node, t - origin, peer), t)
    for (sender, receiver), since in cut_since.items():
        w.add(receiver, sender, "partition: link %s -> %s cut" % (sender, receiver), since, None)
    for node, since in stopped.items():
        w.add(EVERYONE, node, "stall: daemon of %s stopped" % node, since, None)
        w.add(node, EVERYONE, "stall: daemon of %s stopped" % node, since, None)
    for (node, child), since in reader_stopped.items():
        w.add(node, EVERYONE, "reader stalled", since, None)
    for (node, child), since in child_stopped.items():
        w.add(EVERYONE, node, "sender stalled: %s heartbeat sender of %s stopped" % (child, node), since, None)
    for node, since in down.items():
        back = _alive_after(samples_by_node.get(node, []), since)
        w.add(EVERYONE, node, "power cut: %s without power" % node, since, back)
        w.add(node, EVERYONE, "power cut: %s without power" % node, since, back)
    for node, events in kills.items():
        samples = samples_by_node.get(node, [])
        back = -INF
        for what, kill in events:
            if what != "daemon_kill" or kill < back:
                continue          # a start, or the daemon was not back from an earlier kill yet
            # Its peers can take it for dead only once it is gone; it is back
            # once seen alive again, by itself or after a start.
            gone = next((s["time"] for s in samples if s["time"] >= kill and not s.get("alive")), None)
            if gone is None:
                continue
            start = next((t for e, t in events if e == "daemon_start" and t > kill), None)
            ends = [t for t in (_alive_after(samples, gone), None if start is None else _alive_after(samples, start))
                    if t is not None]
            back = min(ends) if ends else None
            if back is None:
                # Never back: its peers may take it for dead for as long as
                # a restart may take, no longer.
                if start is None:
                    rule, closed = "daemon killed: %s's, never started again" % node, kill + b["monitor_gap"]
                else:
                    rule, closed = ("daemon killed: %s's, started again at %s and never back" % (
                        node, "%.1f s" % (start - origin)), start + b["monitor_gap"])
                w.add(EVERYONE, node, rule, max(kill, gone - 1.0), closed)
                w.add(node, EVERYONE, "daemon killed", max(kill, gone - 1.0), None)
                break
            w.add(EVERYONE, node, "daemon killed: %s's" % node, max(kill, gone - 1.0), back)
            # It hears its peers again only once its links came up after
            # its start (or, back by itself, after it was seen back).
            began = back if start is None else min(start, back)
            up = max(back, began + b["come_up"])
            w.add(node, EVERYONE, "come-up: %s's daemon, started again, hears no peer until %s" % (
                node, "%.1f s" % (up - origin)), max(kill, gone - 1.0), up)
    return w


def _merged(windows, react):
    """Windows that follow each other within the time a reaction may take
    join into one: a split brain the first allows may still be there when
    the next begins (a link joined and cut again at once)."""
    merged = []
    for rule, opened, closed in sorted(windows, key=lambda w: w[1]):
        if merged and opened <= merged[-1][2] + react:
            rules, first, end = merged[-1]
            if rule not in rules.split(", then "):
                rules += ", then " + rule
            merged[-1] = (rules, first, max(end, closed))
        else:
            merged.append((rule, opened, closed))
    return merged


def _spans(o):
    """The node's ownership as unbroken spans: (start, end, disowned,
    [(from, what held it)], when the step that ended it began, or None),
    intervals that follow each other without a gap joined (a start's script
    giving way to the child it left is one ownership)."""
    spans = []
    for i, (start, end, disowned, why) in enumerate(o.intervals):
        if spans and spans[-1][1] == start and spans[-1][2] == disowned:
            first, _, _, held, _ = spans[-1]
            spans[-1] = (first, end, disowned, held + [(start, why)], o.released.get(i))
        else:
            spans.append((start, end, disowned, [(start, why)], o.released.get(i)))
    return spans


def _held_at(span, t):
    """What held a span's service at time t."""
    return [why for since, why in span[3] if since <= t][-1] or "?"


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


def _held_unsafe_until(samples, service, since):
    """From `since` (give the daemon its state lag), how long the node's
    daemon held the service panicked or broken_unsafe, telling an operator
    the service may still run there: the time of the first later sample
    that no longer says so (INF when none), or None when none says so."""
    later = [s for s in samples if s["time"] >= since]
    held = False
    for s in later:
        if s.get("alive") and s["states"].get(service) in UNSAFE_STATES:
            held = True
        elif held:
            return s["time"]
    return INF if held else None


def judge(records, settings=None):
    """Replays a run's records (as read()) and returns its Verdict."""
    records = sorted(records, key=lambda r: r["time"])
    if not records:
        return Verdict([dict(kind="empty record", service=None, nodes=[], start=0.0, end=0.0,
                             detail="the record holds nothing: the run was not judged")], [], 0.0, [])
    given = dict(DEFAULT_SETTINGS)
    for r in records:
        if r["kind"] == "event" and r["what"] == "settings":
            given.update({k: r[k] for k in DEFAULT_SETTINGS if k in r})
    given.update(settings or {})
    b = bounds(given)
    origin, last = records[0]["time"], records[-1]["time"]
    faults, allowed, notes = [], [], []
    verdict = Verdict(faults, allowed, origin, notes)

    # A record that does not hold the whole run cannot clear it.
    damaged = [r for r in records if r["kind"] == "damaged"]
    road = next((r for r in records if r["kind"] == "event" and r["what"] == "road"), None)
    ended = any(r["kind"] == "event" and r["what"] == "end" for r in records)
    if damaged:
        faults.append(dict(kind="truncated record", service=None, nodes=[], start=damaged[0]["time"],
                           end=damaged[0]["time"], detail="line %d of the record is not a whole record (%r)" % (
                               damaged[0]["line"], damaged[0]["text"])))
    if road is not None and not ended:
        faults.append(dict(kind="truncated record", service=None, nodes=[], start=last, end=last,
                           detail="the record of the road ends at %s without its end: what came after was "
                           "not judged" % verdict.at(last)))
    records = [r for r in records if r["kind"] != "damaged"]

    samples = {}
    for r in records:
        if r["kind"] == "sample":
            samples.setdefault(r["node"], []).append(r)
    owners = _ownerships(records, verdict.at)
    for o in owners.values():
        o.close(last)
    for (service, node), o in sorted(owners.items()):
        for start, end, disowned, held in o.intervals:
            verdict.owners.setdefault(service, {}).setdefault(node, []).append(
                (start, end, (held or "?") + (", disowned" if disowned else "")))
    # Heartbeat keys matter only to ciphered network heartbeats.
    keyed = road is not None and road.get("media", "net") in ("net", "mixed") and (
        road.get("cipher") == 1 or any(r["kind"] == "event" and r["what"] == "action" and
                                       "(file cipher)" in r.get("text", "") for r in records))
    windows = _windows(records, b, samples, last, origin, keyed)
    react, margin = b["react"], b["start_margin"]

    def allow(rule, service, nodes, start, end, until):
        allowed.append(dict(rule=rule, service=service, nodes=nodes, start=start, end=end, until=until))

    # Two owners at once.  The node whose ownership began later is the one
    # that took the service: that is allowed only while it could not hear
    # the other, and the split brain must then end by a step (a panic, a
    # stop) begun within the reaction time after the window closed.
    services = sorted({s for s, _ in owners})
    for service in services:
        nodes = sorted(n for s, n in owners if s == service)
        for i, x in enumerate(nodes):
            for y in nodes[i + 1:]:
                for sx in _spans(owners[(service, x)]):
                    for sy in _spans(owners[(service, y)]):
                        start, end = max(sx[0], sy[0]), min(sx[1], sy[1])
                        if start >= end:
                            continue
                        pair = [x, y]
                        if sx[2] or sy[2]:
                            disowned = sx if sx[2] else sy
                            allow("initialise mode: the operator's word that nothing of it ran there", service, pair,
                                  start, end, disowned[1])
                            continue
                        # The side that ends first ends the overlap; when
                        # its step began.
                        first = sx if sx[1] <= sy[1] else sy
                        ending = first[4] if first[1] == end and end != INF else None
                        taker, holder = (y, x) if sy[0] >= sx[0] else (x, y)
                        fitting = late = None
                        # The holder must see the split brain once it can
                        # hear the taker, whether or not the taker hears it.
                        hears = windows.hears_from(holder, taker, start, react)
                        for rule, opened, closed in _merged(windows.deaf(taker, holder), react):
                            if not opened <= start <= closed + margin:
                                continue
                            # The reaction begins where one of the two can
                            # hear the other for a whole reaction time: a
                            # node killed or stalled before it could react
                            # re-opens the window until it is back and has
                            # come up (or the other can hear it).
                            sees = windows.hears_from(taker, holder, closed, react)
                            seen, kept = min(sees, hears, key=lambda h: h[0])
                            if kept:
                                rule += "".join(", then " + k for k in kept.split(", then ")
                                                if k not in rule.split(", then "))
                            seen, unread = windows.read_from(holder, taker, seen)
                            if unread:
                                rule += ", then " + unread
                            bound = seen + react
                            if end <= bound or (ending is not None and ending <= bound):
                                fitting = (rule, bound if end <= bound else end)
                                break
                            if end == INF and last < bound:
                                fitting = (rule + "; not ended when the record ends, within its time", bound)
                                break
                            held = _unsafe_hold(records, samples, service, pair, start, bound, end, verdict.at)
                            if held:
                                fitting = (rule + ", then " + held[0], held[1])
                                break
                            late = (rule, max(closed, seen), seen)
                        if fitting:
                            allow(fitting[0], service, pair, start, end, fitting[1])
                            continue
                        detail = "%s owned by %s (since its %s) and by %s (since its %s) from %s to %s" % (
                            service, x, _held_at(sx, start), y, _held_at(sy, start), verdict.at(start),
                            verdict.at(end))
                        if late:
                            if late[2] < late[1] - given["poll_time"]:
                                why = "%s could not hear %s until %s (%s), but %s could hear %s from %s on" % (
                                    taker, holder, verdict.at(late[1]), late[0], holder, taker,
                                    verdict.at(late[2]))
                            else:
                                why = "%s could not hear %s until %s (%s)" % (taker, holder, verdict.at(late[1]),
                                                                               late[0])
                            faults.append(dict(kind="split brain not ended", service=service, nodes=pair,
                                               start=start, end=end, detail=detail + "; %s, and no step ending it "
                                               "began within %.1f s after that" % (why, react)))
                        else:
                            faults.append(dict(kind="two owners", service=service, nodes=pair, start=start,
                                               end=end, detail=detail + "; nothing the record shows kept %s from "
                                               "hearing %s when it took the service" % (taker, holder)))

    # A running service without its monitor.
    events = [r for r in records if r["kind"] == "event"]
    kills_all = {node: [e["time"] for e in events if _ends_daemon(e) and e.get("node") == node]
                 for node in samples}
    for node, node_samples in samples.items():
        for gone_from, gone_to in _gone_periods(node_samples):
            kills = [e["time"] for e in events if _ends_daemon(e) and e.get("node") == node
                     and e["time"] <= gone_from]
            starts = [e["time"] for e in events if e["what"] == "daemon_start" and e.get("node") == node]
            kill = kills[-1] if kills else None
            if kill is not None and any(kill < s <= gone_from for s in starts):
                kill = None
            rule = None
            if kill is not None:
                restart = next((s for s in starts if s > gone_from), None)
                # Killed again by the test before that start could bring it
                # back: the gap runs from the start after the last such kill.
                while restart is not None:
                    again = next((k for k in kills_all[node] if restart < k < min(restart + b["monitor_gap"],
                                                                                  gone_to)), None)
                    if again is None:
                        break
                    kill = again
                    restart = next((s for s in starts if s > again), None)
                if restart is None:
                    # Nobody started it again: the gap is its own from the
                    # kill on, as any daemon's that went by itself.
                    excused = kill + b["monitor_gap"]
                    reason = "its daemon, killed by the test at %s, was never started again" % verdict.at(kill)
                else:
                    excused = restart + b["monitor_gap"]
                    rule = "daemon killed: %s's, started again at %s" % (node, verdict.at(restart))
                    reason = "its daemon, killed by the test at %s, started again at %s, was not back within " \
                             "%.0f s" % (verdict.at(kill), verdict.at(restart), b["monitor_gap"])
            else:
                excused = gone_from + b["monitor_gap"]
                reason = "its daemon went at %s and was not back within %.0f s" % (verdict.at(gone_from),
                                                                                  b["monitor_gap"])
            configured = [s for s in node_samples if s["time"] <= gone_from and s.get("services") is not None]
            known = set(configured[-1]["services"]) if configured else None
            for (service, n), o in owners.items():
                if n != node:
                    continue
                for interval in o.intervals:
                    start, end, disowned, _ = interval
                    if disowned:
                        continue
                    s, e = max(start, gone_from), min(end, gone_to)
                    if s >= e:
                        continue
                    if known is not None and service not in known:
                        allow("dropped by a roll-out: left running unmonitored, as the README warns", service,
                              [node], s, e, e)
                        continue
                    if rule and s < excused:
                        allow(rule, service, [node], s, min(e, excused), excused)
                    s = max(s, excused)
                    if s < e:
                        faults.append(dict(kind="no monitor", service=service, nodes=[node], start=s, end=e,
                                           detail="%s ran on %s (since its %s) without its monitor from %s to "
                                           "%s: %s" % (service, node, interval[3] or "?", verdict.at(s),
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


def _unsafe_hold(records, samples, service, pair, start, bound, end, at):
    """A split brain whose reaction began in time but could not end it: a
    panic of the service on either node begun between the overlap's start
    and `bound` that did not say the service is down (it failed, or hung
    and was cut short).  Its daemon then holds the service panicked or
    broken_unsafe, telling the operator it may still run there, and the
    overlap is the operator's to end.  (what, until) when that hold lasts
    to the overlap's end, else None."""
    begun = {}
    for r in records:
        if r["kind"] != "script" or r.get("node") not in pair:
            continue
        if r["event"] == "begin":
            argv = r.get("argv") or []
            if len(argv) >= 2 and argv[0] == "panic" and argv[1] == service and start <= r["time"] <= bound:
                begun[(r["node"], r["pid"])] = r["time"]
        elif (r["node"], r["pid"]) in begun:
            began = begun.pop((r["node"], r["pid"]))
            if r.get("done", True) and r.get("exit") in STOP_RELEASES:
                continue
            held = _held_unsafe_until(samples.get(r["node"], []), service, r["time"])
            if held is not None and held >= end:
                return ("a panic on %s at %s that did not end the service, held panicked or broken_unsafe by "
                        "its daemon for the operator" % (r["node"], at(began)), held)
    return None
