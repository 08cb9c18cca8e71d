// The units shipped as objects for outside programs: settings lines, %XX
// escaping, fire-and-forget children, one-shot TCP exchanges and the small
// helpers.
#include "qzmlib/bstrescape.h"
#include "qzmlib/find_basename.h"
#include "qzmlib/miniparse.h"
#include "qzmlib/print_lines.h"
#include "qzmlib/qzmcomm.h"
#include "qzmlib/qzmspawn.h"
#include "qzmlib/shm_remove.h"
#include "qzmlib/tests/scratch_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A match returns the index of the table row, so 0 is a success for "timeout" and 2 stands for
// "name". Failures return one of the v_ codes; a name that is not in the table runs into the
// closing row and gives v_end.
TEST(qzmlibMiniparse, LinesAgainstATable)
{
    int timeout = -1;
    long big = -1;
    char *name = nullptr;
    const struct values table[] = {
        {v_int, &timeout, "timeout", "seconds", 1},
        {v_long, &big, "size", "bytes", 0},
        {v_string, &name, "name", "who", 0},
        {v_end, nullptr, nullptr, nullptr, 0},
    };
    struct {
        // The large numbers are chosen so that cutting them would look plausible: 4294967326 is
        // 2^32 + 30 and would become 30 in an int, and 18446744073709551640 is 2^64 + 24.
        const char *line;
        int result;
    } cases[] = {
        {"  # timeout = 3", v_comment},
        {"timeout", v_missing_delimiter},
        {"timeout = x", v_bad_number},
        // Numbers the field cannot hold are bad, not cut to what fits.
        {"timeout = 4294967326", v_bad_number},
        {"timeout = -2147483649", v_bad_number},
        {"size = 18446744073709551640", v_bad_number},
        {"colour = blue", v_end},
        {"timeout = 30", 0},
        {"size=0x10 trailing", 1},
        {"name = \"two words\" extra", 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(miniparse_line(table, c.line), c.result) << c.line;
    // These values come from the three rows that succeed. 0x10 is read as hex, and text behind the
    // value is ignored.
    EXPECT_EQ(timeout, 30);
    EXPECT_EQ(big, 16);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "two words");
    // The parser allocates the string and the caller owns it.
    free(name);

    // 511 characters still get past the length check and fail only for want of a delimiter; one
    // more is refused for its length.
    std::string longest(511, 'a');
    longest[0] = 'n';
    EXPECT_EQ(miniparse_line(table, longest.c_str()), v_missing_delimiter);
    EXPECT_EQ(miniparse_line(table, (longest + "b").c_str()), v_line_too_long);
}

// v_int is a field type and 3 could be a row index; neither is an error code, so both get the
// fallback text.
TEST(qzmlibMiniparse, ErrorTexts)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {v_end, "unknown parameter"},     {v_internal_error, "internal error"},
        {v_comment, "comment"},           {v_missing_delimiter, "missing delimiter"},
        {v_line_too_long, "line too long"}, {v_bad_number, "bad number"},
        {v_int, "[unknown error code]"},  {3, "[unknown error code]"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(miniparse_error(c.code), c.text) << c.code;
}

// bstr_escape and bstr_unescape take the start and the end of the target and return where they
// stopped. Four characters with two escapes of three make 8, so the result points at the NUL in
// buf[8].
TEST(qzmlibEscape, RoundTripsAndBounds)
{
    char buf[64];
    EXPECT_EQ(escapes_needed("a b%"), 2);
    char *end = bstr_escape(buf, buf + sizeof buf, "a b%");
    EXPECT_STREQ(buf, "a%20b%25");
    EXPECT_EQ(end, buf + 8);
    char back[64];
    bstr_unescape(back, back + sizeof back, buf);
    EXPECT_STREQ(back, "a b%");
    // A percent sign that is not followed by two hex digits is copied as it is.
    bstr_unescape(back, back + sizeof back, "50%");
    EXPECT_STREQ(back, "50%");
    bstr_unescape(back, back + sizeof back, "%4A%4a%zz");
    EXPECT_STREQ(back, "JJ%zz");
    // The literal reads as a tab followed by "here". Control characters, 0x7f and bytes above it
    // are escaped with lower-case digits.
    bstr_escape(buf, buf + sizeof buf, "tab\there\x7f\xff");
    EXPECT_STREQ(buf, "tab%09here%7f%ff");

    // Cut: the result is the end and the buffer a terminated prefix that
    // never ends inside an escape.
    struct {
        size_t size;
        const char *source;
        const char *kept;
    } cuts[] = {
        {4, "abcdef", "abc"},
        {5, "ab cd", "ab"},     // the escape and its NUL need 4 bytes, 3 are left
        {6, "ab cd", "ab%20"},  // 'c' fills the last byte and gives way to the NUL
        {7, "ab cd", "ab%20c"},
    };
    for (const auto &c : cuts) {
        char small[16];
        // The filler makes a missing NUL visible to the string comparison.
        memset(small, 'x', sizeof small);
        // A cut is reported by returning the end of the buffer, even where fewer bytes were used:
        // size 5 keeps just "ab" but still returns small + 5.
        EXPECT_EQ(bstr_escape(small, small + c.size, c.source), small + c.size) << c.source;
        EXPECT_STREQ(small, c.kept) << c.size;
    }
    char tiny[3];
    // Unescaping follows the same rule: two characters and the NUL fill the three bytes.
    EXPECT_EQ(bstr_unescape(tiny, tiny + sizeof tiny, "abc"), tiny + 3);
    EXPECT_STREQ(tiny, "ab");
}

// Starts a script that records its arguments, waits for the record, then waits for the child to be
// reaped, and at the end tries command lines that have to be refused.
TEST(qzmlibSpawn, WordsAndLimits)
{
    std::string dir = scratch_dir("spawn");
    ASSERT_FALSE(dir.empty());
    std::string out = dir + "/args";
    std::string script = dir + "/record";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script writes to a second name and then renames it, so the polling loop finds either no
    // file or a complete one. %%s comes out as the %s of the shell's printf.
    fprintf(f, "#!/bin/sh\nfor a in \"$@\"; do printf '[%%s]' \"$a\"; done > %s.tmp\nmv %s.tmp %s\n",
            out.c_str(), out.c_str(), out.c_str());
    fclose(f);
    chmod(script.c_str(), 0755);

    // Two blanks give an empty word; the trailing blank is dropped.
    pid_t pid = qzmspawn((script + "  one ").c_str());
    ASSERT_GT(pid, 0);
    std::string got;
    // qzmspawn does not wait for the child, so the result is polled, for about five seconds at
    // most.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (FILE *r = fopen(out.c_str(), "r")) {
            char line[128] = "";
            if (fgets(line, sizeof line, r))
                got = line;
            fclose(r);
        }
    }
    EXPECT_EQ(got, "[][one]");
    // The handler reaps the child and restores the old disposition.
    for (int i = 0; i < 500 && no_of_children > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The record can appear before the script has exited, which is why the count needs a wait of
    // its own.
    EXPECT_EQ(no_of_children, 0);
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    EXPECT_EQ(qzmspawn(""), -1);
    EXPECT_EQ(qzmspawn(nullptr), -1);
    // The script and 19 more words make 20, which is over the limit. errno is cleared first so
    // that E2BIG can only stem from this call.
    std::string many = script;
    for (int i = 0; i < 19; ++i)
        many += " w";
    errno = 0;
    EXPECT_EQ(qzmspawn(many.c_str()), -1);
    EXPECT_EQ(errno, E2BIG);
    // A refused command must not be counted as a child.
    EXPECT_EQ(no_of_children, 0);
    unlink(out.c_str());
    unlink(script.c_str());
    rmdir(dir.c_str());
}

