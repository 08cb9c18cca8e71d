// The event notifier: the parent's side (one non-blocking write per line, so
// the parent never waits for the notifier) and the notifier child, which
// decodes each line through the table of its record word and runs the
// notifier program once per line.
#include "notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat.h"
#include "qzmlib/bstring.h"
#include "qzmlib/kvisig.h"
#include "qzmlib/state_names.h"

#if __has_include("heartbeat_daemon.h")
#include "heartbeat_daemon.h"
// Turns one-line event records into runs of the notifier program. event_notify writes a line to
// the pipe; event_notification_child reads it, extract_events cuts the bytes into lines, and
// recode has build_notifier_command pick a decode table and fill a notifier_command, whose argv
// goes to notifier_run. The command is built twice in parallel, as quoted text and as an argument
// vector for execvp. By default lines are handled one at a time, because run_and_wait returns
// after the program has ended. The macro below adds the heartbeats to the start events.
#define QZM_HAVE_HEARTBEAT_STATUS 1
#endif

// ---- the parent's side ----

void event_notify(const char *line)
{
    // A negative descriptor means there is no notifier, and the event is dropped silently.
    if (config.event_pipe < 0)
        return;
    debug(2, "EVENT(fd=%d): %s", config.event_pipe, line);
    size_t length = strlen(line);
    // A full pipe makes this fail with EAGAIN: the line is lost and logged, and the descriptor
    // stays open for later events.
    ssize_t written = write(config.event_pipe, line, length);
    if (written == static_cast<ssize_t>(length))
        return;
    int err = errno;
    debug(0, "event notifier pipe write(%zd bytes)=%zd error: %s", length, written,
          written < 0 ? strerror(err) : "short write");
    // No reader: the notifier child is gone. Every later line would fail
    // alike until the slot is forked again with a new pipe, so drop this one.
    if (written < 0 && err == EPIPE) {
        close(config.event_pipe);
        config.event_pipe = -1;
    }
}

// ---- tokens and recoders ----

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// One token from `p`: leading blanks skipped; a token starting with a double
// quote runs to the next unescaped double quote, quotes included.
static const char *next_token(const char *p, const char **first, const char **past)
{
    while (is_blank(*p))
        ++p;
    // Null means that no token is left; first and past then keep their former values.
    if (*p == '\0')
        return nullptr;
    const char *start = p;
    if (*p == '"') {
        ++p;
        // The opening quote was stepped over, so p[-1] is valid on the first turn. A missing
        // closing quote ends the token at the end of the line.
        while (*p != '\0' && !(*p == '"' && p[-1] != '\\'))
            ++p;
        if (*p == '"')
            ++p;
    } else {
        while (*p != '\0' && !is_blank(*p))
            ++p;
    }
    *first = start;
    *past = p;
    return p;
}

// Stops at the first character that is not a digit: "12ab" gives 12, "-5" gives -5, "--5" gives 5,
// and a text that does not start with a number gives 0.
long decode_decimal(const char *first, const char *past)
{
    bool negative = false;
    while (first < past && *first == '-') {
        negative = !negative;
        ++first;
    }
    long value = 0;
    while (first < past && *first >= '0' && *first <= '9')
        value = value * 10 + (*first++ - '0');
    return negative ? -value : value;
}

// A token is a range inside the line without a terminator of its own; the temporary string
// supplies one for bstrcpy.
static char *copy_range(char *position, char *end, const char *first, const char *past)
{
    std::string text(first, past);
    return bstrcpy(position, end, text.c_str());
}

// Compares the whole token without regard to case, so "UP" matches "Up" but "Upper" does not.
static bool token_is(const char *first, const char *past, const char *word)
{
    size_t length = static_cast<size_t>(past - first);
    return length == strlen(word) && strncasecmp(first, word, length) == 0;
}

static char *level_service(char *position, char *end, const char *first, const char *past)
{
    const char *level = "LOG_INFO";
    switch (decode_decimal(first, past)) {
    case panicking:
    case panicked:
        level = "LOG_ALERT";
        break;
    case broken_unsafe:
    case broken_safe:
    case broken_site_safe:
        level = "LOG_CRIT";
        break;
    case aborting:
        level = "LOG_ERR";
        break;
    case lost:
        level = "LOG_WARN";
        break;
    case bouncing:
        level = "LOG_NOTICE";
        break;
    default:
        break;
    }
    return bstrcpy(position, end, level);
}

