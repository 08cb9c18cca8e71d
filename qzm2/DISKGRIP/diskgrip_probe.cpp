// Plain SCSI probes of a drive (INQUIRY, TEST UNIT READY, the serial-number
// page, block sizes) and the firmware lists that say which drives cannot be
// trusted with failfast (blacklist) or with persistent reservations at all
// (toxic list). The lists are read once at start; the engine compares every
// drive with them before each command.
#include "diskgrip.h"
#include "diskgrip_probe.h"
#include "uscsi_inquiry80.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Indexed directly by the device type from INQUIRY, 0 to 17, so the order is fixed. The two
// Unknown entries hold places 10 and 11; without them Array Controller and all after it would be
// misnamed.
const char *const device_type_names[] = {
    "Direct Access",     "Sequential Access", "Printer",          "Processor",
    "Write-Once/Read-Many", "Read-Only Direct Access", "Scanner", "Optical",
    "Changer",           "Communications",    "Unknown-0A",       "Unknown-0B",
    "Array Controller",  "Enclosure-Services", "Simplified-Direct-Access", "Optical-Card",
    "Bridge",            "Object-Storage",
};

const char *diskgrip_device_type_name(int type)
{
    // The type field has five bits and can reach 31, while the table ends at 17, so 18 to 31 come
    // out as "Unknown".
    if (type < 0 || type >= (int)(sizeof device_type_names / sizeof device_type_names[0]))
        return "Unknown";
    return device_type_names[type];
}

void diskgrip_decode_inquiry(const unsigned char *reply, size_t received, inquiry_fields_t *fields)
{
    memset(fields, 0, sizeof *fields);
    // A drive may send less than asked. The zeroed copy lets the fixed offsets be read regardless:
    // a reply of 36 bytes fills everything up to the revision and leaves the serial as zero bytes.
    unsigned char data[48] = {};
    memcpy(data, reply, received < sizeof data ? received : sizeof data);
    // The low five bits are the device type and the upper three are a qualifier, so 0x6d gives
    // 0x0d, Enclosure-Services.
    fields->device_type = received > 0 ? (data[0] & 0x1f) : 0;
    // The fields are copied at full width with no terminator of their own, so users must give the
    // width when printing or comparing them.
    memcpy(fields->vendor, data + 8, 8);
    memcpy(fields->product, data + 16, 16);
    memcpy(fields->revision, data + 32, 4);
    memcpy(fields->serial, data + 36, 12);
}

namespace {

// Serves both as the size of the reply buffer and as the length byte of the command. It travels in
// a single byte, so it must not exceed 255.
const size_t inquiry_length = 132;

}  // namespace

int diskgrip_uscsi_inquiry(options_t *opts)
{
    // Works in one of two ways: it either checks the drive against the firmware lists or shows its
    // identity. Each path returns 1, so the effect of the list check is found in the drive's flags
    // and in check_return_code, not in the result.
    disk_device_t *drive = opts->current_device;
    const char cdb[6] = {0x12, 0, 0, 0, (char)inquiry_length, 0};
    unsigned char reply[inquiry_length] = {};
    size_t received = 0;
    if (uscsi_read_command(drive->fd, cdb, reply, sizeof reply, &received, nullptr) != 0) {
        diskgrip_log(2, "SCSI Inquiry failed (can safely be ignored): %s\n", strerror(errno));
        return 1;
    }
    inquiry_fields_t f;
    diskgrip_decode_inquiry(reply, received, &f);
    if (opts->uscsi_test_drive_against_bad_vendor) {
        DG_DEBUG(1, "Checking blacklist, failfast unsupported = %d\n", drive->failfast_is_unsupported);
        // The toxic list goes first. A match there already marks failfast as unsupported, so the
        // blacklist is searched only when the toxic list had no match.
        if (!diskgrip_blacklist_lookup(opts, f.vendor, f.product, f.revision, opts->firmware_toxic_head, B_TRUE))
            diskgrip_blacklist_lookup(opts, f.vendor, f.product, f.revision, opts->firmware_blacklist_head,
                                      B_FALSE);
        return 1;
    }
    const char *type = diskgrip_device_type_name(f.device_type);
    if (diskgrip_get_debug_level() < 1) {
        diskgrip_log(1, "%s - Vendor '%.*s', Product id '%.*s', Revision '%.*s', Serial '%.*s', Type '%s'\n",
                     drive->path, 8, f.vendor, 16, f.product, 4, f.revision, 12, f.serial, type);
    } else {
        DG_DEBUG(1, "[USCSI INFO] Device path: %s\n", drive->path);
        DG_DEBUG(1, "[USCSI INFO] Vendor  id:  %.*s\n", 8, f.vendor);
        DG_DEBUG(1, "[USCSI INFO] Product id:  %.*s\n", 16, f.product);
        DG_DEBUG(1, "[USCSI INFO] Revision:    %.*s\n", 4, f.revision);
        DG_DEBUG(1, "[USCSI INFO] Serial no:   %.*s\n", 12, f.serial);
        DG_DEBUG(1, "[USCSI INFO] Device type: %s\n", type);
    }
    return 1;
}

