"""Roads of a pool's failover with the target sync on.

A two-node cluster whose svc1 holds pool tank (its folder seen by both
hosts): svc1's start imports the pool and runs `lunward restore tank`, its
stop runs `lunward backup -r tank` and exports the pool (bin/qzmexec's
stand-in runs poolstep, below).  Both nodes run rpcbind and lunward_rpc and
know the groups the views name.  At the set-up node1 has tank/vol1 and
tank/vol2 registered with three views, saved by `lunward backup tank`.

Actions, besides moves, kills and power cuts of the other roads:
  slow      a volume of the pool becomes a FIFO: a restore's import of it
            waits for good (cut short by its script's time-out, or killed);
  unslow    it is the volume again;
  conflict  node: another pool's unit on the node holds a LUN of one of
            tank's views, so a restore there ends at exit 11;
  unconflict node: that unit is deleted;
  kill_restore node: SIGKILL of the node's running `lunward restore`;
  stop_fails node: the next stop there fails after its backup, so the
            daemon runs it again;
  view      node, op (add, remove), lu (vol1, vol2), group, lun: an
            operator's `lunward -b tank add-view|remove-view` on the node.

Every run of the sync tool on the road is written (poolstep) with the
node's picture of the pool before and after it; pool_judge judges them
once the road's end has moved svc1 cleanly to the other node.
"""

import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))

import pool_judge  # noqa: E402
import roads  # noqa: E402
from harness import INSTALL_ROOT  # noqa: E402
from harness.platform_state import NodePlatform, Pool  # noqa: E402
from harness.rpcbind import start_rpcbind  # noqa: E402
from synchosts import start_server  # noqa: E402

SERVICE = "svc1"
POOL = "tank"
LUNWARD = INSTALL_ROOT + "/bin/lunward"
POOLSTEP = INSTALL_ROOT + "/bin/poolstep"
MB = 1 << 20
VOLUMES = ("vol1", "vol2", "vol3")
GROUPS = ("hg1", "hg2", "hg3")
SLOW_VOLUME = "vol2"
STOP_FAILS = "/tmp/pool-stop-fails"
# The set-up's views: (volume, host group, target group, LUN).
VIEWS = (("vol1", "hg1", None, 0), ("vol1", "hg2", "tg1", 1), ("vol2", "hg1", None, 2))
# An other pool's unit that takes vol1's first view's LUN on a node.
CONFLICT_FILE = INSTALL_ROOT + "/other-pool-unit"

# Runs in the host as a service's script: the start imports the pool
# (bind mounts, the platform's pool row) when it is not, the stop exports
# it once its backup succeeded.  A stop on a node that does not hold the
# pool has nothing to save, unload or export there.  The node's picture of
# the pool goes to the record before and after the sync tool runs
# ("picture" prints it).
STEP = r"""
import json, os, socket, sqlite3, subprocess, sys, time
record, what, pool, folder = sys.argv[1:5]
argv = sys.argv[5:]
zvols = "/dev/zvol/rdsk/" + pool
platform_db = os.path.join(os.environ.get("QZM_PLATFORM_DIR") or "/var/lib/qzm-platform", "platform.db")

def picture():
    db = sqlite3.connect(platform_db, timeout=30)
    try:
        lus = db.execute("SELECT guid, data_file FROM lu WHERE data_file LIKE ?", (zvols + "/%",)).fetchall()
        guids = {g for g, _ in lus}
        views = [v for v in db.execute("SELECT guid, host_group, target_group, lun FROM view") if v[0] in guids]
    finally:
        db.close()
    return {"lus": sorted(map(list, lus)), "views": sorted(map(list, views), key=repr)}

def write(line):
    # One short write in append mode: whole lines, whatever else appends.
    fd = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (json.dumps(line) + "\n").encode())
    os.close(fd)

def platform(sql, params):
    db = sqlite3.connect(platform_db, timeout=30, isolation_level=None)
    try:
        db.execute("BEGIN IMMEDIATE"); db.execute(sql, params); db.execute("COMMIT")
    finally:
        db.close()

if what == "picture":
    print(json.dumps(picture()))
    sys.exit(0)
if what == "start" and not os.path.ismount("/" + pool):
    os.makedirs(zvols, exist_ok=True); os.makedirs("/" + pool, exist_ok=True)
    subprocess.check_call(["mount", "--bind", folder + "/zvol", zvols])
    subprocess.check_call(["mount", "--bind", folder + "/root", "/" + pool])
    platform("INSERT OR REPLACE INTO pool (name, folder) VALUES (?, ?)", (pool, folder))
def held():
    # The platform's row of the pool on this node, or either of its mounts.
    if os.path.ismount("/" + pool) or os.path.ismount(zvols):
        return True
    db = sqlite3.connect(platform_db, timeout=30)
    try:
        return db.execute("SELECT 1 FROM pool WHERE name = ?", (pool,)).fetchone() is not None
    finally:
        db.close()

me = "%s-%d-%f" % (socket.gethostname(), os.getpid(), time.time())
if what == "stop" and not held():
    # The pool left this node without a stop (its power went): its database
    # is out of reach here and nothing of it is to export, so the stop
    # succeeds and the service may start where the pool is imported next.
    # What the framework here still registers of it, the next restore here
    # settles.  The step is written as one that saved nothing.
    write({"id": me, "node": socket.gethostname(), "argv": argv, "before": picture(), "time": time.time(),
           "held": False})
    write({"id": me, "exit": 0, "after": picture()})
    sys.exit(0)
write({"id": me, "node": socket.gethostname(), "argv": argv, "before": picture(), "time": time.time()})
status = subprocess.call([os.path.dirname(sys.argv[0]) + "/lunward"] + argv, stdin=subprocess.DEVNULL)
write({"id": me, "exit": status, "after": picture()})
# A failure asks the daemon to try again (exit 2).
if status != 0:
    sys.exit(2)
if what == "stop":
    if os.path.exists("/tmp/pool-stop-fails"):
        os.unlink("/tmp/pool-stop-fails")
        sys.exit(2)
    subprocess.call(["umount", "-l", zvols]); subprocess.call(["umount", "-l", "/" + pool])
    platform("DELETE FROM pool WHERE name = ?", (pool,))
"""


