// The property store: public and private properties, descriptions, times,
// listing lines and the database's "vanilla" mark.
#include "qzmdb/QZMDB_Props.h"

#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Global.h"
#include "cdb_log.h"

namespace qzmcdb {

// Stores named properties as rows of the props table and formats them for listings. The public
// calls create_prop, update_prop and delete_prop first refuse reserved keys, then go on to the
// root_* methods, which do the SQL and also serve private rows. Before a write, the root_* methods
// call perform_key_actions, which turns the two monitor properties into real monitor settings. The
// generate_prop_line* methods read through the same calls and only build text. The vanilla mark is
// itself a private property, handled by root_read and root_update directly. This list, closed by
// nullptr, holds the reserved keys.
const char *const QZMDB_Prop::config_key_list[] = {
    "CLUSTER_NAME", "CLUSTER_DESCRIPTION", "CLUSTER_IDENT", "DISC_HB_BACKOFF", "POLL_TIME",
    "REALTIME", "EVENT_NOTIFY", "IPDEVICE_MONITOR", "FCDEVICE_MONITOR", "MACHINE", "NET", "NET_4",
    "NET_6", "SERIAL", "DISC", "SERVICE", "OPTION", "INITIMEOUT", "RUNTIMEOUT", "MOUNT_POINT",
    "SERVER", "IPDEVICE", "EXTRA_IPDEVICE", "IPDEV_ADDRESS", "IPDEV_ADDRESS_4", "IPDEV_ADDRESS_6",
    "SECTION", "KEY_ID", "ADDITIONAL_POOL", "HEADER_COMMENT", "SINGLE_NODE", "FC_LOGIC", nullptr};

// Keys a filtered listing leaves out.
static const char *const secret_prefixes[] = {"kxtoken_", "prop_noti_", "prop_ADS_HP", "prop_ADS_ID"};

// The table name for statements written out in full here; the selects and the command wrapper pass
// TBL_PROPS instead.
static const char *const TABLE = "props";

QZMDB_Prop qzmdb_prop;

// Builds the name used in the log, so "root_read" becomes "QZMDB_Prop::root_read()".
static std::string label(const char *op)
{
    return std::string("QZMDB_Prop::") + op + "()";
}

// Property values may be secrets: traces name the key, never the value.
static void trace_call(const char *op, const std::string &dbName, const std::string &key)
{
    log_trace(label(op) + ": called [dbName=" + dbName + ", key=" + key + "]");
}

QZMDB_Prop::QZMDB_Prop()
{
    log_verbose(CDB_VERBOSE_HIGH, "Constructing qzmcdb props class");
}

QZMDB_Prop::~QZMDB_Prop()
{
    log_verbose(CDB_VERBOSE_HIGH, "Destroying qzmcdb props class");
}

// Reports an empty path and/or key; true when either is empty.
static bool missing_args(const char *op, const std::string &dbName, const std::string &key, const char *what)
{
    // Both arguments are tested before returning, so a call with neither path nor key logs two
    // errors.
    bool bad = false;
    if (dbName.empty()) {
        log_error(label(op), "No database path provided");
        bad = true;
    }
    if (key.empty()) {
        log_error(label(op), std::string("No key provided - cannot ") + what);
        bad = true;
    }
    return bad;
}

// Sends a finished statement to the shared database object. `changeCount` may be null when the
// caller does not need the number of rows; root_create relies on this. `vanilla` is 1 only when
// root_create or root_update writes the vanilla key itself.
int QZMDB_Prop::perform_sql_cmd_prop(std::string dbName, std::string sqlCmd, int *changeCount, int vanilla)
{
    return qzmsql.perform_sql_cmd(dbName, TBL_PROPS, sqlCmd, changeCount, vanilla);
}

// Reads one column of one property for the description, time and reference getters. The column
// name goes into the select as given, so it has to be a real column of the table; the getters here
// pass the PROP_*_COL constants.
std::string QZMDB_Prop::sqlite_read_prop_column(std::string dbName, std::string prop, std::string column)
{
    // Starting at 1 means that the result is used only after the select has reported success; a
    // failed select gives an empty string.
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, column, TBL_PROPS, "key = " + qzmsql.sql_escape_quotes(prop), "",
                                            &status, nullptr);
    if (status != 0)
        return "";
    return qzmsql.get_first_value(r, false, "");
}

