// The iSCSI target service check before a restore.  Only a disabled
// service is acted on: one in maintenance needs an operator, not a retry.
#include "lunward/lib/local/smf_check.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lunward/lib/flog.h"
#include "scf.h"

namespace {
unsigned smf_wait_interval = 1000000;
const int enable_rounds = 3;
}  // namespace

void lunward_set_smf_wait_interval(unsigned microseconds)
{
    smf_wait_interval = microseconds;
}

void lunward_smf_check_iscsi_target_service(void)
{
    // The text is this function's to free, so each way out below frees it; a state that cannot be
    // read ends the check without a log line.
    char *state = smf_get_state(LUNWARD_ISCSI_TARGET_SERVICE);
    if (state == nullptr)
        return;
    if (strcmp(state, "online") == 0) {
        flog(FLOG_WRITE, "SMF iscsi target service state is online - good to restore targets\n");
        free(state);
        return;
    }
    if (strcmp(state, "disabled") != 0) {
        flog(FLOG_WRITE, "%sSMF iscsi target service state is: %s%s\n", LUNWARD_RED, state, LUNWARD_RESET);
        free(state);
        return;
    }
    flog(FLOG_WRITE, "%sSMF iscsi target service state is: %s - attempting to online service%s\n", LUNWARD_RED, state,
         LUNWARD_RESET);
    // Each round asks for the enable again, then reads the state, and only a reading other than
    // online costs a pause: a service online at the second reading has had two enables and one
    // pause.
    for (int round = 0; round < enable_rounds; round++) {
        smf_enable_instance(LUNWARD_ISCSI_TARGET_SERVICE, 0);
        // The old text goes before the new reading takes its place, so the null return below has
        // nothing left to free.
        free(state);
        state = smf_get_state(LUNWARD_ISCSI_TARGET_SERVICE);
        if (state == nullptr) {
            flog(FLOG_WRITE, "%sUnable to read SMF state of %s!%s\n", LUNWARD_RED, LUNWARD_ISCSI_TARGET_SERVICE,
                 LUNWARD_RESET);
            return;
        }
        if (strcmp(state, "online") == 0)
            break;
        usleep(smf_wait_interval);
    }
    flog(FLOG_WRITE, "%sSMF after online attempt iscsi target service state is: %s%s\n", LUNWARD_RED, state,
         LUNWARD_RESET);
    free(state);
}
