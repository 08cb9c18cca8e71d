// lunward_rpc: the target sync server of one node.  It performs on this
// node's framework what the nodes of the cluster (this one included) ask
// over the target sync RPC program, one call at a time.
//
// Started with a socket on descriptor 0 (inetd, or a listener handing over a
// connection) it serves that descriptor and leaves once idle; started from
// anywhere else it registers on every netpath transport and stays.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/qzmapi_nodes.h"
#include "lunward/lib/version.h"
#include "lunward/rpc/lunward_xdr.h"
#include "lunward/server/server_procs.h"

namespace {

const rpcprog_t PROGRAM = 0x30000050;
const rpcvers_t VERSION = 1;
const unsigned IDLE_SECONDS = 60;
// How long a reply may wait for a reader that takes no byte of it; a client
// gives up on a call after 25 s, so this only ends a caller that is gone.
const time_t REPLY_STALL_SECONDS = 60;

// Process-wide state of the service loop; the idle check reads them from
// its signal handler.
volatile sig_atomic_t rpc_svc_state = 0;  // 0 idle, 1 served since the last check
volatile sig_atomic_t rpc_svc_count = 0;  // calls in progress
volatile sig_atomic_t outbox_count = 0;   // replies waiting for their readers

lunward_handle_t server_handle;
bool server_handle_initialized = false;
lunward_rpc_returned_data_t *replies[LUNWARD_SERVER_MAX_PROC + 1];

void log_error(const char *text)
{
    syslog(LOG_ERR, "%s", text);
}

void closedown(int)
{
    if (rpc_svc_state != 0 || rpc_svc_count != 0 || outbox_count != 0) {
        rpc_svc_state = 0;
    } else {
        int open = 0;
        for (int i = 0; i < svc_max_pollfd && open < 2; i++)
            if (svc_pollfd[i].fd >= 0)
                open++;
        if (open <= 1)
            _exit(0);
    }
    signal(SIGALRM, closedown);
    alarm(IDLE_SECONDS);
}

bool is_loopback(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) ||
               (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// The cluster's nodes are asked for on every call: a node added or removed
// counts at once, and calls are rare.
bool is_cluster_node(const struct sockaddr *caller)
{
    char **names = nullptr;
    int count = 0;
    lunward_qzmapi_count_and_list_nodes(&names, "127.0.0.1", &count);
    bool found = false;
    for (int i = 0; i < count && !found; i++)
        found = lunward_server_host_has_address(names[i], caller);
    lunward_qzmapi_list_nodes_free(names, count);
    return found;
}

int caller_port(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return -1;
}

bool is_stream(SVCXPRT *transp)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(transp->xp_fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// Who may call: a loopback address, a cluster node or the ALUA peer; and
// for everything beyond the liveness calls only over TCP from a privileged
// port, so that neither a local user without root nor a forged datagram
// reaches files, secrets or the framework.
bool caller_may(SVCXPRT *transp, bool liveness_only)
{
    const struct netbuf *nb = svc_getrpccaller(transp);
    if (nb == nullptr || nb->buf == nullptr || nb->len < sizeof(sa_family_t))
        return false;
    const auto *caller = static_cast<const struct sockaddr *>(nb->buf);
    if (!liveness_only) {
        int port = caller_port(caller);
        if (!is_stream(transp) || port < 0 || port >= IPPORT_RESERVED)
            return false;
    }
    return is_loopback(caller) || is_cluster_node(caller) || lunward_server_is_alua_peer(caller);
}

bool caller_allowed(SVCXPRT *transp, rpcproc_t proc)
{
    return caller_may(transp, lunward_server_open_procedure(proc));
}

bool_t encode_void(XDR *, void *)
{
    return TRUE;
}
const xdrproc_t send_nothing = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(encode_void));

// What a procedure throws ends that call with an error code, never the
// server: every node runs the same calls, so one hostile value would
// otherwise stop the service cluster-wide.
int run_procedure(const lunward_server_proc_t *row, lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    try {
        return lunward_server_run(row, handle, reply);
    } catch (const std::bad_alloc &) {
        flog(FLOG_WRITE, "%s: out of memory\n", row->name);
        return ENOMEM;
    } catch (const std::exception &e) {
        flog(FLOG_WRITE, "%s: failed - %s\n", row->name, e.what());
        return EIO;
    } catch (...) {
        flog(FLOG_WRITE, "%s: failed\n", row->name);
        return EIO;
    }
}

// Replies are never written while the loop waits on one reader.  The record
// cap puts every accepted connection in non-blocking mode, and the RPC
// library's own writer then spins on a full socket and drops the connection
// after 2 s, so a large reply to a slow reader would be cut; a blocking
// write instead lets any caller that never reads (a local user may call the
// liveness procedures from any port) hold the one thread.  So what the
// library writes for a reply goes to a memory file first; the socket takes
// what it takes at once and the rest waits in the connection's outbox,
// written by the service loop as the reader makes room.  While a connection
// has an outbox none of its requests are read, so it holds at most one
// reply; a reader that takes nothing for REPLY_STALL_SECONDS is dropped.
// Only callers allowed every procedure get an outbox (see queue).
struct outbox {
    SVCXPRT *transp;
    std::string bytes;
    size_t sent;
    time_t last_progress;
};
std::map<int, outbox> outboxes;          // by descriptor
int capture_fd = -1;

enum class flush_result { done, waiting, failed };

flush_result flush(outbox &box)
{
    while (box.sent < box.bytes.size()) {
        ssize_t n = send(box.transp->xp_fd, box.bytes.data() + box.sent, box.bytes.size() - box.sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            box.sent += static_cast<size_t>(n);
            box.last_progress = time(nullptr);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? flush_result::waiting : flush_result::failed;
    }
    return flush_result::done;
}

// Runs `write_reply` (the library's reply or error reply) with the
// connection's descriptor standing for the memory file and gives what it
// wrote; false when the memory file cannot be had and nothing was run.
bool capture(SVCXPRT *transp, const std::function<bool_t()> &write_reply, std::string &bytes, bool_t &written)
{
    if (capture_fd < 0)
        capture_fd = memfd_create("lunward_rpc reply", MFD_CLOEXEC);
    if (capture_fd < 0 || ftruncate(capture_fd, 0) != 0 || lseek(capture_fd, 0, SEEK_SET) != 0)
        return false;
    int fd = transp->xp_fd;
    int connection = dup(fd);
    if (connection < 0)
        return false;
    if (dup2(capture_fd, fd) < 0) {
        close(connection);
        return false;
    }
    written = write_reply();
    // The connection takes its descriptor back whatever happened; without
    // it the transport would write into the memory file for good.
    while (dup2(connection, fd) < 0 && errno == EINTR) {
    }
    close(connection);
    off_t size = lseek(capture_fd, 0, SEEK_CUR);
    bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
    if (size > 0 && pread(capture_fd, bytes.data(), bytes.size(), 0) != size) {
        log_error("cannot read back a reply");
        bytes.clear();
        written = FALSE;
    }
    return true;
}

// Queues what a reply wrote on the connection and sends what the socket
// takes at once.
void queue(SVCXPRT *transp, std::string &&bytes)
{
    // A transport the library found broken is destroyed by the library
    // once the call returns; nothing may stay queued for it.
    if (SVC_STAT(transp) == XPRT_DIED || bytes.empty())
        return;
    auto found = outboxes.find(transp->xp_fd);
    if (found != outboxes.end()) {
        found->second.bytes += bytes;
        return;
    }
    outbox box = {transp, std::move(bytes), 0, time(nullptr)};
    if (flush(box) == flush_result::done)
        return;
    // Only a caller that may call everything is waited for.  Any other (a
    // local user, a host outside the cluster) gets what its socket takes at
    // once or loses the connection: a connection with an outbox is out of
    // the library's reach when it runs short of descriptors, so such
    // callers could otherwise take every descriptor the server has.
    if (!caller_may(transp, false)) {
        shutdown(transp->xp_fd, SHUT_RDWR);
        return;
    }
    // Left out of the read set until its outbox is empty (or it is dropped).
    xprt_unregister(transp);
    outboxes.emplace(transp->xp_fd, std::move(box));
    outbox_count = static_cast<sig_atomic_t>(outboxes.size());
}

// Sends a reply (or error reply) that `write_reply` writes, without waiting
// for the reader; the result is the library's.  A reply that cannot be
// encoded is replaced by the system error, and what it had written of
// itself never reaches the caller.  Datagrams, and a connection when no
// memory file can be had, are written by the library as it does.
bool_t deliver(SVCXPRT *transp, const std::function<bool_t()> &write_reply)
{
    std::string bytes;
    bool_t written = FALSE;
    if (!is_stream(transp) || !capture(transp, write_reply, bytes, written)) {
        if (write_reply())
            return TRUE;
        svcerr_systemerr(transp);
        return FALSE;
    }
    if (!written && !capture(transp, [transp] { svcerr_systemerr(transp); return TRUE; }, bytes, written))
        bytes.clear();
    queue(transp, std::move(bytes));
    return written;
}

void send_error(SVCXPRT *transp, void (*error)(SVCXPRT *))
{
    deliver(transp, [transp, error] {
        error(transp);
        return TRUE;
    });
}

// Writes what the outboxes hold as their readers make room; a connection
// whose outbox empties is read again, one that fails or stalls is closed.
void serve_outboxes(const std::vector<struct pollfd> &ready)
{
    time_t now = time(nullptr);
    for (const struct pollfd &p : ready) {
        auto found = outboxes.find(p.fd);
        if (found == outboxes.end())
            continue;
        outbox &box = found->second;
        flush_result r = p.revents != 0 ? flush(box) : flush_result::waiting;
        if (r == flush_result::waiting && now - box.last_progress < REPLY_STALL_SECONDS)
            continue;
        SVCXPRT *transp = box.transp;
        outboxes.erase(found);
        if (r == flush_result::done)
            xprt_register(transp);
        else
            SVC_DESTROY(transp);
    }
    outbox_count = static_cast<sig_atomic_t>(outboxes.size());
}

// The library's service loop (it returns only when poll fails), with the outboxes' connections polled for
// room to write beside the descriptors the library reads.
void serve()
{
    std::vector<struct pollfd> fds;
    std::vector<struct pollfd> waiting;
    for (;;) {
        fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
        size_t library = fds.size();
        for (const auto &[fd, box] : outboxes)
            fds.push_back({fd, POLLOUT, 0});
        int n = poll(fds.data(), fds.size(), outboxes.empty() ? -1 : 1000);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        waiting.assign(fds.begin() + static_cast<std::ptrdiff_t>(library), fds.end());
        serve_outboxes(waiting);
        int readable = 0;
        for (size_t i = 0; i < library; i++)
            readable += fds[i].revents != 0;
        if (readable > 0)
            svc_getreq_poll(fds.data(), readable);
    }
}

void finish_call()
{
    rpc_svc_count = rpc_svc_count - 1;
    rpc_svc_state = 1;
}

}  // namespace

extern "C" void lunward_rpc_init_handle(void)
{
    if (!server_handle_initialized) {
        lunward_handle_init(&server_handle);
        server_handle_initialized = true;
    } else {
        lunward_handle_free(&server_handle);
    }
}

lunward_handle_t *lunward_rpc_itadm_call_setup(lunward_rpc_returned_data_t **slot, lunward_rpc_outbound_data_t *request)
{
    if (*slot != nullptr) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_returned_data_t), reinterpret_cast<char *>(*slot));
        memset(*slot, 0, sizeof **slot);
        (*slot)->alua_sys_node_id = (*slot)->alua_cfg_node_id = 2;
    } else {
        *slot = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    }
    if (*slot != nullptr)
        lunward_set_returned_data_variables(*slot);
    lunward_log_buffer_start();
    lunward_caller_warning_reset();
    lunward_rpc_init_handle();
    server_handle.lunward_rpc_outbound_data = request;
    return &server_handle;
}

