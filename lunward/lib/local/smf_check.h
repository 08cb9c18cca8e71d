// The iSCSI target service must run before a restore re-creates targets:
// a disabled service is enabled and briefly waited for.
#ifndef LUNWARD_LIB_LOCAL_SMF_CHECK_H
#define LUNWARD_LIB_LOCAL_SMF_CHECK_H

#define LUNWARD_ISCSI_TARGET_SERVICE "svc:/network/iscsi/target:default"

// Reports only through the log; waits at most three one-second pauses.
void lunward_smf_check_iscsi_target_service(void);
// The pause between two readings, in microseconds (1000000); tests shorten it.
void lunward_set_smf_wait_interval(unsigned microseconds);

#endif
