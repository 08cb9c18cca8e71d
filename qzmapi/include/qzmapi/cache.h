// The cache of the daemons' info records.
//
// One cache per process. A node's records are fetched with one
// unauthenticated request ("C" and the letters B C F G H I N P R W T), split
// into fields, padded to a fixed field count per letter and filed under the
// node's host name. A known node is fetched again once more than the
// cluster's poll time has passed since the last fetch of any node.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace qzm5 {

enum qzm_info_letters {
    qzmInfo_MISC = 0,
    qzmInfo_B = 1,
    qzmInfo_C = 2,
    qzmInfo_F = 3,
    qzmInfo_G = 4,
    qzmInfo_H = 5,
    qzmInfo_I = 6,
    qzmInfo_N = 7,
    qzmInfo_P = 8,
    qzmInfo_R = 9,
    qzmInfo_S = 10,
    qzmInfo_U = 11, // services a roll-out left running on the node, unmonitored
    qzmInfo_W = 12,
    qzmInfo_COUNT = 13
};

enum qzmInfo_MISC_values { MISC_called_node = 0, MISC_SIZE_OK = 1 };
enum qzmInfo_B_values { b_service_number = 1, b_can_run_here = 2, b_LISTALL_servers = 3, b_SIZE_OK = 4 };
enum qzmInfo_C_values {
    c_cluster_name = 1,
    c_node_count = 2,
    c_service_count = 3,
    c_config_file_crc = 4,
    c_serial_number = 5,
    c_config_file_mtime = 6,
    c_config_file_size = 7,
    c_poll_time = 8,
    c_startup_time = 9,
    c_machine_bootstrap = 10,
    c_machine_ident = 11,
    c_machine_desc = 12,
    c_SIZE_OK = 13
};
enum qzmInfo_F_values { f_cFlag = 1, f_eFlag = 2, f_rFlag = 3, f_sFlag = 4, f_hFlag = 5, f_SIZE_OK = 6 };
enum qzmInfo_G_values {
    g_heartbeat_id = 1,
    g_heartbeat_type = 2,
    g_source_machine = 3,
    g_dest_machine = 4,
    g_dest_address = 5,
    g_extra_param1 = 6,
    g_extra_param2 = 7,
    g_extra_param3 = 8,
    g_SIZE_OK = 9
};
enum qzmInfo_H_values { h_heartbeat_id = 1, h_heartbeat_status = 2, h_sequence_num = 3, h_update_time = 4, h_SIZE_OK = 5 };
enum qzmInfo_I_values {
    i_service_number = 1,
    i_state = 2,
    i_priority = 3,
    i_unblocked = 4,
    i_initimeout = 5,
    i_runtimeout = 6,
    i_controlunblocked = 7,
    i_service_name = 8,
    i_restricted = 9,
    i_last_change_time = 10,
    i_state_change_count = 11,
    i_SIZE_OK = 12
};
enum qzmInfo_N_values { n_machine_name = 1, n_ip_address = 2, n_inet_family = 3, n_SIZE_OK = 4 };
enum qzmInfo_P_values {
    p_machine_name = 1,
    p_service_number = 2,
    p_device_name = 3,
    p_LIST_ADDR_TYPE = 4,
    p_LIST_ADDRESS = 5,
    p_LIST_NETMASK = 6,
    p_SIZE_OK = 7
};
enum qzmInfo_R_values {
    r_release_version = 1,
    r_release_date = 2,
    r_release_string = 3,
    r_patch_level = 4,
    r_pkg_version = 5,
    r_SIZE_OK = 6
};
enum qzmInfo_S_values {
    s_service_number = 1,
    s_service_name = 2,
    s_floatname = 3,
    s_netmask = 4,
    s_description = 5,
    s_QUAD_SERVER = 6,
    s_QUAD_IPDEVICE = 7,
    s_QUAD_INITIMEOUT = 8,
    s_QUAD_RUNTIMEOUT = 9,
    s_SIZE_OK = 10
};
enum qzmInfo_U_values { u_service_name = 1, u_state = 2, u_SIZE_OK = 3 };
enum qzmInfo_W_values {
    w_machine_name = 1,
    w_hostname = 2,
    w_host_ID = 3,
    w_ip_address = 4,
    w_inet_family = 5,
    w_SIZE_OK = 6
};

