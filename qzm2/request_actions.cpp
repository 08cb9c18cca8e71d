// Service and daemon action requests. The reply only says whether the request
// was accepted; the parent carries the action out at its next poll.
#include "request_actions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "restart.h"
#include "daemon_log.h"
#include "poll_loop.h"
#include "qzmlib/bstring.h"
#include "request.h"
#include "shared_segment.h"

namespace {

int reply(char *rbuf, char letter)
{
    rbuf[0] = letter;
    return 1;
}

const char *service_name(const st_instance *inst)
{
    return inst->service ? inst->service->name.c_str() : "";
}

const char *machine_name()
{
    return config.machinename.c_str();
}

// Reads a decimal integer after white space; false when there is none or it
// does not fit an int.
bool read_int(const char *&p, int *value)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    const char *start = p;
    if (*p == '-' || *p == '+')
        ++p;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    errno = 0;
    char *end;
    long v = strtol(start, &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    p = end;
    return true;
}

// The writes of one request child into its mailbox: one write each, so the
// parent's single read finds the whole line. A line that did not reach the
// parent is answered as a failure: the client must not take it as logged.
int mailbox_write(char *rbuf, char *rbufend, int pipe_fd, size_t len)
{
    if (pipe_fd < 0) {
        // The parent could not make the pipe (it logs why).
        debug(3, "No mailbox for this request");
        return set_rep_error(rbuf, rbufend, rep_fail, "No mailbox for this request\n");
    }
    ssize_t n;
    while ((n = write(pipe_fd, rbuf, len)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(len))
        return reply(rbuf, rep_ok);
    int err = n < 0 ? errno : EAGAIN;
    debug(3, "Mailbox write failed: %s", strerror(err));
    return set_rep_error(rbuf, rbufend, rep_fail, "Mailbox write failed: %s\n", strerror(err));
}

}  // namespace

st_instance *find_local_instance(const char *p)
{
    int number;
    if (!read_int(p, &number))
        return nullptr;
    if (number < 0 || number >= config.service_count)
        return nullptr;
    st_service *service = config.service[number];
    return service ? service->local_instance : nullptr;
}

bool post_instance_request(st_instance *instance, action_request r)
{
    return instance->make_request(r);
}

int do_req_bounce(char *rbuf, char * /*rbufend*/, const char *user)
{
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst || inst->status.state() != running)
        return reply(rbuf, rep_badservice);
    if (!post_instance_request(inst, bounce_request))
        return reply(rbuf, rep_busy);
    debug(0, "User %s bouncing service %s on %s", user, service_name(inst), machine_name());
    return reply(rbuf, rep_ok);
}

int do_req_pass(char *rbuf, char * /*rbufend*/, const char *user)
{
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst || inst->status.state() != running)
        return reply(rbuf, rep_badservice);
    if (!post_instance_request(inst, pass_request))
        return reply(rbuf, rep_busy);
    debug(0, "User %s passing service %s on %s", user, service_name(inst), machine_name());
    return reply(rbuf, rep_ok);
}

int do_req_stop(char *rbuf, char * /*rbufend*/, const char *user)
{
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst)
        return reply(rbuf, rep_badservice);
    service_state s = inst->status.state();
    if (s != running)
        return reply(rbuf, s == stopped ? rep_notrun : rep_already);
    if (!post_instance_request(inst, stop_request))
        return reply(rbuf, rep_busy);
    debug(0, "User %s stopping service %s on %s", user, service_name(inst), machine_name());
    return reply(rbuf, rep_ok);
}

int do_req_bstop(char *rbuf, char * /*rbufend*/, const char *user)
{
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst)
        return reply(rbuf, rep_badservice);
    service_state s = inst->status.state();
    // The operator's block is what K sets: an instance that only a monitor
    // holds back (unblocked flag off) still needs it, or it starts as soon
    // as the monitor is satisfied again.
    if ((s == running || !inst->operator_blocked) && !post_instance_request(inst, bstop_request))
        return reply(rbuf, rep_busy);
    if (s != running && s != stopped)
        return reply(rbuf, rep_waiting);
    debug(0, "User %s block stopping service %s on %s", user, service_name(inst), machine_name());
    return reply(rbuf, rep_ok);
}

