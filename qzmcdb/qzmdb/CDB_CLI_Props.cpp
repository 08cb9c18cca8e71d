// The property commands: create, read, update and delete of the free
// key/value properties, one at a time or in a batch, their listings (also
// as shell export lines), descriptions and the vanilla marker.
#include "qzmdb/CDB_CLI.h"

#include <algorithm>
#include <iomanip>
#include <iostream>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Enums.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Props.h"
#include "cdb_log.h"

namespace qzmcdb {

namespace {

// Carries out the property commands against the store object qzmdb_prop and turns each outcome
// into a result code. run_property_command picks a branch by cmd_id; creates, updates and deletes
// with batchFlag set go through prop_batch_cmd_cli. Single and batch writes meet in
// write_prop_cli, which hands a given description on to write_prop_desc_cli. An empty result does
// not tell an unset key from a failed read, so the listings and the read command consult
// read_outcome before they settle on a code.
const char *const TRACE = "CDB_CLI::cmd_line()";

// The value as one shell word in single quotes.
std::string shell_quoted(const std::string &value)
{
    // A single quote cannot be escaped inside single quotes, so it is written as '\'': close the
    // word, add an escaped quote, open the word again. The value it's comes out as 'it'\''s'.
    return "'" + replace_substr(value, "'", "'\\''") + "'";
}

}  // namespace

// Prints the keys in sorted order, one generate_prop_line call per key. An empty key list may also
// mean a failed read, so read_outcome decides the code returned for it.
int CDB_CLI::list_custom_props_cli(std::string dbName, bool showTimestamps)
{
    QZMDB_Prop &p = qzmdb_prop;
    std::vector<std::string> keys = p.list_custom_prop_keys(dbName, allFlag == 0);
    if (keys.empty())
        return read_outcome(CDB_OK);
    std::sort(keys.begin(), keys.end());
    // Pads the keys on the left so that the separators line up: beside a key of four characters,
    // ab gets two blanks. setw holds for the next item only, hence it is repeated on each line
    // below.
    int width = get_longest_str_size(keys);
    // The format also steers the layout: with timestamps, LOG keeps an entry behind its aligned
    // key, while LIST puts a rule and a blank line before it.
    prop_cli_format format = compactFlag ? LOG : LIST;
    for (const std::string &key : keys) {
        std::string line = p.generate_prop_line(dbName, key, format, showDescFlag, showTimestamps);
        if (showTimestamps && format == LOG)
            std::cout << std::right << std::setw(width) << key << " --> " << line << std::endl;
        else if (showTimestamps)
            std::cout << "=-=-=-=-=-=" << "\n\n" << key << " --> " << line << std::endl;
        else if (showDescFlag)
            std::cout << key << ":" << (format == LIST ? "\n" : "") << line << std::endl;
        else
            std::cout << std::right << std::setw(width) << key << " : " << line << std::endl;
    }
    return CDB_OK;
}

// Prints lines that a shell can evaluate: prop_a with the value 1 becomes PROP_A='1'; export
// PROP_A; with the value quoted by shell_quoted. Keys come in the order the store gives them.
int CDB_CLI::list_props_env_cli(std::string dbName, bool hideInvalid)
{
    QZMDB_Prop &p = qzmdb_prop;
    std::vector<std::string> keys = p.list_custom_prop_keys(dbName, false);
    if (keys.empty())
        return read_outcome(CDB_OK);
    for (const std::string &key : keys) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: my_prop_a is left out.
        if (key.rfind("prop_", 0) != 0)
            continue;
        // The name is printed without quotes, so a key with characters that a shell variable name
        // cannot hold would spoil the line for the shell.
        if (hideInvalid && !is_alnumscore_string(key))
            continue;
        std::string name = upperStr(key);
        std::cout << name << "=" << shell_quoted(p.read_prop(dbName, key)) << "; export " << name << ";" << std::endl;
    }
    return CDB_OK;
}

