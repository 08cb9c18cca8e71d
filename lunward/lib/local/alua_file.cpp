// The ALUA pair's configuration file and the kernel state that must follow
// it.  Both nodes' files name the same master in PROXYHOST; REMOTE names
// the other node, so it equals PROXYHOST exactly on the non-master.  The
// REMOTE of this file becomes an accepted caller of the RPC server, which
// is why the writer takes only names a host can have.
#include "lunward/lib/local/alua_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "qzmlib/kvisig.h"
#include "stmf.h"

namespace {

const flog_t alua_log = FLOG_WRITE | FLOG_DEBUG;

std::string this_host(void)
{
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        return "localhost";
    // gethostname need not terminate a name that was cut to fit the buffer.
    host[sizeof host - 1] = '\0';
    return host;
}

// Stores a private copy of value, with null stored as "". The copy is made before the old text is
// freed, so without memory the field keeps its old text.
void replace(char **field, const char *value)
{
    char *copy = strdup(value != nullptr ? value : "");
    if (copy == nullptr)
        return;
    free(*field);
    *field = copy;
}

bool empty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

// Letters, digits and the few marks a host name or address can hold.
bool host_name_ok(const char *name)
{
    if (name == nullptr)
        return true;
    // A line break would start another setting in the file and "=" would cut the value short in
    // the parser, so neither is accepted: "node-1" passes, "a=b" does not.
    for (const char *p = name; *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr("-._:", *p) == nullptr)
            return false;
    return true;
}

// Runs the proxy script with one argument, without a shell. The client
// ignores SIGPIPE for its connections; the script must not inherit that.
pid_t run_proxy(const char *argument)
{
    // Built before fork, so the child need not allocate memory for it.
    std::string script = lunward_path(LUNWARD_STMF_PROXY_SCRIPT);
    pid_t pid = fork();
    if (pid == 0) {
        kvi_sigdefault(SIGPIPE);
        char *argv[] = {script.data(), const_cast<char *>(argument), nullptr};
        execv(argv[0], argv);
        // Reached only when execv fails. 127 is what a shell gives for a command it cannot find,
        // and _exit skips the exit handlers and buffered output inherited from the parent.
        _exit(127);
    }
    // The caller has to wait for this pid; a negative one means that fork failed.
    return pid;
}

// Folds a wait status into one number as shells do: an exit with 3 gives 3, death by signal 15
// gives 128 + 15 = 143.
int exit_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

// Existence alone decides. An ALUA.cfg that cannot be opened or parsed still hides .stmf_proxy, as
// the reader does not go on to the second file.
std::string lunward_alua_get_config_file_path(void)
{
    for (const char *fixed : {LUNWARD_ALUA_CONFIG_FILE, LUNWARD_ALUA_LEGACY_CONFIG_FILE}) {
        std::string path = lunward_path(fixed);
        if (access(path.c_str(), F_OK) == 0)
            return path;
    }
    return "";
}

boolean_t lunward_alua_test_configuration_exists(void)
{
    return lunward_alua_get_config_file_path().empty() ? B_FALSE : B_TRUE;
}

// Reads KEY=value lines into a new record. Keys must match exactly and start the line, unknown
// keys are ignored, and a repeated key keeps its last non-empty value.
alua_config_t *lunward_alua_parse_configuration(FILE *in)
{
    alua_config_t *config = lunward_malloc_alua_config_t();
    if (config == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: unable to allocate memory\n");
        return nullptr;
    }
    // 0 is a valid node id, so this flag is what tells a file without NODEID from one with
    // NODEID=0.
    bool have_node_id = false;
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        char *equals = strchr(line, '=');
        if (equals == nullptr || line[0] == '#')
            continue;
        *equals = '\0';
        char *value = equals + 1;
        // The value ends at a second "=": of REMOTE=b=c only b is kept.
        if (char *next = strchr(value, '='))
            *next = '\0';
        // An empty value counts as not given: it does not erase an earlier one, and a key with
        // nothing else fails the check after the loop.
        if (value[0] == '\0')
            continue;
        if (strcmp(line, "PROXYHOST") == 0) {
            replace(&config->masterNode, value);
        } else if (strcmp(line, "REMOTE") == 0) {
            replace(&config->remoteNode, value);
        } else if (strcmp(line, "NODEID") == 0) {
            config->thisNodeId = static_cast<unsigned int>(atoi(value));
            have_node_id = true;
        }
    }
    // NODEID=2 is refused because that number means "no node", which is how lunward_alua_get_state
    // reports a missing id.
    if (empty(config->masterNode) || empty(config->remoteNode) || !have_node_id ||
        config->thisNodeId == LUNWARD_ALUA_NO_NODE) {
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR,
             "ALUA: *** error; stmf proxy config file missing PROXYHOST, REMOTE or NODEID\n");
        lunward_free_alua_config_t(config);
        return nullptr;
    }
    config->loadedSuccessfully = TRUE;
    return config;
}

