// Runs one command word on one drive: the command table and its lookup,
// opening the drive, the dispatch to each operation, the progress, result
// and file lines, and the SCSI-2 side (take-ownership, quick reserve,
// release, status, failfast). The tool never builds SCSI-2 RESERVE or
// RELEASE itself: the platform's multihost-disc requests do.
#include "diskgrip.h"

#include "platform_devinfo.h"

#include <fcntl.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Rows after the platform's five carry the tool's own values, outside the
// platform's request range; they only select the operation.
#define MHIOCQTAKE 0x18116
#define MHIOCPGR3_RESERVE 0x18117
#define MHIOCPGR3_RELEASE 0x18118
#define MHIOCPGR3_TAKE 0x18119
#define MHIOCPGR3_TEST 0x1811A
#define MHIOCPGR3_STATUS 0x1811B
#define MHIOCSCSI_INQUIRY 0x1811C
#define MHIOCSCSI_TUR 0x1811D
#define MHIOCSCSI_SENSE 0x1811E
#define MHIOCSCSI_CHECK 0x1811F
#define MHIOCSCSI_CHASSIS 0x18120
#define MHIOCSCSI_BLK4K 0x18121
#define MHIOCPGR3_CLEAR 0x18122

// The row with a null name ends the table, and both searches over it stop there. No name may be
// the start of another name, because the word lookup would then find the shorter one ambiguous
// even when typed in full. A new row can also make an abbreviation ambiguous that was unique
// before.
const st_command_t command_table[] = {
    {"MHIOCENFAILFAST", MHIOCENFAILFAST, rt_unknown},
    {"MHIOCQRESERVE", MHIOCQRESERVE, rt_unknown},
    {"MHIOCRELEASE", MHIOCRELEASE, rt_scsi2},
    {"MHIOCSTATUS", MHIOCSTATUS, rt_unknown},
    {"MHIOCTKOWN", MHIOCTKOWN, rt_scsi2},
    {"MHIOCQTAKE", MHIOCQTAKE, rt_unknown},
    {"MHIOCPGR3_RESERVE", MHIOCPGR3_RESERVE, rt_pgr3},
    {"MHIOCPGR3_RELEASE", MHIOCPGR3_RELEASE, rt_pgr3},
    {"MHIOCPGR3_TAKE", MHIOCPGR3_TAKE, rt_pgr3},
    {"MHIOCPGR3_TEST", MHIOCPGR3_TEST, rt_pgr3},
    {"MHIOCPGR3_STATUS", MHIOCPGR3_STATUS, rt_pgr3},
    {"MHIOCPGR3_CLEAR", MHIOCPGR3_CLEAR, rt_pgr3},
    {"MHIOCSCSI_INQUIRY", MHIOCSCSI_INQUIRY, rt_uscsi},
    {"MHIOCSCSI_TUR", MHIOCSCSI_TUR, rt_uscsi},
    {"MHIOCSCSI_SENSE", MHIOCSCSI_SENSE, rt_uscsi},
    {"MHIOCSCSI_CHECK", MHIOCSCSI_CHECK, rt_uscsi},
    {"MHIOCSCSI_CHASSIS", MHIOCSCSI_CHASSIS, rt_uscsi},
    {"MHIOCSCSI_BLK4K", MHIOCSCSI_BLK4K, rt_unknown},
    {nullptr, 0, rt_unknown},
};

// Compares without regard to case. An empty start matches every text, and a text that ends before
// start does is no match.
int diskgrip_startswith(const char *text, const char *start)
{
    for (; *start != '\0'; ++text, ++start)
        if (*text == '\0' || toupper((unsigned char)*text) != toupper((unsigned char)*start))
            return 0;
    return 1;
}