void lunward_rpc_itadm_call_teardown(lunward_rpc_returned_data_t *reply, int result)
{
    server_handle.lunward_rpc_outbound_data = nullptr;
    lunward_log_buffer_stop();
    reply->return_code = result;
    free(reply->log_message);
    const char *text = lunward_log_buffer_get();
    reply->log_message = strdup(text != nullptr ? text : "");
    // What the caller must hear beyond the code (a change whose sync event
    // is not queued reaches no other node by itself).
    const char *warning = lunward_caller_warning();
    free(reply->warning_message);
    reply->warning_message = warning[0] != '\0' ? strdup(warning) : nullptr;
}

extern "C" void rpcviews_prog_1(struct svc_req *rqstp, SVCXPRT *transp)
{
    rpc_svc_count = rpc_svc_count + 1;
    rpcproc_t proc = rqstp->rq_proc;
    if (proc == NULLPROC) {
        deliver(transp, [transp] { return svc_sendreply(transp, send_nothing, nullptr); });
        finish_call();
        return;
    }
    const lunward_server_proc_t *row = lunward_server_find_procedure(proc);
    if (row == nullptr) {
        send_error(transp, svcerr_noproc);
        finish_call();
        return;
    }
    // The caller is judged before a byte of its arguments is decoded.
    if (!caller_allowed(transp, proc)) {
        send_error(transp, svcerr_weakauth);
        finish_call();
        return;
    }
    lunward_rpc_outbound_data_t argument;
    memset(&argument, 0, sizeof argument);
    if (!svc_getargs(transp, reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t),
                     reinterpret_cast<char *>(&argument))) {
        // What was decoded before the failure is released here too.
        svc_freeargs(transp, reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t),
                     reinterpret_cast<char *>(&argument));
        send_error(transp, svcerr_decode);
        finish_call();
        return;
    }
    lunward_rpc_returned_data_t **slot = &replies[proc];
    lunward_handle_t *handle = lunward_rpc_itadm_call_setup(slot, &argument);
    if (*slot != nullptr) {
        int result = run_procedure(row, handle, *slot);
        lunward_rpc_itadm_call_teardown(*slot, result);
        if (proc == 3)
            (*slot)->rsync_data_block.rsync_data_block_len = 0;
        lunward_rpc_returned_data_t *reply = *slot;
        deliver(transp, [transp, reply] {
            return svc_sendreply(transp, reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_returned_data_t),
                                 reinterpret_cast<char *>(reply));
        });
    } else {
        lunward_log_buffer_stop();
        send_error(transp, svcerr_systemerr);
    }
    if (!svc_freeargs(transp, reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t),
                      reinterpret_cast<char *>(&argument))) {
        log_error("unable to free arguments");
        exit(1);
    }
    finish_call();
}

