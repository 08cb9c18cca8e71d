// Switches of the command line: the parser, the positional scan that must
// agree with it, and the switches that act and end the process.
//
// The parser is getopt_long over the words without negative numbers (a
// command argument such as -5 is no switch). The positional scan reads the
// original words and classifies each one exactly as the parser does, so a
// command never takes a switch's value for an argument nor loses one: a
// value joined to its switch or after "=" takes no further word, and a long
// name may be any prefix the parser accepts.
#include "qzmdb/CDB_CLI.h"

#include <getopt.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Utils.h"
#include "cdb_cli_internal.h"
#include "cdb_log.h"

// The program defines the commit it was built from; the Python module
// does not, and its version listing has no such line.
extern "C" const char *const qzmcdb_build_source_id __attribute__((weak));

namespace qzmcdb {

const std::map<int, std::string> &CDB_CLI::longArgNames()
{
    static const std::map<int, std::string> names = {
        {LARG_BATCH, "batch"},
        {LARG_GROUP, "group"},
        {LARG_VERBOSE, "verbose"},
        {LARG_BRIEF, "brief"},
        {LARG_PAIR, "pair"},
        {LARG_ALL, "all"},
        {LARG_INET4, "inet4"},
        {LARG_IPV4, "ipv4"},
        {LARG_INET6, "inet6"},
        {LARG_IPV6, "ipv6"},
        {LARG_USEPRIMARY, "use-primary"},
        {LARG_DEBUG, "debug"},
        {LARG_DISABLELOCKING, "disable-locking"},
        {LARG_GENERATETAGS, "generate-tags"},
        {LARG_QUIET, "quiet"},
        {LARG_SHOWPROPDESC, "show-prop-desc"},
        {LARG_SHOWPROPINFO, "show-prop-info"},
        {LARG_COMPACT, "compact"},
        {LARG_SILENT, "silent"},
        {LARG_VERSION, "version"},
    };
    return names;
}

const std::map<int, std::string> &CDB_CLI::longArgReqNames()
{
    static const std::map<int, std::string> names = {
        {LARG_FILE, "file"},
        {LARG_HELP, "help"},
        {LARG_NETMASK, "netmask"},
        {LARG_VIP, "vip"},
        {LARG_FLOATNAME, "floatname"},
        {LARG_NODE, "node"},
        {LARG_SERVER, "server"},
        {LARG_NODES, "nodes"},
        {LARG_SERVERS, "servers"},
        {LARG_INTERFACE, "interface"},
        {LARG_NIC, "nic"},
        {LARG_TAG, "tag"},
        {LARG_DEVICE, "device"},
        {LARG_PATH, "path"},
        {LARG_HEARTBEATID, "heartbeat-id"},
    };
    return names;
}

std::vector<option> cdb_cli_long_options(CDB_CLI &c)
{
    const auto &f = CDB_CLI::longArgNames();
    const auto &v = CDB_CLI::longArgReqNames();
    auto flag = [&](int id, int *field, int value) {
        return option{f.at(id).c_str(), no_argument, field, value};
    };
    auto letter = [&](int id, char l) { return option{f.at(id).c_str(), no_argument, nullptr, l}; };
    auto valued = [&](int id, char l) { return option{v.at(id).c_str(), required_argument, nullptr, l}; };
    return {
        flag(LARG_BATCH, &c.batchFlag, 1),
        flag(LARG_GROUP, &c.batchFlag, 1),
        flag(LARG_VERBOSE, &c.verboseFlag, 1),
        flag(LARG_BRIEF, &c.verboseFlag, 0),
        flag(LARG_PAIR, &c.pairFlag, 1),
        flag(LARG_ALL, &c.allFlag, 1),
        flag(LARG_INET4, &c.inet4Flag, 1),
        flag(LARG_IPV4, &c.inet4Flag, 1),
        flag(LARG_INET6, &c.inet6Flag, 1),
        flag(LARG_IPV6, &c.inet6Flag, 1),
        flag(LARG_USEPRIMARY, &c.usePrimary, 1),
        letter(LARG_DEBUG, 'L'),
        letter(LARG_DISABLELOCKING, 'u'),
        valued(LARG_FILE, 't'),
        letter(LARG_GENERATETAGS, 'M'),
        valued(LARG_HELP, 'H'),
        valued(LARG_NETMASK, 'm'),
        valued(LARG_VIP, 'f'),
        valued(LARG_FLOATNAME, 'f'),
        valued(LARG_NODE, 'n'),
        valued(LARG_SERVER, 'n'),
        valued(LARG_NODES, 'N'),
        valued(LARG_SERVERS, 'N'),
        valued(LARG_INTERFACE, 'i'),
        valued(LARG_NIC, 'i'),
        letter(LARG_QUIET, 's'),
        letter(LARG_SHOWPROPDESC, 'I'),
        letter(LARG_SHOWPROPINFO, 'T'),
        letter(LARG_COMPACT, 'C'),
        letter(LARG_SILENT, 's'),
        letter(LARG_VERSION, 'V'),
        valued(LARG_TAG, 'S'),
        valued(LARG_DEVICE, 'd'),
        valued(LARG_PATH, 'd'),
        valued(LARG_HEARTBEATID, 'P'),
        option{nullptr, 0, nullptr, 0},
    };
}

namespace {

bool is_dash_number(const char *w)
{
    return w[0] == '-' && is_valid_int(w, true);
}

// The row the parser picks for `name` (text after "--", without any
// "=value"): an exact name, else the one prefix match, else several prefix
// matches that the parser treats as one because they act alike. Null for
// an unknown or ambiguous name.
const option *match_long_option(const std::vector<option> &opts, const std::string &name)
{
    const option *found = nullptr;
    bool ambiguous = false;
    for (const option &o : opts) {
        if (o.name == nullptr)
            break;
        if (name == o.name)
            return &o;
        if (std::strncmp(o.name, name.c_str(), name.size()) != 0)
            continue;
        if (found == nullptr)
            found = &o;
        else if (found->has_arg != o.has_arg || found->flag != o.flag || found->val != o.val)
            ambiguous = true;
    }
    return ambiguous ? nullptr : found;
}

void scan_trace(bool trace, const std::string &text)
{
    if (trace)
        log_trace("CDB_CLI::get_args_list(): " + text);
}

}  // namespace

std::vector<CliWord> cdb_cli_scan_words(CDB_CLI &c, int argc, char **argv, const char *optStr, bool trace)
{
    std::vector<CliWord> words(argc > 0 ? argc : 0);
    std::vector<option> opts = cdb_cli_long_options(c);
    bool optionsEnded = false;
    char pending = 0;  // the switch whose value is the next word the parser sees
    std::string pendingSwitch;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        CliWord &word = words[i];
        // The parser never sees a negative number: it is neither a switch
        // nor a switch's value.
        if (is_dash_number(w)) {
            scan_trace(trace, std::string("Negative number ") + w + " detected");
            continue;
        }
        if (pending != 0) {
            word.kind = CliWord::VALUE;
            word.letter = pending;
            scan_trace(trace, "Skipping required argument for flag " + pendingSwitch + "from processing");
            pending = 0;
            continue;
        }
        if (optionsEnded || w[0] != '-' || w[1] == '\0')
            continue;
        if (std::strcmp(w, "--") == 0) {
            // The parser reads every later word as a positional one.
            word.kind = CliWord::DROPPED;
            optionsEnded = true;
            continue;
        }
        // A value joined to its switch stays out of the debug log: it may be
        // a secret (the default value of a property read).
        word.kind = CliWord::SWITCH;
        if (w[1] == '-') {
            std::string name = w + 2;
            scan_trace(trace, "Long flag --" + name.substr(0, name.find('=')) + " detected");
            bool joined = name.find('=') != std::string::npos;
            name = name.substr(0, name.find('='));
            const option *o = match_long_option(opts, name);
            // Every long switch with a value stands for a short one.
            if (o != nullptr && o->has_arg == required_argument && !joined) {
                pending = static_cast<char>(o->val);
                pendingSwitch = w;
            } else if (o != nullptr && joined && o->flag == nullptr) {
                word.letter = static_cast<char>(o->val);
                word.joinedAt = std::strchr(w, '=') - w + 1;
            }
            continue;
        }
        for (std::size_t j = 1; w[j] != '\0'; j++) {
            const char *p = w[j] == ':' ? nullptr : std::strchr(optStr, w[j]);
            if (p == nullptr || p[1] != ':')
                continue;
            word.letter = w[j];
            if (w[j + 1] != '\0')
                word.joinedAt = j + 1;
            else
                pending = w[j];
            break;
        }
        std::string shown = word.joinedAt > 0 ? std::string(w, word.joinedAt) : std::string(w);
        scan_trace(trace, "Short flag " + shown + " detected");
        pendingSwitch = shown;
    }
    return words;
}

