// The timed connect and the pass over all nodes.
//
// The RPC library's own timed creation bounds neither the TCP connect to
// rpcbind nor the one to the program, and never reports an rpcbind failure;
// a node whose link is cut would cost the system's TCP time-out.  Here every
// step is non-blocking and shares one budget, and rpc_createerr is filled as
// the library fills it, so clnt_spcreateerror gives the usual texts.
#include "lunward/rpc/connect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/connections.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/qzmapi_nodes.h"

namespace {

using Clock = struct timespec;

// Why the last creation on this thread failed when it was this host's own
// lack of a privileged port rather than anything the node did; 0 otherwise.
thread_local int reserve_error = 0;

Clock now()
{
    Clock t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long long micros_left(const Clock &deadline)
{
    Clock t = now();
    return (deadline.tv_sec - t.tv_sec) * 1000000LL + (deadline.tv_nsec - t.tv_nsec) / 1000;
}

void create_error(enum clnt_stat stat, enum clnt_stat detail, int error)
{
    rpc_createerr.cf_stat = stat;
    rpc_createerr.cf_error.re_status = detail;
    rpc_createerr.cf_error.re_errno = error;
}

// Connects fd to address before the deadline; 0 or an errno value.
int connect_by(int fd, const struct sockaddr_in &address, const Clock &deadline)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return errno;
        for (;;) {
            long long left = micros_left(deadline);
            if (left <= 0)
                return ETIMEDOUT;
            struct pollfd p = {fd, POLLOUT, 0};
            struct timespec wait = {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
            int n = ppoll(&p, 1, &wait, nullptr);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0)
                return ETIMEDOUT;
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        if (error != 0)
            return error;
    }
    if (fcntl(fd, F_SETFL, flags) < 0)
        return errno;
    return 0;
}

struct timeval as_timeval(long long micros)
{
    if (micros < 0)
        micros = 0;
    return {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

// Asks the host's rpcbind (version 2, over TCP) for the program's port; 0
// when it knows none; -1 with rpc_createerr set when rpcbind failed.
long rpcbind_port(struct sockaddr_in address, rpcprog_t program, rpcvers_t version, int protocol,
                  const Clock &deadline)
{
    address.sin_port = htons(PMAPPORT);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        create_error(RPC_SYSTEMERROR, RPC_SYSTEMERROR, errno);
        return -1;
    }
    int error = connect_by(fd, address, deadline);
    if (error != 0) {
        close(fd);
        create_error(RPC_RPCBFAILURE, error == ETIMEDOUT ? RPC_TIMEDOUT : RPC_CANTRECV, error);
        return -1;
    }
    struct netbuf server = {sizeof address, sizeof address, &address};
    CLIENT *client = clnt_vc_create(fd, &server, PMAPPROG, PMAPVERS, 0, 0);
    if (client == nullptr) {
        close(fd);
        enum clnt_stat detail = rpc_createerr.cf_stat;
        create_error(RPC_RPCBFAILURE, detail, 0);
        return -1;
    }
    clnt_control(client, CLSET_FD_CLOSE, nullptr);
    struct pmap query = {program, version, static_cast<u_long>(protocol), 0};
    u_long port = 0;
    enum clnt_stat stat =
        clnt_call(client, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap), reinterpret_cast<char *>(&query),
                  reinterpret_cast<xdrproc_t>(xdr_u_long), reinterpret_cast<char *>(&port),
                  as_timeval(micros_left(deadline)));
    clnt_destroy(client);
    if (stat != RPC_SUCCESS) {
        create_error(RPC_RPCBFAILURE, stat, 0);
        return -1;
    }
    return port <= USHRT_MAX ? static_cast<long>(port) : 0;
}

}  // namespace

namespace {

// A server that dies while a call is being sent would otherwise end the
// caller with SIGPIPE, losing the other nodes' results: the failed write
// fails that node's call instead.  A handler the program chose stays.
void ignore_broken_pipes()
{
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO))
        signal(SIGPIPE, SIG_IGN);
}

}  // namespace

CLIENT *lunward_clnt_create_timed(const char *host, rpcprog_t program, rpcvers_t version, const char *netid,
                                  const struct timeval *budget)
{
    ignore_broken_pipes();
    reserve_error = 0;
    Clock deadline = now();
    long long micros = budget->tv_sec * 1000000LL + budget->tv_usec;
    deadline.tv_sec += micros / 1000000;
    deadline.tv_nsec += (micros % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }

    bool tcp = strcmp(netid, "tcp") == 0;
    if (!tcp && strcmp(netid, "udp") != 0) {
        create_error(RPC_UNKNOWNPROTO, RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        create_error(RPC_UNKNOWNHOST, RPC_UNKNOWNHOST, 0);
        return nullptr;
    }
    struct sockaddr_in address;
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);

    long port = rpcbind_port(address, program, version, tcp ? IPPROTO_TCP : IPPROTO_UDP, deadline);
    if (port < 0)
        return nullptr;
    if (port == 0) {
        create_error(RPC_PROGNOTREGISTERED, RPC_PROGNOTREGISTERED, 0);
        return nullptr;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));

    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        create_error(RPC_SYSTEMERROR, RPC_SYSTEMERROR, errno);
        return nullptr;
    }
    // The server takes a call from a privileged port as root's, and
    // refuses root's calls from any other port.  Without a free one (each
    // closed connection holds its port for a while) going out unprivileged
    // would only end in a refusal that reads like a node fault.
    if (geteuid() == 0 && bindresvport(fd, nullptr) != 0) {
        int error = errno != 0 ? errno : EADDRINUSE;
        close(fd);
        flog(FLOG_WRITE | FLOG_STDERR, "%s: no privileged local port free to connect from - %s\n", host,
             strerror(error));
        create_error(RPC_SYSTEMERROR, RPC_SYSTEMERROR, error);
        reserve_error = error;
        return nullptr;
    }
    struct netbuf server = {sizeof address, sizeof address, &address};
    CLIENT *client;
    if (tcp) {
        int error = connect_by(fd, address, deadline);
        if (error != 0) {
            close(fd);
            create_error(RPC_SYSTEMERROR, RPC_SYSTEMERROR, error);
            return nullptr;
        }
        client = clnt_vc_create(fd, &server, program, version, 0, 0);
    } else {
        client = clnt_dg_create(fd, &server, program, version, 0, 0);
    }
    if (client == nullptr) {
        close(fd);
        return nullptr;
    }
    clnt_control(client, CLSET_FD_CLOSE, nullptr);
    return client;
}

