// The log line writer shared by both tools, with its switches, the
// inspection log, the version output and the small helpers. Every line goes
// to standard error so that standard output carries only results.
#include "trk_types.h"
#include "trk_pool.h"
#include "trk_build_info.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int debug = 0;

namespace {

// The service and script names are copies, so log lines can still carry them after the handle is
// freed. The flags tell a name that was never set from an empty one.
std::string script_name;
bool script_set = false;
std::string service;
bool service_set = false;
int plaintext = 0;
int trace = 0;
// Taken at the first log line and kept, so a child forked after that logs under the same number as
// its parent.
pid_t first_pid = 0;
// Null means that the inspection log is off, and trk_klog() then does nothing.
FILE *klog_stream = nullptr;
pid_t klog_pid = 0;
pid_t klog_ppid = 0;

// Indexed by trk_disk_type, so both must keep the same order, with UNKNOWN last.
const char *const type_words[] = {"DATA", "LOG", "CACHE", "SPARE", "DISK_HB", "EXCLUDE", "UNKNOWN"};

}  // namespace

// Keeps what follows the last slash: "/usr/bin/tool" becomes "tool". A null text leaves the
// earlier name in place.
void set_script_name(const char *text)
{
    if (text == nullptr)
        return;
    const char *slash = strrchr(text, '/');
    script_name = slash ? slash + 1 : text;
    script_set = true;
}

const char *get_script_name(void)
{
    return script_set ? script_name.c_str() : "(unset)";
}

// A null handle or one without a service name clears the stored name, and trk_get_qzm_service()
// then returns null.
void trk_set_qzm_service(const tallyrack_hdl_t *hdl)
{
    service_set = hdl != nullptr && hdl->service_name != nullptr;
    service = service_set ? hdl->service_name : "";
}

// The pointer is good until the next trk_set_qzm_service() call, which may replace the text behind
// it.
const char *trk_get_qzm_service(void)
{
    return service_set ? service.c_str() : nullptr;
}

void trk_set_plaintext(const tallyrack_hdl_t *hdl)
{
    plaintext = hdl != nullptr && hdl->plaintext;
}

int trk_get_plaintext(void)
{
    return plaintext;
}

void trk_set_trace(int on)
{
    trace = on;
}

int trk_get_trace(void)
{
    return trace;
}

// Formats the message first and then puts it into one complete line with process number, time,
// service and script name. The newline is added here, so callers leave it out of their format.
void dated_printf(int level, const char *format, ...)
{
    // Plaintext mode lets any level through, because the level then decides nothing but the
    // TRK_ERROR prefix.
    if ((level < 0 || level > 4) && !plaintext) {
        fprintf(stderr, "dated_printf called with invalid status value: %d\n", level);
        return;
    }
    if (first_pid == 0)
        first_pid = getpid();
    char when[64];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(when, sizeof when, "%b %d %H:%M:%S", &tm_now);
    // Indexed by level for INFO, WARN and ERR; NOTICE and DEBUG lines stay uncoloured.
    static const char *const colours[] = {"\033[2;32m", "\033[3;33m", "\033[0;31m"};
    const char *colour = "", *reset = "";
    if (!plaintext && level >= 0 && level <= 2) {
        colour = colours[level];
        reset = "\033[0m";
    }
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    // After a failure the content of text is undefined, so it is set to null: the line is then
    // written with an empty message and free() gets a valid argument.
    if (vasprintf(&text, format, ap) < 0)
        text = nullptr;
    va_end(ap);
    // one write per line, so lines of concurrent runs do not interleave
    char *line = nullptr;
    int n = asprintf(&line, "[%d %s] [%s %s] %s%s%s%s\n", (int)first_pid, when,
                     service_set ? service.c_str() : "unknown_service",
                     script_set ? script_name.c_str() : "unknown_binary", colour, level == TRK_ERR ? "TRK_ERROR " : "",
                     text ? text : "", reset);
    if (n > 0) {
        fputs(line, stderr);
        fflush(stderr);
    }
    free(line);
    free(text);
}