std::string QZMDB_Prop::get_timestamp()
{
    // Whole seconds since the epoch, as decimal text that goes straight into SQL.
    return std::to_string(static_cast<long long>(std::time(nullptr)));
}

// Keeps the monitor settings in step with their two switch properties. Other keys return 0 at
// once. The callers run it before they write the row and stop on a non-zero code, so the property
// is not stored when its monitor could not be changed.
int QZMDB_Prop::perform_key_actions(std::string db, std::string key, std::string value)
{
    bool ip = key == CDB_IP_MON_PROP, fc = key == CDB_FC_MON_PROP;
    if (!ip && !fc)
        return 0;
    std::string current = ip ? qzmdb_global.read_ipdevice_monitor(db) : qzmdb_global.read_fcdevice_monitor(db);
    // Creates only when there is no monitor yet, so setting "true" again leaves existing numbers
    // alone. A new interface monitor starts with 3 and 2, a fibre-channel monitor with 1 and 10.
    if (current.empty() && value == "true")
        return ip ? qzmdb_global.create_ipdevice_monitor(db, 3, 2) : qzmdb_global.create_fcdevice_monitor(db, 1, 10);
    // An empty value counts as off; root_delete passes one, so deleting the property also removes
    // the monitor. Other values, such as "yes", change nothing.
    if (!current.empty() && (value == "false" || value.empty()))
        return ip ? qzmdb_global.delete_ipdevice_monitor(db) : qzmdb_global.delete_fcdevice_monitor(db);
    return 0;
}

// Inserts only and does not overwrite; root_update is the call that accepts both new and existing
// keys.
int QZMDB_Prop::root_create(std::string dbName, std::string key, std::string value, std::string ref, bool isPrivate)
{
    trace_call("root_create", dbName, key);
    if (missing_args("root_create", dbName, key, "write value to database"))
        return CDB_EMPTY_STRING;
    int rc = perform_key_actions(dbName, key, value);
    if (rc != 0)
        return rc;
    SQLiteDB &q = qzmsql;
    // Taken once and used for both times, so a new row has equal creation and update times. The
    // description starts as NULL, which is why the listing code tests for CDB_SQLITE_NULL.
    std::string now = get_timestamp();
    std::string sql = std::string("INSERT OR FAIL INTO ") + TABLE +
                      " ( key, value, description, creation_time, update_time, update_reference, is_private ) "
                      "VALUES ('" + q.sql_escape_quotes(key) + "', '" + q.sql_escape_quotes(value) + "', NULL, " +
                      q.sql_value(now) + ", " + q.sql_value(now) + ", '" + q.sql_escape_quotes(ref) + "', " +
                      (isPrivate ? "1" : "0") + ");";
    // Marks a write of the vanilla key for the database layer; writes of other keys pass 0.
    int st = perform_sql_cmd_prop(dbName, sql, nullptr, key == CDB_VANILLA_KEY ? 1 : 0);
    if (st == 0)
        return CDB_OK;
    // A constraint failure is reported as an existing value, so callers can tell it from other SQL
    // errors.
    return st == SQLITE_CONSTRAINT ? CDB_VALEXISTS : CDB_SQL_EXEC;
}

