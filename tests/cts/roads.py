"""Roads: seeded sequences of what operators and faults do to a cluster.

A seed fixes the whole road: the number of nodes, the cipher setting, the
heartbeat media (net, disc, serial or mixed), a fixed heartbeat source port
or none, one or two themes (classes of fault, THEMES) that the road drives
a few times over, every action with its arguments and the pause after it.
A road of a theme or two, each driven several times, reaches each class in
a fair share of seeds, where a thin mix of every class would reach each
seldom; and a road is short, its pauses no longer than what the fault
needs.  The drawing leans toward transitions: faults aimed between two
nodes' restarts in a roll-out, between a kill and the start after it, into
a restart's wait and right after a restart.  What the cluster then does
can still vary with timing; the seed replays the same road.

Actions (dicts; "after" is the pause in seconds before the next one):
  rollout  node, step (LL LN LC LB LH LR LU), file (for LN, one of FILES):
           a configuration update request sent to one node, from the
           first node;
  key      node: etc/.heartbeat_key of the node is written anew;
  restart  node, how (hot, cold): the daemon restarts through bin/reconfigure;
  kill     node, signal (9, 15): the daemon is killed, or stopped with its
           services; start node, init (-i): the daemon is started again;
  stall    node: SIGSTOP of the daemon; resume node: SIGCONT;
  stall_child, resume_child  node, child (net, disc, serial): the same for
           one heartbeat child of the daemon alone; kill_child node, child:
           that child is killed (the daemon forks it again);
  cut      a, b, both: what a sends to b is lost (both: either way);
  join     a, b: the cut between them ends;
  cli      on, args: qzmcli on a node (move, stop, start);
  repair   node, service: the operator brings a broken or panicked
           service down by hand and tells the node's daemon (qzmcli
           repaired); repair_all: so for every such instance, then each
           goes back to automatic (qzmcli start);
  script   node, command, service, fault (fail, hang, child, detach,
           daemonize) and its values:
           the node's scripts misbehave from now on; mend node: they behave;
  spoil    node: bin/reconfigure becomes an empty executable file;
  restarter node, shape (RESTARTERS): bin/reconfigure is written in that
           shape;
  unspoil  node: it is the working one again;
  squat    node, port, proto (udp, tcp), seconds, race: a local user (uid
           65534) holds the port on the node, or tries every millisecond
           to take it (race);
  forge    node, peer: from the node, as uid 65534 on port 1195 while its
           daemon is down, a heartbeat in the peer's name is sent to every
           other node;
  edit     node: etc/config on the node is edited by hand (a line the
           daemon refuses); unedit node: put back;
  clock    node, seconds: the node's wall clock steps;
  powercut node: the node loses power and boots again (its daemon is then
           started like any other);
  by_hand  node, argv: a program run by hand on a node (for the tests of
           the judge; never drawn).
"""

import json

import random

SERVICES = ("svc1", "svc2")
# The files a roll-out sends (see driver.config_text).
FILES = ("base", "timeout", "added", "removed", "renamed", "reordered", "node_renamed", "cipher", "poll",
         "hb_timeout")
# Files only a cluster with disc heartbeats draws.
DISC_FILES = ("disc_moved", "disc_changed")
RESTARTS = ("hot", "cold")
MEDIA = ("net", "net", "net", "disc", "serial", "mixed")
# Shapes of bin/reconfigure (driver.RESTARTER_TEXT).
RESTARTERS = ("readme", "crlf_argument", "crlf_env", "exits", "forks", "leaves_child", "closes")
SOURCE_PORT = 5000
# The themes a road draws one or two of (_Drawer.episode), some more often:
# the roll-outs and the waits hold most transitions.
THEMES = ("rollout", "rollout", "rollout", "restart", "daemon", "daemon", "stall", "cut", "script", "script",
          "spoil", "powercut", "repaired", "local_user", "local_user", "restarter", "restarter", "wait", "wait",
          "stop_wait", "stop_wait", "child", "child", "clock")
# The heartbeat children whose end silences a node of these media.
SENDERS = {"net": ["net"], "disc": ["disc"], "serial": ["serial"], "mixed": ["net", "disc", "serial"]}


def node_name(n):
    return "node%d" % n


