// The sync-operation list: every difference that check-sync finds between
// two nodes' target configuration, as what to do on which node.  The same
// record serves as a filter that narrows a comparison to one object, and
// the list's checksum tells whether two comparisons found the same thing.
#ifndef LUNWARD_LIB_SYNC_SYNC_OPS_H
#define LUNWARD_LIB_SYNC_SYNC_OPS_H

#include "lunward/lib/checksum.h"
#include "lunward/lib/lunward_types.h"

typedef enum {
    stmf_undefined = 0,
    stmf_defaults_alias = 1,
    stmf_defaults_auth = 2,
    stmf_defaults_radius_secret = 3,
    stmf_defaults_radius_server = 4,
    stmf_defaults_isns = 5,
    stmf_defaults_isns_server = 6,
    stmf_create_hostgroup = 7,
    stmf_add_hostgroup_member = 8,
    stmf_create_targetgroup = 9,
    stmf_add_targetgroup_member = 10,
    stmf_create_targetportalgroup = 11,
    stmf_add_targetportalgroup_member = 12,
    stmf_target_add = 13,
    stmf_target_mod_auth = 14,
    stmf_target_mod_alias = 15,
    stmf_target_mod_chapuser = 16,
    stmf_target_mod_chapsecret = 17,
    stmf_target_mod_chapsecretp = 18,
    stmf_target_add_tpg = 19,
    stmf_initiator_add = 20,
    stmf_initiator_mod_chapuser = 21,
    stmf_initiator_mod_chapsecret = 22,
    stmf_initiator_mod_chapsecretp = 23,
} stmf_object_type;

typedef struct sync_operations_s {
    stmf_object_type object_type;
    char *host_to_apply_sync;     // "NULL" for a filter entry
    union {
        char *group_name;
        char *old_val;
    } OLD;
    char *old_val_hostname;       // conflict records only
    union {
        char *group_name;
        char *new_val;
        char *alias;
        char *auth;
    } NEW;
    char *new_val_hostname;       // conflict records only
    char *initiator_or_target;
    boolean_t new_initiator_or_target;
    boolean_t written;
    boolean_t printed;
    boolean_t is_conflict_record;
    boolean_t filtered_out;
    struct sync_operations_s *next;
} sync_operations_t;

// Kind groups, each ending with 0.
extern const stmf_object_type lunward_sync_kinds_defaults[];
extern const stmf_object_type lunward_sync_kinds_host_groups[];
extern const stmf_object_type lunward_sync_kinds_target_groups[];
extern const stmf_object_type lunward_sync_kinds_portal_groups[];
extern const stmf_object_type lunward_sync_kinds_targets[];
extern const stmf_object_type lunward_sync_kinds_initiators[];

// A record with copies of the texts (a null host becomes "NULL"); null
// without memory.
sync_operations_t *lunward_sync_operations_malloc(stmf_object_type kind, const char *host, const char *old_value,
                                                  const char *new_value, const char *initiator_or_target,
                                                  boolean_t new_initiator_or_target, boolean_t is_conflict_record);
void lunward_sync_operations_append(sync_operations_t **head, sync_operations_t *record);
void lunward_sync_operations_free_node(sync_operations_t *record);
void lunward_sync_operations_free_list(sync_operations_t *list);
int lunward_sizeof_sync_operations_queue(const sync_operations_t *list);
const char *lunward_sync_object_type_str(int kind);   // "UNKNOWN" for another value
// B_TRUE for a null filter or when an entry has one of the kinds.
boolean_t lunward_sync_filter_contains(const sync_operations_t *filter, const stmf_object_type *kinds);
sync_operations_t *lunward_sync_operations_get_target_filter(const char *target);
sync_operations_t *lunward_sync_operations_get_initiator_filter(const char *initiator);
// Keeps only the operations the filter names; how many remain (0 for a
// null filter, which keeps everything).
int lunward_apply_sync_filter(sync_operations_t **head, const sync_operations_t *filter);
// A finished SHA-1 of the list (the caller destroys it), null for an empty list.
checksum_t lunward_checksum_sync_operations(const sync_operations_t *list);
void lunward_sync_operations_print_struct(const sync_operations_t *record, const char *heading);
void lunward_reset_written_flag(sync_operations_t *list);
// The secret kinds, whose values no log line shows.
boolean_t lunward_sync_kind_is_secret(int kind);

#endif