// Both checks come before the store is called, so a refused description leaves the stored one as
// it was.
int CDB_CLI::write_prop_desc_cli(std::string dbName, std::string key, std::string desc)
{
    const std::string trace = "CDB_CLI::write_prop_desc_cli()";
    if (desc.empty()) {
        log_error(trace, "Empty description string detected");
        return CDB_EMPTY_STRING;
    }
    // The same character separates the fields of a batch item in prop_batch_cmd_cli.
    if (desc.find('#') != std::string::npos) {
        log_error(trace, std::string("the character '") + "#" + "' is reserved and cannot be used " + "in a description");
        return CDB_INVALIDCHAR;
    }
    log_verbose(CDB_VERBOSE_LOW, "Attempting to set " + key + " description as " + desc);
    return qzmdb_prop.set_prop_description(dbName, key, desc);
}

// Stores the value first and the description second. A create is refused when the key already
// reads as non-empty; an update goes to the store without that test.
int CDB_CLI::write_prop_cli(std::string dbName, std::string key, std::string value, std::string desc,
                            std::string ref, bool update)
{
    const std::string trace = "CDB_CLI::write_prop_cli()";
    QZMDB_Prop &p = qzmdb_prop;
    std::string present = p.read_prop(dbName, key);
    std::string action = update ? "update " : "write ";
    // Only a non-empty value counts as present here; for a key that reads as empty, create_prop
    // has the last word.
    if (!update && !present.empty()) {
        log_error(trace, key + " already exists in database");
        return CDB_VALEXISTS;
    }
    // The value itself stays out of the note when the key holds a secret.
    std::string shown = p.key_is_secret(key) ? "****" : value;
    log_verbose(CDB_VERBOSE_LOW, "Attempting to " + action + " " + key + " with value " + shown +
                                     (ref.empty() ? "" : " and reference " + ref) + " to database " + dbName);
    int rc = update ? p.update_prop(dbName, key, value, ref) : p.create_prop(dbName, key, value, ref);
    if (rc != CDB_OK) {
        log_error(trace, "failed to " + action + " " + key + " to the database ");
        return rc;
    }
    // The value is already stored by now: if the description is refused, its code is returned and
    // the property stays written.
    if (!desc.empty())
        return write_prop_desc_cli(dbName, key, desc);
    return CDB_OK;
}

// Takes each word from index 2 on as an item of the form key#value#description; a delete uses the
// first field alone. A failed store operation is counted and the loop goes on, so the result is
// CDB_CLI_BATCH if one item or several failed.
int CDB_CLI::prop_batch_cmd_cli(std::string dbName, std::vector<char *> args, std::string ref, int action)
{
    int errors = 0;
    for (std::size_t i = 2; i < args.size(); i++) {
        std::string item = args[i];
        std::vector<std::string> fields = tokenizer(item, '#');
        if (action == CMD_DELETE) {
            log_verbose(CDB_VERBOSE_LOW, "Delete mode detected - peparing to remove key");
            // A word without fields is passed over and does not count as an error.
            if (fields.empty()) {
                log_verbose(CDB_VERBOSE_LOW, "No tokens obtained from argument string '" +
                                                 (item.empty() ? std::string("<empty>") : item) + "'");
                continue;
            }
            log_verbose(CDB_VERBOSE_LOW, "Attempting to remove " + fields[0] + " from database");
            if (qzmdb_prop.delete_prop(dbName, fields[0]) != CDB_OK) {
                log_verbose(CDB_VERBOSE_LOW, "Delete operation failed");
                errors++;
            } else {
                log_verbose(CDB_VERBOSE_LOW, "Delete operation was successful");
            }
            continue;
        }
        // Unlike a failed write, a malformed item ends the batch at once: after a#1, the word b
        // returns CDB_TOOFEWTOKENS, a stays written and later words are not tried.
        if (fields.size() < 2) {
            log_error("CDB_CLI::prop_batch_cmd_cli()", "Not enough parameters provided in batch command");
            return CDB_TOOFEWTOKENS;
        }
        if (write_prop_cli(dbName, fields[0], fields[1], fields.size() > 2 ? fields[2] : "", ref,
                           action == CMD_UPDATE) != CDB_OK)
            errors++;
    }
    if (errors != 0) {
        log_error("CDB_CLI::prop_batch_cli()", std::to_string(errors) + " error(s) occurred during batch command");
        return CDB_CLI_BATCH;
    }
    return CDB_OK;
}

