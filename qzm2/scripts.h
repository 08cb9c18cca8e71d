// Service scripts: a script child per run of bin/qzmexec for one local
// instance (environment, log capture, argument vector), and the processing of
// a finished child's exit into the instance's next state.
#pragma once

#include <csignal>
#include <sys/types.h>
#include <string>

#include "model.h"

// The program every service script runs through.
#define QZM_QZMEXEC "/opt/VNQ/QZM-5/bin/qzmexec"
// Where the log capture writes <machine>.<service>.<command>.log.
#define QZM_LOG_DIR "/opt/VNQ/QZM-5/log"

// Forks one script child for local instance I and puts I into the matching
// transitional state; the child's attempt number is attempt + 1. A failed
// fork is logged and recorded as a child that ended with exit 2, which the
// next poll processes like any other exit (so the run is tried again).
void run_scripts(st_instance *instance, script_request action, int attempt);

// The fork of a script child: fork(2); tests replace it to make forks fail
// or to stand in for a child without making one.
extern pid_t (*script_fork)();

// The command word and the state while running for an action
// ("start"/starting, "stop"/stopping, "stop"/bouncing, "stop"/aborting,
// "panic"/panicking; "unknown"/unknown for anything else).
const char *script_command_word(script_request action);
service_state script_running_state(script_request action);

// The argument vector of qzmexec for one run (program name first). The
// texts live in `storage`, which must outlive the vector.
struct qzmexec_arguments {
    std::string words[9];
    const char *argv[10];
};
void build_qzmexec_arguments(qzmexec_arguments &out, const st_instance *instance, const char *command, int attempt);

// Sets the script environment of instance I in this process (QZM_IPDEV_n,
// QZM_DISC_HEARTBEAT_n, QZM_LAST_ACTIVE_SERVER, QZM_CURRENT_STATE, SETENV
// pairs, QZM_PRIMARY_SERVER).
void set_script_environment(const st_instance *instance);

// The exit of one script child record: decides and starts the next step.
void process_service_exit(service_kid *kid);

// Script children forked and not yet processed.
extern unsigned active_script_count;
// Adds `change` to the count; "EA n" when it goes to or from zero.
void send_active_script_event(int change);