alua_config_t *lunward_alua_read_configuration_file(lunward_handle_t *)
{
    std::string path = lunward_alua_get_config_file_path();
    if (path.empty()) {
        flog(alua_log, "ALUA: no configuration file, ALUA disabled\n");
        return nullptr;
    }
    flog(alua_log, "ALUA: configuration located [%s] - ALUA mode enabled\n", path.c_str());
    // The "e" flag closes the descriptor on exec, so a script started meanwhile does not inherit
    // it.
    FILE *in = fopen(path.c_str(), "re");
    if (in == nullptr) {
        int error = errno;
        flog(alua_log, "ALUA: warning; open failed on configuration file %s: errno (%d): %s\n", path.c_str(), error,
             strerror(error));
        return nullptr;
    }
    flog(alua_log, "ALUA: reading node details from [%s]\n", path.c_str());
    alua_config_t *config = lunward_alua_parse_configuration(in);
    fclose(in);
    if (config != nullptr)
        flog(alua_log, "ALUA: master/remote node: %s/%s, this node %s is %sthe master, and has nodeID %d.\n",
             config->masterNode, config->remoteNode, this_host().c_str(),
             lunward_alua_is_localhost_master(config) ? "" : "not ", static_cast<int>(config->thisNodeId));
    return config;
}

// Judges by the two names, not by this host's own. PROXYHOST=a with REMOTE=b means this node is
// the master; with REMOTE=A it is not, as the writer puts the master into REMOTE on the other
// node. Null or an empty name gives false.
boolean_t lunward_alua_is_localhost_master(const alua_config_t *config)
{
    if (config == nullptr || empty(config->masterNode) || empty(config->remoteNode))
        return B_FALSE;
    flog(FLOG_WRITE, "ALUA: master = '%s', remote = '%s', nodeid = %d\n", config->masterNode, config->remoteNode,
         static_cast<int>(config->thisNodeId));
    return strcasecmp(config->remoteNode, config->masterNode) != 0 ? B_TRUE : B_FALSE;
}

boolean_t lunward_alua_assign_proxy_variables(lunward_handle_t *handle, boolean_t sync_to_system)
{
    alua_config_t *config = lunward_alua_read_configuration_file(handle);
    if (config == nullptr)
        return B_FALSE;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    // The request gets its own copies, so the record read from the file can be freed right after.
    lunward_outbound_data_alua_set_nodes(request, config->masterNode, config->remoteNode);
    request->alua_config.thisNodeId = config->thisNodeId;
    request->alua_config.loadedSuccessfully = config->loadedSuccessfully;
    lunward_free_alua_config_t(config);
    // Has to follow the copying: the sync takes the load flag and the node id from the request,
    // not from the file.
    if (sync_to_system)
        lunward_alua_sync_to_system(handle);
    return B_TRUE;
}

// Brings the kernel in line with the request. With configured id 1, a kernel enabled as node 0 is
// reset to 1, a disabled one is enabled as 1, and one already enabled as 1 is left alone. A failed
// change is only logged.
void lunward_alua_sync_to_system(lunward_handle_t *handle)
{
    const alua_config_t &config = handle->lunward_rpc_outbound_data->alua_config;
    // Without a loaded configuration the node id has no meaning, so the kernel is not touched.
    if (!config.loadedSuccessfully)
        return;
    boolean_t enabled = B_FALSE;
    uint32_t node = 0;
    if (stmfGetAluaState(&enabled, &node) != 0)
        return;
    if (enabled && node != config.thisNodeId) {
        flog(alua_log, "ALUA: *** system has wrong configured node id %d != system node id %d - resetting\n",
             static_cast<int>(config.thisNodeId), static_cast<int>(node));
        int rc = stmfSetAluaState(B_TRUE, config.thisNodeId);
        if (rc != 0)
            flog(alua_log, "ALUA: setting node id failed - %s\n", lunward_strerror(rc));
        else
            flog(alua_log, "ALUA: setting node id succeeded\n");
    } else if (!enabled) {
        flog(alua_log, "ALUA: *** system is disabled (should be enabled) - enabling using node id %d\n",
             static_cast<int>(config.thisNodeId));
        int rc = stmfSetAluaState(B_TRUE, config.thisNodeId);
        if (rc != 0)
            flog(alua_log, "ALUA: enable failed - %s\n", lunward_strerror(rc));
        else
            flog(alua_log, "ALUA: enable succeeded\n");
    }
}

