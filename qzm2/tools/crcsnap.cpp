// crcsnap: CRC-16 of files, a snapshot file of them, and a check of files
// against a snapshot, so scripts can tell whether configuration changed.
#include "qzmlib/crc16.h"
#include "qzmlib/durable.h"
#include "qzmlib/regular_file.h"
#include "tool_parsers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

void help(const char *program)
{
    fprintf(stderr,
            "\nUsage:\n"
            "  %s [-p <filename>] [-c <filename>] [-h] [-t] <file list>\n"
            "  -p <filename> - populate <filename> with files and CRC's\n"
            "  -c <filename> - check contents of <filename> for changes\n"
            "  -h            - print help\n"
            "  -t            - include time stamp in output\n"
            "Without -p or -c, prints each file of the list with its CRC.\n"
            "With -p, writes each file of the list with its CRC into <filename>;\n"
            "  standard input is not read, so give a list kept in a file as a\n"
            "  command substitution: %s -p snapshot $(cat list)\n"
            "With -c, recomputes the CRC of every file in <filename> and prints\n"
            "  the files that differ on standard output.\n"
            "Options stand before the file list, each at most once; \"--\" ends\n"
            "  them, for a list whose first file begins with '-'.\n\n",
            program, program);
}

// The CRC of a whole file; false (*why set) when it cannot be read. Only a
// regular file is read: a fifo would hold the run, a device never end.
bool file_crc(const char *path, uint16_t *crc, std::string *why)
{
    FILE *f = open_regular_file(path, true, why);
    if (f == nullptr)
        return false;
    *crc = crc_file(f);
    bool ok = !ferror(f);
    int error = errno;
    fclose(f);
    if (!ok)
        *why = strerror(error != 0 ? error : EIO);
    return ok;
}

int check(const char *snapshot_name, FILE *snapshot)
{
    int status = 0;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, snapshot) > 0) {
        unsigned stored = 0;
        std::string path;
        if (!crcsnap_entry(line, &stored, &path)) {
            line[strcspn(line, "\n")] = '\0';
            fprintf(stderr, "Skipping malformed line in %s: %s\n", snapshot_name, line);
            status = 1;
            continue;
        }
        uint16_t now;
        std::string why;
        if (!file_crc(path.c_str(), &now, &why)) {
            fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
            status = 1;
            continue;
        }
        if (now != stored)
            printf("File %s differs, original CRC %04x vs. CRC now %04x\n", path.c_str(), stored, now);
    }
    free(line);
    return status;
}

// The snapshot file of -p, opened (made when missing, not yet emptied):
// -1 (the reason printed) when it cannot be opened or is one of the files to
// list: emptied first, it would be stored with the CRC of an empty file and
// reported as changed by every later check. Nothing is created then.
// *made tells whether this run made it.
int open_snapshot(const char *name, char *const *files, int count, bool *made)
{
    struct stat before;
    *made = stat(name, &before) != 0;
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        perror(name);
        return -1;
    }
    struct stat own;
    if (fstat(fd, &own) != 0) {
        perror(name);
        close(fd);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        struct stat listed;
        if (stat(files[i], &listed) == 0 && listed.st_dev == own.st_dev && listed.st_ino == own.st_ino) {
            fprintf(stderr, "The snapshot file is also listed: %s\n", files[i]);
            close(fd);
            if (*made)
                unlink(name);
            return -1;
        }
    }
    return fd;
}

// The new snapshot of -p is written beside the old one (beside the file a
// link names, when the name is a link) and renamed over it only once it is
// whole: a write that fails (a full disc, a size limit) leaves the old one
// as it was, never an empty or cut one that every later check would pass.
// A snapshot that is no regular file (a device) is written as it stands.
struct Replacement {
    FILE *out = nullptr;
    std::string temporary, target;  // both empty when written as it stands
};

// Takes over `fd` (the opened snapshot); false (the reason printed) when
// the new snapshot cannot be begun.
bool begin_snapshot(int fd, const char *name, Replacement *r)
{
    struct stat own;
    if (fstat(fd, &own) != 0) {
        perror(name);
        close(fd);
        return false;
    }
    if (!S_ISREG(own.st_mode)) {
        if ((r->out = fdopen(fd, "w")) == nullptr) {
            perror(name);
            close(fd);
            return false;
        }
        return true;
    }
    char *real = realpath(name, nullptr);
    if (real == nullptr) {
        perror(name);
        close(fd);
        return false;
    }
    std::string target = real;
    free(real);
    std::vector<char> pattern(target.begin(), target.end());
    for (char c : std::string(".XXXXXX"))
        pattern.push_back(c);
    pattern.push_back('\0');
    int written = mkstemp(pattern.data());
    if (written < 0 && (errno == EACCES || errno == EPERM)) {
        // A folder that takes no new file: the snapshot is rewritten where
        // it stands, as the only way left.
        if (ftruncate(fd, 0) != 0 || (r->out = fdopen(fd, "w")) == nullptr) {
            perror(name);
            close(fd);
            return false;
        }
        return true;
    }
    close(fd);
    if (written < 0) {
        perror(name);
        return false;
    }
    r->target = target;
    r->temporary = pattern.data();
    // The old snapshot's mode and owner go over to the new one (another
    // user's file becomes this user's when only root may give it away).
    if (fchmod(written, own.st_mode & 07777) != 0 || (fchown(written, own.st_uid, own.st_gid) != 0 && errno != EPERM) ||
        (r->out = fdopen(written, "w")) == nullptr) {
        perror(name);
        close(written);
        unlink(r->temporary.c_str());
        return false;
    }
    return true;
}

