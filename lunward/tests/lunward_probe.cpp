// Test tool of the target sync library: drives one library routine per
// sub-command so that tests in Python can check the bytes, files, signals
// and reports it produces.  Not installed.
//
//   encode <case>              XDR bytes of a table case, as hex
//   decode request|reply       decodes stdin; exit 0 when it decoded
//   fanout <proc> [json] [local|remote] [delete-lu] [device=<path>]
//                              connects to every node (cluster's node list),
//                              fans the procedure out and prints the report;
//                              exit status = the report's value
//   list <proc> [json]         the listing fan-out with a printer naming each node
//   connect <host> <sec> <usec> [marker-life]
//                              one pass over the host; prints code, text and
//                              the microseconds it took
//   sync-event <type> <origin> <yes|no>
//   base64 <text>              decoded secret on stdout
//   sha1                       SHA-1 of stdin, fed in pieces of 1..97 bytes
//   lock <pool>                failover lock test result
//   meta-data [json]  |  rpc-meta-data [json]
//   queue-all                  writes one entry of every type
//   queue-read                 lists the queue as type:name lines
//   test-rpc <host> [sec]  |  test-harness
//   init                       the tool's start-up; one line per connection
//                              (host, local, alua, error), exit = its result
//   run <sub-command> [name] [json]
//                              the start-up, then one run function (create-target,
//                              delete-hg, list-target, alua-enable, alua-disable,
//                              alua-state, request-alua-sync, push-alua-sync);
//                              exit = its result
//   rsync <local> [<remote>|- [<node>]] [verbose]
//                              the rsync sub-command after the tool's start-up,
//                              logging to the default log file (with
//                              LUNWARD_PROBE_TRACE set, the debug trace on
//                              stderr); exit = its result
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lunward/lib/base64.h"
#include "lunward/lib/checksum.h"
#include "lunward/lib/comstar_event.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/locks.h"
#include "lunward/lib/version.h"
#include "lunward/rpc/client_start.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"
#include "lunward/rpc/server_meta_data.h"
#include "xdr_cases.h"

#include "lunward/cmd/alua_commands.h"
#include "lunward/cmd/itadm_commands.h"
#include "lunward/cmd/rsync_command.h"
#include "lunward/cmd/stmfadm_commands.h"
#include "lunward/cmd/test_commands.h"