std::vector<char *> CDB_CLI::filter_argv(char **argv, int argc)
{
    std::vector<char *> kept;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && argv[i][0] == '-' && is_valid_int(argv[i], true))
            continue;
        kept.push_back(argv[i]);
    }
    return kept;
}

std::vector<char *> CDB_CLI::get_args_list(int argc, char **argv, const char *optStr)
{
    std::vector<char *> list;
    if (argc < 1 || argv == nullptr)
        return list;
    std::vector<CliWord> words = cdb_cli_scan_words(*this, argc, argv, optStr, true);
    list.push_back(argv[0]);
    for (int i = 1; i < argc; i++)
        if (words[i].kind == CliWord::POSITIONAL)
            list.push_back(argv[i]);
    return list;
}

std::vector<int> CDB_CLI::argint(std::string s)
{
    int status = 0;
    int value = strtoint(s, &status);
    return {status, value};
}

namespace {

// A value-taking switch's handler still guards against a missing value.
bool no_value(const char *value, const std::string &message)
{
    if (value != nullptr)
        return false;
    log_error("CDB_CLI::check_opt()", message);
    return true;
}

}  // namespace

int CDB_CLI::check_opt(int argc, char **argv)
{
    if (argc < 1 || argv == nullptr)
        return CDB_OK;
    std::vector<char *> words = filter_argv(argv, argc);
    int count = static_cast<int>(words.size());
    words.push_back(nullptr);
    std::vector<option> opts = cdb_cli_long_options(*this);
    // Rewound for every run: a second run in one process parses afresh.
    optind = 0;
    opterr = 1;
    int c;
    int index = 0;
    while ((c = getopt_long(count, words.data(), optionStr, opts.data(), &index)) != -1) {
        const char *value = optarg;
        switch (c) {
        case 0:
            break;  // a flag row has stored its number
        case 'a': allFlag = 1; break;
        case 'b': verboseFlag = CDB_VERBOSE_OFF; break;
        case 'c':
            if (no_value(value, "-c flag called with no value given"))
                return CDB_CLI_NOFLAGVAL;
            settingsOpt = value;
            break;
        case 'd':
            if (no_value(value, "-d flag called with no heartbeat device path given"))
                return CDB_CLI_NOFLAGVAL;
            hbtDevicePath = value;
            break;
        case 'e': envListFlag = true; break;
        case 'f': break;  // the floating address is read by no command
        case 'g': batchFlag = 1; break;
        case 'i': interfaceOpt = value ? value : ""; break;
        case 'l': cdblog.trigger_debug_mode(1, 0); break;
        case 'm': netmaskOpt = value ? value : ""; break;
        case 'n': nodeOpt = value ? value : ""; break;
        case 'p': pairFlag = 1; break;
        case 'r':
            if (no_value(value, "-r flag called with no reference string provided"))
                break;
            referenceOpt = value;
            log_verbose(CDB_VERBOSE_LOW, "Reference string set as " + referenceOpt);
            break;
        case 's': silentFlag = true; break;
        case 't':
            if (no_value(value, "-t flag called with no value given"))
                return CDB_CLI_NOFLAGVAL;
            dbPathStr = value;
            dbPathFlag = true;
            break;
        case 'u': dbLockFlag = false; break;
        case 'v':
            if (verboseFlag <= CDB_VERBOSE_HIGH)
                verboseFlag++;
            log_verbose(CDB_VERBOSE_LOW, "Verbose level set to " + std::to_string(verboseFlag));
            break;
        case 'w': inet4Flag = 1; break;
        case 'x': inet6Flag = 1; break;
        case 'y': usePrimary = 1; break;
        case 'B': exit_bootstrap();
        case 'C': compactFlag = true; break;
        case 'D':
            if (no_value(value, "-D flag called with no default parameter given"))
                return CDB_CLI_NOFLAGVAL;
            // Noted where the read uses it, once the key is known: the
            // default of a secret key is a secret too.
            defWriteOpt = value;
            break;
        case 'E': exit_error_list();
        case 'H': exit_command_help(value ? value : "");
        case 'I': showDescFlag = true; break;
        case 'L': cdblog.trigger_debug_mode(1, 1); break;
        case 'M': monTagsFlag = true; break;
        case 'N':
            if (no_value(value, "No comma-seperated list provided to -N flag"))
                return CDB_CLI_NOFLAGVAL;
            nodeOptList = tokenizer(value, ',');
            break;
        case 'P':
            if (no_value(value, "No heartbeat link provided to -P flag"))
                return CDB_CLI_NOFLAGVAL;
            hbtIdOpt = value;
            break;
        case 'S':
            if (no_value(value, "No service tag provided to -S flag"))
                return CDB_CLI_NOFLAGVAL;
            hbtTagOpt = value;
            break;
        case 'T':
            timeStampFlag = true;
            log_verbose(CDB_VERBOSE_LOW, "Enabled properties timestamp printing");
            break;
        case 'V': exit_version();
        case 'W': exit_write_settings();
        default:
            // The parser has already said what was wrong on standard error.
            log_verbose(CDB_VERBOSE_LOW, "Unknown option " + std::to_string(c));
            break;
        }
    }
    return CDB_OK;
}

