// What the iSCSI operation files share: the sync event of a change and the allocation error line.
#ifndef LUNWARD_LIB_LOCAL_ISCSI_INTERNAL_H
#define LUNWARD_LIB_LOCAL_ISCSI_INTERNAL_H

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/utils.h"

#include <cstdlib>
#include <string>

namespace lunward_iscsi {

// A text property of a list, "" when it is not there.
inline std::string text_property(const nvlist_t *props, const char *name)
{
    char *value = nullptr;
    return props != nullptr && nvlist_lookup_string(props, name, &value) == 0 && value != nullptr ? value : "";
}

// Replaces an owned text field with a copy of VALUE.
inline void set_text(char **field, const std::string &value)
{
    free(*field);
    *field = lunward_strdup(value.c_str());
}

inline void queue_event(lunward_rpc_outbound_data_t *request, const char *object, const char *caller)
{
    QZEventMan_create_comstar_sync_event(object, request->originating_host, caller,
                                         request->options_list.send_pgw_event ? B_TRUE : B_FALSE);
}

#define LUNWARD_ISCSI_ALLOC_ERROR()                                                                        \
    flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED, \
         __FILE_NAME__, __func__, __LINE__, LUNWARD_RESET)

// Frees what an operation made, whatever way it leaves.
struct ConfigGuard {
    it_config_t *cfg = nullptr;
    nvlist_t *props = nullptr;
    char **words = nullptr;
    ~ConfigGuard();
};

}  // namespace lunward_iscsi

#endif