int diskgrip_uscsi_test_unit_ready(int attempts, options_t *opts)
{
    static const struct {
        int status;
        const char *line;
    } lines[] = {
        {0x00, "%s: TUR status OK.\n"},
        {0x02, "%s: TUR check status.\n"},
        {0x04, "%s: TUR status met.\n"},
        {0x08, "%s: TUR status busy.\n"},
        {0x10, "%s: TUR status intermediate.\n"},
        {0x14, "%s: TUR status intermediate met.\n"},
        {0x18, "%s: TUR drive not OK for FAILFAST (reservation conflict).\n"},
        {0x20, "%s: TUR status SCSI2.\n"},
        {0x22, "%s: TUR status terminated.\n"},
        {0x28, "%s: TUR status qfull.\n"},
        {0x30, "%s: TUR status aca active.\n"},
        {0x40, "%s: TUR status task abort.\n"},
    };
    disk_device_t *drive = opts->current_device;
    // The number of attempts is how many times in a row the drive must answer well, not a number
    // of retries: a good answer leads to the next command, and the first bad one ends the test
    // with 1. None asked for counts as passed.
    if (attempts <= 0)
        return 0;
    // An all-zero command is TEST UNIT READY. It transfers no data, hence the null buffer of
    // length 0 below.
    const char cdb[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < attempts; ++i) {
        int status = 0;
        if (uscsi_read_command(drive->fd, cdb, nullptr, 0, nullptr, &status) == 0)
            continue;
        status &= 0xff;
        const char *line = nullptr;
        for (const auto &l : lines)
            if (l.status == status)
                line = l.line;
        if (line == nullptr) {
            diskgrip_log(2, "%s: TUR failed with status - %X\n", drive->path, status);
        } else {
            // The table text is itself the format, so each line in the table must contain exactly
            // one %s for the path.
            diskgrip_log(2, line, drive->path);
        }
        // A conflict shows that the drive answers with 0x18 where a ready status was wanted.
        // Failfast is ruled out for this drive, and check_return_code is set as it is for a
        // firmware match.
        if (status == STATUS_RESERVATION_CONFLICT) {
            drive->failfast_is_unsupported = B_TRUE;
            opts->check_return_code = 1;
        }
        return 1;
    }
    if (!opts->quiet)
        diskgrip_log(1, "%s: TUR drive tested OK for FAILFAST.\n", drive->path);
    return 0;
}

int diskgrip_uscsi_inquiry_chassis(options_t *opts)
{
    char serial[96];
    // Holds the room in the buffer before the call and is used as the length of the serial number
    // after it. The text is therefore written by length and not printed as a string.
    size_t size = sizeof serial;
    int type = uscsi_inquiry80(serial, &size, opts->current_device->fd);
    if (type < 0) {
        diskgrip_log(2, "SCSI Chassis Inquiry failed: %s\n", strerror(errno));
        return 0;
    }
    printf("Device type: 0x%02X : %s\n", type, diskgrip_device_type_name(type));
    printf("Serial number: ");
    fwrite(serial, 1, size, stdout);
    printf("\n\n");
    fflush(stdout);
    return 0;
}

