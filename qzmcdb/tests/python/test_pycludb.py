"""The cluster database library as the management back end sees it from
Python: the module's names, how values cross, the defaults, and whole
round trips checked on the database file with Python's own sqlite3."""
import gc
import os
import sqlite3
import subprocess
import sys
import sysconfig
import textwrap

import pytest

BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "../../../build")
LIBDIR = os.path.abspath(os.path.join(BUILD, "lib"))
sys.path.insert(0, LIBDIR)

import _Pycludb as m  # noqa: E402

GLOBAL_METHODS = [verb + name for verb in ("read_", "create_", "update_", "delete_") for name in (
    "cluster_name cluster_description cluster_identifier disc_hb_backoff poll_time realtime "
    "event_notify ipdevice_monitor fcdevice_monitor heartbeat_timeout net_cipher").split()]

CLASSES = {
    'QZMDB_Prop': ('''
        list_custom_prop_keys create_prop read_prop update_prop delete_prop
        check_key_exists get_prop_reference get_prop_creation_time get_prop_update_time
        set_prop_description get_prop_description
        '''.split(), []),
    'QZMDB_Global': (GLOBAL_METHODS, []),
    'SQLite_Global': (GLOBAL_METHODS, []),
    'QZMDB_Heartbeats': ('''
        get_nodes_list get_net_config_lines get_serial_config_lines
        get_disc_config_lines create_net_heartbeat create_net_heartbeat_v2
        create_serial_heartbeat create_disc_heartbeat create_net_heartbeat_pair
        create_net_heartbeat_pair_v2 create_serial_heartbeat_pair
        create_disc_heartbeat_pair delete_net_heartbeat delete_net_heartbeat_v2
        delete_serial_heartbeat delete_disc_heartbeat delete_net_heartbeat_pair
        delete_net_heartbeat_pair_v2 delete_serial_heartbeat_pair
        delete_disc_heartbeat_pair list_net_heartbeats list_serial_heartbeats
        list_disc_heartbeats list_heartbeat_link_ids list_linked_heartbeats
        get_net_heartbeat_link_id get_serial_heartbeat_link_id
        get_disc_heartbeat_link_id delete_net_heartbeats delete_serial_heartbeats
        delete_disc_heartbeats delete_service_heartbeats delete_linked_heartbeats
        read_machine_name create_machine_name update_machine_name delete_machine_name
        '''.split(), []),
    'SQLite_Heartbeat': ('''
        get_heartbeat_nodes get_net_config_lines get_serial_config_lines
        get_disc_config_lines list_net_heartbeats list_net_heartbeats_v2
        list_serial_heartbeats list_disc_heartbeats list_heartbeat_link_ids
        list_linked_heartbeats get_net_heartbeat_link_id get_serial_heartbeat_link_id
        get_disc_heartbeat_link_id create_net_heartbeat create_serial_heartbeat
        create_disc_heartbeat delete_net_heartbeat delete_serial_heartbeat
        delete_disc_heartbeat delete_linked_heartbeats bulk_delete_net_heartbeats
        bulk_delete_serial_heartbeats bulk_delete_disc_heartbeats
        bulk_delete_tagged_heartbeats read_machine_name create_machine_name
        update_machine_name delete_machine_name
        '''.split(), []),
    'SQLiteDB': ('''
        rename_cluster_node delete_cluster_node
        '''.split(), []),
    'SQLite_Services': ('''
        
        '''.split(), []),
    'SQLiteValue': ('''
        
        '''.split(), []),
    'Debug': ('''
        write error verbose trigger_debug_mode trigger_error_print trigger_error_logging
        get_verbose_status get_error_print_status get_error_logging_status
        get_config_debug_status get_err
        '''.split(), ['firstWrite', 'cliMode', 'useColour', 'printErr', 'logErr']),
    'QZMDB_Services': ('''
        get_service_list get_server_list get_vip_summary get_vips_server_summary
        get_vips_server_summary_v2 read_service_priority set_service_priority
        clear_service_priority read_server_priority set_server_priority
        clear_server_priority read_server_start_monitor set_server_start_monitor
        clear_server_start_monitor read_service_netmask set_service_netmask
        clear_service_netmask read_service_vip get_service_vips
        get_service_vip_inet_family add_vip_to_service set_primary_vip
        remove_vip_from_service remove_ipdevice_from_service read_service_desc
        create_service_desc update_service_desc delete_service_desc read_service_option
        create_service_option update_service_option delete_service_option
        read_service_initimeout create_service_initimeout update_service_initimeout
        delete_service_initimeout read_service_runtimeout create_service_runtimeout
        update_service_runtimeout delete_service_runtimeout get_service_mount_points
        read_service_mount_point_pool create_service_mount_point
        delete_service_mount_point get_setenv_list read_service_setenv
        create_service_setenv update_service_setenv delete_service_setenv
        read_service_guid create_service_guid update_service_guid delete_service_guid
        get_reservation_drives create_reservation_drive delete_reservation_drive
        read_additional_pool_guid read_additional_pool_mount_point get_additional_pools
        create_additional_pool delete_additional_pool read_service_ipdevice
        get_extra_ipdevice_list get_ipdevice_vips get_ipdevice_vips_inet
        read_ipdevice_for_vip read_additional_vip_netmask read_default_ipdevice_logic
        update_default_ipdevice_logic delete_default_ipdevice_logic get_ipdevice_logic
        set_ipdevice_logic reset_ipdevice_logic bulk_reset_ipdevice_logic
        read_monitor_expression read_custom_monitor_tag set_custom_monitor_tag
        reset_custom_monitor_tag read_monitor_tag_id read_fcdevice_logic
        update_fcdevice_logic delete_fcdevice_logic read_default_fcdevice_logic
        update_default_fcdevice_logic delete_default_fcdevice_logic get_fcdevice_logic
        set_fcdevice_logic reset_fcdevice_logic bulk_reset_fcdevice_logic
        read_service_storage_type set_service_storage_type reset_service_storage_type
        delete_service
        '''.split(), []),
    'QZMDB_Config': ('''
        create_sql_snapshot restore_sql_snapshot delete_sql_snapshot config_preview
        make_config config_to_db reset_config_db reset_qzm_cluster rename_cluster_node
        delete_cluster_node read_header_comment create_header_comment
        update_header_comment delete_header_comment
        '''.split(), []),
    'GUI_Users': ('''
        list_users create_user delete_user read_realname update_realname
        read_email_address update_email_address delete_email_address read_password_hash
        update_password_hash get_role_string read_role_id update_role login_user
        read_last_login read_login_count is_account_enabled disable_account
        enable_account
        '''.split(), []),
    'CDB_CLI': ('''
        getSelectedDB cmd_line
        '''.split(), []),
    'CLICmd': ('''
        
        '''.split(), ['cmdName', 'cmdArgs', 'cmdHelp']),
}

