// tallyrack's entry: options into the handle, their combinations, the help
// text, the choice of mode and the exit status.
#include "trk_tallyrack.h"
#include "trk_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Accepts a decimal number only if it fills the whole text, so "5x", "3," and empty text fail. On
// failure *value keeps what it had, which the -t defaults depend on.
bool whole_int(const char *text, int *value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older error
    // would otherwise look like a bad number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // Where long has 64 bits, 3000000000 converts without error and has to be caught by the
    // bounds. They are symmetric, so -2147483648 is refused too.
    if (errno || *end != '\0' || v < -2147483647L || v > 2147483647L)
        return false;
    *value = int(v);
    return true;
}

// Shared ending for bad -n and -t values: message, short usage, and the 2 that the caller passes
// on as exit status.
int number_error(const char *message)
{
    dated_printf(TRK_ERR, "%s", message);
    usage(0);
    return 2;
}

}  // namespace

// Writes to stderr, so help never mixes with the disc list or JSON on stdout. The synopsis is
// printed in either case; the option table and the run time notes follow only when full is
// non-zero.
void usage(int full)
{
    const char *s = get_script_name();
    fprintf(stderr, "Usage:\n      %s -f <filename> -n <n>\n          Reads entries from <filename> and outputs at least "
                    "<n> entry\n\n      %s -f file name [-t testnum[,retries[,ms]] | -n num]\n      %s -p pool|-g GUID "
                    "[-c cachefile]\n      %s -s service [-c cachedir]\n", s, s, s, s);
    if (!full)
        return;
    // Pairs of option and description, printed in this order by the loop below; a new option needs
    // no more than a new row.
    static const char *const options[][2] = {
        {"-a", "Print /serial/<num> pattern for reservation drives."},
        {"-c <cachefile>|<cachedir>", "With -p or -g: the pool cache file to use. With -s: a directory to search for "
                                      "cache files (<dir>/<pool>.cache)."},
        {"-d", "Output devid as well as disk name (format is <disk>:<devid>); overrides -u, so unknown disks are "
               "printed as unknown:<devid>."},
        {"-f <filename>", "Alone or with -t: the file to read, as -p/-g produce it. With -c or -s: the file to write "
                          "the disk information to. -t tests the disks declared in it. Usually "
                          "/opt/VNQ/QZM-5/etc/.res_drives.<service>."},
        {"-g GUID", "Name the pool by GUID instead of -p, for systems with several pools of one name."},
        {"-h", "Print this help text and exit."},
        {"-H <disks>|suggest|suggest-full", "A '#'-separated list of disk names or devids would be treated as "
                                            "heartbeat disks, a leading '-' removing a disk. 'suggest' limits the "
                                            "output to the suggested heartbeat disks; 'suggest-full' prints the full "
                                            "list including them."},
        {"-n number", "The minimum number of disk lines to print; fewer when there are not enough disks, more when "
                      "the number is below what is needed to fence the pool. Default value is -1, meaning output all "
                      "disks."},
        {"-p <poolname>", "The pool by name."},
        {"-P", "Plain text logging (no colours)."},
        {"-s service", "The service; a service can control several pools, whose disks all go into the output."},
        {"-S", "Test the presence of the Farspan disk site map.  Returns 128 when the map is missing or empty, "
               "otherwise 0."},
        {"-t testnum[,retries[,ms]]", "Test every disk declared in the -f file for accessibility; an error only "
                                      "when all of them are inaccessible. testnum -1 tests all. Retries default to "
                                      "the cluster database property DBPROP_SCSI2_RETRY_COUNT, if unset a value of 3 "
                                      "is used. The default delay is 100ms."},
        {"-T", "Detailed trace."},
        {"-u", "No output for disks whose devid conversion failed."},
        {"-v", "Increase debugging level."},
        {"-V", "Print version information and exit."},
    };
    fprintf(stderr, "\nOptions:\n");
    for (const auto &o : options)
        fprintf(stderr, "      %s\n          %s\n\n", o[0], o[1]);
    fprintf(stderr, "***************\nRun time usage:\n***************\n"
                    "[S14res_drives:start] an existing file is checked with \"tallyrack -f <file> -n 1\"; without a "
                    "usable disk it is made again with \"tallyrack -s <service> -f <file>\"; the disks are tested "
                    "with \"tallyrack -P -f <file> -t <n1,n2,n3>\" (PROP_ABORT_UNFENCED_IMPORT TRUE aborts a start "
                    "whose test fails).\n"
                    "[S21res_drives:refresh] writes \"tallyrack -s <service> -f <res_drives>.new\", compares it "
                    "without comment lines, and takes NEW_RES_DRIVES with \"tallyrack -f <file> -n "
                    "[PROP_PGR3_DRIVE_COUNT]\".\n"
                    "[S15_diskgrip] reads the reservation disks with \"tallyrack -f <file> -n -1 -u\".\n");
}

