// Start-up of the daemon: the switches in the order given, the product-name
// and release overrides, the banner, the configuration file with the
// fall-back to bootstrap mode, the refusals, daemonising and the set-up of
// everything the poll loop needs. Every failure before the loop ends the
// process with the status the start-up table gives.
#include "startup.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "branding.h"
#include "children.h"
#include "config.h"
#include "config_check_mode.h"
#include "config_read.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "daemon_seams.h"
#include "model.h"
#include "poll_loop.h"
#include "qzmlib/blowfish.h"
#include "qzmlib/hosts.h"
#include "qzmlib/kvisig.h"
#include "qzmlib/lockfile.h"
#include "qzmlib/ports.h"
#include "qzmlib/process.h"
#include "qzmlib/sysnames.h"
#include "request_config_update.h"
#include "restart.h"
#include "run_stamp.h"
#include "shared_segment.h"
#include "signals.h"
#include "socket_handover.h"
#include "sockets.h"
#include "state_files.h"
#include "version.h"

namespace {
int startup_report_fd = -1;
bool branding_override = false;

const char *help_lines[] = {
    "Usage: qzmmon [switches]",
    " -4           Adjust disc heartbeat at 512:518 to 512:520 for 4k discs",
    "              Also adjust disc heartbeat at 0:6 to 0:8",
    " -b <arg>     set service blocked states according to <arg>, as follows:",
    "      b       force all services to be blocked",
    "      u       force all services to be unblocked",
    "      p       preserve blocked state from the last known setting",
    " -c <file>    check if <file> is a valid config file, and exit",
    " -d <level>   sets debugging to specified level (1-9)",
    " -f           breaks the lock (take care, use if stale)",
    " -h           display this help & exit",
    " -i           start up in initialise mode",
    " -n           do not fork and become a daemon",
    " -r           re-open disc heartbeat devices for every read & write",
    " -v           print version information & exit",
    " -R           Read and verify any disc heartbeat check blocks",
    "              associated with disc heartbears written by this machine.",
    " -RR          As -R, but includes information from verified blocks",
    " -W           Write (initialize) any disc heartbeat check blocks",
    "              associated with disc heartbeats written by this machine.",
};

const char *product() { return config.product.c_str(); }

bool is_decimal(const char *s)
{
    if (!s || !*s)
        return false;
    if (*s == '-' || *s == '+')
        ++s;
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

void print_banner()
{
    debug(0, "------------------- %s starting -------------------", product());
    char started[32];
    ctime_r(&config.startup_time, started);
    bool patched = qzm_patch[0] != '\0';
    if (config.release_version) {
        debug(0, "%s monitor version %s%s%s started on %s", product(), config.release_version->c_str(),
              patched ? " p" : "", qzm_patch, started);
        debug(0, "[%s] Compiled on %s for %d:%s-%s", qzm_release, qzm_reldate, 3, qzm_os_name, qzm_arch);
    } else {
        debug(0, "%s monitor %s%s%s started on %s", product(), qzm_release, patched ? " p" : "", qzm_patch,
              started);
        debug(0, "Compiled on %s for %d:%s-%s", qzm_reldate, 3, qzm_os_name, qzm_arch);
    }
    debug(0, "VCS ident %s\n", qzm_vcs_ident);
    if (!branding_override)
        debug(0, "%s", qzm_maker_notice);
    struct stat st;
    config.running_on_vcenter = stat(QZM_VCNT_FILE, &st) == 0;
    debug(0, "Panic host: %sabled. [%s]", config.running_on_vcenter ? "en" : "dis", "uadmin(A_REBOOT,AD_BOOT,0)");
    debug(0, "Reopening device for every disc heartbeat I/O: %s",
          config.reopen_for_every_heartbeat_io ? "True" : "False");
    debug(0, "Using %s network heartbeats.", config.net_cipher ? "enciphered" : "plaintext");
    get_machine_id();
    get_default_port_numbers();
}

// A restart of the daemon that runs here waits for this process on its
// channel: the sockets and the list of local instances come through it.
// This process checks the configuration file it is about to run and says
// that it holds them, or that it refuses the file, in which case the
// running daemon goes on with its own. The running daemon then ends; this
// one goes on once it has (the pid lock free), or ends when the running
// daemon gave the restart up. -1 to go on with the start, else the exit
// status.
int join_waiting_restart()
{
    int conn = -1;
    pid_t daemon = 0;
    std::string text, why;
    int joined = handover_channel_join(QZM_RESTART_CHANNEL, &conn, &daemon, &text, &why);
    if (joined == 0)
        return -1;
    if (joined < 0) {
        sys_log(LOG_NOTICE, "Restart hand-over not taken: %s", why.c_str());
        return -1;
    }
    // Sent by the daemon that holds the pid lock: its restart.
    if (check_lock(QZM_PID_FILE) != daemon) {
        sys_log(LOG_NOTICE, "Restart hand-over not taken: pid %ld does not hold %s", (long)daemon, QZM_PID_FILE);
        release_handed_over_sockets();
        close(conn);
        return -1;
    }
    size_t first = text.find('\n');
    long seconds = text.rfind("seconds ", 0) == 0 ? atol(text.c_str() + 8) : 0;
    take_restart_instances(first == std::string::npos ? std::string() : text.substr(first + 1));
    keep_handed_over_run_stamps(text.substr(0, first));
    auto say = [&](const std::string &what) { send(conn, what.data(), what.size(), MSG_NOSIGNAL); };
    std::string reason;
    // From a daemon in bootstrap mode, no file is bootstrap mode again.
    bool bootstrap = text.substr(0, first).find(" bootstrap") != std::string::npos;
    struct stat st;
    bool absent = stat(QZM_CONFIG_FILE, &st) != 0 && errno == ENOENT;
    if (!(bootstrap && absent) && check_config_for_this_host(QZM_CONFIG_FILE, &reason) != 0) {
        say("refused " + reason);
        close(conn);
        debug(0, "%s", reason.c_str());
        sys_log(LOG_ALERT, "E0013: exiting due to error in config file %s\n", QZM_CONFIG_FILE);
        return 1;
    }
    install_handover_signals();
    say("holding");
    // The running daemon ends only once this one said it takes over; from
    // then on this one waits for it however long it takes (a stopped daemon
    // still holds the node's services). Past the time-out, the channel is
    // closed first, so that the running daemon can no longer end, and then
    // this one leaves.
    int left = static_cast<int>(std::max(seconds, 1L) + 5) * 1000;
    handover_end end = handover_await_end(conn, left);
    if (end == handover_end::taking) {
        while (check_lock(QZM_PID_FILE) == daemon)
            usleep(20 * 1000);
    } else if (end != handover_end::kept) {
        // A daemon that ends without a word closes the channel as it goes.
        for (int tries = 0; tries < 500 && check_lock(QZM_PID_FILE) == daemon; ++tries)
            usleep(20 * 1000);
    }
    if (check_lock(QZM_PID_FILE) == daemon) {
        release_handed_over_sockets();
        sys_log(LOG_CRIT, "The running %s (pid %ld) gave the restart up and keeps its services; not starting",
                product(), (long)daemon);
        return 1;
    }
    debug(0, "Restart: the sockets of %s pid %ld taken over", product(), (long)daemon);
    return -1;
}

// The usage errors end with status 1: the daemon did not do what it was
// asked.
int usage_error() { fputs("For a list of options use -h\n", stderr); return 1; }
} // namespace

void print_help()
{
    fprintf(stderr, "This is %s, release %s (%s)\n\n", product(), qzm_release, qzm_reldate);
    for (const char *line : help_lines)
        fprintf(stderr, "%s\n", line);
}

void print_version()
{
    fprintf(stderr, "%s monitor release %s (%s) for %d:%s (built on %s)\nVCS ident %s\n", product(),
            config.release_version ? config.release_version->c_str() : qzm_release, qzm_reldate, 3, qzm_os_name,
            qzm_os_release, qzm_vcs_ident);
    if (!branding_override)
        fprintf(stderr, "%s\n", qzm_maker_notice);
}

int get_machine_id()
{
    const char *lc = my_lc_hostname();
    config.hostname = lc ? lc : "";
    config.real_hostname = config.hostname;
    return 0;
}

void get_default_port_numbers()
{
    config.default_tcp_port = get_qzm_tcp_port();
    config.default_udp_port = get_qzm_udp_port();
    debug(2, "Setting default qzm-5 ports to %d for tcp, %d for udp", config.default_tcp_port,
          config.default_udp_port);
}

void environment_variables()
{
    const char *inherited = getenv("QZM_CONFIG_CRC");
    config.old_config_file_crc = -1;
    if (inherited && *inherited) {
        char *end;
        errno = 0;
        long v = strtol(inherited, &end, 16);
        if (errno == 0 && *end == '\0')
            config.old_config_file_crc = v;
    }
    char crc[16];
    snprintf(crc, sizeof crc, "%x", (unsigned)config.config_file_crc);
    debug(1, "Setting common subprocess environment variables:");
    auto put = [](const char *name, const std::string &value) {
        setenv(name, value.c_str(), 1);
        debug(1, " %s='%s'", name, value.c_str());
    };
    put("QZM_INSTALLDIR", config.qzmhome);
    put("QZM_CONFIG_CRC", crc);
    put("QZM_MACHINE_NAME", config.machinename);
    put("QZM_PRODUCT_NAME", config.product);
    if (config.norlith_notify)
        put("QZM_EVENT_NOTIFY", *config.norlith_notify);
}

void report_startup_result(int status)
{
    if (startup_report_fd < 0)
        return;
    unsigned char byte = static_cast<unsigned char>(status);
    while (write(startup_report_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(startup_report_fd);
    startup_report_fd = -1;
}

void startup_exit(int status)
{
    report_startup_result(status);
    exit(status);
}

pid_t become_demon(bool foreground)
{
    if (foreground) {
        debug(0, "Running as foreground process!\n");
        return getpid();
    }
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    int result_pipe[2] = {-1, -1};
    if (pipe2(result_pipe, O_CLOEXEC) < 0)
        result_pipe[0] = result_pipe[1] = -1;
    pid_t pid = fork();
    if (pid < 0) {
        sys_log(LOG_ALERT, "QZM-E0004: cannot fork - %s", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        // The parent halves end with _exit: a normal exit would run the
        // destructor of the configuration, which removes the segment that
        // the daemon goes on using.
        if (result_pipe[0] < 0)
            _exit(0);
        close(result_pipe[1]);
        unsigned char byte;
        ssize_t n;
        while ((n = read(result_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        _exit(n == 1 ? byte : 1);
    }
    if (result_pipe[0] >= 0)
        close(result_pipe[0]);
    startup_report_fd = result_pipe[1];
    setsid();
    pid = fork();
    if (pid < 0) {
        sys_log(LOG_ALERT, "QZM-E0004: cannot fork - %s", strerror(errno));
        startup_exit(1);
    }
    if (pid > 0)
        _exit(0);
    if (chdir(QZM_ETC) != 0)
        debug(0, "Can't change directory to %s: %s", QZM_ETC, strerror(errno));
    setpgid(0, 0);
    if (chdir(QZM_ETC) != 0) {
    }
    return getpid();
}

void memlock(long, long)
{
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
        debug(0, "Process mlocked in memory");
    else
        sys_log(LOG_CRIT, "Failed to lock %s process in memory: %s", product(), strerror(errno));
}

void memunlock()
{
    if (munlockall() == 0)
        debug(5, "Process munlocked from memory");
    else
        debug(0, "Failed to munlock process from memory: %s", strerror(errno));
}

// A descriptor 0, 1 or 2 left closed by the starter would be handed out by
// the next open (the syslog socket, the pid file), and every log line then
// written into it: such descriptors lead to /dev/null instead.
static void open_missing_standard_descriptors()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

int init_qzm(int argc, char **argv, startup_options *opts)
{
    open_missing_standard_descriptors();
    // Before any fork: the hand-over names the process a restart exec'd.
    claim_restart_handover();
    // The sockets a restart kept open for this image, before anything could
    // be run with them or the segment's creation could take their listener
    // for another daemon's.
    claim_handed_over_sockets(get_qzm_udp_port(), get_qzm_tcp_port());
    // A reader that went away (the notifier child, a pipe on standard error)
    // must give EPIPE, never end the daemon while its services run. Slot and
    // request children inherit this; script and notifier children reset it.
    kvi_sigignore(SIGPIPE);
    instance_save_hook = save_instance;
    event_notify_hook = event_notify;
    if (char *name = read_branding(QZM_ETC "/.branding.json")) {
        config.product = name;
        free(name);
        branding_override = true;
        config.ssp.set_substitution(QZM_ROOT, "...");
    } else if (char *name2 = get_string_from_file(QZM_ETC "/.product")) {
        config.product = name2;
        free(name2);
    }
    config.event_pipe = -1;
    char **filtered = filter_argv(argc, argv, 'i', nullptr);
    if (!filtered)
        return 1;
    config.filtered_argv.clear();
    for (char **a = filtered; *a; ++a) {
        config.filtered_argv.emplace_back(*a);
        free(*a);
    }
    free(filtered);
    config.startup_time = time(nullptr);
    config.qzmhome = QZM_ROOT;
    get_qzmrelease();

    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+4b:c:d:fhinp:rRWvy")) != -1) {
        switch (c) {
        case '4': opt.adjust_for_4k_discs = 1; break;
        case 'b':
            if (optarg[0] && !optarg[1] && strchr("bup", optarg[0])) {
                opts->force_blocked_state = optarg[0] == 'b' ? 1 : optarg[0] == 'u' ? -1 : 0;
            } else {
                fprintf(stderr, "Unknown -b option argument '%s'\nFor a list of options use -h\n", optarg);
                return 1;
            }
            break;
        case 'c': opts->check_file = optarg; break;
        case 'd':
            if (is_decimal(optarg))
                setdebug(atoi(optarg));
            else
                fputs("-d needs a numeric debug level, eg. -d5\n", stderr);
            break;
        case 'f': opts->break_lock = true; break;
        case 'h': print_help(); return 0;
        case 'i': opts->init = true; break;
        case 'n': opts->foreground = true; break;
        case 'p': config.qzmhome = optarg; break;
        case 'r': config.reopen_for_every_heartbeat_io = true; break;
        case 'R': ++opts->read_check_blocks; break;
        case 'W': opts->write_check_blocks = true; break;
        case 'v': print_version(); return 0;
        case 'y': break;
        default: return usage_error();
        }
    }
    if (optind < argc)
        return usage_error();

    print_banner();
    if (opts->check_file) {
        int rc = config_check_mode(opts->check_file);
        setup_blowfish(0);
        return rc ? 1 : 0;
    }

    // -R and -W only read and write discs: like -c they parse into ordinary
    // memory, so they also run beside a live daemon, whose segment stays.
    bool check_blocks_only = opts->read_check_blocks || opts->write_check_blocks;
    segment_respects_pid_lock = !opts->break_lock;
    config_create_shared_status_pool = check_blocks_only ? nullptr : shared_segment_create_pool;
    if (!check_blocks_only) {
        int joined = join_waiting_restart();
        if (joined >= 0)
            return joined;
    }
    FILE *copy = opts->foreground ? nullptr : stdout;
    int rc = get_config_info(QZM_CONFIG_FILE, check_blocks_only ? 0 : 1, copy);
    if (rc > 0) {
        sys_log(LOG_ALERT, "E0013: exiting due to error in config file %s\n", QZM_CONFIG_FILE);
        return 1;
    }
    if (rc < 0) {
        debug(0, "Running%s%s, entering bootstrap mode", "", " with no useable config file");
        if (force_bootstrap_config(1, copy, QZM_CONFIG_FILE) != 0) {
            sys_log(LOG_ALERT, "E0013: exiting - unable to force boostrap configuration %s\n", strerror(errno));
            return 3;
        }
    }

    openlog(product(), LOG_PID | LOG_CONS | LOG_NOWAIT, config.syslog_facility);
    setlogmask(LOG_UPTO(LOG_INFO));
    const char *facility = syslog_facility_name(config.syslog_facility);
    debug(0, "Using syslog facility code %d: LOG_%s", config.syslog_facility, facility ? facility : "?");

    if (config.hostname.empty()) {
        debug(0, "Unable to determine this machine's hostname");
        return 1;
    }
    debug(0, "Running as machine %s on host %s", config.machine ? config.machinename.c_str() : "<Null>",
          config.hostname.c_str());
    if (!config.machine) {
        debug(0, "This host (%s %s) is not in configuration file, exiting.", config.hostname.c_str(), "<Null>");
        return 1;
    }
    if (getuid() != 0) {
        fprintf(stderr, "E0001: monitor must be run as root(uid 0): uid is %ld\n", (long)getuid());
        return 1;
    }
    if (opts->read_check_blocks || opts->write_check_blocks) {
        int failed = verify_disc_heartbeat_blocks(opts->read_check_blocks > 2 ? 2 : opts->read_check_blocks,
                                                  opts->write_check_blocks);
        if (failed == 0) {
            debug(0, "No disc heartbeat verification problems found.");
            return 0;
        }
        return 1;
    }

    environment_variables();
    keep_takeable_handed_over_sockets(get_qzm_udp_port(), get_qzm_tcp_port());
    config.master_pid = become_demon(opts->foreground);
    segment_owned_by_this_process();

    if (config.machine->realtime >= 0) {
        if (realtime(config.machine->realtime) != 0) {
            debug(0, "Can't set realtime(%d) scheduling: %s", config.machine->realtime, strerror(errno));
        } else {
            debug(0, "Running at realtime RR scheduling priority %d", config.machine->realtime);
            config.machine->priority = 0;
        }
    }
    if (config.machine->priority > 0) {
        errno = 0;
        if (setpriority(PRIO_PROCESS, 0, -config.machine->priority) == -1 && errno)
            debug(0, "Can't set process priority to %d: %s\n", config.machine->priority, strerror(errno));
        else
            debug(0, "%s priority set to %d\n", product(), config.machine->priority);
    }
    config.machine->set_machine_state(up);
    if (opts->break_lock && unlink(QZM_PID_FILE) != 0 && errno != ENOENT)
        debug(0, "Can't remove lock file %s: %s", QZM_PID_FILE, strerror(errno));
    return -1;
}

namespace {
// Whether a local instance runs, by the states loaded: what a stop acts on.
bool local_services_to_stop()
{
    for (st_instance *inst : config.machine->instances) {
        service_state state = inst->status.state();
        if (state == running || state == halting || state == halted)
            return true;
    }
    return false;
}
} // namespace

int server_setup(bool foreground)
{
    debug(1, "server_setup() entered");
    setup_blowfish(0);
    action_word_clear();
    install_parent_signals(foreground);
    init_child_slots();

    struct stat st;
    if (!config.norlith_notify && stat(QZM_REPORT_INJECTOR, &st) == 0) {
        config.norlith_notify = QZM_REPORT_INJECTOR;
        debug(0, "Event notifier set to: %s", QZM_REPORT_INJECTOR);
    }
    if (config.norlith_notify)
        child[c_event].pid = 0;
    if (config.netif_up_probes && config.netif_down_probes)
        child[c_netif].pid = 0;
    if (config.fcmon_probes && config.fcmon_interval)
        child[c_fcmon].pid = 0;

    carve_config_update_key();

    kvi_signal(SIGALRM, sr_port_open);
    alarm(5);
    open_serial_lines();
    if (!config.machine->serial_beat.empty())
        child[c_serial].pid = 0;
    alarm(0);
    if (sr_port_open_alarm)
        debug(3, "sr_port_open alarm signal %ld caught\n", (long)sr_port_open_alarm);

    init_sockets();
    // The network heartbeat child of a killed daemon keeps the heartbeat
    // port until it has missed four wake-ups (POLL_TIME + 3 s at most each).
    // Without its port this node is silent to its peers, which start its
    // services once their time-out ends: what runs here is stopped before
    // then, never left running unheard.  What the stop cannot end (a panic
    // that failed, a stop that failed) keeps the daemon, which holds every
    // start and tries its port at every poll.
    bool silent = !socket_setup_at_start(static_cast<int>(4 * (config.poll_time + 3) + 2));
    if (silent && !local_instance_that_may_run())
        return 1;
    if (silent) {
        if (local_services_to_stop())
            sys_log(LOG_CRIT, "%s stops the services of this node and exits: without its port its peers cannot "
                    "hear it and would start them", product());
        run_without_port();
    }

    init_net_heartbeats();
    make_heartbeat_cipher_keystring();
    if (init_relay_monitors() != 0)
        return 1;
    if (net_child_wanted() && !silent)
        child[c_net].pid = 0;

    for (disc_heartbeat *d : config.machine->disc_beat)
        attach_disc_heartbeat_slot(d, grab_disc_heartbeat_slot());
    if (!config.machine->disc_beat.empty()) {
        if (stat(QZM_DISABLE_DISC_HB_FILE, &st) == 0)
            debug(0, "Disc heartbeats disabled for cluster upgrade");
        else
            child[c_disc].pid = 0;
    }
    prepare_netif_monitor();
    memset(config.aux_strings, 0, sizeof config.aux_strings);
    return silent ? 2 : 0;
}
