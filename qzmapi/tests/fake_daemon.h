// A small stand-in for a node's daemon on the loopback interface, for the
// transport, cache and action tests.
//
// Each test program moves itself into a network namespace of its own at
// load (we run as root), with only "lo" up, so the fake can listen on the
// daemon's real port 1195 without meeting anything else on the machine, and
// the library is tested exactly as it talks to real daemons. Without the
// rights for that, the tests that need the fake skip themselves.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fake {

// Where the second node of the fake cluster answers (on "lo").
#define NODE2_ADDR "192.0.2.2"

inline bool bring_lo_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    // A second node's address: anything in 127/8 counts as the local node.
    struct ifreq alias;
    memset(&alias, 0, sizeof alias);
    strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&alias.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, NODE2_ADDR, &sin->sin_addr);
    ok = ok && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    close(fd);
    return ok;
}

// The fake cluster's names, in a hosts file seen only by this process: the
// cache fetches a node again under the host name the node reported.
inline bool private_hosts_file()
{
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    char path[] = "/tmp/qzmapi-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const char text[] = "127.0.0.1 localhost node1 node1.example\n"
                        NODE2_ADDR " node2 node2.example\n"
                        "::1 localhost\n";
    bool ok = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    ok = ok && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path); // the mount keeps the file
    return ok;
}

// True when this process runs in private network and mount namespaces with
// lo up and the fake cluster's names resolving.
inline bool private_network()
{
    static const bool ok =
        unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 && bring_lo_up() && private_hosts_file();
    return ok;
}

// What the fake does with one connection.
struct Behaviour {
    std::string salt = "0a1b2c3d";
    // Greeting pieces with a pause between them (the whole greeting by default).
    std::vector<std::string> greetingPieces;
    int pauseMs = 0;
    bool silent = false; // accept, then never greet
    // Greet, then neither read nor answer, holding the connection open until
    // the client gives up: at every address, or only at stallOnlyAt.
    bool stallAfterGreeting = false;
    std::string stallOnlyAt;
};

struct Exchange {
    std::string local;   // address the client connected to
    std::string message; // everything the client sent
};

class Daemon {
public:
    // answer(local address, message) gives the reply text that follows the greeting.
    using Answer = std::function<std::string(const std::string &, const std::string &)>;

    explicit Daemon(Answer a, Behaviour b = Behaviour(), const char *bindAddr = "0.0.0.0", int port = 1195)
        : answer(std::move(a)), behaviour(std::move(b))
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, bindAddr, &sa.sin_addr);
        ok = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, 16) == 0;
        if (ok)
            worker = std::thread([this] { run(); });
    }

    ~Daemon()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        close(fd);
        for (int c : held)
            close(c);
    }

    bool ok = false;

    std::vector<Exchange> exchanges()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }
    size_t connections() { return accepted.load(); }
    // The local addresses of the connections held in a stall, in order.
    std::vector<std::string> stalled()
    {
        std::lock_guard<std::mutex> g(lock);
        return stalls;
    }
    // Closes the connections held in a stall, and answers from now on: a
    // client still waiting sees the end of its connection and gets through.
    void release()
    {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        for (int c : held)
            close(c);
        held.clear();
    }
    // Stalls again after a release.
    void resume() { released = false; }

private:
    void run()
    {
        while (!stop) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            accepted++;
            if (serve(c))
                close(c);
        }
    }

    // False when the connection is held open (a stall).
    bool serve(int c)
    {
        struct sockaddr_in local;
        socklen_t len = sizeof local;
        getsockname(c, reinterpret_cast<struct sockaddr *>(&local), &len);
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &local.sin_addr, addr, sizeof addr);
        if (behaviour.stallAfterGreeting && !released &&
            (behaviour.stallOnlyAt.empty() || behaviour.stallOnlyAt == addr)) {
            std::string greeting = behaviour.salt + "\n";
            send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            {
                std::lock_guard<std::mutex> g(lock);
                stalls.push_back(addr);
                held.push_back(c);
            }
            return false;
        }
        if (behaviour.silent) {
            // Hold the connection until the client gives up.
            struct pollfd p = {c, POLLIN, 0};
            for (int i = 0; i < 100 && !stop; i++)
                if (poll(&p, 1, 50) > 0)
                    break;
            return true;
        }
        std::vector<std::string> pieces = behaviour.greetingPieces;
        if (pieces.empty())
            pieces.push_back(behaviour.salt + "\n");
        for (size_t i = 0; i < pieces.size(); i++) {
            if (i > 0 && behaviour.pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.pauseMs));
            send(c, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
        }
        // The client sends its whole message at once; take what arrives
        // until the line goes quiet.
        std::string msg;
        char buf[65536];
        int wait = 2000;
        for (;;) {
            struct pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0)
                break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            msg.append(buf, static_cast<size_t>(n));
            wait = 100;
        }
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back({addr, msg});
        }
        std::string reply = answer(addr, msg);
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        return true;
    }

    Answer answer;
    Behaviour behaviour;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> released{false};
    std::atomic<size_t> accepted{0};
    std::thread worker;
    std::mutex lock;
    std::vector<Exchange> seen;
    std::vector<std::string> stalls;
    std::vector<int> held; // connections in a stall, closed at the end
};

// The first line of a message (the request line).
inline std::string request_line(const std::string &msg) { return msg.substr(0, msg.find('\n')); }

} // namespace fake

namespace fake {

// An empty install root of our own: a tmpfs over /opt in this process's
// mount namespace, so the library's fixed paths can be used without
// touching the machine's /opt.
inline bool private_install_root()
{
    static const bool ok = [] {
        if (!private_network())
            return false;
        if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
            return false;
        return std::system("mkdir -p /opt/VNQ/QZM-5/etc /opt/VNQ/QZM-5/log") == 0;
    }();
    return ok;
}

} // namespace fake
