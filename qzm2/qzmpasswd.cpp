// qzmpasswd: adds, changes and deletes users of the cluster's password file.
//
// The options act in command-line order on the table in memory; the file is
// written once at the end, to a temporary file of this run's own beside it
// that is synced and renamed over the old one, with the previous file kept as
// ".old". From the first read to that rename the run holds an exclusive lock
// on the password file itself, so runs at the same time take turns and none
// replaces the file with a table that misses another's change; whoever may
// change the file may take its lock, and nobody else can. A run that fails
// writes nothing; a run in which a single change was refused still writes
// the other entries but exits 1, so a script never takes it for success.
#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/durable.h"
#include "qzmlib/passwd_file.h"
#include "qzmlib/set_echo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qzmpasswd_version.h"

namespace {

struct {
    char *filename;
    char *oldfile;
} passwd;

int lock_fd = -1;  // the locked password file, held until the process ends

int stdin_pipe = 0;       // -s: passwords from standard input, no prompts
bool run_failed = false;  // usage error: nothing is written
bool change_failed = false;  // a requested change was refused: exit 1

const int password_buffer_size = 128;

// A new string holding both texts; either may be null. Null when memory is short.
char *strdup2(const char *first, const char *second)
{
    size_t a = first ? strlen(first) : 0, b = second ? strlen(second) : 0;
    auto *s = static_cast<char *>(malloc(a + b + 1));
    if (s == nullptr)
        return nullptr;
    memcpy(s, first ? first : "", a);
    memcpy(s + a, second ? second : "", b);
    s[a + b] = '\0';
    return s;
}

int check_passwd(const char *text, const qzm_passwd *entry) { return strcmp(text, entry->pass) == 0; }

void set_passwd(const char *text, qzm_passwd *entry)
{
    strncpy(entry->pass, text, sizeof entry->pass - 1);
    entry->pass[sizeof entry->pass - 1] = '\0';
}

// One password into buffer (password_buffer_size bytes), replaced there by
// its stored text form. 0 when a line was read, -1 otherwise.
int read_passwd(const char *prompt, const char *user, char *buffer, int size)
{
    bool got = false;
    if (stdin_pipe) {
        got = fgets(buffer, size, stdin) != nullptr;
        // The rest of an over-long line belongs to this password, not to the
        // next user's.
        if (got && strchr(buffer, '\n') == nullptr)
            for (int c; (c = getchar()) != EOF && c != '\n';)
                ;
    } else {
        sigset_t block, saved;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTSTP);
        sigprocmask(SIG_BLOCK, &block, &saved);
        // Echo off before the prompt: switching it off discards what was
        // typed so far, which must not be an answer given to the prompt.
        int echo = set_echo(STDIN_FILENO, 0);
        printf(prompt, user);
        fflush(stdout);
        if (echo != -1) {
            got = fgets(buffer, size, stdin) != nullptr;
            if (echo == 1)
                set_echo(STDIN_FILENO, 1);
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        printf("\n");
        fflush(stdout);
    }
    if (!got) {
        explicit_bzero(buffer, static_cast<size_t>(size));
        return -1;
    }
    size_t n = strlen(buffer);
    while (n > 0 && buffer[n - 1] == '\n')
        buffer[--n] = '\0';
    uint32_t digest[5];
    hash_password(digest, buffer, static_cast<int>(n));
    explicit_bzero(buffer, static_cast<size_t>(size));
    digest_to_ascii(buffer, digest, 5);
    explicit_bzero(digest, sizeof digest);
    return 0;
}

enum new_password_result { np_ok = 0, np_refused = -1, np_no_input = -2 };

new_password_result new_password(qzm_passwd *entry, bool ask_old)
{
    char first[password_buffer_size], second[password_buffer_size];
    if (ask_old && getuid() != 0) {
        if (read_passwd("Enter old password for %s: ", entry->user, first, sizeof first) != 0)
            return np_no_input;
        if (!check_passwd(first, entry)) {
            fprintf(stderr, "Bad password\n");
            return np_refused;
        }
    }
    if (read_passwd("Enter new password for %s: ", entry->user, first, sizeof first) != 0)
        return np_no_input;
    if (!stdin_pipe) {
        if (read_passwd("Repeat new password for %s: ", entry->user, second, sizeof second) != 0)
            return np_no_input;
        if (strcmp(first, second) != 0) {
            fprintf(stderr, "Repeat doesn't match, password not changed.\n");
            return np_refused;
        }
    }
    first[35] = '\0';
    set_passwd(first, entry);
    return np_ok;
}

// Taken before the file is first read and never given back: the lock ends
// with the process, after the rename. A run that waited while another
// replaced the file holds the lock of a file no longer in place, and locks
// the new one instead. A file that cannot be opened is left to the reader to
// report; a missing one is created here when `create` asks for it.
int lock_password_file(int create)
{
    while (lock_fd < 0) {
        int fd = open(passwd.filename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            fd = open(passwd.filename, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;  // another run made it first
            if (fd >= 0)
                ++password_file_created;
        }
        if (fd < 0)
            return 0;
        // A script run behind an interactive one may wait for as long as
        // someone sits at a prompt: it says so rather than hang silently.
        static bool said_waiting = false;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // taken at once
        } else if (errno == EWOULDBLOCK && !said_waiting) {
            fprintf(stderr, "Waiting for %s: another qzmpasswd run is changing it\n", passwd.filename);
            said_waiting = true;
        }
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                perror(passwd.filename);
                close(fd);
                return -1;
            }
        }
        struct stat held, now;
        if (fstat(fd, &held) == 0 && lstat(passwd.filename, &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino)
            lock_fd = fd;
        else
            close(fd);
    }
    return 0;
}

