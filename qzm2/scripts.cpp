// Service scripts. The daemon never runs a service's own scripts: it runs
// bin/qzmexec with the command word and the service's parameters, and the
// exit code of that program decides the instance's next state. The script's
// output goes through a small capture process into
// log/<machine>.<service>.<command>.log, overwritten by each run.
#include "scripts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "children.h"
#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat.h"
#include "qzmlib/durable.h"
#include "qzmlib/kvisig.h"
#include "qzmlib/process.h"
#include "qzmlib/state_names.h"
#include "shared_segment.h"
#include "sockets.h"
#include "startup.h"
#include "service_state.h"
#include "state_files.h"

unsigned active_script_count = 0;
pid_t (*script_fork)() = fork;

const char *script_command_word(script_request action)
{
    switch (action) {
    case start_script:
        return "start";
    case stop_script:
    case bounce_script:
    case abort_script:
        return "stop";
    case panic_script:
        return "panic";
    default:
        return "unknown";
    }
}

service_state script_running_state(script_request action)
{
    switch (action) {
    case start_script:
        return starting;
    case stop_script:
        return stopping;
    case bounce_script:
        return bouncing;
    case abort_script:
        return aborting;
    case panic_script:
        return panicking;
    default:
        return unknown;
    }
}

static const char *address_type_word(int type)
{
    switch (type) {
    case type_unknown:
        return "unknown";
    case ipv4:
        return "inet";
    case ipv6:
        return "inet6";
    default:
        return "[unknown]";
    }
}

void send_active_script_event(int change)
{
    unsigned was = active_script_count;
    long now = static_cast<long>(was) + change;
    active_script_count = now < 0 ? 0 : static_cast<unsigned>(now);
    debug(1, "Running service script count change: %u->%u", was, active_script_count);
    if ((was == 0) != (active_script_count == 0)) {
        debug(0, "Running service script state change event: active=%u", active_script_count);
        char line[32];
        snprintf(line, sizeof line, "EA %u\n", active_script_count);
        event_notify(line);
    }
}

void build_qzmexec_arguments(qzmexec_arguments &out, const st_instance *instance, const char *command, int attempt)
{
    const st_service *service = instance->service;
    out.words[0] = QZM_QZMEXEC;
    out.words[1] = command;
    out.words[2] = service->name;
    out.words[3] = instance->ipdev;
    out.words[4] = service->floatname;
    out.words[5] = std::to_string(attempt);
    out.words[6] = service->option_string ? *service->option_string : "-";
    out.words[7] = service->netmask ? *service->netmask : "-";
    out.words[8] = address_type_word(service->floatname_type);
    for (int i = 0; i < 9; ++i)
        out.argv[i] = out.words[i].c_str();
    out.argv[9] = nullptr;
}

void set_script_environment(const st_instance *instance)
{
    const st_service *service = instance->service;
    int number = 1;
    for (const extra_interface *device = instance->extra_ip_devices; device != nullptr; device = device->next_link) {
        std::string value = device->ifname;
        for (const extra_address *a = device->address_list; a != nullptr; a = a->next_link) {
            value += "  ";
            value += address_type_word(a->address_type);
            value += " " + a->address + " " + (a->netmask ? *a->netmask : std::string("-"));
        }
        set_environment_var(("QZM_IPDEV_" + std::to_string(number++)).c_str(), value.c_str());
    }
    number = 1;
    for (disc_heartbeat *disc : service->tagged_disc_heartbeats) {
        if (disc->source_machine() != config.machine)
            continue;
        std::string value = service->name + ":" + disc->dsk_w;
        set_environment_var(("QZM_DISC_HEARTBEAT_" + std::to_string(number++)).c_str(), value.c_str());
    }
    const st_instance *last = service->last_active_instance;
    if (last != nullptr) {
        const char *machine = last->machine ? last->machine->name.c_str() : "";
        const char *state = last->status.state_name();
        debug(6, "Service %s script environment: %s=%s", service->name.c_str(), "QZM_LAST_ACTIVE_SERVER", machine);
        debug(6, "Service %s script environment: %s=%s", service->name.c_str(), "QZM_CURRENT_STATE", state);
        if (!set_environment_var("QZM_LAST_ACTIVE_SERVER", machine) ||
            !set_environment_var("QZM_CURRENT_STATE", state))
            debug(0, "Error setting service %s last active server environment: %s", service->name.c_str(),
                  strerror(errno));
    } else {
        debug(6, "No last active server info for service %s", service->name.c_str());
    }
    for (const name_value_pair *pair = instance->setenv; pair != nullptr; pair = pair->next())
        set_environment_var(pair->name(), pair->value());
    if (!service->instances.empty() && service->instances.front()->machine != nullptr)
        set_environment_var("QZM_PRIMARY_SERVER", service->instances.front()->machine->name.c_str());
}