FREE_FUNCTIONS = """
    cdb_error_string vec_has_val show_vec tokenizer tokenize_disc_hb_path stringify_vector
    check_param filter_str found_at get_disc_hb_backoff_ints get_disc_hb_backoff_str
    get_monitor_ints get_monitor_str get_longest_str_size is_valid_int lowerStr upperStr
    is_alnumscore_string replace_substr substr_word print_pid_process timestr inttostring
    strtoint strtolint file_exists get_path_type touch_file process_addr strip_addr
    validate_ipaddr_version endl ends flush
    """.split()

CONTAINERS = ["IntVector", "DoubleVector", "StringVector", "VectorStringVector"]
CONTAINER_METHODS = """
    iterator __nonzero__ __bool__ __len__ __getslice__ __setslice__ __delslice__ __delitem__
    __getitem__ __setitem__ pop append empty size swap begin end rbegin rend clear
    get_allocator pop_back erase push_back front back assign resize insert reserve capacity
    """.split()
ITERATOR_METHODS = """
    value incr decr distance equal copy next __next__ previous advance __eq__ __ne__ __iadd__
    __isub__ __add__ __sub__
    """.split()

STREAM_FLAGS = """
    boolalpha dec fixed hex internal left oct right scientific showbase showpoint showpos skipws
    unitbuf uppercase adjustfield basefield floatfield badbit eofbit failbit goodbit app ate
    binary ios_base_in out trunc beg cur end
    """.split()

CVAR_INSTANCES = {
    "qzmdb_prop": "QZMDB_Prop", "qzmdb_config": "QZMDB_Config", "qzmdb_global": "QZMDB_Global",
    "qzmdb_heartbeats": "QZMDB_Heartbeats", "qzmdb_services": "QZMDB_Services",
    "qzmsql": "SQLiteDB", "sqlite_gbl": "SQLite_Global", "sqlite_hbt": "SQLite_Heartbeat",
    "sqlite_svc": "SQLite_Services",
}

STRING_CONSTANTS = {
    "CDB_VERSION_NUMBER": "3.4.6", "CDB_BOOTSTRAP_PATH": "config",
    "CDB_SETTINGS_FILE": "/opt/VNQ/QZM-5/etc/.cluster_db.cfg", "CDB_DEFAULT_DB_PATH": "qzmcdb.db",
    "CDB_DEFAULT_CFG_PATH": "config", "CDB_DEFAULT_IPD_LOGIC": "AND", "CDB_DEFAULT_FCD_LOGIC": "AND",
    "CDB_DEL_STR": "#", "CDB_DEL_CHAR": "#", "CDB_MON_DEL_STR": ",", "CDB_MON_DEL_CHAR": ",",
    "CDB_HBT_NODE_PREFIX": "%", "CDB_SVR_NODE_PREFIX": "%", "CDB_DEFAULT_VIP": "NONE",
    "CDB_NO_VIA_PATH": "-", "CDB_DEFAULT_STOR_TYPE": "disk",
    "CDB_REOPEN_SOCK_PROP": "prop_nethb_reopensocket", "CDB_IP_MON_PROP": "prop_enable_ip_monitor",
    "CDB_FC_MON_PROP": "prop_enable_fc_monitor", "CDB_SQLITE_NULL": "[NULL]",
    "CDB_ENABLE_DEBUG": "/tmp/qzmcdb-debug-on", "CDB_DEBUG_FILE": "/opt/VNQ/QZM-5/log/qzmcdb.log",
    "CDB_GUID_KEY": "ZPOOL_GUID", "CDB_COMMENT_KEY": "HEADER_COMMENT",
    "CDB_SINGLE_NODE_KEY": "SINGLE_NODE", "CDB_IP_LOGIC_KEY": "IP_LOGIC",
    "CDB_FC_LOGIC_KEY": "FC_LOGIC", "CDB_FC_MONITOR_TAG": "%_FCDEV_MONITOR",
    "PROP_TIME_UNKNOWN": "<unknown>",
    "PROP_KEY_COL": "key", "PROP_VAL_COL": "value", "PROP_DESC_COL": "description",
    "PROP_CTIME_COL": "creation_time", "PROP_UTIME_COL": "update_time",
    "PROP_REF_COL": "update_reference", "PROP_PVT_COL": "is_private",
    "GUI_USR_COL": "username", "GUI_REAL_COL": "realname", "GUI_EML_COL": "email",
    "GUI_PWD_COL": "password", "GUI_ROL_COL": "role", "GUI_LLI_COL": "lastlogin",
    "GUI_CNT_COL": "logincount", "GUI_ENA_COL": "enabled",
}

