// The cluster database library for Python: the management back end reads
// and writes the cluster database through the same classes, global
// instances, result codes and constants as the qzmcdb program. Everything
// the headers declare is hidden first and only the back end's surface is
// named again below, so that a new library method never leaks into the
// module by accident.
%module Pycludb

%{
#include <cstring>
#include <string>
#include <vector>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Enums.h"
#include "qzmdb/CDB_Misc.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"
%}

%include <exception.i>

// No C++ exception may unwind into the interpreter.
%exception {
    try {
        $action
    } catch (const std::exception &e) {
        SWIG_exception(SWIG_RuntimeError, e.what());
    } catch (...) {
        SWIG_exception(SWIG_RuntimeError, "unknown C++ exception");
    }
}

%include <std_string.i>
%include <std_vector.i>
%include <std_iostream.i>

namespace std {
%template(IntVector) vector<int>;
%template(DoubleVector) vector<double>;
%template(StringVector) vector<string>;
%template(VectorStringVector) vector<vector<string>>;
}

// The argument array of CDB_CLI::cmd_line: the module's pointer type as it
// stands, or any sequence of str. The converted words stay alive until the
// next call, because the command line object keeps pointers into them.
%{
namespace {
std::vector<std::string> pycludb_argv_words;
std::vector<char *> pycludb_argv_ptrs;
}
%}
%typemap(in) char **argv (void *argp = nullptr) {
    if (SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(char **), 0))) {
        $1 = reinterpret_cast<char **>(argp);
    } else if (PySequence_Check($input) && !PyUnicode_Check($input) && !PyBytes_Check($input)) {
        Py_ssize_t n = PySequence_Size($input);
        if (n < 0)
            SWIG_fail;
        std::vector<std::string> words;
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *item = PySequence_GetItem($input, i);
            if (item == nullptr)
                SWIG_fail;
            std::string *word = nullptr;
            int res = PyUnicode_Check(item) ? SWIG_AsPtr_std_string(item, &word) : SWIG_TypeError;
            Py_DECREF(item);
            if (!SWIG_IsOK(res) || word == nullptr)
                SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum must be a sequence of str");
            words.push_back(*word);
            if (SWIG_IsNewObj(res))
                delete word;
        }
        if (static_cast<Py_ssize_t>(arg2) > n)
            SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument count exceeds the argument list");
        pycludb_argv_words = std::move(words);
        pycludb_argv_ptrs.clear();
        for (std::string &w : pycludb_argv_words)
            pycludb_argv_ptrs.push_back(w.data());
        pycludb_argv_ptrs.push_back(nullptr);
        $1 = pycludb_argv_ptrs.data();
    } else {
        SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type 'char **' or a sequence of str");
    }
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING_ARRAY) char **argv {
    void *vptr = nullptr;
    $1 = SWIG_IsOK(SWIG_ConvertPtr($input, &vptr, $descriptor(char **), 0)) ||
         (PySequence_Check($input) && !PyUnicode_Check($input) && !PyBytes_Check($input));
}

// A negative count is no argument list at all.
%typemap(check) int argc {
    if ($1 < 0)
        SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum must not be negative");
}

