"""Roads: seeded sequences of what operators and faults do to a cluster.

A seed fixes the whole road: the number of nodes, the cipher setting, every
action with its arguments and the pause after it.  What the cluster then
does can still vary with timing; the seed replays the same road.

Actions (dicts; "after" is the pause in seconds before the next one):
  rollout  node, step (LL LN LC LB LH LR LU), file (for LN): a configuration
           update request sent to one node, from the first node;
  restart  node, how (hot, cold): the daemon restarts through bin/reconfigure;
  kill     node, signal (9, 15): the daemon is killed, or stopped with its
           services; start node, init (-i): the daemon is started again;
  stall    node: SIGSTOP of the daemon; resume node: SIGCONT;
  cut      a, b, both: what a sends to b is lost (both: either way);
  join     a, b: the cut between them ends;
  cli      on, args: qzmcli on a node (move, stop, start);
  repair   node, service: the operator brings a broken or panicked
           service down by hand and tells the node's daemon (qzmcli
           repaired); repair_all: so for every such instance, then each
           goes back to automatic (qzmcli start);
  script   node, command, service, fault (fail, hang, child) and its values:
           the node's scripts misbehave from now on; mend node: they behave;
  spoil    node: bin/reconfigure becomes an empty executable file;
  unspoil  node: it is the working one again;
  powercut node: the node loses power and boots again (its daemon is then
           started like any other);
  by_hand  node, argv: a program run by hand on a node (for the tests of
           the judge; never drawn).
"""

import json

import random

SERVICES = ("svc1", "svc2")
# The files a roll-out sends (see driver.config_text).
FILES = ("base", "timeout", "added", "removed", "renamed")
RESTARTS = ("hot", "cold")


def node_name(n):
    return "node%d" % n


class Road:
    def __init__(self, seed, nodes, cipher, actions):
        self.seed = seed
        self.nodes = nodes
        self.cipher = cipher
        self.actions = actions

    def header(self):
        return "seed %d: %d nodes, NET_CIPHER %d, %d actions" % (self.seed, self.nodes, self.cipher,
                                                                 len(self.actions))

    def lines(self, upto=None):
        actions = self.actions if upto is None else self.actions[:upto]
        return ["%3d. %s" % (i + 1, describe(a)) for i, a in enumerate(actions)]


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
    elif do == "stall":
        text = "SIGSTOP the daemon of %s" % a["node"]
    elif do == "resume":
        text = "SIGCONT the daemon of %s" % a["node"]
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
                "child": "leaves a child for %d s" % a.get("seconds", 0)}[a["fault"]]
        text = "on %s the %s script of %s %s" % (a["node"], a["command"], a["service"], what)
    elif do == "mend":
        text = "the scripts of %s behave again" % a["node"]
    elif do == "powercut":
        text = "power cut of %s, which boots again" % a["node"]
    elif do == "by_hand":
        text = "on %s by hand: %s" % (a["node"], " ".join(a["argv"]))
    elif do == "spoil":
        text = "bin/reconfigure of %s becomes an empty executable" % a["node"]
    elif do == "unspoil":
        text = "bin/reconfigure of %s works again" % a["node"]
    else:
        text = repr(a)
    return "%s, then %.1f s" % (text, a["after"])


