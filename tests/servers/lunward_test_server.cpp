// A stand-in target sync server for system tests: the real program's wire
// (same definition, same dispatcher) with answers a test chooses.  It
// registers on tcp and udp with the host's rpcbind and serves in the
// foreground.
//
// Rules, read at every call from /opt/VNQ/QZM-5/etc/test_server.rules, one
// per line: "<procedure> <return code> [text to log]".  Without a rule a
// procedure answers 0.  Procedure 10 queues a COMSTAR sync event as a local
// change does; 19 answers a created GUID; 67 and 68 read the real queue;
// 38 answers the views of /opt/VNQ/QZM-5/etc/test_server.views, one per
// line: "<guid> <host group|-> <target group|-> <index>".
//
// Every call but 3 and 4 appends a line to /opt/VNQ/QZM-5/log/test_server.calls:
// "<procedure> target=<name> group=<first group> master=<name> remote=<name>
// restore=<name>"
// ("-" for unset), so a test sees what each node was asked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <rpc/rpc.h>

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"

extern "C" void rpcviews_prog_1(struct svc_req *rqstp, SVCXPRT *transp);

namespace {

const char *const RULES = "/opt/VNQ/QZM-5/etc/test_server.rules";
const char *const VIEWS = "/opt/VNQ/QZM-5/etc/test_server.views";
const char *const CALLS = "/opt/VNQ/QZM-5/log/test_server.calls";

const char *word(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "-";
}

void journal(int procedure, const lunward_rpc_outbound_data_t *request)
{
    if (procedure == 3 || procedure == 4)
        return;
    FILE *f = fopen(CALLS, "a");
    if (f == nullptr)
        return;
    fprintf(f, "%d target=%s group=%s master=%s remote=%s restore=%s\n", procedure, word(request->target_node_name),
            word(request->group_list != nullptr ? request->group_list->group_name : nullptr),
            word(request->alua_config.masterNode), word(request->alua_config.remoteNode),
            word(request->alua_node_to_restore_to));
    fclose(f);
}

void answer_views(lunward_rpc_returned_data_t *out)
{
    std::ifstream in(VIEWS);
    std::string guid, hg, tg;
    int index;
    while (in >> guid >> hg >> tg >> index) {
        stmf_view_entry_t *v = lunward_malloc_view_entry();
        v->stmf_guid_str = strdup(guid.c_str());
        v->host_group = strdup(hg == "-" ? "" : hg.c_str());
        v->target_group = strdup(tg == "-" ? "" : tg.c_str());
        v->view_entry_index = index;
        lunward_append_view_list_entry_to_ret_data(out, v);
    }
}

struct Rule {
    int code = 0;
    std::string text;
};

Rule rule_for(int procedure)
{
    Rule rule;
    std::ifstream in(RULES);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        int proc = -1;
        if (!(words >> proc) || proc != procedure)
            continue;
        words >> rule.code;
        std::getline(words, rule.text);
        if (!rule.text.empty() && rule.text[0] == ' ')
            rule.text.erase(0, 1);
    }
    return rule;
}

lunward_rpc_returned_data_t reply;

lunward_rpc_returned_data_t *serve(lunward_rpc_outbound_data_t *request, struct svc_req *rq)
{
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_returned_data_t), reinterpret_cast<char *>(&reply));
    memset(&reply, 0, sizeof reply);
    reply.alua_sys_node_id = reply.alua_cfg_node_id = 2;
    lunward_set_returned_data_variables(&reply);
    int procedure = static_cast<int>(rq->rq_proc);
    journal(procedure, request);
    Rule rule = rule_for(procedure);
    lunward_log_buffer_start();
    int code = rule.code;
    if (procedure != 3) {
        flog(FLOG_WRITE, "test server: procedure %d\n", procedure);
        if (!rule.text.empty())
            flog(FLOG_WRITE, "%s\n", rule.text.c_str());
    }
    switch (procedure) {
    case 10:
        QZEventMan_create_comstar_sync_event("targetGroup", request->originating_host, "lunward_local_create_tg",
                                             request->options_list.send_pgw_event ? B_TRUE : B_FALSE);
        break;
    case 38:
        answer_views(&reply);
        break;
    case 19:
        reply.created_guid = strdup("600144F0C0FFEE000000000000000019");
        break;
    case 67:
        if (rule.code == 0)
            code = QZEventMan_load_queue_and_check_for_comstar_events(&reply);
        break;
    case 68:
        if (rule.code == 0)
            code = QZEventMan_load_queue(&reply);
        break;
    default:
        break;
    }
    lunward_log_buffer_stop();
    const char *log = procedure == 3 ? nullptr : lunward_log_buffer_get();
    reply.log_message = strdup(log != nullptr ? log : "");
    reply.return_code = code;
    return &reply;
}

}  // namespace