// The library's string constants, as module constants.
%constant const char *CDB_VERSION_NUMBER = qzmcdb::CDB_VERSION_NUMBER;
%constant const char *CDB_BOOTSTRAP_PATH = qzmcdb::CDB_BOOTSTRAP_PATH;
%constant const char *CDB_SETTINGS_FILE = qzmcdb::CDB_SETTINGS_FILE;
%constant const char *CDB_DEFAULT_DB_PATH = qzmcdb::CDB_DEFAULT_DB_PATH;
%constant const char *CDB_DEFAULT_CFG_PATH = qzmcdb::CDB_DEFAULT_CFG_PATH;
%constant const char *CDB_DEFAULT_IPD_LOGIC = qzmcdb::CDB_DEFAULT_IPD_LOGIC;
%constant const char *CDB_DEFAULT_FCD_LOGIC = qzmcdb::CDB_DEFAULT_FCD_LOGIC;
%constant const char *CDB_DEL_STR = qzmcdb::CDB_DEL_STR;
%constant char CDB_DEL_CHAR = qzmcdb::CDB_DEL_CHAR;
%constant const char *CDB_MON_DEL_STR = qzmcdb::CDB_MON_DEL_STR;
%constant char CDB_MON_DEL_CHAR = qzmcdb::CDB_MON_DEL_CHAR;
%constant const char *CDB_HBT_NODE_PREFIX = qzmcdb::CDB_HBT_NODE_PREFIX;
%constant const char *CDB_SVR_NODE_PREFIX = qzmcdb::CDB_SVR_NODE_PREFIX;
%constant const char *CDB_DEFAULT_VIP = qzmcdb::CDB_DEFAULT_VIP;
%constant const char *CDB_NO_VIA_PATH = qzmcdb::CDB_NO_VIA_PATH;
%constant const char *CDB_DEFAULT_STOR_TYPE = qzmcdb::CDB_DEFAULT_STOR_TYPE;
%constant const char *CDB_REOPEN_SOCK_PROP = qzmcdb::CDB_REOPEN_SOCK_PROP;
%constant const char *CDB_IP_MON_PROP = qzmcdb::CDB_IP_MON_PROP;
%constant const char *CDB_FC_MON_PROP = qzmcdb::CDB_FC_MON_PROP;
%constant const char *CDB_SQLITE_NULL = qzmcdb::CDB_SQLITE_NULL;
%constant const char *CDB_ENABLE_DEBUG = qzmcdb::CDB_ENABLE_DEBUG;
%constant const char *CDB_DEBUG_FILE = qzmcdb::CDB_DEBUG_FILE;
%constant const char *CDB_GUID_KEY = qzmcdb::CDB_GUID_KEY;
%constant const char *CDB_COMMENT_KEY = qzmcdb::CDB_COMMENT_KEY;
%constant const char *CDB_SINGLE_NODE_KEY = qzmcdb::CDB_SINGLE_NODE_KEY;
%constant const char *CDB_IP_LOGIC_KEY = qzmcdb::CDB_IP_LOGIC_KEY;
%constant const char *CDB_FC_LOGIC_KEY = qzmcdb::CDB_FC_LOGIC_KEY;
%constant const char *CDB_FC_MONITOR_TAG = qzmcdb::CDB_FC_MONITOR_TAG;
%constant const char *PROP_TIME_UNKNOWN = qzmcdb::PROP_TIME_UNKNOWN;
%constant const char *PROP_KEY_COL = qzmcdb::PROP_KEY_COL;
%constant const char *PROP_VAL_COL = qzmcdb::PROP_VAL_COL;
%constant const char *PROP_DESC_COL = qzmcdb::PROP_DESC_COL;
%constant const char *PROP_CTIME_COL = qzmcdb::PROP_CTIME_COL;
%constant const char *PROP_UTIME_COL = qzmcdb::PROP_UTIME_COL;
%constant const char *PROP_REF_COL = qzmcdb::PROP_REF_COL;
%constant const char *PROP_PVT_COL = qzmcdb::PROP_PVT_COL;
%constant const char *GUI_USR_COL = qzmcdb::GUI_USR_COL;
%constant const char *GUI_REAL_COL = qzmcdb::GUI_REAL_COL;
%constant const char *GUI_EML_COL = qzmcdb::GUI_EML_COL;
%constant const char *GUI_PWD_COL = qzmcdb::GUI_PWD_COL;
%constant const char *GUI_ROL_COL = qzmcdb::GUI_ROL_COL;
%constant const char *GUI_LLI_COL = qzmcdb::GUI_LLI_COL;
%constant const char *GUI_CNT_COL = qzmcdb::GUI_CNT_COL;
%constant const char *GUI_ENA_COL = qzmcdb::GUI_ENA_COL;

// From here on the headers are read with everything hidden; the lists
// below name what the module offers.
%rename("$ignore", %$not %$isnamespace) "";
// The containers' destructors are made after the reading: they stay.
%rename("%s", %$isdestructor) "";

// The command line object and the logger are the library's own; the back
// end reads them but never replaces them.
%immutable cli;
%immutable cdblog;

// Global instances.
%rename("%s") qzmdb_prop;
%rename("%s") qzmdb_config;
%rename("%s") qzmdb_global;
%rename("%s") qzmdb_heartbeats;
%rename("%s") qzmdb_services;
%rename("%s") qzmsql;
%rename("%s") sqlite_gbl;
%rename("%s") sqlite_hbt;
%rename("%s") sqlite_svc;
%rename("%s") cli;
%rename("%s") cdblog;