namespace {

// Returns 2, so a handler can leave with "return usage();" and the process exits with 2. That is
// distinct from the 1 that connect_one and queue_all give for a failed operation.
int usage()
{
    fprintf(stderr, "usage: lunward_probe <sub-command> ...\n");
    return 2;
}

// Looks the number up in a table built on the first call. A null entry, such as 7, reads the same
// as a number that is absent: both give nullptr, which fanout and list answer with the usage text.
// A word that is no number becomes 0 through atoi and ends the same way.
lunward_rpc_stub_t stub_for(int procedure)
{
    static const std::map<int, lunward_rpc_stub_t> stubs = {
        {3, lunward_ping_int_1},        {4, lunward_noop_1},           {7, nullptr},
        {10, lunward_rpc_create_tg_1},  {19, lunward_rpc_create_lu_1}, {20, lunward_rpc_delete_lu_1},
        {34, lunward_rpc_list_hg_1},    {67, sysevt_comstar_evt_in_queue_1}, {68, sysevt_get_queue_1},
        {50, lunward_rpc_retire_drive_1}, {51, lunward_rpc_unretire_drive_1},
    };
    auto it = stubs.find(procedure);
    return it == stubs.end() ? nullptr : it->second;
}

// Runs in a fixed order: options into the request, connections into the handle, the call on the
// nodes, then the report. The report is given only the handle, so it must come before anything
// hanging off the handle is released.
int fanout(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    lunward_rpc_stub_t stub = stub_for(atoi(argv[2]));
    if (stub == nullptr)
        return usage();
    lunward_log_open(FLOG_STDOUT | FLOG_STDERR, "/dev/null", nullptr);
    lunward_handle_t *handle = lunward_init();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    // Options may come in any order after the procedure number. They are flags on the request, so
    // they have to be set before the fan-out reads it, and a word that matches none of them is
    // passed over without a message.
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "json") == 0)
            request->options_list.json_output = TRUE;
        else if (strcmp(argv[i], "local") == 0)
            request->options_list.local_only = TRUE;
        else if (strcmp(argv[i], "remote") == 0)
            request->options_list.remote_only = TRUE;
        else if (strcmp(argv[i], "delete-lu") == 0)
            request->command_enum = cmd_delete_lu;
        else if (strncmp(argv[i], "device=", 7) == 0)
            request->device_path = strdup(argv[i] + 7);
    }
    // The timeout is half a second (0 s and 500000 us); the second pair is 300 s and 5000 us, the
    // same values the list sub-command uses.
    struct timeval timeout = {0, 500000}, reduced = {300, 5000};
    // The steady clock cannot jump when the system time is set, and the two readings enclose
    // nothing but the connect, so connect_us leaves out start-up and the fan-out itself.
    auto start = std::chrono::steady_clock::now();
    handle->rpc_connections = lunward_rpc_connect_all_nodes(timeout, reduced, 0, nullptr, 0, 0);
    auto connected = std::chrono::steady_clock::now();
    // Records the connections in list order, with a star on the local one: "node1* node2 " means
    // node1 is this host. The names are copied into the string, so it does not depend on the list
    // later.
    std::string order;
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
        order += std::string(c->hostname) + (c->is_localhost ? "*" : "") + " ";
    lunward_rpc_returned_data_list_t *replies = nullptr;
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, request, "probe", stub, &replies, B_TRUE);
    std::string called;
    for (lunward_rpc_returned_data_list_t *r = replies; r != nullptr; r = r->next)
        called += std::string(r->rpc_returned_data->local_hostname) + " ";
    int rc = lunward_report_call_results_on_cluster_nodes(handle, "procedure %s done", argv[2]);
    // Goes to stderr so that a test can compare stdout without these diagnostic lines, one of
    // which holds a time that changes from run to run.
    fprintf(stderr, "connections: %s\nreplies: %s\nconnect_us: %lld\n", order.c_str(), called.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(connected - start).count()));
    // The replies are a list of their own, so they are freed separately. Then comes the request,
    // then what the handle holds, and last the handle's own memory, which lunward_init allocated.
    lunward_free_rpc_returned_data_list(replies);
    lunward_free_lunward_rpc_outbound_data(request);
    lunward_handle_free(handle);
    free(handle);
    return rc;
}

// The printer of the "list" sub-command: one member naming the node.
int print_host(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int level, boolean_t)
{
    // The width comes from level * 4 and the string is empty, so the format prints only blanks:
    // level 2 indents the member by 8. The plain form ignores the level.
    if (handle->lunward_rpc_outbound_data->options_list.json_output)
        printf("%*.s\"Host\": \"%s\"\n", level * 4, "", reply->local_hostname);
    else
        printf("Host: %s\n", reply->local_hostname);
    return 0;
}

// Unlike fanout, this leaves the calling, the framing and the walk over the replies to
// lunward_list_iterator, and print_host supplies only the part for one node. The stub is checked
// before the log is opened, so a bad number costs no connection.
int list(int argc, char **argv)
{
    if (argc < 3 || stub_for(atoi(argv[2])) == nullptr)
        return usage();
    lunward_log_open(FLOG_STDOUT | FLOG_STDERR, "/dev/null", nullptr);
    lunward_handle_t *handle = lunward_init();
    handle->lunward_rpc_outbound_data->options_list.json_output = argc > 3 && strcmp(argv[3], "json") == 0;
    struct timeval timeout = {0, 500000}, reduced = {300, 5000};
    handle->rpc_connections = lunward_rpc_connect_all_nodes(timeout, reduced, 0, nullptr, 0, 0);
    int rc = lunward_list_iterator(handle, "host group", stub_for(atoi(argv[2])), print_host);
    lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
    lunward_handle_free(handle);
    free(handle);
    return rc;
}