// The capture process: copies the script's output to its own standard output
// and to the log file until the script's side of the pipe closes. A log file
// that cannot be written (a full log/) is reported once and then given up:
// a script may write megabytes, and one line per buffer would flood the
// daemon's log and syslog. The pipe is drained to the end all the same, so
// the script never blocks on its output.
[[noreturn]] static void log_capture(int read_fd, const st_instance *instance, const char *command)
{
    // Nobody may read the daemon's output any more (the session or the
    // pipe it was started from went away): a write there must fail, not end
    // the capture, or every later line of the script goes to a closed pipe.
    kvi_sigignore(SIGPIPE);
    const char *service = instance->service->name.c_str();
    std::string path = std::string(QZM_LOG_DIR) + "/" + instance->machine->name + "." + service + "." + command + ".log";
    std::string head = std::string("Service ") + service + " " + command + " log capture file ";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto give_up = [&]() {
        debug(0, "Can't write %s: %s", path.c_str(), strerror(errno));
        close(fd);
        fd = -1;
    };
    if (fd < 0) {
        debug(0, "Can't create %s: %s", path.c_str(), strerror(errno));
    } else {
        debug(0, "%s created.", (head + path).c_str());
        time_t now = time(nullptr);
        char when[64];
        ctime_r(&now, when);
        std::string first = head + "created at " + when + "\n";
        if (!write_whole(fd, first.data(), first.size()))
            give_up();
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = read(read_fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            debug(0, "Service %s %s log capture stdin read error: %s", service, command, strerror(errno));
            break;
        }
        if (write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) < 0) {
            // Nobody reads the daemon's output: the file still gets it.
        }
        if (fd >= 0 && !write_whole(fd, buffer, static_cast<size_t>(n)))
            give_up();
    }
    if (fd >= 0)
        close(fd);
    _exit(0);
}

// Starts the capture process on the pipe `capture` as an orphan: it leads a
// session of its own and descends from no process of the script run, so
// that the time-out, which ends the whole session and every descendant of
// the run, can never end it before the last line the script wrote is
// copied. The run goes on only once the capture has left the run's session.
// False when it could not be forked (errno says why).
static bool start_log_capture(const int capture[2], const sigset_t *saved_mask, const st_instance *instance,
                              const char *command)
{
    int left[2];
    bool wait_for_capture = pipe2(left, O_CLOEXEC) == 0;
    pid_t between = fork();
    if (between == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            sigprocmask(SIG_SETMASK, saved_mask, nullptr);
            if (wait_for_capture) {
                close(left[0]);
                close(left[1]);
            }
            close(capture[1]);
            log_capture(capture[0], instance, command);
        }
        _exit(pid < 0 ? errno : 0);
    }
    int fork_error = errno;
    if (wait_for_capture) {
        close(left[1]);
        char byte;
        ssize_t n;
        while (between > 0 && ((n = read(left[0], &byte, 1)) > 0 || (n < 0 && errno == EINTR))) {
        }
        close(left[0]);
    }
    if (between < 0) {
        errno = fork_error;
        return false;
    }
    int status = 0;
    while (waitpid(between, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = WIFEXITED(status) ? WEXITSTATUS(status) : EAGAIN;
        return false;
    }
    return true;
}