// Free functions.
%rename("%s") cdb_error_string;
%rename("%s") vec_has_val;
%rename("%s") show_vec;
%rename("%s") tokenizer;
%rename("%s") tokenize_disc_hb_path;
%rename("%s") stringify_vector;
%rename("%s") check_param;
%rename("%s") filter_str;
%rename("%s") found_at;
%rename("%s") get_disc_hb_backoff_ints;
%rename("%s") get_disc_hb_backoff_str;
%rename("%s") get_monitor_ints;
%rename("%s") get_monitor_str;
%rename("%s") get_longest_str_size;
%rename("%s") is_valid_int;
%rename("%s") lowerStr;
%rename("%s") upperStr;
%rename("%s") is_alnumscore_string;
%rename("%s") replace_substr;
%rename("%s") substr_word;
%rename("%s") print_pid_process;
%rename("%s") timestr;
%rename("%s") inttostring;
%rename("%s") strtoint;
%rename("%s") strtolint;
%rename("%s") file_exists;
%rename("%s") get_path_type;
%rename("%s") touch_file;
%rename("%s") process_addr;
%rename("%s") strip_addr;
%rename("%s") validate_ipaddr_version;
// Enumerators that make the result codes and the callers' constants.
%rename("%s") cdb_error_enum;
%rename("%s") cdb_verbose_levels;
%rename("%s") cdb_ansi_colour_codes;
%rename("%s") db_selection;
%rename("%s") sql_table_syntax;
%rename("%s") heartbeat_type;
%rename("%s") cli_hbt_action;
%rename("%s") setenv_type;
%rename("%s") primary_vip_filter;
%rename("%s") prop_cli_format;
%rename("%s") cdb_path_type;
%rename("%s") cmd_action;
%rename("%s") gui_user_roles;
%rename("%s") CDB_OK;
%rename("%s") CDB_CLI_BATCH;
%rename("%s") CDB_CLI_CMDUNKNOWN;
%rename("%s") CDB_CLI_EMPTY;
%rename("%s") CDB_CLI_NOARG;
%rename("%s") CDB_CLI_NOCMD;
%rename("%s") CDB_CLI_NODBFLAGS;
%rename("%s") CDB_CLI_NODBTYPE;
%rename("%s") CDB_CLI_NODBPATH;
%rename("%s") CDB_CLI_NOFLAGVAL;
%rename("%s") CDB_UNKNOWN_DB;
%rename("%s") CDB_UNSUPPORTEDDB;
%rename("%s") CDB_FILE_CLOSE;
%rename("%s") CDB_FILE_NOTFOUND;
%rename("%s") CDB_FILE_OPEN;
%rename("%s") CDB_FILE_REMOVE;
%rename("%s") CDB_FILE_RENAME;
%rename("%s") CDB_FILE_TOUCH;
%rename("%s") CDB_FILE_WRITE;
%rename("%s") CDB_SQL_CLOSE;
%rename("%s") CDB_SQL_CLOSEDDB;
%rename("%s") CDB_SQL_CREATEDB;
%rename("%s") CDB_SQL_DELETE;
%rename("%s") CDB_SQL_INVALIDDB;
%rename("%s") CDB_SQL_LOCKED;
%rename("%s") CDB_SQL_NOCHANGE;
%rename("%s") CDB_SQL_OPEN;
%rename("%s") CDB_SQL_UPDATE;
%rename("%s") CDB_SQL_WRITE;
%rename("%s") CDB_SQL_EXEC;
%rename("%s") CDB_SQL_COLUMN;
%rename("%s") CDB_SQL_BACKUP;
%rename("%s") CDB_DESCPROPSONLY;
%rename("%s") CDB_EMPTY_STRING;
%rename("%s") CDB_HBT_TYPE;
%rename("%s") CDB_INVALIDCHAR;
%rename("%s") CDB_RESERVEDKEY;
%rename("%s") CDB_STRINGNOTINT;
%rename("%s") CDB_VALCONFLICT;
%rename("%s") CDB_VALEXISTS;
%rename("%s") CDB_VALNOTFOUND;
%rename("%s") CDB_VALOUTOFRANGE;
%rename("%s") CDB_VALTOOHIGH;
%rename("%s") CDB_VALTOOLOW;
%rename("%s") CDB_GETADDRINFO;
%rename("%s") CDB_ADDRFAMILY;
%rename("%s") CDB_NOSERVER;
%rename("%s") CDB_NOSERVICE;
%rename("%s") CDB_NOVIP;
%rename("%s") CDB_PROPNOTFOUND;
%rename("%s") CDB_DEPRECATED;
%rename("%s") CDB_VALIDFAIL;
%rename("%s") CDB_STRTOINTFAIL;
%rename("%s") CDB_NOTVAN;
%rename("%s") CDB_UNSETVAN;
%rename("%s") CDB_INVALIDTOKENS;
%rename("%s") CDB_TOOFEWTOKENS;
%rename("%s") CDB_TOOMANYTOKENS;
%rename("%s") CDB_INET_IPV4;
%rename("%s") CDB_INET_IPV6;
%rename("%s") CDB_ERR_COUNT;
%rename("%s") CDB_VERBOSE_OFF;
%rename("%s") CDB_VERBOSE_LOW;
%rename("%s") CDB_VERBOSE_MED;
%rename("%s") CDB_VERBOSE_HIGH;
%rename("%s") SQLITE3;
%rename("%s") CDB_FG_BLACK;
%rename("%s") CDB_FG_RED;
%rename("%s") CDB_FG_GREEN;
%rename("%s") CDB_FG_YELLOW;
%rename("%s") CDB_FG_BLUE;
%rename("%s") CDB_FG_MAGENTA;
%rename("%s") CDB_FG_CYAN;
%rename("%s") CDB_FG_WHITE;
%rename("%s") CDB_FG_DEFAULT;
%rename("%s") CDB_BG_BLACK;
%rename("%s") CDB_BG_RED;
%rename("%s") CDB_BG_GREEN;
%rename("%s") CDB_BG_YELLOW;
%rename("%s") CDB_BG_BLUE;
%rename("%s") CDB_BG_MAGENTA;
%rename("%s") CDB_BG_CYAN;
%rename("%s") CDB_BG_WHITE;
%rename("%s") CDB_BG_DEFAULT;
%rename("%s") TBL_VIPS;
%rename("%s") TBL_GLOBAL;
%rename("%s") TBL_GUIUSERS;
%rename("%s") TBL_HEARTBEATS;
%rename("%s") TBL_MOUNTPOINTS;
%rename("%s") TBL_PROPS;
%rename("%s") TBL_SERVERS;
%rename("%s") TBL_SERVICES;
%rename("%s") TBL_SETENV;
%rename("%s") TBL_COUNT;
%rename("%s") FILETYPE;
%rename("%s") DIRTYPE;
%rename("%s") UNKNOWNTYPE;
%rename("%s") HBT_NET;
%rename("%s") HBT_NET4;
%rename("%s") HBT_NET6;
%rename("%s") HBT_SERIAL;
%rename("%s") HBT_DISC;
%rename("%s") HBT_ANY;
%rename("%s") SINGLE;
%rename("%s") LIST;
%rename("%s") LOG;
%rename("%s") VIP_ALL;
%rename("%s") VIP_PRIMARY;
%rename("%s") VIP_ADDITIONAL;
%rename("%s") ENV_STANDARD;
%rename("%s") ENV_ADDIT_POOL;
%rename("%s") ENV_ZPOOL_GUID;
%rename("%s") ENV_RESERVATION;
%rename("%s") USER_ROLE_VIEW;
%rename("%s") USER_ROLE_OPS;
%rename("%s") USER_ROLE_ADMIN;
%rename("%s") HBT_WRITE;
%rename("%s") HBT_REMOVE;
%rename("%s") CMD_WRITE;
%rename("%s") CMD_UPDATE;
%rename("%s") CMD_DELETE;
%rename("%s") qzmcdb::SQLiteValue::NOCASE;
%rename("%s") qzmcdb::SQLiteValue::INVERSE;
%rename("%s") qzmcdb::SQLiteValue::BARE;
%rename("%s") qzmcdb::SQLiteValue::Flags;

