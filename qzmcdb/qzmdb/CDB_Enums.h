// Enumerations of the cluster database shared by its stores, its command
// line and its Python module. The numbers are part of the module's
// interface and never move.
#ifndef QZMCDB_CDB_ENUMS_H
#define QZMCDB_CDB_ENUMS_H

namespace qzmcdb {

// Table ids; the names and column definitions live in the schema unit.
enum sql_table_syntax {
    TBL_VIPS = 0,
    TBL_GLOBAL,
    TBL_GUIUSERS,
    TBL_HEARTBEATS,
    TBL_MOUNTPOINTS,
    TBL_PROPS,
    TBL_SERVERS,
    TBL_SERVICES,
    TBL_SETENV,
    TBL_COUNT
};

// Heartbeat link types, stored as "NET", "NET_4", "NET_6", "SERIAL", "DISC".
// HBT_NET selects all three network types; HBT_ANY every type (never stored).
enum heartbeat_type { HBT_NET = 0, HBT_NET4, HBT_NET6, HBT_SERIAL, HBT_DISC, HBT_ANY };

enum cli_hbt_action { HBT_WRITE = 0, HBT_REMOVE = 1 };

// Kinds of environment rows of a service.
enum setenv_type { ENV_STANDARD = 0, ENV_ADDIT_POOL, ENV_ZPOOL_GUID, ENV_RESERVATION };

// Address filters of the service listings.
enum primary_vip_filter { VIP_ALL = 0, VIP_PRIMARY, VIP_ADDITIONAL };

// Layouts of a property listing line.
enum prop_cli_format { SINGLE = 0, LIST = 1, LOG = 2 };

enum cdb_snapshot_actions {
    CDB_SNAPSHOT_CREATE = 0,
    CDB_SNAPSHOT_RESTORE = 1,
    CDB_SNAPSHOT_DROP = 2
};

}  // namespace qzmcdb

#endif