void lunward_bind_alua_nodes_to_rpc_connections(lunward_handle_t *handle)
{
    const alua_config_t &config = handle->lunward_rpc_outbound_data->alua_config;
    if (!config.loadedSuccessfully)
        return;
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        const char *host = lunward_rpc_connection_get_hostname(c);
        flog(FLOG_DEBUG, "ALUA: checking node %s is either master [%s] or client [%s]", host, config.masterNode,
             config.remoteNode);
        // On the non-master both names are the master's, so the local connection is found only by
        // the localhost test below. Marks are set here but not cleared, so one made earlier stays.
        if (strcasecmp(host, config.masterNode) == 0 || strcasecmp(host, config.remoteNode) == 0) {
            c->is_alua_node = B_TRUE;
            flog(FLOG_DEBUG, "ALUA: host %s is part of the ALUA configuration.\n", host);
        } else if (lunward_rpc_connection_is_localhost(c)) {
            c->is_alua_node = B_TRUE;
        }
    }
}

rpc_connections_t *lunward_get_remote_alua_node_rpc_connection(lunward_handle_t *handle)
{
    const alua_config_t &config = handle->lunward_rpc_outbound_data->alua_config;
    if (!config.loadedSuccessfully) {
        flog(FLOG_DEBUG, "ALUA: lunward_get_remote_alua_node_rpc_connection - ALUA configuration not loaded\n");
        return nullptr;
    }
    // REMOTE names the other node on either side of the pair, so the first connection with that
    // name leads to the peer.
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
        if (strcasecmp(lunward_rpc_connection_get_hostname(c), config.remoteNode) == 0)
            return c;
    flog(FLOG_DEBUG, "ALUA: lunward_get_remote_alua_node_rpc_connection - unable to locate remote node.\n");
    return nullptr;
}

// Checks the names, writes the file, reads it back and only then switches the kernel on; a failing
// step ends the call, so the kernel is not enabled without a readable file. Both nodes can get the
// same master and remote, as each works out its own id and peer.
int lunward_alua_set_state_enabled(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const char *master = lunward_outbound_data_alua_get_master(request);
    const char *remote = lunward_outbound_data_alua_get_remote(request);
    if (!host_name_ok(master) || !host_name_ok(remote)) {
        flog(alua_log | FLOG_STDERR, "ALUA: refusing node names '%s'/'%s': not host names\n", master, remote);
        return EINVAL;
    }
    time_t now = time(nullptr);
    std::string host = this_host();
    struct tm local;
    localtime_r(&now, &local);
    // The 24-character form of ctime, in English whatever the locale.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char created[32];
    // tm_year counts from 1900, so 125 prints as 2025. A one-digit day is padded with a blank,
    // which keeps the length at 24.
    snprintf(created, sizeof created, "%s %s %2d %02d:%02d:%02d %d", days[local.tm_wday], months[local.tm_mon],
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    // With master a and remote b, host a writes NODEID=0 and REMOTE=b, while host b writes
    // NODEID=1 and REMOTE=a, equal to its PROXYHOST. lunward_alua_is_localhost_master relies on
    // this. A host matching neither name is written like b.
    bool is_master = strcasecmp(master, host.c_str()) == 0;
    std::string text = "#\n";
    text += std::string("# ALUA proxy configuration created by: ") + "lunward_alua_set_state_enabled" + "\n";
    text += std::string("# Created on: ") + created + "\n";
    text += "# Settings:\n";
    text += std::string("#   Master node: ") + master + " with node ID 0\n";
    text += std::string("#   Remote node: ") + remote + " with node ID 1\n";
    text += "#\n";
    text += std::string("PROXYHOST=") + master + "\n";
    text += is_master ? "NODEID=0\n" : "NODEID=1\n";
    text += std::string("REMOTE=") + (is_master ? remote : master) + "\n";

    // Written whole beside the old file and renamed over it: a reader never
    // sees half a configuration.
    std::string path = lunward_path(LUNWARD_ALUA_CONFIG_FILE);
    // In the same directory, because rename can replace a file in one step only within a file
    // system.
    std::string temporary = path + ".tmp";
    // O_TRUNC drops what an interrupted earlier write left behind; O_NOFOLLOW makes the open fail
    // when the temporary name is a symbolic link.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno;
    // A short write counts as a failure. fsync comes before the rename, so that a crash does not
    // leave the final name on data that never reached the disk.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Taken now, because close may change errno.
    int error = errno;
    // A close error counts only after a good write; otherwise the earlier error is the one to
    // report.
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // If written still holds, it was the rename that failed and errno is its own. It is read
        // before unlink can change it.
        error = written ? errno : error;
        unlink(temporary.c_str());
        // A short write need not set errno, so EIO replaces a 0 that the caller would take for
        // success.
        return error != 0 ? error : EIO;
    }
    // The id for the kernel comes from the file as the reader sees it, so a later sync from the
    // same file finds nothing to change.
    alua_config_t *config = lunward_alua_read_configuration_file(handle);
    if (config == nullptr)
        return STMF_ERROR_SERVICE_OFFLINE;
    unsigned int node = config->thisNodeId;
    lunward_free_alua_config_t(config);
    int rc = stmfSetAluaState(B_TRUE, node);
    if (rc != 0)
        flog(alua_log, "ALUA: %s(); stmfSetAluaState( B_TRUE, %d ) failed - %s\n", "lunward_alua_set_state_enabled",
             static_cast<int>(node), lunward_strerror(rc));
    return rc;
}