// Gives an empty string for a missing key, a failed query, a private row asked for publicly and a
// value that is empty. Callers cannot tell these apart from the result alone.
std::string QZMDB_Prop::root_read(std::string dbName, std::string key, bool isPrivate)
{
    trace_call("root_read", dbName, key);
    if (missing_args("root_read", dbName, key, "read value from database")) {
        // The return value has no room for a code, so the reason is left in the logger's error
        // state.
        cdblog.set_err(CDB_EMPTY_STRING);
        return "";
    }
    // One query answers both the private flag and the value.
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "is_private, value", TBL_PROPS, "key = " + qzmsql.sql_escape_quotes(key),
                                            "", &status, nullptr);
    // The size test guards the fixed indexes below: entry 0 is is_private and entry 1 is value, in
    // the order of the select list. Changing that list means changing the indexes too.
    if (cdblog.get_err() == CDB_SQL_LOCKED || status != 0 || r.empty() || r[0].size() != 2)
        return "";
    // A private row is treated as absent and noted only in the trace, so the caller gets no sign
    // that the key exists.
    if (!isPrivate && r[0][0][1] == "1") {
        log_trace("QZMDB_Prop::root_read(): skipping private key " + key);
        return "";
    }
    return r[0][1][1];
}

// Updates the row, or creates it when the update matched none. The description and creation time
// of an existing row are kept, as the statement does not name them.
int QZMDB_Prop::root_update(std::string dbName, std::string key, std::string newval, std::string ref, bool isPrivate)
{
    trace_call("root_update", dbName, key);
    if (missing_args("root_update", dbName, key, "update value in database"))
        return CDB_EMPTY_STRING;
    int rc = perform_key_actions(dbName, key, newval);
    if (rc != 0)
        return rc;
    SQLiteDB &q = qzmsql;
    std::string sql = std::string("UPDATE OR ABORT ") + TABLE + " SET " + "value = " + q.sql_escape_quotes(newval) + ", " +
                      q.sql_literal("update_time", get_timestamp()) + ", " + "update_reference = " + q.sql_escape_quotes(ref) +
                      ", " + q.sql_literal("is_private", isPrivate ? "1" : "0") + " WHERE " +
                      "key = " + q.sql_escape_quotes(key);
    // A public caller may not take over (or even touch) a private row.
    if (!isPrivate)
        sql += " AND is_private = 0";
    sql += ";";
    int changes = 0;
    int st = perform_sql_cmd_prop(dbName, sql, &changes, key == CDB_VANILLA_KEY ? 1 : 0);
    if (st != 0)
        return CDB_SQL_EXEC;
    // No row matched, either because the key is new or because it is private and the caller is
    // not. In the second case the insert decides: a constraint failure comes back as CDB_VALEXISTS
    // and the private row stays as it was. root_create runs perform_key_actions again, which does
    // nothing once the monitor reads as set.
    if (changes == 0)
        return root_create(dbName, key, newval, ref, isPrivate);
    return CDB_OK;
}

// Removes the row and, through perform_key_actions with an empty value, the monitor that belongs
// to it.
int QZMDB_Prop::root_delete(std::string dbName, std::string key, bool isPrivate)
{
    trace_call("root_delete", dbName, key);
    if (missing_args("root_delete", dbName, key, "remove value from database"))
        return CDB_EMPTY_STRING;
    int rc = perform_key_actions(dbName, key, "");
    if (rc != 0)
        return rc;
    std::string sql = std::string("DELETE FROM ") + TABLE + " WHERE " + "key = " + qzmsql.sql_escape_quotes(key);
    // The condition keeps a public delete away from private rows; such a call changes nothing and
    // ends in the branch for zero changes.
    if (!isPrivate)
        sql += " AND is_private = 0";
    sql += ";";
    int changes = 0;
    int st = perform_sql_cmd_prop(dbName, sql, &changes, 0);
    // A store answers library codes; SQLite's status would read as an
    // unrelated one (5 busy as "No command provided").
    if (st != 0)
        return CDB_SQL_EXEC;
    if (changes <= 0) {
        // Read again to choose the code: a key with no readable value is reported as not found,
        // one still there as a failed delete. The read is a public one, so a private key also
        // counts as not found.
        if (root_read(dbName, key, false).empty()) {
            log_error(label("root_delete"), "The key " + key + " was not found in the database");
            return CDB_PROPNOTFOUND;
        }
        log_error(label("root_delete"), "Failed to remove the key " + key + " from the database");
        return CDB_SQL_DELETE;
    }
    return CDB_OK;
}

