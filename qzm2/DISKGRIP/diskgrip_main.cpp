// Command line, drive loop and exit status of diskgrip. Arguments are read
// strictly left to right and each command runs over the drive list as soon
// as it is read, so an option affects only the commands after it.
//
// Exit status: a run in which any command failed on any drive (2, 3), a
// command that reached no drive (49) or failfast that could be armed
// nowhere (5) ends with the highest of those codes, so a failure on an
// early drive or command is never hidden by a later success. Without one,
// the status is the last command's: its last drive's result, or the
// combination that command defines (PGR3_TEST, SCSI_CHECK, SCSI_BLK4K).
#include "diskgrip.h"
#include "diskgrip_build.h"
#include "qzmlib/regular_file.h"
#include "qzmlib/textparse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Turns the arguments into work on drives. diskgrip_main loads defaults and blacklists, then walks
// argv once: option clusters fill options_t, device names become a linked list of nodes, and a
// command word is looked up in command_table and run over that list. options_t is the state shared
// by all steps, while struct walk holds the position in argv and the latest status. Failures are
// gathered in worst_failure as they occur, and the exit status is worked out after the tidy-up,
// which can still add one. This pointer gives the signal handler, which takes no argument of its
// own, a way to the same options.
options_t *opt_ptr = nullptr;

// Printed row by row in the usage text. There is no end marker, because the loop there takes its
// bounds from the array itself.
const exit_code_str exit_code_table[] = {
    {e_ok, "Success."},
    {e_reserved, "Disc is reserved by another system."},
    {e_error, "Bad command line argument or system call failed."},
    {e_ioerror, "An ioctl() failed with I/O error (errno==EIO)."},
    {e_nomem, "Not enough memory - malloc failed"},
    {e_nofailfast, "Failfast requested, but was unable to be set on any drives."},
    {e_keywrite, "PGR3 write of key save file failed."},
    {e_localreserve, "Disk is PGR3 reserved by this system."},
    {e_notsup, "PGR_TEST command used and no drives support PGR3 reservations."},
};

// Its existence is what counts: diskgrip_main tests it with access() and does not read it.
static const char *const debug_marker = "/tmp/diskgrip_debug_on";

const char *diskgrip_get_version(void) { return DISKGRIP_VERSION; }
const char *diskgrip_get_compile_date(void) { return DISKGRIP_BUILD_DATE; }
const char *diskgrip_get_compile_OS(void) { return DISKGRIP_BUILD_OS; }
const char *diskgrip_get_compile_compiler(void) { return DISKGRIP_COMPILER; }
const char *diskgrip_get_author(void) { return DISKGRIP_MAKER; }
const char *diskgrip_get_build_commit(void) { return DISKGRIP_COMMIT; }
const char *diskgrip_get_build_command(void) { return DISKGRIP_BUILD_COMMAND; }

// Returns buf so that the call can stand directly as an argument to access() or unlink(). The
// buffer belongs to the caller, and a path longer than size - 1 characters is cut short by
// snprintf.
const char *diskgrip_etc_path(const options_t *opts, const char *name, char *buf, size_t size)
{
    snprintf(buf, size, "%s/%s", opts->etc_dir != nullptr ? opts->etc_dir : DISKGRIP_INSTALL_ROOT "/etc", name);
    return buf;
}

// Wipes the whole structure, so it has to run before the blacklists, the drive list or a report
// file hang from it; their pointers would be lost.
void diskgrip_set_default_option_values(options_t *opts)
{
    // The one field that outlives the memset: a caller may set the directory before diskgrip_main
    // is entered.
    const char *etc = opts->etc_dir;
    memset(opts, 0, sizeof *opts);
    opts->etc_dir = etc;
    opts->scsi2_retry = 1;
    opts->test_count = 1;
    // Starts as "not supported"; diskgrip_run_command changes it to e_ok on the first drive that
    // passes PGR3_TEST, and nothing here sets it back.
    opts->pgr3_supported = e_notsup;
    opts->PR_code_type_index = diskgrip_pgr3_set_reservation_type_row_index("WERO");
}