int main()
{
    signal(SIGPIPE, SIG_IGN);
    // A record longer than any request is refused before it is decoded.
    int record_max = LUNWARD_XDR_REQUEST_RECORD_MAX;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &record_max);
    // The server writes no log file of its own: what a call logs travels
    // back in its reply.
    lunward_log_open(0, "/dev/null", nullptr);

    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
        openlog("lunward_rpc", LOG_PID, LOG_DAEMON);
        struct netconfig *nconf = nullptr;
        // A listener that hands over one accepted connection stays until
        // that connection ends; inetd's endpoint closes down when idle.
        bool closedown_when_idle = true;
        const char *provider = getenv("NLSPROVIDER");
        if (provider != nullptr) {
            nconf = getnetconfigent(provider);
            if (nconf == nullptr)
                log_error("cannot get transport info");
            struct sockaddr_storage peer;
            socklen_t plen = sizeof peer;
            if (getpeername(0, reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0)
                closedown_when_idle = false;
        }
        SVCXPRT *transp = svc_tli_create(0, nconf, nullptr, 0, 0);
        if (transp == nullptr) {
            log_error("cannot create server handle");
            exit(1);
        }
        if (nconf != nullptr)
            freenetconfigent(nconf);
        if (!svc_reg(transp, PROGRAM, VERSION, rpcviews_prog_1, nullptr)) {
            log_error("unable to register (RPCVIEWS_PROG, RPCVIEWS_VERS).");
            exit(1);
        }
        if (closedown_when_idle) {
            signal(SIGALRM, closedown);
            alarm(IDLE_SECONDS);
        }
        serve();
        exit(1);
    }

    openlog("lunward_rpc", LOG_PID, LOG_DAEMON);
    // A registration left by a killed predecessor would make every
    // registration below fail.
    rpcb_unset(PROGRAM, VERSION, nullptr);
    if (svc_create(rpcviews_prog_1, PROGRAM, VERSION, "netpath") == 0) {
        log_error("unable to create (RPCVIEWS_PROG, RPCVIEWS_VERS) for netpath.");
        exit(1);
    }
    serve();
    log_error("svc_run returned");
    exit(1);
}