// Makes the same test as recode_ok on the same token, so LOG_NOTICE goes with OK and LOG_WARN with
// unavailable.
static char *level_device(char *position, char *end, const char *first, const char *past)
{
    return bstrcpy(position, end, decode_decimal(first, past) != 0 ? "LOG_NOTICE" : "LOG_WARN");
}

// The whole token has to be Up or Down; other states, such as the "start" of the daemon line, get
// LOG_INFO.
static char *level_heartbeat_table(char *position, char *end, const char *first, const char *past)
{
    const char *level = token_is(first, past, "Down") ? "LOG_WARN" : token_is(first, past, "Up") ? "LOG_NOTICE"
                                                                                               : "LOG_INFO";
    return bstrcpy(position, end, level);
}

static char *level_machine_table(char *position, char *end, const char *first, const char *past)
{
    return bstrcpy(position, end, token_is(first, past, "shutdown") ? "LOG_NOTICE" : "LOG_INFO");
}

// Ignores the token, yet dd_recode still requires it to exist: without it the level is left out of
// the command.
static char *level_crit(char *position, char *end, const char *, const char *)
{
    return bstrcpy(position, end, "LOG_CRIT");
}

static char *level_info(char *position, char *end, const char *, const char *)
{
    return bstrcpy(position, end, "LOG_INFO");
}

// A token in double quotes keeps them, since next_token counts them as part of the token.
static char *recode_as_is(char *position, char *end, const char *first, const char *past)
{
    return copy_range(position, end, first, past);
}

static char *recode_ok(char *position, char *end, const char *first, const char *past)
{
    return bstrcpy(position, end, decode_decimal(first, past) != 0 ? "OK" : "unavailable");
}

static char *recode_block(char *position, char *end, const char *first, const char *past)
{
    return bstrcpy(position, end, decode_decimal(first, past) != 0 ? "unblocked" : "blocked");
}

static char *recode_state_name(char *position, char *end, const char *first, const char *past)
{
    return bstrcpy(position, end, service_state_name(static_cast<int>(decode_decimal(first, past))));
}

static char *recode_mode_name(char *position, char *end, const char *first, const char *past)
{
    return bstrcpy(position, end, service_priority_name(static_cast<int>(decode_decimal(first, past))));
}

// Matches the start of the token and respects case, so "Down" and "Downxyz" both give "down".
// Other texts are copied unchanged, which is how the "shutdown" of a machine line gets through.
static char *recode_heartbeat_state(char *position, char *end, const char *first, const char *past)
{
    static const char *const from[] = {"Up", "Down", "Unavailable", "DiscCheck"};
    static const char *const to[] = {"up", "down", "unavailable", "disc_check"};
    size_t length = static_cast<size_t>(past - first);
    for (int i = 0; i < 4; ++i)
        if (length >= strlen(from[i]) && strncmp(first, from[i], strlen(from[i])) == 0)
            return bstrcpy(position, end, to[i]);
    return copy_range(position, end, first, past);
}

// Writes the id as it came and adds the type and source machine. The additions fall inside the
// quotes that dd_recode puts around the value, so they stay part of the single heartbeat=
// argument.
static char *recode_heartbeat(char *position, char *end, const char *first, const char *past)
{
    position = copy_range(position, end, first, past);
    long id = decode_decimal(first, past);
    // An id that is negative, past the end or in an empty slot leaves just the number.
    if (id >= 0 && static_cast<size_t>(id) < config.heartbeat.size() && config.heartbeat[id] != nullptr) {
        heartbeat *beat = config.heartbeat[id];
        position = bstrcpy(position, end, " type=");
        position = bstrcpy(position, end, beat->hb_type_name());
        if (beat->source_machine() != nullptr) {
            position = bstrcpy(position, end, " from=");
            position = bstrcpy(position, end, beat->source_machine()->name.c_str());
        }
    }
    return position;
}

// ---- decode tables ----

static const decode_definition dd_device[] = {
    {2, nullptr, level_device}, {0, "QZM_NET_DEVICE", nullptr},
    {1, "netdevice", recode_as_is}, {2, "state", recode_ok}, {-1, nullptr, nullptr}};