// Ends the runner as its script ended: the same exit code, or the same
// signal (without a core of the runner's own), so that the daemon decodes
// the run's exit as it would the script's.
[[noreturn]] static void end_as(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        kvi_sigdefault(sig);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }
    _exit(kid_abort);
}

// The script runner: the process the daemon forks for one script run. It
// leads the run's session and is the child subreaper of everything the
// script starts, so a process that leaves the session (setsid, a daemon's
// double fork) still descends from it and the time-out can find and end it.
// The script itself runs in a child of the runner.
//
// A start script that ends on its own ends the run: the runner exits at
// once with the script's exit, and what the script launched (the service's
// daemon) goes on. A stop or a panic says the service is down only once
// nothing it launched runs any more: a process it left (one that finishes
// the stop in the background, detached) may still act for the service, so
// its run lasts until the last of them is gone. The daemon's time-out (its SIGTERM) turns the runner into the
// run's keeper: it then exits only when no descendant is left, so the run
// is not over while a process of it may still act for the service. The
// runner keeps SIGTERM blocked for that reason; the SIGKILL of the
// time-out reaches it only after the rest of the run.
//
// Ends with exec or _exit: a normal exit would run the destructors of the
// daemon's objects, one of which removes the shared segment.
[[noreturn]] static void script_runner(const sigset_t *saved_mask, st_instance *instance, const char *command,
                                       int attempt)
{
    const char *service = instance->service->name.c_str();
    close_sockets();
    if (config.event_pipe >= 0)
        close(config.event_pipe);
    config.event_pipe = -1;
    setsid();
    for (int s : {SIGUSR2, SIGALRM, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGTERM})
        kvi_sigdefault(s);
    // The runner's own lines go to the daemon's output, which nobody may
    // read any more: a write there must not end the keeper of the run.
    kvi_sigignore(SIGPIPE);
    if (instance->machine->realtime >= 0 && realtime(-1) != 0)
        sys_log(LOG_NOTICE, "Can't cancel realtime priority for %s %s: %s", service, command, strerror(errno));
    setpriority(PRIO_PROCESS, 0, 0);
    munlockall();

    set_script_environment(instance);

    int capture[2] = {-1, -1};
    if (pipe(capture) < 0) {
        debug(0, "Service %s %s log not written, capture pipe() error: %s", service, command, strerror(errno));
        capture[0] = capture[1] = -1;
    } else if (!start_log_capture(capture, saved_mask, instance, command)) {
        debug(0, "Service %s %s log not written, capture fork() error: %s", service, command, strerror(errno));
        close(capture[0]);
        close(capture[1]);
        capture[0] = capture[1] = -1;
    } else {
        close(capture[0]);
    }

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t script = fork();
    if (script == 0) {
        if (capture[1] >= 0) {
            dup2(capture[1], STDOUT_FILENO);
            dup2(capture[1], STDERR_FILENO);
            if (capture[1] != STDOUT_FILENO && capture[1] != STDERR_FILENO)
                close(capture[1]);
        }
        // SIGPIPE too: the daemon ignores it, and an ignored signal
        // survives the exec, which scripts (pipelines) do not expect.
        kvi_sigdefault(SIGPIPE);
        sigprocmask(SIG_SETMASK, saved_mask, nullptr);
        qzmexec_arguments args;
        build_qzmexec_arguments(args, instance, command, attempt);
        const char *const *a = args.argv;
        debug(3, "Running execl(%s, %s, %s, %s, %s, %s, %s, %s, %s)", a[0], a[1], a[2], a[3], a[4], a[5], a[6],
              a[7], a[8]);
        execv(a[0], const_cast<char *const *>(a));
        sys_log(LOG_ALERT, "execl(%s, %s, %s, %s, %s, %s, %s, %s, %s) failed: %s", a[0], a[1], a[2], a[3], a[4],
                a[5], a[6], a[7], a[8], strerror(errno));
        sleep(3);
        _exit(kid_restart);
    }
    if (script < 0) {
        // Counts as a restart request, like a script that could not run.
        debug(0, "Service %s %s script fork() failed: %s", service, command, strerror(errno));
        _exit(kid_restart);
    }
    if (capture[1] >= 0)
        close(capture[1]);

    // SIGCHLD and SIGTERM stay blocked from the daemon's fork and are taken
    // here; the wait is bounded so that nothing can leave the runner asleep
    // with a child to reap.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    sigaddset(&wake, SIGTERM);
    sigprocmask(SIG_BLOCK, &wake, nullptr);
    const pid_t daemon = getppid();
    const bool launches_the_service = strcmp(command, "start") == 0;
    bool script_ended = false, timed_out = false;
    int script_status = 0;
    auto take = [&](const siginfo_t &info) {
        if (info.si_signo != SIGTERM)
            return;
        if (info.si_pid == daemon)
            timed_out = true;
        else if (!script_ended)
            kill(script, SIGTERM);  // someone else's SIGTERM is the script's
    };
    for (;;) {
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            if (pid == script) {
                script_status = status;
                script_ended = true;
            }
        bool none_left = pid < 0 && errno == ECHILD;
        // The time-out's SIGTERM reaches the runner with the script's (one
        // signal to the group), so a script it ended finds it pending here.
        siginfo_t info{};
        timespec now{0, 0};
        while (sigtimedwait(&wake, &info, &now) > 0)
            take(info);
        if (none_left || (script_ended && !timed_out && launches_the_service))
            break;
        timespec second{1, 0};
        if (sigtimedwait(&wake, &info, &second) > 0)
            take(info);
    }
    end_as(script_status);
}

