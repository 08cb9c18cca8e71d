// Fuzz targets: the readers of the six globals save files on arbitrary
// bytes, with creation steps that only look at what the reader put into the
// request.  One program per file, chosen by LUNWARD_FUZZ_SAVE_<KIND>.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/globals/save_readers.h"

namespace {

// Passes one fuzz input to a save file reader picked at build time, with look standing in for each
// creation step. The readers open by name, so the input sits in a memory file that is rewritten
// for each run and reached through its /proc path. look measures the strings and walks the lists
// of the request, so a bad pointer is hit while the reader is still at work. Each input gets its
// own handle, but the running length total carries on from one input to the next.
size_t touched;

void touch(const char *text)
{
    if (text != nullptr)
        touched += strlen(text);
}

int look(lunward_handle_t *handle)
{
    const lunward_rpc_outbound_data_t *r = handle->lunward_rpc_outbound_data;
    for (const char *text : {r->target_node_name, r->initiator_node_name, r->alias, r->auth_method, r->chap_user,
                             r->chap_secret, r->tpgs_to_apply, r->radius_server, r->radius_secret, r->isns})
        touch(text);
    for (const group_list_t *g = r->group_list; g != nullptr; g = g->next) {
        touch(g->group_name);
        for (const group_list_members_t *m = g->members; m != nullptr; m = m->next)
            touch(m->group_member_name);
    }
    for (const isns_server_list_t *s = r->isns_server_list; s != nullptr; s = s->next)
        touch(s->isns_server_member_name);
    // The total picks the answer, so the reader meets both outcomes: 9 gives 0, while 10 gives
    // EEXIST.
    return touched % 3 == 0 ? 0 : EEXIST;
}

const lunward_globals_steps_t steps = {look, look, look, look, look, look, look, look};

// The input lives in a memory file, opened by the readers through its path.
int input_fd = -1;

std::string input_path()
{
    input_fd = memfd_create("save_file", 0);
    return "/proc/self/fd/" + std::to_string(input_fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The static initialiser runs once, so one descriptor and one path serve all inputs of the
    // process.
    static const std::string path = input_path();
    // Without the truncation, a 10-byte input after a 50-byte one would keep 40 old bytes at its
    // end.
    if (input_fd < 0 || ftruncate(input_fd, 0) != 0 ||
        pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    lunward_handle_t *handle = lunward_init();
    if (handle == nullptr)
        return 0;
#if defined(LUNWARD_FUZZ_SAVE_TG)
    lunward_read_group_save_file(handle, path.c_str(), LUNWARD_GROUP_TARGET, &steps);
#elif defined(LUNWARD_FUZZ_SAVE_HG)
    lunward_read_group_save_file(handle, path.c_str(), LUNWARD_GROUP_HOST, &steps);
#elif defined(LUNWARD_FUZZ_SAVE_TPG)
    lunward_read_group_save_file(handle, path.c_str(), LUNWARD_GROUP_TARGET_PORTAL, &steps);
#elif defined(LUNWARD_FUZZ_SAVE_DEFAULTS)
    lunward_read_defaults_save_file(handle, path.c_str(), &steps);
#elif defined(LUNWARD_FUZZ_SAVE_TARGETS)
    lunward_read_targets_save_file(handle, path.c_str(), &steps);
#elif defined(LUNWARD_FUZZ_SAVE_INITIATORS)
    lunward_read_initiators_save_file(handle, path.c_str(), &steps);
#endif
    lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
    lunward_handle_free(handle);
    free(handle);
    return 0;
}