// QZMDB_Prop
%rename("%s") QZMDB_Prop;
%rename("%s") QZMDB_Prop::QZMDB_Prop;
%rename("%s") qzmcdb::QZMDB_Prop::~QZMDB_Prop;
%rename("%s") qzmcdb::QZMDB_Prop::list_custom_prop_keys;
%rename("%s") qzmcdb::QZMDB_Prop::create_prop;
%rename("%s") qzmcdb::QZMDB_Prop::read_prop;
%rename("%s") qzmcdb::QZMDB_Prop::update_prop;
%rename("%s") qzmcdb::QZMDB_Prop::delete_prop;
%rename("%s") qzmcdb::QZMDB_Prop::check_key_exists;
%rename("%s") qzmcdb::QZMDB_Prop::get_prop_reference;
%rename("%s") qzmcdb::QZMDB_Prop::get_prop_creation_time;
%rename("%s") qzmcdb::QZMDB_Prop::get_prop_update_time;
%rename("%s") qzmcdb::QZMDB_Prop::set_prop_description;
%rename("%s") qzmcdb::QZMDB_Prop::get_prop_description;

// QZMDB_Global
%rename("%s") QZMDB_Global;
%rename("%s") QZMDB_Global::QZMDB_Global;
%rename("%s") qzmcdb::QZMDB_Global::~QZMDB_Global;
%rename("%s") qzmcdb::QZMDB_Global::read_cluster_name;
%rename("%s") qzmcdb::QZMDB_Global::read_cluster_description;
%rename("%s") qzmcdb::QZMDB_Global::read_cluster_identifier;
%rename("%s") qzmcdb::QZMDB_Global::read_disc_hb_backoff;
%rename("%s") qzmcdb::QZMDB_Global::read_poll_time;
%rename("%s") qzmcdb::QZMDB_Global::read_realtime;
%rename("%s") qzmcdb::QZMDB_Global::read_event_notify;
%rename("%s") qzmcdb::QZMDB_Global::read_ipdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::read_fcdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::read_heartbeat_timeout;
%rename("%s") qzmcdb::QZMDB_Global::read_net_cipher;
%rename("%s") qzmcdb::QZMDB_Global::create_cluster_name;
%rename("%s") qzmcdb::QZMDB_Global::create_cluster_description;
%rename("%s") qzmcdb::QZMDB_Global::create_cluster_identifier;
%rename("%s") qzmcdb::QZMDB_Global::create_disc_hb_backoff;
%rename("%s") qzmcdb::QZMDB_Global::create_poll_time;
%rename("%s") qzmcdb::QZMDB_Global::create_realtime;
%rename("%s") qzmcdb::QZMDB_Global::create_event_notify;
%rename("%s") qzmcdb::QZMDB_Global::create_ipdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::create_fcdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::create_heartbeat_timeout;
%rename("%s") qzmcdb::QZMDB_Global::create_net_cipher;
%rename("%s") qzmcdb::QZMDB_Global::update_cluster_name;
%rename("%s") qzmcdb::QZMDB_Global::update_cluster_description;
%rename("%s") qzmcdb::QZMDB_Global::update_cluster_identifier;
%rename("%s") qzmcdb::QZMDB_Global::update_disc_hb_backoff;
%rename("%s") qzmcdb::QZMDB_Global::update_poll_time;
%rename("%s") qzmcdb::QZMDB_Global::update_realtime;
%rename("%s") qzmcdb::QZMDB_Global::update_event_notify;
%rename("%s") qzmcdb::QZMDB_Global::update_ipdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::update_fcdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::update_heartbeat_timeout;
%rename("%s") qzmcdb::QZMDB_Global::update_net_cipher;
%rename("%s") qzmcdb::QZMDB_Global::delete_cluster_name;
%rename("%s") qzmcdb::QZMDB_Global::delete_cluster_description;
%rename("%s") qzmcdb::QZMDB_Global::delete_cluster_identifier;
%rename("%s") qzmcdb::QZMDB_Global::delete_disc_hb_backoff;
%rename("%s") qzmcdb::QZMDB_Global::delete_poll_time;
%rename("%s") qzmcdb::QZMDB_Global::delete_realtime;
%rename("%s") qzmcdb::QZMDB_Global::delete_event_notify;
%rename("%s") qzmcdb::QZMDB_Global::delete_ipdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::delete_fcdevice_monitor;
%rename("%s") qzmcdb::QZMDB_Global::delete_heartbeat_timeout;
%rename("%s") qzmcdb::QZMDB_Global::delete_net_cipher;