class Road:
    def __init__(self, seed, nodes, cipher, actions, media="net", source_port=None, clock=False, name=None,
                 pool=False):
        self.seed = seed
        self.pool = pool          # a pool's failover road (pool_roads.py)
        self.name = name          # a written road's name
        self.nodes = nodes
        self.cipher = cipher
        self.actions = actions
        self.media = media
        self.source_port = source_port
        self.clock = clock

    def header(self):
        return "seed %d: %d nodes, NET_CIPHER %d, %s heartbeats%s, %d actions" % (
            self.seed, self.nodes, self.cipher, self.media,
            ", NETBEAT_SOURCE_PORT %d" % self.source_port if self.source_port else "", len(self.actions))

    def to_json(self):
        return {"seed": self.seed, "name": self.name, "nodes": self.nodes, "cipher": self.cipher, "media": self.media,
                "source_port": self.source_port, "clock": self.clock, "pool": self.pool, "actions": self.actions}

    def lines(self, upto=None):
        actions = self.actions if upto is None else self.actions[:upto]
        return ["%3d. %s" % (i + 1, describe(a)) for i, a in enumerate(actions)]


# How the actions of one shape read.
TEXTS = {
    "stall": "SIGSTOP the daemon of {node}",
    "resume": "SIGCONT the daemon of {node}",
    "stall_child": "SIGSTOP the {child} heartbeat child of {node} alone",
    "kill_child": "kill -9 the {child} heartbeat child of {node}",
    "resume_child": "SIGCONT the {child} heartbeat child of {node}",
    "key": "etc/.heartbeat_key of {node} written anew",
    "restarter": "bin/reconfigure of {node} in the shape {shape}",
    "forge": "uid 65534 on {node} sends heartbeats in the name of {peer}",
    "edit": "etc/config of {node} edited by hand",
    "unedit": "etc/config of {node} put back",
    "sysdown": "on {node}: qzmcli sysdown",
    "mend": "the scripts of {node} behave again",
    "powercut": "power cut of {node}, which boots again",
    "spoil": "bin/reconfigure of {node} becomes an empty executable",
    "unspoil": "bin/reconfigure of {node} works again",
}


def describe(a):
    do = a["do"]
    if do == "rollout":
        text = "@%s to %s" % (a["step"], a["node"]) + (" (file %s)" % a["file"] if a["step"] == "LN" else "")
    elif do == "restart":
        text = "%s restart of %s" % (a["how"], a["node"])
    elif do == "kill":
        text = "kill -%d the daemon of %s" % (a["signal"], a["node"])
    elif do == "start":
        text = "start the daemon of %s%s" % (a["node"], " with -i" if a["init"] else "")
    elif do in TEXTS:
        text = TEXTS[do].format(**a)
    elif do == "squat":
        text = "uid 65534 on %s %s %s port %d for %d s" % (
            a["node"], "races for" if a["race"] else "holds", a["proto"], a["port"], a["seconds"])
    elif do == "clock":
        text = "wall clock of %s steps %+d s" % (a["node"], a["seconds"])
    elif do == "cut":
        text = "cut %s %s %s" % (a["a"], "<->" if a["both"] else "->", a["b"])
    elif do == "join":
        text = "join %s and %s" % (a["a"], a["b"])
    elif do == "cli":
        text = "on %s: qzmcli %s" % (a["on"], " ".join(a["args"]))
    elif do == "repair":
        text = "repair %s on %s" % (a["service"], a["node"])
    elif do == "repair_all":
        text = "repair every broken or panicked service, then automatic again"
    elif do == "script":
        what = {"fail": "exits %s" % a.get("exit"),
                "hang": "hangs past its time-out%s" % (
                    ", its TERM trap exits %d" % a["term_exit"] if a.get("term_exit") is not None else ""),
                "child": "leaves a child for %d s" % a.get("seconds", 0),
                "detach": "leaves a setsid child for %d s and hangs past its time-out" % a.get("seconds", 0),
                "daemonize": "leaves a double-forked daemon for %d s and hangs past its time-out" % a.get(
                    "seconds", 0)}[
                    a["fault"]]
        text = "on %s the %s script of %s %s" % (a["node"], a["command"], a["service"], what)
    elif do == "by_hand":
        text = "on %s by hand: %s" % (a["node"], " ".join(a["argv"]))
    else:
        import pool_roads
        text = pool_roads.describe(a) if do in pool_roads.ACTIONS else repr(a)
    return "%s, then %.1f s" % (text, a["after"])


