// Listing and status requests. Lines that may not fit (service lines) are
// built in a scratch line first and appended whole, so a reply stays well
// formed when the buffer fills.
#include "request_listings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "config.h"
#include "daemon_log.h"
#include "heartbeat.h"
#include "info_records.h"
#include "qzmlib/bstring.h"
#include "request.h"

namespace {

// Opens `path` (relative, already checked for ".." and a leading '/') under
// the install root one component at a time, never following a symbolic link
// and never blocking on a special file; only a regular file is served.
int open_under_root(const char *path)
{
    // The root itself is opened without O_NOFOLLOW, so the install root may be a symbolic link;
    // the refusal of links starts with the first component below it.
    int dir = open(request_install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    // Each turn takes the text up to the next slash and opens it relative to `dir`, which then
    // becomes the directory for the following turn. For "etc//config" the parts are "etc", "" and
    // "config", and the empty one is skipped.
    std::string rest = path;
    size_t start = 0;
    for (;;) {
        size_t slash = rest.find('/', start);
        std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Trailing slashes don't make a further component: in "etc/config/" the part "config" is
        // already the last one and is opened as the file.
        bool last = slash == std::string::npos || rest.find_first_not_of('/', slash) == std::string::npos;
        // An empty path or one ending in "." leaves the loop with `dir` still a directory, which
        // the regular-file test after the loop turns down with EISDIR.
        if (part.empty() || part == ".") {
            if (last)
                break;
            start = slash + 1;
            continue;
        }
        // O_DIRECTORY makes a plain file in the middle of the path fail at once. O_NONBLOCK is for
        // the last part, since opening a FIFO for reading would otherwise wait for a writer.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        int next = openat(dir, part.c_str(), flags);
        // The parent is closed whether or not the open worked, so one descriptor at most stays
        // open. errno is saved first because close may change it and the caller prints it.
        int err = errno;
        close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
        if (last)
            break;
        start = slash + 1;
    }
    struct stat st;
    if (fstat(dir, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(dir);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Non-blocking mode was needed just for the open, so the descriptor is handed back in ordinary
    // blocking mode.
    int flags = fcntl(dir, F_GETFL);
    if (flags >= 0)
        fcntl(dir, F_SETFL, flags & ~O_NONBLOCK);
    return dir;
}

// Appends `line` (length len) when it fits with room for a NUL; else false.
bool append_line(char *&p, char *end, const char *line, size_t len)
{
    // The comparison keeps one byte for the NUL: with 10 bytes left a line of 9 fits and one of 10
    // is refused. On refusal neither `p` nor the buffer changes; on success `p` stands on the NUL,
    // which the next append overwrites.
    if (p >= end || static_cast<size_t>(end - p) <= len)
        return false;
    memcpy(p, line, len);
    p += len;
    *p = '\0';
    return true;
}

// Writes the service's own fields, then four fields for each instance, all on one line. Callers
// treat a result at or past `end` as a line that did not fit and drop it.
char *service_list_line(char *line, char *end, const st_service *svc)
{
    char *p = info_printf(line, end, "%u %s %s \"%s\"", (unsigned)svc->service_number, svc->name.c_str(),
                          svc->floatname.c_str(), svc->description.c_str());
    for (const st_instance *inst : svc->instances)
        p = info_printf(p, end, " %s %s %d %d", inst->machine ? inst->machine->name.c_str() : "", inst->ipdev.c_str(),
                        (int)inst->initimeout, (int)inst->runtimeout);
    return info_printf(p, end, "\n");
}

// A NUL-counted reply: the length includes the NUL at p.
int nul_counted(char *outbuf, char *p, char *end)
{
    // A full buffer gives up its last byte to the NUL: with 100 bytes filled, p moves back to
    // offset 99 and the length is 100. The buffer must hold at least one byte; an empty reply has
    // length 1.
    if (p >= end)
        p = end - 1;
    *p = '\0';
    return static_cast<int>(p - outbuf) + 1;
}

template <class T>
char *config_lines(char *p, char *end, const std::vector<T *> &list, int full)
{
    for (const T *hb : list) {
        // Returning `end` passes the full state on, so calls chained over several lists stop
        // adding text too. An empty list returns `p` unchanged.
        if (p >= end)
            return end;
        p = heartbeat_print_config(hb, p, end, full);
        p = info_printf(p, end, "\n");
    }
    return p;
}

template <class T>
char *status_lines(char *p, char *end, const std::vector<T *> &list)
{
    for (const T *hb : list) {
        if (p >= end)
            return end;
        p = heartbeat_status_whole(hb, p, end);
    }
    return p;
}

}  // namespace

// Returns 0 when the caller may go on; otherwise the length of an 'l' error reply already built in
// rbuf, which the caller returns as it is.
int check_file_path(char *rbuf, char *rbufend, const char *path)
{
    std::string name(path, strcspn(path, "\n"));
    if (!name.empty() && name[0] == '/')
        return set_rep_error(rbuf, rbufend, 'l', "Leading '/' in config file path: %s\n", name.c_str());
    // The four tests cover ".." at the start, in the middle, alone and at the end. Names that
    // merely contain two dots, such as "a..b" or "..x", pass.
    bool dotdot = name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos || name == ".." ||
                  (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
    if (dotdot)
        return set_rep_error(rbuf, rbufend, 'l', "\"..\" in config file path: %s\n", name.c_str());
    return 0;
}

int do_req_config(char *rbuf, char *rbufend, int sock, const char *filename)
{
    std::string name;
    int fd;
    if (filename) {
        name = filename;
        if (int len = check_file_path(rbuf, rbufend, name.c_str()))
            return len;
        fd = open_under_root(name.c_str());
    } else {
        name = request_install_root + "/etc/config";
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return set_rep_error(rbuf, rbufend, 'd', "Can't open %s: %s\n", name.c_str(), strerror(errno));
    // The time in the reply header comes from the open descriptor, not from the path, so it
    // belongs to the same file whose bytes follow even if the path is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return set_rep_error(rbuf, rbufend, 'd', "Can't stat %s: %s\n", name.c_str(), strerror(err));
    }
    char *p = info_printf(rbuf, rbufend, "a\n%lu\n", (unsigned long)st.st_mtime);
    for (;;) {
        // This must come before the read: with no room left, read would be asked for 0 bytes,
        // return 0 and be taken for the end of the file. Full buffers are sent here and the
        // remainder is left for the caller. With a 1000-byte buffer, a 13-byte header and a
        // 2500-byte file, two blocks of 1000 go out and 513 is returned; the result is 0 when the
        // last block came out exactly full.
        if (p >= rbufend) {
            ip_send(sock, rbuf, static_cast<size_t>(rbufend - rbuf), 0);
            p = rbuf;
        }
        ssize_t n = read(fd, p, static_cast<size_t>(rbufend - p));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            close(fd);
            return set_rep_error(rbuf, rbufend, 'd', "Error reading %s: %s\n", name.c_str(), strerror(err));
        }
        if (n == 0)
            break;
        p += n;
    }
    close(fd);
    return static_cast<int>(p - rbuf);
}

int do_req_heartbeats(char *rbuf, char *rbufend)
{
    char *p = bstrcpy(rbuf, rbufend, "a\n");
    p = config_lines(p, rbufend, config.heartbeat, 1);
    // Unlike the NUL-counted replies, this length leaves the terminator out; a full buffer is
    // reported as its size less one.
    if (p >= rbufend)
        p = rbufend - 1;
    return static_cast<int>(p - rbuf);
}

int do_req_servlist(char *rbuf, char *rbufend)
{
    char *p = bstrcpy(rbuf, rbufend, "a\n");
    char line[8192];
    for (int i = 0; i < config.service_count; ++i) {
        // Slots in the service table may be null and are passed over.
        if (!config.service[i])
            continue;
        // A line that overflows the scratch buffer or the space left is logged and dropped whole.
        // The loop goes on, so a shorter service later in the table can still be listed.
        char *e = service_list_line(line, line + sizeof line, config.service[i]);
        if (e >= line + sizeof line || !append_line(p, rbufend, line, static_cast<size_t>(e - line)))
            debug(0, "Too many services for req_config response buffer");
    }
    return static_cast<int>(p - rbuf);
}

int do_req_hostlist(char * /*inbuf*/, char *outbuf, char *Outbuffend)
{
    char *p = outbuf;
    for (const st_machine *m : config.machines) {
        if (p >= Outbuffend)
            break;
        const sockaddr *sa = reinterpret_cast<const sockaddr *>(&m->ip_address_u.storage);
        p = bstrcpy(p, Outbuffend, m->name.c_str());
        p = bstrcpy(p, Outbuffend, " ");
        p = bstr_sockaddr(p, Outbuffend, sa);
        p = bstrcpy(p, Outbuffend, " ");
        // The family is tested for AF_INET6 alone; an address of any other family is listed as
        // "inet".
        p = bstrcpy(p, Outbuffend, sa->sa_family == AF_INET6 ? "inet6" : "inet");
        p = bstrcpy(p, Outbuffend, "\n");
    }
    return nul_counted(outbuf, p, Outbuffend);
}

// Lists network, serial and disc beats in that order in the short form (full is 0). There is no
// "a" line in front, and the length counts the NUL, both unlike do_req_heartbeats.
int do_req_hblist(char * /*inbuf*/, char *outbuf, char *Outbuffend)
{
    char *p = config_lines(outbuf, Outbuffend, config.net_beat_in, 0);
    p = config_lines(p, Outbuffend, config.serial_beat_in, 0);
    p = config_lines(p, Outbuffend, config.disc_beat_in, 0);
    return nul_counted(outbuf, p, Outbuffend);
}

char *getconf_text(char *p, char *end, bool long_form)
{
    struct utsname u;
    // Empty strings keep the first line in its shape, with its separators, when uname fails.
    const char *items[5] = {"", "", "", "", ""};
    if (uname(&u) == 0) {
        // The platform has no item of its own here: the machine type stands in.
        items[0] = u.sysname, items[1] = u.release, items[2] = u.version, items[3] = u.machine, items[4] = u.machine;
    } else {
        debug(0, "sysinfo(%d) error: %s", 1, strerror(errno));
    }
    p = info_printf(p, end, "%s %s %s %s %s %s\n", config.machinename.c_str(), items[0], items[1], items[2], items[3],
                    items[4]);
    // While no master pid is recorded (0), the calling process reports its own.
    long pid = config.master_pid ? (long)config.master_pid : (long)getpid();
    p = info_printf(p, end, "C %x %lu %lu %lu %lu\n", (unsigned)config.config_file_crc,
                    (unsigned long)config.poll_time, (unsigned long)config.heartbeat_timeout,
                    (unsigned long)config.startup_time, (unsigned long)pid);
    // Without a machine entry for this host the reply ends after the "C" line.
    if (config.machine) {
        char line[8192];
        for (const st_instance *inst : config.machine->instances) {
            const st_service *svc = inst->service;
            char *e = info_printf(line, line + sizeof line, "%u %s %s \"%s\" %d %d %s", (unsigned)svc->service_number,
                                  svc->name.c_str(), svc->floatname.c_str(), svc->description.c_str(),
                                  (int)inst->initimeout, (int)inst->runtimeout, inst->ipdev.c_str());
            // Walks all instances of the service, the local one included, so each line shows the
            // service's state on every machine that has it.
            for (const st_instance *other : svc->instances) {
                const service_status &s = other->status;
                e = info_printf(e, line + sizeof line, " %s %u %u", other->machine ? other->machine->name.c_str() : "",
                                s.priority(), (unsigned)s.state());
                if (long_form)
                    e = info_printf(e, line + sizeof line, " %d %d", s.unblocked() ? 1 : 0,
                                    s.controlunblocked() ? 1 : 0);
            }
            e = info_printf(e, line + sizeof line, "\n");
            if (e >= line + sizeof line || !append_line(p, end, line, static_cast<size_t>(e - line)))
                debug(0, "Too many services for req_getconf response buffer");
        }
    }
    if (p >= end)
        return end;
    *p = '\0';
    // The result points one past the NUL, so subtracting the start of the buffer gives a length
    // that includes it. When the text filled the buffer, `end` is returned instead and no NUL is
    // added here.
    return p + 1;
}

int do_req_getconf(char *rbuf, char *rbufend)
{
    char *p = getconf_text(rbuf, rbufend, false);
    return static_cast<int>(p - rbuf);
}

int get_fullstatus(char *inbuf, char *outbuf, char *Outbuffend)
{
    debug(6, "scaning input: %.*s", (int)strcspn(inbuf, "\n"), inbuf);
    long asked = 0;
    // The number follows the first byte of the request. A missing or negative one counts as 0,
    // which asks for all messages still held.
    if (sscanf(inbuf + 1, "%ld", &asked) != 1 || asked < 0)
        asked = 0;
    debug(6, "message number %ld", asked);
    char *p = status_lines(outbuf, Outbuffend, config.net_beat_in);
    p = status_lines(p, Outbuffend, config.serial_beat_in);
    p = status_lines(p, Outbuffend, config.disc_beat_in);
    if (config.machine)
        for (const st_instance *inst : config.machine->instances)
            p = info_printf(p, Outbuffend, "I %s %u %u\n", inst->service->name.c_str(), inst->status.priority(),
                            (unsigned)inst->status.state());
    unsigned long first = messages.first_message_number(), count = messages.size();
    // The first figure is the number the next message will get, so a client can send it back to
    // receive only newer ones.
    p = info_printf(p, Outbuffend, "M %lu %lu %ld %ld\n", first + count, count, config.sequence_num,
                    (long)time(nullptr));
    // Starts at the later of the number asked for and the oldest one held. With first 40 and count
    // 10, asking for 45 gives 45 to 49, 0 gives 40 to 49, and 50 gives none.
    unsigned long from = static_cast<unsigned long>(asked) > first ? static_cast<unsigned long>(asked) : first;
    for (unsigned long n = from; n < first + count; ++n) {
        user_message *m = messages.get_message(n);
        if (!m || !m->text)
            continue;
        char line[64];
        int head = snprintf(line, sizeof line, "L %lu %ld ", n, (long)m->logged);
        size_t len = strlen(m->text);
        // Stops at the first message that doesn't fit with 32 bytes to spare, so none is cut short
        // and no later one is sent past it. A 16-byte head and 100 bytes of text need 148 bytes
        // free.
        if (p >= Outbuffend || static_cast<size_t>(Outbuffend - p) < static_cast<size_t>(head) + len + 32)
            break;
        p = bstrcpy(p, Outbuffend, line);
        p = bstrcpy(p, Outbuffend, m->text);
    }
    return nul_counted(outbuf, p, Outbuffend);
}
