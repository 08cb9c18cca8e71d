// One-shot import of a database in the previous version's layout.
//
// The old tables are read with five queries; everything written goes
// through the library's own stores and facades into "<db>.tmp", which then
// takes the place of the selected database. The import holds the lock of
// node rename and deletion, so that neither changes a file about to be
// replaced. The folder may be writable by others: "<db>.tmp" is made anew
// (whatever is at that name is removed, never followed), and only the file
// this import made is renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"
#include "cdb_log.h"

namespace qzmcdb {

// Converts five old tables row by row into a new database file, then swaps that file in and lists
// its custom properties in a text file. Each table step loads its rows as column-to-text maps,
// checks names and numbers, and hands the values to the same facades the configuration file reader
// uses. The steps share no state but the file they write, and the first non-zero code stops the
// run before the live database is touched. Server rows refer to services, so they are handled
// after the service rows.
static const char *const IMPORT = "QZMDB_Config::import_sqlite_database()";
static const char *const APPLY = "QZMDB_Config::apply_sqlite_database()";

using Row = std::map<std::string, std::string>;

// The rows of one old table, each as column -> value; 0, 29 for a failed
// query, 55 for a malformed result.
static int read_old_table(const std::string &inputDB, const char *table, const std::string &statement,
                          std::vector<Row> *rows)
{
    // The table name is part of the reported origin, so one helper serves five tables and the log
    // still tells which one failed.
    const std::string origin = std::string("QZMCDB_Config::import_sqlite_database_") + table + "()";
    // Starting from an error status sends a missing input file down the same branch as a failed
    // query: the query is skipped, status keeps SQLITE_CANTOPEN, and the caller gets CDB_SQL_EXEC.
    int status = SQLITE_CANTOPEN;
    qzmSQLVec r = file_exists(inputDB) ? qzmsql.exec_sql_query(inputDB, statement, &status, nullptr) : qzmSQLVec{};
    if (status != 0) {
        log_error(origin, std::string("Failed to obtain ") + table + " entries from database " + inputDB);
        return CDB_SQL_EXEC;
    }
    for (const auto &row : r) {
        Row m;
        for (const auto &pair : row) {
            // Each cell must be a column and value pair, since both indexes are used below. Rows
            // before a malformed one are already in *rows, so a caller must drop them on a
            // non-zero result.
            if (pair.size() != 2) {
                log_error(origin, std::string("Unexpected format returned from ") + table + " request");
                return CDB_INVALIDTOKENS;
            }
            m[pair[0]] = pair[1];
        }
        rows->push_back(std::move(m));
    }
    return 0;
}

// A column the old table lacks reads as "", just like an empty cell, so a missing column raises no
// error here. Callers that need a value test for empty themselves.
static std::string field(const Row &row, const char *column)
{
    auto it = row.find(column);
    return it == row.end() ? "" : it->second;
}

// A number of an old row, taken whole as the daemon reads it: 0 and *out,
// or 52 with the row named ("30x" is no 30, "0x200" is 512).
static int old_number(const char *origin, const std::string &what, const std::string &value, int *out)
{
    // config_int leaves *out alone when it refuses a word, and it also refuses numbers outside the
    // range of int, so *out may be used only after a 0 result.
    if (config_int(value, out))
        return 0;
    log_error(origin, "The " + what + " '" + value + "' is no number");
    return CDB_STRTOINTFAIL;
}

// Every row passes the checks of a configuration file line: bounds, number spelling and the
// three-part or two-part settings. A key missing from that table gives CDB_VALNOTFOUND, which ends
// the import here, while the file reader takes it as a sign to try other kinds of line.
int QZMDB_Config::import_sqlite_database_global(std::string outputDB, std::string inputDB)
{
    std::vector<Row> rows;
    if (int rc = read_old_table(inputDB, "global", "SELECT * FROM global", &rows))
        return rc;
    for (const Row &row : rows)
        if (int rc = config_to_db_global(outputDB, field(row, "key"), field(row, "value"), nullptr))
            return rc;
    return 0;
}

// Maps each old heartbeat row to one call of config_to_db_heartbeat. A plain NET row counts as
// IPv4, and a type outside the five names ends the import with CDB_HBT_TYPE before anything of
// that row is stored.
int QZMDB_Config::import_sqlite_database_machine(std::string outputDB, std::string inputDB)
{
    std::vector<Row> rows;
    if (int rc = read_old_table(inputDB, "machine", "SELECT * FROM machine", &rows))
        return rc;
    for (const Row &row : rows) {
        std::string type = field(row, "type"), via = field(row, "via");
        int hbt;
        if (type == "NET" || type == "NET_4")
            hbt = HBT_NET4;
        else if (type == "NET_6")
            hbt = HBT_NET6;
        else if (type == "SERIAL")
            hbt = HBT_SERIAL;
        else if (type == "DISC")
            hbt = HBT_DISC;
        else
            return CDB_HBT_TYPE;
        // The node names keep the rule every other path keeps.
        for (const char *column : {"source", "destination"})
            if (int rc = check_node_name(field(row, column), "QZMCDB_Config::import_sqlite_database_machine()"))
                return rc;
        // For network and serial rows the column is the path as it stands. A disc row that splits
        // into exactly three parts carries its blocks too: "/dev/sda", "1" and "2" give that path,
        // read block 1 and write block 2.
        std::string path = via;
        int readBlock = 0, writeBlock = 0;
        if (hbt == HBT_DISC && !via.empty()) {
            std::vector<std::string> parts = tokenize_disc_hb_path(via);
            if (parts.size() == 3) {
                path = parts[0];
                const char *origin = "QZMCDB_Config::import_sqlite_database_machine()";
                const std::string what = "disc heartbeat block of " + field(row, "source") + " to " +
                                         field(row, "destination");
                if (int rc = old_number(origin, what, parts[1], &readBlock))
                    return rc;
                if (int rc = old_number(origin, what, parts[2], &writeBlock))
                    return rc;
            }
        }
        // A heartbeat the store refuses (named by it) fails the import:
        // the new database would lack it.
        unsigned refused = 0;
        // This call returns 0 even when the store refuses the heartbeat or the destination is
        // empty. The counter is the only sign of it, so the return value is not looked at.
        config_to_db_heartbeat(outputDB, hbt, field(row, "source"), field(row, "destination"), path, readBlock,
                               writeBlock, field(row, "tag"), &refused);
        if (refused != 0)
            return cdblog.get_err() != 0 ? cdblog.get_err() : CDB_SQL_WRITE;
    }
    return 0;
}

// The slots are service, pool, GUID and mount point, in the order create_additional_pool takes
// them. The mount point stays empty until a POOLMOUNT row fills it.
std::vector<std::string> QZMDB_Config::make_pool_cache_object(std::string svcStr, std::string poolStr,
                                                              std::string guidStr)
{
    return {svcStr, poolStr, guidStr, ""};
}

// The query's sort order is part of the logic: for one key, "POOL" sorts before "POOLMOUNT", so a
// pool is cached before its mount point arrives. The type is tested before the key, so a POOL row
// is a pool whatever its key says. A row that matches no branch leaves rc at 0 and is passed over.
int QZMDB_Config::import_sqlite_database_service(std::string outputDB, std::string inputDB)
{
    const char *origin = "QZMCDB_Config::import_sqlite_database_service()";
    std::vector<Row> rows;
    if (int rc = read_old_table(inputDB, "service", "SELECT * FROM service ORDER BY key, type ASC", &rows))
        return rc;
    QZMDB_Services &f = qzmdb_services;
    std::vector<std::vector<std::string>> poolCache;
    for (const Row &row : rows) {
        std::string name = field(row, "name"), type = field(row, "type"), key = field(row, "key"),
                    value = field(row, "value");
        if (name.empty()) {
            log_error(origin, "No service name found in imported service entry");
            return CDB_NOSERVICE;
        }
        int rc = 0;
        if (type == "POOL") {
            poolCache.push_back(make_pool_cache_object(name, key, value));
        } else if (type == "POOLMOUNT") {
            if (poolCache.empty()) {
                log_error(origin, "No cached additional pool entries detected for mount point link");
                return CDB_VALIDFAIL;
            }
            // A mount point may only complete the pool cached last, and both service and pool name
            // must agree. Without this test a stray row would give its mount point to another
            // pool.
            if (poolCache.back()[0] != name || poolCache.back()[1] != key) {
                log_error(origin, "Failed to validate cached additional pool entry against detected pool mount point");
                return CDB_VALIDFAIL;
            }
            poolCache.back()[3] = value;
        } else if (type == "RESERVATION") {
            rc = f.create_reservation_drive(outputDB, name, value);
        } else if (type == "GUID") {
            // A row of this type fills a gap only: a GUID the service already has stays. The
            // branch for the key GUID calls the update instead.
            if (f.read_service_guid(outputDB, name).empty())
                rc = f.create_service_guid(outputDB, name, value);
        } else if (key == "DESCRIPTION") {
            rc = f.create_service_desc(outputDB, name, value);
        } else if (key == "OPTION") {
            rc = f.create_service_option(outputDB, name, value);
        } else if (key == "GUID") {
            rc = f.update_service_guid(outputDB, name, value);
        } else if (key == "RUNTIMEOUT") {
            // The text is converted before the store is called, so a bad number ends the import
            // with the service named and no timeout written. The same pattern serves INITIMEOUT
            // and PRIORITY.
            int n = 0;
            rc = old_number(origin, "RUNTIMEOUT of service " + name, value, &n);
            if (rc == 0)
                rc = f.create_service_runtimeout(outputDB, name, n);
        } else if (key == "INITIMEOUT") {
            int n = 0;
            rc = old_number(origin, "INITIMEOUT of service " + name, value, &n);
            if (rc == 0)
                rc = f.create_service_initimeout(outputDB, name, n);
        } else if (key == "PRIORITY") {
            int n = 0;
            rc = old_number(origin, "PRIORITY of service " + name, value, &n);
            if (rc == 0)
                rc = f.set_service_priority(outputDB, name, n);
        } else if (key == "MOUNT_POINT") {
            rc = f.create_service_mount_point(outputDB, name, value);
        }
        if (rc != 0)
            return rc;
    }
    // Pools are written only after the last row, because a cached entry is complete only once its
    // mount point row has been seen. A pool without one is created with an empty mount point.
    for (const auto &p : poolCache)
        if (int rc = f.create_additional_pool(outputDB, p[0], p[1], p[2], p[3]))
            return rc;
    return 0;
}

int QZMDB_Config::import_sqlite_database_server(std::string outputDB, std::string inputDB)
{
    std::vector<Row> rows;
    if (int rc = read_old_table(inputDB, "server", "SELECT * FROM server", &rows))
        return rc;
    QZMDB_Services &f = qzmdb_services;
    for (const Row &row : rows) {
        std::string service = field(row, "service"), key = field(row, "key"), value = field(row, "value"),
                    server = field(row, "server"), vip = field(row, "vip"), netmask = field(row, "netmask");
        log_verbose(CDB_VERBOSE_LOW, "=== Importing service entry to database ===");
        log_verbose(CDB_VERBOSE_LOW, " Service  : " + service);
        log_verbose(CDB_VERBOSE_LOW, " Key      : " + key);
        log_verbose(CDB_VERBOSE_LOW, " Value    : " + value);
        log_verbose(CDB_VERBOSE_LOW, " Server   : " + server);
        log_verbose(CDB_VERBOSE_LOW, " Vip      : " + vip);
        log_verbose(CDB_VERBOSE_LOW, " Netmask  : " + netmask);
        log_verbose(CDB_VERBOSE_LOW, "----\n");
        if (service.empty()) {
            log_error("QZMCDB_Config::import_sqlite_database_server()", "No service name found in imported server entry");
            return CDB_NOSERVICE;
        }
        const char *origin = "QZMCDB_Config::import_sqlite_database_server()";
        // Only these two kinds of row add an address for a node, so only they need the name and
        // instance checks. Both run before add_vip_to_service, so a refused row stores no address.
        if (key == "IPDEVICE" || key == "EXTRA_IPDEVICE") {
            if (int rc = check_node_name(server, origin))
                return rc;
            if (int rc = check_new_instance(outputDB, service, server, origin))
                return rc;
        }
        int rc = 0;
        if (key == "IPDEVICE") {
            // For address rows the value column holds the interface. The last argument is the IPv6
            // flag, the same one the file reader passes.
            rc = f.add_vip_to_service(outputDB, service, vip, value, server, netmask, false);
            // The address must be stored before it can be named primary, so a failed add skips
            // this. With several IPDEVICE rows for one service, the address of the last row ends
            // up as primary.
            if (rc == 0)
                rc = f.set_primary_vip(outputDB, service, vip);
        } else if (key == "EXTRA_IPDEVICE") {
            rc = f.add_vip_to_service(outputDB, service, vip, value, server, netmask, false);
        } else if (key == "PRIORITY") {
            int n = 0;
            rc = old_number("QZMCDB_Config::import_sqlite_database_server()",
                            "PRIORITY of server " + server + " in service " + service, value, &n);
            if (rc == 0)
                rc = f.set_server_priority(outputDB, service, server, n);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Three keys are not plain properties and go to their own facades. Only an unreadable table or an
// empty key fails this step, unlike the other four, where a refused value stops the import.
int QZMDB_Config::import_sqlite_database_properties(std::string outputDB, std::string inputDB)
{
    std::vector<Row> rows;
    if (int rc = read_old_table(inputDB, "properties", "SELECT * FROM properties", &rows))
        return rc;
    for (const Row &row : rows) {
        std::string key = field(row, "key"), value = field(row, "value"), desc = field(row, "desc");
        log_verbose(CDB_VERBOSE_LOW, " Key          : " + key);
        log_verbose(CDB_VERBOSE_LOW, " Value        : " + value);
        log_verbose(CDB_VERBOSE_LOW, " Description  : " + desc);
        log_verbose(CDB_VERBOSE_LOW, " ----\n");
        if (key.empty()) {
            log_error("QZMCDB_Config::import_sqlite_database_properties()", "Empty key obtained from properties request");
            return CDB_EMPTY_STRING;
        }
        // A row the stores refuse is reported there and left out.
        if (key == "HEADER_COMMENT") {
            create_header_comment(outputDB, value);
        } else if (key == "SINGLE_NODE") {
            qzmdb_heartbeats.create_machine_name(outputDB, value);
        } else if (key == "VANILLA") {
            // A value other than "true" does nothing, and the key is not stored as a property
            // either.
            if (value == "true")
                qzmdb_prop.make_vanilla(outputDB);
        } else if (qzmdb_prop.create_prop(outputDB, key, value, "") == 0 && !desc.empty()) {
            // The description is set only after create_prop has succeeded, since it belongs to an
            // existing property.
            qzmdb_prop.set_prop_description(outputDB, key, desc);
        }
    }
    return 0;
}

// Expects tmpDB beside outputDB, so that the final rename stays within one file system and
// replaces the database in a single step. It takes no lock itself; import_sqlite_database holds it
// around the call.
int QZMDB_Config::apply_sqlite_database(std::string outputDB, std::string tmpDB)
{
    if (outputDB.empty()) {
        log_error(APPLY, "No output database name provided");
        return CDB_EMPTY_STRING;
    }
    if (tmpDB.empty()) {
        log_error(APPLY, "No input database file provided");
        return CDB_EMPTY_STRING;
    }
    struct stat made;
    // lstat looks at the name itself. With stat, a link to a regular file would pass the file type
    // test below.
    if (::lstat(tmpDB.c_str(), &made) != 0) {
        log_error(APPLY, "No import file found in the same directory as '" + outputDB + "'");
        return CDB_FILE_NOTFOUND;
    }
    // A link renamed over the database would make the database whatever it
    // points to.
    if (!S_ISREG(made.st_mode)) {
        log_error(APPLY, "The import file '" + tmpDB + "' is not a regular file");
        return CDB_FILE_RENAME;
    }
    // On a first import there is no database to archive, and the new file is simply renamed into
    // place.
    if (file_exists(outputDB)) {
        log_verbose(CDB_VERBOSE_LOW, "Database '" + outputDB + "'' already exists - archiving file");
        // "<db>.old" is made beside "<db>" without moving it away: a link
        // renamed into place. The database path is never empty, and any
        // failure up to the last rename leaves it as it was.
        std::string old = outputDB + ".old", link = outputDB + ".old.new";
        ::unlink(link.c_str());
        // link() fails if its target name exists, hence the unlink just before. For "a.db" the
        // second name "a.db.old.new" is renamed to "a.db.old", replacing an earlier archive, so
        // only one older generation is kept.
        if (::link(outputDB.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), old.c_str()) != 0) {
            // The error text is taken before the cleanup, because the unlink may change errno.
            std::string err = std::strerror(errno);
            ::unlink(link.c_str());
            log_error(APPLY, "Failed to rename file: " + err);
            return CDB_FILE_RENAME;
        }
        log_verbose(CDB_VERBOSE_MED, "Successfully moved file '" + outputDB + "' to '" + old + "'");
    }
    if (::rename(tmpDB.c_str(), outputDB.c_str()) != 0) {
        log_error(APPLY, "Failed to apply database file: " + std::string(std::strerror(errno)));
        return CDB_FILE_RENAME;
    }
    log_verbose(CDB_VERBOSE_MED, "Successfully applied new database file");
    return 0;
}

// Despite the name no hash is computed: each custom property becomes a line such as
// "key#value#description", and an empty description leaves the trailing "#".
int QZMDB_Config::make_hash_file(std::string dbName, std::string outputFile)
{
    const char *origin = "QZMDB_Config::make_hash_file()";
    std::vector<std::string> lines;
    for (const std::string &key : qzmdb_prop.list_custom_prop_keys(dbName, true))
        lines.push_back(key + "#" + qzmdb_prop.read_prop(dbName, key) + "#" + qzmdb_prop.get_prop_description(dbName, key));
    // Sorting makes the text depend on the properties alone, not on the order in which the store
    // lists them, so two listings can be compared directly.
    std::sort(lines.begin(), lines.end());
    log_verbose(CDB_VERBOSE_MED, "Found " + std::to_string(lines.size()) + " properties");
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    // Written under a fresh name beside its final one and renamed over it:
    // a reader never sees half a listing, and a name planted in a shared
    // working folder is never followed.
    bool made = false;
    // The flag tells the two failures apart: an error while it is still false means the new file
    // was never made, and one after that is reported as a failed close.
    if (int err = replace_file_text(outputFile, text, 0666, &made)) {
        if (!made) {
            log_error(origin, "Failed to open file for writing: " + std::string(std::strerror(err)));
            return CDB_FILE_OPEN;
        }
        log_error(origin, "File did not close successfully" + std::string(std::strerror(err)));
        return CDB_FILE_CLOSE;
    }
    return 0;
}

int QZMDB_Config::import_sqlite_database(std::string outputDB, std::string inputDB)
{
    std::string tmpDB = outputDB + ".tmp";
    // Declared before the descriptor's closer, so it is destroyed after it, and the lock covers
    // everything up to the return, the property listing included.
    SnapshotLock lock(outputDB);
    if (!lock.held())
        return CDB_FILE_OPEN;
    struct stat st;
    // lstat also sees a dangling link, which would otherwise make the exclusive open below fail.
    // Any failure of lstat is taken as nothing to remove, and the open then decides.
    if (::lstat(tmpDB.c_str(), &st) == 0) {
        log_verbose(CDB_VERBOSE_LOW, "Target database '" + tmpDB + "'' already exists - removing file");
        if (::unlink(tmpDB.c_str()) != 0) {
            log_error(IMPORT, "Failed to remove file: " + std::string(std::strerror(errno)));
            return CDB_FILE_REMOVE;
        }
        log_verbose(CDB_VERBOSE_MED, "Successfully removed file '" + tmpDB + "'");
    }
    // O_EXCL makes the call fail if the name has come back since the unlink, instead of opening a
    // file somebody else made. A rename keeps the mode, so 0600 matters for the finished database
    // too.
    int fd = ::open(tmpDB.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error(IMPORT, "Failed to create file '" + tmpDB + "': " + std::strerror(errno));
        return CDB_FILE_OPEN;
    }
    // Device and inode identify the file for the later comparison. The descriptor stays open
    // meanwhile, so the inode cannot be freed and given to another file.
    struct stat mine;
    ::fstat(fd, &mine);
    // Still the file made above, and something written into it: a file
    // swapped in meanwhile is never put in the database's place, and a
    // conversion that wrote nothing leaves nothing (and nothing to apply).
    auto written = [&]() {
        struct stat now, held;
        bool same = ::lstat(tmpDB.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
        // The size is read through the descriptor, so it is that of the file made here, whatever
        // the path now names.
        bool some = ::fstat(fd, &held) == 0 && held.st_size > 0;
        if (same && !some)
            ::unlink(tmpDB.c_str());
        // 1 means the same file with content, 0 the same file but empty and now removed, and -1
        // that the path is gone or names another file.
        return same ? (some ? 1 : 0) : -1;
    };
    // Closes the descriptor on every return. It must not happen earlier: closing any descriptor of
    // a file drops the process's POSIX locks on it, which SQLite relies on under Unix while the
    // steps write.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    int (QZMDB_Config::*steps[])(std::string, std::string) = {
        &QZMDB_Config::import_sqlite_database_global, &QZMDB_Config::import_sqlite_database_machine,
        &QZMDB_Config::import_sqlite_database_service, &QZMDB_Config::import_sqlite_database_server,
        &QZMDB_Config::import_sqlite_database_properties};
    for (auto step : steps) {
        // The steps get the temporary file as their output database, so a failure in any of them
        // leaves the live one as it was.
        int rc = (this->*step)(tmpDB, inputDB);
        if (rc != 0) {
            // Called only for its cleanup: an empty temporary file is removed, while one with
            // content stays until the next import unlinks it.
            written();
            log_error(IMPORT, "!!! FAILED TO IMPORT DATABASE !!!");
            // Records the step's code as the last result as well, since facade calls on the way
            // may have left another one.
            return cdblog.set_err(rc);
        }
    }
    // Only a swapped or vanished file stops here. If all five old tables are empty, nothing is
    // written, the size is 0 and the file is removed, so apply_sqlite_database finds no import
    // file and returns CDB_FILE_NOTFOUND.
    if (written() < 0) {
        log_error(APPLY, "The import file '" + tmpDB + "' was replaced during the import");
        log_error(IMPORT, "!!! FAILED TO APPLY DATABASE !!!");
        return cdblog.set_err(CDB_FILE_RENAME);
    }
    int rc = apply_sqlite_database(outputDB, tmpDB);
    if (rc != 0) {
        log_error(IMPORT, "!!! FAILED TO APPLY DATABASE !!!");
        return cdblog.set_err(rc);
    }
    // Reads the properties back from the database now in place and writes to the current working
    // directory. A failure here returns an error although the new database has already been
    // applied.
    rc = make_hash_file(outputDB, "cdb-hash.txt");
    if (rc != 0) {
        log_error(IMPORT, "!!! FAILED TO GENERATE HASH FILE !!!");
        return cdblog.set_err(rc);
    }
    return 0;
}

}  // namespace qzmcdb