class _Drawer:
    """Draws a road.  A rough model of where each service should run (moved
    by the moves, stops, starts and fail-overs already drawn) aims the faults
    at a node that runs something, so that they meet a service more often
    than chance would; the model is drawn from the seed too, never read from
    the cluster."""

    def __init__(self, seed, nodes, cipher, media="net", source_port=None, clock=False, pauses=(2.0, 6.0)):
        self.rng = random.Random(seed)
        # The longest pause after a short step and after any other.
        self.pauses = pauses
        self.nodes = [node_name(n) for n in range(1, nodes + 1)]
        self.cipher = cipher
        self.media = media
        self.source_port = source_port
        self.clock = clock
        self.down = set()         # nodes whose daemon the road has stopped and not started again
        self.actions = []
        self.order = {"svc1": self.nodes, "svc2": [self.nodes[1], self.nodes[0]] + self.nodes[2:]}
        self.auto = {s: set(self.nodes) for s in SERVICES}
        self.where = {"svc1": self.nodes[0], "svc2": self.nodes[1]}

    # ----- the model -------------------------------------------------------
    def heir(self, service, without=()):
        return next((n for n in self.order[service] if n in self.auto[service] and n not in without), None)

    def fail_over(self, node):
        for service, there in self.where.items():
            if there == node:
                self.where[service] = self.heir(service, without=(node,))

    def runner(self, service=None):
        """A node the model has running `service` (any service), else any."""
        running = [self.where[service]] if service else sorted(n for n in self.where.values() if n)
        running = [n for n in running if n]
        return self.rng.choice(running) if running and self.rng.random() < 0.8 else self.node()

    # ----- drawing ---------------------------------------------------------
    def pause(self, short=False):
        return round(self.rng.uniform(0.0, self.pauses[0] if short else self.pauses[1]), 1)

    def add(self, action, short=False):
        action["after"] = self.pause(short)
        self.actions.append(action)
        if action["do"] == "cli":
            args = action["args"]
            if args[0] == "move":
                self.where[args[1]] = args[2]
            elif args[0] == "start":
                self.auto[args[2]].add(args[1])
                self.where[args[2]] = self.where[args[2]] or self.heir(args[2])
            elif args[0] == "stop":
                self.auto[args[2]].discard(args[1])
                if self.where[args[2]] == args[1]:
                    self.where[args[2]] = self.heir(args[2])
        elif action["do"] in ("kill", "powercut") and action.get("signal") != 15:
            self.fail_over(action["node"])
        elif action["do"] == "repair_all":
            self.where = {s: self.heir(s) for s in SERVICES}

    def node(self):
        return self.rng.choice(self.nodes)

    def other(self, node):
        return self.rng.choice([n for n in self.nodes if n != node])

    def some_actions(self, most):
        """Up to `most` single actions inside an episode."""
        for _ in range(self.rng.randint(0, most)):
            self.single()

    def single(self):
        kind = self.rng.choice(["cli", "cli", "restart", "script"])
        if kind == "cli":
            self.cli()
        elif kind == "restart":
            self.add({"do": "restart", "node": self.runner(), "how": self.rng.choice(RESTARTS)})
        else:
            self.script_fault()

    def cli(self):
        service = self.rng.choice(SERVICES)
        how = self.rng.choice(["move", "stop", "start", "start", "repair"])
        on = self.node()
        if how == "repair":
            node = self.node()
            self.add({"do": "repair", "node": node, "service": service})
            if self.rng.random() < 0.7:
                self.add({"do": "cli", "on": on, "args": ["start", node, service]})
            return
        if how == "move":
            args = ["move", service, self.other(self.where[service]) if self.where[service] else self.node()]
        elif how == "stop":
            args = ["stop", self.runner(service), service]
        else:
            args = ["start", self.node(), service]
        self.add({"do": "cli", "on": on, "args": args})

    def script_fault(self, then=None):
        """A script that misbehaves, and what makes the node run it; `then`
        draws what comes while it does (a restart's wait)."""
        service = self.rng.choice(SERVICES)
        command = self.rng.choice(["start", "start", "stop", "stop", "panic"])
        # A stop or a panic that misbehaves where the service runs, a start
        # where it is to go.
        node = self.other(self.runner(service)) if command == "start" else self.runner(service)
        fault = self.rng.choice({"start": ["fail", "hang", "child", "detach", "daemonize", "daemonize"],
                                 "stop": ["fail", "hang", "detach", "daemonize", "daemonize"],
                                 "panic": ["fail", "hang"]}[command])
        a = {"do": "script", "node": node, "command": command, "service": service, "fault": fault}
        if fault == "fail":
            a["exit"] = self.rng.choice([2, 3, 4, 5, 6])
        elif fault == "hang":
            a["term_exit"] = self.rng.choice([None, 0])
        elif fault == "child":
            a["seconds"] = self.rng.randint(5, 25)
        else:
            # A helper that left the run outlives its time-out and the
            # fail-over after it, unless the daemon ends it.
            a["seconds"] = self.rng.randint(25, 40)
        self.add(a, short=True)
        if command == "panic":
            # A panic comes of a split brain: a stall past the time-out of
            # the node that runs the service.
            self.add({"do": "stall", "node": node})
            self.actions[-1]["after"] = round(self.rng.uniform(12, 18), 1)
            self.add({"do": "resume", "node": node})
        elif self.rng.random() < 0.8:
            # What makes the node run that script.
            if command == "start":
                args = self.rng.choice([["start", node, service], ["move", service, node]])
            else:
                args = self.rng.choice([["stop", node, service], ["move", service, self.other(node)]])
            self.add({"do": "cli", "on": self.node(), "args": args})
            # Till the script has begun: what comes next meets it running.
            # A start that leaves a helper outside its run: till its
            # time-out and the fail-over after it, which meets the helper
            # where the daemon did not end it.
            self.actions[-1]["after"] = round(self.rng.uniform(14, 22) if command == "start" and fault in (
                "detach", "daemonize") else self.rng.uniform(2, 4), 1)
        if then:
            then(node)
        self.some_actions(2)
        self.add({"do": "mend", "node": node})
        if command == "panic":
            self.recover()

    def recover(self):
        """After a split brain both sides panic: an operator repairs what is
        broken or panicked and lets the services start again."""
        if self.rng.random() < 0.7:
            self.actions[-1]["after"] = round(max(self.actions[-1]["after"], 8.0), 1)
            self.add({"do": "repair_all"})

    def transition_fault(self, node):
        """A fault aimed at a moment between two steps (two restarts of a
        roll-out, a kill and its start): it lasts into what comes next."""
        kind = self.rng.choice(["stall", "stall", "cut", "kill", "powercut", "child", "squat"])
        if kind == "stall":
            self.add({"do": "stall", "node": node})
            self.actions[-1]["after"] = round(self.rng.uniform(1, 4) if self.rng.random() < 0.4
                                              else self.rng.uniform(8, 16), 1)
            return [{"do": "resume", "node": node}]
        if kind == "child":
            # On one medium alone, its writer is the node's only voice.
            child = self.rng.choice(SENDERS[self.media])
            self.add({"do": "stall_child", "node": node, "child": child})
            self.actions[-1]["after"] = round(self.rng.uniform(3, 14), 1)
            return [{"do": "resume_child", "node": node, "child": child}]
        if kind == "cut":
            other = self.other(node)
            both = self.rng.random() < 0.5
            self.add({"do": "cut", "a": node, "b": other, "both": both}, short=True)
            return [{"do": "join", "a": node, "b": other}]
        if kind == "squat":
            self.add({"do": "squat", "node": node, "port": 1195, "proto": self.rng.choice(["udp", "tcp"]),
                      "seconds": self.rng.randint(5, 20), "race": self.rng.random() < 0.5}, short=True)
            return []
        if kind == "kill":
            self.add({"do": "kill", "node": node, "signal": self.rng.choice([9, 15])}, short=True)
        else:
            self.add({"do": "powercut", "node": node}, short=True)
        self.fail_over(node)
        return [{"do": "start", "node": node, "init": self.rng.random() < 0.5}]

    def rollout(self, nodes=None, file=None):
        """One roll-out: the README's order (lock, send and commit on every
        node, then restart each in turn, then unlock), or that order spoilt:
        steps swapped, left out, or a back-out in place of a commit; at
        times a fault aimed between two restarts, or a node's heartbeat key
        written anew before the restarts."""
        nodes = nodes or self.nodes
        if file is None and self.media in ("disc", "mixed") and self.rng.random() < 0.35:
            file = self.rng.choice(DISC_FILES)
        file = file or self.rng.choice(FILES[1:])
        restart = self.rng.choice(["LH", "LR"])
        steps = []
        for n in nodes:
            steps += [(n, "LL"), (n, "LN"), (n, "LC")]
        if self.rng.random() < 0.15:
            steps.append((self.rng.choice(nodes), "key"))
        order = nodes[:]
        self.rng.shuffle(order)
        steps += [(n, restart if self.rng.random() < 0.8 else ("LR" if restart == "LH" else "LH")) for n in order]
        steps += [(n, "LU") for n in nodes]
        if self.rng.random() < 0.5:
            for _ in range(self.rng.randint(1, 3)):
                i = self.rng.randrange(len(steps))
                change = self.rng.choice(["swap", "drop", "backout", "early"])
                if change == "swap" and i + 1 < len(steps):
                    steps[i], steps[i + 1] = steps[i + 1], steps[i]
                elif change == "drop":
                    del steps[i]
                elif change == "backout" and steps[i][1] == "LC":
                    steps[i] = (steps[i][0], "LB")
                elif change == "early":
                    steps.insert(i, (self.rng.choice(nodes), restart))
        restarts = [i for i, (_, step) in enumerate(steps) if step in ("LH", "LR")]
        # Between two restarts, or right after the last.
        aim = self.rng.choice(restarts) if restarts and self.rng.random() < 0.8 else None
        undo = []
        for i, (node, step) in enumerate(steps):
            if step == "key":
                self.add({"do": "key", "node": node}, short=True)
                continue
            a = {"do": "rollout", "node": node, "step": step}
            if step == "LN":
                a["file"] = file
            self.add(a, short=True)
            if i == aim:
                self.actions[-1]["after"] = round(self.rng.uniform(0.0, 3.0), 1)
                undo = self.transition_fault(self.rng.choice([node, self.other(node)]))
            elif self.rng.random() < 0.15:
                self.single()
        for a in undo:
            self.add(a)
        if undo:
            self.recover()

    def restart_wait(self, node):
        """What comes while a restart of the node waits for its script: a
        hand edit of its file, a sysdown, or nothing."""
        self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)}, short=True)
        what = self.rng.choice(["edit", "sysdown", "sender", "nothing"])
        if what == "sender":
            self.kill_sender(node)
        elif what == "edit":
            self.add({"do": "edit", "node": node})
            self.actions[-1]["after"] = round(self.rng.uniform(5, 15), 1)
            self.add({"do": "unedit", "node": node}, short=True)
        elif what == "sysdown":
            self.add({"do": "sysdown", "node": node})
            self.actions[-1]["after"] = round(self.rng.uniform(5, 15), 1)
            self.add({"do": "start", "node": node, "init": False})

    def kill_sender(self, node):
        """A heartbeat child of the node that carries its heartbeats ends,
        and long enough passes for its peers to take the node for dead
        were it not forked again."""
        self.add({"do": "kill_child", "node": node, "child": self.rng.choice(SENDERS[self.media])})
        self.actions[-1]["after"] = round(self.rng.uniform(10, 15), 1)

    def stop_wait(self):
        """A stop script hangs where the service runs, and while a sysdown
        or a restart waits for it a heartbeat sender of the node ends."""
        service = self.rng.choice(SERVICES)
        node = self.runner(service)
        self.add({"do": "script", "node": node, "command": "stop", "service": service, "fault": "hang",
                  "term_exit": self.rng.choice([None, 0])}, short=True)
        if self.rng.random() < 0.4:
            self.add({"do": "sysdown", "node": node})
            self.actions[-1]["after"] = round(self.rng.uniform(0.5, 3), 1)
            self.kill_sender(node)
            self.fail_over(node)
            self.add({"do": "mend", "node": node}, short=True)
            self.add({"do": "start", "node": node, "init": False})
        else:
            self.add({"do": "cli", "on": self.node(), "args": ["stop", node, service]})
            self.actions[-1]["after"] = round(self.rng.uniform(2, 4), 1)
            self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)})
            self.actions[-1]["after"] = round(self.rng.uniform(0.5, 3), 1)
            self.kill_sender(node)
            self.add({"do": "mend", "node": node}, short=True)
            self.add({"do": "cli", "on": self.node(), "args": ["start", node, service]})
        self.recover()

    def repaired(self):
        """A node goes down, the others roll out a new file, and the node
        comes back repaired on its old one (or its key written anew)."""
        node = self.runner()
        if self.rng.random() < 0.5:
            self.add({"do": "powercut", "node": node}, short=True)
        else:
            self.add({"do": "kill", "node": node, "signal": self.rng.choice([9, 15])}, short=True)
        self.fail_over(node)
        self.actions[-1]["after"] = round(self.rng.uniform(8, 12), 1)
        others = [n for n in self.nodes if n != node]
        self.rollout(nodes=others)
        if self.rng.random() < 0.3:
            self.add({"do": "key", "node": node}, short=True)
        if self.rng.random() < 0.3:
            self.add({"do": "forge", "node": node, "peer": node}, short=True)
        self.add({"do": "start", "node": node, "init": self.rng.random() < 0.7})
        self.recover()

    def local_user(self):
        """uid 65534 on a node holds or races for the daemon's port or its
        fixed source port across a kill -9 and the start after it, or a
        restart."""
        node = self.runner()
        ports = [1195] + ([self.source_port] if self.source_port else [])
        port = self.rng.choice(ports)
        squat = {"do": "squat", "node": node, "port": port, "proto": "udp" if port != 1195 else
                 self.rng.choice(["udp", "tcp"]), "seconds": self.rng.randint(10, 30), "race": self.rng.random() < 0.6}
        if self.rng.random() < 0.5:
            self.add({"do": "kill", "node": node, "signal": 9}, short=True)
            self.add(squat, short=True)
            self.add({"do": "start", "node": node, "init": self.rng.random() < 0.3})
        else:
            self.add(squat, short=True)
            self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)})
        self.actions[-1]["after"] = round(self.actions[-1]["after"] + self.rng.uniform(5, 12), 1)

    def restarter(self):
        node = self.runner()
        for shape in self.rng.sample(RESTARTERS, self.rng.randint(1, 2)):
            self.add({"do": "restarter", "node": node, "shape": shape}, short=True)
            self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)})
            self.actions[-1]["after"] = round(self.actions[-1]["after"] + self.rng.uniform(5, 10), 1)
            self.add({"do": "unspoil", "node": node}, short=True)

    def isolate(self):
        """Three nodes: one cut from both others (both ways, or so that it
        hears them and is not heard)."""
        node = self.runner()
        both = self.rng.random() < 0.6
        for other in self.nodes:
            if other != node:
                self.add({"do": "cut", "a": node, "b": other, "both": both}, short=True)
        self.actions[-1]["after"] = round(self.rng.uniform(8, 20), 1)
        for other in self.nodes:
            if other != node:
                self.add({"do": "join", "a": node, "b": other}, short=True)
        self.recover()

    def episode(self, kind):
        """One round of a theme (THEMES)."""
        simple = {"rollout": self.rollout, "repaired": self.repaired, "local_user": self.local_user,
                  "restarter": self.restarter, "cli": self.cli, "script": self.script_fault,
                  "stop_wait": self.stop_wait}
        if kind in simple:
            simple[kind]()
        elif kind == "wait":
            # A restart asked while a script hangs waits for it.
            self.script_fault(then=self.restart_wait)
        elif kind == "child":
            node = self.runner()
            # Where several carry the heartbeats, one and then another.
            senders = SENDERS[self.media]
            for child in self.rng.sample(senders, min(len(senders), self.rng.randint(1, 2))):
                self.add({"do": "stall_child", "node": node, "child": child})
                self.actions[-1]["after"] = round(self.rng.uniform(3, 14), 1)
                self.add({"do": "resume_child", "node": node, "child": child})
            self.recover()
        elif kind == "clock":
            node = self.node()
            self.add({"do": "clock", "node": node, "seconds": self.rng.choice([-3600, -30, 30, 3600])})
            self.some_actions(2)
            self.add({"do": "clock", "node": node, "seconds": 0})
        elif kind == "restart":
            node = self.runner()
            self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)}, short=True)
            if self.rng.random() < 0.4:
                # A second restart on the heels of the first.
                self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)})
            elif self.rng.random() < 0.7:
                # A fault right after the restart, on the node or a peer.
                self.actions[-1]["after"] = round(self.rng.uniform(0.0, 2.0), 1)
                for a in self.transition_fault(self.rng.choice([node, self.other(node)])):
                    self.add(a)
                self.recover()
        elif kind == "powercut":
            node = self.runner()
            self.add({"do": "powercut", "node": node})
            self.some_actions(2)
            self.add({"do": "start", "node": node, "init": self.rng.random() < 0.5})
        elif kind == "daemon":
            node = self.runner()
            signal = self.rng.choice([9, 9, 15])
            self.add({"do": "kill", "node": node, "signal": signal})
            if self.rng.random() < 0.4:
                # Between the kill and the start.
                for a in self.transition_fault(self.other(node)):
                    self.add(a)
            else:
                self.some_actions(2)
            if self.rng.random() < 0.5:
                # Past the heartbeat time-out: the peers take over what the
                # killed daemon left running, and its start meets them.
                self.actions[-1]["after"] = round(self.actions[-1]["after"] + self.rng.uniform(9, 14), 1)
            self.add({"do": "start", "node": node, "init": self.rng.random() < 0.3})
        elif kind == "stall":
            node = self.runner()
            self.add({"do": "stall", "node": node})
            # Short of the heartbeat time-out, or well past it and the
            # countdown of a take-over.
            long = self.rng.random() < 0.5
            self.actions[-1]["after"] = round(self.rng.uniform(12, 20) if long else self.rng.uniform(1, 4), 1)
            self.add({"do": "resume", "node": node})
            if long:
                self.recover()
        elif kind == "cut" and len(self.nodes) == 3 and self.rng.random() < 0.5:
            self.isolate()
        elif kind == "cut":
            a = self.runner()
            b = self.other(a)
            self.add({"do": "cut", "a": a, "b": b, "both": self.rng.random() < 0.5})
            self.some_actions(2)
            self.actions[-1]["after"] = round(self.actions[-1]["after"] + self.rng.uniform(3, 15), 1)
            self.add({"do": "join", "a": a, "b": b})
            self.recover()
        elif kind == "spoil":
            node = self.runner()
            self.add({"do": "spoil", "node": node})
            self.some_actions(1)
            self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)})
            self.add({"do": "unspoil", "node": node})


