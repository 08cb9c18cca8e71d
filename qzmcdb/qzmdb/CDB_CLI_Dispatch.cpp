// One run of the command line: switches, database path, command word,
// the database check, the single-node property, then the command's family.
//
// A run is self-contained: it starts from the constructor's values with
// the parser rewound, and it gives back what it borrowed of the process
// (the descriptors a silent run points at /dev/null, the stream format the
// help output changes). The Python module calls cmd_line many times in one
// process and must see each call as a separate run of the program.
#include "qzmdb/CDB_CLI.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Props.h"
#include "cdb_cli_internal.h"
#include "cdb_log.h"

namespace qzmcdb {

namespace {

const char *const TRACE = "CDB_CLI::cmd_line()";

// What a run borrows of the process, handed back when the run ends.
class RunStreams {
public:
    RunStreams() : coutFlags(std::cout.flags()) {}
    ~RunStreams()
    {
        if (savedOut >= 0) {
            flush_all();
            ::dup2(savedOut, STDOUT_FILENO);
            ::close(savedOut);
        }
        if (savedErr >= 0) {
            ::dup2(savedErr, STDERR_FILENO);
            ::close(savedErr);
        }
        std::cout.flags(coutFlags);
    }
    RunStreams(const RunStreams &) = delete;
    RunStreams &operator=(const RunStreams &) = delete;

    // Everything the run prints from now on is discarded.
    void silence()
    {
        flush_all();
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            return;
        savedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        savedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }

private:
    static void flush_all()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }

    std::ios::fmtflags coutFlags;
    int savedOut = -1;
    int savedErr = -1;
};

// The logger prints nothing while the argument log works out which words
// it must mask.
class QuietVerbose {
public:
    QuietVerbose() : saved(cli.verboseFlag) { cli.verboseFlag = 0; }
    ~QuietVerbose() { cli.verboseFlag = saved; }

private:
    int saved;
};

const char *const MASK = "****";

bool known_command(int id)
{
    return id >= 1 && id < cmd_COUNT && !cli.get_cmd_obj(id).cmdName.empty();
}

// The commands that remove or change what must already be there. Given a
// database file that does not exist, each would create an empty database
// only to find nothing in it; reads open the file read-only and create
// nothing, and adds and imports start a database on purpose.
bool needs_existing_database(int id)
{
    switch (id) {
    case cmd_delete:
    case cmd_update:
    case cmd_update_cmt:
    case cmd_delete_cmt:
    case cmd_rename_node:
    case cmd_config_reset:
    case cmd_cluster_reset:
        return true;
    default:
        break;
    }
    const std::string word = cli.get_cmd_obj(id).cmdName;
    return word.size() > 2 && word[1] == 'r' && (word[2] == '-' || word[2] == '_') &&
           std::string("ghsp").find(word[0]) != std::string::npos;
}

// What a command only reads: READS_CLUSTER for the getters and listings of
// the cluster's settings, heartbeats, services and priorities ("gg-", "hg-",
// "hl-", "sg-", "sl-", "pl-", "pg-"), READS_FILE for the listings of
// properties and the header comment, READS_NOTHING for every other command
// (the configuration writer checks its database itself; "read" with a
// default stores it).
enum ReadKind { READS_NOTHING = 0, READS_FILE, READS_CLUSTER };

ReadKind read_kind(int id)
{
    if (!known_command(id))
        return READS_NOTHING;
    // A property read (without a default to store) and a description look
    // in an existing file: a missing or damaged one is no "not found".
    if (id == cmd_list_props || id == cmd_read_cmt || id == cmd_desc || (id == cmd_read && cli.defWriteOpt.empty()))
        return READS_FILE;
    const std::string word = cli.get_cmd_obj(id).cmdName;
    if (word.size() > 2 && (word[1] == 'g' || word[1] == 'l') && (word[2] == '-' || word[2] == '_') &&
        std::string("ghsp").find(word[0]) != std::string::npos)
        return READS_CLUSTER;
    return READS_NOTHING;
}

}  // namespace