namespace {

// The marker of a recent failed connect to host: a regular file of our
// own, never a link; none for a name that would leave /tmp.
std::string marker_path(const char *host)
{
    if (host == nullptr || strchr(host, '/') != nullptr)
        return std::string();
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s-%s", LUNWARD_RPC_TIMEOUT_MARKER, host);
    return lunward_path(path);
}

void create_marker(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd >= 0)
        close(fd);
}

}  // namespace

rpc_connections_t *lunward_rpc_connect_all_nodes(struct timeval timeout, struct timeval reduced, int retries,
                                                 char **node_list, int node_count, int explain)
{
    LUNWARD_TRACE_ENTRY();
    char **names = node_list;
    int count = node_count;
    bool fetched = false;
    if (names == nullptr) {
        if (explain > 0)
            fprintf(stderr, "Explain: attempting connection to QZM-5 to retrieve node count list.\n");
        int api_error = 0;
        count = lunward_qzmapi_get_node_count("127.0.0.1", &api_error);
        while (count == 0 && retries > 0) {
            retries--;
            sleep(1);
            count = lunward_qzmapi_get_node_count("127.0.0.1", &api_error);
        }
        if (count == 0) {
            if (explain > 0)
                fprintf(stderr, "Explain: node count is zero - returning no connection to caller.\n");
            LUNWARD_TRACE_EXIT();
            return nullptr;
        }
        if (explain > 0)
            fprintf(stderr, "Explain: node count is %d.\n", count);
        names = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
        if (names == nullptr) {
            LUNWARD_TRACE_EXIT();
            return nullptr;
        }
        count = lunward_qzmapi_list_nodes(names, count, "127.0.0.1");
        fetched = true;
    }

    rpc_connections_t *list = nullptr;
    for (int i = 0; i < count; i++) {
        const char *node = names[i];
        // The reduced time-out is for the marked node only.
        struct timeval pass = timeout;
        std::string marker = marker_path(node);
        struct stat st;
        if (marker.empty() || lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            flog(FLOG_DEBUG, "timeout file '%s' does not exist\n", marker.c_str());
        } else {
            long age = static_cast<long>(time(nullptr) - st.st_ctime);
            flog(FLOG_DEBUG, "timeout file %s is %d seconds old, timeout for file is %d seconds, reduced timeout is %d\n",
                 marker.c_str(), static_cast<int>(age), static_cast<int>(reduced.tv_sec),
                 static_cast<int>(reduced.tv_usec));
            if (age > reduced.tv_sec) {
                flog(FLOG_DEBUG, "timeout file has expired - removing\n");
                unlink(marker.c_str());
            } else {
                pass.tv_usec = reduced.tv_usec;
                flog(FLOG_DEBUG, "timeout file has not expired, applying reduced timeout of %d\n",
                     static_cast<int>(reduced.tv_usec));
            }
        }
        flog(FLOG_DEBUG, "connect timeout is %d seconds, %d useconds", static_cast<int>(pass.tv_sec),
             static_cast<int>(pass.tv_usec));

        CLIENT *client = lunward_clnt_create_timed(node, RPCVIEWS_PROG, RPCVIEWS_VERS, "tcp", &pass);
        rpc_connections_t *record;
        if (client != nullptr) {
            if (!marker.empty())
                unlink(marker.c_str());
            record = lunward_rpc_connection_malloc_structure(client, node, timeout, count);
            if (record == nullptr)
                clnt_destroy(client);
        } else {
            int local_error = reserve_error;
            // The marker shortens the next tries of a node that did not
            // answer; a port shortage here says nothing about the node.
            if (!marker.empty() && local_error == 0)
                create_marker(marker);
            flog(FLOG_WRITE | FLOG_DEBUG, "%s: RPC connect failed - rpc_errno = %d, %s\n", node,
                 rpc_createerr.cf_stat, clnt_spcreateerror("connecting all nodes"));
            record = lunward_rpc_connection_malloc_structure(nullptr, node, timeout, count);
            if (record != nullptr) {
                lunward_rpc_connection_set_error(record, node);
                if (local_error != 0)
                    record->call_errno = local_error;
            }
        }
        if (record == nullptr)
            continue;
        record->is_localhost = lunward_qzmapi_is_local_node(node) ? B_TRUE : B_FALSE;
        lunward_rpc_connection_append(&list, record);
    }
    if (fetched)
        lunward_qzmapi_list_nodes_free(names, count);
    LUNWARD_TRACE_EXIT();
    return list;
}