// Refuses combinations that name two sources for the discs and returns 2 for them, otherwise 0. Of
// -f, -s and the pair -p/-g at least one is required. The pair goes with neither of the others,
// while -f together with -s is allowed: there -f names the file to write.
int trk_check_args(tallyrack_hdl_t *hdl)
{
    bool pool = hdl->pool_name || hdl->guid;
    const char *error = nullptr;
    if (hdl->file_name && pool)
        error = "Argument error: -f cannot be used with -p, or -g options";
    else if (!hdl->file_name && !pool && !hdl->service_option)
        error = "Argument error: no file name, pool name or service name given - please specify at least one.";
    else if (hdl->service_option && pool)
        error = "Argument error! -p and -g options cannot be used with -s option!";
    if (error) {
        dated_printf(TRK_ERR, "%s", error);
        usage(0);
        return 2;
    }
    // The -c option has two meanings, and the option loop cannot tell them apart because -s may
    // come after it. With -s the value is moved from cache_file to cache_dir here, if it is a
    // directory; a readable file earns an error message but does not stop the run.
    if (hdl->service_option && hdl->cache_file) {
        int kind = trk_dir_exists(hdl->cache_file);
        if (kind == 1) {
            trk_set_text(&hdl->cache_dir, hdl->cache_file);
        } else if (access(hdl->cache_file, R_OK) == 0) {
            dated_printf(TRK_ERR, "Cachefile must be a directory when using -s option! Continuing without cachefile");
        }
        // Reset in both cases, so that service mode never sees a cache_file.
        trk_set_text(&hdl->cache_file, nullptr);
    }
    return 0;
}