// Returns the row index, -1 when no name matches and -2 when two do. With the prefix "MHIOC", the
// word "tk" is compared behind the prefix and finds MHIOCTKOWN (index 4), while "pgr3_re" fits
// both the PGR3 reserve and release rows and gives -2. An empty word counts as part of the prefix
// and matches every row, so it is ambiguous in a table of two or more.
int diskgrip_table_lookup(const st_command_t *table, const char *word, const char *prefix)
{
    // A word that carries the prefix (or is part of it) is compared with
    // whole names; any other word with the names behind the prefix.
    size_t skip = (diskgrip_startswith(word, prefix) || diskgrip_startswith(prefix, word)) ? 0 : strlen(prefix);
    int found = -1;
    for (int i = 0; table[i].name != nullptr; ++i) {
        // A name shorter than the prefix is taken as empty, so the pointer does not run past its
        // end.
        const char *name = strlen(table[i].name) >= skip ? table[i].name + skip : "";
        if (!diskgrip_startswith(name, word))
            continue;
        if (found >= 0) {
            diskgrip_log(2, "Ambiguous - %s matches both %s and %s\n", word, table[i].name, table[found].name);
            return -2;
        }
        // The scan goes on after a hit, since a second match further down must turn the answer
        // into -2.
        found = i;
    }
    return found;
}

// The result points into the static table and is not to be freed; an unknown value gives null.
const st_command_t *diskgrip_find_command_by_value(unsigned long value)
{
    for (const st_command_t *row = command_table; row->name != nullptr; ++row)
        if (row->value == value)
            return row;
    return nullptr;
}

const char *diskgrip_request_type_to_str(request_type_t type)
{
    switch (type) {
    case rt_unknown: return "Unknown Type";
    case rt_scsi2: return "SCSI-2";
    case rt_pgr3: return "PGR3";
    case rt_uscsi: return "uSCSI";
    }
    // Reached only by a value outside the enum, such as one cast from a number.
    return "UNKNOWN";
}

void diskgrip_show_running_cmd(const st_command_t *row)
{
    DG_DEBUG(2, "Running command: %s\n", row->name);
    DG_DEBUG(2, "Command value: 0x%lx\n", row->value);
    DG_DEBUG(2, "Request type: %s\n", diskgrip_request_type_to_str(row->type));
}

// Returns 1 or 0 instead of the descriptor, which goes into the drive record where the operations
// pick it up. On failure errno is still the one open() set, and do_ioctl prints it. O_NDELAY asks
// for an open that does not wait for the drive to become ready.
int diskgrip_device_open(options_t *opts)
{
    disk_device_t *drive = opts->current_device;
    drive->fd = open(drive->path, O_RDONLY | O_NDELAY | O_CLOEXEC);
    return drive->fd >= 0 ? 1 : 0;
}

void diskgrip_device_close(options_t *opts)
{
    disk_device_t *drive = opts->current_device;
    if (drive->fd >= 0)
        close(drive->fd);
    // Marks the drive as closed, so a second call does nothing and cannot close a descriptor that
    // was since reused.
    drive->fd = -1;
}

// ---- device tree and the Farspan path reset ----

namespace {

// Callback of the device tree walk. On a node run by the wanted driver it builds the control path
// in the caller's record: a node path "/scsi_vhci" becomes "/devices/scsi_vhci:devctl". A node
// without a path or a driver name is passed over.
int process_node(di_node_t node, di_minor_t, void *data)
{
    di_walk_minor_arg_t *arg = static_cast<di_walk_minor_arg_t *>(data);
    char *path = di_devfs_path(node);
    if (path == nullptr)
        return DI_WALK_CONTINUE;
    const char *driver = di_driver_name(node);
    if (arg->verbose) {
        printf("Path '%s', driver name '%s', driver instance '%d'\n", path, driver ? driver : "", di_instance(node));
        fflush(stdout);
    }
    int answer = DI_WALK_CONTINUE;
    if (driver != nullptr && strcmp(driver, arg->driver_name) == 0 && strstr(path, "iport") == nullptr) {
        snprintf(arg->driver_path, sizeof arg->driver_path, "/devices%s:devctl", path);
        DG_DEBUG(1, "VHCI control device is '%s'\n", arg->driver_path);
        arg->valid_path = B_TRUE;
        // The first match ends a silent walk. A verbose walk goes on so that the remaining nodes
        // are printed too, and a later match then overwrites the earlier path.
        if (!arg->verbose)
            answer = DI_WALK_TERMINATE;
    }
    di_devfs_path_free(path);
    return answer;
}

}  // namespace