# ----- drawing ---------------------------------------------------------
class PoolDrawer(roads._Drawer):
    """The model of the other roads, for svc1 alone."""

    def owner(self):
        return self.where[SERVICE] or self.nodes[0]

    def move_away(self, short=False):
        target = self.other(self.owner())
        self.add({"do": "cli", "on": self.node(), "args": ["move", SERVICE, target]}, short=short)
        return target

    def settle(self, low, high):
        self.actions[-1]["after"] = round(self.actions[-1]["after"] + self.rng.uniform(low, high), 1)

    def view(self):
        a = {"do": "view", "node": self.owner() if self.rng.random() < 0.7 else self.node(),
             "op": self.rng.choice(["add", "add", "remove"]), "lu": self.rng.choice(["vol1", "vol2"]),
             "group": self.rng.choice(GROUPS), "lun": self.rng.randint(3, 9)}
        self.add(a, short=True)

    def episode(self):
        kind = self.rng.choice(["move", "cut_short", "conflict", "kill_restore", "stop_retried", "view", "view",
                                "failover"])
        if kind == "move":
            self.move_away()
            self.settle(6, 12)
        elif kind == "cut_short":
            self.add({"do": "slow"}, short=True)
            self.move_away()
            # The start comes some 10 s after the move; its restore waits
            # past the script's time-out at times, or into its retries.
            self.settle(15, 45)
            self.add({"do": "unslow"})
            self.settle(6, 12)
        elif kind == "conflict":
            node = self.other(self.owner())
            self.add({"do": "conflict", "node": node}, short=True)
            self.move_away()
            self.settle(5, 20)
            if self.rng.random() < 0.5:
                self.view()
            self.add({"do": "unconflict", "node": node})
            self.settle(5, 12)
        elif kind == "kill_restore":
            self.add({"do": "slow"}, short=True)
            node = self.move_away(short=True)
            self.add({"do": "kill_restore", "node": node}, short=True)
            self.add({"do": "unslow"})
            self.settle(6, 15)
        elif kind == "stop_retried":
            self.add({"do": "stop_fails", "node": self.owner()}, short=True)
            self.move_away()
            self.settle(8, 15)
        elif kind == "view":
            self.view()
            if self.rng.random() < 0.5:
                self.view()
        else:
            node = self.owner()
            if self.rng.random() < 0.5:
                self.add({"do": "kill", "node": node, "signal": 9})
            else:
                self.add({"do": "powercut", "node": node})
            self.settle(12, 20)
            self.add({"do": "start", "node": node, "init": self.rng.random() < 0.5})
            self.settle(5, 10)
            self.recover()


def generate(seed, episodes=None):
    """The pool road of a seed."""
    rng = random.Random(seed)
    cipher = rng.choice([0, 1])
    drawer = PoolDrawer(rng.getrandbits(64), 2, cipher)
    for _ in range(episodes if episodes is not None else rng.randint(3, 6)):
        drawer.episode()
    return roads.Road(seed, 2, cipher, drawer.actions, pool=True)