// The result is kept until the end, so the connections and the rpc_enabled flag are printed even
// when the start-up reports a failure.
int init()
{
    lunward_log_open(FLOG_STDOUT | FLOG_STDERR, "/dev/null", nullptr);
    lunward_handle_t *handle = lunward_init();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    // Set before the start-up, which receives nothing but the handle and so can learn of the 2
    // seconds only from here.
    request->rpc_timeout.seconds = 2;
    int rc = lunward_rpc_initialize(handle);
    // A connection without an error text prints "-", so the last field is never blank and a null
    // pointer never reaches printf.
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
        printf("connection %s local=%d alua=%d error=%s\n", c->hostname, c->is_localhost ? 1 : 0, c->is_alua_node ? 1 : 0,
               c->RPC_connection_error != nullptr ? c->RPC_connection_error : "-");
    printf("rpc_enabled=%d\n", request->options_list.rpc_enabled ? 1 : 0);
    lunward_free_lunward_rpc_outbound_data(request);
    lunward_handle_free(handle);
    free(handle);
    return rc;
}

int rsync_files(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    bool trace = getenv("LUNWARD_PROBE_TRACE") != nullptr;
    lunward_log_open(FLOG_STDOUT | FLOG_STDERR | (trace ? FLOG_DEBUG : FLOG_OFF), nullptr, nullptr);
    lunward_set_trace(trace ? 1 : 0);
    lunward_handle_t *handle = lunward_init();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    request->rpc_timeout.seconds = 5;
    handle->local_rsync_file = strdup(argv[2]);
    // Numbers the words after the local file that are not "verbose": the first is the remote file,
    // a later one the node. For "rsync /etc/a verbose - node2", "verbose" leaves the count at 1,
    // "-" moves it to 2 without setting a remote file, and node2 becomes the node.
    int words = 1;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "verbose") == 0) {
            request->options_list.verbose = TRUE;
        } else if (words++ == 1) {
            if (strcmp(argv[i], "-") != 0)
                handle->remote_rsync_file = strdup(argv[i]);
        } else {
            handle->rsync_node = strdup(argv[i]);
        }
    }
    // The result is not looked at: the rsync front runs after a failed start-up too, and the exit
    // status is the front's alone.
    lunward_rpc_initialize(handle);
    int rc = lunward_rsync_front(handle);
    // Printed as well as returned, because an exit status keeps only the low 8 bits: a result of
    // 256 would show as 0 there.
    printf("result=%d\n", rc);
    lunward_free_lunward_rpc_outbound_data(request);
    lunward_handle_free(handle);
    free(handle);
    return rc;
}

