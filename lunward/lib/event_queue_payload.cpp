// Copying files for the queue: a payload into the folder as a JSO- file,
// and the plain copy that the event manager also uses over existing files.
#include "lunward/lib/event_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue_internal.h"

using namespace event_queue;

// Copies files in two layers: a plain copy that replaces its target by rename, and on top of it
// the queueing of a payload under a fresh JSO- name. The plain copy returns 0 or an errno value.
// The queueing function first turns away a missing, unreadable or empty source, then reserves the
// name as an empty file and lets the copy replace it. It returns the new path, or null after
// reporting why.
int QZEventMan_local_copy_file(const char *from, const char *to)
{
    QZEventMan_writelog(2, "%s Local copy '%s' --> '%s'\n", "[QuINF]", from, to);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        // Saved at once, because the logging call may change errno.
        int error = errno;
        QZEventMan_writelog(0, "%s Local copy - unable to open input file '%s': %s\n", "[EvINF]", from, strerror(error));
        return error;
    }
    // The copy is made beside the target and renamed over it: a failed copy
    // leaves the target as it was.
    std::string target(to);
    size_t slash = target.rfind('/');
    // The temporary file shares the target's folder because rename cannot cross file systems:
    // "/a/b.json" gives "/a/.copy-XXXXXX". The ".copy-" prefix is what
    // QZEventMan_remove_queue_leftovers() looks for.
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".copy-XXXXXX";
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        int error = errno;
        QZEventMan_writelog(0, "%s Local copy - unable to open output file '%s': %s\n", "[EvINF]", to, strerror(error));
        close(in);
        return error;
    }
    // The umask can only be read by setting it, so it is put back at once. mkostemp makes the file
    // 0600; with a umask of 022 it becomes 0644.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(out, 0666 & ~mask);
    int error = 0;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            QZEventMan_writelog(0, "%s Local copy - read error: %s\n", "[EvINF]", strerror(error));
            break;
        }
        if (n == 0)
            break;
        if (!write_all(out, std::string(buffer, static_cast<size_t>(n)))) {
            // A short write may leave errno at 0, which would pass for success, so EIO stands in.
            error = errno != 0 ? errno : EIO;
            QZEventMan_writelog(0, "%s Local copy - write error: %s\n", "[EvINF]", strerror(error));
            break;
        }
    }
    // The data must be on disc before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (error == 0 && fsync(out) != 0)
        error = errno;
    if (close(out) != 0 && error == 0)
        error = errno;
    close(in);
    if (error == 0 && rename(temp.c_str(), to) != 0) {
        error = errno;
        QZEventMan_writelog(0, "%s Local copy - unable to open output file '%s': %s\n", "[EvINF]", to, strerror(error));
    }
    if (error != 0)
        unlink(temp.c_str());
    return error;
}

char *QZEventMan_queue_file_arg(const char *path, boolean_t batch, boolean_t unlink_after_copy)
{
    // Supplies the tag for the first %s of each format, so callers pass only the arguments after
    // it.
    auto report = [batch](const char *fmt, auto... args) {
        if (batch) {
            fprintf(stderr, fmt, "[QuERR]", args...);
            fflush(stderr);
        } else {
            QZEventMan_writelog(0, fmt, "[QuERR]", args...);
        }
    };
    if (path == nullptr) {
        report("%s missing -f <file> argument for event request (-r)\n");
        return nullptr;
    }
    if (access(path, R_OK) != 0) {
        report("%s error: unable to access file '%s': %s\n", path, strerror(errno));
        if (unlink_after_copy)
            unlink(path);
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size == 0) {
        report("%s -f file argument %s is %ld in size!\n", path, static_cast<long>(st.st_size));
        if (unlink_after_copy)
            unlink(path);
        return nullptr;
    }
    std::string copy = make_queue_name("JSO-");
    if (copy.empty()) {
        report("%s error: unable to create tmp file in queue: %s\n", strerror(errno));
        return nullptr;
    }
    if (int error = QZEventMan_local_copy_file(path, copy.c_str())) {
        // The source stays for another try (the caller removes what is its
        // own); no partial copy is queued.
        report("%s error: unable to copy '%s' into the queue: %s\n", path, strerror(error));
        // A failed copy leaves its target alone, and here that is the empty file reserved above.
        unlink(copy.c_str());
        // Reporting and unlinking may have changed errno, so the copy's error is put back for the
        // caller.
        errno = error;
        return nullptr;
    }
    if (unlink_after_copy)
        unlink(path);
    return strdup(copy.c_str());
}
