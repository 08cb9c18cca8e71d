// Named texts of the cluster database library, shared by its stores, its
// command line and its Python module.
#ifndef QZMCDB_CDB_CONSTANTS_H
#define QZMCDB_CDB_CONSTANTS_H

namespace qzmcdb {

// Gathers the fixed texts of the library: paths, defaults, separators, reserved keys and column
// names. Being inline constexpr, they can be included in many source files and still have a single
// definition each.
inline constexpr const char *CDB_VERSION_NUMBER = "3.4.6";
inline constexpr const char *CDB_BOOTSTRAP_PATH = "config";
inline constexpr const char *CDB_SETTINGS_FILE = "/opt/VNQ/QZM-5/etc/.cluster_db.cfg";
// Has no folder part, so used as it stands it names a file in the current folder, unlike the
// settings file above, which is absolute.
inline constexpr const char *CDB_DEFAULT_DB_PATH = "qzmcdb.db";
inline constexpr const char *CDB_DEFAULT_CFG_PATH = "config";
inline constexpr const char *CDB_DEFAULT_IPD_LOGIC = "AND";
inline constexpr const char *CDB_DEFAULT_FCD_LOGIC = "AND";
// The same separator as a string and as a character; the two must change together. The property
// and service commands write '#' out literally when they split or check text, so a change here
// does not reach them.
inline constexpr const char *CDB_DEL_STR = "#";
inline constexpr char CDB_DEL_CHAR = '#';
inline constexpr const char *CDB_MON_DEL_STR = ",";
inline constexpr char CDB_MON_DEL_CHAR = ',';
inline constexpr const char *CDB_HBT_NODE_PREFIX = "%";
inline constexpr const char *CDB_SVR_NODE_PREFIX = "%";
// print_configured_vips_cli shows this same word, written out there, for an entry whose address is
// empty.
inline constexpr const char *CDB_DEFAULT_VIP = "NONE";
inline constexpr const char *CDB_NO_VIA_PATH = "-";
inline constexpr const char *CDB_DEFAULT_STOR_TYPE = "disk";
// This key and the two after it begin with prop_, the prefix that list_props_env_cli asks for, so
// they can appear among the export lines.
inline constexpr const char *CDB_REOPEN_SOCK_PROP = "prop_nethb_reopensocket";
inline constexpr const char *CDB_IP_MON_PROP = "prop_enable_ip_monitor";
inline constexpr const char *CDB_FC_MON_PROP = "prop_enable_fc_monitor";
inline constexpr const char *CDB_SQLITE_NULL = "[NULL]";
inline constexpr const char *CDB_GUID_KEY = "ZPOOL_GUID";
inline constexpr const char *CDB_COMMENT_KEY = "HEADER_COMMENT";
inline constexpr const char *CDB_SINGLE_NODE_KEY = "SINGLE_NODE";
inline constexpr const char *CDB_IP_LOGIC_KEY = "IP_LOGIC";
inline constexpr const char *CDB_FC_LOGIC_KEY = "FC_LOGIC";
inline constexpr const char *CDB_VANILLA_KEY = "VANILLA";
inline constexpr const char *CDB_FC_MONITOR_TAG = "%_FCDEV_MONITOR";
inline constexpr const char *PROP_TIME_UNKNOWN = "<unknown>";

inline constexpr const char *PROP_KEY_COL = "key";
inline constexpr const char *PROP_VAL_COL = "value";
inline constexpr const char *PROP_DESC_COL = "description";
inline constexpr const char *PROP_CTIME_COL = "creation_time";
inline constexpr const char *PROP_UTIME_COL = "update_time";
inline constexpr const char *PROP_REF_COL = "update_reference";
inline constexpr const char *PROP_PVT_COL = "is_private";

inline constexpr const char *GUI_USR_COL = "username";
inline constexpr const char *GUI_REAL_COL = "realname";
inline constexpr const char *GUI_EML_COL = "email";
inline constexpr const char *GUI_PWD_COL = "password";
inline constexpr const char *GUI_ROL_COL = "role";
inline constexpr const char *GUI_LLI_COL = "lastlogin";
inline constexpr const char *GUI_CNT_COL = "logincount";
inline constexpr const char *GUI_ENA_COL = "enabled";

}  // namespace qzmcdb

#endif
