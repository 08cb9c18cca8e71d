/*
 * Builds sample requests, replies and event queue entries and runs them through the XDR filters,
 * so that their wire form can be compared. A case name selects a record, which is filled, encoded
 * into memory and freed again; the bytes are returned or printed as hex. The opposite direction
 * reads raw XDR bytes from standard input, decodes them and prints the hex of the record encoded
 * anew, so a lossless round trip gives the input back. Both printing functions return 1 and print
 * nothing if a filter refuses.
 */
#include "xdr_cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "lunward/lib/families.h"

namespace {

// The filter and the record share the type T, so a mismatched pair does not compile. Encoding goes
// into a buffer of 1 MiB, and a record that needs more makes the filter fail. On failure the
// result is empty and ok is false.
template <typename T>
std::vector<char> encode(bool_t (*filter)(XDR *, T *), T *record, bool *ok)
{
    std::vector<char> buffer(1 << 20);
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    *ok = filter(&x, record);
    // The position is the number of bytes written, and it has to be read before the stream is
    // destroyed.
    buffer.resize(*ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buffer;
}

// Strings are heap copies because the record is later released with the library's free functions.
// The caller must also free the view list and the data block.
lunward_rpc_outbound_data_t *request_with_lists()
{
    lunward_rpc_outbound_data_t *r = lunward_malloc_lunward_rpc_outbound_data();
    r->alias = strdup("al");
    r->lu_name = strdup("600144F0000000000000000000000001");
    r->command_enum = cmd_create_lu;
    r->rsync_seek_offset = -2;
    r->rsync_append = 1;
    r->max_view_unloads = 7;
    // The length counts the five letters only; the terminator that strdup() adds is not part of
    // the block.
    r->rsync_data_block.rsync_data_block_len = 5;
    r->rsync_data_block.rsync_data_block_val = strdup("abcde");
    for (const char *s : {"is1", "is2", "is3"})
        lunward_append_isns_server_list_entry(r, lunward_malloc_isns_server_entry(s));
    lunward_append_lu_props_list_entry(r, lunward_malloc_lu_props_entry("VID", "VNQ", 3));
    group_list_t *g = lunward_malloc_group_list_entry("hg1", 0);
    // The count is set by hand and has to match the two members appended below.
    g->member_count = 2;
    lunward_append_group_list_member_entry(g, lunward_malloc_group_list_member_entry("iqn.a"));
    lunward_append_group_list_member_entry(g, lunward_malloc_group_list_member_entry("iqn.b"));
    lunward_append_group_list_entry(r, g);
    stmf_view_entry_t *v = lunward_malloc_view_entry();
    v->host_group = strdup("hg1");
    v->lu_number = strdup("12");
    lunward_append_view_entry_list_entry(r, v);
    r->alua_config.thisNodeId = 1;
    r->alua_config.loadedSuccessfully = TRUE;
    r->rpc_timeout = {TRUE, 250000, 2, 5000, 300};
    return r;
}

lunward_rpc_returned_data_t *reply_with_lists()
{
    lunward_rpc_returned_data_t *r = lunward_malloc_rpc_returned_data(B_FALSE, B_FALSE);
    // The comma expression frees the name already in the record, then stores a fixed one, so the
    // encoded bytes do not depend on the host running the test.
    r->local_hostname = (free(r->local_hostname), strdup("node1"));
    r->return_code = 32770;
    r->alua_sys_enabled = TRUE;
    r->alua_sys_node_id = 1;
    r->defaults = lunward_malloc_defaults_list_entry();
    r->defaults->isns = strdup("enabled");
    r->defaults->server_count = 2;
    r->state = lunward_malloc_state_list_entry();
    r->state->operational = strdup("online");
    logical_unit_list_t *lu = lunward_malloc_lu_list_entry(strdup("600144F0000000000000000000000001"));
    stmf_view_entry_t *v = lunward_malloc_view_entry();
    v->view_entry_index = 0;
    lunward_append_view_to_logical_unit_entry(lu, v);
    // Set by hand to match the single view appended above.
    lu->view_entry_count = 1;
    lunward_append_lu_list_entry(&r->lu_list, lu);
    target_list_t *t = lunward_malloc_target_list_entry("iqn.t");
    t->online = TRUE;
    lunward_append_tpg_target_list_entry(t, lunward_malloc_group_list_entry("tpg1", 2));
    target_session_list_t *s = lunward_malloc_target_session_list_entry();
    s->initiator = strdup("iqn.i");
    lunward_append_session_list_entry(t, s);
    lunward_append_target_list_entry(r, t);
    r->rsync_data_block.rsync_data_block_len = 3;
    r->rsync_data_block.rsync_data_block_val = strdup("xyz");
    return r;
}

// Uses values at the edges of their types: negative times, the largest 64-bit number, and a
// pool_guid of 1099511627781, which needs more than 32 bits. calloc() leaves pointers that are not
// set here null.
qzm_eventq_node_t *queue_entry()
{
    auto *e = static_cast<qzm_eventq_node_t *>(calloc(1, sizeof(qzm_eventq_node_t)));
    e->event_type = QZEVENT_PGW_comstar_event;
    e->queued_time = -5;
    e->queued_utime = 18446744073709551615ull;
    e->pool_guid = (1ull << 40) + 5;
    e->pool_name = strdup("tank");
    e->comstar_members = static_cast<qzm_eventq_arg_list_t *>(calloc(1, sizeof(qzm_eventq_arg_list_t)));
    e->comstar_members->member = strdup("m1");
    e->admin.duplicate = 1;
    e->admin.unused = 4294967295ul;
    e->admin.queue_number = 9;
    e->admin.modified = TRUE;
    e->admin.queue_file_removed = 0;
    e->admin.device_queue_status = QUEUE_STATUS_LOCAL_COMPLETE;
    e->admin.child_process_start_time = 1700000000;
    e->admin.child_process_pid = -1;
    e->admin.attempt_number = 3;
    e->admin.queue_reason = strdup("r");
    e->admin.nodes_run_on = static_cast<qzm_eventq_node_list_t *>(calloc(1, sizeof(qzm_eventq_node_list_t)));
    e->admin.nodes_run_on->node = strdup("node1");
    return e;
}

void free_queue_entry(qzm_eventq_node_t *e)
{
    // xdr_free() runs the same filter in free mode. That releases what the record points to, but
    // not the record, so free() must follow.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzm_eventq_node_t), reinterpret_cast<char *>(e));
    free(e);
}

}  // namespace

// An unknown name falls through the branches and returns no bytes with ok still false, just like a
// failed encoding.
std::vector<char> lunward_xdr_case_bytes(const char *name, bool *ok)
{
    std::string n = name;
    std::vector<char> bytes;
    *ok = false;
    if (n == "request-default" || n == "request-null" || n == "request-flags" || n == "request-long-overflow" ||
        n == "request-lists") {
        lunward_rpc_outbound_data_t *r;
        if (n == "request-null") {
            // A zeroed record has null in place of the strings and lists, unlike one from the
            // library's own constructor.
            r = static_cast<lunward_rpc_outbound_data_t *>(calloc(1, sizeof *r));
        } else if (n == "request-lists") {
            r = request_with_lists();
        } else {
            r = lunward_malloc_lunward_rpc_outbound_data();
        }
        if (n == "request-flags") {
            r->options_list.all_views = TRUE;
            r->options_list.json_output = TRUE;
            r->options_list.send_pgw_event = TRUE;
            r->options_list.spare_10 = TRUE;
        }
        // 4294967296 is one more than 32 bits can hold, while a long in XDR takes four bytes.
        if (n == "request-long-overflow")
            r->rsync_seek_offset = 1L << 32;
        bytes = encode(xdr_lunward_rpc_outbound_data_t, r, ok);
        // Both pointers are saved first, because the record is gone after the next free and these
        // two parts are released separately.
        stmf_view_entry_t *views = r->view_entry;
        char *block = r->rsync_data_block.rsync_data_block_val;
        lunward_free_lunward_rpc_outbound_data(r);
        lunward_free_view_list(views);
        free(block);
    } else if (n == "reply-empty" || n == "reply-lists") {
        lunward_rpc_returned_data_t *r =
            n == "reply-empty" ? lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE) : reply_with_lists();
        bytes = encode(xdr_lunward_rpc_returned_data_t, r, ok);
        lunward_free_rpc_returned_data(r);
    } else if (n == "queue-entry") {
        qzm_eventq_node_t *e = queue_entry();
        bytes = encode(xdr_qzm_eventq_node_t, e, ok);
        free_queue_entry(e);
    } else if (n == "admin") {
        // The admin part is embedded in a queue entry, so a whole entry is built and freed
        // although only that part is encoded.
        qzm_eventq_node_t *e = queue_entry();
        bytes = encode(xdr_qzm_eventq_admin_node_t, &e->admin, ok);
        free_queue_entry(e);
    }
    return bytes;
}

