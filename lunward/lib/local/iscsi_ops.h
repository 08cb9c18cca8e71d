// The operations one node performs on its own iSCSI target configuration
// when an RPC procedure asks: targets, target portal groups, initiator
// records and the global defaults.  The configuration is one object of the
// iSCSI target library, loaded, changed in memory and committed once, so a
// failure before the commit leaves the node's stored configuration as it
// was.  Each operation takes the per-run handle, whose request it reads,
// and (where it fills one) the reply of the call.  Results: 0, an errno
// value, or a library status (0x8000 and above) passed through.
//
// Secrets (CHAP and RADIUS) reach the library in clear and come back in its
// stored (base64) form; no operation here logs either form.
#ifndef LUNWARD_LIB_LOCAL_ISCSI_OPS_H
#define LUNWARD_LIB_LOCAL_ISCSI_OPS_H

#include <cstddef>
#include <cstdint>

#include "iscsit.h"
#include "lunward/lib/lunward_types.h"

// Which property names a change builds (target, initiator record, defaults).
typedef enum {
    CREATE_OR_MODIFY_TARGET_CMD = 0,
    CREATE_OR_MODIFY_INITIATOR_CMD = 1,
    MODIFY_DEFAULTS_CMD = 2
} lunward_itadm_command_t;

// Attempts of a load or commit that the library answers busy, and the
// pause between two of them.
#define LUNWARD_IT_CONFIG_ATTEMPTS 10
#define LUNWARD_IT_CONFIG_RETRY_NSEC 100000000

// Buffer size that holds a generated target name with its end byte.
#define LUNWARD_IQN_BUFFER_SIZE (MAX_ISCSI_NODENAMELEN + 1)

// ---- shared steps ----
// Loads the node's configuration into *cfg (the caller frees it with
// it_config_free); busy answers are retried.  On failure *cfg is null and
// the last code is the result.  caller names the operation in the log.
int lunward_it_config_load(lunward_handle_t *handle, it_config_t **cfg, const char *caller);
// Commits, retrying EAGAIN; 32787 when the stored configuration changed
// since the load.  The last code.
int lunward_it_config_commit(lunward_handle_t *handle, it_config_t *cfg);
// Pause between retries, in nanoseconds; tests shorten it.
void lunward_set_it_config_retry_interval(long nanoseconds);

// The property list of a change from the request: *props is a new list, or
// null when the request sets nothing (result 0).  22 for a CHAP secret
// outside 12..255 characters, 12 without memory, or a failing add's code.
int lunward_itadm_args_to_nvlist(lunward_handle_t *handle, nvlist_t **props, const char *old_target_name,
                                 lunward_itadm_command_t kind);
// Adds the string only when it is set and not empty; 0 or the list's code.
int lunward_add_string_property_to_nvlist(nvlist_t *props, const char *name, const char *value);
// Adds the boolean only when it is 0 or 1; 0 or the list's code.
int lunward_add_boolean_property_to_nvlist(nvlist_t *props, const char *name, int value);
// Adds the request's iSNS servers as one string array ("isnsserver" only);
// *added tells whether it did.  22 for a missing argument or another name.
int lunward_add_isns_server_list_to_nvlist(nvlist_t *props, const char *name, lunward_rpc_outbound_data_t *request,
                                           boolean_t *added);
// Apply a property list, logging each property the library refused.
int lunward_set_target_properties(it_config_t *cfg, it_tgt_t *tgt, nvlist_t *props);
int lunward_set_initiator_properties(it_ini_t *ini, nvlist_t *props);
int lunward_set_config_defaults_properties(it_config_t *cfg, nvlist_t *props);

// Splits a comma list of portal-group names (blanks that begin a word
// dropped) into a new array (lunward_free_split); unset text: no words.
// 0, or 12.
int lunward_list_to_array(lunward_handle_t *handle, const char *text, char ***words, int *count);
// The portal group of exactly that name, or null; with tag given, the tag
// a binding to it takes (lunward_tag_name_to_num).
it_tpg_t *lunward_tpg_lookup(lunward_handle_t *handle, it_config_t *cfg, const char *name, uint16_t *tag);
// A name that is a decimal number 2..65535 is its own tag; any other gives
// 0, which lets the library choose.
void lunward_tag_name_to_num(lunward_handle_t *handle, const char *name, uint16_t *tag);
// 0 when the first word is "default" or every word names a portal group, else 22.
int lunward_tpg_validate(lunward_handle_t *handle, it_config_t *cfg, char **words);
void lunward_tpg_dump(lunward_handle_t *handle, it_config_t *cfg);
// Writes naming authority ":02:" random UUID; 1 when it does not fit, else 0.
int lunward_it_iqn_generate(lunward_handle_t *handle, char *buffer, size_t size);
void lunward_print_iscsi_tgt(lunward_handle_t *handle, const it_tgt_t *tgt);

// ---- targets ----
int lunward_local_create_target(lunward_handle_t *handle);   // 23: 0, 22, 17, 7, 14, 12 or code
// 24: tpgs_to_apply is the complete set of bindings ("default": none).
int lunward_local_modify_target(lunward_handle_t *handle);
int lunward_local_delete_target(lunward_handle_t *handle);   // 25: 0, 22 or code
int lunward_local_list_target(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);   // 26
int lunward_local_delete_all_targets(lunward_handle_t *handle);   // destroy-globals: the commit's result

// ---- target portal groups ----
// True when two portal texts name one portal ("10.0.0.5" and
// "10.0.0.5:3260"); texts that are no portal compare as texts.
bool lunward_same_portal(const char *a, const char *b);
// 27: a group of this name that holds the portal already is no error unless
// report_all_errors; a portal that another group holds is 17 (EEXIST),
// logged with the holder; a portal that fails after the first still
// commits what was made, and its code is the result.
int lunward_local_create_tpg(lunward_handle_t *handle);
int lunward_local_delete_tpg(lunward_handle_t *handle);      // 28: 0, 22, 6, 16 or code
int lunward_local_list_tpg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);      // 29
int lunward_local_delete_all_tpg(lunward_handle_t *handle);  // destroy-globals: the commit's result

// ---- initiator records and defaults ----
int lunward_local_create_initiator(lunward_handle_t *handle);   // 30: 0, 22, 17, 14 or code
int lunward_local_modify_initiator(lunward_handle_t *handle);   // 31: 0, 22, 2 or code
int lunward_local_create_or_modify_initiator(lunward_handle_t *handle, boolean_t create);
int lunward_local_delete_initiator(lunward_handle_t *handle);   // 32: 0, 22, 2 or code
int lunward_local_list_initiator(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);   // 33
int lunward_local_modify_defaults(lunward_handle_t *handle);    // 21: 0, 22 (nothing to set) or code
int lunward_local_list_defaults(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);    // 22
int lunward_local_delete_all_initiators(lunward_handle_t *handle);   // destroy-globals
// destroy-globals: alias, authentication, RADIUS server and iSNS servers
// back to "none", iSNS off; the change's result.
int lunward_local_delete_all_defaults(lunward_handle_t *handle);

#endif