// An entry holds a token number, a field name and a recoder; token 0 is the record word and -1
// ends the table. The first entry of a table has no name and prints the level, the second has no
// recoder and prints the fixed record name. Here the service name is token 8, while token 1, the
// service number, is read apart at the end of dd_recode.
static const decode_definition dd_service[] = {
    {2, nullptr, level_service}, {0, "QZM_SERVICE", nullptr}, {8, "service", recode_as_is},
    {2, "state", recode_state_name}, {3, "mode", recode_mode_name}, {4, "block", recode_block},
    {-1, nullptr, nullptr}};
// Token 3 is not passed on. Fields come out in the order of the entries, not of the tokens.
static const decode_definition dd_heartbeat[] = {
    {2, nullptr, level_heartbeat_table}, {0, "QZM_HEARTBEAT", nullptr}, {1, "heartbeat", recode_heartbeat},
    {2, "state", recode_heartbeat_state}, {4, "latest", recode_as_is}, {-1, nullptr, nullptr}};
static const decode_definition dd_simplified[] = {
    {2, nullptr, level_info}, {0, "QZM_MONITOR_SIMPLIFIED", nullptr}, {1, "service", recode_as_is},
    {2, "type", recode_as_is}, {3, "result", recode_as_is}, {4, "changes", recode_as_is}, {-1, nullptr, nullptr}};
static const decode_definition dd_expression[] = {
    {2, nullptr, level_info}, {0, "QZM_MONITOR_EXPRESSION", nullptr}, {1, "service", recode_as_is},
    {2, "type", recode_as_is}, {3, "result", recode_as_is}, {4, "expression", recode_as_is},
    {-1, nullptr, nullptr}};
static const decode_definition dd_bad_crc[] = {
    {1, nullptr, level_crit}, {0, "QZM_BAD_HEARTBEAT_CRC", nullptr}, {1, "block", recode_block},
    {-1, nullptr, nullptr}};
static const decode_definition dd_cancel[] = {
    {2, nullptr, level_info}, {0, "QZM_START_CANCEL", nullptr}, {1, "service", recode_as_is},
    {2, "reason", recode_as_is}, {-1, nullptr, nullptr}};
static const decode_definition dd_active[] = {
    {1, nullptr, level_info}, {0, "ACTIVE_SCRIPTS", nullptr}, {1, "active", recode_as_is}, {-1, nullptr, nullptr}};
static const decode_definition dd_machine[] = {
    {2, nullptr, level_machine_table}, {0, "QZM_MACHINE", nullptr}, {1, "remote", recode_as_is},
    {2, "state", recode_heartbeat_state}, {-1, nullptr, nullptr}};
// "ER node1 start" gives LOG_INFO, QZM_DAEMON, machine=node1 and state=start.
static const decode_definition dd_daemon[] = {
    {2, nullptr, level_heartbeat_table}, {0, "QZM_DAEMON", nullptr}, {1, "machine", recode_as_is},
    {2, "state", recode_as_is}, {-1, nullptr, nullptr}};

// Decides by the first letter, or for E by the first two; the rest of the record word is not
// looked at. Reading line[1] stays in bounds, since after an E it is at worst the terminator. An
// empty line or an unknown letter gives null.
const decode_definition *decode_table_for(const char *line)
{
    switch (line[0]) {
    case 'D':
        return dd_device;
    case 'H':
        return dd_heartbeat;
    case 'I':
    case 'i':
        return dd_service;
    case 'J':
        return dd_simplified;
    case 'K':
        return dd_expression;
    case 'E':
        switch (line[1]) {
        case 'A':
            return dd_active;
        case 'C':
            return dd_cancel;
        case 'H':
            return dd_bad_crc;
        case 'M':
            return dd_machine;
        case 'R':
            return dd_daemon;
        default:
            return nullptr;
        }
    default:
        return nullptr;
    }
}

// ---- building the command ----

std::vector<std::string> shell_words(const char *text)
{
    std::vector<std::string> words;
    const char *p = text;
    for (;;) {
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            return words;
        std::string word;
        while (*p != '\0' && !is_blank(*p)) {
            // Single quotes keep blanks and vanish, and may start inside a word: trigger='start'
            // becomes trigger=start, and a 'b c'd becomes the two words a and b cd. A quote
            // without a partner runs to the end of the text.
            if (*p == '\'') {
                const char *close = strchr(p + 1, '\'');
                if (close == nullptr)
                    close = p + strlen(p);
                word.append(p + 1, close);
                p = *close ? close + 1 : close;
            } else {
                word += *p++;
            }
        }
        // Pushed even when empty, so a bare pair of quotes yields an empty argument.
        words.push_back(word);
    }
}