int read_passwords(int create)
{
    if (lock_password_file(create) != 0)
        return -1;
    int r = read_password_file(passwd.filename, create);
    if (r == pwf_ok)
        return 0;
    int saved = errno;
    fprintf(stderr, "%s: ", passwd.filename);
    fprintf(stderr, pwd_file_err(r), strerror(saved));
    return -1;
}

// The name as the file keeps it: its first 15 characters. Names the file
// format cannot hold (empty, or with a blank, colon or newline) are refused.
bool stored_name(const char *user, char name[16])
{
    if (user[0] == '\0' || strpbrk(user, " :\n\t\r") != nullptr) {
        fprintf(stderr, "Invalid user name `%s', not changed.\n", user);
        return false;
    }
    strncpy(name, user, 15);
    name[15] = '\0';
    return true;
}

// The entry of an existing user, or null (the failure noted and reported).
qzm_passwd *existing_entry(const char *user)
{
    char name[16];
    if (!stored_name(user, name) || read_passwords(1) != 0) {
        change_failed = true;
        return nullptr;
    }
    long i = find_entry(name);
    if (i < 0) {
        fprintf(stderr, "User %s not in password file.\n", user);
        change_failed = true;
        return nullptr;
    }
    return &pfile.entry[i];
}

void change_user(const char *user)
{
    qzm_passwd *entry = existing_entry(user);
    if (entry != nullptr && new_password(entry, true) != np_ok)
        change_failed = true;
}

void add_user(const char *user)
{
    char name[16];
    if (!stored_name(user, name) || read_passwords(1) != 0) {
        change_failed = true;
        return;
    }
    long i = find_entry(name);
    if (i >= 0) {
        fprintf(stderr, "User %s already in file. Changing password\n", user);
        if (new_password(&pfile.entry[i], true) != np_ok)
            change_failed = true;
        return;
    }
    if (pfile.used_entries >= pfile.max_entries) {
        fprintf(stderr, "Too many new entries, %s skipped, please retry\n", user);
        change_failed = true;
        return;
    }
    qzm_passwd *entry = &pfile.entry[pfile.used_entries++];
    memset(entry, 0, sizeof *entry);
    memcpy(entry->user, name, sizeof entry->user);
    new_password_result r;
    while ((r = new_password(entry, false)) == np_refused)
        ;
    if (r != np_ok) {
        // No password came: the half-made entry is dropped, not written.
        memset(entry, 0, sizeof *entry);
        change_failed = true;
    }
}

void delete_user(const char *user)
{
    qzm_passwd *entry = existing_entry(user);
    if (entry != nullptr)
        memset(entry, 0, sizeof *entry);
}

