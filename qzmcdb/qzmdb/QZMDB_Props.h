// QZMDB_Prop: the free key/value properties of the table `props`.
//
// Public operations see and change public rows only; the private keys
// ("VANILLA", "SINGLE_NODE", "IP_LOGIC", "FC_LOGIC", "HEADER_COMMENT") are
// written through the root_ operations with isPrivate set, by the library's
// own stores. Reserved keys (configuration keywords, or holding "#") are
// refused by public writes; hidden keys only drop out of a filtered listing.
// Results are cdb_error_enum codes unless a value is named; a read that
// finds nothing gives "" and leaves the cause in the last result code.
#ifndef QZMCDB_QZMDB_PROPS_H
#define QZMCDB_QZMDB_PROPS_H

#include <string>
#include <vector>

#include "qzmdb/CDB_Enums.h"

namespace qzmcdb {

class QZMDB_Prop {
public:
    QZMDB_Prop();
    ~QZMDB_Prop();

    int create_prop(std::string dbName, std::string key, std::string value, std::string ref = "");
    std::string read_prop(std::string dbName, std::string key);
    int update_prop(std::string dbName, std::string key, std::string newval, std::string ref = "");
    int delete_prop(std::string dbName, std::string key);
    // 0, or CDB_PROPNOTFOUND (49) when no public value (or "[NULL]") is set.
    int check_key_exists(std::string dbName, std::string key);
    std::string get_prop_reference(std::string dbName, std::string prop);
    std::string get_prop_description(std::string dbName, std::string key);
    int set_prop_description(std::string dbName, std::string key, std::string desc);
    // Seconds since the epoch, or -1.
    int get_prop_creation_time(std::string dbName, std::string key);
    int get_prop_update_time(std::string dbName, std::string key);
    std::vector<std::string> list_custom_prop_keys(std::string dbName, bool filterKeys = false);

    // --- for the library's own stores ---------------------------------
    int root_create(std::string dbName, std::string key, std::string value, std::string ref, bool isPrivate);
    std::string root_read(std::string dbName, std::string key, bool isPrivate);
    // A public update changes only a public row; a missing row is created.
    int root_update(std::string dbName, std::string key, std::string newval, std::string ref, bool isPrivate);
    int root_delete(std::string dbName, std::string key, bool isPrivate);
    bool key_is_reserved(std::string key);
    bool key_is_secret(std::string key);
    int perform_key_actions(std::string db, std::string key, std::string value);
    int perform_sql_cmd_prop(std::string dbName, std::string sqlCmd, int *changeCount, int vanilla);
    std::string sqlite_read_prop_column(std::string dbName, std::string prop, std::string column);
    std::string get_timestamp();
    // Wraps at the last blank within 80 characters; each line starts with a
    // blank. A word longer than a line is cut.
    std::string format_description_string(std::string desc);
    std::string generate_prop_line(std::string dbName, std::string key, prop_cli_format format,
                                   bool showDescription, bool showTimestamp);
    bool vanilla_status(std::string dbName);
    int make_vanilla(std::string dbName);

    // The configuration keywords a property key may not take; null-ended.
    static const char *const config_key_list[];

private:
    std::string generate_prop_line_ts(std::string dbName, std::string key, prop_cli_format format,
                                      bool showDescription);
    std::string generate_prop_line_simple(std::string dbName, std::string key, prop_cli_format format,
                                          bool showDescription);
    std::string generate_prop_line_description_list(std::string dbName, std::string key,
                                                    prop_cli_format format);
    std::string generate_prop_line_description(std::string dbName, std::string key);
    std::string generate_prop_line_value(std::string dbName, std::string key);
};

extern QZMDB_Prop qzmdb_prop;

}  // namespace qzmcdb

#endif