int diskgrip_dkiocgmediainfoext_info(options_t *opts, struct dk_minfo_ext *info)
{
    memset(info, 0, sizeof *info);
    if (mhd_ioctl(opts->current_device->fd, DKIOCGMEDIAINFOEXT, info) != 0) {
        // Cleared a second time because a failed request may have filled part of it; with a return
        // of 2 the caller finds only zeros.
        memset(info, 0, sizeof *info);
        return 2;
    }
    return 0;
}

// ---- firmware lists ----

char *diskgrip_firmware_strdup(const char *text, int width)
{
    // Brings list entries to the form drives use, padded with blanks to a fixed width: "ABC" at
    // width 8 becomes "ABC" and five blanks, and longer text is cut. Without the padding, a
    // full-width comparison would meet the terminator where the drive has a blank.
    char *out = static_cast<char *>(malloc(width + 1));
    if (out == nullptr)
        return nullptr;
    memset(out, ' ', width);
    out[width] = '\0';
    size_t n = strlen(text);
    memcpy(out, text, n < (size_t)width ? n : (size_t)width);
    return out;
}

new_firmware_t *diskgrip_new_firmware_node(const char *vendor, const char *product, const char *revision,
                                           const char *file)
{
    // The node owns its four strings, which free_list releases. calloc also leaves next null,
    // which the append relies on. Lack of memory ends the run, so callers get a complete node.
    new_firmware_t *node = static_cast<new_firmware_t *>(calloc(1, sizeof *node));
    if (node == nullptr) {
        diskgrip_log(2, "Out of memory for blacklist firmware structure!\n");
        exit(e_nomem);
    }
    node->vendor = diskgrip_firmware_strdup(vendor, 8);
    node->product = diskgrip_firmware_strdup(product, 16);
    node->revision = diskgrip_firmware_strdup(revision, 4);
    if (node->vendor == nullptr || node->product == nullptr || node->revision == nullptr) {
        diskgrip_log(2, "Out of memory for blacklist firmware entry!\n");
        exit(e_nomem);
    }
    node->location = strdup(file);
    if (node->location == nullptr)
        exit(e_nomem);
    return node;
}

void diskgrip_append_to_firmware_tree(options_t *, new_firmware_t **list, const char *vendor, const char *product,
                                      const char *revision, const char *file)
{
    new_firmware_t *node = diskgrip_new_firmware_node(vendor, product, revision, file);
    // Walks the links themselves and not the nodes, so an empty list needs no special case. Adding
    // at the end keeps the order of the files, and the lookup takes the first match.
    while (*list != nullptr)
        list = &(*list)->next;
    *list = node;
}

