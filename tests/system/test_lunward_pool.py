"""A pool's logical units and views moving between two test hosts, each with
rpcbind, the cluster monitor and lunward_rpc: `lunward backup` writes the
pool's mapping database, `remove` takes the units off node1, and after the
pool is imported on node2 `restore` brings back every unit with node1's
GUID and every view with its index, groups and LUN; add-view and
remove-view with -b keep the database up to date.  In an ALUA pair the
peer gets the same views in one call, push-alua-sync has the server send
them again and request-alua-unsync takes them off the peer.  Then the
backup's copies, its lock and its refusal to remove without a saved
picture, a unit that stays busy, and restores from odd or older
databases."""

import fcntl
import os

import pytest

from harness import INSTALL_ROOT, Cluster, wait_for
from harness.platform_state import NodePlatform, Pool

from synchosts import start_server, start_sync_hosts

LUNWARD = INSTALL_ROOT + "/bin/lunward"
LOG = INSTALL_ROOT + "/log/lunward/lunward.log"
ALUA_CFG = INSTALL_ROOT + "/etc/ALUA.cfg"
DB = ".lunward-mapping.db"
ENOENT, EAGAIN, EINVAL = 2, 11, 22
STMF_ERROR_BUSY = 0x8001
MB = 1 << 20
GROUPS = ("hg1", "hg2", "hg3", "hg4", "hg9", "hgOLD", "hgNEW")


@pytest.fixture(scope="module")
def nodes():
    cluster = Cluster(2).start()
    try:
        cluster.servers = start_sync_hosts(cluster, 2)
        cluster.pools = 0
        yield cluster
    finally:
        cluster.teardown()


@pytest.fixture
def pool(nodes):
    """A new pool named tank (its own folder) imported on node1, with vol1..vol5;
    afterwards every unit, view and fault is gone from both nodes."""
    nodes.pools += 1
    tank = Pool(nodes, "tank", volumes={"vol%d" % n: MB for n in range(1, 6)},
                folder_name="tank%d" % nodes.pools)
    tank.import_on(nodes["node1"])
    # The groups the tests' views name, on every node: a view for a group
    # that a node lacks is refused there, as the framework refuses it.
    for host in nodes:
        node = NodePlatform(host)
        for name in GROUPS:
            node.host_group(name)
        node.target_group("tg1")
    yield tank
    if tank.imported_on is not None:
        tank.export_from(tank.imported_on, force=True)
    for host in nodes:
        host.run(["rm", "-f", ALUA_CFG])
        node = NodePlatform(host)
        node.change([("DELETE FROM %s" % table, ())
                     for table in ("view", "lu_prop", "lu", "fault", "stmf_group_member", "stmf_group")])
        node.alua(False)


def lunward(host, *args, timeout=180):
    return host.run([LUNWARD] + [str(a) for a in args], check=False, timeout=timeout)


def log_size(host):
    return os.path.getsize(host.path(LOG)) if host.exists(LOG) else 0


def log_since(host, offset):
    if not host.exists(LOG):   # the run being waited for has not opened it yet
        return ""
    with open(host.path(LOG), errors="replace") as f:
        f.seek(offset)
        return f.read()


def db_path(tank, name=DB):
    return os.path.join(tank.folder, "root", name)


def read(path):
    with open(path) as f:
        return f.read()


def body(text):
    """The database after its header (the lines below "# View Count:")."""
    at = text.index("# View Count:")
    return text[text.index("\n", at) + 1:]


def units(host):
    """{GUID: (data file, standby)} of the host's registered units."""
    return {g: (f, s) for g, f, s in NodePlatform(host).query("SELECT guid, data_file, standby FROM lu")}


def views(host):
    return sorted(NodePlatform(host).query(
        "SELECT guid, ve_index, host_group, target_group, lun FROM view"),
        key=lambda v: (v[0], v[1]))


def seed(host, tank):
    """vol1 with two views, vol2 without, vol3 with index 5 and LUN 7;
    the GUIDs by volume."""
    node = NodePlatform(host)
    guids = {vol: node.create_lu(tank.zvol(vol)) for vol in ("vol1", "vol2", "vol3")}
    node.view(guids["vol1"], 0, 0, host_group="hg1")
    node.view(guids["vol1"], 1, 1, host_group="hg2", target_group="tg1")
    node.view(guids["vol3"], 5, 7)
    return guids


EXPECTED_BODY = (
    "#\n# Mapping for volume 'tank/vol1'\nBeginMap\nindex=0\nTG=ALL\nHG=hg1\nBS=tank/vol1\nLUN=0\nEndMap\n#\n"
    "#\n# Mapping for volume 'tank/vol1'\nBeginMap\nindex=1\nTG=tg1\nHG=hg2\nBS=tank/vol1\nLUN=1\nEndMap\n#\n"
    "BeginMap\nBS=tank/vol2\nNo-View\nEndMap\n"
    "#\n# Mapping for volume 'tank/vol3'\nBeginMap\nindex=5\nTG=ALL\nHG=ALL\nBS=tank/vol3\nLUN=7\nEndMap\n#\n")