// SQLite_Global
%rename("%s") SQLite_Global;
%rename("%s") SQLite_Global::SQLite_Global;
%rename("%s") qzmcdb::SQLite_Global::~SQLite_Global;
%rename("%s") qzmcdb::SQLite_Global::read_cluster_name;
%rename("%s") qzmcdb::SQLite_Global::read_cluster_description;
%rename("%s") qzmcdb::SQLite_Global::read_cluster_identifier;
%rename("%s") qzmcdb::SQLite_Global::read_disc_hb_backoff;
%rename("%s") qzmcdb::SQLite_Global::read_poll_time;
%rename("%s") qzmcdb::SQLite_Global::read_realtime;
%rename("%s") qzmcdb::SQLite_Global::read_event_notify;
%rename("%s") qzmcdb::SQLite_Global::read_ipdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::read_fcdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::read_heartbeat_timeout;
%rename("%s") qzmcdb::SQLite_Global::read_net_cipher;
%rename("%s") qzmcdb::SQLite_Global::create_cluster_name;
%rename("%s") qzmcdb::SQLite_Global::create_cluster_description;
%rename("%s") qzmcdb::SQLite_Global::create_cluster_identifier;
%rename("%s") qzmcdb::SQLite_Global::create_disc_hb_backoff;
%rename("%s") qzmcdb::SQLite_Global::create_poll_time;
%rename("%s") qzmcdb::SQLite_Global::create_realtime;
%rename("%s") qzmcdb::SQLite_Global::create_event_notify;
%rename("%s") qzmcdb::SQLite_Global::create_ipdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::create_fcdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::create_heartbeat_timeout;
%rename("%s") qzmcdb::SQLite_Global::create_net_cipher;
%rename("%s") qzmcdb::SQLite_Global::update_cluster_name;
%rename("%s") qzmcdb::SQLite_Global::update_cluster_description;
%rename("%s") qzmcdb::SQLite_Global::update_cluster_identifier;
%rename("%s") qzmcdb::SQLite_Global::update_disc_hb_backoff;
%rename("%s") qzmcdb::SQLite_Global::update_poll_time;
%rename("%s") qzmcdb::SQLite_Global::update_realtime;
%rename("%s") qzmcdb::SQLite_Global::update_event_notify;
%rename("%s") qzmcdb::SQLite_Global::update_ipdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::update_fcdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::update_heartbeat_timeout;
%rename("%s") qzmcdb::SQLite_Global::update_net_cipher;
%rename("%s") qzmcdb::SQLite_Global::delete_cluster_name;
%rename("%s") qzmcdb::SQLite_Global::delete_cluster_description;
%rename("%s") qzmcdb::SQLite_Global::delete_cluster_identifier;
%rename("%s") qzmcdb::SQLite_Global::delete_disc_hb_backoff;
%rename("%s") qzmcdb::SQLite_Global::delete_poll_time;
%rename("%s") qzmcdb::SQLite_Global::delete_realtime;
%rename("%s") qzmcdb::SQLite_Global::delete_event_notify;
%rename("%s") qzmcdb::SQLite_Global::delete_ipdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::delete_fcdevice_monitor;
%rename("%s") qzmcdb::SQLite_Global::delete_heartbeat_timeout;
%rename("%s") qzmcdb::SQLite_Global::delete_net_cipher;

// QZMDB_Heartbeats
%rename("%s") QZMDB_Heartbeats;
%rename("%s") QZMDB_Heartbeats::QZMDB_Heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::~QZMDB_Heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::get_nodes_list;
%rename("%s") qzmcdb::QZMDB_Heartbeats::get_net_config_lines;
%rename("%s") qzmcdb::QZMDB_Heartbeats::get_serial_config_lines;
%rename("%s") qzmcdb::QZMDB_Heartbeats::get_disc_config_lines;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_net_heartbeat;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_net_heartbeat_v2;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_serial_heartbeat;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_disc_heartbeat;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_net_heartbeat_pair;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_net_heartbeat_pair_v2;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_serial_heartbeat_pair;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_disc_heartbeat_pair;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_net_heartbeat;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_net_heartbeat_v2;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_serial_heartbeat;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_disc_heartbeat;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_net_heartbeat_pair;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_net_heartbeat_pair_v2;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_serial_heartbeat_pair;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_disc_heartbeat_pair;
%rename("%s") qzmcdb::QZMDB_Heartbeats::list_net_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::list_serial_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::list_disc_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::list_heartbeat_link_ids;
%rename("%s") qzmcdb::QZMDB_Heartbeats::list_linked_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::get_net_heartbeat_link_id;
%rename("%s") qzmcdb::QZMDB_Heartbeats::get_serial_heartbeat_link_id;
%rename("%s") qzmcdb::QZMDB_Heartbeats::get_disc_heartbeat_link_id;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_net_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_serial_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_disc_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_service_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_linked_heartbeats;
%rename("%s") qzmcdb::QZMDB_Heartbeats::read_machine_name;
%rename("%s") qzmcdb::QZMDB_Heartbeats::create_machine_name;
%rename("%s") qzmcdb::QZMDB_Heartbeats::update_machine_name;
%rename("%s") qzmcdb::QZMDB_Heartbeats::delete_machine_name;