void run_scripts(st_instance *instance, script_request action, int attempt)
{
    const char *command = script_command_word(action);
    service_state running_state = script_running_state(action);
    if (action < start_script || action > panic_script)
        debug(0, "in service->run_scripts caught null_switch in action switch, invalid script action!");

    service_kid *kid = new service_kid();
    kid->action = action;
    kid->instance = instance;
    kid->attempt = attempt + 1;
    kid->type_of_kid = kid_is_service;

    quickdeath_prepare(kid, "service");
    debug(4, "Forking service %s %s scripts", instance->service->name.c_str(), command);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &fork_mask, &old);
    pid_t pid = script_fork();
    if (pid == 0)
        script_runner(&old, instance, command, kid->attempt);
    int err = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        // Dropping the run would strand a follow-up script's instance in its
        // transitional state with no child to end it (a stop would then never
        // finish). The run counts as a child that ended with exit 2 at once:
        // the next poll processes it through the exit table, so the script is
        // tried again, once per poll, up to SCRIPT_TRIES.
        debug(0, "fork() failed: %s", strerror(err));
        quickdeath_kid.next = nullptr;
        kid->pid = kid->spid = 0;
        kid->exit_status = kid_restart;
        append_kid(kid);
        send_active_script_event(1);
    } else {
        kid->pid = kid->spid = pid;
        append_kid(kid);
        send_active_script_event(1);
        debug(0, "Running %s scripts for %s.%s, pid = %ld", command, instance->machine->name.c_str(),
              instance->service->name.c_str(), static_cast<long>(pid));
    }
    instance->setstate(running_state);
    if (config.requires_used)
        inform_requirees(instance);
    quickdeath_after_fork(kid);
    if (instance->status.priority() == mode_quickstart)
        instance->setpriority(mode_automatic);
}

// What a finished script leads to.
struct next_step {
    script_request script = null_script;  // run this next (attempt given below)
    int attempt = 0;
    service_state state = unknown;        // else set this state (unknown: none)
};

static const char *exit_word(int status, int attempt)
{
    switch (status) {
    case kid_ok:
        return "succeeded";
    case kid_warn:
        return "succeeded with warnings";
    case kid_restart:
        return attempt < config.max_script_tries ? "failed - retrying" : "all retries failed - disabling";
    case kid_abort:
        return "failed - disabling";
    case kid_broken_safe:
        return "set broken safe state";
    case kid_broken_unsafe:
        return "set broken unsafe state";
    case kid_broken_site_safe:
        return "set broken site safe state";
    default:
        return "unknown code - disabling";
    }
}

