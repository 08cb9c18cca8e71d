/*
 * Maps a procedure number to the operation that runs for it on this node, and decides whether a
 * caller's address belongs to a given host. A number is looked up in a constant table, and the row
 * found is handed to the run function, which passes the handle and reply to the row's operation.
 * Small adapters give operations of differing signatures the one pointer type the table holds. The
 * address checks reduce an IPv4-mapped caller to plain IPv4 first, then compare it with what a
 * host name resolves to; the peer check feeds them the remote node from the ALUA configuration.
 * Nothing here keeps state between calls.
 */
#include "lunward/server/server_procs.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "lunward/lib/event_queue.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/mapping/alua_restore.h"
#include "lunward/lib/version.h"
#include "lunward/server/server_retire.h"
#include "lunward/server/server_rsync.h"

namespace {

// Touches neither handle nor reply, so a 0 shows that the call itself got through and says nothing
// about the node's local operations.
int op_ping(lunward_handle_t *, lunward_rpc_returned_data_t *)
{
    return 0;
}

int op_noop(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    return lunward_local_noop(handle);
}

// The queue operations need no request data, so this adapter drops the handle and passes the reply
// on to be filled.
int op_comstar_events_in_queue(lunward_handle_t *, lunward_rpc_returned_data_t *reply)
{
    return QZEventMan_load_queue_and_check_for_comstar_events(reply);
}

int op_get_queue(lunward_handle_t *, lunward_rpc_returned_data_t *reply)
{
    return QZEventMan_load_queue(reply);
}

// The local operations take the handle alone, or the handle and the reply
// they fill; listings also take an output file, which a server never has
// (fill the reply, print nothing).
template <int (*op)(lunward_handle_t *)>
int handle_only(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    // The operation is a template argument, so each use in the table becomes its own plain
    // function and the row needs no extra pointer to the real operation. The reply is left
    // untouched; the caller gets the result code alone.
    return op(handle);
}

template <int (*op)(lunward_handle_t *, lunward_rpc_returned_data_t *, FILE *)>
int listing(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    return op(handle, reply, nullptr);
}

// The numbers have gaps (7 to 9, 48 and 49, 52 to 59), so a number is not an index into the array
// and has to be searched for. LUNWARD_SERVER_MAX_PROC in the header equals the largest number
// here, 68, and has to follow when a higher one is added. Callers select by number, so giving an
// existing row another number changes what they run.
const lunward_server_proc_t procedures[] = {
    {1, "lunward_rpc_add_view", handle_only<lunward_local_add_view>},
    {2, "lunward_rpc_remove_view", handle_only<lunward_local_remove_view>},
    {3, "lunward_ping_int", op_ping},
    {4, "lunward_noop", op_noop},
    {5, "lunward_rpc_alua_proxy_stop", handle_only<lunward_alua_stop_proxy>},
    {6, "lunward_rpc_alua_proxy_start", handle_only<lunward_alua_start_proxy>},
    {10, "lunward_rpc_create_tg", handle_only<lunward_local_create_tg>},
    {11, "lunward_rpc_create_hg", handle_only<lunward_local_create_hg>},
    {12, "lunward_rpc_delete_tg", handle_only<lunward_local_delete_tg>},
    {13, "lunward_rpc_delete_hg", handle_only<lunward_local_delete_hg>},
    {14, "lunward_rpc_add_tg_members", handle_only<lunward_local_add_tg_members>},
    {15, "lunward_rpc_add_hg_members", handle_only<lunward_local_add_hg_members>},
    {16, "lunward_rpc_remove_tg_members", handle_only<lunward_local_remove_tg_members>},
    {17, "lunward_rpc_remove_hg_members", handle_only<lunward_local_remove_hg_members>},
    {18, "lunward_rpc_set_target_mode", handle_only<lunward_local_set_target_state>},
    {19, "lunward_rpc_create_lu", lunward_local_create_lu},
    {20, "lunward_rpc_delete_lu", handle_only<lunward_local_delete_lu>},
    {21, "lunward_rpc_modify_defaults", handle_only<lunward_local_modify_defaults>},
    {22, "lunward_rpc_list_defaults", lunward_local_list_defaults},
    {23, "lunward_rpc_create_target", handle_only<lunward_local_create_target>},
    {24, "lunward_rpc_modify_target", handle_only<lunward_local_modify_target>},
    {25, "lunward_rpc_delete_target", handle_only<lunward_local_delete_target>},
    {26, "lunward_rpc_list_target", lunward_local_list_target},
    {27, "lunward_rpc_create_tpg", handle_only<lunward_local_create_tpg>},
    {28, "lunward_rpc_delete_tpg", handle_only<lunward_local_delete_tpg>},
    {29, "lunward_rpc_list_tpg", lunward_local_list_tpg},
    {30, "lunward_rpc_create_initiator", handle_only<lunward_local_create_initiator>},
    {31, "lunward_rpc_modify_initiator", handle_only<lunward_local_modify_initiator>},
    {32, "lunward_rpc_delete_initiator", handle_only<lunward_local_delete_initiator>},
    {33, "lunward_rpc_list_initiator", lunward_local_list_initiator},
    {34, "lunward_rpc_list_hg", listing<lunward_local_list_hg>},
    {35, "lunward_rpc_list_tg", listing<lunward_local_list_tg>},
    {36, "lunward_rpc_list_lu", listing<lunward_local_list_lu>},
    {37, "lunward_rpc_list_state", listing<lunward_local_list_state>},
    {38, "lunward_rpc_list_view", listing<lunward_local_list_view>},
    {39, "lunward_rpc_import_lu", lunward_local_import_lu},
    {40, "lunward_rpc_online_lu", handle_only<lunward_local_online_lu>},
    {41, "lunward_rpc_offline_lu", handle_only<lunward_local_offline_lu>},
    {42, "lunward_rpc_modify_lu", handle_only<lunward_local_modify_lu>},
    {43, "lunward_rpc_request_alua_sync", handle_only<lunward_restore_to_remote>},
    {44, "lunward_rpc_get_alua_state", lunward_alua_get_state},
    {45, "lunward_rpc_alua_disable", handle_only<lunward_alua_set_state_disabled>},
    {46, "lunward_rpc_alua_enable", handle_only<lunward_alua_set_state_enabled>},
    {47, "lunward_rpc_lu_delete_all_views", handle_only<lunward_local_lu_delete_all_views>},
    {50, "lunward_rpc_retire_drive", lunward_local_retire_drive},
    {51, "lunward_rpc_unretire_drive", lunward_local_unretire_drive},
    {60, "rsync_create_signature", lunward_local_rsync_create_signature},
    {61, "rsync_apply_delta", lunward_local_rsync_apply_delta},
    {62, "rsync_rename", lunward_local_rsync_rename},
    {63, "rsync_tidy", lunward_local_rsync_tidy},
    {64, "rsync_get_checksum", lunward_local_rsync_get_checksum},
    {65, "rsync_get_file", lunward_local_rsync_get_file},
    {66, "rsync_put_file", lunward_local_rsync_put_file},
    {67, "sysevt_comstar_evt_in_queue", op_comstar_events_in_queue},
    {68, "sysevt_get_queue", op_get_queue},
};

}  // namespace