int lunward_xdr_case_encode(const char *name)
{
    bool ok = false;
    std::vector<char> bytes = lunward_xdr_case_bytes(name, &ok);
    if (!ok)
        return 1;
    // Without the cast a negative char would be sign-extended, and the byte 80 would print as
    // ffffff80.
    for (char c : bytes)
        printf("%02x", static_cast<unsigned char>(c));
    printf("\n");
    return 0;
}

int lunward_xdr_case_decode(const char *kind)
{
    // Stream buffer iterators keep whitespace bytes, which formatted input would drop. The input
    // is binary, not the hex that is printed.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    XDR x;
    xdrmem_create(&x, input.data(), static_cast<u_int>(input.size()), XDR_DECODE);
    bool ok = false;
    std::vector<char> again;
    // Any kind other than "request" is decoded as a reply.
    if (strcmp(kind, "request") == 0) {
        // It must start zeroed: XDR allocates where it finds a null pointer, and would take a
        // stray value for memory to write into.
        lunward_rpc_outbound_data_t r = {};
        ok = xdr_lunward_rpc_outbound_data_t(&x, &r);
        if (ok)
            again = encode(xdr_lunward_rpc_outbound_data_t, &r, &ok);
        // Runs after a failed decode as well, to release the parts that were already allocated. It
        // must come after the second encoding, which still reads the record.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(&r));
    } else {
        lunward_rpc_returned_data_t r = {};
        ok = xdr_lunward_rpc_returned_data_t(&x, &r);
        if (ok)
            again = encode(xdr_lunward_rpc_returned_data_t, &r, &ok);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_returned_data_t), reinterpret_cast<char *>(&r));
    }
    xdr_destroy(&x);
    if (!ok)
        return 1;
    for (char c : again)
        printf("%02x", static_cast<unsigned char>(c));
    printf("\n");
    return 0;
}