// The inspection log is switched on by the mere existence of the zlog-on file. Each process writes
// its own file, named by its process number, and until this has run trk_klog() drops its lines.
void trk_klog_init(void)
{
    struct stat st;
    if (stat("/opt/VNQ/QZM-5/log/zlog-on", &st) != 0)
        return;
    std::string dir = "/opt/VNQ/QZM-5/log/GW";
    // An existing directory is the normal case. After any other failure the log file goes into the
    // parent directory instead.
    if (mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
        fprintf(stderr, "Failed to create klog directory: %s\n", strerror(errno));
        dir = "/opt/VNQ/QZM-5/log";
    }
    std::string path = dir + "/gw-log." + std::to_string(getpid());
    klog_stream = fopen(path.c_str(), "w");
    if (klog_stream == nullptr) {
        fprintf(stderr, "Failed to open klog file [%s]: %s\n", path.c_str(), strerror(errno));
        return;
    }
    klog_pid = getpid();
    klog_ppid = getppid();
    fputs("Starting inspection\n", klog_stream);
}

// Unlike dated_printf(), this adds no newline, so the format must bring its own. Each call is
// flushed so that the lines up to an abrupt end are in the file.
void trk_klog(const char *format, ...)
{
    if (klog_stream == nullptr)
        return;
    char when[64];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(when, sizeof when, "%b %d %H:%M:%S", &tm_now);
    fprintf(klog_stream, "[%d=>%d %s] ", (int)klog_ppid, (int)klog_pid, when);
    va_list ap;
    va_start(ap, format);
    vfprintf(klog_stream, format, ap);
    va_end(ap);
    fflush(klog_stream);
}

void trk_klog_fini(void)
{
    if (klog_stream == nullptr)
        return;
    fputs("Finishing inspection\n", klog_stream);
    fflush(klog_stream);
    fclose(klog_stream);
    // Makes a second call harmless and turns later trk_klog() calls into no-ops.
    klog_stream = nullptr;
}

int trk_print_version(tallyrack_hdl_t *hdl)
{
    int major = 0, minor = 0;
    const char *kernel = trk_zfs_version(&major, &minor);
    // Judged by the kernel module's major and minor number alone: 2.1 gives OK, 2.2 gives FAIL,
    // and a version that could not be read gives Unknown.
    const char *compat = kernel == nullptr ? "Unknown" : (major == 2 && minor == 1) ? "OK" : "FAIL";
    std::string kernel_text = kernel ? std::string(kernel) + " (" + std::to_string(major) + "." +
                                           std::to_string(minor) + ")"
                                     : "unknown";
    // keys, labels and values run in parallel, and both loops count to 8. A new entry needs all
    // three arrays and both loops changed.
    const char *keys[] = {"Version", "VCS-ID", "ZFS-Build-Version", "ZFS-Kernel-Version", "ZFS-Search-Import",
                          "ZFS-Compatibility", "Built-On", "Build-Date"};
    const char *labels[] = {"Version:", "VCS ID:", "ZFS Build Version:", "ZFS Kernel Version:", "ZFS Search Import:",
                            "ZFS-Compatibility:", "Built on:", "Build date:"};
    const std::string values[] = {TRK_VERSION, TRK_VCS_ID, "2.1.1", kernel_text, TRK_SEARCH_IMPORT_VERSION,
                                  compat, TRK_BUILT_ON, TRK_BUILD_DATE};
    if (hdl != nullptr && hdl->json) {
        printf("{\n");
        for (int i = 0; i < 8; i++) {
            std::string key = std::string("\"") + keys[i] + "\":";
            printf("  %-22s \"%s\"%s\n", key.c_str(), trk_json_escape(values[i].c_str()), i < 7 ? "," : "");
        }
        printf("}\n");
    } else {
        for (int i = 0; i < 8; i++)
            printf("%-21s%s\n", labels[i], values[i].c_str());
        printf("\n");
    }
    fflush(stdout);
    return 256;
}

void trk_print_mode(const char *text)
{
    std::string stars(74, '*');
    TRK_DBG(1, "D0 %s", stars.c_str());
    TRK_DBG(1, "D0 * DISK LIST MODE: %s", text);
    TRK_DBG(1, "D0 %s", stars.c_str());
}

const char *trk_get_disk_type_str(int code)
{
    return code >= 0 && code <= 6 ? type_words[code] : type_words[6];
}

