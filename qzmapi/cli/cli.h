// The operator's command line, qzmcli: one command per process against a
// node's daemon, through the client API. Every operation that returns an
// int returns a qzm_error_enum code (0 for success), which main() makes the
// exit status.
//
// Output: listings, reports and help go to std::cout; errors go through the
// API logger (qzmDebug.error), which shows "Error: <text>" on std::cerr while
// Debug::cliMode is on. Nothing here writes to file descriptors 1 and 2
// directly, so a caller may redirect the two streams.
#pragma once

#include <string>
#include <vector>

#include "qzmapi/actions.h"

namespace qzm5 {

// Rows of the command help, in the order the help list prints them.
enum cli_help_cmd {
    break_INFO,
    help_list,
    help_interfaces,
    help_heartbeats,
    help_nodes,
    help_vname,
    help_modes,
    help_status,
    help_isrunning,
    help_locate,
    help_bootstrap,
    help_clusters,
    break_ACTION,
    help_start,
    help_stop,
    help_automatic,
    help_manual,
    help_block,
    help_unblock,
    help_bounce,
    help_pass,
    help_restart,
    help_repair,
    help_timeout,
    help_sysdown,
    help_move,
    help_quickmove,
    help_msg,
    help_debug,
    help_dump,
    help_recovered,
    help_halt,
    help_COUNT
};

// Rows of the switch help, in the order the help list prints them.
enum cli_help_switches {
    swi_a,
    swi_c,
    swi_d,
    swi_h,
    swi_i,
    swi_l,
    swi_n,
    swi_p,
    swi_q,
    swi_s,
    swi_u,
    swi_v,
    swi_A,
    swi_E,
    swi_F,
    swi_H,
    swi_L,
    swi_S,
    swi_T,
    swi_V,
    swi_COUNT
};

// Where the local daemon keeps its pid, and the marker that turns its next
// SIGUSR1 into a status dump.
extern const char *const QZMCLI_PID_FILE;
extern const char *const QZMCLI_DEBUG_MARKER;
// What replaces the -p value wherever the argument list is logged.
extern const char *const QZMCLI_PASSWORD_MASK;

// A service operation of the client API, called on qzmActions with
// (service, node, attempts, authvec, user, password).
using service_op_t = int (QZMActions::*)(std::string, std::string, unsigned, authvec_t, std::string, std::string);

class CLI {
public:
    CLI();
    ~CLI();
    CLI(const CLI &) = delete;
    CLI &operator=(const CLI &) = delete;

    bool verboseFlag = false;
    bool silentFlag = false;
    bool localFlag = false;
    bool ipFlag = false;
    bool interactiveFlag = true;
    bool stickyFlag = false;
    int attemptCount = 20;
    std::string _hostIP;
    std::string _initIP;
    std::string _targetSvc;
    std::string _floatName;
    std::string _logMsg;
    std::string _authUser;
    std::string _authPass;
    std::vector<std::string> _authObject;

    // --- entry and dispatch
    // Runs one command; the result is the exit status. argv may be changed:
    // the -p value is wiped from it once read.
    int launch(int argc, char **argv);

    // --- switches and help
    // Defaults of a run, then the switches up to the command word (or "--").
    // 0 go on; 9 the run is complete (exit 0); 5, 11, 15, 16, 17 end the run
    // with that status. After it, commandIndex() is the argv index of the
    // command word (argc when there is none).
    int handleFlags(int argc, char **argv);
    // optarg without one leading '=' when longer than "=".
    char *processFlag(char *optarg);
    void printHelpList();
    void printCmdHelp(int i);
    void printCmdSyntax(int s);
    void printSwitchesHelp(int i);
    // 0, or 15 (also the last error) for a word with no help row.
    int printFullCmdHelp(std::string str);
    int commandIndex() const { return _cmdIndex; }

    // --- credentials and connection checks
    // host receives the command host; 0 when its daemon answered and its
    // records are cached, else a transport or reply code (18, 19, 32, ...).
    int _initialIPChecks(std::string &host);
    // One "J" (authObj given) or "CCN" request; buffer receives the reply
    // (caller delete[]s). Without showErrors nothing reaches std::cerr.
    int testConnection(char *&buffer, std::string address, std::string port, std::vector<std::string> authObj,
                       bool showErrors);
    // Builds _authObject, has host verify it, sends the -l message. 0 or a code.
    int getAuthCredentials(std::string host);
    // The pid in the local daemon's pid file; 0 when there is none.
    int getPID();

    // --- service actions and moves
    int serviceAction(service_op_t fptr, QZMActions &c, std::string host, unsigned argc, char **argv);
    // Returns only on failure (or in a test build whose move did not fork).
    int serviceMove(std::string commsHost, int quickmove, int argCount, char **argv);

    // --- status report
    int printServiceStatus(std::string host);
    int validateClusterCRC(std::string host);
    bool on_another_file(const std::string &host, const std::string &ip);
    void printNodeState(std::string host);
    void printServiceState(std::string host);
    void printHeartbeatState(std::string host);
    std::string getPriorityString(int mode);
    std::string getUnblockedString(int status);

    // --- listings
    void printNodesList(bool verbose, std::string host, bool tagLocal);
    void printHeartbeatsList(bool verbose, std::string host, std::string commsHost);
    void printServicesList(bool verbose, std::string host, std::string service, std::string commsHost);
    void printServiceModes(std::string host);
    void printInterfacesList(bool verbose, std::string host, std::string service, std::string commsHost);

private:
    // Command branches of launch(); argCount words follow the command word.
    int runDiscovery(const std::string &cmd, int argCount, char **args);
    int runIsRunning(int argCount);
    int runDebug(int argCount, char **args);
    int runDump();
    int runVname(const std::string &host, int argCount);
    int runTimeout(const std::string &host, int argCount, char **args);
    int runSysdown(const std::string &host, int argCount, char **args);
    int runMsg(const std::string &host, int argCount, char **args);
    int runLocate(const std::string &host, int argCount, char **args);
    int runIsBlocked(int argCount, char **args);
    int runListing(const std::string &cmd, const std::string &host, int argCount, char **args);
    // The pid of the local daemon for a signal, or 0 after an error: the pid
    // file must name a live process whose program is qzmmon. -1 when that
    // process may not be looked at by this user (the signal would be refused);
    // without `forSignal` such a process is taken as the daemon and named.
    int signalTarget(const char *trace, bool forSignal = true);
    void logArguments(int argc, char **argv);

    int _cmdIndex = 0;
    // Where the -p value stood in argv, so the logged list can mask it.
    std::vector<std::pair<int, size_t>> _passwordAt;
};

// The service line of the node whose service number is number; -1 when the
// node has none. Service lines are in number order, but nothing relies on it.
int serviceLineForNumber(int number, const std::string &node);

// The one command-line object of the program.
extern CLI qzmCLI;

} // namespace qzm5