INT_CONSTANTS = {
    "CDB_OK": 0, "CDB_SQL_EXEC": 29, "CDB_NOSERVICE": 47, "CDB_INET_IPV6": 59, "CDB_ERR_COUNT": 60,
    "CDB_VERBOSE_OFF": 0, "CDB_VERBOSE_LOW": 1, "CDB_VERBOSE_MED": 2, "CDB_VERBOSE_HIGH": 3,
    "SQLITE3": 0, "CDB_FG_BLACK": 30, "CDB_FG_WHITE": 37, "CDB_FG_DEFAULT": 39,
    "CDB_BG_BLACK": 40, "CDB_BG_WHITE": 47, "CDB_BG_DEFAULT": 49,
    "TBL_VIPS": 0, "TBL_GLOBAL": 1, "TBL_GUIUSERS": 2, "TBL_HEARTBEATS": 3, "TBL_MOUNTPOINTS": 4,
    "TBL_PROPS": 5, "TBL_SERVERS": 6, "TBL_SERVICES": 7, "TBL_SETENV": 8, "TBL_COUNT": 9,
    "SQLiteValue_NOCASE": 1, "SQLiteValue_INVERSE": 2, "SQLiteValue_BARE": 4,
    "FILETYPE": 0, "DIRTYPE": 1, "UNKNOWNTYPE": -1,
    "HBT_NET": 0, "HBT_NET4": 1, "HBT_NET6": 2, "HBT_SERIAL": 3, "HBT_DISC": 4, "HBT_ANY": 5,
    "SINGLE": 0, "LIST": 1, "LOG": 2, "VIP_ALL": 0, "VIP_PRIMARY": 1, "VIP_ADDITIONAL": 2,
    "ENV_STANDARD": 0, "ENV_ADDIT_POOL": 1, "ENV_ZPOOL_GUID": 2, "ENV_RESERVATION": 3,
    "USER_ROLE_VIEW": 0, "USER_ROLE_OPS": 1, "USER_ROLE_ADMIN": 2,
    "HBT_WRITE": 0, "HBT_REMOVE": 1, "CMD_WRITE": 0, "CMD_UPDATE": 1, "CMD_DELETE": 2,
    "ios_base_erase_event": 0, "ios_base_imbue_event": 1, "ios_base_copyfmt_event": 2,
}


def class_functions(cls, methods, data):
    names = ["new_" + cls, "delete_" + cls, cls + "_swigregister", cls + "_swiginit"]
    names += [cls + "_" + meth for meth in methods]
    names += [cls + "_" + member + suffix for member in data for suffix in ("_get", "_set")]
    return names


def test_every_name_of_the_interface_exists():
    expected = list(FREE_FUNCTIONS)
    for cls, (methods, data) in CLASSES.items():
        expected += class_functions(cls, methods, data)
    for cls in CONTAINERS:
        expected += class_functions(cls, CONTAINER_METHODS, [])
    expected += ["SwigPyIterator_" + meth for meth in ITERATOR_METHODS]
    expected += ["ios_base_flags", "ostream_write", "istream_getline"]
    expected += list(STRING_CONSTANTS) + list(INT_CONSTANTS)
    expected += ["endl_cb_ptr", "ends_cb_ptr", "flush_cb_ptr"]
    missing = sorted(set(expected) - set(dir(m)))
    assert missing == []
    # Nothing of the library beyond the interface: no internal step leaks.
    assert not [n for n in dir(m) if n.startswith(("QZMDB_Prop_root_", "SQLiteDB_sqlite_", "SnapshotLock"))]
    assert not hasattr(m, "SQLiteDB_perform_sql_cmd") and not hasattr(m, "GUI_Users__list_admins")
    assert not hasattr(m, "CDB_VANILLA_KEY") and not hasattr(m, "cmd_ga_name")

    cvar_names = list(CVAR_INSTANCES) + ["cli", "cdblog", "cin", "cout", "cerr", "clog"]
    cvar_names += ["Debug_" + s for s in ("firstWrite", "cliMode", "useColour", "printErr", "logErr")]
    cvar_names += ["ios_base_" + f for f in STREAM_FLAGS]
    assert [n for n in cvar_names if not hasattr(m.cvar, n)] == []


