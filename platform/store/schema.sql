-- A node's platform state: one SQLite database per node,
-- $QZM_PLATFORM_DIR/platform.db. The stand-in libraries and the test
-- harness both create it from this file; see STATE.md for what each table
-- stands for. Every statement is idempotent.
CREATE TABLE IF NOT EXISTS setting (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS lu (
    seq           INTEGER PRIMARY KEY AUTOINCREMENT,
    guid          TEXT NOT NULL UNIQUE,
    data_file     TEXT NOT NULL,
    status        INTEGER NOT NULL DEFAULT 2,
    standby       INTEGER NOT NULL DEFAULT 0,
    settle_reads  INTEGER NOT NULL DEFAULT 0,
    settle_status INTEGER
);
CREATE TABLE IF NOT EXISTS lu_prop (
    guid  TEXT NOT NULL,
    prop  INTEGER NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (guid, prop)
);
CREATE TABLE IF NOT EXISTS view (
    guid         TEXT NOT NULL,
    ve_index     INTEGER NOT NULL,
    host_group   TEXT,
    target_group TEXT,
    lun          INTEGER NOT NULL,
    PRIMARY KEY (guid, ve_index)
);
CREATE TABLE IF NOT EXISTS stmf_group (
    seq  INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL CHECK (kind IN ('host', 'target')),
    name TEXT NOT NULL,
    UNIQUE (kind, name)
);
CREATE TABLE IF NOT EXISTS stmf_group_member (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    kind       TEXT NOT NULL CHECK (kind IN ('host', 'target')),
    group_name TEXT NOT NULL,
    member     TEXT NOT NULL,
    UNIQUE (kind, group_name, member)
);
CREATE TABLE IF NOT EXISTS target_port (
    seq           INTEGER PRIMARY KEY AUTOINCREMENT,
    ident         TEXT NOT NULL UNIQUE,
    alias         TEXT NOT NULL DEFAULT '',
    provider      TEXT NOT NULL DEFAULT 'iscsit',
    protocol      INTEGER NOT NULL DEFAULT 5,
    status        INTEGER NOT NULL DEFAULT 7,
    settle_reads  INTEGER NOT NULL DEFAULT 0,
    settle_status INTEGER
);
CREATE TABLE IF NOT EXISTS session (
    seq       INTEGER PRIMARY KEY AUTOINCREMENT,
    target    TEXT NOT NULL,
    initiator TEXT NOT NULL,
    alias     TEXT NOT NULL DEFAULT '',
    created   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS transition (
    kind         TEXT NOT NULL CHECK (kind IN ('lu', 'target')),
    object       TEXT NOT NULL,
    reads        INTEGER NOT NULL,
    final_status INTEGER,
    PRIMARY KEY (kind, object)
);
CREATE TABLE IF NOT EXISTS iscsi_config (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL,
    config     TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS smf (
    instance              TEXT PRIMARY KEY,
    state                 TEXT NOT NULL,
    enables_before_online INTEGER NOT NULL DEFAULT 1,
    enable_calls          INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS fault (
    function TEXT PRIMARY KEY,
    code     INTEGER NOT NULL,
    errno    INTEGER NOT NULL DEFAULT 0,
    count    INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pool (
    name   TEXT PRIMARY KEY,
    folder TEXT NOT NULL
);
INSERT OR IGNORE INTO setting VALUES ('schema', '1');
INSERT OR IGNORE INTO setting VALUES ('stmf.operational', '9');
INSERT OR IGNORE INTO setting VALUES ('stmf.config', '16');
INSERT OR IGNORE INTO setting VALUES ('alua.enabled', '0');
INSERT OR IGNORE INTO setting VALUES ('alua.node', '0');
INSERT OR IGNORE INTO iscsi_config VALUES (1, 0, '{}');
INSERT OR IGNORE INTO smf VALUES ('svc:/network/iscsi/target:default', 'online', 1, 0);
INSERT OR IGNORE INTO smf VALUES ('svc:/system/stmf:default', 'online', 1, 0);