// 0 once the new snapshot stands whole in its place; 1 (the reason
// printed) otherwise, with the old one as it was and one this run made
// removed.
int finish_snapshot(Replacement &r, const char *name, bool made)
{
    bool ok = fflush(r.out) == 0 && !ferror(r.out) && (r.temporary.empty() || fsync(fileno(r.out)) == 0);
    int error = errno;
    if (fclose(r.out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && !r.temporary.empty() && rename(r.temporary.c_str(), r.target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (ok) {
        if (!r.temporary.empty())
            sync_directory_of(r.target.c_str());
        return 0;
    }
    if (!r.temporary.empty()) {
        unlink(r.temporary.c_str());
        if (made)
            unlink(r.target.c_str());
    }
    fprintf(stderr, "%s: %s\n", name, strerror(error != 0 ? error : EIO));
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *populate = nullptr, *check_name = nullptr;
    bool stamp = false;
    // Options stand before the files (or end at "--"): a file whose name
    // begins with '-' behind them is a file, never an option that drops
    // it or redirects the snapshot. An unknown or repeated option is a
    // mistake (a second -p, say, from a file named "-pname" that a
    // wildcard put in front) and is refused before anything is written.
    opterr = 0;
    bool seen[UCHAR_MAX + 1] = {};
    int c;
    while ((c = getopt(argc, argv, "+:c:htp:")) != -1) {
        if (c == '?' || c == ':') {
            if (c == ':')
                fprintf(stderr, "Missing value for option -%c\n", optopt);
            else
                fprintf(stderr, "Unknown option -%c\n", isprint(optopt) ? optopt : '?');
            help(argv[0]);
            return 1;
        }
        if (seen[static_cast<unsigned char>(c)]) {
            fprintf(stderr, "Option -%c given more than once\n", c);
            return 1;
        }
        seen[static_cast<unsigned char>(c)] = true;
        switch (c) {
        case 'c':
            check_name = optarg;
            break;
        case 'p':
            populate = optarg;
            break;
        case 't':
            stamp = true;
            break;
        case 'h':
            help(argv[0]);
            return 0;
        }
    }
    if (populate != nullptr && check_name != nullptr) {
        fprintf(stderr, "Cannot use -c and -p options together\n");
        return 1;
    }
    // The file list starts where the option parser stopped, however the
    // options were spelt (-pfile, -tp file, --).
    const int position = optind;
    if (populate != nullptr) {
        // A path the snapshot line cannot hold would come back from -c as a
        // malformed line or another file: refused before the snapshot is
        // touched.
        for (int i = position; i < argc; ++i)
            if (!crcsnap_path_fits(argv[i])) {
                fprintf(stderr, "Cannot store path in a snapshot (blank or line break in it): \"%s\"\n", argv[i]);
                return 1;
            }
    }
    // With -p every listed file is read before the snapshot is emptied: a
    // file that cannot be read refuses the run and leaves the snapshot as it
    // was (or makes none), instead of a snapshot without that file, which
    // every later check would pass.
    FILE *snapshot = nullptr;
    std::vector<uint16_t> crcs;
    Replacement replacement;
    bool made = false;
    if (populate != nullptr) {
        int fd = open_snapshot(populate, argv + position, argc - position, &made);
        if (fd < 0)
            return 1;
        int unreadable = 0;
        for (int i = position; i < argc; ++i) {
            uint16_t crc = 0;
            std::string why;
            if (!file_crc(argv[i], &crc, &why)) {
                fprintf(stderr, "%s: %s\n", argv[i], why.c_str());
                unreadable++;
            }
            crcs.push_back(crc);
        }
        if (unreadable != 0) {
            fprintf(stderr, "%s not written: %d of the listed files cannot be read\n", populate, unreadable);
            close(fd);
            if (made)
                unlink(populate);
            return 1;
        }
        if (!begin_snapshot(fd, populate, &replacement)) {
            if (made)
                unlink(populate);
            return 1;
        }
        snapshot = replacement.out;
        stamp = false;
    } else if (check_name != nullptr) {
        std::string why;
        snapshot = open_regular_file(check_name, true, &why);
        if (snapshot == nullptr) {
            fprintf(stderr, "%s: %s\n", check_name, why.c_str());
            return 1;
        }
    }
    if ((populate != nullptr || check_name != nullptr) && snapshot == nullptr) {
        perror(populate != nullptr ? populate : check_name);
        return 1;
    }
    if (check_name != nullptr) {
        int status = check(check_name, snapshot);
        fclose(snapshot);
        return status;
    }

    time_t started = time(nullptr);
    struct tm tm;
    localtime_r(&started, &tm);
    int status = 0;
    for (int i = position; i < argc; ++i) {
        uint16_t crc;
        std::string why;
        if (populate != nullptr) {
            crc = crcs[i - position];
        } else if (!file_crc(argv[i], &crc, &why)) {
            fprintf(stderr, "%s: %s\n", argv[i], why.c_str());
            status = 1;
            continue;
        }
        if (stamp)
            printf("[%d/%d/%d %d:%d:%d] %04x %s\n", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                   tm.tm_min, tm.tm_sec, crc, argv[i]);
        else if (snapshot != nullptr)
            fprintf(snapshot, "%04x %s\n", crc, argv[i]);
        else if (argc > 2)
            printf("%04x %s\n", crc, argv[i]);
        else
            printf("0x%04x\n", crc);
    }
    if (snapshot != nullptr && finish_snapshot(replacement, populate, made) != 0)
        status = 1;
    return status;
}