def backup_and_move(nodes, tank, backup=("backup", "tank")):
    """Seeds node1, backs the pool up, removes its units from node1 and
    moves the pool to node2; the GUIDs and node1's views as they were."""
    node1, node2 = nodes["node1"], nodes["node2"]
    guids = seed(node1, tank)
    before = views(node1)
    r = lunward(node1, *backup)
    assert r.returncode == 0, (r.stdout, r.stderr)
    r = lunward(node1, "remove", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert units(node1) == {} and views(node1) == []
    tank.export_from(node1)
    tank.import_on(node2)
    return guids, before


# update is the older name of backup and takes a zvol as well; -A and -c
# set the restore's thread count (8 without either).
@pytest.mark.parametrize("backup, restore_options", [
    (("backup", "tank"), ()),
    (("update", "tank/vol1"), ("-A", 1)),
    (("backup", "tank"), ("-c", 3)),
])
def test_backup_then_restore_on_the_other_node(nodes, pool, backup, restore_options):
    node2 = nodes["node2"]
    guids, before = backup_and_move(nodes, pool, backup)
    text = read(db_path(pool))
    assert "\n# LUN Count:    3\n# View Count:   3\n" in text
    assert "\n# Save Path:    /tank/%s\n" % DB in text
    assert body(text) == EXPECTED_BODY

    offset = log_size(node2)
    r = lunward(node2, *restore_options, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    threads = restore_options[1] if restore_options else 8
    assert "seconds with %d threads" % threads in log_since(node2, offset)
    assert units(node2) == {guids[v]: (pool.zvol(v), 0) for v in ("vol1", "vol2", "vol3")}
    assert views(node2) == before
    assert not [v for v in views(node2) if v[0] == guids["vol2"]]


# A restore cut short leaves LUs registered without their views; the rerun
# finds them registered (EALREADY) and must still add what they lack.
def test_restore_onto_a_node_with_a_unit_of_the_pool_registered(nodes, pool):
    node2 = nodes["node2"]
    guids, before = backup_and_move(nodes, pool)
    node = NodePlatform(node2)
    assert node.import_lu(pool.zvol("vol1")) == guids["vol1"]
    r = lunward(node2, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert units(node2) == {guids[v]: (pool.zvol(v), 0) for v in ("vol1", "vol2", "vol3")}
    assert views(node2) == before


# The framework answers "conflict" both for a view that is there already and
# for a LUN another unit holds for the same hosts and targets: the second
# loses the view, so the restore fails and says which.
def test_restore_with_a_lun_taken_by_another_unit_fails_naming_it(nodes, pool):
    node2 = nodes["node2"]
    guids, before = backup_and_move(nodes, pool)
    node = NodePlatform(node2)
    other_file = INSTALL_ROOT + "/other-pool-unit"
    node2.run(["truncate", "-s", "1M", other_file])
    other = node.create_lu(other_file)
    node.view(other, 0, 0, host_group="hg1")   # vol1's view: hg1, all targets, LUN 0
    r = lunward(node2, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert ("view of LU %s not added: LUN 0 for host group hg1 and target group All is taken on this node"
            % guids["vol1"]) in r.stderr, r.stderr
    restored = [v for v in views(node2) if v[0] != other]
    assert restored == [v for v in before if v[1:] != (0, "hg1", None, 0)]

    # A rerun adds nothing twice and still reports the lost view.
    r = lunward(node2, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert [v for v in views(node2) if v[0] != other] == restored


def test_alua_peer_gets_the_views_in_one_call_and_again_on_push(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids, before = backup_and_move(nodes, pool)
    node2.write(ALUA_CFG, "PROXYHOST=node2\nNODEID=0\nREMOTE=node1\n")
    offset = log_size(node2)
    r = lunward(node2, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node2) == before
    # The restore's child sends every view (vol2 has none) in one add-view;
    # the peer's account of the call comes back into this node's log.
    wait_for(lambda: views(node1) == before, 60, what="the views on the ALUA peer")
    sentinel = "add-view: breaking out at 3 as END sentinel detected"
    wait_for(lambda: sentinel in log_since(node2, offset), 60, what="the peer's account of the call")
    text = log_since(node2, offset)
    assert text.count("END sentinel detected") == 1 and text.count("view successfully added on this node") == 3

    # push-alua-sync: node2's server walks its units and adds each view on node1.
    NodePlatform(node1).change([("DELETE FROM view", ())])
    r = lunward(node2, "-t", 10, "push-alua-sync")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node1) == before
    # A view the peer refuses is reported, the others still go.
    NodePlatform(node1).change([("DELETE FROM view", ())])
    NodePlatform(node1).fault("stmfAddViewEntry", STMF_ERROR_BUSY, count=1)
    r = lunward(node2, "-t", 10, "push-alua-sync")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert len(views(node1)) == 2

    # request-alua-unsync takes the views of node2's units off the other node only.
    r = lunward(node2, "-t", 10, "request-alua-unsync")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node1) == [] and views(node2) == before
    assert len(units(node2)) == 3


def test_view_changes_with_b_bring_the_backup_up_to_date(nodes, pool):
    node1 = nodes["node1"]
    guids = seed(node1, pool)
    r = lunward(node1, "-b", "tank", "add-view", "-h", "hg9", "-n", 20, guids["vol2"])
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "%s: view entry 0 created for LUN 20" % guids["vol2"] in r.stdout
    vol2 = "BeginMap\nindex=0\nTG=ALL\nHG=hg9\nBS=tank/vol2\nLUN=20\nEndMap\n"
    assert vol2 in body(read(db_path(pool)))

    r = lunward(node1, "-b", "tank", "remove-view", "-l", guids["vol2"], 0)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.count("View removed") == 2
    assert body(read(db_path(pool))) == EXPECTED_BODY


def test_backup_keeps_the_copies_asked_for(nodes, pool):
    node1 = nodes["node1"]
    guids = seed(node1, pool)
    db = db_path(pool)
    for n in range(5):
        previous = read(db) if os.path.exists(db) else None
        NodePlatform(node1).view(guids["vol2"], n, 10 + n, host_group="hg%d" % n)
        r = lunward(node1, "-B", 3, "backup", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
    assert "BS=tank/vol2\nLUN=14\n" in read(db)
    assert read(db + ".0") == previous
    assert sorted(n for n in os.listdir(os.path.dirname(db)) if n.startswith(DB)) == \
        [DB, DB + ".0", DB + ".1", DB + ".2"]
    assert not [n for n in os.listdir(os.path.dirname(db)) if n.startswith(".tmap")]


def test_backup_stays_away_while_the_pool_is_locked(nodes, pool):
    node1 = nodes["node1"]
    guid = seed(node1, pool)["vol2"]
    lock_path = node1.path(INSTALL_ROOT + "/run/lunward-tank.lck")
    with open(lock_path, "a+") as holder:
        fcntl.lockf(holder, fcntl.LOCK_EX)
        r = lunward(node1, "backup", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert "Backup/remove lock exists for pool 'tank'" in r.stderr
        assert not os.path.exists(db_path(pool))
        # A view change with -b meanwhile is made but not saved: it says so.
        r = lunward(node1, "-b", "tank", "add-view", "-h", "hg9", "-n", 20, guid)
        assert r.returncode == EAGAIN, (r.stdout, r.stderr)
        assert "but pool 'tank' was not backed up: another process holds its failover lock" in r.stderr, r.stderr
        assert not os.path.exists(db_path(pool))
        NodePlatform(node1).change([("DELETE FROM view WHERE guid = ?", (guid,))])
    r = lunward(node1, "backup", "tank")
    assert r.returncode == 0 and body(read(db_path(pool))) == EXPECTED_BODY



def waiting_for_flock(path):
    """Whether a process waits for the flock of the file at path."""
    inode = ":%d " % os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any("-> FLOCK" in line and inode in line for line in f)


# Backups of one pool write one after another: each merges what it reads,
# and one's clean-up must not take the other's finished temporary before
# it is renamed (that backup would fail with ENOENT).
def test_backups_of_a_pool_write_one_after_another(nodes, pool):
    node1 = nodes["node1"]
    seed_five(node1, pool)
    lock_path = node1.path(INSTALL_ROOT + "/run/lunward-tank.mapping-lck")
    with open(lock_path, "a+") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        run = node1.start([LUNWARD, "backup", "tank"], name="held-backup")
        wait_for(lambda: not run.running() or waiting_for_flock(lock_path), 60, what="the backup at the lock")
        assert run.running() and not os.path.exists(db_path(pool))
    assert run.wait(60) == 0, (run.stdout(), run.stderr())
    assert "\n# LUN Count:    5\n# View Count:   5\n" in read(db_path(pool))

    loop = "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do %s backup tank || echo failed $?; done" % LUNWARD
    r = node1.run(["/bin/sh", "-c", "(%s) & (%s) & (%s) & wait" % (loop, loop, loop)], check=False, timeout=300)
    assert "failed" not in r.stdout, (r.stdout, r.stderr)
    assert not [n for n in os.listdir(os.path.dirname(db_path(pool))) if n.startswith(".tmap")]

def test_backup_remove_without_a_saved_picture_removes_nothing(nodes, pool):
    node1 = nodes["node1"]
    guids = seed(node1, pool)
    before = views(node1)
    r = lunward(node1, "-a", "/tank/missing", "backup", "-r", "tank")
    assert r.returncode == ENOENT, (r.stdout, r.stderr)
    assert set(units(node1)) == set(guids.values()) and views(node1) == before

    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert units(node1) == {} and views(node1) == []
    assert body(read(db_path(pool))) == EXPECTED_BODY


def test_a_unit_that_stays_busy_fails_the_removal(nodes, pool):
    node1 = nodes["node1"]
    seed(node1, pool)
    NodePlatform(node1).fault("stmfDeleteLu", STMF_ERROR_BUSY, count=-1)
    offset = log_size(node1)
    r = lunward(node1, "-A", 2, "remove", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "failed to remove views/LUs after 2 attempts" in log_since(node1, offset)
    assert len(units(node1)) == 3


def legacy_name(dataset):
    return ("@RAN475204875@" + dataset).replace("@", "@@").replace("/", "@-")


LEGACY_VIEWS = "# older form\nBeginMap\nindex=3\nTG=ALL\nHG=hg1\nBS=tank/vol1\nLUN=9\nEndMap\n"
FIFO, DEVICE_LINK = object(), object()   # made at a file's name in place of its text


class LinkBy:
    """A symbolic link to target made at a name by the user uid."""
    def __init__(self, target, uid):
        self.target, self.uid = target, uid


@pytest.mark.parametrize("case, files, status, restored, logged", [
    ("empty database", {DB: ""}, 0, [], "RESTORE - nothing to restore - exiting immediately"),
    # The skipped block makes the restore partial.
    ("backing store outside the pool",
     {DB: "BeginMap\nBS=../../dev/x\nEndMap\nBeginMap\nHG=hg1\nBS=tank/vol1\nLUN=9\nEndMap\n"},
     EAGAIN, [("vol1", "hg1", 9)], "BS '../../dev/x' on line 2 is no dataset of pool 'tank'"),
    ("database naming a zvol that is no unit",
     {DB: "BeginMap\nHG=hg1\nBS=tank/vol1\nLUN=9\nEndMap\nBeginMap\nBS=tank/vol2\nLUN=8\nEndMap\n"},
     EAGAIN, [("vol1", "hg1", 9)], "import failed"),
    ("older mapping folder", {".mapping/" + legacy_name("tank/vol1"): LEGACY_VIEWS,
                              ".mapping/unrelated": LEGACY_VIEWS},
     0, [("vol1", "hg1", 9)], "All 1 LUs restored OK"),
    ("older mapping folder with a zvol that is no unit",
     {".mapping/" + legacy_name("tank/vol1"): LEGACY_VIEWS,
      ".mapping/" + legacy_name("tank/vol2"): LEGACY_VIEWS},
     EAGAIN, [("vol1", "hg1", 9)], "of which 1 had problems in restore"),
    # Only a regular file is an older mapping file: nothing waits in a FIFO's
    # open or reads a device for ever, and its LU is not imported.
    ("older mapping file that is a FIFO", {".mapping/" + legacy_name("tank/vol1"): FIFO},
     EAGAIN, [], "Can't access %s: a FIFO, not a regular file" % legacy_name("tank/vol1")),
    ("older mapping file that links to a device", {".mapping/" + legacy_name("tank/vol1"): DEVICE_LINK},
     EAGAIN, [], "Can't access %s: a symbolic link, not a regular file" % legacy_name("tank/vol1")),
    # A file cut inside its second block lost that view: the restore is
    # partial and says so, as a database cut inside a block is.
    ("older mapping file cut inside a block",
     {".mapping/" + legacy_name("tank/vol1"): LEGACY_VIEWS + "BeginMap\nindex=4\nTG=ALL\nHG=hg2\n"},
     EAGAIN, [("vol1", "hg1", 9)], "the older mapping file of tank/vol1 ends inside a block"),
    # On a pool root open to all, another user's link at the folder's name
    # to a folder that is not the pool's (here a dataset's below it) is not
    # followed: nothing of what that folder names is imported.
    ("older mapping folder that another user's link names",
     {"fs/.mapping/" + legacy_name("tank/vol1"): LEGACY_VIEWS, ".mapping": LinkBy("fs/.mapping", 65534)},
     EINVAL, [], "the older mapping folder /tank/.mapping of pool 'tank' cannot be read - a symbolic link"),
])
def test_restore_from(nodes, pool, case, files, status, restored, logged):
    node1 = nodes["node1"]
    node = NodePlatform(node1)
    # vol1 carries a unit's identity from an earlier life; vol2 never did.
    guid = node.create_lu(pool.zvol("vol1"))
    node.tool("delete-lu", guid)
    for name, text in files.items():
        path = db_path(pool, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if text is FIFO:
            os.mkfifo(path)
        elif text is DEVICE_LINK:
            os.symlink("/dev/zero", path)
        elif isinstance(text, LinkBy):
            os.chmod(os.path.dirname(path), 0o1777)
            os.symlink(text.target, path)
            os.lchown(path, text.uid, text.uid)
        else:
            with open(path, "w") as f:
                f.write(text)
    notifier = node1.stub("event_notifier")
    notifier.clear()
    offset = log_size(node1)
    r = lunward(node1, "restore", "tank", timeout=60)
    assert r.returncode == status, (r.stdout, r.stderr)
    text = log_since(node1, offset)
    assert logged in text
    if any(t is FIFO or t is DEVICE_LINK or isinstance(t, LinkBy) for t in files.values()):
        assert logged in r.stderr, r.stderr
    assert sorted((f.rsplit("/", 1)[1], hg, lun) for g, _, hg, _, lun in views(node1)
                  for gg, (f, _) in units(node1).items() if gg == g) == restored
    assert [f.rsplit("/", 1)[1] for f, _ in units(node1).values()] == [v for v, _, _ in restored]
    if case == "empty database":
        # Ended before any node was called, and without the end-of-run lines.
        assert "Checking RPC client connection" not in text and "complete, code" not in text
    if case == "older mapping folder with a zvol that is no unit":
        # The failed import is announced with its words as separate arguments.
        call = notifier.wait_calls(1)[0]
        assert call["argv"][:3] == ["LOG_INFO", "LUNWARD_IMPORT_LU_FAIL", "zvolName=tank/vol2"]
        assert call["argv"][3].startswith("errnoStr=") and len(call["argv"]) == 4
    else:
        assert notifier.calls() == []


def seed_five(host, tank):
    """vol1 with two views, vol2 to vol4 with one each, vol5 without; the
    GUIDs by volume."""
    node = NodePlatform(host)
    guids = {"vol%d" % n: node.create_lu(tank.zvol("vol%d" % n)) for n in range(1, 6)}
    node.view(guids["vol1"], 0, 0, host_group="hg1")
    node.view(guids["vol1"], 1, 1, host_group="hg2", target_group="tg1")
    for n in (2, 3, 4):
        node.view(guids["vol%d" % n], 0, 10 + n, host_group="hg%d" % n)
    return guids


def move(nodes, tank, to="node2"):
    tank.export_from(tank.imported_on)
    tank.import_on(nodes[to])


def assert_restored_whole(host, tank, guids, before):
    assert units(host) == {g: (tank.zvol(v), 0) for v, g in guids.items()}
    assert views(host) == before


# A backup taken after the pool's units left the node (a stop script run
# twice, or any backup between the removal and the export) must not empty
# the database: it is the only copy that goes with the pool.
@pytest.mark.parametrize("again", [("backup", "-r", "tank"), ("backup", "tank"), ("update", "tank")])
def test_a_backup_after_the_units_left_keeps_the_database(nodes, pool, again):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids = seed_five(node1, pool)
    before = views(node1)
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert units(node1) == {}
    saved = read(db_path(pool))
    assert "\n# LUN Count:    5\n# View Count:   5\n" in saved
    r = lunward(node1, *again)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "none of the 5 LUs saved in /tank/%s is registered on this node - the database is left as it is" \
        % DB in r.stderr, r.stderr
    assert read(db_path(pool)) == saved

    move(nodes, pool)
    r = lunward(node2, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert_restored_whole(node2, pool, guids, before)


# A removal cut short (three units stay busy, or the run is killed while it
# waits to try them again) and run again: the rerun saves the units still
# here and keeps those already gone.
@pytest.mark.parametrize("killed", [False, True], ids=["ends with 11", "killed"])
def test_a_removal_cut_short_then_rerun_keeps_every_unit(nodes, pool, killed):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids = seed_five(node1, pool)
    before = views(node1)
    NodePlatform(node1).fault("stmfDeleteLu", STMF_ERROR_BUSY, count=3)
    if killed:
        offset = log_size(node1)
        run = node1.start([LUNWARD, "-A", "2", "-S", "600", "backup", "-r", "tank"], name="backup-r")
        wait_for(lambda: "[\033[31mretry 0 in 600 secs" in log_since(node1, offset), 60,
                 what="the removal's first retry")
        run.kill()
    else:
        r = lunward(node1, "-A", 1, "backup", "-r", "tank")
        assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert len(units(node1)) == 3
    r = lunward(node1, "-A", 1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert units(node1) == {}
    assert "\n# LUN Count:    5\n# View Count:   5\n" in read(db_path(pool))

    move(nodes, pool)
    r = lunward(node2, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert_restored_whole(node2, pool, guids, before)


def stale_picture_left_on_node1(nodes, pool, on_node2=None):
    """node1 crashes holding its registrations (vol1 with views hg1/0 and
    hgOLD/7, vol2 with hg1/3); on node2, where the pool goes, the operator
    revokes vol1's hgOLD view and deletes vol2 while node1's server is down,
    and node2's stop saves that (`on_node2(g, d)` looks before it).  The
    GUIDs of vol1 and vol2 and node1's platform."""
    node1, node2 = nodes["node1"], nodes["node2"]
    node = NodePlatform(node1)
    g = node.create_lu(pool.zvol("vol1"))
    node.view(g, 0, 0, host_group="hg1")
    node.view(g, 1, 7, host_group="hgOLD")
    d = node.create_lu(pool.zvol("vol2"))
    node.view(d, 0, 3, host_group="hg1")
    r = lunward(node1, "backup", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)

    nodes.servers["node1"].kill()
    try:
        pool.export_from(node1, force=True)   # the crash: node1 keeps its registrations
        pool.import_on(node2)
        r = lunward(node2, "restore", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert views(node2) == views(node1)
        lunward(node2, "-b", "tank", "remove-view", "-l", g, 1)
        lunward(node2, "delete-lu", d)
        if on_node2:
            on_node2(g, d)
        r = lunward(node2, "backup", "-r", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
    finally:
        nodes.servers["node1"] = start_server(node1)
    return g, d, node


# After the failback node1 must show the database's picture, not what it
# kept: registrations it kept go before the import, and views it kept under
# vol1's GUID without the unit (the framework keeps a deleted unit's views)
# come back with the import and go right after it.
@pytest.mark.parametrize("kept", ["units", "views of a deleted unit"])
def test_failback_restore_removes_what_the_node_kept_stale(nodes, pool, kept):
    node1, node2 = nodes["node1"], nodes["node2"]

    def what_node2_saves(g, d):
        assert units(node2) == {g: (pool.zvol("vol1"), 0)}
        assert views(node2) == [(g, 0, "hg1", None, 0)]
        text = read(db_path(pool))
        assert "HG=hgOLD" not in text and "BS=tank/vol2" not in text, text

    g, d, node = stale_picture_left_on_node1(nodes, pool, what_node2_saves)
    if kept == "views of a deleted unit":
        node.tool("delete-lu", g)
        assert g not in units(node1) and len([v for v in views(node1) if v[0] == g]) == 2

    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "NOTICE: removed view 1 of LU %s (tank/vol1) (host group hgOLD, target group All, LUN 7)" % g \
        in r.stderr, r.stderr
    assert "NOTICE: deleted LU %s (tank/vol2) with its views" % d in r.stderr, r.stderr
    assert units(node1) == {g: (pool.zvol("vol1"), 0)}
    assert views(node1) == [(g, 0, "hg1", None, 0)]



# A stale unit whose views cannot all be removed (or a restore killed
# between the two steps) must not leave views behind a deleted unit: the
# rerun no longer sees them, and importing the volume again would give the
# revoked hosts back their access.
def test_a_stale_unit_keeps_its_registration_until_its_views_are_gone(nodes, pool):
    node1 = nodes["node1"]
    seed(node1, pool)
    r = lunward(node1, "backup", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    node = NodePlatform(node1)
    stale = node.create_lu(pool.zvol("vol4"))
    node.view(stale, 0, 9, host_group="hgOLD")
    node.fault("stmfRemoveViewEntry", STMF_ERROR_BUSY, count=1)
    r = lunward(node1, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert stale in units(node1)
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert stale not in units(node1)
    assert [v for v in views(node1) if v[0] == stale] == []


def cut_in_header(text):
    return text[:text.index("# LUN Count:")]


def cut_in_last_block(text):
    return text[:text.rindex("No-View")]


def damage_a_bs_value(text):
    return text.replace("BS=tank/vol3", "BS=tank/v$l3", 1)


# A damaged database restores what it can, and the restore fails naming
# what it could not restore.  A 0-byte one (which no backup writes) is said.
@pytest.mark.parametrize("damage, status, restored, said", [
    (cut_in_header, EAGAIN, [], "its header has no valid LUN Count and View Count (0 LUs and 0 views were read)"),
    (cut_in_last_block, EAGAIN, ["vol1", "vol2", "vol3", "vol4"],
     "its header counts 5 LUs and 5 views, but 4 LUs and 5 views were read"),
    (damage_a_bs_value, EAGAIN, ["vol1", "vol2", "vol4", "vol5"], "names no dataset of the pool and was skipped"),
    (lambda text: "", 0, [], "is empty (0 bytes) - nothing was restored"),
])
def test_a_damaged_database_restores_in_part_and_says_so(nodes, pool, damage, status, restored, said):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids = seed_five(node1, pool)
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    with open(db_path(pool), "r+") as f:
        text = damage(f.read())
        f.seek(0)
        f.truncate()
        f.write(text)
    move(nodes, pool)
    r = lunward(node2, "restore", "tank")
    assert r.returncode == status, (r.stdout, r.stderr)
    assert said in r.stderr, r.stderr
    assert sorted(units(node2)) == sorted(guids[v] for v in restored)


# A database made by hand (or by a writer that counted otherwise) reads like
# a damaged one: the restore says how to go on, and doing so gives a
# database that the next restore reads whole.
def test_a_hand_made_database_fails_the_restore_and_says_how_to_go_on(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    seed(node1, pool)
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    with open(db_path(pool), "w") as f:
        f.write(EXPECTED_BODY)
    move(nodes, pool)
    r = lunward(node2, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "its header has no valid LUN Count and View Count (3 LUs and 3 views were read)" in r.stderr, r.stderr
    assert "then 'lunward backup tank' writes a database that reads whole" in r.stderr, r.stderr
    restored = views(node2)
    assert len(units(node2)) == 3 and len(restored) == 3
    r = lunward(node2, "backup", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "\n# LUN Count:    3\n# View Count:   3\n" in read(db_path(pool))
    r = lunward(node2, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node2) == restored


NOTE = ".lunward-mapping.restore"


def seed_four(host, tank):
    """vol1 to vol4, each with a view for hg1 at LUN n (index 0) and one for
    hg2 at LUN 10 + n (index 1); the GUIDs by volume."""
    node = NodePlatform(host)
    guids = {"vol%d" % n: node.create_lu(tank.zvol("vol%d" % n)) for n in range(1, 5)}
    for n in range(1, 5):
        node.view(guids["vol%d" % n], 0, n, host_group="hg1")
        node.view(guids["vol%d" % n], 1, 10 + n, host_group="hg2")
    return guids


def other_pool_unit(host, lun, host_group):
    """A unit of another pool on the host with a view at lun for host_group."""
    node = NodePlatform(host)
    path = INSTALL_ROOT + "/other-pool-unit"
    host.run(["truncate", "-s", "1M", path])
    guid = node.create_lu(path)
    node.view(guid, 0, lun, host_group=host_group)
    return guid


def restore_in_part_on_node2(nodes, pool):
    """seed_four on node1, backup -r, the pool to node2, where another pool's
    unit holds LUN 3 of hg1 (vol3's first view): the restore there exits 11
    and leaves its note.  The GUIDs, node1's views and the other unit."""
    node1, node2 = nodes["node1"], nodes["node2"]
    guids = seed_four(node1, pool)
    before = views(node1)
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    move(nodes, pool)
    other = other_pool_unit(node2, 3, "hg1")
    r = lunward(node2, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "backups on this node keep the database's side" in r.stderr, r.stderr
    assert "  not restored here: the view of tank/vol3 for host group hg1, target group All, LUN 3" in r.stderr
    assert os.path.exists(db_path(pool, NOTE))
    return guids, before, other


# A start cut short (another pool's unit holds LUN 3 of hg1 on node2, so
# vol3's view there cannot be added), then the stop: node2's backup keeps
# the view its restore could not add, yet drops the one the operator
# revoked on node2 meanwhile.  Back on node1 the pool shows what the
# operator intended, and the restore that ends whole lifts the note.
def test_a_start_cut_short_then_the_stop_keeps_what_was_not_restored(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids, before, other = restore_in_part_on_node2(nodes, pool)
    r = lunward(node2, "-b", "tank", "remove-view", "-l", guids["vol1"], 1)
    assert r.returncode == 0, (r.stdout, r.stderr)
    r = lunward(node2, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "the database keeps 1 saved view not restored here" in r.stderr, r.stderr
    text = read(db_path(pool))
    assert "\n# LUN Count:    4\n# View Count:   7\n" in text
    assert "index=0\nTG=ALL\nHG=hg1\nBS=tank/vol3\nLUN=3\n" in text and "BS=tank/vol1\nLUN=11\n" not in text
    assert [v for v in views(node2) if v[0] != other] == [] and units(node2).keys() == {other}

    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node1) == [v for v in before if v[:2] != (guids["vol1"], 1)]
    assert not os.path.exists(db_path(pool, NOTE))


# While the picture is partial, the operator can still drop for good a view
# the restore could not add: give the unit a view for the same groups at a
# free LUN (which settles the note's entry), then remove it.
def test_a_view_not_restored_is_dropped_by_adding_it_elsewhere_and_removing_it(nodes, pool):
    node2 = nodes["node2"]
    guids, before, other = restore_in_part_on_node2(nodes, pool)
    r = lunward(node2, "-b", "tank", "add-view", "-h", "hg1", "-n", 30, guids["vol3"])
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert not os.path.exists(db_path(pool, NOTE))
    assert "HG=hg1\nBS=tank/vol3\nLUN=30\n" in read(db_path(pool))
    index = [v[1] for v in views(node2) if v[0] == guids["vol3"] and v[2] == "hg1"][0]
    r = lunward(node2, "-b", "tank", "remove-view", "-l", guids["vol3"], index)
    assert r.returncode == 0, (r.stdout, r.stderr)
    r = lunward(node2, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    text = read(db_path(pool))
    assert "\n# LUN Count:    4\n# View Count:   7\n" in text
    assert "HG=hg1\nBS=tank/vol3\n" not in text, text


# A start cut short (vol3's hg1 view at index 0 not added on node2), then a
# view for another group on vol3, which takes the free index 0 there: the
# database holds both views at index 0.  On node1, where no other unit
# holds the LUN, the restore adds both, the second at a free index.
def test_a_view_saved_at_an_index_another_view_took_here_is_restored(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids, before, other = restore_in_part_on_node2(nodes, pool)
    r = lunward(node2, "-b", "tank", "add-view", "-h", "hg3", "-n", 9, guids["vol3"])
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert (guids["vol3"], 0, "hg3", None, 9) in views(node2)
    r = lunward(node2, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)

    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "is taken on this node" not in r.stderr, r.stderr
    vol3 = sorted(v[2:] for v in views(node1) if v[0] == guids["vol3"])
    assert vol3 == [("hg1", None, 3), ("hg2", None, 13), ("hg3", None, 9)], views(node1)
    assert [v for v in views(node1) if v[0] != guids["vol3"]] == [v for v in before if v[0] != guids["vol3"]]
    assert not os.path.exists(db_path(pool, NOTE))


# The framework keeps the views of a deleted unit under its GUID: a stop
# whose view removals are refused (said, exit 1; the retried stop exits 0),
# or a stop with -k, leaves them on node1.  While node1 is away the
# operator revokes one of them on node2.  When the pool fails back, the
# import registers the unit under its old GUID with those views: the
# restore must take the revoked one away again.
@pytest.mark.parametrize("leave_views", ["view removal refused", "-k"])
def test_views_left_under_a_deleted_units_guid_do_not_come_back(nodes, pool, leave_views):
    node1, node2 = nodes["node1"], nodes["node2"]
    node = NodePlatform(node1)
    g = node.create_lu(pool.zvol("vol1"))
    node.view(g, 0, 0, host_group="hg1")
    node.view(g, 1, 7, host_group="hgOLD")
    r = lunward(node1, "backup", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    if leave_views == "-k":
        r = lunward(node1, "-k", "backup", "-r", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
    else:
        node.fault("stmfRemoveViewEntry", STMF_ERROR_BUSY, count=-1)
        r = lunward(node1, "-A", 1, "backup", "-r", "tank")
        assert r.returncode == 1, (r.stdout, r.stderr)
        assert "LU %s is deleted, but 2 of its 2 views could not be removed" % g in r.stderr, r.stderr
        node.change([("DELETE FROM fault", ())])
        r = lunward(node1, "backup", "-r", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
    assert units(node1) == {} and len(views(node1)) == 2

    nodes.servers["node1"].kill()
    try:
        move(nodes, pool)
        r = lunward(node2, "restore", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
        lunward(node2, "-b", "tank", "remove-view", "-l", g, 1)
        assert views(node2) == [(g, 0, "hg1", None, 0)]
        r = lunward(node2, "backup", "-r", "tank")
        assert r.returncode == 0, (r.stdout, r.stderr)
    finally:
        nodes.servers["node1"] = start_server(node1)

    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "NOTICE: removed view 1 of LU %s (tank/vol1) (host group hgOLD, target group All, LUN 7)" % g \
        in r.stderr, r.stderr
    assert units(node1) == {g: (pool.zvol("vol1"), 0)}
    assert views(node1) == [(g, 0, "hg1", None, 0)]
    assert "HG=hgOLD" not in read(db_path(pool))
    assert not os.path.exists(db_path(pool, NOTE))


def refuse_view_removal(host, tank):
    NodePlatform(host).fault("stmfRemoveViewEntry", STMF_ERROR_BUSY, count=-1)


def keep_units_busy(host, tank):
    NodePlatform(host).fault("stmfDeleteLu", STMF_ERROR_BUSY, count=-1)


def refuse_the_alua_standby(host, tank):
    host.write(ALUA_CFG, "PROXYHOST=%s\nNODEID=0\nREMOTE=node2\n" % host.name)
    NodePlatform(host).fault("stmfLuStandby", STMF_ERROR_BUSY, count=-1)


def refuse_the_forced_alua_delete(host, tank):
    host.write(ALUA_CFG, "PROXYHOST=%s\nNODEID=0\nREMOTE=node2\n" % host.name)
    keep_units_busy(host, tank)


def loop_the_database(host, tank):
    os.symlink(DB, db_path(tank))


def link_the_database_to_one_elsewhere(host, tank):
    """The name links to a whole database of the pool under another name:
    followed, it would restore at exit 0."""
    r = lunward(host, "backup", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    os.rename(db_path(tank), db_path(tank, "elsewhere.db"))
    os.symlink("elsewhere.db", db_path(tank))


def take_the_pool_away(host, tank):
    tank.export_from(host, force=True)


# A stop or start step that fails names on stderr what failed and what to
# do next; the log file alone is not enough, and neither is the exit code.
@pytest.mark.parametrize("prepare, command, status, said", [
    (refuse_view_removal, ("-A", 1, "backup", "-r", "tank"), 1,
     ["LU {vol1} is deleted, but 1 of its 1 views could not be removed: STMF_ERROR_BUSY",
      "or run 'lunward -l remove-view -a -l {vol1}'",
      "the removal of pool 'tank' from this node failed: what was left is named above"]),
    (keep_units_busy, ("-A", 1, "remove", "tank"), EAGAIN,
     ["LU {vol1} (tank/vol1) is still registered on this node",
      "run 'lunward remove tank' again once they are free"]),
    (refuse_the_alua_standby, ("backup", "-r", "tank"), 1,
     ["LU {vol1} (tank/vol1) is still registered on this node",
      "the removal of pool 'tank' from this node failed: STMF_ERROR_BUSY; run 'lunward remove tank' again"]),
    (refuse_the_forced_alua_delete, ("-f", "backup", "-r", "tank"), 1,
     ["LU {vol1} (tank/vol1) is still registered on this node",
      "the removal of pool 'tank' from this node failed: what was left is named above"]),
    (loop_the_database, ("restore", "tank"), 22,
     ["the mapping database /tank/%s of pool 'tank' cannot be read - a symbolic link, not a regular file" % DB,
      "and run 'lunward restore tank' again"]),
    (link_the_database_to_one_elsewhere, ("restore", "tank"), 22,
     ["the mapping database /tank/%s of pool 'tank' cannot be read - a symbolic link, not a regular file" % DB,
      "and run 'lunward restore tank' again"]),
    (None, ("restore", "tank"), ENOENT,
     ["pool 'tank' has no mapping database /tank/%s and no older mapping folder: nothing was restored" % DB]),
    (take_the_pool_away, ("restore", "tank"), ENOENT,
     ["pool 'tank' has no mounted root file system here", "import the pool on this node"]),
], ids=["view removal refused", "unit stays busy", "ALUA standby refused", "forced ALUA delete refused",
        "database is a link loop", "database links elsewhere", "no database", "pool not here"])
def test_a_failing_step_says_what_failed_and_what_to_do(nodes, pool, prepare, command, status, said):
    node1 = nodes["node1"]
    node = NodePlatform(node1)
    vol1 = node.create_lu(pool.zvol("vol1"))
    node.view(vol1, 0, 4, host_group="hg1")
    if prepare is not None:
        prepare(node1, pool)
    r = lunward(node1, *command)
    assert r.returncode == status, (r.stdout, r.stderr)
    for text in said:
        assert text.format(vol1=vol1) in r.stderr, r.stderr
    if prepare is refuse_view_removal:
        # What it says to do next does it.
        node.change([("DELETE FROM fault", ())])
        assert len(views(node1)) == 1
        r = lunward(node1, "-l", "remove-view", "-a", "-l", vol1)
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert views(node1) == []


def refuse_the_removals(node, tank):
    node.fault("stmfRemoveViewEntry", STMF_ERROR_BUSY, count=-1)
    return ""


def lose_the_header_counts(node, tank):
    with open(db_path(tank), "r+") as f:
        text = f.read().replace("# LUN Count:", "# LU Count:")
        f.seek(0)
        f.truncate()
        f.write(text)
    return "backups on this node leave out what was left in place"


# The other half of a partial picture: what the failback restore left on
# node1 (the framework refused to remove a revoked view and the views of a
# deleted unit, or a database that does not read whole took nothing away)
# is left out of the database by node1's stop, so the next node does not
# restore it either.
@pytest.mark.parametrize("leave", [refuse_the_removals, lose_the_header_counts],
                         ids=["removals refused", "database not whole"])
def test_what_a_restore_could_not_remove_is_not_saved_by_the_stop(nodes, pool, leave):
    node1, node2 = nodes["node1"], nodes["node2"]
    g, d, node = stale_picture_left_on_node1(nodes, pool)

    move(nodes, pool, to="node1")
    said = leave(node, pool)
    r = lunward(node1, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert said in r.stderr, r.stderr
    assert len(views(node1)) == 3
    node.change([("DELETE FROM fault", ())])
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "leaves out 2 registrations the restore left in place" in r.stderr, r.stderr
    text = read(db_path(pool))
    assert "HG=hgOLD" not in text and "BS=tank/vol2" not in text, text

    move(nodes, pool)
    r = lunward(node2, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert units(node2) == {g: (pool.zvol("vol1"), 0)}
    assert views(node2) == [(g, 0, "hg1", None, 0)]


def kill_a_restore_half_way(nodes, pool):
    """node1's vol1 (views hg1 at LUN 1, hg2 at LUN 11) and vol2 (hg1 at LUN
    2) go to node2 with backup -r, where another pool's unit holds LUN 11 of
    hg2; node2's restore is killed while its import of vol2 waits for good,
    vol1 restored in part.  The two GUIDs, node1's views, the database saved
    and the other unit."""
    node1, node2 = nodes["node1"], nodes["node2"]
    node = NodePlatform(node1)
    v1 = node.create_lu(pool.zvol("vol1"))
    node.view(v1, 0, 1, host_group="hg1")
    node.view(v1, 1, 11, host_group="hg2")
    v2 = node.create_lu(pool.zvol("vol2"))
    node.view(v2, 0, 2, host_group="hg1")
    before = views(node1)
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    saved = read(db_path(pool))
    move(nodes, pool)
    other = other_pool_unit(node2, 11, "hg2")   # vol1's second view cannot be added on node2
    vol2 = os.path.join(pool.folder, "zvol", "vol2")
    os.rename(vol2, vol2 + ".real")
    os.mkfifo(vol2)
    try:
        run = node2.start([LUNWARD, "restore", "tank"], name="restore")
        wait_for(lambda: "view of LU %s not added" % v1 in run.stderr(), 60, what="vol1 restored in part")
        assert run.running()
        run.kill()
    finally:
        os.unlink(vol2)
        os.rename(vol2 + ".real", vol2)
    assert [v for v in views(node2) if v[0] == v1] == [(v1, 0, "hg1", None, 1)]
    return v1, v2, before, saved, other


# A start killed while it restores (here its import of vol2 waits for good)
# leaves node2's picture half made: the stop's backup there must keep the
# database as it is, and the pool comes back whole on node1.
def test_a_restore_killed_half_way_leaves_the_database_to_the_stop(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    v1, v2, before, saved, other = kill_a_restore_half_way(nodes, pool)

    r = lunward(node2, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "the last restore of pool 'tank' on this node did not finish" in r.stderr, r.stderr
    assert read(db_path(pool)) == saved
    assert [v for v in views(node2) if v[0] in (v1, v2)] == []

    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node1) == before
    assert not os.path.exists(db_path(pool, NOTE))


# After a killed restore the backups on that node keep the database's
# picture of the LUs registered there, so what the operator changes there
# is not saved: a backup must not say it was.  The plain backup fails and
# names what differs (here a view the restore could not add, then a view
# the operator added); the stop fails too once the node holds what the
# database lacks, and removes nothing, so the view is not lost with the
# failover.  A restore that ends whole settles it; the view made again is
# saved and fails over with the pool.
def test_what_a_backup_after_a_killed_restore_cannot_save_fails_it(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    v1, v2, before, saved, other = kill_a_restore_half_way(nodes, pool)
    lacks = "  saved, not registered here: the view of tank/vol1 for host group hg2, target group All, LUN 11"
    added = "  registered here, not saved: the view of tank/vol1 for host group hg3, target group All, LUN 5"
    r = lunward(node2, "backup", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert lacks in r.stderr and added not in r.stderr, r.stderr
    # The view is made, but its backup fails: the change is not saved, and
    # the run says so rather than ending as if it were.
    r = lunward(node2, "-b", "tank", "add-view", "-h", "hg3", "-n", 5, v1)
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "pool 'tank' is not backed up" in r.stderr, r.stderr
    assert "the view change was made on the nodes, but pool 'tank' was not backed up" in r.stderr, r.stderr
    for stop in (False, True):
        r = lunward(node2, "backup", *(("-r",) if stop else ()), "tank")
        assert r.returncode == EAGAIN, (r.stdout, r.stderr)
        assert lacks in r.stderr and added in r.stderr, r.stderr
        assert "run 'lunward restore tank' again" in r.stderr, r.stderr
        assert read(db_path(pool)) == saved
    assert [v[2:] for v in views(node2) if v[0] == v1] == [("hg1", None, 1), ("hg3", None, 5)]
    # A removal whose backup fails is not saved either.
    index = [v[1] for v in views(node2) if v[0] == v1 and v[2] == "hg3"][0]
    r = lunward(node2, "-b", "tank", "remove-view", "-l", v1, index)
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "the view change was made on the nodes, but pool 'tank' was not backed up" in r.stderr, r.stderr
    assert [v[2:] for v in views(node2) if v[0] == v1] == [("hg1", None, 1)]

    lunward(node2, "delete-lu", other)
    r = lunward(node2, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert not os.path.exists(db_path(pool, NOTE))
    r = lunward(node2, "-b", "tank", "add-view", "-h", "hg3", "-n", 5, v1)
    assert r.returncode == 0, (r.stdout, r.stderr)
    intended = views(node2)
    assert [v for v in intended if v[2] != "hg3"] == before and len(intended) == len(before) + 1
    r = lunward(node2, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node1) == intended


def legacy_text(views_of):
    """An older mapping file's text for [(index, host group, LUN), ...]."""
    return "# older form\n" + "".join(
        "BeginMap\nindex=%d\nTG=ALL\nHG=%s\nBS=x\nLUN=%d\nEndMap\n" % view for view in views_of)


def saved_only_in_the_older_folder(nodes, pool):
    """seed_four on node1, removed with backup -r, the pool's picture then
    kept only in the older mapping folder, and the pool on node2.  The
    GUIDs and node1's views."""
    node1 = nodes["node1"]
    guids = seed_four(node1, pool)
    before = views(node1)
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    for name in os.listdir(os.path.dirname(db_path(pool))):
        if name.startswith(DB):
            os.unlink(db_path(pool, name))
    os.makedirs(db_path(pool, ".mapping"))
    for n in range(1, 5):
        with open(db_path(pool, ".mapping/" + legacy_name("tank/vol%d" % n)), "w") as f:
            f.write(legacy_text([(0, "hg1", n), (1, "hg2", 10 + n)]))
    move(nodes, pool)
    return guids, before


# A pool saved only in the older mapping folder is restored as one saved in
# its database: on node2, where another pool's unit holds LUN 3 of hg1
# (vol3's first view), the restore removes the unit the folder does not
# name, ends with 11 and notes the view it could not add; the stop's backup
# keeps that view in the pool's first database, so node1 gets every view.
def test_a_restore_from_the_older_folder_keeps_its_note_and_removes_what_is_stale(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids, before = saved_only_in_the_older_folder(nodes, pool)
    other = other_pool_unit(node2, 3, "hg1")
    stale = NodePlatform(node2).create_lu(pool.zvol("vol5"))
    NodePlatform(node2).view(stale, 0, 20, host_group="hgOLD")

    r = lunward(node2, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "NOTICE: deleted LU %s (tank/vol5) with its views" % stale in r.stderr, r.stderr
    assert "  not restored here: the view of tank/vol3 for host group hg1, target group All, LUN 3" in r.stderr
    assert os.path.exists(db_path(pool, NOTE))
    assert units(node2).keys() == set(guids.values()) | {other}
    r = lunward(node2, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "the database keeps 1 saved view not restored here" in r.stderr, r.stderr
    text = read(db_path(pool))
    assert "\n# LUN Count:    4\n# View Count:   8\n" in text and "BS=tank/vol5" not in text, text

    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node1) == before
    assert not os.path.exists(db_path(pool, NOTE))


def stale_unit_not_deleted(node, tank, guids):
    """An LU on vol4 that the database does not hold, which the restore
    cannot delete (its view goes); the registration to delete, and what
    replaces it: a new LU on vol4 with a view for hgNEW."""
    stale = node.create_lu(tank.zvol("vol4"))
    node.view(stale, 0, 9, host_group="hgOLD")
    node.fault("stmfDeleteLu", STMF_ERROR_BUSY, count=1)
    return ("delete-lu", stale), lambda: (node.create_lu(tank.zvol("vol4")), "hgNEW", 9)


def stale_view_not_removed(node, tank, guids):
    """A view of vol1 for hgOLD at LUN 8 that the database does not hold,
    which the restore cannot remove; the registration to remove, and what
    replaces it: the same view granted again."""
    node.view(guids["vol1"], 2, 8, host_group="hgOLD")
    node.fault("stmfRemoveViewEntry", STMF_ERROR_BUSY, count=1)
    return ("remove-view", "-l", guids["vol1"], 2), lambda: (guids["vol1"], "hgOLD", 8)


# What a restore noted as left in place stands for that LU or that view:
# once the operator deletes or removes it, what is made again on the same
# volume or for the same groups is the operator's new intent and is saved.
@pytest.mark.parametrize("leave", [stale_unit_not_deleted, stale_view_not_removed], ids=["unit", "view"])
def test_what_is_made_again_after_a_noted_registration_went_is_saved(nodes, pool, leave):
    node1 = nodes["node1"]
    node = NodePlatform(node1)
    guids = seed(node1, pool)
    r = lunward(node1, "backup", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    undo, again = leave(node, pool, guids)
    r = lunward(node1, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "  left in place:" in r.stderr, r.stderr
    assert os.path.exists(db_path(pool, NOTE))
    r = lunward(node1, *undo)
    assert r.returncode == 0, (r.stdout, r.stderr)
    guid, group, lun = again()
    r = lunward(node1, "add-view", "-h", group, "-n", lun, guid)
    assert r.returncode == 0, (r.stdout, r.stderr)
    r = lunward(node1, "backup", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "HG=%s\nBS=%s\nLUN=%d\n" % (group, dict(units(node1))[guid][0][len("/dev/zvol/rdsk/"):], lun) \
        in read(db_path(pool)), read(db_path(pool))
    assert not os.path.exists(db_path(pool, NOTE))


# Without an ALUA pair add-view adds the view on the node it runs on only,
# as its help says: run on the node without the unit, the view is made
# there, and the node that holds the unit does not get it.  A view names
# groups the node has.
def test_add_view_without_an_alua_pair_adds_on_this_node_only(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    guid = NodePlatform(node1).create_lu(pool.zvol("vol1"))
    r = lunward(node2, "--help-add-view")
    assert "otherwise on this node only, so run it on the node that has the LU's pool" in r.stdout, r.stdout
    r = lunward(node2, "add-view", "-h", "hg1", "-n", 3, guid)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node2) == [(guid, 0, "hg1", None, 3)]
    assert views(node1) == []
    # A group that no node has gets no view, and the run fails naming why.
    r = lunward(node1, "add-view", "-h", "hgNONE", "-n", 4, guid)
    assert r.returncode != 0, (r.stdout, r.stderr)
    assert "Unable to create view - STMF_ERROR_INVALID_HG" in r.stdout, r.stdout
    assert views(node1) == []


# A restore from the older folder killed half way (its import of vol3 waits
# for good) leaves its note as running: the stop's backup writes the
# folder's whole picture as the pool's first database, not the half made
# one, and node1 gets every view back.
def test_a_killed_restore_from_the_older_folder_leaves_its_picture_to_the_stop(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids, before = saved_only_in_the_older_folder(nodes, pool)
    vol3 = os.path.join(pool.folder, "zvol", "vol3")
    os.rename(vol3, vol3 + ".real")
    os.mkfifo(vol3)
    try:
        offset = log_size(node2)
        run = node2.start([LUNWARD, "restore", "tank"], name="restore")
        wait_for(lambda: "Importing logical unit /dev/zvol/rdsk/tank/vol3" in log_since(node2, offset), 60,
                 what="the import of vol3 under way")
        assert run.running()
        run.kill()
    finally:
        os.unlink(vol3)
        os.rename(vol3 + ".real", vol3)
    assert "# State:        running" in read(db_path(pool, NOTE))
    r = lunward(node2, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "the last restore of pool 'tank' on this node did not finish" in r.stderr, r.stderr
    assert "\n# LUN Count:    4\n# View Count:   8\n" in read(db_path(pool))

    move(nodes, pool, to="node1")
    r = lunward(node1, "restore", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert views(node1) == before


# On a pool root open to all, another user holds the note's name with a
# folder of theirs, so no note can be written there: a restore cut short
# must not leave the stop's backup -r to save its half made picture as the
# pool's (vol3's view for hg1, not restored on node2, would be lost).
def test_a_restore_that_cannot_write_its_note_leaves_the_database_to_the_stop(nodes, pool):
    node1, node2 = nodes["node1"], nodes["node2"]
    guids = seed_four(node1, pool)
    r = lunward(node1, "backup", "-r", "tank")
    assert r.returncode == 0, (r.stdout, r.stderr)
    move(nodes, pool)
    other = other_pool_unit(node2, 3, "hg1")
    rootdir = os.path.join(pool.folder, "root")
    os.chmod(rootdir, 0o1777)
    os.mkdir(db_path(pool, NOTE))
    os.chown(db_path(pool, NOTE), 65534, 65534)
    r = lunward(node2, "restore", "tank")
    assert r.returncode != 0, (r.stdout, r.stderr)
    assert "the restore note /tank/%s could not be written" % NOTE in r.stderr, r.stderr
    assert "restore of pool 'tank' not started: nothing was changed" in r.stderr, r.stderr
    r = lunward(node2, "backup", "-r", "tank")
    assert "\n# LUN Count:    4\n# View Count:   8\n" in read(db_path(pool)), (r.returncode, r.stderr)
    assert "index=0\nTG=ALL\nHG=hg1\nBS=tank/vol3\nLUN=3\n" in read(db_path(pool))
    assert units(node2).keys() == {other}

    # Once the name is free again, the restore goes on.
    os.rmdir(db_path(pool, NOTE))
    r = lunward(node2, "restore", "tank")
    assert r.returncode == EAGAIN, (r.stdout, r.stderr)
    assert "# State:        partial" in read(db_path(pool, NOTE))
    assert set(guids.values()) <= units(node2).keys()


# The older folder speaks for its own pool only: a file there that names a
# volume of another pool imported here (tank2, whose units are its own
# restore's business) gets no unit from tank's restore; the file is named
# and the restore is partial.
def test_a_restore_from_the_older_folder_imports_only_the_pools_volumes(nodes, pool):
    node1 = nodes["node1"]
    tank2 = Pool(nodes, "tank2", volumes={"x": MB}, folder_name="other%d" % nodes.pools)
    tank2.import_on(node1)
    try:
        guid = NodePlatform(node1).create_lu(tank2.zvol("x"))
        NodePlatform(node1).tool("delete-lu", guid)
        os.makedirs(db_path(pool, ".mapping"))
        for dataset in ("tank/vol1", "tank2/x"):
            with open(db_path(pool, ".mapping/" + legacy_name(dataset)), "w") as f:
                f.write(LEGACY_VIEWS)
        vol1 = NodePlatform(node1).create_lu(pool.zvol("vol1"))
        NodePlatform(node1).tool("delete-lu", vol1)
        r = lunward(node1, "restore", "tank")
        assert sorted(f for f, _ in units(node1).values()) == [pool.zvol("vol1")], r.stderr
        assert r.returncode == EAGAIN, (r.stdout, r.stderr)
        assert "is skipped: tank2/x is no dataset of pool 'tank'" in r.stderr, r.stderr
    finally:
        NodePlatform(node1).change([("DELETE FROM view", ()), ("DELETE FROM lu_prop", ()), ("DELETE FROM lu", ())])
        tank2.export_from(node1, force=True)


# The first backup of a pool without a database takes the older folder for
# its saved picture: another user's link at the folder's name (to a folder
# of a dataset below the pool) is refused, and no database is written that
# would give that folder's views to the next node.
def test_a_backup_refuses_an_older_folder_that_another_users_link_names(nodes, pool):
    node1 = nodes["node1"]
    NodePlatform(node1).create_lu(pool.zvol("vol2"))
    os.makedirs(db_path(pool, "fs/.mapping"))
    with open(db_path(pool, "fs/.mapping/" + legacy_name("tank/vol1")), "w") as f:
        f.write(LEGACY_VIEWS)
    os.chmod(os.path.dirname(db_path(pool)), 0o1777)
    os.symlink("fs/.mapping", db_path(pool, ".mapping"))
    os.lchown(db_path(pool, ".mapping"), 65534, 65534)
    r = lunward(node1, "backup", "tank")
    assert not os.path.exists(db_path(pool)), (r.returncode, r.stderr, read(db_path(pool)))
    assert r.returncode == EINVAL, (r.stdout, r.stderr)
    assert ("cannot read the older mapping folder /tank/.mapping - a symbolic link, not a folder; nothing is "
            "backed up") in r.stderr, r.stderr
