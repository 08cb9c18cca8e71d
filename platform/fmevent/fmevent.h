// Publication of fault-management events for a machine without a fault
// manager: each published event is appended as one JSON line to
// $QZM_PLATFORM_DIR/fmevents.jsonl, where tests read what was asked for:
//   {"time": <seconds since the epoch>, "ruleset": ..., "class": ...,
//    "subclass": ..., "priority": "high"|"low", "attributes": {...}}
// with the attribute list in its JSON form (nvpair_json.h).
#ifndef PLATFORM_FMEVENT_H
#define PLATFORM_FMEVENT_H

#include "nvpair.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { FMEV_LOPRI = 0x1, FMEV_HIPRI = 0x2 } fmev_pri_t;

// 0 on success, else an errno value.
typedef int fmev_err_t;
#define FMEV_SUCCESS 0

// Publishes an event of the ruleset, class and subclass with its
// attributes (may be null). EINVAL for a missing ruleset, class or
// subclass or an unknown priority; the errno of a failed write.
fmev_err_t fmev_rspublish_nvl(const char *ruleset, const char *fmclass, const char *subclass, fmev_pri_t priority,
                              nvlist_t *attributes);

#ifdef __cplusplus
}
#endif

#endif