// SQLite_Heartbeat
%rename("%s") SQLite_Heartbeat;
%rename("%s") SQLite_Heartbeat::SQLite_Heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::~SQLite_Heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::get_heartbeat_nodes;
%rename("%s") qzmcdb::SQLite_Heartbeat::get_net_config_lines;
%rename("%s") qzmcdb::SQLite_Heartbeat::get_serial_config_lines;
%rename("%s") qzmcdb::SQLite_Heartbeat::get_disc_config_lines;
%rename("%s") qzmcdb::SQLite_Heartbeat::list_net_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::list_net_heartbeats_v2;
%rename("%s") qzmcdb::SQLite_Heartbeat::list_serial_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::list_disc_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::list_heartbeat_link_ids;
%rename("%s") qzmcdb::SQLite_Heartbeat::list_linked_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::get_net_heartbeat_link_id;
%rename("%s") qzmcdb::SQLite_Heartbeat::get_serial_heartbeat_link_id;
%rename("%s") qzmcdb::SQLite_Heartbeat::get_disc_heartbeat_link_id;
%rename("%s") qzmcdb::SQLite_Heartbeat::create_net_heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::create_serial_heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::create_disc_heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::delete_net_heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::delete_serial_heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::delete_disc_heartbeat;
%rename("%s") qzmcdb::SQLite_Heartbeat::delete_linked_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::bulk_delete_net_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::bulk_delete_serial_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::bulk_delete_disc_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::bulk_delete_tagged_heartbeats;
%rename("%s") qzmcdb::SQLite_Heartbeat::read_machine_name;
%rename("%s") qzmcdb::SQLite_Heartbeat::create_machine_name;
%rename("%s") qzmcdb::SQLite_Heartbeat::update_machine_name;
%rename("%s") qzmcdb::SQLite_Heartbeat::delete_machine_name;

// SQLiteDB
%rename("%s") SQLiteDB;
%rename("%s") SQLiteDB::SQLiteDB;
%rename("%s") qzmcdb::SQLiteDB::~SQLiteDB;
%rename("%s") qzmcdb::SQLiteDB::rename_cluster_node;
%rename("%s") qzmcdb::SQLiteDB::delete_cluster_node;

// SQLite_Services
%rename("%s") SQLite_Services;
%rename("%s") SQLite_Services::SQLite_Services;
%rename("%s") qzmcdb::SQLite_Services::~SQLite_Services;

// SQLiteValue
%rename("%s") SQLiteValue;
%rename("%s") SQLiteValue::SQLiteValue;
%rename("%s") qzmcdb::SQLiteValue::~SQLiteValue;

// Debug
%rename("%s") Debug;
%rename("%s") Debug::Debug;
%rename("%s") qzmcdb::Debug::~Debug;
%rename("%s") qzmcdb::Debug::write;
%rename("%s") qzmcdb::Debug::error;
%rename("%s") qzmcdb::Debug::verbose;
%rename("%s") qzmcdb::Debug::trigger_debug_mode;
%rename("%s") qzmcdb::Debug::trigger_error_print;
%rename("%s") qzmcdb::Debug::trigger_error_logging;
%rename("%s") qzmcdb::Debug::get_verbose_status;
%rename("%s") qzmcdb::Debug::get_error_print_status;
%rename("%s") qzmcdb::Debug::get_error_logging_status;
%rename("%s") qzmcdb::Debug::get_config_debug_status;
%rename("%s") qzmcdb::Debug::get_err;
%rename("%s") qzmcdb::Debug::firstWrite;
%rename("%s") qzmcdb::Debug::cliMode;
%rename("%s") qzmcdb::Debug::useColour;
%rename("%s") qzmcdb::Debug::printErr;
%rename("%s") qzmcdb::Debug::logErr;