int CDB_CLI::run_property_command()
{
    QZMDB_Prop &p = qzmdb_prop;
    const std::string &db = dbPathStr;
    switch (cmd_id) {
    case cmd_db_status:
        check_db_status();
        return CDB_OK;
    case cmd_create:
    case cmd_update: {
        bool update = cmd_id == cmd_update;
        if (batchFlag)
            return prop_batch_cmd_cli(db, argList, referenceOpt, update ? CMD_UPDATE : CMD_WRITE);
        if (!has_arg(2))
            return cmd_handler(argindStr);
        return write_prop_cli(db, arg(1), arg(2), arg(3), referenceOpt, update);
    }
    case cmd_delete:
        if (batchFlag)
            return prop_batch_cmd_cli(db, argList, referenceOpt, CMD_DELETE);
        if (!has_arg(1))
            return cmd_handler(argindStr);
        return p.delete_prop(db, arg(1));
    case cmd_read: {
        if (!has_arg(1))
            return cmd_handler(argindStr);
        std::string key = arg(1);
        // The value is read only to see whether the key is set; the printed line is built
        // separately, since it may also carry the description and times.
        if (!p.read_prop(db, key).empty()) {
            std::cout << p.generate_prop_line(db, key, SINGLE, showDescFlag, timeStampFlag) << std::endl;
            return CDB_OK;
        }
        // Only a read that worked may find the key unset and write the default.
        if (int failed = read_outcome(CDB_OK))
            return failed;
        // An unset key without a default ends in CDB_CLI_NOCMD with nothing printed.
        if (defWriteOpt.empty())
            return CDB_CLI_NOCMD;
        log_verbose(CDB_VERBOSE_LOW, "default write mode enabled [default = " +
                                         (p.key_is_secret(key) ? std::string("****") : defWriteOpt) + "]");
        int rc = p.create_prop(db, key, defWriteOpt, "");
        // The default is printed only once it is stored, so a caller never gets a value that the
        // database did not take.
        if (rc == CDB_OK)
            std::cout << defWriteOpt << std::endl;
        return rc;
    }
    case cmd_list_props:
        if (envListFlag)
            return list_props_env_cli(db, true);
        return list_custom_props_cli(db, timeStampFlag);
    case cmd_desc: {
        if (!has_arg(1)) {
            std::cout << "error: this command requires two arguments" << std::endl;
            return CDB_CLI_NOCMD;
        }
        std::string key = arg(1);
        // Tested before the branch below, so an unknown key is neither described nor shown with an
        // empty description.
        if (p.check_key_exists(db, key) == CDB_PROPNOTFOUND) {
            log_error(TRACE, "the property " + key + " does not exist in this database");
            return CDB_PROPNOTFOUND;
        }
        // The second word turns the command from showing the description into setting it.
        if (has_arg(2))
            return write_prop_desc_cli(db, key, arg(2));
        std::cout << key << " :" << "\n"
                  << " " << p.format_description_string(p.get_prop_description(db, key)) << std::endl;
        return CDB_OK;
    }
    case cmd_vw:
        return p.make_vanilla(db);
    case cmd_vr:
        std::cout << "Database is" << (p.vanilla_status(db) ? " " : " NOT ") << "vanilla" << std::endl;
        return CDB_OK;
    default:
        return CDB_CLI_NOCMD;
    }
}

}  // namespace qzmcdb
