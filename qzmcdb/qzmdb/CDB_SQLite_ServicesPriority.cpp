// A node's priority within a service, its custom start monitor, and the two
// priority listings of the command line.
//
// A start monitor is stored with "@" before every tag name, so that the
// reader can put the service and node in front of it ("@T1" of service web
// on node alpha reads "web-alpha-T1") and the names follow a rename of
// either without rewriting the row. Operators and the fibre-channel token
// stay as written.
#include <iostream>

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Utils.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

// Keeps the priority and start_monitor columns of the servers table, one row per service and
// server pair, and prints the stored priorities. Writers refuse bad names, add the services row,
// then let set_server_column update or insert the pair's row. Removers share clear_server_column,
// which afterwards lets _handle_service_param_remove decide whether the services row is still
// needed. Monitor text is checked and marked by _generate_custom_monitor_tag_value on its way in
// and expanded by _parse_custom_monitor_value on its way out. pair_cond is the condition these
// single-pair statements share; the server name goes through eq_nocase, the service name through
// eq.
static std::string pair_cond(const std::string &service, const std::string &server)
{
    return eq("service_name", service) + " AND " + eq_nocase("server_name", server);
}

std::string SQLite_Services::_read_server_priority_param(std::string dbName, std::string service,
                                                         std::string server)
{
    // Starts non-zero, so a select that never sets it counts as failed.
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "priority", TBL_SERVERS, pair_cond(service, server), "",
                                            &status, nullptr);
    // A failed select gives "", the same text an empty value would give, so the result alone does
    // not tell the two apart.
    return status == 0 ? qzmsql.get_first_value(r, false, "") : "";
}

// Sets one column of the pair's servers row, or inserts the row with that
// column alone; the row's other columns are kept.
static int set_server_column(SQLite_Services &s, const std::string &dbName, const std::string &service,
                             const std::string &server, const std::string &column, const std::string &value,
                             int *sqlRet)
{
    int changes = 0;
    // Column and value enter the SQL as they stand, so callers must pass a finished literal, such
    // as integer(pri) or text(stored).
    int rc = s._perform_sql_cmd_servers(dbName,
                                        "UPDATE servers SET " + column + " = " + value + " WHERE " +
                                            pair_cond(service, server) + ";",
                                        &changes, sqlRet);
    // SQLite counts a matched row as changed even when the new value equals the old one, so zero
    // changes means that the pair has no row yet. After an error nothing is inserted.
    if (rc != 0 || changes > 0)
        return rc;
    return s._perform_sql_cmd_servers(dbName,
                                      "INSERT INTO servers (service_name, server_name, " + column + ") VALUES ( " +
                                          text(service) + ", " + text(server) + ", " + value + " );",
                                      nullptr, sqlRet);
}

int SQLite_Services::_create_server_priority_param(std::string dbName, std::string service, std::string server,
                                                   int pri)
{
    const std::string origin = trace_of("_create_server_priority_param");
    // Both ends are allowed: 0 and 63 pass, -1 and 64 are refused before the database is touched.
    if (pri < 0 || pri > 63) {
        log_error(origin, "Priority value must be between 0 (highest priority) and 63 (lowest priority)");
        return CDB_VALOUTOFRANGE;
    }
    if (int rc = refuse_args("_create_server_priority_param", {{"service name", service}, {"server", server}}))
        return rc;
    // The servers row refers to the services row by foreign key, so the parent has to exist before
    // set_server_column may insert the child.
    int rc = _add_service_row(dbName, service);
    if (rc != 0)
        return rc;
    int sqlRet = 0;
    set_server_column(*this, dbName, service, server, "priority", integer(pri), &sqlRet);
    if (sqlRet != 0) {
        log_error(origin, "Failed to write priority value for server " + server + " in service " + service + " [" +
                              errstr(sqlRet) + "]");
        return CDB_SQL_WRITE;
    }
    return 0;
}

// Clears one column of the pair's row, keeping the row. 22 when the pair
// has no row: a clearing that found nothing did not do what was asked.
static int clear_server_column(SQLite_Services &s, const std::string &dbName, const std::string &service,
                               const std::string &server, const std::string &assignment, const char *method,
                               const std::string &what)
{
    // The method name is passed in so that the log shows the public caller and not this helper.
    if (int rc = refuse_args(method, {{"service name", service}, {"server", server}}))
        return rc;
    int changes = 0, sqlRet = 0;
    // The condition names the pair but not the column's present value: a row whose column is
    // already empty still counts as changed, and clearing it again succeeds.
    s._perform_sql_cmd_servers(dbName, "UPDATE servers SET " + assignment + " WHERE " + pair_cond(service, server) + ";",
                               &changes, &sqlRet);
    if (sqlRet != 0) {
        log_error(trace_of(method), "Failed to remove " + what + " value from server " + server + " in service " +
                                        service + " [" + errstr(sqlRet) + "]");
        return CDB_SQL_WRITE;
    }
    // The cleared servers row still names the service, so it is counted in
    // _handle_service_param_remove and holds the services row in place.
    if (changes > 0)
        return s._handle_service_param_remove(dbName, service);
    log_error(trace_of(method), "No changes made to database - The " + what + " value may not exist");
    return CDB_SQL_DELETE;
}