// A read never answers "empty" for a database it could not read: a missing
// file, one that is locked, damaged or unreadable, and, for the cluster's
// settings, a file without any table each give their code and a message
// naming the file, before anything is printed.
int CDB_CLI::check_readable_database() const
{
    ReadKind kind = read_kind(cmd_id);
    // A command without its words prints its help before the database is
    // looked at, except the heartbeat readers, which then read every node.
    bool everyNode = cmd_id == cmd_hg_net || cmd_id == cmd_hl_net || cmd_id == cmd_hg_serial ||
                     cmd_id == cmd_hl_serial || cmd_id == cmd_hg_disc || cmd_id == cmd_hl_disc;
    if (kind == READS_NOTHING || (lacks_required_words() && !everyNode))
        return CDB_OK;
    // Their forms open with switches, but a key is still the word they need.
    if ((cmd_id == cmd_read || cmd_id == cmd_desc) && !has_arg(1))
        return CDB_OK;
    if (!file_exists(dbPathStr)) {
        log_error(TRACE, "Database file '" + dbPathStr + "' not found");
        return CDB_FILE_NOTFOUND;
    }
    {
        // Takes the read lock and checks every page: a damaged table fails
        // here, not as an empty list.
        SharedConnection check(dbPathStr, false);
        if (check.status() != CDB_OK) {
            log_error(TRACE, "Cannot read the database '" + dbPathStr + "': " + check.cause());
            return check.status();
        }
        // An empty file is no database of a cluster. (A file of properties
        // may be one: the machine name of a single node and the default
        // monitor operators are kept there.)
        if (kind == READS_CLUSTER && qzmsql.list_tables(dbPathStr, false).empty() && cdblog.get_err() == CDB_OK) {
            log_error(TRACE, "The database '" + dbPathStr + "' is empty - it holds no cluster configuration");
            return CDB_VALNOTFOUND;
        }
        // Nor does a file without a single table hold any property.
        if (kind == READS_FILE && qzmsql.list_tables(dbPathStr, true).empty() && cdblog.get_err() == CDB_OK) {
            log_error(TRACE, "The database '" + dbPathStr + "' is empty - it holds no table");
            return CDB_VALNOTFOUND;
        }
    }
    cdblog.set_err(CDB_OK);
    return CDB_OK;
}

std::string CDB_CLI::arg(unsigned n) const
{
    return has_arg(n) ? argList[argind + n] : "";
}

int CDB_CLI::read_outcome(int rc) const
{
    int e = cdblog.get_err();
    if (!SQLiteDB::is_read_failure(e))
        return rc;
    log_error(TRACE, "Cannot read the database '" + dbPathStr + "' [" + cdb_error_string(e) + "]");
    return e;
}

int CDB_CLI::string_handler(std::string s) const
{
    if (s.empty())
        return read_outcome(CDB_CLI_EMPTY);
    std::cout << s << std::endl;
    return CDB_OK;
}

int CDB_CLI::vector_handler(std::vector<std::string> v) const
{
    if (v.empty())
        return read_outcome(CDB_CLI_EMPTY);
    show_vec(v, "");
    return CDB_OK;
}

int CDB_CLI::refuse_words_beyond(unsigned most) const
{
    if (!has_arg(most + 1))
        return CDB_OK;
    log_error(TRACE, "'" + argindStr + "' takes at most " + std::to_string(most) + " word(s) - '" + arg(most + 1) +
                         "' and what follows it would be dropped");
    return cmd_handler(argindStr);
}

int CDB_CLI::cmd_handler(std::string str) const
{
    print_cmd(str);
    return CDB_CLI_NOARG;
}

// The raw words go to the debug log, except the values that property
// commands store under a secret key (and the default value -D gives a read
// of one): the log is no place for tokens and passwords.
void CDB_CLI::log_arguments(int argc, char **argv)
{
    std::vector<std::string> shown(argv, argv + argc);
    {
        QuietVerbose quiet;
        std::vector<CliWord> words = cdb_cli_scan_words(*this, argc, argv, optionStr, false);
        std::vector<int> positional;
        for (int i = 0; i < argc; i++)
            if (i == 0 || words[i].kind == CliWord::POSITIONAL)
                positional.push_back(i);
        int id = positional.size() > 1 ? get_cmd_id(argv[positional[1]]) : cmd_COUNT;
        auto secret = [](const std::string &key) { return qzmdb_prop.key_is_secret(key); };
        if ((id == cmd_create || id == cmd_update) && batchFlag) {
            for (std::size_t k = 2; k < positional.size(); k++) {
                std::string &w = shown[positional[k]];
                std::string::size_type hash = w.find('#');
                if (hash == std::string::npos || !secret(w.substr(0, hash)))
                    continue;
                std::string::size_type desc = w.find('#', hash + 1);
                w = w.substr(0, hash + 1) + MASK + (desc == std::string::npos ? "" : w.substr(desc));
            }
        } else if ((id == cmd_create || id == cmd_update) && positional.size() > 3) {
            if (secret(argv[positional[2]]))
                shown[positional[3]] = MASK;
        } else if (id == cmd_read && positional.size() > 2 && secret(argv[positional[2]])) {
            for (int i = 1; i < argc; i++) {
                if (words[i].letter != 'D')
                    continue;
                if (words[i].kind == CliWord::VALUE)
                    shown[i] = MASK;
                else if (words[i].joinedAt > 0)
                    shown[i] = shown[i].substr(0, words[i].joinedAt) + MASK;
            }
        }
    }
    log_trace("CDB_CLI::cmd_line(): ==== ARGUMENTS LIST START ==== ");
    for (int i = 0; i < argc; i++)
        log_trace("CDB_CLI::cmd_line(): argv[" + std::to_string(i) + "] = " + shown[i]);
    log_trace("CDB_CLI::cmd_line(): ===== ARGUMENTS LIST END =====\n");
}