int connect_one(int argc, char **argv)
{
    if (argc < 5)
        return usage();
    // A node list of one, handed over with the count 1, takes the place of the null list and count
    // 0 with which fanout and list ask for all nodes.
    char *nodes[] = {argv[2]};
    struct timeval timeout = {atoi(argv[3]), atoi(argv[4])};
    struct timeval reduced = {argc > 5 ? atoi(argv[5]) : 300, 5000};
    auto start = std::chrono::steady_clock::now();
    rpc_connections_t *list = lunward_rpc_connect_all_nodes(timeout, reduced, 0, nodes, 1, 0);
    auto end = std::chrono::steady_clock::now();
    // An empty list prints code -1 and an empty error text, so the three output lines are there in
    // every case.
    printf("code=%d\nerror=%s\nmicroseconds=%lld\n", list ? list->call_errno : -1,
           list && list->RPC_connection_error ? list->RPC_connection_error : "",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    // Worked out before the shutdown, since the list must not be read after it. Success means that
    // a client handle exists, whatever code was printed.
    int rc = list && list->clnt_handle ? 0 : 1;
    lunward_rpc_connection_shutdown_all(list);
    return rc;
}

int sha1_of_stdin()
{
    // The stream buffer iterators take the bytes as they are, so blanks, newlines and NULs all
    // count. The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    checksum_t c = checksum_create(0);
    // Pieces grow by one byte from 1 to 97 and then start again at 1 (97 % 97 + 1), so piece
    // borders fall at many different offsets within the hash's blocks. The last piece is cut to
    // what is left: 5 bytes go in as 1, 2 and 2. Empty input skips the loop and gives the digest
    // of no data.
    size_t at = 0, piece = 1;
    while (at < data.size()) {
        size_t n = std::min(piece, data.size() - at);
        checksum_add(c, data.data() + at, n);
        at += n;
        piece = piece % 97 + 1;
    }
    // 20 digest bytes make 40 hex digits, plus the closing NUL.
    char hex[41];
    to_hex(hex, sizeof hex, checksum_finish(c), 20);
    printf("%s\n", hex);
    checksum_destroy(c);
    return 0;
}

// Walks the type numbers from 0 up to and including QZEVENT_QZM_VIP_modify_in, so that constant
// has to remain the highest type for the queue to get one entry of each. The first failure ends
// the run with 1, and entries written before it stay in the queue.
int queue_all()
{
    for (int type = 0; type <= QZEVENT_QZM_VIP_modify_in; type++) {
        qzm_eventq_node_t *e;
        if (type == QZEVENT_PGW_comstar_event) {
            // A writable array, not a literal, so the callee may cut it up in place. The double
            // blank is a case of its own for the splitting: an empty member would show in
            // queue-read as "a,b,,c,".
            char members[] = "a b  c";
            e = QZEventMan_create_comstar_event_node("tg1", "delete", "targetGroup", "arg", members, "tank");
        } else {
            e = QZEventMan_create_pgw_event_sync_node("/opt/VNQ/QZM-5/event-queue/JSO-x", static_cast<queue_entry_t>(type),
                                                      type == QZEVENT_zpool_destroy ? "node2" : nullptr);
        }
        if (e == nullptr)
            return 1;
        e->pool_name = strdup("tank");
        // The largest 64-bit value, 2^64 - 1: a trip through a signed or narrower type on the way
        // to disk and back would change what queue-read prints.
        e->pool_guid = 18446744073709551615ull;
        e->device_path = strdup("/dev/dsk/c0t0d0");
        e->devid = strdup("id1,sd@n5000");
        e->sync_file_local = strdup("/etc/a");
        e->sync_file_remote = strdup("/etc/b");
        if (QZEventMan_write_to_on_disc_queue(e) != 0)
            return 1;
    }
    return 0;
}

// Prints one line per entry, with absent strings as empty fields so that the number of colons the
// format itself prints stays the same. The members come last because their number varies, each
// followed by a comma. An empty queue prints nothing and still returns 0.
int queue_read()
{
    qzm_eventq_node_t *list = nullptr;
    QZEventMan_read_queue_from_disk(&list);
    for (qzm_eventq_node_t *e = list; e != nullptr; e = e->next) {
        printf("%d:%s:%s:%s:%lu:%s:", e->event_type, QZEventMan_strevent_type(e->event_type),
               e->pool_name ? e->pool_name : "", e->json_file_path ? e->json_file_path : "",
               static_cast<unsigned long>(e->pool_guid), e->admin.queue_reason ? e->admin.queue_reason : "");
        for (qzm_eventq_arg_list_t *m = e->comstar_members; m != nullptr; m = m->next)
            printf("%s,", m->member);
        printf("\n");
    }
    QZEventMan_free_queue(&list);
    return 0;
}

int run(int argc, char **argv)
{
    static const std::map<std::string, int (*)(lunward_handle_t *)> commands = {
        {"create-target", lunward_create_target},   {"delete-hg", lunward_delete_hg},
        {"list-target", lunward_list_target},       {"alua-enable", lunward_alua_enable},
        {"alua-disable", lunward_alua_disable},     {"alua-state", lunward_alua_state},
        {"request-alua-sync", lunward_request_alua_sync}, {"push-alua-sync", lunward_request_alua_push_sync},
    };
    // Without a sub-command argv[2] is null, and a std::string key must not be built from a null
    // pointer, so the count is tested before the lookup.
    auto command = argc > 2 ? commands.find(argv[2]) : commands.end();
    if (command == commands.end())
        return usage();
    lunward_log_open(FLOG_STDOUT | FLOG_STDERR, "/dev/null", nullptr);
    lunward_handle_t *handle = lunward_init();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    request->rpc_timeout.seconds = 10;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "json") == 0) {
            request->options_list.json_output = TRUE;
        } else if (command->first == "delete-hg") {
            lunward_append_group_list_entry(request, lunward_malloc_group_list_entry(argv[i], 0));
        } else {
            // The old name is freed first, so when several are given the last one stands and the
            // earlier copies do not leak.
            free(request->target_node_name);
            request->target_node_name = strdup(argv[i]);
        }
    }
    // As in rsync_files, the result is dropped and the command runs regardless, so the exit status
    // is the command's own.
    lunward_rpc_initialize(handle);
    int rc = command->second(handle);
    // The view list is released here and its pointer cleared, so that freeing the request next
    // cannot come upon memory that is already gone.
    lunward_free_view_list(request->view_entry);
    request->view_entry = nullptr;
    lunward_free_lunward_rpc_outbound_data(request);
    lunward_handle_free(handle);
    free(handle);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    // Tests without a host of their own lay the fixed paths under a folder.
    if (getenv("LUNWARD_TEST_ROOT") != nullptr)
        lunward_set_path_root(getenv("LUNWARD_TEST_ROOT"));
    // The path root is settled by this point, ahead of every sub-command, because they open their
    // files under it. A sub-command whose argument count does not fit its test below falls through
    // to the usage text at the end.
    std::string cmd = argv[1];
    if (cmd == "encode" && argc == 3)
        return lunward_xdr_case_encode(argv[2]);
    if (cmd == "decode" && argc == 3)
        return lunward_xdr_case_decode(argv[2]);
    if (cmd == "fanout")
        return fanout(argc, argv);
    if (cmd == "connect")
        return connect_one(argc, argv);
    if (cmd == "init")
        return init();
    if (cmd == "run")
        return run(argc, argv);
    if (cmd == "rsync")
        return rsync_files(argc, argv);
    if (cmd == "list")
        return list(argc, argv);
    if (cmd == "sync-event" && argc == 5) {
        int result = QZEventMan_create_comstar_sync_event(argv[2], argv[3], "probe",
                                                          strcmp(argv[4], "yes") == 0 ? B_TRUE : B_FALSE);
        // Turns a negative error into a positive exit status: -22 leaves as 22, where the low 8
        // bits of -22 would have shown 234.
        return result < 0 ? -result : result;
    }
    if (cmd == "base64" && argc == 3) {
        char *secret = lunward_decode_base64_password(argv[2]);
        // No newline is added, so stdout holds just the decoded text, up to its first NUL if it
        // has one.
        printf("%s", secret);
        free(secret);
        return 0;
    }
    if (cmd == "sha1")
        return sha1_of_stdin();
    if (cmd == "lock" && argc == 3) {
        // This handle lives on the stack and its zpool borrows argv[2], so it must not go through
        // the lunward_handle_free and free pair used for handles from lunward_init.
        lunward_handle_t handle;
        lunward_handle_init(&handle);
        handle.zpool = argv[2];
        int type = lunward_test_failover_lock_file(&handle);
        printf("%s\n", type == F_UNLCK ? "F_UNLCK" : type == F_WRLCK ? "F_WRLCK" : type == F_RDLCK ? "F_RDLCK" : "-1");
        return 0;
    }
    if (cmd == "meta-data" || cmd == "rpc-meta-data") {
        lunward_handle_t *handle = lunward_init();
        handle->lunward_rpc_outbound_data->options_list.json_output = argc > 2 && strcmp(argv[2], "json") == 0;
        int tab = 0;
        if (handle->lunward_rpc_outbound_data->options_list.json_output)
            printf("{\n");
        // In JSON the enclosing braces are printed here, so the members between them start one
        // level in; plain output starts at level 0. The level is passed by address, so the routine
        // called may change it.
        tab = handle->lunward_rpc_outbound_data->options_list.json_output ? 1 : 0;
        if (cmd == "meta-data")
            lunward_output_meta_data(handle, &tab, B_FALSE, B_FALSE);
        else
            lunward_output_rpc_server_meta_data(handle, &tab, B_FALSE);
        if (handle->lunward_rpc_outbound_data->options_list.json_output)
            printf("}\n");
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
        return 0;
    }
    if (cmd == "queue-all")
        return queue_all();
    if (cmd == "queue-read")
        return queue_read();
    if (cmd == "test-harness")
        return lunward_test_harness(nullptr);
    if (cmd == "test-rpc") {
        lunward_log_open(FLOG_STDERR, "/dev/null", nullptr);
        lunward_handle_t *handle = lunward_init();
        handle->lunward_rpc_outbound_data->rpc_timeout.useconds = 500000;
        if (argc > 2)
            handle->rpc_test_host = strdup(argv[2]);
        if (argc > 3) {
            handle->lunward_rpc_outbound_data->rpc_timeout.seconds = atoi(argv[3]);
            // Clears the half second set above, so that an argument of 2 means 2 s and not 2.5 s.
            handle->lunward_rpc_outbound_data->rpc_timeout.useconds = 0;
        }
        int rc = lunward_test_rpc(handle);
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
        return rc;
    }
    return usage();
}