static int set_mode(char *rbuf, const char *p, const char *user, action_request r, const char *mode,
                    const char *log_format)
{
    st_instance *inst = find_local_instance(p);
    if (!inst)
        return reply(rbuf, rep_badservice);
    if (!post_instance_request(inst, r)) {
        debug(0, "User %s failed to set service %s on %s to %s: %s", user, service_name(inst), machine_name(), mode,
              "service busy");
        return reply(rbuf, rep_busy);
    }
    debug(0, log_format, user, service_name(inst), machine_name(), mode);
    return reply(rbuf, rep_ok);
}

int do_req_man_auto(char *rbuf, char * /*rbufend*/, const char *user)
{
    bool manual = rbuf[0] == 'H';
    return set_mode(rbuf, rbuf + 1, user, manual ? set_manual_request : set_automatic_request,
                    manual ? "manual" : "automatic", "User %s setting service %s on %s to %s");
}

int do_req_ext_AQ(char *rbuf, char * /*rbufend*/, const char *user)
{
    return set_mode(rbuf, rbuf + 3, user, set_quickstart_request, "quickstart",
                    "User %s setting service %s on %s to %s mode");
}

int do_req_block(char *rbuf, char * /*rbufend*/, const char *user)
{
    bool block = rbuf[0] == 'W';
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst)
        return reply(rbuf, rep_badservice);
    if (!post_instance_request(inst, block ? set_blocked_request : set_unblocked_request))
        return reply(rbuf, rep_busy);
    debug(0, "User %s setting service %s on %s to %sblocked", user, service_name(inst), machine_name(),
          block ? "" : "un");
    return reply(rbuf, rep_ok);
}

int do_req_repair(char *rbuf, char * /*rbufend*/, const char *user)
{
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst)
        return reply(rbuf, rep_badservice);
    service_state s = inst->status.state();
    if (s != panicked && s != broken_unsafe && s != broken_safe && s != broken_site_safe)
        return reply(rbuf, rep_not_broken);
    if (!post_instance_request(inst, repair_request))
        return reply(rbuf, rep_busy);
    debug(0, "User %s repairing %s service %s on %s", user, inst->status.state_name(), service_name(inst),
          machine_name());
    return reply(rbuf, rep_ok);
}

int do_sayrunning(char *rbuf, char * /*rbufend*/, const char *user)
{
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst)
        return reply(rbuf, rep_badservice);
    service_state s = inst->status.state();
    if (s != panicked && s != broken_unsafe)
        return reply(rbuf, rep_not_broken);
    if (!post_instance_request(inst, sayrunning_request))
        return reply(rbuf, rep_busy);
    debug(0, "User %s marking %s service %s on %s as running", user, inst->status.state_name(), service_name(inst),
          machine_name());
    return reply(rbuf, rep_ok);
}

int do_req_timeout(char *rbuf, char * /*rbufend*/, const char *user)
{
    const char *p = rbuf + 1;
    int number, initial, run;
    if (!read_int(p, &number) || !read_int(p, &initial) || !read_int(p, &run))
        return reply(rbuf, rep_fail);
    st_instance *inst = find_local_instance(rbuf + 1);
    if (!inst)
        return reply(rbuf, rep_badservice);
    // The fields are 16-bit: a value above 32767 would wrap into a negative
    // or tiny time-out, so it is refused like any other bad value.
    for (int v : {initial, run})
        if (v < 0 || v > INT16_MAX || (v != 0 && v < config.min_service_timeout))
            return reply(rbuf, rep_fail);
    if (initial != 0) {
        inst->initimeout = static_cast<int16_t>(initial);
        debug(0, "User %s setting service %s initimeouts on %s to %d", user, service_name(inst), machine_name(),
              initial);
    }
    if (run != 0) {
        inst->runtimeout = static_cast<int16_t>(run);
        debug(0, "User %s setting service %s runtimeouts on %s to %d", user, service_name(inst), machine_name(), run);
    }
    return reply(rbuf, rep_ok);
}

int do_req2a(char *rbuf, char *rbufend, const char *user)
{
    int line = static_cast<int>(strcspn(rbuf, "\n"));
    char second = rbuf[1];
    debug(3, "Extended command %*.*s '%c' from user %s", line, line, rbuf, isprint((unsigned char)second) ? second : '?',
          user);
    if (second == 'A') {
        action_word_set(QZM_ACTION_HALTING);
        debug(0, "User %s marked server as halting", user);
        return reply(rbuf, rep_ok);
    }
    if (isalnum(static_cast<unsigned char>(second)))
        return set_rep_error(rbuf, rbufend, rep_unknown, "Unknown req2a command '%c%c'", 'J', second);
    return reply(rbuf, rep_ok);
}