// The results of unlink and of stopping the proxy are dropped, so a missing file or a failed stop
// does not alter the returned status.
int lunward_alua_set_state_disabled(lunward_handle_t *handle)
{
    unlink(lunward_path(LUNWARD_ALUA_CONFIG_FILE).c_str());
    int rc = stmfSetAluaState(B_FALSE, 0);
    lunward_alua_stop_proxy(handle);
    return rc;
}

int lunward_alua_get_state(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    boolean_t enabled = B_FALSE;
    uint32_t node = 0;
    int rc = stmfGetAluaState(&enabled, &node);
    // The reply is filled on failure too, with node id 2 for "none", so the caller does not read
    // leftovers.
    if (rc != 0) {
        reply->alua_sys_enabled = FALSE;
        reply->alua_sys_node_id = static_cast<int>(LUNWARD_ALUA_NO_NODE);
        reply->alua_cfg_enabled = FALSE;
        reply->alua_cfg_node_id = static_cast<int>(LUNWARD_ALUA_NO_NODE);
        return rc;
    }
    reply->alua_sys_enabled = enabled ? TRUE : FALSE;
    reply->alua_sys_node_id = static_cast<int>(node);
    reply->alua_cfg_enabled = TRUE;
    alua_config_t *config = lunward_alua_read_configuration_file(handle);
    // A missing or unusable file shows as node id 2.
    reply->alua_cfg_node_id = static_cast<int>(config != nullptr ? config->thisNodeId : LUNWARD_ALUA_NO_NODE);
    lunward_free_alua_config_t(config);
    return 0;
}

int lunward_alua_start_proxy(lunward_handle_t *)
{
    // The script stays in the background: a middle child starts it and
    // ends at once, so nothing is left for this process to reap.
    pid_t middle = fork();
    if (middle < 0)
        return errno;
    // The middle child ends with 0 once the script's process is forked and with 127 if that fork
    // failed. Whether the script itself then runs or fails is not reported.
    if (middle == 0)
        _exit(run_proxy("start") < 0 ? 127 : 0);
    int status = 0;
    // A signal can interrupt the wait, which must then go on, or the child would stay unreaped and
    // its status unknown.
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status(status);
}

// Waits for the script itself, unlike the start, so the call lasts as long as the script runs.
int lunward_alua_stop_proxy(lunward_handle_t *)
{
    pid_t pid = run_proxy("stop");
    if (pid < 0)
        return errno;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status(status);
}

void lunward_outbound_data_alua_set_nodes(lunward_rpc_outbound_data_t *request, const char *master, const char *remote)
{
    replace(&request->alua_config.masterNode, master);
    replace(&request->alua_config.remoteNode, remote);
}

// Leaves allocated empty texts rather than null. The node id and the load flag keep their values.
void lunward_outbound_data_alua_free_nodes(lunward_rpc_outbound_data_t *request)
{
    lunward_outbound_data_alua_set_nodes(request, "", "");
}

// Gives "" for null, so callers can build strings from it unchecked. The text belongs to the
// request and is valid until its names are set again.
const char *lunward_outbound_data_alua_get_master(const lunward_rpc_outbound_data_t *request)
{
    return request->alua_config.masterNode != nullptr ? request->alua_config.masterNode : "";
}

const char *lunward_outbound_data_alua_get_remote(const lunward_rpc_outbound_data_t *request)
{
    return request->alua_config.remoteNode != nullptr ? request->alua_config.remoteNode : "";
}

// The flag gates the kernel sync, the marking of connections and the look-up of the remote node:
// while it is clear they do nothing.
void lunward_outbound_data_alua_set_load_success(lunward_rpc_outbound_data_t *request, boolean_t loaded)
{
    request->alua_config.loadedSuccessfully = loaded ? TRUE : FALSE;
}

boolean_t lunward_outbound_data_alua_get_load_success(const lunward_rpc_outbound_data_t *request)
{
    return request->alua_config.loadedSuccessfully ? B_TRUE : B_FALSE;
}

// Changes the request only; the kernel follows at the next lunward_alua_sync_to_system, provided
// the load flag is set.
void lunward_outbound_data_alua_set_node_id(lunward_rpc_outbound_data_t *request, unsigned int id)
{
    request->alua_config.thisNodeId = id;
}

unsigned int lunward_outbound_data_alua_get_node_id(const lunward_rpc_outbound_data_t *request)
{
    return request->alua_config.thisNodeId;
}