def from_dict(road):
    """A road written out: nodes, cipher, actions and optionally media,
    source_port, clock (as generate() draws them); its seed is -1 unless it
    says."""
    actions = [dict(a) for a in road["actions"]]
    for a in actions:
        a.setdefault("after", 0.0)
    return Road(road.get("seed", -1), road["nodes"], road.get("cipher", 0), actions, road.get("media", "net"),
                road.get("source_port"), road.get("clock", False), road.get("name"), road.get("pool", False))


def load(path):
    """A road written by hand in a JSON file (from_dict)."""
    with open(path) as f:
        return from_dict(json.load(f))


def themes(rng, media):
    """One or two themes, each a class of fault the road drives a few
    times; a stall of a heartbeat child alone silences nothing where every
    child is net's."""
    drawn = [t for t in THEMES if t != "child" or media != "net"]
    first = rng.choice(drawn)
    if rng.random() < 0.5:
        return [first]
    return [first, rng.choice([t for t in drawn if t != first])]


def generate(seed, episodes=None):
    """The road of a seed."""
    rng = random.Random(seed)
    nodes = rng.choice([2, 2, 3])
    cipher = rng.choice([0, 1])
    media = rng.choice(MEDIA)
    chosen = themes(rng, media)
    # A local user's theme races for the fixed source port more often.
    source_port = SOURCE_PORT if media != "disc" and rng.random() < (
        0.5 if "local_user" in chosen else 0.15) else None
    clock = "clock" in chosen
    # Short pauses: a fault's own time is drawn with it, and idle time
    # between faults finds nothing.
    drawer = _Drawer(rng.getrandbits(64), nodes, cipher, media, source_port, clock, pauses=(1.0, 3.0))
    count = episodes if episodes is not None else rng.randint(2, 4)
    order = chosen + [rng.choice(chosen) for _ in range(count - len(chosen))]
    rng.shuffle(order)
    for kind in order[:count]:
        drawer.episode(kind)
    return Road(seed, nodes, cipher, drawer.actions, media, source_port, clock)