// The search leaves out the last word, so "UNKNOWN", a null text and any unlisted word all end at
// TRK_UNKNOWN. The comparison is case-sensitive.
int trk_get_disk_type(const char *text)
{
    if (text != nullptr)
        for (int i = 0; i < 6; i++)
            if (strcmp(text, type_words[i]) == 0)
                return i;
    return TRK_UNKNOWN;
}

// On success the entries of second belong to *list and must not be freed separately. On 0 both
// lists are unchanged and the caller still owns second.
int trk_tallyrack_extend(disk_t **list, disk_t *second)
{
    if (second == nullptr)
        return 1;
    if (*list == nullptr) {
        *list = second;
        return 1;
    }
    // Compares addresses, not names. Joining a record that is already in the list would close a
    // ring, and every later walk would run forever.
    for (disk_t *s = second; s; s = s->next)
        for (disk_t *f = *list; f; f = f->next)
            if (s == f) {
                dated_printf(TRK_ERR, "Detected duplicate disk while extending list: [%s]", s->vdev_name);
                return 0;
            }
    disk_t *tail = *list;
    while (tail->next)
        tail = tail->next;
    tail->next = second;
    return 1;
}

// Returns 0 when nothing is there, 1 for a directory, and 2 for anything else, including a path
// that could not be tested.
int trk_dir_exists(const char *path)
{
    struct stat st;
    errno = 0;
    if (stat(path, &st) == 0)
        return S_ISDIR(st.st_mode) ? 1 : 2;
    if (errno == ENOENT || errno == 0)
        return 0;
    dated_printf(TRK_ERR, "Error while testing directory %s: %s", path, strerror(errno));
    return 2;
}

// Reads the whole file into memory; the caller frees the result. Null means that the file could
// not be opened or the final copy failed.
char *trk_tail(const char *path, int n)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        printf("Failed to open file\n");
        return nullptr;
    }
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t cap = 0;
    // getline() reuses and grows one buffer, so each line is copied into the vector and the buffer
    // is freed once after the loop.
    while (getline(&line, &cap, f) >= 0)
        lines.push_back(line);
    free(line);
    fclose(f);
    std::string out;
    // With 5 lines, n = 2 starts at index 3, while n = 5 or more starts at 0 and returns
    // everything. An n below 1 gives an empty text, not null.
    size_t first = n >= 1 && size_t(n) < lines.size() ? lines.size() - size_t(n) : 0;
    if (n < 1)
        first = lines.size();
    for (size_t i = first; i < lines.size(); i++)
        out += lines[i];
    return strdup(out.c_str());
}

// Matches "C", one or two digits and "_NONE": "C1_NONE" has 7 characters and "C12_NONE" has 8,
// hence the two lengths.
int trk_service_name_is_dummy(const tallyrack_hdl_t *hdl)
{
    if (hdl == nullptr || hdl->service_name == nullptr)
        return 0;
    const char *s = hdl->service_name;
    size_t len = strlen(s);
    if ((len != 7 && len != 8) || s[0] != 'C')
        return 0;
    size_t i = 1;
    while (s[i] >= '0' && s[i] <= '9')
        i++;
    return i > 1 && strcmp(s + i, "_NONE") == 0;
}

// Matches texts that begin like "id1,sd@", with exactly one digit. The length test comes first so
// that the indexed characters exist.
int trk_is_solaris_devid_prefix(const char *text)
{
    return text != nullptr && strlen(text) > 6 && text[0] == 'i' && text[1] == 'd' && text[2] >= '0' &&
           text[2] <= '9' && strncmp(text + 3, ",sd@", 4) == 0;
}

// Looks at the last dash only and cuts in place: "ata-X-part1" becomes "ata-X", while "ata-X-1"
// stays as it is.
void tkr_remove_part_suffix(char *text)
{
    if (text == nullptr)
        return;
    char *dash = strrchr(text, '-');
    if (dash != nullptr && strncmp(dash, "-part", 5) == 0)
        *dash = '\0';
}

void trk_bsd_init(void) {}
void trk_solaris_init(void) {}
void trk_linux_init(void) {}
void trk_bsd_fini(void) {}
void trk_solaris_fini(void) {}
void trk_linux_fini(void) {}