// The switches below end the process with their action's result, so a
// script sees whether the bootstrap file, the settings file or the help it
// asked for came about; the two listings cannot fail and give 0.

void CDB_CLI::exit_bootstrap()
{
    log_verbose(CDB_VERBOSE_LOW, std::string("Writing QZM Bootstrap Config to '") + CDB_BOOTSTRAP_PATH + "'");
    int rc = cdb_cli_make_config("", CDB_BOOTSTRAP_PATH, true, false, false);
    std::exit(rc);
}

void CDB_CLI::exit_error_list()
{
    std::cout << "Error codes list:" << std::endl;
    for (int code = 0; code < CDB_ERR_COUNT; code++)
        std::cout << "\t" << code << "\t:= " << cdb_error_string(code) << std::endl;
    std::exit(CDB_OK);
}

void CDB_CLI::exit_command_help(const char *word)
{
    std::exit(print_cmd(word));
}

void CDB_CLI::exit_version()
{
    std::cout << " qzmcdb release    : " << CDB_VERSION_NUMBER << std::endl;
    std::cout << " qzmcdb build date : " << __DATE__ << " " << __TIME__ << std::endl;
    if (&qzmcdb_build_source_id != nullptr)
        std::cout << " qzmcdb source id  : " << qzmcdb_build_source_id << std::endl;
    if (getSelectedDB() == SQLITE3) {
        std::cout << "- - - - - - - - - - - - - - - - - - - - -" << std::endl;
        std::cout << " sqlite release    : " << sqlite3_libversion() << std::endl;
        std::cout << " sqlite source id  : " << sqlite3_sourceid() << std::endl;
    }
    std::exit(CDB_OK);
}

void CDB_CLI::exit_write_settings()
{
    log_verbose(CDB_VERBOSE_LOW, "Writing options to settings file ...");
    std::string target = CDB_SETTINGS_FILE;
    if (!settingsOpt.empty()) {
        target = settingsOpt;
        log_verbose(CDB_VERBOSE_LOW, "info: -c flag detected: settings file path changed to '" + target + "'");
    }
    std::exit(write_settings_file(target));
}

}  // namespace qzmcdb