// The column goes back to NULL and not to 0, since 0 is the highest priority.
int SQLite_Services::_remove_server_priority_param(std::string dbName, std::string service, std::string server)
{
    return clear_server_column(*this, dbName, service, server, "priority = NULL", "_remove_server_priority_param",
                               "priority");
}

// All or nothing: one refused character in one word empties the whole list, so callers read an
// empty list as "not valid". "T1 AND T2" gives three words, "T1 & T2" gives none.
std::vector<std::string> SQLite_Services::_get_validated_monitor_tokens(std::string tag)
{
    const std::string origin = trace_of("_get_validated_monitor_tokens");
    if (tag.empty()) {
        log_error(origin, "Empty custom start monitor tag provided");
        return {};
    }
    log_trace(origin + ": Checking if " + tag + " is a valid start monitor");
    std::vector<std::string> words = tokenizer(tag, ' ');
    for (const std::string &w : words) {
        // Has to come before the character test, which refuses the '%' and '_' that the traced
        // token carries. The whole word must match; a token with a parenthesis attached goes on to
        // the test.
        if (w == CDB_FC_MONITOR_TAG) {
            log_trace(origin + ": Detected %_FCDEV_MONITOR - skipping value");
            continue;
        }
        for (char c : w) {
            // '@' is refused because it is the mark added for storage; one typed by the operator
            // would be expanded by the reader. '-' is refused too, so an expanded name such as
            // "web-alpha-T1" cannot be written back: the input is the bare "T1".
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '(' ||
                      c == ')';
            if (!ok) {
                log_error(origin, std::string("Found invalid character '") + c + "' in custom start monitor");
                log_trace(origin + ": Monitor is invalid - returning empty list");
                return {};
            }
        }
    }
    log_trace(origin + ": Monitor is valid - returning tags");
    return words;
}

// Matches whole words in upper case; a lower-case "or" counts as a tag name and gets the "@".
static bool is_monitor_operator(const std::string &w)
{
    return w == "OR" || w == "AND" || w == "XOR" || w == "EOR" || w == "NOT";
}

// "(T1 OR T2) AND T3" is stored as "(@T1 OR @T2) AND @T3". A refused tag leaves no words to join,
// and the writer takes the resulting "" as the refusal.
std::string SQLite_Services::_generate_custom_monitor_tag_value(std::string tag)
{
    std::vector<std::string> words = _get_validated_monitor_tokens(tag);
    for (std::string &w : words) {
        if (is_monitor_operator(w) || w == CDB_FC_MONITOR_TAG || w.find_first_of("%_") != std::string::npos)
            continue;
        // The mark goes behind leading parentheses, so that it touches the name: "((T1" becomes
        // "((@T1". A word made of parentheses alone has no name and stays as it is.
        size_t at = w.find_first_not_of("()");
        if (at != std::string::npos)
            w.insert(at, "@");
    }
    return stringify_vector(words, " ");
}

// Undoes the storage form for one pair: for service web on node alpha, "@T1 AND @true" becomes
// "web-alpha-T1 AND TRUE". Text without '@', the empty text included, comes back unchanged.
std::string SQLite_Services::_parse_custom_monitor_value(std::string service, std::string server, std::string tag)
{
    const std::string prefix = service + "-" + server + "-";
    size_t pos = tag.find('@');
    while (pos != std::string::npos) {
        std::string word = upperStr(substr_word(tag, pos + 1));
        std::string put;
        size_t len;
        // TRUE and FALSE are constants and not tags, so they get no prefix. Mark and word are
        // replaced together, in upper case: for "@true" that is 1 + 4 = 5 characters.
        if (word == "TRUE" || word == "FALSE") {
            put = word;
            len = 1 + word.size();
        } else {
            // Just the '@' is replaced; the tag name behind it stays and completes the prefix.
            put = prefix;
            len = 1;
        }
        tag.replace(pos, len, put);
        // Goes on behind the inserted text. Searching from pos again would find an '@' inside a
        // service or server name and expand it over and over.
        pos = tag.find('@', pos + put.size());
    }
    return tag;
}