// A key is reserved when it contains CDB_DEL_STR anywhere or equals a name in config_key_list. The
// comparison is exact and respects case: "NET" is reserved, "net" and "NET_7" are not.
bool QZMDB_Prop::key_is_reserved(std::string key)
{
    log_verbose(CDB_VERBOSE_MED, "\n==== Reserved Key Check [ " + key + " ] ====");
    if (key.find(CDB_DEL_STR) != std::string::npos) {
        log_verbose(CDB_VERBOSE_MED, "Found reserved delimeter '#' in string '" + key + "'! - return TRUE");
        return true;
    }
    // Declared outside the loop because the closing message reports how many names were compared.
    int j = 0;
    for (; config_key_list[j] != nullptr; j++) {
        std::ostringstream n;
        n << std::setw(3) << std::setfill('0') << j;
        log_verbose(CDB_VERBOSE_HIGH, "  " + n.str() + "] comparing " + key + " to " + config_key_list[j]);
        if (key == config_key_list[j]) {
            log_verbose(CDB_VERBOSE_MED, std::string("matched ") + config_key_list[j] + "! - return TRUE\n");
            return true;
        }
    }
    log_verbose(CDB_VERBOSE_HIGH, "  " + cdblog.get_log_subbreak());
    log_verbose(CDB_VERBOSE_MED, "  No match against " + std::to_string(j) + " keys - return FALSE");
    log_verbose(CDB_VERBOSE_HIGH, "  " + cdblog.get_log_subbreak());
    log_verbose(CDB_VERBOSE_MED, "==== Finished Reserved Key Check [ " + key + "] ====\n");
    return false;
}

// Matches the start of the key only. Secret keys can still be read and written by name; this test
// just decides what a filtered listing shows.
bool QZMDB_Prop::key_is_secret(std::string key)
{
    log_verbose(CDB_VERBOSE_MED, "\n==== Secret Key Check [ " + key + " ] ====");
    for (const char *p : secret_prefixes) {
        // A key shorter than the prefix compares as different, so no length test is needed.
        if (key.compare(0, std::strlen(p), p) == 0) {
            log_verbose(CDB_VERBOSE_MED, key + " is a secret key\n");
            return true;
        }
    }
    log_verbose(CDB_VERBOSE_MED, "==== Finished Secret Key Check [ " + key + "] ====\n");
    return false;
}

// Logs and returns the code in one step, so the public methods can refuse a key in a single
// statement.
static int refuse_reserved(const char *op, const std::string &key)
{
    log_error(label(op), "key '" + key + "' is a reserved key");
    return CDB_RESERVEDKEY;
}

// The reserved test sits in this public layer, not in root_create, so internal callers of the
// root_* methods are not held to it.
int QZMDB_Prop::create_prop(std::string dbName, std::string key, std::string value, std::string ref)
{
    trace_call("create_prop", dbName, key);
    if (key_is_reserved(key))
        return refuse_reserved("create_prop", key);
    return root_create(dbName, key, value, ref, false);
}

std::string QZMDB_Prop::read_prop(std::string dbName, std::string key)
{
    trace_call("read_prop", dbName, key);
    // Reading a reserved key draws only a warning and goes on, as it changes nothing; the writing
    // calls refuse it.
    if (key_is_reserved(key))
        log_verbose(CDB_VERBOSE_LOW, "Warning : '" + key + "' is a reserved key");
    return root_read(dbName, key, false);
}

int QZMDB_Prop::update_prop(std::string dbName, std::string key, std::string newval, std::string ref)
{
    trace_call("update_prop", dbName, key);
    if (key_is_reserved(key))
        return refuse_reserved("update_prop", key);
    return root_update(dbName, key, newval, ref, false);
}