// QZMDB_Services
%rename("%s") QZMDB_Services;
%rename("%s") QZMDB_Services::QZMDB_Services;
%rename("%s") qzmcdb::QZMDB_Services::~QZMDB_Services;
%rename("%s") qzmcdb::QZMDB_Services::get_service_list;
%rename("%s") qzmcdb::QZMDB_Services::get_server_list;
%rename("%s") qzmcdb::QZMDB_Services::get_vip_summary;
%rename("%s") qzmcdb::QZMDB_Services::get_vips_server_summary;
%rename("%s") qzmcdb::QZMDB_Services::get_vips_server_summary_v2;
%rename("%s") qzmcdb::QZMDB_Services::read_service_priority;
%rename("%s") qzmcdb::QZMDB_Services::set_service_priority;
%rename("%s") qzmcdb::QZMDB_Services::clear_service_priority;
%rename("%s") qzmcdb::QZMDB_Services::read_server_priority;
%rename("%s") qzmcdb::QZMDB_Services::set_server_priority;
%rename("%s") qzmcdb::QZMDB_Services::clear_server_priority;
%rename("%s") qzmcdb::QZMDB_Services::read_server_start_monitor;
%rename("%s") qzmcdb::QZMDB_Services::set_server_start_monitor;
%rename("%s") qzmcdb::QZMDB_Services::clear_server_start_monitor;
%rename("%s") qzmcdb::QZMDB_Services::read_service_netmask;
%rename("%s") qzmcdb::QZMDB_Services::set_service_netmask;
%rename("%s") qzmcdb::QZMDB_Services::clear_service_netmask;
%rename("%s") qzmcdb::QZMDB_Services::read_service_vip;
%rename("%s") qzmcdb::QZMDB_Services::get_service_vips;
%rename("%s") qzmcdb::QZMDB_Services::get_service_vip_inet_family;
%rename("%s") qzmcdb::QZMDB_Services::add_vip_to_service;
%rename("%s") qzmcdb::QZMDB_Services::set_primary_vip;
%rename("%s") qzmcdb::QZMDB_Services::remove_vip_from_service;
%rename("%s") qzmcdb::QZMDB_Services::remove_ipdevice_from_service;
%rename("%s") qzmcdb::QZMDB_Services::read_service_desc;
%rename("%s") qzmcdb::QZMDB_Services::create_service_desc;
%rename("%s") qzmcdb::QZMDB_Services::update_service_desc;
%rename("%s") qzmcdb::QZMDB_Services::delete_service_desc;
%rename("%s") qzmcdb::QZMDB_Services::read_service_option;
%rename("%s") qzmcdb::QZMDB_Services::create_service_option;
%rename("%s") qzmcdb::QZMDB_Services::update_service_option;
%rename("%s") qzmcdb::QZMDB_Services::delete_service_option;
%rename("%s") qzmcdb::QZMDB_Services::read_service_initimeout;
%rename("%s") qzmcdb::QZMDB_Services::create_service_initimeout;
%rename("%s") qzmcdb::QZMDB_Services::update_service_initimeout;
%rename("%s") qzmcdb::QZMDB_Services::delete_service_initimeout;
%rename("%s") qzmcdb::QZMDB_Services::read_service_runtimeout;
%rename("%s") qzmcdb::QZMDB_Services::create_service_runtimeout;
%rename("%s") qzmcdb::QZMDB_Services::update_service_runtimeout;
%rename("%s") qzmcdb::QZMDB_Services::delete_service_runtimeout;
%rename("%s") qzmcdb::QZMDB_Services::get_service_mount_points;
%rename("%s") qzmcdb::QZMDB_Services::read_service_mount_point_pool;
%rename("%s") qzmcdb::QZMDB_Services::create_service_mount_point;
%rename("%s") qzmcdb::QZMDB_Services::delete_service_mount_point;
%rename("%s") qzmcdb::QZMDB_Services::get_setenv_list;
%rename("%s") qzmcdb::QZMDB_Services::read_service_setenv;
%rename("%s") qzmcdb::QZMDB_Services::create_service_setenv;
%rename("%s") qzmcdb::QZMDB_Services::update_service_setenv;
%rename("%s") qzmcdb::QZMDB_Services::delete_service_setenv;
%rename("%s") qzmcdb::QZMDB_Services::read_service_guid;
%rename("%s") qzmcdb::QZMDB_Services::create_service_guid;
%rename("%s") qzmcdb::QZMDB_Services::update_service_guid;
%rename("%s") qzmcdb::QZMDB_Services::delete_service_guid;
%rename("%s") qzmcdb::QZMDB_Services::get_reservation_drives;
%rename("%s") qzmcdb::QZMDB_Services::create_reservation_drive;
%rename("%s") qzmcdb::QZMDB_Services::delete_reservation_drive;
%rename("%s") qzmcdb::QZMDB_Services::read_additional_pool_guid;
%rename("%s") qzmcdb::QZMDB_Services::read_additional_pool_mount_point;
%rename("%s") qzmcdb::QZMDB_Services::get_additional_pools;
%rename("%s") qzmcdb::QZMDB_Services::create_additional_pool;
%rename("%s") qzmcdb::QZMDB_Services::delete_additional_pool;
%rename("%s") qzmcdb::QZMDB_Services::read_service_ipdevice;
%rename("%s") qzmcdb::QZMDB_Services::get_extra_ipdevice_list;
%rename("%s") qzmcdb::QZMDB_Services::get_ipdevice_vips;
%rename("%s") qzmcdb::QZMDB_Services::get_ipdevice_vips_inet;
%rename("%s") qzmcdb::QZMDB_Services::read_ipdevice_for_vip;
%rename("%s") qzmcdb::QZMDB_Services::read_additional_vip_netmask;
%rename("%s") qzmcdb::QZMDB_Services::read_default_ipdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::update_default_ipdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::delete_default_ipdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::get_ipdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::set_ipdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::reset_ipdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::bulk_reset_ipdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::read_monitor_expression;
%rename("%s") qzmcdb::QZMDB_Services::read_custom_monitor_tag;
%rename("%s") qzmcdb::QZMDB_Services::set_custom_monitor_tag;
%rename("%s") qzmcdb::QZMDB_Services::reset_custom_monitor_tag;
%rename("%s") qzmcdb::QZMDB_Services::read_monitor_tag_id;
%rename("%s") qzmcdb::QZMDB_Services::read_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::update_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::delete_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::read_default_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::update_default_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::delete_default_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::get_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::set_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::reset_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::bulk_reset_fcdevice_logic;
%rename("%s") qzmcdb::QZMDB_Services::read_service_storage_type;
%rename("%s") qzmcdb::QZMDB_Services::set_service_storage_type;
%rename("%s") qzmcdb::QZMDB_Services::reset_service_storage_type;
%rename("%s") qzmcdb::QZMDB_Services::delete_service;