// The exit-code table. Mount checks happen here, so the instance keeps the
// mount point a failed check named.
static next_step decide(service_kid *kid)
{
    st_instance *instance = kid->instance;
    const char *service = instance->service->name.c_str();
    int status = kid->exit_status;
    next_step step;
    auto unmount_check = [&](service_state clean) {
        const char *still = check_mountpoint_list(instance->mountpoints, 0);
        instance->umount_check_failed = still;
        if (still != nullptr) {
            sys_log(LOG_NOTICE, "Service %s disc %s unmount check failed: service unsafe", service, still);
            return broken_unsafe;
        }
        return clean;
    };
    switch (status) {
    case kid_broken_safe:
        step.state = broken_safe;
        return step;
    case kid_broken_unsafe:
        step.state = broken_unsafe;
        return step;
    case kid_broken_site_safe:
        step.state = broken_site_safe;
        return step;
    case kid_restart:
        if (kid->attempt < config.max_script_tries) {
            step.script = kid->action;
            step.attempt = kid->attempt;
            return step;
        }
        break;
    case kid_ok:
    case kid_warn:
        switch (kid->action) {
        case start_script: {
            const char *missing = check_mountpoint_list(instance->mountpoints, 1);
            instance->mount_check_failed = missing;
            if (missing != nullptr) {
                sys_log(LOG_NOTICE, "Service %s disc %s mount check failed: aborting service", service, missing);
                step.script = abort_script;
            } else {
                step.state = running;
            }
            return step;
        }
        case stop_script:
            step.state = unmount_check(stopped);
            return step;
        case bounce_script:
            if (!(action_word_get() & QZM_ACTION_STOP))
                step.script = start_script;
            else
                step.state = unmount_check(stopped);
            return step;
        case abort_script:
            step.state = unmount_check(broken_safe);
            return step;
        case panic_script:
            step.state = panicked;
            return step;
        default:
            return step;
        }
    default:
        break;
    }
    // The last failed attempt, an abort, or a code the table does not know.
    switch (kid->action) {
    case start_script:
        step.script = abort_script;
        break;
    case panic_script:
        step.state = panicked;
        break;
    case stop_script:
    case bounce_script:
    case abort_script:
        step.state = broken_unsafe;
        break;
    default:
        break;
    }
    return step;
}

void process_service_exit(service_kid *kid)
{
    st_instance *instance = kid->instance;
    // A script the time-out had to signal did not finish its work, whatever
    // its last act (a TERM handler that exits 0): a stop must not pass for
    // clean while the service may still be up.
    if (kid->signals_sent > 0 && kid->exit_status != kid_abort) {
        debug(0, "Service %s %s scripts were killed at their time-out: exit %d counts as %d",
              instance ? instance->service->name.c_str() : "<Null>", script_request_name(kid->action),
              static_cast<int>(kid->exit_status), static_cast<int>(kid_abort));
        kid->exit_status = kid_abort;
    }
    debug(0, "Service %s %s scripts %s (pid %ld exit %d)", instance ? instance->service->name.c_str() : "<Null>",
          script_request_name(kid->action), exit_word(kid->exit_status, kid->attempt), static_cast<long>(kid->spid),
          static_cast<int>(kid->exit_status));
    if (instance == nullptr || kid->action < start_script || kid->action > panic_script) {
        debug(0, "in service->process_exit_status caught null_switch in action switch, invalid action!");
    } else {
        next_step step = decide(kid);
        if (step.script != null_script)
            service_script_runner(instance, step.script, step.attempt);
        else if (step.state != unknown)
            instance->setstate(step.state);
    }
    send_active_script_event(-1);
    if (config.requires_used && instance != nullptr)
        inform_requirees(instance);
}

void process_exit_status(service_kid *kid)
{
    if (kid->type_of_kid == kid_is_request) {
        process_request_exit(kid);
        return;
    }
    process_service_exit(kid);
    delete kid;
}