// The row returned lives in the constant table for the whole run of the program, so the caller
// keeps no copy and frees nothing. Were a number entered twice, the first row would win.
const lunward_server_proc_t *lunward_server_find_procedure(unsigned long number)
{
    for (const auto &row : procedures)
        if (row.number == number)
            return &row;
    // Reached for numbers in the gaps, above 68, and for 0, which has no row; the caller has to
    // test for null before running anything.
    return nullptr;
}

bool lunward_server_open_procedure(unsigned long number)
{
    // Number 0 is the null procedure of ONC RPC. It counts as open here though the table has no
    // row for it, so being open does not mean that a lookup will succeed.
    return number == 0 || number == 3 || number == 4;
}

// The row must not be null: it is read at once. An operation's result is returned as it is, so
// ENOSYS can come from here or from the operation itself.
int lunward_server_run(const lunward_server_proc_t *row, lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    if (row->op == nullptr) {
        flog(FLOG_WRITE, "%s: not built yet\n", row->name);
        return ENOSYS;
    }
    return row->op(handle, reply);
}

namespace {

// An IPv4 address may reach a dual-stack socket as ::ffff:a.b.c.d; it is
// the same caller as a.b.c.d.
struct sockaddr_storage plain_address(const struct sockaddr *addr)
{
    // Zeroed first, so the fields not copied below, such as the port of a mapped address, hold 0
    // and not stack contents.
    struct sockaddr_storage plain {};
    if (addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&plain);
            in4->sin_family = AF_INET;
            // A mapped address keeps its IPv4 part in the last four of its 16 bytes, so a.b.c.d
            // sits at indexes 12 to 15. Both sides are in network order and need no swapping.
            memcpy(&in4->sin_addr, &in6->sin6_addr.s6_addr[12], sizeof in4->sin_addr);
            return plain;
        }
        memcpy(&plain, in6, sizeof *in6);
    } else if (addr->sa_family == AF_INET) {
        memcpy(&plain, addr, sizeof(sockaddr_in));
    } else {
        // For other families only the family is kept, which is enough for the caller to refuse
        // them.
        plain.ss_family = addr->sa_family;
    }
    return plain;
}

// Compares family and address alone. Ports must not count: the caller's is its own choice, and the
// resolver was asked for no service.
bool same_address(const struct sockaddr *a, const struct sockaddr_storage &b)
{
    if (a->sa_family != b.ss_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(&b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

}  // namespace

bool lunward_server_host_has_address(const char *host, const struct sockaddr *addr)
{
    if (host == nullptr || host[0] == '\0' || addr == nullptr)
        return false;
    struct sockaddr_storage caller = plain_address(addr);
    if (caller.ss_family != AF_INET && caller.ss_family != AF_INET6)
        return false;
    struct addrinfo hints {};
    // Asking for the caller's own family, after the mapped form is undone, makes an IPv4 caller on
    // a dual-stack socket match the host's IPv4 entries.
    hints.ai_family = caller.ss_family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return false;
    bool found = false;
    // A host may have several addresses; one match is enough and ends the walk.
    for (struct addrinfo *ai = list; ai != nullptr && !found; ai = ai->ai_next)
        found = same_address(ai->ai_addr, caller);
    freeaddrinfo(list);
    return found;
}

bool lunward_server_is_alua_peer(const struct sockaddr *addr)
{
    // Read afresh on every call, as the node list is: alua-enable and
    // alua-disable change the file while the server runs.  REMOTE names the
    // other node of the pair on the master and on the other node alike; a
    // file that fails the reader's checks names no peer.
    alua_config_t *config = lunward_alua_read_configuration_file(nullptr);
    if (config == nullptr)
        return false;
    // The answer is worked out before the configuration is freed, because remoteNode belongs to
    // it.
    bool peer = lunward_server_host_has_address(config->remoteNode, addr);
    lunward_free_alua_config_t(config);
    return peer;
}