// Accepts digits alone, so a sign, a blank or a unit such as "5s" gives -1, as do null and empty
// text. Callers can test for a negative result because a valid value is 0 or more.
long diskgrip_read_milliseconds(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    long value = 0;
    for (const char *p = text; *p; ++p) {
        // Tested before the multiplication, as signed overflow is undefined. A value that passes
        // is at most (LONG_MAX - 9) / 10, so ten times it plus a digit of 9 still fits.
        if (!isdigit((unsigned char)*p) || value > (LONG_MAX - 9) / 10)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

// Parses exactly three delays, "n1:n2:n3", and returns 1, or 0 for anything else. "5:6" stores 5
// and 6 and then fails on the missing colon, so the fields may be partly changed after a 0 and
// mean something only after a 1.
int diskgrip_read_command_args(options_t *opts, const char *text)
{
    int *fields[3] = {&opts->tkown_delay.reinstate_resv_delay, &opts->tkown_delay.min_ownership_delay,
                      &opts->tkown_delay.max_ownership_delay};
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        // Each delay whole and within an int: one that wrapped would hand
        // the driver a delay nobody gave.
        size_t digits = strspn(p, "0123456789");
        long value = 0;
        if (digits == 0 || !whole_number(std::string(p, digits).c_str(), 0, INT_MAX, &value))
            return 0;
        *fields[i] = static_cast<int>(value);
        p += digits;
        if (i < 2) {
            if (*p != ':')
                return 0;
            ++p;
        }
    }
    // Text behind the third number, as in "1:2:3x" or "1:2:3:4", makes the whole argument invalid.
    return *p == '\0' ? 1 : 0;
}

// Does not return null: running out of memory ends the process with e_nomem, so callers use the
// result unchecked. calloc leaves next null and last_ioctl_failed clear, which the list walk and
// diskgrip_run_command depend on.
disk_device_t *diskgrip_new_disk_device_node(const char *path)
{
    disk_device_t *drive = static_cast<disk_device_t *>(calloc(1, sizeof *drive));
    if (drive == nullptr) {
        diskgrip_log(2, "Out of memory for disk device structure!\n");
        exit(e_nomem);
    }
    drive->device_type_name = "PGR3";
    // Zero is a valid descriptor, so the zeroed field must become -1; otherwise
    // diskgrip_fini_disk_device_tree would close standard input for a drive that was never opened.
    drive->fd = -1;
    // The node owns its copy of the path, since the text may come from a temporary string as in
    // read_drive_file; it is freed with the node.
    drive->path = strdup(path);
    if (drive->path == nullptr) {
        diskgrip_log(2, "Out of memory for disk device!\n");
        exit(e_nomem);
    }
    return drive;
}

// Adds at the end, so commands meet the drives in the order they were given. The list takes
// ownership of the node.
void diskgrip_append_to_disk_device_tree(options_t *opts, disk_device_t *drive)
{
    // Points at the link to fill rather than at a node, so an empty list needs no case of its own:
    // the link is then the head itself.
    disk_device_t **tail = &opts->disk_devices_head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = drive;
}

void diskgrip_fini_disk_device_tree(options_t *opts)
{
    disk_device_t *drive = opts->disk_devices_head;
    while (drive != nullptr) {
        // Read before the node is freed, because the link lies inside it.
        disk_device_t *next = drive->next;
        if (drive->fd >= 0)
            close(drive->fd);
        free(drive->path);
        free(drive);
        drive = next;
    }
    // Leaves an empty list behind, so a second call finds nothing to free.
    opts->disk_devices_head = nullptr;
}

// Keeps the highest code seen: after 3, a later 2 changes nothing.
static void note_failure(options_t *opts, unsigned code)
{
    if (code > opts->worst_failure)
        opts->worst_failure = code;
}

// Codes such as e_reserved are left out: they describe the state of a drive and reach the exit
// status through the command's own result, not through worst_failure.
static bool is_failure(unsigned code)
{
    return code == e_error || code == e_ioerror || code == e_nofailfast || code == e_max;
}

// Runs one table row over the drives in list order and returns the combined status. Failures are
// also noted in opts as they occur, because the returned status may forget an early one.
unsigned diskgrip_run_command(options_t *opts, const st_command_t *row)
{
    bool blk4k = strcmp(row->name, "MHIOCSCSI_BLK4K") == 0;
    // The start value is the neutral one for the combination used below: BLK4K keeps the highest
    // result and starts at e_ok, the others keep the lowest and start at e_max.
    unsigned status = blk4k ? e_ok : e_max;
    unsigned last = 0;
    opts->command = row;
    for (disk_device_t *drive = opts->disk_devices_head; drive != nullptr; drive = drive->next) {
        // diskgrip_call_ioctl is handed nothing but opts, so the drive and the command row must be
        // in place there before the call.
        opts->current_device = drive;
        // A drive whose last operation failed is passed over, and its skip leaves both status and
        // last untouched. ENFAILFAST is exempt and is tried regardless.
        if (drive->last_ioctl_failed && row->value != MHIOCENFAILFAST) {
            diskgrip_log(1, "Skipping %s on %s because previous operation failed\n", row->name, drive->path);
            continue;
        }
        unsigned result = diskgrip_call_ioctl(opts);
        last = result;
        if (is_failure(result))
            note_failure(opts, result);
        // One supporting drive is enough; a later drive without support does not undo it.
        if (strcmp(row->name, "MHIOCPGR3_TEST") == 0 && result == 0)
            opts->pgr3_supported = e_ok;
        status = blk4k ? (result > status ? result : status) : (result < status ? result : status);
    }
    // Lifts the lowest result to that of the last drive run. Results 3 then 0 give 0, with the 3
    // kept in worst_failure; results 0 then 3 have a lowest of 0 and are lifted to 3.
    if (status < last)
        status = last;
    // Replaces the combined result: the answer is whether PGR3 support has been seen so far in
    // this run, not what the last drive returned.
    if (strcmp(row->name, "MHIOCPGR3_TEST") == 0)
        status = opts->pgr3_supported;
    if (strcmp(row->name, "MHIOCSCSI_CHECK") == 0 && opts->check_return_code == 1)
        status = e_reserved;
    // For a command that starts from e_max, that value survives when the list is empty or every
    // drive was skipped, as last is then still 0.
    if (status == e_max)
        note_failure(opts, e_max);
    opts->current_device = nullptr;
    return status;
}

unsigned diskgrip_final_status(const options_t *opts, unsigned status)
{
    // Zero can stand for "no failure" because the codes handed to note_failure are all nonzero.
    return opts->worst_failure != 0 ? opts->worst_failure : status;
}

// Returns true when nothing was open. The pointer is cleared after closing, so the same slot can
// be closed again or given a new file.
static bool close_file(FILE **fp)
{
    if (*fp == nullptr)
        return true;
    // The error flag has to be read first, as fclose destroys the stream. The result of fclose
    // counts too, because buffered data may fail to reach the disk only then.
    bool ok = !ferror(*fp);
    // fclose stands on the left of && so that the file is closed even when an earlier write error
    // has already made ok false.
    ok = fclose(*fp) == 0 && ok;
    *fp = nullptr;
    return ok;
}

// Must run before diskgrip_final_status: a report file that did not close properly is noted here
// as e_error and would otherwise miss the exit status.
void diskgrip_tidy_before_exit(options_t *opts)
{
    if (!close_file(&opts->success_fp) || !close_file(&opts->fail_fp))
        note_failure(opts, e_error);
    diskgrip_fini_blacklist(opts);
    diskgrip_fini_disk_device_tree(opts);
    diskgrip_key_file_fini(opts);
}

// Only what a signal handler may do: the success and fail files are flushed
// line by line, so closing their descriptors loses nothing.
static void intHandler(int)
{
    static const char caught[] = "<CTRL>-C caught - tidying up\n";
    static const char done[] = "diskgrip_tidy_before_exit() returned - exiting 2\n";
    ssize_t n = write(STDERR_FILENO, caught, sizeof caught - 1);
    if (opt_ptr != nullptr) {
        if (opt_ptr->success_fp != nullptr)
            close(fileno(opt_ptr->success_fp));
        if (opt_ptr->fail_fp != nullptr)
            close(fileno(opt_ptr->fail_fp));
    }
    n = write(STDERR_FILENO, done, sizeof done - 1);
    (void)n;
    // exit() would run atexit handlers and flush stdio buffers that the interrupted code may be in
    // the middle of changing; _exit does neither.
    _exit(e_error);
}

void diskgrip_usage(options_t *opts)
{
    // Two buffers, because both paths are still needed at the end of the text.
    char blacklist[4096], toxic[4096];
    diskgrip_etc_path(opts, ".PGR3_blacklist", blacklist, sizeof blacklist);
    diskgrip_etc_path(opts, ".PGR3_toxic", toxic, sizeof toxic);
    printf("\n%s diskgrip - disc reservation tool for SCSI-2/PGR3/NVMe.\n", diskgrip_get_author());
    printf("Usage: diskgrip [options] [<device> <command>]\n");
    printf("Or:    diskgrip [options] -d <devices>... -c <commands>...\n");
    printf("Argument values given as <ms> are in Milliseconds\n");
    printf("Options:\n");
    printf("  -2           Use SCSI-2 reserves\n");
    printf("  -c           Starts a list of commands to apply to the current disc list\n");
    printf("  -d           Starts a list of discs to operate upon\n");
    printf("  -D           Turn on debugging. Note you can also touch the file '%s' to enable runtime debugging.\n",
           debug_marker);
    printf("  -f <file>    Read list of disks to act upon from <file>\n");
    printf("  -F           Display list of blacklisted firmware\n");
    printf("  -h           Print this help\n");
    printf("  -i           Ignore blacklisted drives for PGR3_RELEASE\n");
    printf("  -I           Initialise SCSI key and Multipath file\n");
    printf("  -k           PGR3_STATUS just prints reservation key (if any)\n");
    printf("  -l           List VHCI devctl path\n");
    printf("  -L           List VHCI devctl path and all drivers found\n");
    printf("  -m           Show multipathing props\n");
    printf("  -M           Enable Farspan extensions\n");
    printf("  -p           Set PGR3 reservations to persist across power cycles (APTPL)\n");
    printf("  -P <n>       Retry PGR3 take, reserve or status <n> times when an error is received back\n");
    printf("  -q           Quiet: don't report 'I/O error' from ioctl()\n");
    printf("  -r           Retry PGR3 take or reserve *once* more if permission denied on first attempt\n");
    printf("  -R <n>       Retry SCSI-2 TKOWNS <n> times when an I/O error is received back default is 0 retries.\n");
    printf("  -s <ms>      Sleeps time between SCSI-2 retries - default 1 second\n");
    printf("  -S           Print status before and after NVME take/release operations\n");
    printf("  -t <type>    Set reservation code type, options are:\n");
    diskgrip_pgr3_show_available_reservation_types();
    printf("\n");
    printf("  -v           Verbose: report success as well as failure\n");
    printf("  -V           Version: report the programme version infomation\n");
    printf("  -w <ms>      Sleeps after executing all commands\n");
    printf("  -W <file>    Save successfully reserved/released drives to <file>\n");
    printf("  -X <file>    Save failed reserved/released drives to <file>\n");
    printf("  -z           Zero: attempt to zero key for PGR3 clear\n");
    printf("Commands:\n");
    for (const st_command_t *row = command_table; row->name != nullptr; ++row) {
        // Command words are shown without the prefix, as in PGR3_TEST for MHIOCPGR3_TEST. The sum
        // takes for granted that the table's names all begin with it.
        const char *name = row->name + strlen("MHIOC");
        if (row->value == MHIOCENFAILFAST)
            printf("  %s <milliseconds>\n", name);
        else if (strcmp(name, "QTAKE") == 0)
            printf("  %s      This is an extra operation which first does a QRESERVE,\n"
                   "             and then if and only if that fails does a TKOWN.\n",
                   name);
        else
            printf("  %s\n", name);
    }
    printf("TKOWN accepts 3 extra undocumented integer values.\n");
    printf("These may be specified using TKOWN=n1:n2:n3 as the\n");
    printf("command. QRESERVE also allows for these arguments.\n");
    printf("Exit codes (if multiple errors occur, the exit code is the value of the highest error number "
           "encountered):\n");
    for (const auto &row : exit_code_table)
        printf(" %2d - %s\n", row.code, row.description);
    printf("Blacklist files (format \"vendor:product:revision\" - eg \"STEC:ZeusRAM:C018\":\n");
    printf(" %s - blacklist table for drives that do not honour failfast.\n", blacklist);
    printf(" %s - blacklist table for drives that do not correctly implement PGR3 whatsoever.\n\n", toxic);
    fflush(stdout);
}

static void show_version(options_t *opts)
{
    diskgrip_log(1, "DISKGRIP version %s built %s (%s)\n", diskgrip_get_version(), diskgrip_get_compile_date(),
                 diskgrip_get_author());
    diskgrip_log(1, "Built on %s using %s\n", diskgrip_get_compile_OS(), diskgrip_get_compile_compiler());
    diskgrip_log(1, "Build VCS ID %s\n", diskgrip_get_build_commit());
    diskgrip_log(1, "Debug file is '%s'\n", debug_marker);
    // Shows the type chosen so far, so a -t counts here when it stands before the -V.
    diskgrip_log(1, "Configured to use %s when issuing PGR3 reservations.\n",
                 reservation_type_codes[opts->PR_code_type_index].description);
    // Within a cluster the order matters too: "-DV" raises the level first and prints this line,
    // while "-VD" ends the run before the D is read.
    if (diskgrip_is_debug_on())
        diskgrip_log(1, "Build with command: %s\n\n", diskgrip_get_build_command());
}

namespace {

// One walk over the arguments; the walk's own state beside the options.
struct walk {
    options_t *opts;
    int argc;
    char **argv;
    // The argument being read. Options and commands that take a value move it on to that value,
    // and the loop in diskgrip_main then steps past it.
    int index = 1;
    // Inclusive positions in argv of the drives named on the command line; -1 means none yet.
    int first_drive = -1, last_drive = -1;
    // Set once argv's drives have become nodes. From then on a bare word is a command.
    bool drives_built = false;
    // Counts the words read as commands, unknown ones included, so a mistyped command is not
    // reported a second time as a missing one.
    int commands = 0;
    // Time to wait at the end of the run; -1 means not chosen, which differs from an explicit 0.
    long sleep_ms = -1;
    unsigned status = 0;
};

// Missing and bad are kept apart so that the caller can word its message for each.
enum count_read { count_missing, count_bad, count_taken };

// The value of -P or -R: digits behind the letter (further option letters
// may follow them), else the next argument, which must begin with a digit.
// The number is taken whole and within [0, max]: a count that wrapped would
// leave the run with no attempt at all.
count_read read_count(walk &w, const char *&p, long max, unsigned &value, std::string &text)
{
    if (isdigit((unsigned char)p[1])) {
        const char *digits = p + 1;
        size_t length = strspn(digits, "0123456789");
        text.assign(digits, length);
        // In "-P3v" p starts on P, the digits are "3", and p ends on the 3, so the loop's own step
        // reaches v.
        p = digits + length - 1;  // the loop steps onto the letter after the digits
    } else if (w.index + 1 < w.argc && isdigit((unsigned char)w.argv[w.index + 1][0])) {
        // Moves the walk onto the value so that it is not read again as a command. The whole
        // argument must be a number: "5x" gets this far and is then refused.
        text = w.argv[++w.index];
    } else {
        return count_missing;
    }
    long number = 0;
    if (!whole_number(text.c_str(), 0, max, &number))
        return count_bad;
    value = static_cast<unsigned>(number);
    return count_taken;
}

// The largest -P and -R counts: the PGR3 attempts (one more than -P) and
// the SCSI-2 attempt counter are ints where they are counted down.
constexpr long max_pgr3_retry = INT_MAX - 1;
constexpr long max_scsi2_retry = INT_MAX;

// Turns the range into nodes at the first command or at -f, whichever comes first. Later commands
// reuse these nodes, so last_ioctl_failed carries over from one command to the next. With no
// drives named, first_drive is -1 and the loop does not start.
void build_drive_list(walk &w)
{
    if (w.drives_built)
        return;
    w.drives_built = true;
    for (int i = w.first_drive; i >= 0 && i <= w.last_drive; ++i)
        diskgrip_append_to_disk_device_tree(w.opts, diskgrip_new_disk_device_node(w.argv[i]));
}

// A -W or -X report file, opened for writing without waiting: a fifo that
// nobody reads would hold the open for ever (it fails with ENXIO instead).
FILE *open_report_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    // O_NONBLOCK was wanted for the open alone. Left on, a write to a slow reader could fail with
    // EAGAIN instead of waiting.
    int flags = fcntl(fd, F_GETFL);
    FILE *f = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        // close() may change errno, and the caller prints the reason from it.
        int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

// The drives of a -f file, one device path a line; blank lines and lines
// that begin with "#" are skipped. The drives named on the command line
// before it come first, and the list counts as given: every later word is a
// command. Returns "" or why the file cannot be read to its end; only a
// regular file is read (a fifo or a device could block or never end).
std::string read_drive_file(walk &w, const char *path)
{
    // A symbolic link is not followed: the drive list is the file named.
    std::string why;
    FILE *f = open_regular_file(path, false, &why);
    if (f == nullptr)
        return why;
    // Collected first and appended after the file has been read to its end, so a read error leaves
    // the drive list as it was.
    std::vector<std::string> drives;
    char *line = nullptr;
    size_t room = 0;
    while (getline(&line, &room, f) >= 0) {
        std::string text = line;
        size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos || text[first] == '#')
            continue;
        // Trims both ends, including the carriage return of a DOS line. For "  /dev/a " the first
        // character is at 2 and the last at 7, so 7 + 1 - 2 = 6 characters are kept.
        drives.push_back(text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first));
    }
    free(line);
    // getline returns -1 both at the end of the file and on an error; ferror tells the two apart.
    int err = ferror(f) ? errno : 0;
    fclose(f);
    if (err != 0)
        return strerror(err);
    // Comes before the appends to keep the command line's drives in front, and runs even when
    // there are none, since it marks the list as built.
    build_drive_list(w);
    for (const auto &drive : drives)
        diskgrip_append_to_disk_device_tree(w.opts, diskgrip_new_disk_device_node(drive.c_str()));
    return "";
}