def test_constants_have_their_values():
    assert {k: getattr(m, k) for k in STRING_CONSTANTS} == STRING_CONSTANTS
    assert {k: getattr(m, k) for k in INT_CONSTANTS} == INT_CONSTANTS
    # Every result code from CDB_OK to CDB_ERR_COUNT, numbered without a gap.
    codes = sorted(v for k, v in vars(m).items()
                   if k.startswith("CDB_") and isinstance(v, int) and not k.startswith(("CDB_FG_", "CDB_BG_", "CDB_VERBOSE_")))
    assert codes == list(range(61))


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "cluster.db")


def rows(path, sql):
    with sqlite3.connect(path) as con:
        return con.execute(sql).fetchall()


def test_create_prop_without_reference_and_values_crossing(db):
    prop = m.cvar.qzmdb_prop
    assert m.QZMDB_Prop_create_prop(prop, db, "prop_colour", "blue") == m.CDB_OK
    assert rows(db, "SELECT value, update_reference FROM props WHERE key = 'prop_colour'") == [("blue", "")]
    assert m.QZMDB_Prop_get_prop_reference(prop, db, "prop_colour") == ""
    keys = m.QZMDB_Prop_list_custom_prop_keys(prop, db)
    assert type(keys) is tuple and keys == ("prop_colour",)
    assert m.QZMDB_Prop_list_custom_prop_keys(prop, db, False) == keys

    with pytest.raises(TypeError, match="QZMDB_Prop_list_custom_prop_keys"):
        m.QZMDB_Prop_list_custom_prop_keys(prop, db, 1)
    with pytest.raises(TypeError):
        m.QZMDB_Prop_read_prop(prop, db.encode(), "prop_colour")
    with pytest.raises(TypeError):
        m.QZMDB_Prop_read_prop(prop, db, 7)
    with pytest.raises(TypeError):
        m.QZMDB_Prop_read_prop("not an instance", db, "prop_colour")

    # A stored value that is not UTF-8 still comes back, as surrogate escapes.
    with sqlite3.connect(db) as con:
        con.execute("UPDATE props SET value = CAST(X'41FF42' AS TEXT) WHERE key = 'prop_colour'")
    value = m.QZMDB_Prop_read_prop(prop, db, "prop_colour")
    assert value == "A\udcffB" and value.encode("utf-8", "surrogateescape") == b"A\xffB"


@pytest.mark.parametrize("value, error", [
    (2 ** 31 - 1, None), (-(2 ** 31), None), (2 ** 31, OverflowError), (-(2 ** 31) - 1, OverflowError),
    (True, None), ("5", TypeError), (1.5, TypeError),
])
def test_int_arguments_stay_within_32_bits(value, error):
    if error is None:
        assert m.inttostring(value) == str(int(value))
    else:
        with pytest.raises(error, match="inttostring"):
            m.inttostring(value)


def test_failures_leave_the_last_error_and_cli_is_read_only(db):
    prop = m.cvar.qzmdb_prop
    assert m.QZMDB_Prop_create_prop(prop, db, "prop_k", "v") == m.CDB_OK
    rc = m.QZMDB_Prop_create_prop(prop, db, "prop_k", "w")
    assert rc == m.CDB_VALEXISTS
    # The cause stays behind for the caller to read (the innermost step's code).
    assert m.Debug_get_err(m.cvar.cdblog) in range(1, m.CDB_ERR_COUNT)
    assert m.cdb_error_string(rc) != ""
    for name in ("cli", "cdblog"):
        with pytest.raises(AttributeError, match=f"^Variable {name} is read-only.$"):
            setattr(m.cvar, name, getattr(m.cvar, name))


def test_cvar_instances_are_borrowed_and_assignment_copies(db):
    for name, cls in CVAR_INSTANCES.items():
        obj = getattr(m.cvar, name)
        assert not obj.own(), name
        del obj
    gc.collect()
    assert m.QZMDB_Prop_create_prop(m.cvar.qzmdb_prop, db, "prop_a", "1") == m.CDB_OK
    assert m.QZMDB_Prop_read_prop(m.cvar.qzmdb_prop, db, "prop_a") == "1"

    own = m.new_QZMDB_Prop()
    assert own.own()
    assert m.QZMDB_Prop_read_prop(own, db, "prop_a") == "1"
    m.cvar.qzmdb_prop = own
    m.delete_QZMDB_Prop(own)
    assert m.QZMDB_Prop_read_prop(m.cvar.qzmdb_prop, db, "prop_a") == "1"
    with pytest.raises(TypeError):
        m.cvar.qzmdb_prop = m.cvar.qzmdb_config

    # The logger's switches are read and write.
    before = m.cvar.Debug_useColour
    m.cvar.Debug_useColour = not before
    assert m.Debug_useColour_get() is (not before)
    m.cvar.Debug_useColour = before