static const char *const empty_name = "";

// dd_recode: the fields of one table. `service_number` receives token 1 as a
// number when given and present.
static void dd_recode(notifier_command &command, const char *line, const decode_definition *table,
                      long *service_number)
{
    char *end = command.text + sizeof command.text;
    // Each entry that is printed gives one field in the text and one element of argv. For "D net0
    // 1" the text grows by 'LOG_NOTICE' QZM_NET_DEVICE netdevice='net0' state='OK'; argv gets the
    // same four fields without the single quotes, as there is no shell to strip them.
    for (const decode_definition *entry = table; entry->offset >= 0; ++entry) {
        const char *entry_name = entry->name ? entry->name : "";
        if (entry->offset > 11) {
            debug(0, "Field number %d too big decoding %s field of %c (%s) line", entry->offset, entry_name, line[0],
                  empty_name);
            continue;
        }
        const char *first = nullptr, *past = nullptr, *p = line;
        int found = 0;
        bool exists = true;
        // Starts again from the beginning of the line for each entry, since entries name tokens in
        // any order and more than once. Reaching token 2 takes three reads, so found ends at 3.
        for (int i = 0; i <= entry->offset; ++i) {
            p = next_token(p, &first, &past);
            if (p == nullptr) {
                exists = false;
                break;
            }
            ++found;
        }
        if (!exists)
            debug(0, "Only %d arguments in %c line. %s decode wants item %d (%s)", found, line[0], empty_name,
                  entry->offset, entry_name);
        // A field whose token is missing is left out as a whole and the loop goes on; an entry
        // without a recoder prints its name in any case.
        if (exists || entry->function == nullptr) {
            if (!exists && entry->function != nullptr)
                continue;
            if (command.position < end - 1)
                command.position = bstrcpy(command.position, end, " ");
            std::string argument;
            if (entry->name != nullptr) {
                command.position = bstrcpy(command.position, end, entry->name);
                argument = entry->name;
                if (entry->function != nullptr) {
                    command.position = bstrcpy(command.position, end, "=");
                    argument += "=";
                }
            }
            if (entry->function != nullptr && exists) {
                command.position = bstrcpy(command.position, end, "'");
                // Marks where the recoded value begins, so that argv gets the recoder's text
                // without the quotes around it.
                char *value = command.position;
                command.position = entry->function(command.position, end, first, past);
                argument.append(value, command.position);
                command.position = bstrcpy(command.position, end, "'");
            }
            command.argv.push_back(argument);
        }
    }
    if (service_number != nullptr) {
        const char *first, *past;
        // The first call passes the record word, the second reaches token 1. With no such token
        // the caller's value stays, which is -1 from build_notifier_command.
        const char *p = next_token(line, &first, &past);
        if (p != nullptr && (p = next_token(p, &first, &past)) != nullptr)
            *service_number = decode_decimal(first, past);
    }
}

// The local instance's SETENV entries of a service, as env:NAME="value"
// fields; an entry that does not fit is cut back and ends the list.
static void append_local_service_instance_environment_variables(notifier_command &command, long service_number)
{
    // Covers the -1 of a line without a number, a number outside the table and an empty slot.
    if (service_number < 0 || service_number >= config.service_count || config.service[service_number] == nullptr)
        return;
    const st_instance *local = config.service[service_number]->local_instance;
    if (local == nullptr)
        return;
    char *end = command.text + sizeof command.text;
    for (const name_value_pair *pair = local->setenv; pair != nullptr; pair = pair->next()) {
        char *mark = command.position;
        // The text form wraps the double quotes in single ones, which a shell would remove; argv
        // holds the double quotes directly, so both forms stand for the same argument.
        std::string argument = std::string("env:") + pair->name() + "=\"" + pair->value() + "\"";
        char *p = bstrcpy(mark, end, " ");
        p = bstrcpy(p, end, "env:");
        p = bstrcpy(p, end, pair->name());
        p = bstrcpy(p, end, "='\"");
        p = bstrcpy(p, end, pair->value());
        p = bstrcpy(p, end, "\"'");
        // An entry that reaches the end of the buffer is taken out again by ending the text at its
        // old length. argv grows after this test, so both hold the same entries.
        if (p >= end - 1) {
            *mark = '\0';
            command.position = mark;
            return;
        }
        command.position = p;
        command.argv.push_back(argument);
    }
}

