// Readers of the globals save files: each reads one file into the handle's
// request, object by object, and has the object made on this node by the
// steps it is given.  The steps are a table so that the same readers serve
// restore (the calls to this node's server and its local iSCSI operations)
// and tests (recording steps).
#ifndef LUNWARD_LIB_GLOBALS_SAVE_READERS_H
#define LUNWARD_LIB_GLOBALS_SAVE_READERS_H

#include "lunward/lib/lunward_types.h"

// One creation step on the request as the reader left it; 0 or a code.
typedef int (*lunward_globals_step_t)(lunward_handle_t *handle);

typedef struct lunward_globals_steps_s {
    lunward_globals_step_t create_tpg;         // the request's group_list entry, portals as members
    lunward_globals_step_t create_hg;
    lunward_globals_step_t add_hg_members;
    lunward_globals_step_t create_tg;
    lunward_globals_step_t add_tg_members;
    lunward_globals_step_t create_target;      // target_node_name, alias, auth_method, chap_*, tpgs_to_apply
    lunward_globals_step_t create_initiator;   // initiator_node_name, chap_user, chap_secret
    lunward_globals_step_t modify_defaults;    // alias, auth_method, radius_*, isns, isns_server_list
} lunward_globals_steps_t;

// Kinds of group file.
typedef enum { LUNWARD_GROUP_HOST = 0, LUNWARD_GROUP_TARGET = 1, LUNWARD_GROUP_TARGET_PORTAL = 2 } lunward_group_kind_t;

// Each reader returns 0; the errno of a file that cannot be opened (after a
// warning); 12 without memory; or the code of the last object whose
// creation failed.  An object that exists already counts as made.  Every
// object of the file is tried.  The group reader sets the request's
// local_only, tg_add_rem_offline_tgt and silent_operations and clears
// report_all_errors, so creations reach only this node and stay quiet.
int lunward_read_group_save_file(lunward_handle_t *handle, const char *path, lunward_group_kind_t kind,
                                 const lunward_globals_steps_t *steps);
int lunward_read_targets_save_file(lunward_handle_t *handle, const char *path, const lunward_globals_steps_t *steps);
int lunward_read_initiators_save_file(lunward_handle_t *handle, const char *path,
                                      const lunward_globals_steps_t *steps);
// All defaults of the file go to one modify_defaults step.
int lunward_read_defaults_save_file(lunward_handle_t *handle, const char *path, const lunward_globals_steps_t *steps);

#endif