// Takes whatever comes next, even a word that begins with "-", and moves the walk onto it. Returns
// null without moving when the arguments are used up.
const char *next_argument(walk &w)
{
    return w.index + 1 < w.argc ? w.argv[++w.index] : nullptr;
}

// Negative, so it cannot be mistaken for an exit status.
enum { go_on = -1 };

// Handles one option cluster; returns go_on, or the exit status when the
// run ends here.
int options(walk &w)
{
    options_t *opts = w.opts;
    const char *arg = w.argv[w.index];
    // Letters take effect from left to right, and those that need a value draw the next argument
    // in turn: "-sw 10 20" sets the retry pause to 10 and the final sleep to 20. A lone "-" has no
    // letters and does nothing.
    for (const char *p = arg + 1; *p != '\0'; ++p) {
        const char *value = nullptr;
        long ms = 0;
        switch (*p) {
        case '2': opts->use_scsi2 = B_TRUE; break;
        // Needs no action: commands are known by their position, and the argument's use is to end
        // the list begun by -d.
        case 'c': break;
        case 'd': {
            int j = w.index + 1;
            while (j < w.argc && w.argv[j][0] != '-')
                ++j;
            // With "-d a b -c X" and -d at 1, j stops at 4: the drives are 2 to 3, index becomes
            // 4, and the main loop goes on at X in 5. An empty list leaves an earlier range alone.
            if (j > w.index + 1) {
                w.first_drive = w.index + 1;
                w.last_drive = j - 1;
            }
            w.index = j;  // the argument that ended the list is not read
            return go_on;
        }
        case 'D': diskgrip_set_debug_level(1); break;
        case 'f':
            if ((value = next_argument(w)) == nullptr) {
                diskgrip_log(2, "Missing file argument for -f\n");
                return e_error;
            }
            // Points into argv, so it is not to be freed.
            opts->drive_file = const_cast<char *>(value);
            DG_DEBUG(1, "Drive file set to '%s'\n", value);
            if (std::string why = read_drive_file(w, value); !why.empty()) {
                diskgrip_log(2, "Cannot read drive file %s: %s\n", value, why.c_str());
                return e_error;
            }
            break;
        case 'F':
            diskgrip_show_firmware_blacklist_table(
                "Unsupported  firmware  for  PGR3 - triggers reservation  conflict panic  on multipath",
                "devices with failfast, therefore blcaklist drives are reserved, but without failfast:", opts,
                opts->firmware_blacklist_head);
            diskgrip_show_firmware_blacklist_table(
                "Toxic firmware for PGR3  (cannot release PGR3 reserve - power cycle needed to clear),",
                "these drives will *not* be used for PGR3 reservations:", opts, opts->firmware_toxic_head);
            break;
        case 'h': diskgrip_usage(opts); return e_ok;
        case 'i': opts->ignore_blacklist = B_TRUE; break;
        case 'I': {
            diskgrip_pgr3_get_host_key(opts, nullptr, nullptr);
            char path[4096];
            // The results are ignored on purpose of the outcome: a file that does not exist is
            // already in the wanted state.
            unlink(diskgrip_etc_path(opts, ".reserved_drives", path, sizeof path));
            unlink(diskgrip_etc_path(opts, ".reserved_drives.new", path, sizeof path));
            return e_ok;
        }
        case 'k':
            opts->pgr3_status_key_only = B_TRUE;
            opts->quiet = B_TRUE;
            break;
        case 'l':
        case 'L': {
            di_walk_minor_arg_t found;
            diskgrip_init_di_walk_minor_arg(&found, "scsi_vhci");
            found.verbose = *p == 'L';
            diskgrip_walk_minor(&found);
            fprintf(stderr, *p == 'L' ? "\nDriver %s path: '%s'\n" : "Driver %s path: '%s'\n", found.driver_name,
                    found.valid_path ? found.driver_path : "");
            // -L ends the run here, while -l goes on with the rest of the arguments.
            if (*p == 'L')
                return e_ok;
            break;
        }
        case 'm': return e_ok;
        case 'M': opts->farspan = B_TRUE; break;
        case 'n':
            fprintf(stderr, "NVMe support is not enabled\n");
            return 1;
        case 'N': opts->no_NVMe_scan = B_TRUE; break;
        case 'p': opts->APTPL = B_TRUE; break;
        case 'P':
        case 'R': {
            const bool pgr3 = *p == 'P';
            // Copied now because read_count may move p onto a digit, and the messages below need
            // the letter.
            const char letter = *p;
            std::string text;
            switch (read_count(w, p, pgr3 ? max_pgr3_retry : max_scsi2_retry,
                               pgr3 ? opts->pgr3_retry : opts->scsi2_retry, text)) {
            case count_missing:
                diskgrip_log(2, "Missing sub-process count for -%c\n", letter);
                return e_error;
            case count_bad:
                diskgrip_log(2, "Bad count for -%c: %s (whole number, 0 to %ld)\n", letter, text.c_str(),
                             pgr3 ? max_pgr3_retry : max_scsi2_retry);
                return e_error;
            case count_taken:
                break;
            }
            break;
        }
        case 'q': opts->quiet = B_TRUE; break;
        case 'r': opts->pgr3_retry_on_eacces = B_TRUE; break;
        case 's':
        case 'w':
            if ((value = next_argument(w)) == nullptr) {
                diskgrip_log(2, "Missing milliseconds value for -%c\n", *p);
                return e_error;
            }
            // -s is stored in an unsigned int and so has the tighter limit; -w stays a long and
            // may go beyond UINT_MAX where long is wider.
            if ((ms = diskgrip_read_milliseconds(value)) < 0 || (*p == 's' && ms > UINT_MAX)) {
                diskgrip_log(2, "Bad milliseconds value for -%c: %s\n", *p, value);
                return e_error;
            }
            if (*p == 's')
                opts->scsi2_retry_ms = static_cast<unsigned>(ms);
            else
                w.sleep_ms = ms;
            break;
        case 'S': opts->status_logging = B_TRUE; break;
        case 't': {
            if ((value = next_argument(w)) == nullptr) {
                diskgrip_log(2, "Missing code value for -t; valid types are:\n\n");
                diskgrip_pgr3_show_available_reservation_types();
                printf("\n");
                return e_error;
            }
            // Checked before it is stored, as the index is later used directly on
            // reservation_type_codes.
            int row = diskgrip_pgr3_set_reservation_type_row_index(value);
            if (row < 0) {
                printf("Invalid value (%s) for reservation type, valid types are:\n\n", value);
                diskgrip_pgr3_show_available_reservation_types();
                printf("\n");
                fflush(stdout);
                return e_error;
            }
            opts->PR_code_type_index = row;
            DG_DEBUG(1, "Reservation type set to [%s], NVMe code [%d], SCSI code [%d]\n", value,
                     diskgrip_pgr3_get_reservation_type(opts, scheme_NVMe),
                     diskgrip_pgr3_get_reservation_type(opts, scheme_SCSI));
            break;
        }
        case 'T': opts->ALL_TG_PT = B_TRUE; break;
        case 'C': {
            if ((value = next_argument(w)) == nullptr) {
                diskgrip_log(2, "Missing count for -C\n");
                return e_error;
            }
            // A count of 0 (or below) falls back to 1 and the run goes on;
            // junk or a count past an int is refused, never shortened.
            long count = 0;
            if (!whole_number(value, LONG_MIN, INT_MAX, &count)) {
                diskgrip_log(2, "Bad integer value for -C: %s\n", value);
                return e_error;
            }
            if (count <= 0) {
                diskgrip_log(2, "Bad integer value for -C: %s - setting to default of %d\n", value, 1);
                count = 1;
            }
            opts->test_count = static_cast<int>(count);
            break;
        }
        case 'v': ++opts->verbose; break;
        case 'V':
            show_version(opts);
            return e_ok;
        case 'W':
        case 'X': {
            if ((value = next_argument(w)) == nullptr) {
                diskgrip_log(2, "Missing file argument for -%c\n", *p);
                return e_error;
            }
            FILE **fp = *p == 'W' ? &opts->success_fp : &opts->fail_fp;
            // A repeated -W or -X replaces the earlier file, which is closed first so that its
            // stream is not leaked.
            close_file(fp);
            *fp = open_report_file(value);
            if (*fp == nullptr) {
                diskgrip_log(2, *p == 'W' ? "Open failed on success file %s: %s\n" : "Open failed on fail file %s: %s\n",
                             value, strerror(errno));
                // The run goes on, but cannot report its drives as asked.
                note_failure(opts, e_error);
            }
            (*p == 'W' ? opts->success_file : opts->fail_file) = const_cast<char *>(value);
            break;
        }
        case 'z': opts->zero = B_TRUE; break;
        default:
            diskgrip_log(2, "Unknown option '%c'\n", *p);
            return e_error;
        }
    }
    return go_on;
}


