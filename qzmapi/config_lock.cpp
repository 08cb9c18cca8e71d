// Configuration lock and file requests ("@L" and "@F").
//
// Every "@L" request carries an owner key naming the process, the user and
// the host, so a configuration change has to be carried out from start to
// end by one process. The daemon reads at most 80 characters of a key and
// takes the request's arguments from behind those 80, so the key is kept
// within 80 characters: a longer one would make "@LN" lose its size and CRC.
#include "qzmapi/actions.h"
#include "qzmapi/auth.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/utils.h"

#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace qzm5 {

static const size_t KEY_MAX = 80;
static const size_t NAME_MAX_LEN = 31; // login and host names are each held in 32 bytes

std::string QZMActions::ownerKey(long pid, const std::string &login, const std::string &host)
{
    std::string prefix = "qzmapi/QZMActions_" + std::to_string(pid) + "!";
    std::string l = login.substr(0, NAME_MAX_LEN);
    std::string h = host.substr(0, NAME_MAX_LEN);
    size_t fixed = prefix.size() + 1; // the "@"
    size_t room = fixed < KEY_MAX ? KEY_MAX - fixed : 0;
    if (l.size() + h.size() > room) {
        // Share the room: a name shorter than its half leaves the rest to the other.
        size_t half = room / 2;
        if (l.size() <= half)
            h.resize(room - l.size());
        else if (h.size() <= room - half)
            l.resize(room - h.size());
        else {
            l.resize(half);
            h.resize(room - half);
        }
    }
    return prefix + l + "@" + h;
}

std::string QZMActions::ownerKey()
{
    std::string login;
    struct passwd pw, *result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && result->pw_name)
        login = result->pw_name;
    else
        login = std::to_string(static_cast<unsigned long>(geteuid()));
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        host[0] = '\0';
    host[sizeof host - 1] = '\0';
    return ownerKey(static_cast<long>(getpid()), login, host);
}

// Sends line with its data part; the reply text, or empty with the
// transport's code as the last error.
static std::string send_request(const std::string &line, const authvec_t &authvec, const std::string &address,
                                const std::string &qzmdata)
{
    char *reply = nullptr;
    int rc = qzmNet.qzmcomms(reply, address, QZM_REQUEST_PORT, line, authvec, qzmdata);
    if (rc != QZM_OK)
        return "";
    std::unique_ptr<char[]> owned(reply);
    return std::string(reply);
}

std::string QZMActions::lockCmd(std::string cmd, authvec_t authvec, std::string address, std::string data,
                                std::string qzmdata)
{
    std::string line = cmd + " " + ownerKey();
    if (!data.empty())
        line += " " + data;
    return send_request(line, authvec, address, qzmdata);
}

std::string QZMActions::fileCmd(std::string cmd, authvec_t authvec, std::string address, std::string data,
                                std::string qzmdata)
{
    std::string line = cmd;
    if (!data.empty())
        line += " " + data;
    return send_request(line, authvec, address, qzmdata);
}

std::string QZMActions::lockNode(std::string address, std::string seconds, authvec_t authvec, std::string username,
                                 std::string password)
{
    return lockCmd("@LL", processAuth(authvec, username, password), address, seconds, "");
}

std::string QZMActions::configNew(std::string address, std::string data, std::string crc, authvec_t authvec,
                                  std::string username, std::string password)
{
    return lockCmd("@LN", processAuth(authvec, username, password), address,
                   std::to_string(data.size()) + " " + crc, data);
}

std::string QZMActions::configRollback(std::string address, authvec_t authvec, std::string username,
                                       std::string password)
{
    return lockCmd("@LB", processAuth(authvec, username, password), address, "", "");
}

std::string QZMActions::configCommit(std::string address, authvec_t authvec, std::string username,
                                     std::string password)
{
    return lockCmd("@LC", processAuth(authvec, username, password), address, "", "");
}

std::string QZMActions::unlockNode(std::string address, authvec_t authvec, std::string username, std::string password)
{
    return lockCmd("@LU", processAuth(authvec, username, password), address, "", "");
}

std::string QZMActions::coldRestart(std::string address, authvec_t authvec, std::string username, std::string password)
{
    return lockCmd("@LR", processAuth(authvec, username, password), address, "", "");
}

std::string QZMActions::hotRestart(std::string address, authvec_t authvec, std::string username, std::string password)
{
    return lockCmd("@LH", processAuth(authvec, username, password), address, "", "");
}

std::string QZMActions::fileDirectory(std::string address, std::string directory, std::string username,
                                      std::string password)
{
    return fileCmd("@FD", qzmAuth.genObject(username, password, ""), address, directory, "");
}

std::string QZMActions::fileGet(std::string address, std::string filename, std::string username, std::string password)
{
    return fileCmd("@FG", qzmAuth.genObject(username, password, ""), address, filename, "");
}

std::string QZMActions::fileStats(std::string address, std::string filename, std::string username,
                                  std::string password)
{
    return fileCmd("@FS", qzmAuth.genObject(username, password, ""), address, filename, "");
}

} // namespace qzm5