TEXTS = {
    "slow": "tank/%s becomes a FIFO: a restore's import of it waits" % SLOW_VOLUME,
    "unslow": "tank/%s is a volume again" % SLOW_VOLUME,
    "conflict": "another pool's unit on {node} takes LUN 0 of hg1",
    "unconflict": "the other pool's unit on {node} is deleted",
    "kill_restore": "SIGKILL of the lunward restore on {node} once it runs",
    "stop_fails": "the next stop of svc1 on {node} fails after its backup",
}


def describe(a):
    if a["do"] == "view":
        if a["op"] == "add":
            return "on %s: lunward -b tank add-view -h %s -n %d (%s)" % (a["node"], a["group"], a["lun"], a["lu"])
        return "on %s: lunward -b tank remove-view of %s's last view" % (a["node"], a["lu"])
    return TEXTS[a["do"]].format(**a)


ACTIONS = set(TEXTS) | {"view"}


# ----- running ---------------------------------------------------------
class PoolRun:
    """The pool's side of one road on a Driver's cluster."""

    def __init__(self, driver):
        self.driver = driver
        self.cluster = driver.cluster
        self.record = os.path.join(self.cluster.run_dir, "pool-steps.jsonl")
        self.pool = None
        self.guids = {}
        self.initial = None
        self.slowed = False
        self.conflicts = set()
        self.servers = {}

    def serve(self, host):
        start_rpcbind(host)
        self.servers[host.name] = start_server(host)

    def set_up(self):
        """Before the daemons start: servers, groups, the pool on node1
        with its units and views, saved; the scripts that run the sync
        tool."""
        node1 = self.cluster["node1"]
        for host in self.cluster:
            self.serve(host)
            node = NodePlatform(host)
            for name in GROUPS:
                node.host_group(name)
            node.target_group("tg1")
            host.write(POOLSTEP, STEP, 0o755)
        self.pool = Pool(self.cluster, POOL, volumes={v: MB for v in VOLUMES})
        self.pool.import_on(node1)
        node = NodePlatform(node1)
        self.guids = {v: node.create_lu(self.pool.zvol(v)) for v in ("vol1", "vol2")}
        for i, (vol, hg, tg, lun) in enumerate(VIEWS):
            node.view(self.guids[vol], i, lun, host_group=hg, target_group=tg)
        r = node1.run([LUNWARD, "backup", POOL], check=False, timeout=120)
        if r.returncode != 0:
            self.driver.errors.append("the set-up's backup of tank: exit %d: %s" % (r.returncode, r.stderr[-500:]))
        self.initial = self.picture(node1)
        for host in self.cluster:
            stub = host.stub("qzmexec")
            base = ["/usr/bin/python3", POOLSTEP, self.record]
            stub.runs(base + ["start", POOL, self.pool.folder, "restore", POOL], service=SERVICE, command="start")
            stub.runs(base + ["stop", POOL, self.pool.folder, "backup", "-r", POOL], service=SERVICE,
                      command="stop")

    def picture(self, host):
        """The pool's picture on the host, as poolstep writes it."""
        r = host.run(["/usr/bin/python3", POOLSTEP, "-", "picture", POOL, self.pool.folder], timeout=60)
        return json.loads(r.stdout)

    def steps(self):
        """The record's steps in the order they began; a step that did not
        end has exit None."""
        steps, by_id = [], {}
        try:
            with open(self.record) as f:
                lines = [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            lines = []
        for line in lines:
            if "argv" in line:
                step = dict(line, exit=None, after=None)
                by_id[line["id"]] = step
                steps.append(step)
            elif line["id"] in by_id:
                by_id[line["id"]].update(exit=line["exit"], after=line["after"])
        return steps

    def do(self, a):
        host = self.cluster[a["node"]] if "node" in a else None
        volume = os.path.join(self.pool.folder, "zvol", SLOW_VOLUME)
        if a["do"] == "slow":
            if self.slowed:
                return "slow already"
            os.rename(volume, volume + ".real")
            os.mkfifo(volume)
            self.slowed = True
            return "slowed"
        if a["do"] == "unslow":
            if not self.slowed:
                return "not slow"
            os.unlink(volume)
            os.rename(volume + ".real", volume)
            self.slowed = False
            return "volume again"
        if a["do"] == "conflict":
            if host.name in self.conflicts:
                return "there already"
            host.run(["truncate", "-s", "1M", CONFLICT_FILE])
            node = NodePlatform(host)
            node.view(node.create_lu(CONFLICT_FILE), 0, 0, host_group="hg1")
            self.conflicts.add(host.name)
            return "taken"
        if a["do"] == "unconflict":
            return self.unconflict(host)
        if a["do"] == "kill_restore":
            r = host.run(["/usr/bin/python3", "-c", KILL_RESTORE, LUNWARD, POOL], check=False, timeout=60)
            return r.stdout.strip() or "no restore within 40 s"
        if a["do"] == "stop_fails":
            host.write(STOP_FAILS, "")
            return "set"
        if a["do"] == "view":
            guid = self.guids[a["lu"]]
            if a["op"] == "add":
                args = ["-b", POOL, "add-view", "-h", a["group"], "-n", str(a["lun"]), guid]
            else:
                indexes = [i for g, i in NodePlatform(host).query("SELECT guid, ve_index FROM view") if g == guid]
                args = ["-b", POOL, "remove-view", "-l", guid, str(max(indexes) if indexes else 0)]
            r = host.run(["/usr/bin/python3", POOLSTEP, self.record, "change", POOL, self.pool.folder] + args,
                         check=False, timeout=120)
            return "exit %d" % r.returncode
        raise ValueError("unknown action %r" % a)

    def unconflict(self, host):
        if host.name not in self.conflicts:
            return "none there"
        node = NodePlatform(host)
        for (guid,) in node.query("SELECT guid FROM lu WHERE data_file = ?", (CONFLICT_FILE,)):
            node.change([("DELETE FROM view WHERE guid = ?", (guid,)), ("DELETE FROM lu WHERE guid = ?", (guid,))])
        self.conflicts.discard(host.name)
        return "deleted"

    def after(self, a):
        """A host that lost power comes back without its servers and its
        imports."""
        if a["do"] == "powercut":
            host = self.cluster[a["node"]]
            self.serve(host)
            NodePlatform(host).change([("DELETE FROM pool WHERE name = ?", (POOL,))])

    def undo(self):
        if self.slowed:
            self.do({"do": "unslow"})
        for host in self.cluster:
            self.unconflict(host)
            host.run(["rm", "-f", STOP_FAILS])

    def owner(self):
        running = [h for h in self.cluster if self.driver.state(h, SERVICE) == 3]
        return running[0] if len(running) == 1 else None

    def finish(self):
        """svc1 repaired where it broke, running on one node, moved
        cleanly to the other; the pool's faults (pool_judge) and the end
        it judged."""
        d = self.driver
        # A start cut short on its last try leaves svc1 broken there: the
        # operator repairs it, so that svc1 may move there.
        d.do({"do": "repair_all"})
        until(lambda: self.owner() is not None, 90)
        source = self.owner()
        end = {"ok": False, "node": None, "picture": None}
        if source is None:
            end["why"] = "svc1 runs on no node, or on both, after the road"
            return pool_judge.judge(self.initial, "node1", self.steps(), end), end
        target = next(h for h in self.cluster if h is not source)
        count = len(self.steps())
        # A move asked before both daemons know the repaired instance as
        # automatic is refused and leaves svc1 where it is: ask again.
        for _ in range(3):
            d.cli(source, "move", SERVICE, target.name)
            if until(lambda: d.state(target, SERVICE) == 3 and d.state(source, SERVICE) != 3, 40) \
                    or self.steps()[count:]:
                break
        until(lambda: d.state(target, SERVICE) == 3 and d.state(source, SERVICE) != 3, 60)
        closing = self.steps()[count:]
        stops = [s for s in closing if pool_judge.kind(s["argv"]) == pool_judge.STOP and s["node"] == source.name]
        starts = [s for s in closing if pool_judge.kind(s["argv"]) == pool_judge.RESTORE
                  and s["node"] == target.name]
        end["node"] = target.name
        end["picture"] = self.picture(target)
        end["ok"] = (d.state(target, SERVICE) == 3 and bool(stops) and stops[-1]["exit"] == 0
                     and bool(starts) and starts[-1]["exit"] == 0)
        if not end["ok"]:
            end["why"] = "the closing move of svc1 from %s to %s: stop %s, restore %s, svc1 %s there" % (
                source.name, target.name, [s["exit"] for s in stops], [s["exit"] for s in starts],
                "running" if d.state(target, SERVICE) == 3 else "not running")
        return pool_judge.judge(self.initial, "node1", self.steps(), end), end


# Kills the pool's restore, by its pid, inside the host, once one has run
# for a second (within 40 s).
KILL_RESTORE = r"""
import os, signal, sys, time
program, pool = sys.argv[1:3]
def restores():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv[:1] == [program.encode()] and b"restore" in argv and pool.encode() in argv:
            found.append(int(pid))
    return found
end = time.monotonic() + 40
while time.monotonic() < end and not restores():
    time.sleep(0.1)
time.sleep(1.0)
for pid in restores():
    os.kill(pid, signal.SIGKILL)
    print("killed pid %d" % pid)
"""


def until(condition, seconds):
    """Whether condition() held within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.25)
    return False