// One command word; false when the walk ends here.
bool command(walk &w)
{
    options_t *opts = w.opts;
    // Reset for each word, so delays given with one TKOWN=n1:n2:n3 do not leak into the next
    // command.
    opts->got_command_args = 0;
    ++w.commands;
    build_drive_list(w);
    std::string word = w.argv[w.index];
    size_t equals = word.find('=');
    if (equals != std::string::npos) {
        // "TKOWN=1:2:3" is split here: the part behind the sign goes to the delay fields and the
        // word is cut back to TKOWN for the lookup.
        opts->got_command_args = diskgrip_read_command_args(opts, word.c_str() + equals + 1);
        word.resize(equals);
    }
    int index = diskgrip_table_lookup(command_table, word.c_str(), "MHIOC");
    if (index < 0) {
        diskgrip_log(2, "Bad command ignored: \"%s\"\n", word.c_str());
        // Raises the status but does not lower it: an earlier 3 stays 3. The walk goes on, so
        // later commands still run.
        if (w.status < e_error)
            w.status = e_error;
        note_failure(opts, e_error);
        return true;
    }
    const st_command_t *row = &command_table[index];
    if (row->value == MHIOCENFAILFAST) {
        const char *value = next_argument(w);
        long ms = value != nullptr ? diskgrip_read_milliseconds(value) : -1;
        if (value == nullptr)
            diskgrip_log(2, "Missing time value for ENFAILFAST\n");
        else if (ms < 0 || ms > UINT_MAX)
            diskgrip_log(2, "Bad time value given for ENFAILFAST\"%s\"\n", value);
        // Ends the walk, so later words are not run as commands after failfast was asked for
        // without a usable time. The end of diskgrip_main is still reached.
        if (value == nullptr || ms < 0 || ms > UINT_MAX) {
            w.status = e_error;
            note_failure(opts, e_error);
            return false;
        }
        opts->failfast_ms = static_cast<unsigned>(ms);
        // Unless a sleep is already set, the run outlasts the failfast time by 20 ms: "ENFAILFAST
        // 1000" sleeps 1020 ms. An earlier "-w 0" counts as set and prevents this.
        if (w.sleep_ms < 0)
            w.sleep_ms = ms + 20;
    }
    w.status = diskgrip_run_command(opts, row);
    return true;
}

}  // namespace