@pytest.mark.parametrize("cls", CONTAINERS)
def test_containers_index_errors(cls):
    vec = getattr(m, "new_" + cls)()
    with pytest.raises(IndexError):
        getattr(m, cls + "___getitem__")(vec, 0)
    with pytest.raises(IndexError):
        getattr(m, cls + "_pop")(vec)
    item = {"IntVector": 3, "DoubleVector": 2.5, "StringVector": "x", "VectorStringVector": ("a", "b")}[cls]
    getattr(m, cls + "_append")(vec, item)
    assert getattr(m, cls + "___len__")(vec) == 1
    assert getattr(m, cls + "___getitem__")(vec, -1) == item
    with pytest.raises(IndexError):
        getattr(m, cls + "___getitem__")(vec, 1)
    with pytest.raises(IndexError):
        getattr(m, cls + "___setitem__")(vec, -2, item)


def test_list_arguments_take_sequences_and_containers():
    assert m.stringify_vector(["a", "b", "c"]) == "a,b,c"
    vec = m.new_StringVector()
    m.StringVector_append(vec, "x")
    m.StringVector_append(vec, "y")
    assert m.stringify_vector(vec, "+") == "x+y"
    assert m.vec_has_val("b", ("a", "b"))
    with pytest.raises(TypeError):
        m.stringify_vector(["a", 1])
    assert m.tokenizer("a#b#c", "#") == ("a", "b", "c")
    assert m.get_monitor_ints("3,4") == (3, 4)


# Each optional argument of the library left out, against the same call with
# the default spelled; both must agree.
DEFAULT_ROWS = [
    ("stringify_vector", (["a", "b"],), (["a", "b"], ",", 2 ** 64 - 1)),
    ("is_valid_int", ("-4",), ("-4", True)),
    ("strtoint", ("12",), ("12", None)),
    ("strtolint", ("12",), ("12", None)),
    ("strip_addr", ("10.0.0.1/24",), ("10.0.0.1/24", False)),
    ("process_addr", ("10.0.0.1",), ("10.0.0.1", False, False)),
    ("print_pid_process", (), (os.getpid(),)),
]


@pytest.mark.parametrize("fn, short, full", DEFAULT_ROWS, ids=[r[0] for r in DEFAULT_ROWS])
def test_defaults_of_free_functions(fn, short, full):
    assert getattr(m, fn)(*short) == getattr(m, fn)(*full)


def test_defaults_of_the_facades(db, tmp_path):
    hb = m.cvar.qzmdb_heartbeats
    prop = m.cvar.qzmdb_prop
    calls = [
        (m.QZMDB_Prop_create_prop, (prop, db, "prop_k", "v")),
        (m.QZMDB_Prop_update_prop, (prop, db, "prop_k", "w")),
        (m.QZMDB_Heartbeats_create_net_heartbeat, (hb, db, "n1", "n2")),
        (m.QZMDB_Heartbeats_create_net_heartbeat_v2, (hb, db, "n1", "n3")),
        (m.QZMDB_Heartbeats_create_net_heartbeat_pair, (hb, db, "n4", "n5")),
        (m.QZMDB_Heartbeats_create_net_heartbeat_pair_v2, (hb, db, "n6", "n7")),
        (m.QZMDB_Heartbeats_create_serial_heartbeat, (hb, db, "n1", "n2", "/dev/ttya")),
        (m.QZMDB_Heartbeats_create_serial_heartbeat_pair, (hb, db, "n4", "n5", "/dev/ttyb")),
        (m.QZMDB_Heartbeats_create_disc_heartbeat, (hb, db, "n1", "n2", "/dev/dsk/c0t0d0s0", 1, 2)),
        (m.QZMDB_Heartbeats_create_disc_heartbeat_pair, (hb, db, "n4", "n5", "/dev/dsk/c0t1d0s0", 3, 4)),
    ]
    for fn, args in calls:
        assert fn(*args) == m.CDB_OK, fn.__name__
    assert rows(db, "SELECT update_reference FROM props WHERE key = 'prop_k'") == [("",)]

    assert m.QZMDB_Heartbeats_get_nodes_list(hb, db) == m.QZMDB_Heartbeats_get_nodes_list(hb, db, False)
    for kind in ("net", "serial", "disc"):
        listed = getattr(m, f"QZMDB_Heartbeats_list_{kind}_heartbeats")(hb, db)
        assert listed == getattr(m, f"QZMDB_Heartbeats_list_{kind}_heartbeats")(hb, db, "")
        assert listed and all(type(row) is tuple for row in listed)
    assert m.QZMDB_Heartbeats_list_linked_heartbeats(hb, db) == m.QZMDB_Heartbeats_list_linked_heartbeats(hb, db, "")
    assert m.QZMDB_Heartbeats_get_net_heartbeat_link_id(hb, db, "n4", "n5") != ""
    assert m.QZMDB_Heartbeats_get_disc_heartbeat_link_id(hb, db, "n4", "n5", "/dev/dsk/c0t1d0s0", 3, 4) != ""

    deletes = [
        (m.QZMDB_Heartbeats_delete_net_heartbeat, (hb, db, "n1", "n2")),
        (m.QZMDB_Heartbeats_delete_net_heartbeat_v2, (hb, db, "n1", "n3")),
        (m.QZMDB_Heartbeats_delete_net_heartbeat_pair, (hb, db, "n4", "n5")),
        (m.QZMDB_Heartbeats_delete_net_heartbeat_pair_v2, (hb, db, "n6", "n7")),
        (m.QZMDB_Heartbeats_delete_serial_heartbeat, (hb, db, "n1", "n2", "/dev/ttya")),
        (m.QZMDB_Heartbeats_delete_serial_heartbeat_pair, (hb, db, "n4", "n5", "/dev/ttyb")),
        (m.QZMDB_Heartbeats_delete_disc_heartbeat_pair, (hb, db, "n4", "n5", "/dev/dsk/c0t1d0s0", 3, 4)),
    ]
    for fn, args in deletes:
        assert fn(*args) == m.CDB_OK, fn.__name__
    for kind in ("net", "serial"):
        assert getattr(m, f"QZMDB_Heartbeats_delete_{kind}_heartbeats")(hb, db) in (m.CDB_OK, m.CDB_SQL_DELETE)
    assert m.QZMDB_Heartbeats_delete_disc_heartbeats(hb, db) == m.CDB_OK
    assert rows(db, "SELECT count(*) FROM heartbeats") == [(0,)]

    shb = m.cvar.sqlite_hbt
    for kind in ("net", "serial", "disc"):
        assert getattr(m, f"SQLite_Heartbeat_bulk_delete_{kind}_heartbeats")(shb, db) in (m.CDB_OK, m.CDB_SQL_DELETE)
    assert m.SQLite_Heartbeat_bulk_delete_tagged_heartbeats(shb, db) in (m.CDB_OK, m.CDB_SQL_DELETE)
    assert m.SQLiteDB_rename_cluster_node(m.cvar.qzmsql, db, "n8", "n9") in range(61)
    assert m.Debug_trigger_debug_mode(m.cvar.cdblog, 0) in (True, False)
    assert m.timestr() != "" and m.show_vec(["a"]) is None