class _Drawer:
    """Draws a road.  A rough model of where each service should run (moved
    by the moves, stops, starts and fail-overs already drawn) aims the faults
    at a node that runs something, so that they meet a service more often
    than chance would; the model is drawn from the seed too, never read from
    the cluster."""

    def __init__(self, seed, nodes, cipher):
        self.rng = random.Random(seed)
        self.nodes = [node_name(n) for n in range(1, nodes + 1)]
        self.cipher = cipher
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
        return round(self.rng.uniform(0.0, 2.0 if short else 6.0), 1)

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
        kind = self.rng.choice(["cli", "cli", "restart", "script", "wait"])
        if kind == "cli":
            self.cli()
        elif kind == "restart":
            self.add({"do": "restart", "node": self.runner(), "how": self.rng.choice(RESTARTS)})
        elif kind == "script":
            self.script_fault()
        elif self.actions:
            self.actions[-1]["after"] = round(self.actions[-1]["after"] + self.pause(), 1)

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

    def script_fault(self):
        service = self.rng.choice(SERVICES)
        command = self.rng.choice(["start", "stop"])
        # A stop that misbehaves where the service runs, a start where it
        # is to go.
        node = self.runner(service) if command == "stop" else self.other(self.runner(service))
        fault = self.rng.choice(["fail", "fail", "hang", "child"] if command == "start" else ["fail", "hang"])
        a = {"do": "script", "node": node, "command": command, "service": service, "fault": fault}
        if fault == "fail":
            a["exit"] = self.rng.choice([2, 3, 4, 5, 6])
        elif fault == "hang":
            a["term_exit"] = self.rng.choice([None, 0])
        else:
            a["seconds"] = self.rng.randint(5, 25)
        self.add(a, short=True)
        if self.rng.random() < 0.8:
            # What makes the node run that script.
            if command == "start":
                args = self.rng.choice([["start", node, service], ["move", service, node]])
            else:
                args = self.rng.choice([["stop", node, service], ["move", service, self.other(node)]])
            self.add({"do": "cli", "on": self.node(), "args": args})
        self.some_actions(2)
        self.add({"do": "mend", "node": node})

    def recover(self):
        """After a split brain both sides panic: an operator repairs what is
        broken or panicked and lets the services start again."""
        if self.rng.random() < 0.7:
            self.actions[-1]["after"] = round(max(self.actions[-1]["after"], 8.0), 1)
            self.add({"do": "repair_all"})

    def rollout(self):
        """One roll-out: the README's order (lock, send and commit on every
        node, then restart each in turn, then unlock), or that order spoilt:
        steps swapped, left out, or a back-out in place of a commit."""
        file = self.rng.choice(FILES[1:])
        restart = self.rng.choice(["LH", "LR"])
        steps = []
        for n in self.nodes:
            steps += [(n, "LL"), (n, "LN"), (n, "LC")]
        order = self.nodes[:]
        self.rng.shuffle(order)
        steps += [(n, restart if self.rng.random() < 0.8 else ("LR" if restart == "LH" else "LH")) for n in order]
        steps += [(n, "LU") for n in self.nodes]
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
                    steps.insert(i, (self.node(), restart))
        for node, step in steps:
            a = {"do": "rollout", "node": node, "step": step}
            if step == "LN":
                a["file"] = file
            self.add(a, short=True)
            if self.rng.random() < 0.15:
                self.single()

    def episode(self):
        kind = self.rng.choice(["rollout", "restart", "daemon", "stall", "cut", "cli", "script", "spoil",
                                "powercut"])
        weights = {"spoil": 0.3, "powercut": 0.4}
        if self.rng.random() > weights.get(kind, 1.0):
            kind = "cli"
        if kind == "rollout":
            self.rollout()
        elif kind == "restart":
            node = self.runner()
            self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)}, short=True)
            if self.rng.random() < 0.5:
                # A second restart on the heels of the first.
                self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)})
        elif kind == "powercut":
            node = self.runner()
            self.add({"do": "powercut", "node": node})
            self.some_actions(2)
            self.add({"do": "start", "node": node, "init": self.rng.random() < 0.5})
        elif kind == "daemon":
            node = self.runner()
            signal = self.rng.choice([9, 15])
            self.add({"do": "kill", "node": node, "signal": signal})
            self.some_actions(2)
            init = signal == 15 and self.rng.random() < 0.5
            self.add({"do": "start", "node": node, "init": init})
        elif kind == "stall":
            node = self.runner()
            self.add({"do": "stall", "node": node})
            # Short of the heartbeat time-out, or well past it and the
            # countdown of a take-over.
            long = self.rng.random() < 0.5
            self.actions[-1]["after"] = round(self.rng.uniform(20, 30) if long else self.rng.uniform(1, 4), 1)
            self.add({"do": "resume", "node": node})
            if long:
                self.recover()
        elif kind == "cut":
            a = self.runner()
            b = self.other(a)
            self.add({"do": "cut", "a": a, "b": b, "both": self.rng.random() < 0.5})
            self.some_actions(2)
            self.actions[-1]["after"] = round(self.actions[-1]["after"] + self.rng.uniform(0, 25), 1)
            self.add({"do": "join", "a": a, "b": b})
            self.recover()
        elif kind == "cli":
            self.cli()
        elif kind == "script":
            self.script_fault()
        elif kind == "spoil":
            node = self.runner()
            self.add({"do": "spoil", "node": node})
            self.some_actions(1)
            self.add({"do": "restart", "node": node, "how": self.rng.choice(RESTARTS)})
            self.add({"do": "unspoil", "node": node})


def load(path):
    """A road written by hand: a JSON object with nodes, cipher and
    actions (as generate() draws them); its seed is -1."""
    with open(path) as f:
        road = json.load(f)
    for a in road["actions"]:
        a.setdefault("after", 0.0)
    return Road(road.get("seed", -1), road["nodes"], road.get("cipher", 0), road["actions"])


def generate(seed, episodes=None):
    """The road of a seed."""
    rng = random.Random(seed)
    nodes = rng.choice([2, 2, 3])
    cipher = rng.choice([0, 1])
    drawer = _Drawer(rng.getrandbits(64), nodes, cipher)
    for _ in range(episodes if episodes is not None else rng.randint(3, 6)):
        drawer.episode()
    return Road(seed, nodes, cipher, drawer.actions)