// Turns environment and options into the handle and chooses the mode. Returns 0 to carry on and
// anything else to stop with that status. Some options, such as -h and -S, leave the process from
// inside the loop, so options after them are not looked at.
int trk_process_args(int argc, char **argv, tallyrack_hdl_t *hdl)
{
    // Read before the options so that -s can replace it. service_option stays unset here: the
    // variable supplies a service name but does not by itself select service mode.
    if (const char *svc = getenv("QZM_SERVICE")) {
        trk_set_text(&hdl->service_name, svc);
        trk_set_qzm_service(hdl);
    }
    // The "script" variable lets a calling script appear under its own name in messages; without
    // it the program's own path is used.
    const char *script = getenv("script") ? getenv("script") : argv[0];
    set_script_name(script);
    trk_set_text(&hdl->script_path, script);
    bool hb_option = false;
    int opt;
    opterr = 1;
    // A colon after a letter means that the option takes a value. An unknown letter or a missing
    // value comes back as '?' and ends in the default case.
    while ((opt = getopt(argc, argv, "ac:dDf:g:hjmn:p:r:s:t:uvw:H:LPRSTV")) != -1) {
        switch (opt) {
        case 'a': hdl->serial_pattern = 1; break;
        case 'c': trk_set_text(&hdl->cache_file, optarg); break;
        case 'd': hdl->devid = 1; break;
        case 'D':
            fprintf(stderr, "Geom dump only implemented for FreeBSD\n");
            exit(1);
        case 'f': trk_set_text(&hdl->file_name, optarg); break;
        // Points straight into argv, which lives as long as the process, so this pointer must not
        // be freed.
        case 'g': hdl->guid = optarg; break;
        case 'h':
            usage(1);
            exit(0);
        case 'H':
            if (strcmp(optarg, "suggest") == 0 || strcmp(optarg, "?") == 0) {
                hdl->full_suggestion = 0;
            } else if (strcmp(optarg, "suggest-full") == 0 || strcmp(optarg, "??") == 0) {
                hdl->full_suggestion = 1;
            } else {
                usage(1);
                fprintf(stderr, "\nMissing option to -H, need '%s' or '%s'\n", "suggest", "suggest-full");
                exit(1);
            }
            trk_set_text(&hdl->hb_keyword, optarg);
            hb_option = true;
            break;
        case 'j': hdl->json = 1; break;
        // -L and -R each test the other's flag, so the clash is found in whichever order they are
        // given.
        case 'L':
            if (hdl->remote_only) {
                dated_printf(TRK_ERR, "Argument error! Cannot filter remote and local at the same time.");
                usage(0);
                return 2;
            }
            hdl->local_only = 1;
            break;
        case 'R':
            if (hdl->local_only) {
                dated_printf(TRK_ERR, "Argument error! Cannot filter remote and local at the same time.");
                usage(0);
                return 2;
            }
            hdl->remote_only = 1;
            break;
        case 'm': hdl->sites = 1; break;
        // max_disks holds -1 until a number is given, and that is how -n and -t notice each other.
        // Both reject 0, while a negative number is accepted; -1 keeps the meaning "all discs".
        case 'n': {
            if (hdl->max_disks != -1)
                return number_error("-n and -t flags cannot be used together");
            int v = 0;
            if (!whole_int(optarg, &v))
                return number_error("-n flag must be followed by an int.");
            if (v == 0) {
                dated_printf(TRK_ERR, "max_disks set to 0 - nothing to do. Exiting...");
                return 2;
            }
            hdl->max_disks = v;
            break;
        }
        // Takes up to three numbers separated by commas: how many discs, how many retries, how
        // long a delay in ms. "3,5,200" sets max_disks 3, test_retries 5 and test_delay 200; a
        // plain "3" leaves the last two as they were in the handle.
        case 't': {
            if (hdl->max_disks != -1)
                return number_error("-n and -t flags cannot be used together");
            std::string arg = optarg;
            std::vector<std::string> parts;
            size_t start = 0;
            // Splits at each comma and keeps empty pieces, so "3," yields "3" and an empty text,
            // which whole_int then refuses instead of taking it for a default.
            for (;;) {
                size_t comma = arg.find(',', start);
                parts.push_back(arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            int values[3] = {0, -1, -1};
            if (parts.size() > 3)
                return number_error("-t flag must be followed by an int.");
            // All pieces are checked before the handle is changed, so a bad third number does not
            // leave a half-set test behind.
            for (size_t i = 0; i < parts.size(); i++)
                if (!whole_int(parts[i].c_str(), &values[i]))
                    return number_error("-t flag must be followed by an int.");
            if (values[0] == 0) {
                dated_printf(TRK_ERR, "max_disks set to 0 - nothing to do. Exiting...");
                return 2;
            }
            hdl->test = 1;
            hdl->max_disks = values[0];
            if (parts.size() > 1)
                hdl->test_retries = values[1];
            if (parts.size() > 2)
                hdl->test_delay = values[2];
            break;
        }
        case 'p': trk_set_text(&hdl->pool_name, optarg); break;
        case 'P':
            hdl->plaintext = 1;
            trk_set_plaintext(hdl);
            break;
        case 'r':
            fprintf(stderr, "This option is only available under Linux or BSD.\n");
            exit(0);
        case 's':
            trk_set_text(&hdl->service_name, optarg);
            hdl->service_option = 1;
            trk_set_qzm_service(hdl);
            break;
        case 'S': exit(trk_site_db_check());
        case 'T': trk_set_trace(1); break;
        case 'u': hdl->unknown_suppress = 1; break;
        case 'v': debug++; break;
        // Returns through the normal path instead of calling exit, so tallyrack_main can free the
        // handle.
        case 'V': return trk_print_version(hdl);
        case 'w':
            fprintf(stderr, "-w option not supported on this architecture\n");
            exit(1);
        default:
            dated_printf(TRK_ERR, "Unrecognised argument to %s", get_script_name());
            usage(0);
            return 2;
        }
    }
    if (optind < argc) {
        // words that are no option would be silently lost
        dated_printf(TRK_ERR, "Unrecognised argument to %s", get_script_name());
        usage(0);
        return 2;
    }
    // Has to wait until the loop is done, because it is -v in that loop that raises debug.
    if (debug >= 1) {
        std::string line = "Command: ";
        line += argv[0];
        for (int i = 1; i < argc; i++)
            line += std::string(" ") + argv[i];
        fprintf(stderr, "%s\n", line.c_str());
        dated_printf(TRK_DEBUG, "D0 service name %s%s", hdl->service_name ? "set" : "not set",
                     hdl->service_name ? (hdl->service_option ? " (from -s)" : " (from QZM_SERVICE)") : "");
    }
    // Runs after the loop because the combinations depend on all options, not on their order. A
    // refusal ends the process at once and does not return to tallyrack_main.
    if (int rc = trk_check_args(hdl))
        exit(rc);
    // The order settles overlaps: -s wins over -f, which is then the output file. A -H request
    // counts only together with -p or -g. File mode is what remains, and trk_check_args has made
    // sure that a file name is present by then.
    if (hdl->service_option)
        hdl->mode = TRK_MODE_SERVICE;
    else if (hdl->pool_name || hdl->guid)
        hdl->mode = hb_option ? TRK_MODE_HB : TRK_MODE_POOL;
    else
        hdl->mode = TRK_MODE_FILE;
    return 0;
}

// Runs the program from handle to exit status. The platform init calls come after the options, so
// a run that ends in option handling never starts them; the matching fini calls and the freeing of
// the handle come after the chosen mode has finished.
int tallyrack_main(int argc, char **argv)
{
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    if (hdl == nullptr) {
        dated_printf(TRK_ERR, "Memory exhausted during initialisation!");
        return 2;
    }
    int rc = trk_process_args(argc, argv, hdl);
    if (rc != 0) {
        trk_free_tallyrack_hdl(hdl);
        // Option handling uses 0 for "carry on", so it needs another value for "stop, but
        // successfully": 256 stands for that and becomes exit status 0.
        return rc == 256 ? 0 : rc;
    }
    trk_bsd_init();
    trk_solaris_init();
    trk_linux_init();
    int result = 0;
    switch (hdl->mode) {
    case TRK_MODE_FILE:
        trk_print_mode("FILE");
        result = trk_print_res_drives_from_file(hdl);
        break;
    case TRK_MODE_SERVICE:
        trk_print_mode("SERVICE");
        result = trk_print_res_drives(hdl);
        break;
    case TRK_MODE_POOL:
        trk_print_mode("POOL");
        result = trk_print_pool_disks(hdl, stdout, nullptr, 0);
        fflush(stdout);
        break;
    case TRK_MODE_HB:
        trk_print_mode("HEARTBEAT SUGGESTION");
        result = trk_print_hb_suggestion(hdl);
        break;
    default: break;
    }
    // The result is kept in a local variable, so it remains valid once the handle is gone.
    trk_bsd_fini();
    trk_solaris_fini();
    trk_linux_fini();
    trk_free_tallyrack_hdl(hdl);
    TRK_DBG(1, "exit code %d", result);
    return result;
}