def test_facades_round_trip_services_globals_and_users(db):
    svc, gbl = m.cvar.qzmdb_services, m.cvar.qzmdb_global
    assert m.QZMDB_Services_create_service_desc(svc, db, "web", "the web service") == m.CDB_OK
    assert m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.1.1.1", "e1000g0", "node1") == m.CDB_OK
    assert rows(db, "SELECT name, description FROM services") == [("web", "the web service")]
    assert rows(db, "SELECT vip, server_name FROM vips") == [("10.1.1.1", "node1")]
    assert m.QZMDB_Services_get_service_list(svc, db) == ("web",)
    assert m.QZMDB_Global_create_cluster_name(gbl, db, "alpha") == m.CDB_OK
    assert m.QZMDB_Global_read_cluster_name(gbl, db) == "alpha"

    users = m.new_GUI_Users()
    assert m.GUI_Users_create_user(users, db, "ann", "Ann Example", "", "", m.USER_ROLE_ADMIN) == m.CDB_OK
    assert m.GUI_Users_list_users(users, db) == ("ann",)
    assert rows(db, "SELECT username, realname FROM gui_users") == [("ann", "Ann Example")]
    assert m.GUI_Users_is_account_enabled(users, db, "ann") is True


# What the configuration writer would leave out is refused on the module's
# road too, by the same rule as the commands: (call, code).
REFUSED_BY_THE_MODULE = [
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "w b", "10.1.1.2", "e0", "node1"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "db#web", "10.1.1.2", "e0", "node1"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_create_service_desc(svc, db, "w\u00e9b", "d"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_create_service_setenv(svc, db, "web", "MY VAR", "x"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_update_service_setenv(svc, db, "web", "A.B", "x"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_set_server_priority(svc, db, "node2", "node1", 1), 38),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_net_heartbeat_pair(hbt, db, "node1", "web"), 38),
    (lambda svc, gbl, hbt, db: m.QZMDB_Global_create_cluster_description(gbl, db, 'say "hi"'), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Global_update_cluster_identifier(gbl, db, "a b"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Global_create_cluster_name(gbl, db, "two\nlines"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Global_create_event_notify(gbl, db, '/bin/a"b'), 35),
    # the node of a service: a machine name, and no service's name
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.1.1.2", "e0", "web"), 38),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "mail", "10.1.1.3", "e0", "x y"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_set_server_priority(svc, db, "web", "T1", 2), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_set_server_start_monitor(svc, db, "web", "a(b", "x"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_disc_heartbeat(hbt, db, "node1", "node2",
                                                                         "/dev/dsk/c0t0d0s0", 64, 128, "w b"), 35),
    (lambda svc, gbl, hbt, db: m.SQLiteDB_rename_cluster_node(m.cvar.qzmsql, db, "node2", "web") and
     m.Debug_get_err(m.cvar.cdblog), 38),
    (lambda svc, gbl, hbt, db: m.SQLiteDB_rename_cluster_node(m.cvar.qzmsql, db, "node2", "T1") and
     m.Debug_get_err(m.cvar.cdblog), 35),
    # the heartbeat facade: the node and via rules of the commands
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_net_heartbeat_pair(hbt, db, "node1", "%node3"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_net_heartbeat(hbt, db, "node1", "12345"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_net_heartbeat_pair(hbt, db, "node1", "NODE2", "10.0.1.2"),
     38),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_net_heartbeat_v2(hbt, db, "node1", "node3", False, "a b"),
     35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_net_heartbeat_pair_v2(hbt, db, "node1", "node3", False,
                                                                                "%x"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_serial_heartbeat_pair(hbt, db, "node1", "node3",
                                                                                "/dev/term a"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Heartbeats_create_machine_name(hbt, db, "%node3"), 35),
    # the VIP facades: the address, netmask and interface rules of sa-vip and sa-mask
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "web", "we b", "e1", "node1"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.0.0.6", "e1", "node1", "33"),
     35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.0.0.6", "NONE", "node1"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.0.0.6", "e1", "%node1"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_add_vip_to_service(svc, db, "mail", "10.0.0.6", "e1", "NODE1"), 38),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_set_service_netmask(svc, db, "web", "255.255.256.0"), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Services_create_additional_pool(svc, db, "web", "pool two", "", ""), 35),
    (lambda svc, gbl, hbt, db: m.QZMDB_Config_create_header_comment(m.cvar.qzmdb_config, db, "one\ntwo"), 35),
]


@pytest.mark.parametrize("call,code", REFUSED_BY_THE_MODULE, ids=range(len(REFUSED_BY_THE_MODULE)))
def test_what_the_writer_leaves_out_is_refused_through_the_module(db, call, code):
    svc, gbl, hbt = m.cvar.qzmdb_services, m.cvar.qzmdb_global, m.cvar.qzmdb_heartbeats
    web_on_two_nodes(db)
    before = list(sqlite3.connect(db).iterdump())
    assert call(svc, gbl, hbt, db) == code
    assert list(sqlite3.connect(db).iterdump()) == before


def test_the_module_keeps_the_monitor_names_of_instances_apart(db):
    """b_web on node1 and web on node1_b would share the daemon's monitor
    _NET_node1_b_web: the second is refused through the module too."""
    svc = m.cvar.qzmdb_services
    assert m.QZMDB_Services_add_vip_to_service(svc, db, "b_web", "10.1.1.4", "e0", "node1") == m.CDB_OK
    before = list(sqlite3.connect(db).iterdump())
    assert m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.1.1.5", "e0", "node1_b") == m.CDB_VALOUTOFRANGE
    assert m.QZMDB_Services_set_server_priority(svc, db, "web", "node1_b", 1) == m.CDB_VALOUTOFRANGE
    assert list(sqlite3.connect(db).iterdump()) == before


def test_the_commands_refuse_through_the_module_as_well(tmp_path):
    db = str(tmp_path / "c.db")
    child = run_child(f"""
        import _Pycludb as m
        for argv in (["qzmcdb", "-t", {db!r}, "sa-vip", "w b", "10.0.0.1", "-i", "e0", "-n", "node1"],
                     ["qzmcdb", "-t", {db!r}, "sa-env", "web", "MY VAR", "x"],
                     ["qzmcdb", "-t", {db!r}, "ga-desc", 'a "b"']):
            print("RESULT", m.CDB_CLI_cmd_line(m.cvar.cli, len(argv), argv), flush=True)
        """, str(tmp_path))
    assert child.returncode == 0, child.stderr
    assert [l for l in child.stdout.splitlines() if l.startswith("RESULT ")] == ["RESULT 35"] * 3
    assert not os.path.exists(db) or rows(db, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                              "('services', 'setenv', 'global')") == [(0,)]


def test_a_locked_database_is_not_read_as_unset(db):
    """Through the module too, a read of a locked database answers empty
    with 24 as the last error; the same reads unlocked leave 0."""
    svc = m.cvar.qzmdb_services
    assert m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.1.1.1", "e1000g0", "node1") == m.CDB_OK
    reads = [lambda: m.QZMDB_Services_read_service_desc(svc, db, "web"),
             lambda: m.QZMDB_Services_get_service_list(svc, db),
             lambda: m.QZMDB_Services_read_service_vip(svc, db, "web")]
    assert [r() for r in reads] == ["", ("web",), "10.1.1.1"]
    assert m.Debug_get_err(m.cvar.cdblog) == m.CDB_OK
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        for read in reads:
            assert not read()
            assert m.Debug_get_err(m.cvar.cdblog) == m.CDB_SQL_LOCKED
    finally:
        holder.execute("ROLLBACK")
        holder.close()


def run_child(code, cwd, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, PYTHONPATH=LIBDIR, **(env or {})))


def web_on_two_nodes(db):
    """The service web on node1 and node2 with heartbeats both ways: a
    configuration the daemon's checks accept."""
    svc = m.cvar.qzmdb_services
    for node in ("node1", "node2"):
        assert m.QZMDB_Services_add_vip_to_service(svc, db, "web", "10.0.0.5", "e0", node) == m.CDB_OK
    assert m.QZMDB_Heartbeats_create_net_heartbeat_pair(m.cvar.qzmdb_heartbeats, db, "node1", "node2") == m.CDB_OK
    assert m.QZMDB_Services_create_service_desc(svc, db, "web", "the web service") == m.CDB_OK


def test_config_preview_into_cout(db, tmp_path):
    web_on_two_nodes(db)
    child = run_child(f"""
        import _Pycludb as m
        rc = m.QZMDB_Config_config_preview(m.cvar.qzmdb_config, m.cvar.cout, {db!r})
        m.ostream_flush(m.cvar.cout)
        print("rc", rc)
        """, str(tmp_path))
    assert child.returncode == 0, child.stderr
    assert "web" in child.stdout and child.stdout.rstrip().endswith("rc 0")


def test_config_preview_with_the_database_alone(db, tmp_path):
    """config_preview(dbName[, genMonTags[, usePrimary]]) writes to standard output."""
    web_on_two_nodes(db)
    child = run_child(f"""
        import _Pycludb as m
        rc = m.QZMDB_Config_config_preview(m.cvar.qzmdb_config, {db!r})
        rc2 = m.QZMDB_Config_config_preview(m.cvar.qzmdb_config, {db!r}, True, True)
        print("rc", rc, rc2)
        """, str(tmp_path))
    assert child.returncode == 0, child.stderr
    assert child.stdout.count("SERVICE web ") == 2 and child.stdout.rstrip().endswith("rc 0 0")


def test_cmd_line_twice_in_one_interpreter(tmp_path):
    first, second = str(tmp_path / "one.db"), str(tmp_path / "two.db")
    child = run_child(f"""
        import _Pycludb as m
        import sys
        def run(argc, argv):
            try:
                rc = m.CDB_CLI_cmd_line(m.cvar.cli, argc, argv)
            except (TypeError, ValueError) as e:
                rc = type(e).__name__
            sys.stdout.flush()
            print("RESULT", rc, flush=True)
        run(5, ["qzmcdb", "-t", {first!r}, "create", "prop_x"])
        run(6, ["qzmcdb", "-t", {first!r}, "create", "prop_x", "1"])
        run(6, ("qzmcdb", "-t", {second!r}, "create", "prop_x", "2"))
        run(2, ["qzmcdb", b"-t"])
        run(1, "qzmcdb")
        run(3, ["qzmcdb"])
        run(-1, ["qzmcdb"])
        """, str(tmp_path))
    assert child.returncode == 0, child.stderr
    results = [line.split()[1] for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    assert results == [str(m.CDB_CLI_NOARG), "0", "0", "TypeError", "TypeError", "ValueError", "ValueError"]
    assert rows(first, "SELECT value FROM props WHERE key = 'prop_x'") == [("1",)]
    assert rows(second, "SELECT value FROM props WHERE key = 'prop_x'") == [("2",)]


def test_import_writes_nothing(tmp_path):
    child = run_child("import _Pycludb", str(tmp_path))
    assert child.returncode == 0 and child.stdout == ""
    # Not even a warning that the fixed debug log is missing: it is opened
    # at its first line.
    assert child.stderr == ""
    assert os.listdir(tmp_path) == []
    assert os.path.basename(m.__file__) == "_Pycludb" + sysconfig.get_config_var("EXT_SUFFIX")


def test_a_cpp_exception_becomes_runtime_error():
    vec = m.new_IntVector()
    with pytest.raises(RuntimeError):
        m.IntVector_reserve(vec, 2 ** 63)


def test_debug_methods_take_any_stream():
    # A stream without a string buffer counts as empty for the logger.
    assert m.Debug_write(m.cvar.cdblog, m.cvar.cout, False) is None
    m.Debug_error(m.cvar.cdblog, "trace", m.cvar.cout)


@pytest.mark.parametrize("kind,code", [("missing", m.CDB_FILE_NOTFOUND), ("empty", m.CDB_VALNOTFOUND)])
def test_a_read_of_no_database_is_not_an_unset_value(tmp_path, kind, code):
    """A missing file and a 0-byte file answer empty with a last error of
    their own; the same reads of a database that lacks the values leave 0."""
    db = str(tmp_path / "c.db")
    glb, prop, svc = m.cvar.qzmdb_global, m.cvar.qzmdb_prop, m.cvar.qzmdb_services
    reads = [lambda: m.QZMDB_Global_read_cluster_name(glb, db), lambda: m.QZMDB_Prop_read_prop(prop, db, "prop_x"),
             lambda: m.QZMDB_Services_read_service_desc(svc, db, "web")]
    if kind == "empty":
        open(db, "w").close()
    for read in reads:
        assert not read()
        assert m.Debug_get_err(m.cvar.cdblog) == code
    assert m.QZMDB_Services_get_service_vip_inet_family(svc, db, "web", "10.0.0.1") == m.CDB_NOVIP
    assert m.Debug_get_err(m.cvar.cdblog) == code
    assert os.path.exists(db) == (kind == "empty")
    os.unlink(db) if kind == "empty" else None
    assert m.QZMDB_Prop_create_prop(prop, db, "prop_k", "v") == m.CDB_OK
    for read in reads:
        assert not read()
        assert m.Debug_get_err(m.cvar.cdblog) == m.CDB_OK
    assert m.QZMDB_Services_get_service_vip_inet_family(svc, db, "web", "10.0.0.1") == m.CDB_NOVIP
    assert m.Debug_get_err(m.cvar.cdblog) == m.CDB_OK