// QZMDB_Config
%rename("%s") QZMDB_Config;
%rename("%s") QZMDB_Config::QZMDB_Config;
%rename("%s") qzmcdb::QZMDB_Config::~QZMDB_Config;
%rename("%s") qzmcdb::QZMDB_Config::create_sql_snapshot;
%rename("%s") qzmcdb::QZMDB_Config::restore_sql_snapshot;
%rename("%s") qzmcdb::QZMDB_Config::delete_sql_snapshot;
%rename("%s") qzmcdb::QZMDB_Config::config_preview;
%rename("%s") qzmcdb::QZMDB_Config::make_config;
%rename("%s") qzmcdb::QZMDB_Config::config_to_db;
%rename("%s") qzmcdb::QZMDB_Config::reset_config_db;
%rename("%s") qzmcdb::QZMDB_Config::reset_qzm_cluster;
%rename("%s") qzmcdb::QZMDB_Config::rename_cluster_node;
%rename("%s") qzmcdb::QZMDB_Config::delete_cluster_node;
%rename("%s") qzmcdb::QZMDB_Config::read_header_comment;
%rename("%s") qzmcdb::QZMDB_Config::create_header_comment;
%rename("%s") qzmcdb::QZMDB_Config::update_header_comment;
%rename("%s") qzmcdb::QZMDB_Config::delete_header_comment;

// GUI_Users
%rename("%s") GUI_Users;
%rename("%s") GUI_Users::GUI_Users;
%rename("%s") qzmcdb::GUI_Users::~GUI_Users;
%rename("%s") qzmcdb::GUI_Users::list_users;
%rename("%s") qzmcdb::GUI_Users::create_user;
%rename("%s") qzmcdb::GUI_Users::delete_user;
%rename("%s") qzmcdb::GUI_Users::read_realname;
%rename("%s") qzmcdb::GUI_Users::update_realname;
%rename("%s") qzmcdb::GUI_Users::read_email_address;
%rename("%s") qzmcdb::GUI_Users::update_email_address;
%rename("%s") qzmcdb::GUI_Users::delete_email_address;
%rename("%s") qzmcdb::GUI_Users::read_password_hash;
%rename("%s") qzmcdb::GUI_Users::update_password_hash;
%rename("%s") qzmcdb::GUI_Users::get_role_string;
%rename("%s") qzmcdb::GUI_Users::read_role_id;
%rename("%s") qzmcdb::GUI_Users::update_role;
%rename("%s") qzmcdb::GUI_Users::login_user;
%rename("%s") qzmcdb::GUI_Users::read_last_login;
%rename("%s") qzmcdb::GUI_Users::read_login_count;
%rename("%s") qzmcdb::GUI_Users::is_account_enabled;
%rename("%s") qzmcdb::GUI_Users::disable_account;
%rename("%s") qzmcdb::GUI_Users::enable_account;

// CDB_CLI
%rename("%s") CDB_CLI;
%rename("%s") CDB_CLI::CDB_CLI;
%rename("%s") qzmcdb::CDB_CLI::~CDB_CLI;
%rename("%s") qzmcdb::CDB_CLI::getSelectedDB;
%rename("%s") qzmcdb::CDB_CLI::cmd_line;

// CLICmd
%rename("%s") CLICmd;
%rename("%s") CLICmd::CLICmd;
%rename("%s") qzmcdb::CLICmd::~CLICmd;
%rename("%s") qzmcdb::CLICmd::cmdName;
%rename("%s") qzmcdb::CLICmd::cmdArgs;
%rename("%s") qzmcdb::CLICmd::cmdHelp;

%include "qzmdb/CDB_Debug.h"
%include "qzmdb/CDB_Enums.h"
%include "qzmdb/CDB_Utils.h"
%include "qzmdb/CDB_CLI.h"
%include "qzmdb/CDB_SQLite.h"
%include "qzmdb/CDB_SQLite_Heartbeat.h"
%include "qzmdb/CDB_SQLite_Services.h"
%include "qzmdb/QZMDB_Global.h"
%include "qzmdb/QZMDB_Heartbeats.h"
%include "qzmdb/QZMDB_Props.h"
%include "qzmdb/QZMDB_Services.h"
%include "qzmdb/QZMDB_Config.h"
%include "qzmdb/CDB_Misc.h"