std::string SQLite_Services::_read_server_start_monitor_param(std::string dbName, std::string service,
                                                              std::string server)
{
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "start_monitor", TBL_SERVERS, pair_cond(service, server), "",
                                            &status, nullptr);
    std::string stored = status == 0 ? qzmsql.get_first_value(r, false, "") : "";
    // The names are those of the request, not of the row; after a failed select the empty text
    // passes through unchanged.
    return _parse_custom_monitor_value(service, server, stored);
}

int SQLite_Services::_create_server_start_monitor_param(std::string dbName, std::string service,
                                                        std::string server, std::string value)
{
    const std::string origin = trace_of("_create_server_start_monitor_param");
    // Names and monitor are both checked before _add_service_row, so a refused call leaves no new
    // services row behind.
    if (int rc = refuse_args("_create_server_start_monitor_param", {{"service name", service}, {"server", server}}))
        return rc;
    // A refused monitor keeps the stored one: storing "" would silently
    // drop the node's start condition.
    std::string stored = _generate_custom_monitor_tag_value(value);
    // An empty result stands for a refusal, and the raw value tells which: nothing but spaces is
    // an empty string, anything else held a refused character.
    if (stored.empty())
        return cdblog.set_err(value.find_first_not_of(' ') == std::string::npos ? CDB_EMPTY_STRING : CDB_INVALIDCHAR);
    int rc = _add_service_row(dbName, service);
    if (rc != 0)
        return rc;
    int sqlRet = 0;
    set_server_column(*this, dbName, service, server, "start_monitor", text(stored), &sqlRet);
    if (sqlRet != 0) {
        log_error(origin, "Failed to write start monitor value for server " + server + " in service " + service +
                              " [" + errstr(sqlRet) + "]");
        return CDB_SQL_WRITE;
    }
    return 0;
}

int SQLite_Services::_remove_server_start_monitor_param(std::string dbName, std::string service,
                                                        std::string server)
{
    // Stores an empty text where the priority remover stores NULL; the reader returns "" for it,
    // as there is no '@' to expand.
    return clear_server_column(*this, dbName, service, server, "start_monitor = ''",
                               "_remove_server_start_monitor_param", "start monitor");
}

// Prints one "server : priority" line per row. A service that is unknown and one that has no
// servers end in different codes.
int SQLite_Services::list_server_priorities_cli(std::string dbName, std::string service)
{
    const std::string origin = trace_of("list_server_priorities_cli");
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "server_name,priority", TBL_SERVERS, eq("service_name", service),
                                            "", &status, nullptr);
    // A database without servers has no rows to list, like a service
    // without nodes.
    if (status != 0 && file_exists(dbName) && qzmsql.table_exists(dbName, "servers") != 0) {
        log_trace(origin + ": SQLite command failed - [" + errstr(status) + "]");
        return CDB_SQL_EXEC;
    }
    if (r.empty()) {
        // The check logs an unknown service itself, so only the code is returned here. A known
        // service without rows gets its own message and CDB_NOSERVER.
        if (!_check_service_node_exists(dbName, service, "", true))
            return CDB_NOSERVICE;
        log_error(origin, "No configured server(s) found for service " + service);
        return CDB_NOSERVER;
    }
    // Each cell is a pair with the value at [1], and the cells follow the order of the select:
    // server_name, then priority.
    for (const auto &row : r)
        if (row.size() == 2)
            std::cout << row[0][1] << " : " << row[1][1] << "\n";
    std::cout.flush();
    return 0;
}

int SQLite_Services::list_service_priorities_cli(std::string dbName)
{
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "name,priority", TBL_SERVICES, "", "", &status, nullptr);
    if (status != 0) {
        // A database without services is an empty listing, not a failure.
        if (!file_exists(dbName) || qzmsql.table_exists(dbName, "services") == 0)
            return 0;
        log_trace(trace_of("list_service_priorities_cli") + ": SQLite command failed - [" + errstr(status) + "]");
        return CDB_SQL_EXEC;
    }
    for (const auto &row : r) {
        if (row.size() != 2)
            continue;
        // A service without a priority shows "-", which keeps it apart from priority 0.
        std::string priority = row[1][1].empty() ? "-" : row[1][1];
        std::string vip = read_primary_vip(dbName, row[0][1], false);
        // An address that could not be read is no service without one.
        if (int e = cdblog.get_err(); SQLiteDB::is_read_failure(e)) {
            log_error(trace_of("list_service_priorities_cli"), "Cannot read the database '" + dbName + "' [" +
                                                                  cdb_error_string(e) + "]");
            return e;
        }
        std::cout << row[0][1] << " [" << vip << "] : " << priority << "\n";
    }
    std::cout.flush();
    return 0;
}

}  // namespace qzmcdb