int QZMDB_Prop::delete_prop(std::string dbName, std::string key)
{
    trace_call("delete_prop", dbName, key);
    if (key_is_reserved(key))
        return refuse_reserved("delete_prop", key);
    return root_delete(dbName, key, false);
}

// Judges by the value, not by the row: a property stored with an empty value, and a private one,
// both come back as CDB_PROPNOTFOUND.
int QZMDB_Prop::check_key_exists(std::string dbName, std::string key)
{
    std::string v = read_prop(dbName, key);
    return (v.empty() || v == CDB_SQLITE_NULL) ? CDB_PROPNOTFOUND : CDB_OK;
}

std::string QZMDB_Prop::get_prop_reference(std::string dbName, std::string prop)
{
    trace_call("get_prop_reference", dbName, prop);
    return sqlite_read_prop_column(dbName, prop, PROP_REF_COL);
}

std::string QZMDB_Prop::get_prop_description(std::string dbName, std::string key)
{
    trace_call("get_prop_description", dbName, key);
    return sqlite_read_prop_column(dbName, key, PROP_DESC_COL);
}

// Shared by both time getters. An empty column text gives -1, which time_text later shows as
// unknown.
static int time_column(QZMDB_Prop &p, const std::string &dbName, const std::string &key, const char *col)
{
    std::string v = p.sqlite_read_prop_column(dbName, key, col);
    if (v.empty())
        return -1;
    return strtoint(v);
}

int QZMDB_Prop::get_prop_creation_time(std::string dbName, std::string key)
{
    trace_call("get_prop_creation_time", dbName, key);
    return time_column(*this, dbName, key, PROP_CTIME_COL);
}

int QZMDB_Prop::get_prop_update_time(std::string dbName, std::string key)
{
    trace_call("get_prop_update_time", dbName, key);
    return time_column(*this, dbName, key, PROP_UTIME_COL);
}

// Changes existing rows only. Unlike root_update it does not create a missing key, and it also
// moves update_time, so a new description counts as an update of the property.
int QZMDB_Prop::set_prop_description(std::string dbName, std::string key, std::string desc)
{
    trace_call("set_prop_description", dbName, key);
    if (key_is_reserved(key)) {
        log_error(label("set_prop_description"), "cannot set description for the reserved key " + key);
        return CDB_DESCPROPSONLY;
    }
    SQLiteDB &q = qzmsql;
    std::string sql = std::string("UPDATE ") + TABLE + " SET description = " + q.sql_escape_quotes(desc) + ", " +
                      q.sql_literal("update_time", get_timestamp()) + " WHERE " + "key = " + q.sql_escape_quotes(key) + ";";
    int changes = 0;
    int st = perform_sql_cmd_prop(dbName, sql, &changes, 0);
    if (st != 0)
        return CDB_SQL_EXEC;
    // No row with this key was changed, so the description was not stored.
    if (changes <= 0) {
        log_error(label("set_prop_description"), "Failed to set description for property " + key);
        return CDB_SQL_UPDATE;
    }
    return CDB_OK;
}

// Private rows are left out by the query itself, secret keys afterwards and only when `filterKeys`
// is set. A failed select gives an empty list, the same as a store without public properties.
std::vector<std::string> QZMDB_Prop::list_custom_prop_keys(std::string dbName, bool filterKeys)
{
    log_trace("QZMDB_Prop::list_custom_prop_keys(): called [dbName=" + dbName + "]");
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "key", TBL_PROPS, "is_private = 0", "", &status, nullptr);
    if (status != 0)
        return {};
    std::vector<std::string> out;
    for (const auto &k : qzmsql.get_all_values(r, false, "")) {
        if (filterKeys && key_is_secret(k)) {
            log_trace("QZMDB_Prop::list_custom_keys(): skipping secret key " + k);
            continue;
        }
        out.push_back(k);
    }
    return out;
}

