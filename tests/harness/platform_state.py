"""The platform stand-ins' state of test hosts: seeding, inspection, pools.

Every node keeps its simulated framework state (STMF units, views, groups,
target ports and sessions, the iSCSI configuration, service states,
injected faults, imported pools) in its own database, bound inside the host
at /var/lib/qzm-platform/platform.db.  Pools are folders under the run's
folder, which every host sees at the same path, so a pool exported by one
host and imported by another brings its file systems, volumes and the
identities of the logical units on them along.  The layout is described
once, in platform/store/STATE.md.

    node = NodePlatform(cluster["node1"])
    node.host_group("hg1", ["iqn.1991-05.com.example:h1"])
    node.fault("stmfAddViewEntry", 0x8001, count=2)
    tank = Pool(cluster, "tank", volumes={"vol1": 64 << 20})
    tank.import_on(cluster["node1"])
    guid = node.create_lu("/dev/zvol/rdsk/tank/vol1")
    tank.export_from(cluster["node1"], force=True)    # as a crash would
    node.dump()                                       # the whole state as a dict
"""

import json
import os
import sqlite3
import time

from . import paths
from .errors import HarnessError

DATABASE = paths.PLATFORM_DIR + "/platform.db"
EVENTS = paths.PLATFORM_DIR + "/fmevents.jsonl"
ZVOL_ROOT = "/dev/zvol/rdsk"


def schema_path():
    return os.path.join(paths.source_dir(), "platform", "store", "schema.sql")


def tool_path():
    """The stand-ins' test helper (platform/store/testing/platform_tool.cpp)."""
    return os.path.join(paths.build_dir(), "tests", "platform_tool")