// Returns false before touching command when the line has no table. Otherwise the order is
// program, table fields, environment entries, then append.
bool build_notifier_command(notifier_command &command, const char *program, const char *line, const char *append)
{
    const decode_definition *table = decode_table_for(line);
    if (table == nullptr)
        return false;
    char *end = command.text + sizeof command.text;
    command.position = bstrcpy(command.text, end, program);
    // The program setting may carry arguments of its own; its first word is what execvp looks up.
    command.argv = shell_words(program);
    long service_number = -1;
    bool service_line = line[0] == 'I';
    dd_recode(command, line, table, service_line ? &service_number : nullptr);
    if (service_line)
        append_local_service_instance_environment_variables(command, service_number);
    if (append != nullptr) {
        command.position = bstrcpy(command.position, end, " ");
        command.position = bstrcpy(command.position, end, append);
        for (std::string &word : shell_words(append))
            command.argv.push_back(word);
    }
    return true;
}

// ---- running the program ----

static volatile long started_child_count = 0;
// Changed by the handler and by run_and_wait, which adds while SIGCHLD is blocked, so the two
// additions cannot overlap.
static volatile long finished_child_count = 0;

static void event_child_death(int sig)
{
    debug(5, "Event delivered - event_child_death signal %d received.\n", sig);
    int status;
    // Pending signals of one kind merge, so one SIGCHLD can stand for several ended children: the
    // loop reaps until none is left. WNOHANG keeps the handler from waiting for children still
    // running.
    while (waitpid(-1, &status, WNOHANG) > 0)
        finished_child_count = finished_child_count + 1;
}