// Breaks text at blanks into lines of about 80 characters, each with one blank in front. `start`
// is where the current line begins and `cut` where it ends. An empty text gives a single blank.
std::string QZMDB_Prop::format_description_string(std::string desc)
{
    const size_t width = 80;
    const size_t npos = std::string::npos;
    std::string w;
    size_t start = 0;
    while (start != npos) {
        // Looks backwards from the width for the last blank. In a text of 100 characters with
        // blanks at 70 and 90, the first pass cuts at 70; the second starts there, finds 90, sees
        // no blank after it and writes the rest.
        size_t cut = desc.rfind(' ', start + width);
        // After the first line every line begins at its cut blank. With no
        // further blank within the width the word is longer than a line:
        // cut it at the width rather than stand still. The same holds for a
        // first line whose only blank within the width is its first
        // character: a cut there would never move on.
        if ((start > 0 && cut == npos) || (cut != npos && cut <= start)) {
            // What remains fits in one line, so it is written and the loop ends.
            if (start + width >= desc.size()) {
                w += " " + desc.substr(start);
                break;
            }
            // Characters remain beyond start + width here, so the cut lies inside the text and
            // ahead of `start`, and the loop moves on.
            cut = start + width;
        }
        // Looks for another blank after the cut. Without one the remainder is written as it is, so
        // a short text stays on one line instead of losing its last word to a second.
        size_t next = desc.find(' ', cut == npos ? 0 : cut + 1);
        if (next == npos) {
            w += " " + desc.substr(start);
            break;
        }
        w += " " + (cut == npos ? desc.substr(start) : desc.substr(start, cut - start)) + "\n";
        // When the first 80 characters have no blank but a later one exists, `cut` is still npos:
        // the whole text was written above, and this ends the loop. Otherwise the next line begins
        // at the blank itself.
        start = cut;
    }
    return w;
}

// An empty value is logged as an error but still returned, so the caller decides whether to print
// a line without it.
std::string QZMDB_Prop::generate_prop_line_value(std::string dbName, std::string key)
{
    std::string v = read_prop(dbName, key);
    if (v.empty())
        log_error(label("generate_prop_line"), "No value found for key '" + key + "' in the database");
    return v;
}

std::string QZMDB_Prop::generate_prop_line_description(std::string dbName, std::string key)
{
    std::string d = get_prop_description(dbName, key);
    // A row created without a description has NULL in that column, so both the empty text and the
    // NULL text are replaced.
    return (d.empty() || d == CDB_SQLITE_NULL) ? "<no description>" : d;
}

static std::string time_text(int t)
{
    // Negative stands for no time, the -1 of time_column; zero is still formatted as a time.
    return t < 0 ? PROP_TIME_UNKNOWN : timestr(static_cast<time_t>(t));
}

// Builds the listing with times and reference. LOG gives one line for each property, the other
// formats a block of several lines. A missing value does not stop it: the remaining fields are
// still printed.
std::string QZMDB_Prop::generate_prop_line_ts(std::string dbName, std::string key, prop_cli_format format,
                                              bool showDescription)
{
    std::string v = generate_prop_line_value(dbName, key);
    std::string c = time_text(get_prop_creation_time(dbName, key));
    std::string u = time_text(get_prop_update_time(dbName, key));
    std::string r = get_prop_reference(dbName, key);
    if (r.empty() || r == CDB_SQLITE_NULL)
        r = "<no reference>";
    std::ostringstream out;
    if (format == LOG) {
        // The width of 10 applies to the value alone, since setw lasts for one output. Longer
        // values are not cut; they push the rest to the right.
        out << std::left << std::setw(10) << v << " [C:" << c << ", U:" << u << ", R:" << r << "]";
        if (showDescription)
            out << " " << generate_prop_line_description(dbName, key);
        return out.str();
    }
    out << v << "\n" << "\n  Created     : " << c << "\n  Updated     : " << u << "\n  Reference   : " << r << "\n";
    if (showDescription) {
        // The wrapped text is split again at its line breaks so that the later lines can be
        // indented below the first.
        std::vector<std::string> pieces = tokenizer(format_description_string(generate_prop_line_description(dbName, key)), '\n');
        for (size_t i = 0; i < pieces.size(); i++)
            out << (i == 0 ? "  Description : " : std::string(14, ' ')) << pieces[i] << "\n";
    }
    return out.str();
}