// A loopback server on an ephemeral port that answers (or not) once.
struct OneShotServer {
    int fd = -1;
    int port = 0;
    std::thread thread;
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns. sin_port is left 0, which lets the kernel choose a port; getsockname
    // then reads it back.
    OneShotServer(bool answer)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        listen(fd, 1);
        thread = std::thread([this, answer] {
            int c = accept(fd, nullptr, nullptr);
            char buf[64];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (answer && n > 0) {
                std::string reply = "got " + std::string(buf, static_cast<size_t>(n));
                send(c, reply.data(), reply.size(), 0);
            } else {
                // Stays silent for longer than the client's one-second limit. An earlier close
                // would end the client's read as end of data and not as a timeout.
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            }
            close(c);
        });
    }
    ~OneShotServer()
    {
        // Waits for the thread, which returns only after a client has connected; without one,
        // accept would block here for good.
        thread.join();
        close(fd);
    }
};

TEST(qzmlibComm, ExchangeTimeoutAndErrors)
{
    {
        OneShotServer server(true);
        char buf[64] = "ping";
        // The reply overwrites the request in buf, and the result is its length: "got " and "ping"
        // make 8.
        EXPECT_EQ(qzmcomm(buf, 4, sizeof buf, "127.0.0.1", server.port, 5), 8);
        EXPECT_STREQ(buf, "got ping");
        EXPECT_EQ(qzmcomm_last_error_message, nullptr);
    }
    {
        OneShotServer server(false);
        char buf[64] = "ping";
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(qzmcomm(buf, 4, sizeof buf, "127.0.0.1", server.port, 1), -1);
        // A lower bound shows that the call really waited; 900 ms leaves some slack below the
        // second.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_STREQ(qzmcomm_last_error_message, "Error reading reply from server");
        EXPECT_EQ(errno, EINTR);
    }
    char buf[8] = "x";
    // The .invalid domain is reserved and has no addresses, so the lookup fails before any
    // connection is tried.
    EXPECT_EQ(qzmcomm(buf, 1, sizeof buf, "no-such-host.invalid", 1, 0), -1);
    EXPECT_STREQ(qzmcomm_last_error_message, "Can't get address for host");
}

TEST(qzmlibSmallUnits, BasenameLinesAndSegments)
{
    EXPECT_STREQ(find_basename("/opt/VNQ/bin/tool"), "tool");
    EXPECT_STREQ(find_basename("tool"), "tool");
    // A trailing slash leaves an empty name; the POSIX basename would give "dir".
    EXPECT_STREQ(find_basename("dir/"), "");

    FILE *f = tmpfile();
    // A null pointer ends the list, while an empty string is a line of its own.
    const char *lines[] = {"one", "", "three", nullptr};
    EXPECT_EQ(print_lines(f, lines), 0);
    rewind(f);
    char text[32] = "";
    size_t n = fread(text, 1, sizeof text - 1, f);
    EXPECT_EQ(std::string(text, n), "one\n\nthree\n");
    fclose(f);
    FILE *full = fopen("/dev/full", "w");
    if (full != nullptr) {
        // Unbuffered, so that the full device fails the write inside print_lines.
        setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(print_lines(full, lines), -1);
        fclose(full);
    }

    // The pid's low 16 bits keep test runs going on at the same time from using the same segment.
    key_t key = static_cast<key_t>(0x51a70000 + (getpid() & 0xffff));
    EXPECT_EQ(shm_remove(key), 0);  // none
    int id = shmget(key, 64, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(shm_remove(key), 0);
    // The size of 4 is below the 64 it was made with, so a failure here can only mean that the
    // segment is gone.
    EXPECT_LT(shmget(key, 4, 0), 0);
}

}  // namespace
