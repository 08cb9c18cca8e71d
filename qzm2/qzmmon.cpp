// qzmmon, the cluster monitor daemon: entry point. Start-up runs until the
// pid file is held, then the segment's status area is carved, the saved
// instance states are loaded, the sockets and children are set up, memory is
// locked and the poll loop runs until the daemon stops or restarts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "poll_loop.h"
#include "qzmlib/lockfile.h"
#include "qzmlib/process.h"
#include "run_stamp.h"
#include "shared_segment.h"
#include "startup.h"
#include "state_files.h"

int main(int argc, char **argv)
{
    startup_options opts;
    int rc = init_qzm(argc, argv, &opts);
    if (rc >= 0)
        return rc;

    long lock = make_lock(QZM_PID_FILE);
    if (lock < 0) {
        int err = errno;
        if (lock == -1)
            fprintf(stderr, "W0001: warning, failed to open lock file `%s', because %s\n", QZM_PID_FILE,
                    strerror(err));
        else if (lock == -2)
            fprintf(stderr, "W0002: warning, failed to lock file `%s' (%s)\n", QZM_PID_FILE, strerror(err));
        else if (lock == -4)
            fprintf(stderr, "W0002: warning, failed to write the pid to lock file `%s' (%s)\n", QZM_PID_FILE,
                    strerror(err));
        else
            report_monitor_already_running(err);
        action_word_set(QZM_ACTION_EXITING);
        // A pid that cannot be recorded refuses the start like a lock that
        // cannot be taken.
        startup_exit(lock == -4 ? 254 : static_cast<int>(lock) & 0xFF);
    }

    // Under the pid lock, so no other start takes a stamp meanwhile; before
    // any heartbeat leaves.
    apply_handed_over_run_stamps();
    take_run_stamp();
    carve_status_area();
    seed_request_salt();
    load_local_instances(opts.init, opts.force_blocked_state);
    int setup = server_setup(opts.foreground);
    if (setup == 1)
        startup_exit(1);
    grab_memory(102400, 153600);
    memlock(102400, 153600);

    // A daemon without its port stops the node's services and ends: the
    // start failed all the same.
    report_startup_result(setup == 0 ? 0 : 1);
    rc = server();
    report_unsaved_at_exit();
    unlink(QZM_PID_FILE);
    action_word_set(QZM_ACTION_EXITING);
    return setup == 0 ? rc : 1;
}