int diskgrip_readline(FILE *stream, char *buffer, int size, int line, const char *file)
{
    // Returns the length without the newline, so a blank line gives 0 and only the end of the file
    // gives a negative value. A short last line without a newline is still delivered; the call
    // after it returns -1.
    int n = 0;
    int c = EOF;
    while (n < size - 1) {
        c = getc(stream);
        if (c == EOF || c == '\n')
            break;
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    // With a buffer of 200, a line of 199 or more characters ends up here. The rest is read and
    // dropped, so that the next call starts on a new line and does not take the tail for an entry.
    if (n == size - 1) {
        diskgrip_log(2, "Warning - ridiculously long line in blacklist file '%s' at line %d, character %d\n", file,
                     line, size - 1);
        do
            c = getc(stream);
        while (c != EOF && c != '\n');
        return c == EOF ? -1 : n;
    }
    if (c == EOF && n == 0)
        return -1;
    return n;
}

int diskgrip_parse_firmware_line(char *line, int line_number, char **vendor, char **product, char **revision)
{
    // Blank lines and lines starting with # return 0 without a message, as do the malformed ones
    // below with one. The caller treats both alike and skips the line.
    if (line[0] == '\0' || line[0] == '#')
        return 0;
    // The line is cut up in place, and the three results point into it, so they last only until
    // the buffer is reused. strtok_r treats neighbouring separators as one: "ABC::1.0" gives
    // vendor ABC and product 1.0, and is rejected for want of a revision.
    char *save = nullptr;
    *vendor = strtok_r(line, ":", &save);
    if (*vendor == nullptr) {
        diskgrip_log(2, "Missing separator '%s' after vendor in firmware table line %d\n", ":", line_number);
        return 0;
    }
    *product = strtok_r(nullptr, ":", &save);
    if (*product == nullptr) {
        diskgrip_log(2, "Missing separator '%s' after product in firmware table line %d\n", ":", line_number);
        return 0;
    }
    *revision = strtok_r(nullptr, ":", &save);
    if (*revision == nullptr) {
        diskgrip_log(2, "Missing revision after product in firmware table line %d\n", line_number);
        return 0;
    }
    return 1;
}

void diskgrip_load_ondisk_tables(options_t *opts, new_firmware_t **list, const char *file, int inbuilt,
                                 const char *title)
{
    const int buffer_size = 200;
    char *buffer = static_cast<char *>(malloc(buffer_size));
    if (buffer == nullptr) {
        diskgrip_log(2, "error: not enough memory for file buffer.\n");
        exit(e_nomem);
    }
    FILE *in = fopen(file, "r");
    // A table that cannot be opened is the normal case of a site without one, so it is mentioned
    // only in the debug output and the list stays as it was.
    if (in == nullptr) {
        DG_DEBUG(1, "%s loaded %d in-built, no external table in use (%s).\n", title, inbuilt, file);
        free(buffer);
        return;
    }
    DG_DEBUG(1, "opened [%s]\n", file);
    int line = 1, entries = 0;
    // The line number advances in the loop header, so skipped lines count as well and the warnings
    // name the real line of the file.
    for (; diskgrip_readline(in, buffer, buffer_size, line, file) >= 0; ++line) {
        DG_DEBUG(2, "read [%s]\n", buffer);
        char *vendor, *product, *revision;
        if (!diskgrip_parse_firmware_line(buffer, line, &vendor, &product, &revision))
            continue;
        DG_DEBUG(2, "got list %s:%s:%s\n", vendor, product, revision);
        // Copies the three fields and the file name into the node, so the buffer can take the next
        // line.
        diskgrip_append_to_firmware_tree(opts, list, vendor, product, revision, file);
        ++entries;
    }
    fclose(in);
    free(buffer);
    if (!opts->quiet)
        diskgrip_log(1, "%s loaded %d in-built and %d from '%s'.\n", title, inbuilt, entries, file);
}

void diskgrip_initialise_blacklist(options_t *opts)
{
    char path[4096];
    // The order here is the order of the entries in each list, and so decides which of several
    // matching entries is reported. Entries are appended to what is already there; a second call
    // without diskgrip_fini_blacklist in between would double them.
    const struct {
        bool toxic;
        const char *file;
        bool in_etc;
        const char *title;
    } files[] = {
        {false, ".SCSI_reserve_blacklist", true, "System supplied blacklist table (failfast)"},
        {false, ".PGR3_blacklist", true, "Failfast blacklist"},
        {false, "/etc/PGR3.blacklist", false, "Failfast blacklist in /etc"},
        {true, ".SCSI_reserve_toxic", true, "System supplied blacklist table (PGR3)"},
        {true, ".PGR3_toxic", true, "PGR3 blacklist"},
        {true, "/etc/PGR3.toxic", false, "PGR3 blacklist in /etc"},
    };
    for (const auto &f : files) {
        // The one path buffer is reused for each file. That is possible because every entry keeps
        // its own copy of the file name.
        const char *file = f.in_etc ? diskgrip_etc_path(opts, f.file, path, sizeof path) : f.file;
        diskgrip_load_ondisk_tables(opts, f.toxic ? &opts->firmware_toxic_head : &opts->firmware_blacklist_head,
                                    file, 0, f.title);
    }
}

static bool field_matches(const char *drive, const char *entry, size_t width)
{
    // A leading * accepts any value, and whatever follows it is ignored. Elsewhere a * is an
    // ordinary character. Entries are padded, so the whole field must agree apart from case: an
    // entry "AB" does not match a drive that reports "ABC".
    return entry[0] == '*' || strncasecmp(drive, entry, width) == 0;
}

int diskgrip_blacklist_lookup(options_t *opts, const char *vendor, const char *product, const char *revision,
                              new_firmware_t *list, boolean_t is_toxic_list)
{
    disk_device_t *drive = opts->current_device;
    DG_DEBUG(1, "Looking up device %s in the device blacklist with is_toxic_list set to %d\n", drive->path,
             is_toxic_list);
    for (new_firmware_t *e = list; e != nullptr; e = e->next) {
        // All three fields must match. The first entry that does ends the search, so later entries
        // for the same drive have no effect.
        if (!field_matches(vendor, e->vendor, 8) || !field_matches(product, e->product, 16) ||
            !field_matches(revision, e->revision, 4))
            continue;
        // Under use_scsi2 the match stays silent and does not mark the drive as toxic, because the
        // toxic list concerns PGR3. Failfast is still turned off below in either case.
        if (!opts->use_scsi2) {
            if (is_toxic_list) {
                diskgrip_log(2,
                             "%s: Located toxic vendor/product/revision firmware [%.*s/%.*s/%.*s] to "
                             "[%.*s/%.*s/%.*s] skipping PGR3 RESERVE/FAILFAST operations on this drive.\n",
                             drive->path, 8, vendor, 16, product, 4, revision, 8, e->vendor, 16, e->product, 4,
                             e->revision);
                drive->toxic_drive = B_TRUE;
            } else {
                diskgrip_log(2,
                             "%s: Located unsupported vendor/product/revision firmware [%.*s/%.*s/%.*s] to "
                             "[%.*s/%.*s/%.*s] skipping FAILFAST on this drive when using PGR3.\n",
                             drive->path, 8, vendor, 16, product, 4, revision, 8, e->vendor, 16, e->product, 4,
                             e->revision);
            }
        }
        // Common to both lists, which is why the INQUIRY check can leave out the blacklist after a
        // toxic match.
        drive->failfast_is_unsupported = B_TRUE;
        opts->check_return_code = 1;
        return 1;
    }
    return 0;
}

void diskgrip_show_firmware_blacklist_table(const char *title1, const char *title2, options_t *, new_firmware_t *list)
{
    diskgrip_log(1, "\n");
    diskgrip_log(1, "%s\n", title1);
    if (title2 != nullptr)
        diskgrip_log(1, "%s\n", title2);
    diskgrip_log(1, "\n");
    for (new_firmware_t *e = list; e != nullptr; e = e->next)
        diskgrip_log(1, "   [%s] [%s] [%s] - from '%s'\n", e->vendor, e->product, e->revision, e->location);
}

static void free_list(new_firmware_t *list)
{
    while (list != nullptr) {
        // Fetched before the node is freed, since the link lives inside it.
        new_firmware_t *next = list->next;
        free(list->vendor);
        free(list->product);
        free(list->revision);
        free(list->location);
        free(list);
        list = next;
    }
}

void diskgrip_fini_blacklist(options_t *opts)
{
    free_list(opts->firmware_blacklist_head);
    free_list(opts->firmware_toxic_head);
    // With both heads null, a later lookup finds nothing instead of touching freed nodes, and the
    // lists can be loaded anew.
    opts->firmware_blacklist_head = opts->firmware_toxic_head = nullptr;
}
