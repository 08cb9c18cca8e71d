// Reader of the password file. Long-running processes call it before every
// check; it re-reads only when the file's size or modification time changed,
// so they pick up the password tool's edits.
#include "qzmlib/passwd_file.h"

#include "qzmlib/sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Loads user names and stored digests into one process-wide table, which find_entry searches in
// file order. The path is checked, the file opened and its lines counted before the old table is
// freed and refilled. Failures before that point keep the earlier table and its flag; later ones
// leave the flag clear, so the next call reads again. Indexes and pointers into the table do not
// outlive a reload.
qzm_pass_file pfile;
int password_file_created = 0;

long count_lines(FILE *fp)
{
    char buffer[16384];
    long lines = 0;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0)
        for (size_t i = 0; i < n; ++i)
            lines += buffer[i] == '\n';
    return lines;
}

static bool is_separator(char c) { return c == ' ' || c == ':' || c == '\n'; }

// One line (or a piece of a long one): name, separators, text.
static bool parse_line(const char *line, qzm_passwd *e)
{
    // "bob:x1" gives user "bob" and pass "x1". A line without text returns false with its name
    // already written, but the slot is not counted and the next line overwrites it.
    const char *p = line;
    size_t n = 0;
    while (*p != '\0' && !is_separator(*p) && n < sizeof e->user - 1)
        e->user[n++] = *p++;
    e->user[n] = '\0';
    // A name longer than 15 characters runs on into the text.
    while (is_separator(*p))
        ++p;
    if (*p == '\0')
        return false;
    n = 0;
    while (*p != '\0' && !is_separator(*p) && n < sizeof e->pass - 1)
        e->pass[n++] = *p++;
    e->pass[n] = '\0';
    return true;
}

int read_password_file(const char *filename, int Create)
{
    if (filename == nullptr)
        filename = QZM_PASSWD_FILE;

    struct stat st;
    if (lstat(filename, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return pwf_symlink;
        // file_read has to be tested as well, because statbuf is also filled by a read that fails
        // later.
        if (pfile.file_read && st.st_size == pfile.statbuf.st_size &&
            st.st_mtime == pfile.statbuf.st_mtime)
            return pwf_ok;
    }

    // O_NOFOLLOW closes the gap between the check above and the open.
    int fd = open(filename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && Create) {
        int cfd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // EEXIST means another process made the file in between, so the reopen below reads that
        // one.
        if (cfd < 0 && errno != EEXIST)
            return pwf_create;
        if (cfd >= 0) {
            ++password_file_created;
            close(cfd);
        }
        fd = open(filename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return errno == ELOOP ? pwf_symlink : pwf_open;
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        // close may change errno, which the caller needs for the %s in pwd_file_err's text.
        int saved = errno;
        close(fd);
        errno = saved;
        return pwf_open;
    }

    long lines = count_lines(fp);
    rewind(fp);
    free(pfile.entry);
    pfile.entry = nullptr;
    pfile.used_entries = 0;
    pfile.max_entries = 0;
    // The old table is gone: until this read completes, nothing is complete.
    pfile.file_read = 0;
    // Lines longer than 127 characters arrive in pieces that can each take an entry, so entries
    // may outnumber lines; the spare slots absorb these and lines added since the count.
    auto *table = static_cast<qzm_passwd *>(calloc(static_cast<size_t>(lines + 1000), sizeof(qzm_passwd)));
    if (table == nullptr) {
        int saved = errno;
        fclose(fp);
        errno = saved;
        return pwf_mem;
    }
    pfile.entry = table;
    pfile.max_entries = lines + 1000;
    // Taken before the entries are read, so a write during the read that alters size or time shows
    // up as a change at the next call.
    fstat(fd, &pfile.statbuf);

    int result = pwf_ok;
    char line[128];
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (!parse_line(line, &pfile.entry[pfile.used_entries]))
            continue;
        ++pfile.used_entries;
        // One slot stays unused: for 10 lines the capacity is 1010 and the read stops once 1009
        // are filled.
        if (pfile.used_entries + 1 >= pfile.max_entries) {
            result = pwf_toobig;
            errno = EFBIG;
            break;
        }
    }
    if (result == pwf_ok && ferror(fp))
        result = pwf_read;
    int saved = errno;
    fclose(fp);
    errno = saved;
    if (result == pwf_ok)
        pfile.file_read = 1;
    return result;
}

const char *pwd_file_err(int Error)
{
    switch (Error) {
    case pwf_ok:
        return "read_password_file: Success.\n";
    case pwf_create:
        return "read_password_file create error: %s\n";
    case pwf_open:
        return "read_password_file open error: %s\n";
    case pwf_mem:
        return "read_password_file calloc() failed: %s\n";
    case pwf_read:
        return "read_password_file read failed: %s\n";
    case pwf_toobig:
        return "read_password_file: too many entries\n";
    case pwf_symlink:
        return "Password file is a symbolic link, ignored.\n";
    default:
        return "Unknown pwd_file_err code\n";
    }
}

long find_entry(const char *User)
{
    // An empty User finds the first deleted entry; a name over 15 characters matches nothing, as
    // stored names are cut there.
    for (long i = 0; i < pfile.used_entries; ++i)
        if (strcmp(pfile.entry[i].user, User) == 0)
            return i;
    return -1;
}

int hash_password(uint32_t *Digest, const char *Password, int length)
{
    SHS_INFO info;
    shsInit(&info);
    shsUpdate(&info, reinterpret_cast<const unsigned char *>(Password), length);
    shsFinal(&info);
    for (int i = 0; i < 5; ++i)
        Digest[i] = info.digest[i];
    // The state derives from the password, and a plain memset of a local about to vanish may be
    // optimised away.
    explicit_bzero(&info, sizeof info);
    return 5;
}
