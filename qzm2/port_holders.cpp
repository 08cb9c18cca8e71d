// Who holds a port, from /proc/net and the descriptor links of /proc/<pid>/fd.
// Read only when something went wrong at start-up (a bind refused) or a
// restart handed sockets over: never in the poll loop.
#include "port_holders.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "qzmlib/process.h"

namespace {
// The st column of these files is hexadecimal: a listener shows as 0A, which the parser's %x turns
// into the 10 compared here.
constexpr int tcp_listen = 10;
constexpr int tcp_close = 7;
// Compared for exact equality with a holder's program name, so the two must change together or a
// leftover of an earlier daemon counts as a stranger.
constexpr const char daemon_program[] = "qzmmon";

bool all_zero(const char *hex)
{
    for (; *hex; ++hex)
        if (*hex != '0')
            return false;
    return true;
}

// Two processes share a network namespace when their ns/net links lead to the same device and
// inode. stat follows the link; lstat would compare the links themselves, which differ for each
// process.
bool same_network_namespace(const std::string &proc, const char *pid, const struct stat &own)
{
    struct stat st;
    std::string path = proc + "/" + pid + "/ns/net";
    // A process whose namespace cannot be read (it is going away) is not
    // looked at; one in another namespace cannot hold a socket bound here
    // unless it was handed one, which the fallback text still covers.
    return stat(path.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino;
}
} // namespace

// Reads one row; *out is written only on success. A local field of 00000000:1F90 with state 0A
// gives the wildcard, port 8080 and state 10.
bool parse_proc_net_line(const char *line, int family, net_socket_entry *out)
{
    char local[65], remote[65];
    unsigned port = 0, rport = 0, state = 0, uid = 0;
    unsigned long inode = 0;
    // Starred fields are skipped and not counted, so a full row yields exactly seven values. The
    // header line fails at the first number.
    if (sscanf(line, " %*u: %64[0-9A-Fa-f]:%x %64[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u %*d %lu", local, &port,
               remote, &rport, &state, &uid, &inode) != 7)
        return false;
    // An address is printed as hex digits, two per byte: 32 for the 16 bytes of IPv6, 8 for the 4
    // of IPv4. Any other length is refused.
    size_t want = family == AF_INET6 ? 32 : 8;
    if (strlen(local) != want || port > 65535)
        return false;
    out->family = family;
    out->wildcard = all_zero(local);
    out->port = static_cast<int>(port);
    out->state = static_cast<int>(state);
    out->uid = static_cast<uid_t>(uid);
    out->inode = inode;
    return true;
}

std::vector<net_socket_entry> proc_net_sockets(int type, const std::string &proc)
{
    std::vector<net_socket_entry> found;
    const char *name = type == SOCK_STREAM ? "tcp" : "udp";
    for (int family : {AF_INET, AF_INET6}) {
        std::string path = proc + "/net/" + name + (family == AF_INET6 ? "6" : "");
        // A file that cannot be opened, such as tcp6 on a kernel without IPv6, is skipped; the
        // other family's sockets are still returned.
        FILE *f = fopen(path.c_str(), "re");
        if (f == nullptr)
            continue;
        char line[512];
        net_socket_entry e;
        while (fgets(line, sizeof line, f) != nullptr)
            if (parse_proc_net_line(line, family, &e))
                found.push_back(e);
        fclose(f);
    }
    return found;
}

// Works in three steps: pick the sockets on the port, search every readable process for
// descriptors that link to them, then add the sockets nobody was found for. A socket shared by
// parent and child gives an entry for each process, and a process with two descriptors on it
// appears twice.
std::vector<port_holder> port_holders(int type, int port, const std::vector<unsigned long> &except,
                                      const std::string &proc)
{
    std::vector<port_holder> holders;
    std::set<unsigned long> wanted;
    std::vector<net_socket_entry> sockets;
    for (const net_socket_entry &e : proc_net_sockets(type, proc)) {
        // Inode 0 belongs to no open descriptor (a TCP connection in TIME_WAIT shows it), so no
        // process could be matched to it.
        if (e.port != port || e.inode == 0)
            continue;
        // Accepted connections have the listener's local port too; without this test each would
        // count as a holder. UDP rows are taken in any state.
        if (type == SOCK_STREAM && e.state != tcp_listen && e.state != tcp_close)
            continue;
        bool own = false;
        for (unsigned long i : except)
            own = own || i == e.inode;
        // The set keeps a row that was read twice from being listed twice, so each inode in
        // `sockets` is unique.
        if (!own && wanted.insert(e.inode).second)
            sockets.push_back(e);
    }
    if (sockets.empty())
        return holders;

    std::set<unsigned long> seen;
    struct stat own_ns;
    // If this process's own namespace cannot be read, the filter is dropped and all processes are
    // searched.
    bool namespace_known = stat((proc + "/self/ns/net").c_str(), &own_ns) == 0;
    if (DIR *d = opendir(proc.c_str())) {
        while (dirent *p = readdir(d)) {
            if (!isdigit(static_cast<unsigned char>(p->d_name[0])))
                continue;
            if (namespace_known && !same_network_namespace(proc, p->d_name, own_ns))
                continue;
            std::string fds = proc + "/" + p->d_name + "/fd";
            DIR *fd_dir = opendir(fds.c_str());
            // The process ended or may not be inspected. Its sockets stay out of `seen` and are
            // reported below without a pid.
            if (fd_dir == nullptr)
                continue;
            while (dirent *f = readdir(fd_dir)) {
                if (f->d_name[0] == '.')
                    continue;
                char target[64];
                // readlinkat adds no terminator, so one byte of the buffer is kept back for it.
                ssize_t n = readlinkat(dirfd(fd_dir), f->d_name, target, sizeof target - 1);
                if (n <= 0)
                    continue;
                target[n] = '\0';
                unsigned long inode = 0;
                if (sscanf(target, "socket:[%lu]", &inode) != 1 || wanted.count(inode) == 0)
                    continue;
                for (const net_socket_entry &e : sockets) {
                    if (e.inode != inode)
                        continue;
                    port_holder h;
                    h.pid = strtol(p->d_name, nullptr, 10);
                    h.program = process_program_name(static_cast<int>(h.pid));
                    h.uid = e.uid;
                    h.inode = inode;
                    // Both halves are needed: a socket of uid 65534 is not ours even in a process
                    // named like the daemon, nor is a root socket held by another program.
                    h.ours = e.uid == 0 && h.program == daemon_program;
                    holders.push_back(h);
                    seen.insert(inode);
                }
            }
            closedir(fd_dir);
        }
        closedir(d);
    }
    // What is left gets pid 0, an empty program and ours false, so a busy port never comes back as
    // an empty list.
    for (const net_socket_entry &e : sockets) {
        if (seen.count(e.inode))
            continue;
        port_holder h;
        h.uid = e.uid;
        h.inode = e.inode;
        holders.push_back(h);
    }
    return holders;
}

std::string port_holder_text(const std::vector<port_holder> &holders)
{
    std::string text;
    std::set<long> named;
    for (const port_holder &h : holders) {
        // The pid test comes first so that entries with pid 0 are not folded together: each is a
        // different socket.
        if (h.pid > 0 && !named.insert(h.pid).second)
            continue;  // one process, several sockets on the port
        if (!text.empty())
            text += ", ";
        char one[160];
        if (h.pid > 0)
            snprintf(one, sizeof one, "pid %ld (%s, uid %ld)", h.pid, h.program.empty() ? "?" : h.program.c_str(),
                     static_cast<long>(h.uid));
        else
            snprintf(one, sizeof one, "a socket of uid %ld (inode %lu)", static_cast<long>(h.uid), h.inode);
        text += one;
    }
    return text;
}

// The result can go straight into the `except` list of port_holders: sockets with inode 0 are
// skipped there anyway, so a 0 excludes nothing.
unsigned long socket_inode(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return 0;
    return static_cast<unsigned long>(st.st_ino);
}