int diskgrip_main(int argc, char **argv, options_t *opts)
{
    // Set before the handler is installed, so an interrupt finds the options.
    opt_ptr = opts;
    signal(SIGINT, intHandler);
    diskgrip_set_default_option_values(opts);
    if (access(debug_marker, F_OK) == 0) {
        // Adds to the level rather than setting it, so a -D on the command line then makes it 4.
        diskgrip_set_debug_level(3);
        DG_DEBUG(1, "[%s]: found - debug set to level 3.\n", debug_marker);
    }
    char marker[4096];
    if (access(diskgrip_etc_path(opts, ".do_not_panic", marker, sizeof marker), F_OK) == 0) {
        diskgrip_log(1, "Do not panic set to true and file unlinked");
        opts->do_not_panic_on_failfast = B_TRUE;
        // Removed once seen, so the marker covers this one run.
        unlink(marker);
    }
    // Has to follow the defaults, whose memset would wipe the loaded tables, and come before the
    // walk, where -F prints them.
    diskgrip_initialise_blacklist(opts);

    walk w{opts, argc, argv};
    for (; w.index < argc; ++w.index) {
        const char *arg = argv[w.index];
        if (arg[0] == '-') {
            int end = options(w);
            if (end != go_on) {
                // Reached by options that end the run, such as -h or a bad value; the sleep and
                // the checks after the loop are then left out.
                diskgrip_tidy_before_exit(opts);
                return end;
            }
        } else if (w.first_drive < 0 && !w.drives_built) {
            // The first bare word is the drive when neither -d nor -f came before it: in "diskgrip
            // /dev/a STATUS" the second word is already a command.
            w.first_drive = w.last_drive = w.index;
        } else if (!command(w)) {
            break;
        }
    }

    if (w.commands == 0 && (w.first_drive >= 0 || opts->disk_devices_head != nullptr)) {
        // With drives from -f alone there is no position in argv, so the first node of the list
        // supplies the name.
        const char *drive = w.first_drive >= 0 ? argv[w.first_drive] : opts->disk_devices_head->path;
        if (w.first_drive == w.last_drive)
            DG_DEBUG(1, "Command for no device found: '%s'\n", drive);
        // Drives without a command: the command line asked for nothing.
        diskgrip_log(2, "No command given for %s\n", drive);
        note_failure(opts, e_error);
    }
    if (w.sleep_ms > 0) {
        if (!opts->quiet)
            diskgrip_log(1, "Sleeping for %ld ms\n", w.sleep_ms);
        // Comes before the tidy-up, so drive descriptors that are still open stay open during the
        // sleep.
        diskgrip_sleep_ms(static_cast<uint64_t>(w.sleep_ms));
    }
    // Judged after all commands, because one drive that accepted failfast is enough.
    if (opts->failfast_has_been_requested && !opts->failfast_set_on_one_drive_at_least) {
        w.status = e_nofailfast;
        note_failure(opts, e_nofailfast);
    }
    diskgrip_tidy_before_exit(opts);
    return static_cast<int>(diskgrip_final_status(opts, w.status));
}
