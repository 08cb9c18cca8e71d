#include "qzmlib/sysnames.h"

#include <strings.h>
#include <syslog.h>

#include <csignal>

// The values come from the system headers by name. Facilities that this
// system does not have (ALTCRON, NTP, AUDIT, CONSOLE) have no row, so a
// configuration naming one is refused rather than logged somewhere else.
const nametable syslog_facility_table[] = {
    {"KERN", LOG_KERN},       {"USER", LOG_USER},     {"MAIL", LOG_MAIL},
    {"DAEMON", LOG_DAEMON},   {"AUTH", LOG_AUTH},     {"LPR", LOG_LPR},
    {"NEWS", LOG_NEWS},       {"UUCP", LOG_UUCP},     {"CRON", LOG_CRON},
    {"LOCAL0", LOG_LOCAL0},   {"LOCAL1", LOG_LOCAL1}, {"LOCAL2", LOG_LOCAL2},
    {"LOCAL3", LOG_LOCAL3},   {"LOCAL4", LOG_LOCAL4}, {"LOCAL5", LOG_LOCAL5},
    {"LOCAL6", LOG_LOCAL6},   {"LOCAL7", LOG_LOCAL7}, {"SYSLOG", LOG_SYSLOG},
    {"AUTHPRIV", LOG_AUTHPRIV}, {"FTP", LOG_FTP},     {nullptr, 0},
};

int syslog_facility_code(const char *name)
{
    if (name == nullptr)
        return -1;
    if (strncasecmp(name, "LOG_", 4) == 0)
        name += 4;
    for (const nametable *row = syslog_facility_table; row->name; ++row)
        if (strcasecmp(row->name, name) == 0)
            return row->value;
    return -1;
}

const char *syslog_facility_name(int code)
{
    for (const nametable *row = syslog_facility_table; row->name; ++row)
        if (row->value == code)
            return row->name;
    return nullptr;
}

const char *signam(int sig)
{
    // Indexed by this system's signal numbers; names it lacks (EMT,
    // WAITING, LWP, FREEZE, THAW, CANCEL) have no entry.
    static const struct {
        int sig;
        const char *name;
    } names[] = {
        {SIGHUP, "HUP"},       {SIGINT, "INT"},       {SIGQUIT, "QUIT"},       {SIGILL, "ILL"},
        {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT/IOT"}, {SIGFPE, "FPE"},         {SIGKILL, "KILL"},
        {SIGBUS, "BUS"},       {SIGSEGV, "SEGV"},     {SIGSYS, "SYS"},         {SIGPIPE, "PIPE"},
        {SIGALRM, "ALRM"},     {SIGTERM, "TERM"},     {SIGUSR1, "USR1"},       {SIGUSR2, "USR2"},
        {SIGCHLD, "CHLD/CLD"}, {SIGPWR, "PWR"},       {SIGWINCH, "WINCH"},     {SIGURG, "URG"},
        {SIGIO, "IO/POLL"},    {SIGSTOP, "STOP"},     {SIGTSTP, "TSTP"},       {SIGCONT, "CONT"},
        {SIGTTIN, "TTIN"},     {SIGTTOU, "TTOU"},     {SIGVTALRM, "VTALRM"},   {SIGPROF, "PROF"},
        {SIGXCPU, "XCPU"},     {SIGXFSZ, "XFSZ"},
    };
    for (const auto &n : names)
        if (n.sig == sig)
            return n.name;
    return "[unknown]";
}