void diskgrip_init_di_walk_minor_arg(di_walk_minor_arg_t *arg, const char *driver_name)
{
    // Zeroing also sets valid_path and verbose to false: the caller can tell a walk without a
    // match, and the walk stops at its first one.
    memset(arg, 0, sizeof *arg);
    snprintf(arg->driver_name, sizeof arg->driver_name, "%s", driver_name);
}

void diskgrip_walk_minor(di_walk_minor_arg_t *arg)
{
    di_node_t root = di_init("/", DINFOSUBTREE | DINFOMINOR);
    // Without a snapshot valid_path stays as it was, so after a fresh init the caller sees the
    // same result as for a driver that was not found.
    if (root == DI_NODE_NIL)
        return;
    di_walk_minor(root, DDI_NT_NEXUS, 0, arg, process_node);
    // The snapshot can go now because process_node copied the path text into arg.
    di_fini(root);
}

// Splits the last path component into node name and unit address, then asks the multipath driver's
// control node to reset that device. From "/devices/scsi_vhci/disk@g600a:c,raw" it takes the node
// "disk" and the unit "g600a". Returns -1 for a malformed path or a failed step, and 0 after a
// reset or when the control node is not found.
int diskgrip_vhci_send_reset_all(const char *device_path)
{
    char work[1024];
    // The separators are overwritten with terminators below, so the work is done on a copy and the
    // drive's own path stays whole.
    snprintf(work, sizeof work, "%s", device_path);
    char *slash = strrchr(work, '/');
    if (slash == nullptr) {
        diskgrip_log(2, "Missing separator '/' in device address '%s' - \n", work);
        return -1;
    }
    *slash = '\0';
    char *node = slash + 1;
    char *at = strchr(node, '@');
    if (at == nullptr) {
        diskgrip_log(2, "Missing separator '@' in device address '%s'\n", work);
        return -1;
    }
    *at = '\0';
    char *unit = at + 1;
    // Cuts off the minor name. Without a colon strcspn gives the full length, and the write merely
    // replaces the terminator with itself.
    unit[strcspn(unit, ":")] = '\0';
    di_walk_minor_arg_t arg;
    diskgrip_init_di_walk_minor_arg(&arg, "scsi_vhci");
    diskgrip_walk_minor(&arg);
    if (!arg.valid_path) {
        diskgrip_log(2, "*** Unable to locate VHCI driver devctl path - cannot issue DEVCTL_DEVICE_RESET ioctl "
                        "request!\n");
        // A machine without this driver node has nothing to reset here, so this counts as 0 and
        // not as a failure.
        return 0;
    }
    int fd = open(arg.driver_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        diskgrip_log(2, "Failed to open %s : %s\n", arg.driver_path, strerror(errno));
        return -1;
    }
    uint32_t output = 0;
    struct devctl_iocdata request;
    memset(&request, 0, sizeof request);
    request.cmd = DEVCTL_DEVICE_RESET;
    // Points at a local variable, which stays valid because the ioctl is issued before this
    // function returns.
    request.cpyout_buf = &output;
    // The two names are heap copies owned by this function; each exit from here on has to free
    // those made so far and close fd.
    request.c_nodename = strdup(node);
    if (request.c_nodename == nullptr) {
        diskgrip_log(2, "Malloc failed on iocdata.c_nodename: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    request.c_unitaddr = strdup(unit);
    if (request.c_unitaddr == nullptr) {
        diskgrip_log(2, "Malloc failed on iocdata.c_unitaddr: %s\n", strerror(errno));
        free(request.c_nodename);
        close(fd);
        return -1;
    }
    diskgrip_log(1, "Farspan: issuing DEVCTL_DEVICE_RESET to '%s@%s'\n", node, unit);
    int result = 0;
    if (devctl_ioctl(fd, DEVCTL_DEVICE_RESET, &request) != 0) {
        diskgrip_log(2, "Farspan: DEVCTL_DEVICE_RESET failed on device %s@%s: %s\n", node, unit, strerror(errno));
        result = -1;
    } else {
        diskgrip_log(1, "Farspan: DEVCTL_DEVICE_RESET ioctl() returned success.\n");
    }
    free(request.c_nodename);
    free(request.c_unitaddr);
    close(fd);
    return result;
}

// ---- SCSI-2 operations ----

int diskgrip_solaris_do_scsi2_tkown(options_t *opts, const st_command_t *)
{
    disk_device_t *drive = opts->current_device;
    if (opts->farspan) {
        DG_DEBUG(1, "All path reset required for Farspan on device '%s'\n", drive->path);
        // The reset's result is not looked at: the take-ownership below goes ahead even if it
        // failed.
        diskgrip_vhci_send_reset_all(drive->path);
    }
    // Fills in default delays for the take. When got_command_args is set, the delays already in
    // the options record are used as they stand.
    if (!opts->got_command_args) {
        opts->tkown_delay.reinstate_resv_delay = 0;
        opts->tkown_delay.min_ownership_delay = 600;
        opts->tkown_delay.max_ownership_delay = 9000;
    }
    int value = mhd_ioctl(drive->fd, MHIOCTKOWN, &opts->tkown_delay);
    // The attempt counter belongs to the run: once spent (or given as 0)
    // it allows no further attempt on any drive.
    while (value < 0 && errno == EIO) {
        // The counter drops before it is tested, so it counts attempts including the first: 3 goes
        // to 2 and retries, to 1 and retries, to 0 and stops, three ioctls altogether. The guard
        // keeps an unsigned 0 from wrapping round to a huge count.
        if (opts->scsi2_retry > 0)
            --opts->scsi2_retry;
        if (opts->scsi2_retry == 0)
            break;
        diskgrip_log(1, "SCSI-2 retry in effect: re-issuing reservation attempt due to EIO.\n");
        // A pause of 0 means one second, so the retries do not follow each other without a gap.
        diskgrip_sleep_ms(opts->scsi2_retry_ms != 0 ? opts->scsi2_retry_ms : 1000);
        value = mhd_ioctl(drive->fd, MHIOCTKOWN, &opts->tkown_delay);
    }
    int err = errno;
    // Set whether or not the take worked; scsi2_take_failed tells the two apart. use_scsi2 belongs
    // to the run, so a later failfast command takes its SCSI-2 branch on the other drives as well.
    drive->scsi2_reserved = B_TRUE;
    opts->use_scsi2 = B_TRUE;
    if (value < 0)
        drive->scsi2_take_failed = B_TRUE;
    errno = err;
    return value;
}

int diskgrip_solaris_do_scsi2_release(options_t *opts, const st_command_t *)
{
    // A release also puts the run into SCSI-2 mode, so a failfast command after it no longer asks
    // for the persistent reservation first.
    opts->use_scsi2 = B_TRUE;
    if (!opts->quiet)
        diskgrip_log(1, "About to SCSI-2 release disk: [%s]\n", opts->current_device->path);
    return mhd_ioctl(opts->current_device->fd, MHIOCRELEASE, nullptr);
}

int diskgrip_solaris_do_failfast(options_t *opts, const st_command_t *)
{
    // A failfast_ms of 0 disarms, any other value arms. The return value is -1 when the
    // reservation could not be read, 0 when failfast was deliberately left alone, and otherwise
    // that of the ioctl, so 0 by itself does not prove that the drive is armed.
    disk_device_t *drive = opts->current_device;
    boolean_t arming = opts->failfast_ms != 0;
    int state = pgr3_not_reserved;
    // Only arming in PGR3 mode depends on who holds the disc; a failed read
    // there leaves the question open, and failfast off.
    if (arming && !opts->use_scsi2) {
        state = diskgrip_pgr3_disk_is_reserved(opts);
        if (state < 0)
            return -1;
    }
    if (!arming || opts->use_scsi2 || state == pgr3_reserved) {
        if (arming)
            opts->failfast_has_been_requested = B_TRUE;
        if (arming && drive->scsi2_take_failed) {
            // The take failed: the disc may be another node's, and an armed
            // probe would panic this node on its first conflict.
            diskgrip_log(2, "Not setting FAILFAST - SCSI-2 reservation of this drive failed in this run.\n");
            return 0;
        }
        // The two drive flags count only in PGR3 mode, where either of them blocks arming and
        // disarming alike.
        if (opts->use_scsi2 || (!drive->failfast_is_unsupported && !drive->toxic_drive)) {
            if (!opts->quiet) {
                diskgrip_log(1, "OK to %sset %s FAILFAST.\n", arming ? "" : "un", opts->use_scsi2 ? "SCSI-2" : "PGR3");
                diskgrip_log(1, "Calling ioctl(fd=%d, request=%d, failfast=%d)\n", drive->fd, MHIOCENFAILFAST,
                             (int)opts->failfast_ms);
            }
            // The ioctl gets the address of a copy, which keeps the value in the options record
            // out of its reach.
            unsigned int ms = opts->failfast_ms;
            int value = mhd_ioctl(drive->fd, MHIOCENFAILFAST, &ms);
            if (value == 0) {
                // A successful disarm sets these flags too. shown() reads failfast_set after the
                // operation, and this is what lets the "Kernel panic disabled" line appear.
                opts->failfast_set_on_one_drive_at_least = B_TRUE;
                drive->failfast_set = B_TRUE;
            }
            return value;
        }
        diskgrip_log(2, "Not setting FAILFAST - device is either non compliant or failed TUR test.\n");
        return 0;
    }
    // State 2, pgr3_other_reserved, also ends here without arming, but no message is logged for
    // it.
    if (state == pgr3_not_reserved)
        diskgrip_log(2, "Disk is not reserved - aborting setting failfast on device with no reservation to prevent "
                        "panic.\n");
    return 0;
}

// ---- one command on one drive ----

namespace {

bool is(const st_command_t *row, unsigned long value)
{
    return row->value == value;
}

// The format must hold exactly one %s, for the path. In quiet mode the line moves to debug level 1
// instead of being dropped.
void say(options_t *opts, const char *format, const char *path)
{
    if (opts->quiet)
        DG_DEBUG(1, format, path);
    else
        diskgrip_log(1, format, path);
}

// A null file means that no such list is being kept, so callers need not check first.
void append_path(FILE *file, const char *path)
{
    if (file != nullptr) {
        fprintf(file, "%s\n", path);
        fflush(file);  // the interrupt handler closes it without stdio
    }
}

// What run_operation hands back to do_ioctl. The defaults describe a success, so an operation that
// is skipped, as on a toxic drive, ends with status 0.
struct outcome {
    // Below 0 the operation failed and err says why; 0 is success; above 0 do_ioctl reports the
    // disc as reserved.
    int value = 0;
    // Kept apart from errno because the probes that follow a reserve, release or take may
    // overwrite errno.
    int err = 0;
    bool details = true;   // the "ioctl(...) = n: word" line
    bool direct = false;   // the value is the drive's result as it stands
};

// Returns the state, or -1 if it could not be read, in which case no line is written. States 1 and
// 2 both read "reserved". In quiet mode quiet_debug chooses between a debug line and none.
int reservation_state_line(options_t *opts, bool quiet_debug)
{
    int err = errno;
    int state = diskgrip_pgr3_disk_is_reserved(opts);
    if (state >= 0) {
        const char *word = state == pgr3_not_reserved ? "not " : "";
        if (!opts->quiet)
            diskgrip_log(1, "Disk is %sreserved.\n", word);
        else if (quiet_debug)
            DG_DEBUG(1, "Disk is %sreserved.\n", word);
    }
    // Puts the caller's errno back, so this extra look at the disc does not disturb the error of
    // the operation before it.
    errno = err;
    return state;
}

void pgr3_take(options_t *opts, outcome &o)
{
    disk_device_t *drive = opts->current_device;
    // Set before the preempt, so it records that a take was tried, not that it succeeded.
    drive->pgr3_reserved = B_TRUE;
    if (opts->quiet)
        DG_DEBUG(1, "About to take disk %s...\n", drive->path);
    else
        diskgrip_log(1, "About to take reservation on %s...\n", drive->path);
    o.value = diskgrip_pgr3_preempt(opts);
    // Must be read right after the preempt, as the state read and the unit-ready test below may
    // change errno.
    o.err = errno;
    int state = diskgrip_pgr3_disk_is_reserved(opts);
    if (state >= 0)
        diskgrip_pgr3_show_disk_reservation_status(state);
    diskgrip_uscsi_test_unit_ready(10, opts);
    // A disc that holds no persistent reservation (or refuses to show it)
    // may be held by a SCSI-2 reservation that shut the preempt out.
    if (state > 0)
        return;
    diskgrip_log(1, "Checking for SCSI-2 reservation that prevented PGR3 TAKE.\n");
    // A status of 0 means no SCSI-2 reservation stands in the way, so the result of the first
    // preempt stays the answer.
    if (mhd_ioctl(drive->fd, MHIOCSTATUS, nullptr) == 0)
        return;
    diskgrip_log(1, "Drive is SCSI-2 reserved - will forcibly take/release.\n");
    // Pulls the foreign SCSI-2 reservation over to this node so that the release below can drop
    // it. Both results are just logged; whether it helped shows in the next attempt.
    diskgrip_log(1, "SCSI-2 forcible MHIOCTKOWN returned %d\n", mhd_ioctl(drive->fd, MHIOCTKOWN, nullptr));
    diskgrip_log(1, "SCSI-2 release MHIOCRELEASE returned %d; attempting PGR3 again.\n",
                 mhd_ioctl(drive->fd, MHIOCRELEASE, nullptr));
    // Asked now that the SCSI-2 reservation has been dealt with. The answer picks between a second
    // preempt and holding the disc by SCSI-2 after all, and either one replaces the first result.
    if (diskgrip_pgr3_supported(opts)) {
        diskgrip_log(1, "PGR3 supported on these drives, attempting PGR3 take.\n");
        o.value = diskgrip_pgr3_preempt(opts);
        o.err = errno;
    } else {
        diskgrip_log(1, "PGR3 still not supported on these drives, reverting to SCSI-2.\n");
        o.value = mhd_ioctl(drive->fd, MHIOCTKOWN, nullptr);
        o.err = errno;
        diskgrip_log(1, "SCSI-2 forcible MHIOCTKOWN returned %d\n", o.value);
        // The result was logged just above, so do_ioctl must not print it again.
        o.details = false;
    }
}

outcome run_operation(options_t *opts, const st_command_t *row)
{
    disk_device_t *drive = opts->current_device;
    outcome o;
    // Cleared so that an errno left by an earlier call is not taken for this operation's error in
    // the last step.
    errno = 0;
    switch (row->value) {
    case MHIOCENFAILFAST:
        o.value = diskgrip_solaris_do_failfast(opts, row);
        break;
    case MHIOCQRESERVE:
        o.value = mhd_ioctl(drive->fd, MHIOCQRESERVE, nullptr);
        // Remembered on the drive because a later failfast command in the same run must not arm a
        // disc this node failed to reserve.
        if (o.value < 0)
            drive->scsi2_take_failed = B_TRUE;
        break;
    case MHIOCRELEASE:
        o.value = diskgrip_solaris_do_scsi2_release(opts, row);
        break;
    case MHIOCSTATUS:
        o.value = mhd_ioctl(drive->fd, MHIOCSTATUS, nullptr);
        break;
    case MHIOCTKOWN:
        o.value = diskgrip_solaris_do_scsi2_tkown(opts, row);
        break;
    case MHIOCPGR3_RESERVE:
        if (drive->toxic_drive) {
            o.details = false;
            break;
        }
        drive->pgr3_reserved = B_TRUE;
        say(opts, "About to reserve disk %s...\n", drive->path);
        o.value = diskgrip_pgr3_reserve(opts);
        o.err = errno;
        reservation_state_line(opts, true);
        diskgrip_uscsi_test_unit_ready(10, opts);
        errno = o.err;
        break;
    case MHIOCPGR3_RELEASE:
        // ignore_blacklist lifts the toxic check for a release, but not for a reserve or a take.
        if (drive->toxic_drive && !opts->ignore_blacklist) {
            o.details = false;
            break;
        }
        if (!opts->quiet)
            diskgrip_log(1, "About to release disk %s...\n", drive->path);
        o.value = diskgrip_pgr3_release(opts);
        o.err = errno;
        reservation_state_line(opts, false);
        errno = o.err;
        break;
    case MHIOCPGR3_TAKE:
        if (drive->toxic_drive) {
            o.details = false;
            break;
        }
        pgr3_take(opts, o);
        errno = o.err;
        break;
    case MHIOCPGR3_TEST: {
        diskgrip_uscsi_inquiry(opts);
        int status = 0;
        // The key is freed unread. The verdict comes from toxic_drive and pgr3_errno as they stand
        // afterwards: a toxic drive or ENOTSUP gives 48, and anything else, including another
        // error, gives 0.
        free(pgr3_get_current_res_key(opts, nullptr, &status));
        o.value = (!drive->toxic_drive && opts->pgr3_errno != ENOTSUP) ? e_ok : e_notsup;
        o.direct = true;
        break;
    }
    case MHIOCPGR3_STATUS:
        diskgrip_uscsi_inquiry(opts);
        // Drops whatever the inquiry left in errno before the status is taken.
        errno = 0;
        o.value = diskgrip_pgr3_status(opts);
        o.direct = true;
        break;
    case MHIOCPGR3_CLEAR:
        say(opts, "About to clear drive %s...\n", drive->path);
        o.value = diskgrip_pgr3_clear(opts);
        break;
    case MHIOCSCSI_INQUIRY:
        diskgrip_uscsi_inquiry(opts);
        break;
    case MHIOCSCSI_TUR:
        diskgrip_uscsi_test_unit_ready(opts->test_count, opts);
        break;
    case MHIOCSCSI_SENSE:
        break;
    case MHIOCSCSI_CHASSIS:
        diskgrip_uscsi_inquiry_chassis(opts);
        break;
    }
    // Operations with follow-up probes have saved their error already; the others get it here.
    // After a success err may still be nonzero, which does no harm because do_ioctl reads it only
    // for a negative value.
    if (o.err == 0)
        o.err = errno;
    return o;
}

// Lines of the drive are left out for a failfast request on a drive not yet
// armed and for the PGR3 reserve and take on a toxic drive.
bool shown(const options_t *opts, const st_command_t *row)
{
    const disk_device_t *drive = opts->current_device;
    // Asked before and after the operation, and the answer can change in between: the first
    // successful arming has no "About to" line but does get its "Finished" and result lines.
    if (is(row, MHIOCENFAILFAST) && !drive->failfast_set)
        return false;
    if ((is(row, MHIOCPGR3_RESERVE) || is(row, MHIOCPGR3_TAKE)) && drive->toxic_drive)
        return false;
    return true;
}

// Opens the drive, checks it with an inquiry, runs the command and turns the outcome into an exit
// code: 0 for success, 1 for reserved, 2 for an error and 3 for EIO, while direct results pass
// through unchanged. Once the open has worked, both ways out close the drive.
unsigned do_ioctl(options_t *opts)
{
    disk_device_t *drive = opts->current_device;
    const st_command_t *asked = opts->command;
    if (!diskgrip_device_open(opts)) {
        diskgrip_log(2, "Can't open %s: %s\n", drive->path, strerror(errno));
        append_path(opts->fail_fp, drive->path);
        return e_error;
    }
    diskgrip_show_running_cmd(asked);
    // A quick take starts out as a quick reserve. asked keeps the original word, which the
    // fallback below needs to tell it from a plain MHIOCQRESERVE.
    const st_command_t *row = is(asked, MHIOCQTAKE) ? diskgrip_find_command_by_value(MHIOCQRESERVE) : asked;
    // The flag is up for this one inquiry, so the inquiries inside the test and status commands
    // run without it.
    opts->uscsi_test_drive_against_bad_vendor = B_TRUE;
    diskgrip_uscsi_inquiry(opts);
    opts->uscsi_test_drive_against_bad_vendor = B_FALSE;

    // These two are answered from what has been read about the drive. They skip run_operation and
    // add nothing to the success and fail files.
    if (is(row, MHIOCSCSI_CHECK) || is(row, MHIOCSCSI_BLK4K)) {
        unsigned result = 0;
        if (is(row, MHIOCSCSI_CHECK)) {
            result = static_cast<unsigned>(opts->check_return_code);
        } else {
            struct dk_minfo_ext info;
            if (diskgrip_dkiocgmediainfoext_info(opts, &info) == 0 && opts->verbose == 1) {
                printf("Logical block size is %u, physical is %d\n", info.dki_lbsize, (int)info.dki_pbsize);
                fflush(stdout);
            }
            DG_DEBUG(1, "4K Block test: Logical block size is %u, physical is %d\n", info.dki_lbsize,
                     (int)info.dki_pbsize);
            // The physical size decides: a drive with 512-byte logical and 4096-byte physical
            // blocks gives 8.
            result = info.dki_pbsize == 4096 ? e_4k : e_ok;
            DG_DEBUG(1, "4K Block test: returning %d\n", (int)result);
        }
        diskgrip_device_close(opts);
        return result;
    }

    unsigned result = e_ok;
    // Runs twice at most. The one continue changes row from quick reserve to take-ownership, and
    // its own condition cannot hold for the new row.
    for (;;) {
        if ((opts->verbose || diskgrip_is_debug_on()) && shown(opts, row))
            diskgrip_log(1, "About to ioctl(\"%s\", %lx=%s)\n", drive->path, row->value, row->name);
        struct timeval start, end;
        gettimeofday(&start, nullptr);
        outcome o = run_operation(opts, row);
        gettimeofday(&end, nullptr);
        if (opts->verbose && shown(opts, row)) {
            // The microsecond part may be negative, and the sum evens it out: from 10.900000 to
            // 12.100000 is 2000000 - 800000 = 1200000, printed as 1.200000s.
            long usec = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_usec - start.tv_usec);
            diskgrip_log(1, "Finished ioctl(%s, %lx=%s) in %ld.%06lds\n", drive->path, row->value, row->name,
                         usec / 1000000L, usec % 1000000L);
        }
        // Leaves before the checks below, which would take a status such as 48 for a reserved
        // disc.
        if (o.direct) {
            result = static_cast<unsigned>(o.value);
            break;
        }
        if (o.value < 0) {
            // Only a quick take goes on to the forcible take-ownership; a plain quick reserve
            // refused with EACCES is reported as a failure.
            if (o.err == EACCES && is(row, MHIOCQRESERVE) && is(asked, MHIOCQTAKE)) {
                diskgrip_log(1, "QTAKE->QRESERVE on %s failed, trying TKOWN\n", drive->path);
                drive->scsi2_take_failed = B_FALSE;  // the take-ownership decides
                row = diskgrip_find_command_by_value(MHIOCTKOWN);
                continue;
            }
            // Quiet mode hides the message for EIO alone. The path still goes to the fail file and
            // the exit code is still 3.
            if (!(opts->quiet && o.err == EIO) && shown(opts, row))
                diskgrip_log(2, "ioctl(%s, %s, %u) - %s\n", drive->path, row->name, opts->failfast_ms,
                             strerror(o.err));
            append_path(opts->fail_fp, drive->path);
            result = o.err == EIO ? e_ioerror : e_error;
            break;
        }
        if (o.value != 0 || opts->verbose) {
            if (o.details && shown(opts, row)) {
                const char *word = o.value != 0                   ? "Failed, disc is reserved"
                                   : !is(row, MHIOCENFAILFAST)    ? "OK"
                                   : opts->failfast_ms != 0       ? "Kernel panic enabled"
                                                                  : "Kernel panic disabled";
                diskgrip_log(1, "ioctl(%s, %s, %u) = %u: %s\n", drive->path, row->name, opts->failfast_ms,
                             (unsigned)o.value, word);
            }
            append_path(o.value != 0 ? opts->fail_fp : opts->success_fp, drive->path);
        }
        // The size of a positive value does not matter; they all become exit code 1.
        if (o.value > 0)
            result = e_reserved;
        break;
    }
    diskgrip_device_close(opts);
    return result;
}

}  // namespace

unsigned diskgrip_call_ioctl(options_t *opts)
{
    unsigned result = do_ioctl(opts);
    // Set for any nonzero status, so the 4K answer 8 and the "not supported" answer 48 count as
    // well. A later success does not clear it here.
    if (result != 0)
        opts->current_device->last_ioctl_failed = B_TRUE;
    return result;
}
