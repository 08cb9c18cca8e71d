// Switches of qzmcli and its help texts.
//
// The parser stops at the first word that is not a switch: everything after
// the command word belongs to the command, even when it starts with "-"
// (glibc would otherwise move such words in front). The password given with
// -p is copied out and wiped from argv at once, so it never shows in the
// process list.
#include "cli/cli.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/utils.h"

namespace qzm5 {

// The longest communication time-out -T sets, in seconds.
static const double max_timeout_seconds = 3600;


// The leading '+' keeps getopt from permuting: parsing ends at the command word.
static const char OPTSTRING[] = "+T:h:d:vl:c:s:F:fa:u:p:H:Vi:LnqSA:E";

// The version -V reports for the client itself. It is fixed at compile time, whereas the qzm-5
// version printed further down by print_version is asked from a node, so the two can differ.
static const char *const CLIENT_RELEASE = "4.3.1";

// The position in this array is the switch number, so the texts must keep the order of the swi_
// constants. One text too many does not compile, but one too few leaves a null pointer at the end,
// which printSwitchesHelp would hand to the stream.
static const char *const switch_help[swi_COUNT] = {
    "-a = specify maximum attempts for service move operations",
    "-c = specify host for initial cluster connect",
    "-d = set the debugging level to the argument (default 0)",
    "-h = specify host for command",
    "-i = enable/disable interactive input (1=interactive)",
    "-l = write a custom log message to qzm log file before running command",
    "-n = print the IP of a node when using the locate command",
    "-p = authentication password",
    "-q = enable quiet/silent mode",
    "-s = specify service for command",
    "-u = authentication username",
    "-v = verbose mode, showing more information for listings",
    "-A = set the IP version preference ( 4 = IPv4, 6 = IPv6, 0 = Unspecified )",
    "-E = print the error codes list",
    "-F = floating name to check for (vname)",
    "-H = print help for command specified",
    "-L = use local information only (no remote accesses)",
    "-S = move the state with the service when calling the move command (sticky move)",
    "-T = set communications timeout in seconds, or 0 for none",
    "-V = print version, and exit",
};

// Both parts are lists because a command can have aliases and several call forms, each on its own
// line. Section headings are rows with an empty syntax list, for which printCmdSyntax prints
// nothing.
struct help_row {
    std::vector<std::string> help;   // printed one per line
    std::vector<std::string> syntax; // printed one per line
};

// The syntax every plain service action shares.
static const std::vector<std::string> ACTION_SYNTAX = {
    " cmd:= start | stop | auto | manual | block | unblock | bounce | pass | "
    " restart | repaired\n",
    " cmd",
    " cmd [service]",
    " cmd [host] [service]",
};

// The rows are matched to the help_ constants by position alone; the names in the comments are not
// checked by the compiler. Inserting or moving a row without the same change to the enum would
// print the wrong text for the rows after it.
static const help_row &help_table(int row)
{
    // Built once, on the first call, and kept until exit, so the returned reference stays valid.
    // The action rows hold copies of ACTION_SYNTAX, which therefore has to be constructed before
    // that first call; a call from another file's static initialisation could come too early.
    static const help_row rows[help_COUNT] = {
        /* break_INFO */ {{"\n\t[INFO COMMANDS]\n"}, {}},
        /* help_list */
        {{"\tlist            list services in cluster, or server"}, {" list", " list [host]", " list [host] [service]"}},
        /* help_interfaces */
        {{"\tinterfaces      list extra interfaces configured in the cluster"},
         {" interfaces", " interfaces [host]", " interfaces [host] [service]"}},
        /* help_heartbeats */
        {{"\theartbeats      show or list heartbeat information"}, {" heartbeats [hostname]", " heartbeats -v [hostname]"}},
        /* help_nodes */
        {{"\tnodes           show or list the nodes in the cluster"}, {" nodes [hostname]", " nodes -v [hostname]"}},
        /* help_vname */ {{"\tvname           information on floating names"}, {" vname", " -F <floatname> vname"}},
        /* help_modes */ {{"\tmodes           show a service modes summary for a cluster"}, {" modes [host]"}},
        /* help_status */
        {{"\tstatus          show a status summary for a cluster", "\tstat            show a status summary for a cluster"},
         {" status [host]"}},
        /* help_isrunning */
        {{"\tisrunning       check the qzmmon lock/pid file to see if it is running"}, {" isrunning"}},
        /* help_locate */
        {{"\tlocate          locate where a service is currently running"},
         {" locate [service name]", " -s <service name> locate"}},
        /* help_bootstrap */
        {{"\tbootstrap       find and list bootstrap clusters running on the local subnet"},
         {" bootstrap", " bootstrap [address]"}},
        /* help_clusters */
        {{"\tclusters        find and list configured qzm clusters running on the local subnet"},
         {" clusters", " clusters [address]"}},
        /* break_ACTION */ {{"\n\t[ACTION COMMANDS]\n"}, {}},
        /* help_start */ {{"\tstart           start service"}, ACTION_SYNTAX},
        /* help_stop */ {{"\tstop            stop service"}, ACTION_SYNTAX},
        /* help_automatic */
        {{"\tautomatic       set mode to automatic", "\tauto            set mode to automatic"}, ACTION_SYNTAX},
        /* help_manual */ {{"\tmanual          set mode to manual"}, ACTION_SYNTAX},
        /* help_block */ {{"\tblock           block a service"}, ACTION_SYNTAX},
        /* help_unblock */ {{"\tunblock         unblock a service"}, ACTION_SYNTAX},
        /* help_bounce */ {{"\tbounce          restart service on server"}, ACTION_SYNTAX},
        /* help_pass */ {{"\tpass            stop the service, and allow to restart here or elsewhere"}, ACTION_SYNTAX},
        /* help_restart */ {{"\trestart         alias for bounce: restart service on server"}, ACTION_SYNTAX},
        /* help_repair */
        {{"\trepair          indicate service has been repaired, set manual mode",
          "\trepaired        indicate service has been repaired, set manual mode"},
         ACTION_SYNTAX},
        /* help_timeout */
        {{"\ttimeout         alter timeouts for a service"},
         {" timeout [service] [initimeout] [runtimeout]", " timeout [host] [service] [initimeout] [runtimeout]"}},
        /* help_sysdown */
        {{"\tsysdown         stop qzmmon on server", "\tshutdown        stop qzmmon on server"},
         {" shutdown", " shutdown [host]"}},
        /* help_move */
        {{"\tmove            move service to another server"},
         {" move [service] [target host]", " move [source host] [service] [target host]"}},
        /* help_quickmove */
        {{"\tquickmove       move service to another server using quickstart"},
         {" quickmove [service] [target host]", " quickmove [source host] [service] [target host]"}},
        /* help_msg */
        {{"\tmsg             write a message to monitor process for qzm logging",
          "\tqzmlog          write a message to monitor process for qzm logging"},
         {" msg [severity] [message text]",
          " where severity is 'emerg', 'alert', 'crit', 'err', 'warn',  'notice', 'info', 'debug'"}},
        /* help_debug */
        {{"\tdebug           increase the debug logging of the local qzmmon"},
         {" debug", " debug [number of level increments]"}},
        /* help_dump */ {{"\tdump            dump local qzmmon state, & stop debug logging"}, {" dump"}},
        /* help_recovered */
        {{"\trecovered       sets \"recovered\" status to a service"},
         {" recovered", " recovered [service]", " recovered [host] [service]"}},
        /* help_halt */
        {{"\thalt            halts the service - TAKE CARE WHEN USING THIS COMMAND"},
         {" halt", " halt [service]", " halt [host] [service]"}},
    };
    // No range check here: printCmdHelp and printCmdSyntax refuse a row below 0 or from help_COUNT
    // up before they call.
    return rows[row];
}

// The words printFullCmdHelp knows, with their rows ("all" is handled apart).
static int help_row_for(const std::string &word)
{
    // Aliases are separate words with the same row, so "auto" and "automatic" both lead to
    // help_automatic. The table is independent of the help rows: a command with a row but no word
    // here appears in the general list, yet -H cannot find it.
    static const struct {
        const char *word;
        int row;
    } words[] = {
        {"list", help_list},         {"interfaces", help_interfaces}, {"heartbeats", help_heartbeats},
        {"nodes", help_nodes},       {"vname", help_vname},           {"start", help_start},
        {"stop", help_stop},         {"automatic", help_automatic},   {"auto", help_automatic},
        {"manual", help_manual},     {"block", help_block},           {"unblock", help_unblock},
        {"bounce", help_bounce},     {"pass", help_pass},             {"restart", help_restart},
        {"repair", help_repair},     {"repaired", help_repair},       {"timeout", help_timeout},
        {"sysdown", help_sysdown},   {"shutdown", help_sysdown},      {"move", help_move},
        {"quickmove", help_quickmove}, {"msg", help_msg},             {"qzmlog", help_msg},
        {"modes", help_modes},       {"status", help_status},         {"stat", help_status},
        {"isrunning", help_isrunning}, {"debug", help_debug},         {"dump", help_dump},
        {"locate", help_locate},     {"bootstrap", help_bootstrap},   {"clusters", help_clusters},
        {"recovered", help_recovered}, {"halt", help_halt},
    };
    // Whole words are compared and case counts, so neither "Start" nor "sta" finds the row of
    // "start".
    for (const auto &w : words)
        if (word == w.word)
            return w.row;
    // Row 0 exists (the first section heading), so "not found" needs a value below it.
    return -1;
}

// qzmDebug.error takes a stream rather than a string, so the text is wrapped here with its line
// end; callers pass it without one.
static void report_error(const char *trace, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
}

// Short options keep an equals sign as part of the value: "-T=30" arrives as "=30" and leaves here
// as "30". The result points into the same argv word and is not a copy, so it changes when that
// word is overwritten.
char *CLI::processFlag(char *optarg)
{
    // Null is tested first because handleFlags calls this for switches without a value too, where
    // optarg is null. One sign is skipped at most: "==x" gives "=x", and a lone "=" is kept as the
    // value.
    if (optarg != nullptr && optarg[0] == '=' && optarg[1] != '\0')
        return optarg + 1;
    return optarg;
}

void CLI::printSwitchesHelp(int i)
{
    // A number outside the table prints nothing and reports no error.
    if (i < 0 || i >= swi_COUNT)
        return;
    std::cout << "\t" << switch_help[i] << std::endl;
}

void CLI::printCmdHelp(int i)
{
    // The bound is exclusive, as help_COUNT is the size of the table and not a row.
    if (i < 0 || i >= help_COUNT)
        return;
    for (const auto &line : help_table(i).help)
        std::cout << line << std::endl;
}

void CLI::printCmdSyntax(int s)
{
    if (s < 0 || s >= help_COUNT)
        return;
    for (const auto &line : help_table(s).syntax)
        std::cout << line << std::endl;
}

void CLI::printHelpList()
{
    std::cout << "qzmcli: [switches] [command] [<parameters>]" << std::endl;
    std::cout << "\ncommands:" << std::endl;
    // Rows are printed in table order, so the heading rows fall in front of their groups without
    // special treatment.
    for (int i = 0; i < help_COUNT; i++)
        printCmdHelp(i);
    std::cout << "\nswitches:" << std::endl;
    for (int i = 0; i < swi_COUNT; i++)
        printSwitchesHelp(i);
}

int CLI::printFullCmdHelp(std::string str)
{
    // Tested before the lookup because "all" is not in the word table and would be reported as
    // unknown.
    if (str == "all") {
        // The loop covers the heading rows as well; they show their title and separator with no
        // syntax between. Here the description comes before the syntax, the reverse of the order
        // for a single command.
        for (int i = 0; i < help_COUNT; i++) {
            printCmdHelp(i);
            std::cout << std::endl;
            printCmdSyntax(i);
            std::cout << "\n=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n" << std::endl;
        }
        return QZM_OK;
    }
    int row = help_row_for(str);
    if (row < 0) {
        report_error("CLI::printFullCmdHelp()", "cannot find command '" + str + "'");
        // The error is recorded through Debug::setError as well as returned, and nothing has been
        // printed to standard output by then.
        return Debug::setError(QZM_CLI_UNKNOWN_CMD);
    }
    printCmdSyntax(row);
    std::cout << std::endl;
    printCmdHelp(row);
    return QZM_OK;
}

// -V: the client's own release, then the local daemon's.
static int print_version()
{
    // The flag is off while the node is queried and has to be set again on both return paths. It
    // is set to true, not to the value it had on entry.
    Debug::cliMode = false;
    // A node given by -h earlier on the command line is asked instead of this machine. Switches
    // act as they are read, so in "-V -h n1" the -h comes too late to count.
    std::string node = qzmCache.localRequestNode.empty() ? "127.0.0.1" : qzmCache.localRequestNode;
    std::string version = qzmRelease.getVersion(node);
    // An empty version is taken to mean no answer, and the date is then not requested, which
    // spares a second failing query.
    std::string date = version.empty() ? std::string() : qzmRelease.getRelDate(node);
    std::cout << " qzmcli release    : " << CLIENT_RELEASE << std::endl;
    std::cout << " qzmcli build date : " << __DATE__ << " " << __TIME__ << std::endl;
    if (version.empty()) {
        std::cout << "can't get version info for qzm-5 - "
                  << "check that qzmmon is running on this node" << std::endl;
        Debug::cliMode = true;
        // The client's own lines are already printed at this point; the code tells the caller that
        // the second half is missing.
        return QZM_CLI_VERSINFO;
    }
    std::string separator;
    for (int i = 0; i < 20; i++)
        separator += "- ";
    // Twenty pairs of "- " and a closing dash make a line of 41 characters.
    std::cout << separator << "-" << std::endl;
    std::cout << " qzm-5 release     : " << version << std::endl;
    std::cout << " qzm-5 build date  : " << date << std::endl;
    Debug::cliMode = true;
    return QZM_CLI_QUIT;
}

static int print_error_codes()
{
    std::cout << "Error codes list:" << std::endl;
    // Codes are taken to run without gaps from 0, and QZM_ERR_COUNT is the number of codes, not a
    // code itself.
    for (int code = 0; code < static_cast<int>(QZM_ERR_COUNT); code++)
        std::cout << "\t" << code << "\t:= " << Debug::qzmErrorString(code) << std::endl;
    return QZM_CLI_QUIT;
}

// Switches take effect one by one from left to right, so a later one can override an earlier one,
// and some act on the shared qzmNet, qzmCache and qzmDebug objects at once. QZM_OK means the scan
// reached the command word; -E, -H, -V and errors return early, leaving later switches unread and
// earlier effects in place.
int CLI::handleFlags(int argc, char **argv)
{
    // Results of an earlier parse are cleared first, since a switch that is absent this time would
    // otherwise keep its old value.
    verboseFlag = silentFlag = localFlag = ipFlag = stickyFlag = false;
    interactiveFlag = true;
    attemptCount = 20;
    _hostIP.clear();
    _initIP = "127.0.0.1";
    _targetSvc.clear();
    _floatName.clear();
    _logMsg.clear();
    _authUser.clear();
    _authPass.clear();
    _passwordAt.clear();
    qzmNet.pref_AF = AF_INET;
    // Stands for "no command word" until the scan succeeds, so an early return never leaves an
    // index from a previous parse.
    _cmdIndex = argc;

    // With glibc, 0 also resets the position inside a bundled word such as "-vq", which 1 would
    // not do.
    optind = 0; // a fresh scan, also when a process parses more than once
    opterr = 1; // the parser names a bad switch itself
    int c;
    while ((c = getopt(argc, argv, OPTSTRING)) != -1) {
        // Cases for switches without a value must not use this pointer, as it is null there.
        char *value = processFlag(optarg);
        switch (c) {
        case 'a':
            attemptCount = qzmUtils::stringToInt(value);
            break;
        case 'c':
            _initIP = value;
            break;
        case 'd': {
            // The level printed is the one setDebugLevel returns, which need not be the number
            // typed.
            int level = qzmDebug.setDebugLevel(static_cast<unsigned>(qzmUtils::stringToInt(value)));
            std::cout << "debug level set to " << level << std::endl;
            break;
        }
        case 'h':
            // Depends on the order: "-L -h n1" ignores n1 with a message, while in "-h n1 -L" the
            // host is taken first and -L then replaces _hostIP.
            if (localFlag) {
                std::cout << "Local only mode detected - Ignoring -h flag" << std::endl;
            } else {
                _hostIP = value;
                qzmCache.localRequestNode = value;
            }
            break;
        case 'i':
            // Just the exact text "0" turns prompting off; "1", "no" or "00" leave it on.
            interactiveFlag = std::string(value) != "0";
            break;
        case 'l':
            _logMsg = value;
            break;
        case 'n':
            ipFlag = true;
            break;
        case 'p': {
            // Copied before the wipe below, because value points into the memory that is about to
            // be cleared.
            _authPass = value;
            // optarg lies inside argv[optind - 1], attached or on its own.
            int at = optind - 1;
            // Measured from optarg, not value, so a leading "=" is included. "-p secret" gives
            // offset 0 in the next word, "-psecret" gives 2 and "-vpsecret" gives 3. The recorded
            // index stays right because the '+' in OPTSTRING stops getopt from reordering argv.
            size_t offset = static_cast<size_t>(optarg - argv[at]);
            _passwordAt.emplace_back(at, offset);
            // The length is read before clearing, as the first zero byte ends the string.
            // explicit_bzero is used since a plain memset on memory not read again may be
            // optimised away.
            explicit_bzero(optarg, strlen(optarg));
            break;
        }
        case 'q':
            silentFlag = true;
            break;
        case 's':
            _targetSvc = value;
            break;
        case 'u':
            _authUser = value;
            break;
        case 'v':
            verboseFlag = true;
            break;
        case 'A': {
            std::string v = value;
            if (v == "4")
                qzmNet.pref_AF = AF_INET;
            else if (v == "6")
                qzmNet.pref_AF = AF_INET6;
            else if (v == "0")
                qzmNet.pref_AF = AF_UNSPEC;
            else {
                // Reached for anything but the three exact texts, so "04" or "ipv6" is refused.
                // pref_AF then keeps its value, AF_INET unless an earlier -A changed it.
                report_error("CLI::handleFlags()", "invalid IP address preference entered");
                return QZM_CLI_INVALID_AF;
            }
            break;
        }
        case 'E':
            return print_error_codes();
        case 'F':
            _floatName = value;
            break;
        case 'H':
            // An unknown word is a failed request for help, not a success.
            return printFullCmdHelp(value) == QZM_OK ? QZM_CLI_QUIT : QZM_CLI_UNKNOWN_CMD;
        case 'L':
            // From here on -h is refused, which keeps the host at the loopback address set below.
            localFlag = true;
            _hostIP = "127.0.0.1";
            _initIP = "127.0.0.1";
            break;
        case 'S':
            stickyFlag = true;
            break;
        case 'T': {
            // A decimal number: stream extraction takes neither hex nor "inf"/"nan".
            std::istringstream text(std::string(value).substr(0, 8));
            double seconds = 0;
            // A number too large for a double, such as "1e999", also fails extraction and is
            // refused here, not cut to the maximum.
            if (!(text >> seconds)) {
                report_error("CLI::handleFlags()", "error reading timeout");
                return QZM_CLI_PARSE_TOUT;
            }
            // A negative wait would never end (and no greeting would be
            // waited for): refused. A longer one is cut to an hour.
            if (seconds < 0) {
                report_error("CLI::handleFlags()", "error reading timeout");
                return QZM_CLI_PARSE_TOUT;
            }
            // The cut comes before the conversion to long, so "1e9" becomes 3600 and the
            // conversion cannot overflow. Fractions are then dropped: 2.9 is set as 2.
            if (seconds > max_timeout_seconds)
                seconds = max_timeout_seconds;
            qzmNet.setTimeout(static_cast<float>(static_cast<long>(seconds)));
            break;
        }
        case 'V':
            return print_version();
        // OPTSTRING lists f, so getopt accepts it silently, but it ends like an unknown switch
        // with the full help.
        case 'f':
        default: // unknown switch or missing value: getopt has said which
            printHelpList();
            return QZM_CLI_UNKNOWN_FLAG;
        }
    }
    // The first word that is no switch: for "qzmcli -v -h n1 status" this is 4. Without a command
    // word it equals argc, and a "--" is stepped over.
    _cmdIndex = optind;
    return QZM_OK;
}

} // namespace qzm5