#define SERVE(name) \
    lunward_rpc_returned_data_t *name##_1_svc(lunward_rpc_outbound_data_t *argp, struct svc_req *rq) { return serve(argp, rq); }

SERVE(lunward_rpc_add_view) SERVE(lunward_rpc_remove_view) SERVE(lunward_ping_int) SERVE(lunward_noop)
SERVE(lunward_rpc_alua_proxy_stop) SERVE(lunward_rpc_alua_proxy_start) SERVE(lunward_rpc_create_tg)
SERVE(lunward_rpc_create_hg) SERVE(lunward_rpc_delete_tg) SERVE(lunward_rpc_delete_hg)
SERVE(lunward_rpc_add_tg_members) SERVE(lunward_rpc_add_hg_members) SERVE(lunward_rpc_remove_tg_members)
SERVE(lunward_rpc_remove_hg_members) SERVE(lunward_rpc_set_target_mode) SERVE(lunward_rpc_create_lu)
SERVE(lunward_rpc_delete_lu) SERVE(lunward_rpc_modify_defaults) SERVE(lunward_rpc_list_defaults)
SERVE(lunward_rpc_create_target) SERVE(lunward_rpc_modify_target) SERVE(lunward_rpc_delete_target)
SERVE(lunward_rpc_list_target) SERVE(lunward_rpc_create_tpg) SERVE(lunward_rpc_delete_tpg)
SERVE(lunward_rpc_list_tpg) SERVE(lunward_rpc_create_initiator) SERVE(lunward_rpc_modify_initiator)
SERVE(lunward_rpc_delete_initiator) SERVE(lunward_rpc_list_initiator) SERVE(lunward_rpc_list_hg)
SERVE(lunward_rpc_list_tg) SERVE(lunward_rpc_list_lu) SERVE(lunward_rpc_list_state) SERVE(lunward_rpc_list_view)
SERVE(lunward_rpc_import_lu) SERVE(lunward_rpc_online_lu) SERVE(lunward_rpc_offline_lu) SERVE(lunward_rpc_modify_lu)
SERVE(lunward_rpc_request_alua_sync) SERVE(lunward_rpc_get_alua_state) SERVE(lunward_rpc_alua_disable)
SERVE(lunward_rpc_alua_enable) SERVE(lunward_rpc_lu_delete_all_views) SERVE(lunward_rpc_retire_drive)
SERVE(lunward_rpc_unretire_drive) SERVE(rsync_create_signature) SERVE(rsync_apply_delta) SERVE(rsync_rename)
SERVE(rsync_tidy) SERVE(rsync_get_checksum) SERVE(rsync_get_file) SERVE(rsync_put_file)
SERVE(sysevt_comstar_evt_in_queue) SERVE(sysevt_get_queue)

int main()
{
    // Nothing of the tool's log: the texts travel in the replies.
    lunward_log_open(0, "/dev/null", nullptr);
    rpcb_unset(RPCVIEWS_PROG, RPCVIEWS_VERS, nullptr);
    for (const char *netid : {"tcp", "udp"}) {
        struct netconfig *nc = getnetconfigent(netid);
        if (nc == nullptr || svc_tp_create(rpcviews_prog_1, RPCVIEWS_PROG, RPCVIEWS_VERS, nc) == nullptr) {
            fprintf(stderr, "lunward_test_server: cannot serve on %s\n", netid);
            return 1;
        }
        freenetconfigent(nc);
    }
    fprintf(stderr, "lunward_test_server: ready\n");
    svc_run();
    return 1;
}
