// Service actions on a node's daemon, the service move, and the
// configuration lock and file requests. Stateless; one global instance.
//
// Common parameters: service (a name, or a number as decimal text), address
// (the node to ask: machine name or address, "127.0.0.1" for the local
// node), attempts (requests sent while the daemon answers busy), authvec
// ({user, digest}; when not complete, username and password are used, which
// may prompt). Results are qzm_error_enum codes, 0 for success.
#pragma once

#include <string>
#include <vector>

namespace qzm5 {

enum qzm_cluster_actions {
    qzm_action_bounce = 0,
    qzm_action_timeout = 1,
    qzm_action_restart = 2,
    qzm_action_pass = 3,
    qzm_action_stop = 4,
    qzm_action_manual = 5,
    qzm_action_auto = 6,
    qzm_action_halt = 7,
    qzm_action_bstop = 8,
    qzm_action_shutdown = 9,
    qzm_action_repair = 10,
    qzm_action_block = 11,
    qzm_action_unblock = 12,
    qzm_action_log = 13,
    qzm_action_recovered = 14,
    qzm_action_quickstart = 15,
    qzm_action_COUNT = 16
};

using authvec_t = std::vector<std::string>;

class QZMActions {
public:
    QZMActions();
    ~QZMActions();

    // Whether host names a node of the cluster as host itself sees it.
    bool validateServer(std::string host);
    // Number of service srv on node addr, or -1.
    int validateInstance(std::string srv, std::string addr);
    // authvec when it has two entries, else genObject(username, password, "").
    authvec_t processAuth(authvec_t authvec, std::string username, std::string password);
    // The one path by which every action is sent.
    int performAction(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                      std::string username, std::string password, qzm_cluster_actions action, int svcNum,
                      std::string cmdSuffix);

    int serviceManual(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                      std::string username, std::string password);
    int serviceAuto(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                    std::string username, std::string password);
    int serviceBlockStop(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                         std::string username, std::string password);
    int serviceBlock(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                     std::string username, std::string password);
    int serviceUnblock(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                       std::string username, std::string password);
    int serviceBounce(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                      std::string username, std::string password);
    int servicePass(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                    std::string username, std::string password);
    int serviceRestart(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                       std::string username, std::string password);
    int serviceRepair(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                      std::string username, std::string password);
    int serviceQuickstart(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                          std::string username, std::string password);
    int serviceRecovered(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                         std::string username, std::string password);
    int serviceHalt(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                    std::string username, std::string password);
    // Stop; manual instead for an instance that is stopped in automatic mode.
    int serviceStop(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                    std::string username, std::string password);
    // Checks initimeout (0..10800) and runtimeout (3 * poll time + 1 .. 10800),
    // then sends the checked numbers. 57 when the poll time cannot be read.
    int serviceTimeout(std::string service, std::string address, std::string initimeout, std::string runtimeout,
                       unsigned attempts, authvec_t authvec, std::string username, std::string password);
    int serviceShutdown(std::string address, unsigned attempts, authvec_t authvec, std::string username,
                        std::string password);
    int serviceLog(std::string msgType, std::string logLevel, std::string message, std::string address,
                   unsigned attempts, authvec_t authvec, std::string username, std::string password);

    // Moves a running service to targetNode. Returns only on failure: once
    // the checks pass, the caller's process prints a note and exits 0 and a
    // forked child carries out the move (and exits 0 when it succeeds).
    int serviceMove(std::string service, std::string targetNode, authvec_t authvec, std::string username,
                    std::string password, unsigned attempts, int quickmove, int sticky);
    int serviceQuickmove(std::string service, std::string targetNode, authvec_t authvec, std::string username,
                         std::string password, unsigned attempts, int sticky);

    // Configuration lock and file requests: each returns the reply text (its
    // letter at index 1, "a" for success), or an empty string when no reply
    // arrived (the transport's code is then the last error).
    std::string lockNode(std::string address, std::string seconds, authvec_t authvec, std::string username,
                         std::string password);
    std::string configNew(std::string address, std::string data, std::string crc, authvec_t authvec,
                          std::string username, std::string password);
    std::string configRollback(std::string address, authvec_t authvec, std::string username, std::string password);
    std::string configCommit(std::string address, authvec_t authvec, std::string username, std::string password);
    std::string unlockNode(std::string address, authvec_t authvec, std::string username, std::string password);
    std::string coldRestart(std::string address, authvec_t authvec, std::string username, std::string password);
    std::string hotRestart(std::string address, authvec_t authvec, std::string username, std::string password);
    std::string lockCmd(std::string cmd, authvec_t authvec, std::string address, std::string data,
                        std::string qzmdata);
    std::string fileDirectory(std::string address, std::string directory, std::string username,
                              std::string password);
    std::string fileGet(std::string address, std::string filename, std::string username, std::string password);
    std::string fileStats(std::string address, std::string filename, std::string username, std::string password);
    std::string fileCmd(std::string cmd, authvec_t authvec, std::string address, std::string data,
                        std::string qzmdata);

    // The owner key of the configuration lock: "qzmapi/QZMActions_<pid>!<login>@<host>",
    // at most 80 characters (login and host cut to fit).
    static std::string ownerKey();
    static std::string ownerKey(long pid, const std::string &login, const std::string &host);
};

extern QZMActions qzmActions;

} // namespace qzm5