class NodePlatform:
    """One host's platform state, read and written from the machine side
    with the same locking rules as the stand-ins (WAL, a busy wait, one
    IMMEDIATE transaction per change)."""

    def __init__(self, host):
        self.host = host
        self.path = host.path(DATABASE)

    # ----- the database --------------------------------------------------
    def connect(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        # Root's alone, as the stand-ins make it: it holds iSCSI secrets.
        os.close(os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600))
        db = sqlite3.connect(self.path, timeout=10.0, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        known = db.execute("SELECT 1 FROM sqlite_master WHERE name = 'pool'").fetchone()
        if not known:
            with open(schema_path()) as f:
                schema = f.read()
            db.executescript(schema)   # idempotent, as the stand-ins' own creation is
        return db

    def change(self, statements):
        """Runs [(sql, params), ...] in one transaction."""
        db = self.connect()
        try:
            db.execute("BEGIN IMMEDIATE")
            for sql, params in statements:
                db.execute(sql, params)
            db.execute("COMMIT")
        finally:
            db.close()

    def query(self, sql, params=()):
        db = self.connect()
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    # ----- seeding -------------------------------------------------------
    def host_group(self, name, members=()):
        self._group("host", name, members)

    def target_group(self, name, members=()):
        self._group("target", name, members)

    def _group(self, kind, name, members):
        self.change([("INSERT INTO stmf_group (kind, name) VALUES (?, ?)", (kind, name))] +
                    [("INSERT INTO stmf_group_member (kind, group_name, member) VALUES (?, ?, ?)",
                      (kind, name, m)) for m in members])

    def view(self, guid, index, lun, host_group=None, target_group=None):
        self.change([("INSERT INTO view (guid, ve_index, host_group, target_group, lun) "
                      "VALUES (?, ?, ?, ?, ?)", (guid, index, host_group, target_group, lun))])

    def target_port(self, ident, alias="", provider="iscsit", status=7, protocol=5):
        self.change([("INSERT INTO target_port (ident, alias, provider, status, protocol) "
                      "VALUES (?, ?, ?, ?, ?)", (ident, alias, provider, status, protocol))])

    def session(self, target, initiator, alias="", created=None):
        self.change([("INSERT INTO session (target, initiator, alias, created) VALUES (?, ?, ?, ?)",
                      (target, initiator, alias, int(time.time() if created is None else created)))])

    def fault(self, function, code, count=1, errno=0):
        """The next `count` calls of `function` answer `code` (and set
        errno when given); a count below 0 never runs out."""
        self.change([("INSERT OR REPLACE INTO fault (function, code, errno, count) VALUES (?, ?, ?, ?)",
                      (function, code, errno, count))])

    def transition(self, kind, obj, reads, final_status=None):
        """The next online/offline change of a unit (kind 'lu', its GUID)
        or target port ('target', its name) passes through `reads` reads
        of its properties, then settles in `final_status` (default: the
        state asked for)."""
        self.change([("INSERT OR REPLACE INTO transition (kind, object, reads, final_status) "
                      "VALUES (?, ?, ?, ?)", (kind, obj, reads, final_status))])

    def pool_search(self, *folders):
        """The folders whose pool folders the exported-pool search reads."""
        self.change([("INSERT OR REPLACE INTO setting (name, value) VALUES ('zfs.search_dirs', ?)",
                      (":".join(folders),))])

    def service(self, instance, state, enables_before_online=1):
        self.change([("INSERT OR REPLACE INTO smf (instance, state, enables_before_online, enable_calls) "
                      "VALUES (?, ?, ?, 0)", (instance, state, enables_before_online))])

    def alua(self, enabled, node=0):
        self.change([("INSERT OR REPLACE INTO setting VALUES ('alua.enabled', ?)", (str(int(enabled)),)),
                     ("INSERT OR REPLACE INTO setting VALUES ('alua.node', ?)", (str(node),))])

    def stmf_state(self, operational=9, config=16):
        self.change([("INSERT OR REPLACE INTO setting VALUES ('stmf.operational', ?)", (str(operational),)),
                     ("INSERT OR REPLACE INTO setting VALUES ('stmf.config', ?)", (str(config),))])

    # ----- calls made inside the host --------------------------------------
    def tool(self, *args, check=True):
        """Runs the stand-ins' test helper in the host; its CompletedProcess."""
        return self.host.run([tool_path()] + [str(a) for a in args], check=check)

    def create_lu(self, data_file, size=None):
        """Creates a unit on the data file through the stand-in; its GUID."""
        args = ["create-lu", data_file] + ([size] if size else [])
        return self.tool(*args).stdout.strip()

    def import_lu(self, data_file):
        return self.tool("import-lu", data_file).stdout.strip()

    def add_view(self, guid, host_group=None, target_group=None, lun=None):
        out = self.tool("add-view", guid, host_group or "-", target_group or "-",
                        "-" if lun is None else lun).stdout.split()
        return int(out[0]), int(out[1])

    def iscsi_target(self, name, tpg=None, portal=None):
        """Commits an iSCSI target (bound to a new portal group when one is
        named) through the stand-in, which gives it its online port."""
        self.tool("create-target", name, *([tpg, portal] if tpg else []))

    # ----- inspection ------------------------------------------------------
    def dump(self):
        """The node's whole platform state as a dict of tables (lists of
        row dicts), the iSCSI configuration decoded, the published events."""
        db = self.connect()
        try:
            db.row_factory = sqlite3.Row
            tables = [r[0] for r in db.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name")]
            out = {t: [dict(r) for r in db.execute("SELECT * FROM %s ORDER BY rowid" % t)]
                   for t in tables}
        finally:
            db.close()
        for row in out.get("iscsi_config", []):
            row["config"] = json.loads(row["config"])
        out["fmevents"] = []
        try:
            with open(self.host.path(EVENTS)) as f:
                out["fmevents"] = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            pass
        return out

    def dump_json(self):
        return json.dumps(self.dump(), indent=2, sort_keys=True)


class Pool:
    """A pool on storage that every host of the cluster reaches: a folder
    under the run's folder with its description, its root file system's
    content and its volumes (sparse files).  `volumes` maps a volume's path
    under the pool to its size; `filesystems` lists further file systems."""

    def __init__(self, cluster, name, volumes=None, filesystems=(), mountpoint=None,
                 vdev_tree=None, guid=None, properties=None, status=None, destroyed=False,
                 folder_name=None):
        """`vdev_tree` (see vdevs.py), `guid`, pool `properties`, `status`
        and `destroyed` become the description's pool-wide keys;
        `folder_name` lets two pools of one name lie side by side."""
        self.name = name
        self.folder = os.path.join(cluster.run_dir, "pools", folder_name or name)
        self.mountpoint = mountpoint or "/" + name
        self.imported_on = None
        datasets = {name: {"type": "filesystem", "mountpoint": self.mountpoint}}
        for fs in filesystems:
            datasets["%s/%s" % (name, fs)] = {"type": "filesystem"}
        os.makedirs(os.path.join(self.folder, "root"))
        os.makedirs(os.path.join(self.folder, "zvol"))
        for path, size in (volumes or {}).items():
            datasets["%s/%s" % (name, path)] = {"type": "volume", "volsize": size}
            file = os.path.join(self.folder, "zvol", path)
            os.makedirs(os.path.dirname(file), exist_ok=True)
            with open(file, "wb") as f:
                f.truncate(size)
        description = {"name": name, "datasets": datasets}
        for key, value in (("vdev_tree", vdev_tree), ("guid", guid), ("properties", properties),
                           ("status", status)):
            if value is not None:
                description[key] = value
        if destroyed:
            description["destroyed"] = True
        with open(os.path.join(self.folder, "pool.json"), "w") as f:
            json.dump(description, f, indent=2)

    @staticmethod
    def search_dir(cluster):
        """The folder that holds every pool folder of the run."""
        return os.path.join(cluster.run_dir, "pools")

    def zvol(self, path):
        """The device path of a volume as the Parts name it."""
        return "%s/%s/%s" % (ZVOL_ROOT, self.name, path)

    def import_on(self, host, force=False):
        """Lists the pool in the host's state and binds its root file system
        on its mount point and its volumes under /dev/zvol/rdsk/<pool>.
        A pool imported elsewhere needs force (its last holder crashed)."""
        if self.imported_on is not None and self.imported_on is not host and not force:
            raise HarnessError("pool %s is imported on %s" % (self.name, self.imported_on.name))
        # The mount point is made on the machine's tree, which hosts share;
        # it stays empty there (binds live only inside hosts) and is kept.
        os.makedirs(self.mountpoint, exist_ok=True)
        zvols = "%s/%s" % (ZVOL_ROOT, self.name)
        host.run(["/bin/sh", "-c", 'mkdir -p "$1" && mount --bind "$2/zvol" "$1" && mount --bind "$2/root" "$3"',
                  "import", zvols, self.folder, self.mountpoint])
        NodePlatform(host).change([("INSERT OR REPLACE INTO pool (name, folder) VALUES (?, ?)",
                                    (self.name, self.folder))])
        self.imported_on = host

    def export_from(self, host, force=False):
        """Undoes the import.  Refused while a unit registered on the host
        has its data file in the pool, unless forced: a forced export leaves
        the host's registrations as they were, as the host's crash would."""
        node = NodePlatform(host)
        busy = node.query("SELECT guid FROM lu WHERE data_file LIKE ? ESCAPE '\\'",
                          (self._like(self.zvol("")),))
        if busy and not force:
            raise HarnessError("pool %s is busy on %s: units %s" % (self.name, host.name,
                                                                  [b[0] for b in busy]))
        host.run(["/bin/sh", "-c", 'umount -l "$1"; umount -l "$2"; rmdir "$1"',
                  "export", "%s/%s" % (ZVOL_ROOT, self.name), self.mountpoint], check=False)
        node.change([("DELETE FROM pool WHERE name = ?", (self.name,))])
        if self.imported_on is host:
            self.imported_on = None

    @staticmethod
    def _like(prefix):
        return prefix.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
