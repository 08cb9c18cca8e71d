// QZMDB_Config: the daemon's configuration file written from the database,
// the database resets, node rename and deletion, the header comment and the
// snapshot wrappers.
//
// The configuration text goes to the stream the caller passes; make_config
// writes it to a temporary file beside the target and renames it over the
// target only when the whole text was generated, so a failure keeps the
// previous file as it was. A store read that fails ends the generation with
// its code, and no value that would break a line of the file (line feed,
// carriage return, NUL, or a double quote inside quotes) is ever written:
// the generation ends with CDB_INVALIDCHAR (35) instead. Results are
// cdb_error_enum codes unless a value is named.
#ifndef QZMCDB_QZMDB_CONFIG_H
#define QZMCDB_QZMDB_CONFIG_H

#include <ostream>
#include <string>
#include <vector>

namespace qzmcdb {

class ConfigWriter;

class QZMDB_Config {
public:
    // --- snapshots: 0, 24 busy, 26 a file did not open, 31 otherwise ----
    int create_sql_snapshot(std::string dbName, std::string snapshotName);
    int restore_sql_snapshot(std::string dbName, std::string snapshotName, bool cleanup = false);
    int delete_sql_snapshot(std::string snapshotName);

    // --- the configuration file -----------------------------------------
    // The whole text to `out`: 0; 13 when there is no database file (nothing
    // written); a failed read's code (24, 26, 29, 30); 35 or 55 when a
    // service or value could not be written (the rest is written); 51 when
    // the daemon's own checks refuse the finished text (nothing written,
    // their messages and the lines they name reported).
    int config_preview(std::ostream &out, std::string dbName, bool genMonTags = false, bool usePrimary = false);
    // The same onto standard output: the form scripts call (the Python
    // module has no stream of its own to hand in).
    int config_preview(std::string dbName, bool genMonTags = false, bool usePrimary = false);
    // The text (or the bootstrap text) into cfgPath, atomically: 0; 14 when
    // the file cannot be created; 12 when it cannot be completed; or the
    // generation's code. The previous file survives every failure.
    int make_config(std::string dbName, std::string cfgPath = "config", bool bootstrap = false,
                    bool monitorTags = false, bool usePrimary = false);

    // --- the configuration file read into the database -------------------
    // Every known line is stored at once, into whatever the database holds;
    // failed lines are counted and reported and the reading goes on. 0, 1
    // when any line failed, 14 when the file does not open, -1 when the
    // path is no regular file.
    int config_to_db(std::string cfgPath, std::string dbName);
    // One global keyword: the store's result, 33 for an empty key or value,
    // 40 for a key that is no global keyword, 52 for a malformed number.
    int config_to_db_global(std::string dbName, std::string keyStr, std::string valStr, unsigned *errCnt);
    // One heartbeat; a failed store adds one to *errCnt. Always 0.
    int config_to_db_heartbeat(std::string dbName, int hbtType, std::string srcHbtStr, std::string dstHbtStr,
                               std::string pathStr, int readBlock, int writeBlock, std::string tagStr,
                               unsigned *errCnt);

    // --- import of a previous-version database ------------------------------
    // Converts the old database's five tables into "<outputDB>.tmp" through
    // the library's own stores, puts it in the place of outputDB (the file
    // that was there becomes "<outputDB>.old") and writes the sorted custom
    // property listing "cdb-hash.txt" into the working directory. Until the
    // apply, a failure leaves outputDB as it was.
    int import_sqlite_database(std::string outputDB, std::string inputDB);
    int import_sqlite_database_global(std::string outputDB, std::string inputDB);
    int import_sqlite_database_machine(std::string outputDB, std::string inputDB);
    int import_sqlite_database_service(std::string outputDB, std::string inputDB);
    int import_sqlite_database_server(std::string outputDB, std::string inputDB);
    int import_sqlite_database_properties(std::string outputDB, std::string inputDB);
    // Never leaves outputDB missing: on any failure it is as it was.
    int apply_sqlite_database(std::string outputDB, std::string tmpDB);
    // "<key>#<value>#<description>" per public, non-secret property, sorted.
    int make_hash_file(std::string dbName, std::string outputFile);
    std::vector<std::string> make_pool_cache_object(std::string svcStr, std::string poolStr, std::string guidStr);

    // --- resets, node rename and deletion (database type checked) ------
    int reset_config_db(std::string dbName);
    int reset_qzm_cluster(std::string dbName);
    // The last result code after the change: 0, or why it did not happen.
    int rename_cluster_node(std::string dbName, std::string oldNode, std::string newNode,
                            std::vector<std::vector<std::string>> privHbts = {});
    int delete_cluster_node(std::string dbName, std::string node);

    // --- the header comment (private property HEADER_COMMENT) ----------
    int create_header_comment(std::string dbName, std::string comment);
    std::string read_header_comment(std::string dbName);
    int update_header_comment(std::string dbName, std::string comment);
    int delete_header_comment(std::string dbName);

private:
    int _handle_snapshot_response(int res);
    // config_preview without the daemon's check of the finished text.
    int generate_config(std::ostream &out, std::string dbName, bool genMonTags, bool usePrimary);
    void print_global_section(ConfigWriter &w, const std::string &dbName);
    void print_machine_heartbeats(ConfigWriter &w, const std::string &dbName, const std::string &srcHost,
                                  const std::string &srcIP);
    void print_config_line(ConfigWriter &w, const std::string &key, const std::string &value, bool addPrefix,
                           bool quoted, bool debug);
    void print_sorted_services_section(ConfigWriter &w, const std::string &dbName,
                                       const std::vector<std::string> &svcVec, bool genMonTags, bool usePrimary);
    int print_services_section(ConfigWriter &w, const std::string &dbName, const std::string &service,
                               bool genMonTags, bool usePrimary);
    void print_service_config_debug(ConfigWriter &w, const std::string &key, const std::string &value,
                                    const std::string &service, bool envPrefix, bool quoteValue, bool debug);
    std::string generate_monitor_tag(ConfigWriter &w, const std::string &dbName, const std::string &service,
                                     const std::string &server, const std::string &interface);
};

extern QZMDB_Config qzmdb_config;

}  // namespace qzmcdb

#endif
