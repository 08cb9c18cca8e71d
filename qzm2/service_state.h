// The service state machine: once per poll every local instance is looked at
// against the replicated states of its service's other instances; a service
// active nowhere goes to its heir (the first runnable instance in SERVER
// order) after a countdown, requests posted by request children are applied,
// and a manual instance gets an hourly reminder event.
//
// Everything here runs in the parent only, on the model of config.
#pragma once

#include <ctime>

#include "model.h"

// One poll's pass over the local instances, then the monitor pass. Reads the
// clocks into time_now and mono_now first; check_services_pass() does the
// same work with the clocks the caller set (tests drive them by hand).
void check_services();
void check_services_pass();

// The decision for service S active nowhere, `heir` the first runnable
// instance (null when none). True when it ran the local start script.
bool idle_service(st_service *service, st_instance *heir);

// Applies and clears the request posted into a local instance.
void process_action_request(st_instance *local);

// Stops every local service, after applying a request posted into a local
// instance before the stop was asked for; the number of local instances
// still starting or stopping (0 when all are down).
int shutdown_local_services();

// Cancels a running countdown of the service, with its message and the EC
// event; nothing when none runs.
void cancel_countdown(st_service *service);
// Sends "EC service reason".
void send_startup_cancel_event(st_service *service, const char *reason);
// The manual-mode reminder of one local instance ("i" event about an hour
// after its last mode change).
void check_reminder_events(st_instance *local);

// The script runner the state machine uses (run_scripts by default). Unit
// tests point it at a recorder so no process is forked.
extern void (*service_script_runner)(st_instance *instance, script_request action, int attempt);

// True while the configuration-update lock of the update requests is held;
// starts wait and the monitors are not evaluated.
bool config_update_lock_held();