// Forks and executes the notifier program and waits for it. SIGCHLD stays
// blocked while this waits, so the handler cannot reap the child first.
static void run_and_wait(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return;
    // The pointers lead into the strings of argv, which must stay unchanged until the exec.
    std::vector<char *> args;
    for (const std::string &word : argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    // The block has to come before fork: a program that ends at once could otherwise be reaped by
    // the handler and then be counted a second time below.
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // The signal mask survives an exec, so without this the program would run with SIGCHLD
        // blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // An ignored SIGPIPE would survive the exec; the program gets the
        // usual dispositions. SIGUSR2 alone stays ignored, across the exec
        // too: the program runs in the daemon's process group, which the
        // parent wakes with SIGUSR2 every poll, and a program still running
        // then would die.
        for (int s : {SIGTERM, SIGCHLD, SIGPIPE})
            kvi_sigdefault(s);
        // Comes back only on failure; 127 is the status shells use for a command that cannot be
        // found.
        execvp(args[0], args.data());
        debug(0, "Event notifier %s: %s", args[0], strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        debug(0, "Event notifier fork() failed: %s", strerror(errno));
    } else {
        started_child_count = started_child_count + 1;
        int status;
        // Retried when a signal interrupts the wait. The program's exit status is not looked at.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        finished_child_count = finished_child_count + 1;
    }
    // A SIGCHLD that became pending meanwhile is delivered here, and the handler then finds this
    // child already reaped.
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// recode runs commands through this pointer, so another function can take the place of the fork;
// the constant below keeps the default at hand for putting it back.
void (*notifier_run)(const std::vector<std::string> &argv) = run_and_wait;
void (*const notifier_run_default)(const std::vector<std::string> &argv) = run_and_wait;

// Returns 1 when the line has a table, even if the command does not fit and is not run; 0 means an
// unknown record.
int recode(const char *line, const char *append)
{
    notifier_command command;
    const char *program = config.norlith_notify ? config.norlith_notify->c_str() : "";
    if (!build_notifier_command(command, program, line, append)) {
        debug(1, "Event recode error: no DD for: %s", line);
        return 0;
    }
    debug(2, "SYSTEM %s", command.text);
    if (command.fits())
        notifier_run(command.argv);
    return 1;
}

// Returns the number of bytes up to and including the last newline; the rest stays with the
// caller. For "D net0 1", a newline and "D net", 14 bytes in all, it handles one line and returns
// 9, so 5 bytes remain.
size_t extract_events(char *buffer, size_t length, const char *append)
{
    debug(2, "Event CHILD read %d bytes\n", static_cast<int>(length));
    size_t used = 0;
    int index = 0;
    for (;;) {
        char *newline = static_cast<char *>(memchr(buffer + used, '\n', length - used));
        if (newline == nullptr)
            return used;
        *newline = '\0';
        char *line = buffer + used;
        debug(2, "ECHILD_%d: %s", index++, line);
        recode(line, append);
        used = static_cast<size_t>(newline - buffer) + 1;
    }
}

// The start events: the daemon, every local instance, every heartbeat.
static void send_start_events()
{
    char line[1024];
    // Has the form of a pipe line, so start events take the same way through recode without
    // passing the pipe.
    snprintf(line, sizeof line, "ER %s start", config.machinename.c_str());
    recode(line, nullptr);
    if (config.machine != nullptr) {
        for (st_instance *local : config.machine->instances) {
            char *end = local->print_status(line, line + sizeof line);
            // recode takes lines without their newline, as extract_events hands them over; end >
            // line covers an empty text.
            if (end > line && end[-1] == '\n')
                end[-1] = '\0';
            // The extra argument tells the program that this is the state at start-up and not a
            // change.
            recode(line, "trigger='start'");
        }
    }
#ifdef QZM_HAVE_HEARTBEAT_STATUS
    for (heartbeat *beat : config.heartbeat) {
        if (beat == nullptr)
            continue;
        char *end = heartbeat_print_status(beat, line, line + sizeof line);
        if (end > line && end[-1] == '\n')
            end[-1] = '\0';
        recode(line, "trigger='start'");
    }
#endif
}

void event_notification_child(int read_fd)
{
    // A read that finds nothing fails with EAGAIN instead of blocking, and the loop goes back to
    // poll.
    fcntl_setfl(read_fd, O_NONBLOCK);
    // Keeps the notifier program from inheriting the read end. A program that outlived this child
    // would otherwise hold the pipe open, and event_notify would get no EPIPE.
    fcntl_setfd(read_fd, FD_CLOEXEC);
    started_child_count = 0;
    finished_child_count = 0;
    kvi_sigignore(SIGUSR2);
    // With SIGTERM ignored, the child ends through the closed pipe, after the lines still in it
    // have been read.
    kvi_sigignore(SIGTERM);
    // Set after the counters are cleared and before send_start_events starts the first program.
    kvi_sigset(SIGCHLD, event_child_death);
    send_start_events();

    // A read may end inside a line (the parent writes whole lines, but a
    // read takes what is there): the tail is kept and joined to the next
    // read, so no line is split or lost at a read boundary.
    static char buffer[65000];
    size_t kept = 0;
    for (;;) {
        pollfd p{read_fd, POLLIN | POLLPRI, 0};
        // Waits without a time limit; a signal that interrupts it shows as EINTR and is not
        // logged.
        int ready = poll(&p, 1, -1);
        if (ready < 0) {
            if (errno != EINTR)
                debug(0, "Event_notifier select error %d: %s", errno, strerror(errno));
            continue;
        }
        // POLLHUP and POLLERR go on to read, which tells a closed pipe from an error. For other
        // conditions the pause keeps the loop from spinning.
        if (!(p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
            debug(0, "Event_notifier unhandled select() condition");
            sleep(1);
            continue;
        }
        // Appends behind the kept tail and leaves one byte for the terminator: with 5 bytes kept,
        // a read can take up to 64994.
        ssize_t n = read(read_fd, buffer + kept, sizeof buffer - 1 - kept);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN)
                debug(0, "Event_notifier pipe read error %s", strerror(errno));
            continue;
        }
        // Zero means that the pipe is empty and no process holds its write end; a tail without a
        // newline is dropped.
        if (n == 0) {
            debug(0, "Event_notifier read pipe closed, notifier exiting");
            _exit(0);
        }
        size_t length = kept + static_cast<size_t>(n);
        buffer[length] = '\0';
        size_t used = extract_events(buffer, length, nullptr);
        kept = length - used;
        // A full buffer without a newline must be given up: the next read would ask for 0 bytes,
        // return 0 and be taken for a closed pipe.
        if (kept == sizeof buffer - 1) {
            debug(0, "Event_notifier dropped %zu bytes without a newline", kept);
            kept = 0;
        }
        // The tail can overlap its new place when it is longer than the part used, hence memmove.
        memmove(buffer, buffer + used, kept);
    }
}
