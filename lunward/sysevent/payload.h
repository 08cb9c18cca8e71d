// The event manager's JSON payloads: the envelope every payload starts
// with, the arguments of VIP and pool requests, and the cluster event built
// from the request client's name=value words.  Every text a caller or an
// operator supplied is written through the one JSON string writer, so a
// payload always parses, whatever quotes or newlines the words held.
#ifndef LUNWARD_SYSEVENT_PAYLOAD_H
#define LUNWARD_SYSEVENT_PAYLOAD_H

#include <string>

#include "lunward/lib/lunward_types.h"

// What the pairs of a cluster event said about a machine.
typedef struct state_machine_s {
    boolean_t seen_logtype_qzm_machine;
    boolean_t seen_logtype_qzm_service;
    boolean_t seen_state_up;
    boolean_t seen_state_down;
    char *remote;   // owned, or null
    char *trigger;  // owned, or null
} state_machine_t;

// Copies the text without its single quotes (and a backslash just before
// one); source and destination may be the same buffer.
void QZEventMan_unquote(const char *source, char *destination);

void QZEventMan_reset_event_states(state_machine_t *state);  // frees and clears

// A text as one JSON string, quotes included.
std::string QZEventMan_json_string(const char *text);
// A value the caller meant to be written as given: kept bare only when it
// is already one JSON scalar (number, true, false, null or a well-formed
// string), else written as a string.
std::string QZEventMan_json_as_given(const std::string &text);

// {"UUID": "<hostid>", "type": 3, "worker": "<worker>", "name": "<name>"  (left open)
std::string QZEventMan_payload_envelope(unsigned long hostid, const char *worker, const char *name);
// , "args": { "service":..., "operation":..., "vip_name":..., ...}}
std::string QZEventMan_vip_payload(unsigned long hostid, const char *event_name, const char *service,
                                   const char *operation, const char *vip_name, const char *vip_address,
                                   const char *vip_interface, const char *vip_iptype);
std::string QZEventMan_pool_payload(unsigned long hostid, const char *event_name, const char *pool,
                                    const char *operation);

// The pairs of the words argv[first..argc) that do not start with "env:",
// each as ", name:value"; notes state, remote and trigger in *state.
void QZEventMan_parse_event_args(int argc, char *const *argv, int first, std::string *out, state_machine_t *state);
// The "env:" words as "name":value members separated by ", ".
void QZEventMan_parse_event_environment_args(int argc, char *const *argv, int first, std::string *out);
// The whole cluster event payload.
std::string QZEventMan_cluster_event_payload(unsigned long hostid, const char *log_level, const char *log_type,
                                             int argc, char *const *argv, int first, state_machine_t *state);

// Makes a new file /tmp/EVT-XXXXXX (mkstemp: unique, 0600, never an existing
// name) holding the text; the new path (caller frees) or null with errno set.
char *QZEventMan_write_payload_file(const std::string &text);

#endif