int CDB_CLI::cmd_line(int argc, char **argv)
{
    Debug::cliMode = true;
    *this = CDB_CLI();
    RunStreams streams;

    opt_status = check_opt(argc, argv);
    if (opt_status != CDB_OK)
        return opt_status;
    if (argc < 1 || argv == nullptr)
        argc = 0;
    log_arguments(argc, argv);

    if (!dbPathFlag) {
        log_verbose(CDB_VERBOSE_LOW, std::string("No -t flag found,\n\tattempting to read settings from '") +
                                         CDB_SETTINGS_FILE + "' ...");
        if (file_exists(CDB_SETTINGS_FILE)) {
            if (read_settings_file(CDB_SETTINGS_FILE) != CDB_OK)
                log_verbose(CDB_VERBOSE_LOW,
                            "WARNING: read from settings file failed - assigning default parameter values");
        } else {
            log_verbose(CDB_VERBOSE_LOW, std::string("WARNING: cannot locate the settings file ") +
                                             CDB_SETTINGS_FILE);
        }
    }
    if (silentFlag)
        streams.silence();
    if (dbPathStr.empty()) {
        if (dbSelect != SQLITE3) {
            log_error(TRACE, "unknown database type detected");
            return CDB_UNKNOWN_DB;
        }
        dbPathStr = CDB_DEFAULT_DB_PATH;
    }
    log_verbose(CDB_VERBOSE_MED, "Database Path: " + dbPathStr);

    argList = get_args_list(argc, argv, optionStr);
    argind = 1;
    argindStr = argList.size() > argind ? argList[argind] : "";
    if (argindStr.empty()) {
        log_error(TRACE, "no command detected");
        print_cmd_list();
        return CDB_CLI_NOCMD;
    }
    cmd_id = get_cmd_id(argindStr);

    // The check runs before anything else touches the file, so it never
    // creates, migrates or reads the database it is asked about.
    if (cmd_id == cmd_valid_db) {
        int invalid = qzmsql.is_valid_db(dbPathStr);
        std::cout << " " << dbPathStr << " is " << (invalid != 0 ? "NOT " : "") << "a valid SQLite database file"
                  << std::endl;
        return invalid != 0 ? CDB_SQL_INVALIDDB : CDB_OK;
    }

    if (int unreadable = check_readable_database(); unreadable != CDB_OK)
        return unreadable;
    if (file_exists(dbPathStr)) {
        cdblog.set_err(CDB_OK);
        std::string single = qzmdb_prop.read_prop(dbPathStr, "prop_single_node_cluster");
        // A file without tables (40) simply has no such property: the
        // command (an add, say) starts the database.
        if (single.empty() && cdblog.get_err() != CDB_OK && cdblog.get_err() != CDB_VALNOTFOUND)
            return read_outcome(cdblog.get_err());
        cdblog.set_err(CDB_OK);
        if (single == "true")
            singleNodeFlag = true;
    } else if (known_command(cmd_id) && needs_existing_database(cmd_id) && !lacks_required_words()) {
        // Opening a missing file for a write would create an empty
        // database only to find nothing in it.
        log_error(TRACE, "Database file '" + dbPathStr + "' not found");
        return CDB_FILE_NOTFOUND;
    }
    int rc = run_command();
    // A read that failed on the way (the database taken or damaged after
    // the check) is no empty or complete answer.
    if (read_kind(cmd_id) != READS_NOTHING && (rc == CDB_OK || rc == CDB_CLI_EMPTY))
        rc = read_outcome(rc);
    return rc;
}

// A command without the words every form of it needs prints its help and
// touches nothing: that answer comes before any about the database.
bool CDB_CLI::lacks_required_words() const
{
    if (has_arg(1))
        return false;
    std::vector<std::string> forms = get_cmd_obj(cmd_id).cmdArgs;
    for (const std::string &form : forms)
        if (form.empty() || form[0] != '<')
            return false;
    return !forms.empty();
}

int CDB_CLI::run_command()
{
    // A marker never arrives here (its name is empty), so this is the
    // unknown word.
    if (!known_command(cmd_id)) {
        log_error(TRACE, "the command '" + argindStr + "' is unrecognised");
        return CDB_CLI_CMDUNKNOWN;
    }
    if (cmd_id <= cmd_gg_nc)
        return run_global_command();
    if (cmd_id <= cmd_hr_name)
        return run_heartbeat_command();
    if ((cmd_id >= cmd_sg_svcs && cmd_id <= cmd_sr_serv && cmd_id != cmd_rename_node) ||
        (cmd_id >= cmd_pl_svc && cmd_id <= cmd_pg_svr))
        return run_service_command();
    switch (cmd_id) {
    case cmd_db_status:
    case cmd_create:
    case cmd_read:
    case cmd_update:
    case cmd_delete:
    case cmd_list_props:
    case cmd_desc:
    case cmd_vw:
    case cmd_vr:
        return run_property_command();
    default:
        return run_config_command();
    }
}

}  // namespace qzmcdb