// Gives the description without the value. LOG keeps it on one line; other formats wrap it and end
// with a line break.
std::string QZMDB_Prop::generate_prop_line_description_list(std::string dbName, std::string key,
                                                            prop_cli_format format)
{
    std::string d = generate_prop_line_description(dbName, key);
    if (format == LOG)
        return " " + d;
    return " " + format_description_string(d) + "\n";
}

std::string QZMDB_Prop::generate_prop_line_simple(std::string dbName, std::string key, prop_cli_format format,
                                                  bool showDescription)
{
    std::string v = generate_prop_line_value(dbName, key);
    // Without a value there is no output at all, not even a description.
    if (v.empty())
        return "";
    // Only SINGLE adds the description here; LIST and LOG with a description have already been
    // sent elsewhere by generate_prop_line.
    if (format == SINGLE && showDescription)
        v += "\n\nDescription :\n " + format_description_string(generate_prop_line_description(dbName, key)) + "\n";
    return v;
}

// Picks the layout, with times taking precedence: a call asking for both times and description
// goes to generate_prop_line_ts, which prints both. Without times, LIST or LOG with a description
// gives the description alone, and the remaining cases give the value.
std::string QZMDB_Prop::generate_prop_line(std::string dbName, std::string key, prop_cli_format format,
                                           bool showDescription, bool showTimestamp)
{
    if (showTimestamp)
        return generate_prop_line_ts(dbName, key, format, showDescription);
    if (showDescription && (format == LIST || format == LOG))
        return generate_prop_line_description_list(dbName, key, format);
    return generate_prop_line_simple(dbName, key, format, showDescription);
}

bool QZMDB_Prop::vanilla_status(std::string dbName)
{
    log_verbose(CDB_VERBOSE_MED, "Checking Vanilla Status ... ");
    // Read with private access, because make_vanilla stores the mark as a private row and a public
    // read would answer an empty string. A missing mark or a failed read counts as not vanilla.
    if (root_read(dbName, CDB_VANILLA_KEY, true) == "true") {
        log_verbose(CDB_VERBOSE_LOW, "Vanilla Status --> TRUE");
        return true;
    }
    log_verbose(CDB_VERBOSE_LOW, "Vanilla Status --> FALSE");
    return false;
}

// Sets the mark in three steps: look, write, look again. A database that already has the mark is
// left unwritten, so its update time does not move.
int QZMDB_Prop::make_vanilla(std::string dbName)
{
    log_verbose(CDB_VERBOSE_MED, "[make_vanilla]: Checking current vanilla status...");
    if (vanilla_status(dbName)) {
        log_verbose(CDB_VERBOSE_LOW, "[make_vanilla]: database is already vanilla");
        return CDB_OK;
    }
    log_verbose(CDB_VERBOSE_LOW, "[make_vanilla]: Setting vanilla status...");
    // root_update creates the row when the database has no mark yet. The last argument keeps it
    // private, out of list_custom_prop_keys and beyond public updates.
    int rc = root_update(dbName, CDB_VANILLA_KEY, "true", "", true);
    if (rc != 0) {
        log_error(label("make_vanilla"), "failed to set vanilla status");
        return rc;
    }
    log_verbose(CDB_VERBOSE_MED, "[make_vanilla]: Verifying vanilla status...");
    // A write that reported success is still read back, and CDB_NOTVAN is returned unless the
    // stored value reads as "true".
    if (!vanilla_status(dbName)) {
        log_error(label("make_vanilla"), "failed to verify vanilla status");
        return CDB_NOTVAN;
    }
    log_verbose(CDB_VERBOSE_LOW, "[make_vanilla]: Successfully set vanilla status");
    return CDB_OK;
}

}  // namespace qzmcdb