int do_req_sysdown(char *rbuf, char *rbufend, const char *user)
{
    if (const st_instance *inst = local_instance_a_stop_leaves()) {
        sys_log(LOG_CRIT, "%s sysdown refused: service %s is %s on this node and may still run (repair it, then "
                "ask again)", config.product.c_str(), service_name(inst), inst->status.state_name());
        return set_rep_error(rbuf, rbufend, rep_fail, "Service %s is %s", service_name(inst),
                             inst->status.state_name());
    }
    restart_dropped_by_sysdown();
    action_word_set(QZM_ACTION_STOP);
    debug(0, "User %s shutting down %s & services", user, config.product.c_str());
    return reply(rbuf, rep_ok);
}

int do_req_maint(char *rbuf, char * /*rbufend*/, const char *user)
{
    const char *p = rbuf + 1;
    char person[30] = "", host[10] = "";
    for (auto [dst, size] : {std::pair<char *, size_t>{person, sizeof person}, {host, sizeof host}}) {
        while (*p == ' ' || *p == '\t')
            ++p;
        size_t len = strcspn(p, " \t\r\n");
        size_t keep = len < size - 1 ? len : size - 1;
        memcpy(dst, p, keep);
        dst[keep] = '\0';
        for (size_t i = 0; i < keep; ++i)
            if (iscntrl(static_cast<unsigned char>(dst[i])))
                dst[i] = ' ';
        p += len;
    }
    make_log(1, "%s@%s (%s) has initiated a shutdown of %s", person, host, user, config.product.c_str());
    action_word_set(QZM_ACTION_SHUTDOWN);
    return reply(rbuf, rep_ok);
}

// Masks the digest of a line shaped like an authentication line (a name of
// at most 29 characters, a blank, 40 hex digits): a Y request may carry one,
// and the parent logs the whole message.
static void mask_authentication_digest(char *line, char *line_end)
{
    char *blank = static_cast<char *>(memchr(line, ' ', static_cast<size_t>(line_end - line)));
    if (!blank || blank == line || blank - line >= request_max_user_offset || line_end - blank < 41)
        return;
    for (int i = 1; i <= 40; ++i)
        if (!isxdigit(static_cast<unsigned char>(blank[i])))
            return;
    memcpy(blank + 1, "****", 4);
    memmove(blank + 5, blank + 41, strlen(blank + 41) + 1);
}

int do_req_log(char *rbuf, char *rbufend, int msgsize, int pipe_fd)
{
    // The message as received ends at msgsize, with the appended newline and
    // NUL after it; embedded NULs end the text earlier.
    size_t len = strnlen(rbuf, static_cast<size_t>(msgsize) + 1);
    char *end = rbuf + len;
    while (end > rbuf && end[-1] == '\n')
        *--end = '\0';
    for (char *line = strchr(rbuf, '\n'); line; line = strchr(line + 1, '\n')) {
        char *next = strchr(line + 1, '\n');
        mask_authentication_digest(line + 1, next ? next : rbuf + strlen(rbuf));
    }
    // No control character reaches the log: a client must not forge lines.
    for (char *p = rbuf; *p; ++p)
        if (iscntrl(static_cast<unsigned char>(*p)))
            *p = ' ';
    return mailbox_write(rbuf, rbufend, pipe_fd, strlen(rbuf));
}

int do_req_aux(char *rbuf, char *rbufend, int pipe_fd)
{
    if (strlen(rbuf) > 511)
        rbuf[511] = '\0';
    const char *p = rbuf + 1;
    while (*p == ' ')
        ++p;
    bool negative = *p == '-';
    if (negative)
        ++p;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return reply(rbuf, rep_args);
    long n = 0;
    while (isdigit(static_cast<unsigned char>(*p)) && n < 1000)
        n = n * 10 + (*p++ - '0');
    // Slot n + 10 for the signed number n: -10 is slot 0, 63 slot 73, and no
    // two numbers share a slot.
    long slot = (negative ? -n : n) + 10;
    if (slot < 0 || slot > 73)
        return reply(rbuf, rep_args);
    char *newline = strchr(const_cast<char *>(p), '\n');
    if (newline)
        *newline = '\0';
    return mailbox_write(rbuf, rbufend, pipe_fd, strlen(rbuf));
}