using qzmInfoLine = std::vector<std::string>;
using qzmInfoSlot = std::vector<qzmInfoLine>;
using qzmInfoEntry = std::vector<qzmInfoSlot>; // qzmInfo_COUNT slots

class QZMNetCache {
public:
    QZMNetCache();
    virtual ~QZMNetCache() = default;

    int PollTime = 0;              // seconds after which cached data is old
    unsigned int LastUpdated = 0;  // last fetch from any node
    unsigned int now = 0;          // time taken at the start of the current read
    std::string LocalHostName;     // host name of the node answering on this machine
    std::string localRequestNode;  // "127.0.0.1"
    std::vector<qzmInfoEntry> qzmInfo;

    // Fetches ipaddr:ipport's records when old, unknown or forced. 0 or a code.
    int refreshCache(std::string ipaddr, std::string ipport, bool forceUpdate);
    // Empties the cache and the local host name; always 0.
    int clearCache();
    // Lines of a letter slot of node nde (refreshing when old); 0 on failure.
    unsigned getNumberOfLetterEntries(std::string nde, int letter);
    // Fields of one line; empty on failure (63 bad slot, 65 line out of range).
    qzmInfoLine qzmInfoGetValueVector(std::string nde, int flagType, int lineNum);
    // One field; empty when the line is missing or shorter.
    std::string qzmInfoGetValue(std::string nde, int flagType, int lineNum, int value);
    // View accessors: text, new[] text (caller delete[]s), int (-1 empty with
    // 62, 0 unreadable with 58), fields from value on.
    std::string infoHandler(char letter, int value, int lineNum, std::string node, std::string _fn);
    char *infoCharHandler(char letter, int value, int lineNum, std::string node, std::string _fn);
    int infoIntHandler(char letter, int value, int lineNum, std::string node, std::string _fn);
    std::vector<std::string> infoVecHandler(char letter, int value, int lineNum, std::string node, std::string _fn);
    // Every line of a letter, each field followed by a blank, a newline after
    // each line when nl.
    std::string getAllLetterInfoHandler(char letter, std::string node, bool nl, std::string _fn);
    // C field 8 of the node; 0 on failure (57 or 58).
    int getPollTime(std::string ipaddr);
    // "127.*", "localhost" or "::1".
    bool isLocalHost(const std::string &node);
    // The name under which node is searched (localhost forms map to the local host name).
    std::string addrHandler(std::string node);
    // The host name (W field 2) of node; empty when unknown.
    std::string getHostnameForNode(std::string node);

    // Files the lines of a reply under their letters, split into fields and
    // padded; lines without a record letter hold ipaddr. Pure: no I/O.
    static qzmInfoEntry parseReply(const std::vector<std::string> &lines, const std::string &ipaddr);

    static int getLetterID(char letter);
    static char getIDLetter(int slot);
    static int getCacheEndValue(int slot);

protected:
    // Seconds since the epoch; tests give the cache a clock of their own.
    virtual time_t clockNow();

private:
    int read_qzm(std::string ipaddr, std::string ipport, bool forceUpdate);
    bool _nodeInfoExists(std::string node);
    int _getNodePos(std::string node);
    std::string _getInfoMachineName(const qzmInfoEntry &e);
    std::string _getInfoHostName(const qzmInfoEntry &e);
    std::vector<std::string> getLocalAddrs();
    bool inLocalLookup = false;
};

// Cleared by the first read of the process.
extern bool new_fst_read;

extern QZMNetCache qzmCache;

} // namespace qzm5