void usage()
{
    fprintf(stderr, "This is qzmpasswd, release %s (%s)\n", qzmpasswd_release, qzmpasswd_release_date);
    static const char *const lines[] = {
        "Usage: qzmpasswd [options] [user]",
        "With no options, changes password for [user]",
        "Options are:",
        "  -a user  Add `user' to the password file.",
        "  -c user  Change password for `user'.",
        "  -d user  Delete `user' from the password file.",
        "  -f file  Operate on the given file, not /opt/VNQ/QZM-5/etc/passwd.",
        "  -s       Script. Silently read password from a pipe on stdin",
        "  -h       Print this message.",
    };
    for (const char *line : lines)
        printf("%s\n", line);
    fflush(stdout);
}

// The file option, found before any option acts. The arguments are walked
// the way the option parser reads them (options may follow user names, and
// "--" ends them), so the value of another option ("-afred", "-a -fx") is
// never taken for a file name. Null: default file; "" after a "Missing
// filename" message.
const char *find_file_option(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            return nullptr;
        if (arg[0] != '-' || arg[1] == '\0')
            continue;  // a user name
        for (const char *p = arg + 1; *p; ++p) {
            if (strchr("acdf", *p) == nullptr)
                continue;  // a flag, or an unknown letter
            const char *value = p[1] != '\0' ? p + 1 : (i + 1 < argc ? argv[i + 1] : nullptr);
            if (*p == 'f') {
                if (value == nullptr) {
                    fprintf(stderr, "Missing filename after -f\n");
                    return "";
                }
                return value;
            }
            if (p[1] == '\0')
                ++i;  // the next argument is this option's value
            break;
        }
    }
    return nullptr;
}

// Writes the table to a new temporary file beside the password file (mode
// 0600) and leaves its name in `written`. Non-zero on failure, with nothing
// left behind.
int write_file(std::string &written)
{
    std::string name = std::string(passwd.filename) + ".XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        perror(name.c_str());
        if (fd >= 0) {
            close(fd);
            unlink(name.c_str());
        }
        return 1;
    }
    bool ok = true;
    for (long i = 0; i < pfile.used_entries; ++i)
        if (pfile.entry[i].user[0] != '\0' && fprintf(out, "%s:%s\n", pfile.entry[i].user, pfile.entry[i].pass) < 0)
            ok = false;
    // Only a complete, synced file may replace the old one.
    if (fflush(out) != 0 || fsync(fd) != 0)
        ok = false;
    int saved = errno;
    if (fclose(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        errno = saved;
        perror(name.c_str());
        unlink(name.c_str());
        return 1;
    }
    written = name;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    pfile = {};
    if (setup_blowfish_from(QZM_PASSWD_KEY_FILE) < 0)
        return 1;  // entries written with another key would be unreadable

    const char *file = find_file_option(argc, argv);
    if (file != nullptr && *file == '\0')
        run_failed = true;
    passwd.filename = strdup2(file != nullptr && *file != '\0' ? file : QZM_PASSWD_FILE, nullptr);
    passwd.oldfile = strdup2(passwd.filename, ".old");
    if (passwd.filename == nullptr || passwd.oldfile == nullptr)
        return 1;

    int opt;
    while ((opt = getopt(argc, argv, "a:c:d:f:hs")) != -1) {
        switch (opt) {
        case 'a':
            add_user(optarg);
            break;
        case 'c':
            change_user(optarg);
            break;
        case 'd':
            delete_user(optarg);
            break;
        case 's':
            stdin_pipe = 1;
            break;
        case 'f':
            break;
        default:  // -h, an unknown option or a missing value
            usage();
            run_failed = true;
            break;
        }
    }
    if (run_failed)
        return 1;

    if (read_passwords(0) != 0)
        return 1;
    for (int i = optind; i < argc; ++i)
        change_user(argv[i]);

    std::string written;
    if (write_file(written) != 0)
        return 1;
    if (!password_file_created) {
        unlink(passwd.oldfile);
        if (link(passwd.filename, passwd.oldfile) != 0) {
            fprintf(stderr, "Can't ln %s %s: %s\n", passwd.filename, passwd.oldfile, strerror(errno));
            unlink(written.c_str());
            return 1;
        }
    }
    if (rename(written.c_str(), passwd.filename) != 0) {
        fprintf(stderr, "Can't rename %s to %s: %s\n", written.c_str(), passwd.filename, strerror(errno));
        unlink(written.c_str());
        return 1;
    }
    // Make the rename itself durable.
    sync_directory_of(passwd.filename);
    return change_failed ? 1 : 0;
}
