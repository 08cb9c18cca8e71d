// Stop and restart of the daemon. A restart replaces the process image with
// bin/reconfigure and the filtered argument vector, so the new daemon gets the
// same switches less -i (initialise mode must not repeat, or every running
// service would be forgotten). Descriptors that must not leak into the new
// image (pid lock, pipes) are close-on-exec; the bound sockets are kept for
// it (socket_handover.h).
#include "restart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <syslog.h>
#include <unistd.h>

#include "shared_segment.h"
#include "config.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "daemon_seams.h"
#include "socket_handover.h"
#include "sockets.h"
#include "state_files.h"

char **filter_argv(int argc, char **argv, char remove, const char *extra_arg)
{
    int slots = argc + 2;
    char **out = static_cast<char **>(calloc(static_cast<size_t>(slots), sizeof(char *)));
    if (!out) {
        debug(0, "filter_argv: calloc(%d, %d) failed: %s", slots, (int)sizeof(char *), strerror(errno));
        return nullptr;
    }
    auto fail_dup = [&](const char *s) {
        debug(0, "filter_argv: strdup(%s) failed: %s", s, strerror(errno));
        for (int i = 0; i < slots; ++i)
            free(out[i]);
        free(out);
        return static_cast<char **>(nullptr);
    };
    int n = 0;
    if (!(out[n++] = strdup(QZM_RECONFIGURE)))
        return fail_dup(QZM_RECONFIGURE);
    if (extra_arg && !(out[n++] = strdup(extra_arg)))
        return fail_dup(extra_arg);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] == '-' && strchr(a, remove)) {
            if (a[1] == remove && a[2] == '\0')
                continue;
            size_t len = strlen(a) + 1;
            char *copy = static_cast<char *>(malloc(len));
            if (!copy) {
                debug(0, "filter_argv: malloc(%ld) failed: %s", (long)len, strerror(errno));
                for (int j = 0; j < slots; ++j)
                    free(out[j]);
                free(out);
                return nullptr;
            }
            char *w = copy;
            for (const char *r = a; *r; ++r)
                if (*r != remove)
                    *w++ = *r;
            *w = '\0';
            out[n++] = copy;
        } else if (!(out[n++] = strdup(a))) {
            return fail_dup(a);
        }
    }
    out[n] = nullptr;
    return out;
}

int qzmmon_sysexit()
{
    unsigned action = action_word_get();
    const char *machine = config.machinename.c_str();
    bool cold = action & QZM_ACTION_COLD_RESTART;
    bool hot = !cold && (action & QZM_ACTION_HOT_RESTART);
    std::string event = std::string("ER ") + machine +
                        (cold ? " update\n" : hot ? " hot_update\n" : " shutdown\n");
    event_notify(event.c_str());
    sleep(static_cast<unsigned>(config.poll_time + 1));
    if (cold) {
        sys_log(LOG_ALERT, "%s cold restart: All services stopped.", config.product.c_str());
    } else if (hot) {
        sys_log(LOG_INFO, "%s hot restart: services may be running.", config.product.c_str());
    } else {
        sys_log(LOG_ALERT, "%s sysdown: All services stopped, exiting.", config.product.c_str());
        return 0;
    }

    // The argument text is for the log only; it is cut at 320 bytes.
    char args[320];
    char *p = args, *end = args + sizeof args;
    *p = '\0';
    for (const std::string &a : config.filtered_argv) {
        int w = snprintf(p, static_cast<size_t>(end - p), " %s", a.c_str());
        if (w < 0 || w >= end - p) {
            p = end - 1;
            break;
        }
        p += w;
    }
    debug(0, "*******************************************************");
    if (cold)
        debug(0, "Restarting %s:%s", config.product.c_str(), args);
    else
        debug(0, "Hot_Restarting %s:%s", config.product.c_str(), args);
    // The daemon this one becomes learns which services ran here, so that
    // it can tell a service a roll-out added from one whose state file went
    // missing.
    setenv(previous_instances_variable, (restart_handover_token() + "\n" + running_instances_text()).c_str(), 1);
    std::vector<char *> argv;
    for (std::string &a : config.filtered_argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv_keeping_sockets(QZM_RECONFIGURE, argv.data());
    if (cold)
        sys_log(LOG_ALERT, "%s cold restart execv() failed: %s", config.product.c_str(), strerror(errno));
    else
        sys_log(LOG_ALERT, "%s cold HOT execv() failed: %s", config.product.c_str(), strerror(errno));
    return 1;
}
