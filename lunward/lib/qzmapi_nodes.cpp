// Node list wrappers over the client API.  The API's objects and its last
// error are process-wide; these are called from one thread.
#include "lunward/lib/qzmapi_nodes.h"

#include <cstdlib>
#include <map>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/utils.h"

namespace {

// Bridges the C++ client API to plain C-style results for callers that hold char arrays. A node
// object is made for one query, and its list of names is either counted or copied into C strings
// the caller owns. A null host means the monitor on 127.0.0.1. Names handed out come from the
// API's stringToChar and go back through the free function here, which takes the array as well.
std::vector<std::string> ask_nodes(const char *host)
{
    qzm5::Node node;
    return node.getNodesList(host != nullptr ? host : "127.0.0.1", false, false, false);
}

}  // namespace

int lunward_qzmapi_get_node_count(const char *host, int *api_error)
{
    qzm5::Node node;
    qzm5::Debug logger;
    // A process-wide setting that stays in force after this call.
    qzm5::qzmNet.pref_AF = AF_INET;
    std::vector<std::string> names = node.getNodesList(host != nullptr ? host : "127.0.0.1", false, false, false);
    // Read straight after the query, before another API call can replace the last error.
    if (api_error != nullptr)
        *api_error = qzm5::Debug::getError();
    return static_cast<int>(names.size());
}

int lunward_qzmapi_list_nodes(char **names, int capacity, const char *host)
{
    std::vector<std::string> found = ask_nodes(host);
    int stored = 0;
    for (const std::string &name : found) {
        if (stored >= capacity)
            break;
        names[stored++] = qzmUtils::stringToChar(name);
    }
    return stored;
}

void lunward_qzmapi_count_and_list_nodes(char ***names, const char *host, int *count)
{
    *names = nullptr;
    *count = 0;
    std::vector<std::string> found = ask_nodes(host);
    if (found.empty())
        return;
    *names = static_cast<char **>(calloc(found.size(), sizeof(char *)));
    // Names and count are still null and 0 here, so running out of memory looks like an empty
    // list.
    if (*names == nullptr)
        return;
    for (const std::string &name : found)
        (*names)[(*count)++] = qzmUtils::stringToChar(name);
}

void lunward_qzmapi_list_nodes_free(char **names, int count)
{
    if (names == nullptr)
        return;
    for (int i = 0; i < count; i++)
        delete[] names[i];  // made by the API's stringToChar
    // The array came from calloc and the names from new[], so each needs its own release.
    free(names);
}

bool lunward_qzmapi_is_local_node(const char *name)
{
    if (name == nullptr)
        return false;
    qzm5::WhichNode which;
    return which.isLocalNode(name) != 0;
}

const char *lunward_qzmapi_strerror(int api_error)
{
    // One text per code, kept for the process.
    static std::map<int, std::string> texts;
    // The returned pointer stays valid because map nodes do not move when other codes are added.
    auto it = texts.find(api_error);
    if (it == texts.end())
        it = texts.emplace(api_error, qzm5::Debug::qzmErrorString(api_error)).first;
    return it->second.c_str();
}
