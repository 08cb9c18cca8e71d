#include "lunward/server/server_procs.h"

#include <cerrno>

#include "lunward/lib/event_queue.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/version.h"

namespace {

int op_ping(lunward_handle_t *, lunward_rpc_returned_data_t *)
{
    return 0;
}

int op_noop(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    return lunward_local_noop(handle);
}

int op_comstar_events_in_queue(lunward_handle_t *, lunward_rpc_returned_data_t *reply)
{
    return QZEventMan_load_queue_and_check_for_comstar_events(reply);
}

int op_get_queue(lunward_handle_t *, lunward_rpc_returned_data_t *reply)
{
    return QZEventMan_load_queue(reply);
}

const lunward_server_proc_t procedures[] = {
    {1, "lunward_rpc_add_view", nullptr},
    {2, "lunward_rpc_remove_view", nullptr},
    {3, "lunward_ping_int", op_ping},
    {4, "lunward_noop", op_noop},
    {5, "lunward_rpc_alua_proxy_stop", nullptr},
    {6, "lunward_rpc_alua_proxy_start", nullptr},
    {10, "lunward_rpc_create_tg", nullptr},
    {11, "lunward_rpc_create_hg", nullptr},
    {12, "lunward_rpc_delete_tg", nullptr},
    {13, "lunward_rpc_delete_hg", nullptr},
    {14, "lunward_rpc_add_tg_members", nullptr},
    {15, "lunward_rpc_add_hg_members", nullptr},
    {16, "lunward_rpc_remove_tg_members", nullptr},
    {17, "lunward_rpc_remove_hg_members", nullptr},
    {18, "lunward_rpc_set_target_mode", nullptr},
    {19, "lunward_rpc_create_lu", nullptr},
    {20, "lunward_rpc_delete_lu", nullptr},
    {21, "lunward_rpc_modify_defaults", nullptr},
    {22, "lunward_rpc_list_defaults", nullptr},
    {23, "lunward_rpc_create_target", nullptr},
    {24, "lunward_rpc_modify_target", nullptr},
    {25, "lunward_rpc_delete_target", nullptr},
    {26, "lunward_rpc_list_target", nullptr},
    {27, "lunward_rpc_create_tpg", nullptr},
    {28, "lunward_rpc_delete_tpg", nullptr},
    {29, "lunward_rpc_list_tpg", nullptr},
    {30, "lunward_rpc_create_initiator", nullptr},
    {31, "lunward_rpc_modify_initiator", nullptr},
    {32, "lunward_rpc_delete_initiator", nullptr},
    {33, "lunward_rpc_list_initiator", nullptr},
    {34, "lunward_rpc_list_hg", nullptr},
    {35, "lunward_rpc_list_tg", nullptr},
    {36, "lunward_rpc_list_lu", nullptr},
    {37, "lunward_rpc_list_state", nullptr},
    {38, "lunward_rpc_list_view", nullptr},
    {39, "lunward_rpc_import_lu", nullptr},
    {40, "lunward_rpc_online_lu", nullptr},
    {41, "lunward_rpc_offline_lu", nullptr},
    {42, "lunward_rpc_modify_lu", nullptr},
    {43, "lunward_rpc_request_alua_sync", nullptr},
    {44, "lunward_rpc_get_alua_state", nullptr},
    {45, "lunward_rpc_alua_disable", nullptr},
    {46, "lunward_rpc_alua_enable", nullptr},
    {47, "lunward_rpc_lu_delete_all_views", nullptr},
    {50, "lunward_rpc_retire_drive", nullptr},
    {51, "lunward_rpc_unretire_drive", nullptr},
    {60, "rsync_create_signature", nullptr},
    {61, "rsync_apply_delta", nullptr},
    {62, "rsync_rename", nullptr},
    {63, "rsync_tidy", nullptr},
    {64, "rsync_get_checksum", nullptr},
    {65, "rsync_get_file", nullptr},
    {66, "rsync_put_file", nullptr},
    {67, "sysevt_comstar_evt_in_queue", op_comstar_events_in_queue},
    {68, "sysevt_get_queue", op_get_queue},
};

}  // namespace

const lunward_server_proc_t *lunward_server_find_procedure(unsigned long number)
{
    for (const auto &row : procedures)
        if (row.number == number)
            return &row;
    return nullptr;
}

bool lunward_server_open_procedure(unsigned long number)
{
    return number == 0 || number == 3 || number == 4;
}

int lunward_server_run(const lunward_server_proc_t *row, lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    if (row->op == nullptr) {
        flog(FLOG_WRITE, "%s: not built yet\n", row->name);
        return ENOSYS;
    }
    return row->op(handle, reply);
}

bool lunward_server_is_alua_peer(const struct sockaddr *)
{
    // This node keeps no ALUA configuration yet, so there is no peer to admit.
    return false;
}
