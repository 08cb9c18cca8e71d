// Hosts, ports, state names, day numbers, serial set-up and device ids.
#include "qzmlib/devid.h"
#include "qzmlib/hosts.h"
#include "qzmlib/jday.h"
#include "qzmlib/ports.h"
#include "qzmlib/serial_line.h"
#include "qzmlib/state_names.h"
#include "qzmlib/tests/scratch_dir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(qzmlibHosts, NumericReading)
{
    struct {
        const char *text;
        bool numeric;
        uint32_t value;
        size_t consumed;
    } cases[] = {
        {"127.0.0.1", true, 0x7f000001, 9},
        {"10.1.2.3x", true, 0x0a010203, 8},
        {"255.255.255.255", true, 0xffffffff, 15},
        {"1.2.3", false, 0, 0},
        {"1.2.3.256", false, 0, 0},
        {"1.2..3", false, 0, 0},
        {"a.b.c.d", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        char *p = gethost_numeric(c.text, &v);
        if (!c.numeric) {
            EXPECT_EQ(p, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed);
    }
    // The value pointer may be null when the caller only wants to know whether the text is
    // numeric.
    EXPECT_NE(gethost_numeric("1.2.3.4", nullptr), nullptr);
}

TEST(qzmlibHosts, DottedQuadBuildsAnEntryWithoutTheNameService)
{
    // The number may end at the end of the text, a comma, a space or a newline. The entry's name
    // keeps the whole text, tail included, while the address comes from the digits alone.
    for (const char *text : {"192.168.7.9", "192.168.7.9,rest", "192.168.7.9 ", "192.168.7.9\n"}) {
        struct hostent *h = do_gethost(text, 0);
        ASSERT_NE(h, nullptr) << text;
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        EXPECT_STREQ(h->h_name, text);
        EXPECT_EQ(h->h_aliases[0], nullptr);
        // The address is stored in network order, so the bytes in memory read 192, 168, 7, 9 on a
        // host of either byte order.
        const auto *a = reinterpret_cast<const unsigned char *>(h->h_addr_list[0]);
        EXPECT_EQ(a[0], 192);
        EXPECT_EQ(a[1], 168);
        EXPECT_EQ(a[2], 7);
        EXPECT_EQ(a[3], 9);
        EXPECT_EQ(h->h_addr_list[1], nullptr);
    }
}

TEST(qzmlibHosts, MalformedNumbersAreNamesNotWrappedAddresses)
{
    // A part above 255 must never be read modulo 256 into another address.
    for (const char *text : {"10.1.300.4", "10.1.2.3.4", "256.1.1.1"}) {
        struct hostent *h = do_gethost(text, 0);
        // Null and a resolver's own answer are both accepted here, since the text is then treated
        // as a name and the outcome depends on the machine.
        if (h != nullptr) {
            const auto *a = reinterpret_cast<const unsigned char *>(h->h_addr_list[0]);
            EXPECT_FALSE(a[0] == 10 && a[1] == 1 && a[2] == 44 && a[3] == 4) << text;
            EXPECT_FALSE(a[0] == 0 && a[1] == 1) << text;
        }
    }
    // The .invalid domain is reserved and never registered, so this lookup has to fail on a
    // normally configured resolver.
    EXPECT_EQ(gethost("no-such-host.invalid"), nullptr);
    struct hostent *local = gethost("localhost");
    ASSERT_NE(local, nullptr);
}

TEST(qzmlibHosts, ShortNameAndDisplay)
{
    char buf[256];
    ASSERT_EQ(getshorthostname(buf, sizeof buf), 0);
    EXPECT_EQ(strchr(buf, '.'), nullptr);
    const char *mine = my_hostname();
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine, buf);
    EXPECT_EQ(my_hostname(), mine);  // cached
    const char *lc = my_lc_hostname();
    ASSERT_NE(lc, nullptr);
    for (const char *p = lc; *p; ++p)
        EXPECT_FALSE(*p >= 'A' && *p <= 'Z');

    // The absolute size counts the closing NUL, so 10 leaves nine visible characters; a negative
    // size also pads with blanks to that width. A name too long keeps its head, a star and its
    // last three characters: at size 10 that is 5 + 1 + 3, at size 6 it is 1 + 1 + 3. A null name
    // is shown as "unknown" under the same rules.
    struct {
        int size;
        const char *name;
        const char *shown;
    } cases[] = {
        {10, "abcdefghijklmno", "abcde*mno"},
        {-10, "node", "node     "},
        {10, "node", "node"},
        {10, "123456789", "123456789"},
        {10, "1234567890", "12345*890"},
        {-10, "12345678", "12345678 "},
        {6, nullptr, "u*own"},
        {-9, nullptr, "unknown "},
    };
    for (const auto &c : cases) {
        char disp[32];
        // The filler makes a write past the end visible: the byte at index abs(size), the first
        // one outside the allowed room, must still be Z afterwards.
        memset(disp, 'Z', sizeof disp);
        EXPECT_EQ(my_hostdisp(disp, c.size, c.name), disp);
        EXPECT_STREQ(disp, c.shown) << c.size << " " << (c.name ? c.name : "null");
        EXPECT_EQ(disp[abs(c.size)], 'Z');
    }
}

TEST(qzmlibPorts, ServicesThenNumberThenDefault)
{
    // The default of 99 differs from the other expected ports, so a result of 99 can only mean
    // that neither the services database nor the number reading gave an answer.
    EXPECT_EQ(get_port("ssh", "tcp", 99), 22);  // from the services database
    EXPECT_EQ(get_port("4711", "tcp", 99), 4711);
    EXPECT_EQ(get_port("no-such-service", "udp", 99), 99);
    // A machine may have its own services entry under this name with another port, so the built-in
    // 1195 is only expected when the entry is absent.
    if (getservbyname("qzm-5", "tcp") == nullptr) {
        EXPECT_EQ(get_qzm_tcp_port(), 1195);
        EXPECT_EQ(get_qzm_udp_port(), 1195);
    }
}

TEST(qzmlibStateNames, Tables)
{
    EXPECT_STREQ(heartbeat_state_name(0), "Unavailable");
    EXPECT_STREQ(heartbeat_state_name(1), "DiscCheck");
    EXPECT_STREQ(heartbeat_state_name(2), "Down");
    EXPECT_STREQ(heartbeat_state_name(3), "Up");
    EXPECT_STREQ(heartbeat_state_name(4), "DiscCheck");
    // The names are not unique: 1 and 4 share a text here, as do 0 and 15 among the service
    // states, so a name cannot be turned back into its number.
    EXPECT_STREQ(heartbeat_state_name(5), "[Bad heartbeat_state, please report]");

    const char *states[] = {"unknown",     "stopped",  "starting",  "running",       "stopping",
                            "halting",     "halted",   "panicking", "panicked",      "broken_unsafe",
                            "broken_safe", "aborting", "lost",      "bouncing",      "broken_site_safe",
                            "unknown"};
    for (int i = 0; i < 16; ++i)
        EXPECT_STREQ(service_state_name(i), states[i]);
    EXPECT_STREQ(service_state_name(16), "[Bad service_state, please report]");
    EXPECT_STREQ(service_state_name(-1), "[Bad service_state, please report]");

    EXPECT_STREQ(service_priority_name(0), "manual");
    EXPECT_STREQ(service_priority_name(1), "automatic");
    EXPECT_STREQ(service_priority_name(2), "quickstart");
    // Unlike the two state tables, an unknown priority gives no error text but reads as
    // "automatic", the same as 1.
    EXPECT_STREQ(service_priority_name(7), "automatic");

    // The known codes have gaps: 111 lies between two valid ones and still gets the unknown text,
    // so a plain range check would not do.
    struct {
        int code;
        const char *text;
    } replies[] = {
        {97, "OK will do"},
        {101, "password match failed"},
        {107, "Another request active, retry later"},
        {109, "Failed: node is key locked."},
        {110, "Data follows, \"n [bytecount] info \n\""},
        {112, "@LL locked"},
        {117, "Unknown request"},
        {119, "Waiting for service script or repair"},
        {122, "Request status deferred"},
        {111, "[unknown response packet code]"},
        {0, "[unknown response packet code]"},
    };
    for (const auto &r : replies)
        EXPECT_STREQ(response_packet_code_string(r.code), r.text) << r.code;
}

TEST(qzmlibJday, KnownDays)
{
    // Day 0 is 1 January 1998 and earlier days are negative. 29 February 2000 is 730 days for 1998
    // and 1999, plus 31 for January, plus 28, which makes 789. The 1900 row depends on the century
    // rule: with a leap day in that year, 1 March would be -35734.
    struct {
        int d, m, y;
        long n;
    } cases[] = {
        {1, 1, 1998, 0},      {1, 1, 2000, 730},   {1, 1, 1970, -10227}, {29, 2, 2000, 789},
        {31, 12, 1997, -1},   {1, 3, 2000, 790},   {1, 3, 1900, -35735}, {28, 2, 2100, 37313},
        {1, 13, 1999, 730},   // month 13 of 1999 is January 2000
        {1, 15, 1999, 790},   // month 15 carries into the year: March 2000
    };
    for (const auto &c : cases) {
        EXPECT_EQ(jday(c.d, c.m, c.y), c.n) << c.d << "." << c.m << "." << c.y;
    }
    // A year of -1 yields 0, which is also the number of 1 January 1998, so the result alone does
    // not tell the two apart.
    EXPECT_EQ(jday(1, 1, -1), 0);
    int d, m, y;
    jdate(&d, &m, &y, 789);
    EXPECT_EQ(d, 29);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(y, 2000);
}

TEST(qzmlibJday, RoundTripsOverCenturies)
{
    int d, m, y;
    // Every day from 1700 to 2300 goes to its date and back, and dates run on
    // one day at a time.
    long first = jday(1, 1, 1700), last = jday(31, 12, 2300);
    // Starting from the day before the range lets the first pass go through the same successor
    // check as the rest, by way of next_year.
    int pd = 31, pm = 12, py = 1699;
    for (long n = first; n <= last; ++n) {
        jdate(&d, &m, &y, n);
        // A fatal check ends the test at the first bad day; otherwise one slip could report over
        // two hundred thousand failures.
        ASSERT_EQ(jday(d, m, y), n);
        bool next_day = (y == py && m == pm && d == pd + 1);
        bool next_month = (y == py && m == pm + 1 && d == 1);
        bool next_year = (y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31);
        ASSERT_TRUE(next_day || next_month || next_year) << n;
        pd = d, pm = m, py = y;
    }
}

// A pipe has no terminal settings, so setport must return -1. The caller's struct is still filled
// in by then, which is why its fields are checked after the failure.
TEST(qzmlibSerialLine, NotATerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct termios t {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(setport(fds[0], &t), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // whatever follows the fixed text is left open.
    EXPECT_EQ(err.rfind("failed to flush o/p queue on serial port! : ", 0), 0u) << err;
    // With these two values a read returns after 254 bytes, or once the line has been quiet for
    // two tenths of a second after a byte.
    EXPECT_EQ(t.c_cc[VMIN], 254);
    EXPECT_EQ(t.c_cc[VTIME], 2);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    close(fds[0]);
    close(fds[1]);
}

TEST(qzmlibSerialLine, RawSettingsOnATerminal)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    ASSERT_EQ(setport(slave, &t), 0);
    struct termios now;
    // The settings are read back from the device because tcsetattr may report success when only
    // some of the changes were made.
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(cfgetispeed(&now), B9600);
    // The mask also covers PARENB and HUPCL, which are missing on the right: parity and hang-up on
    // close must be off.
    EXPECT_EQ(now.c_cflag & (CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | HUPCL),
              static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cc[VMIN], 254);
    EXPECT_EQ(now.c_cc[VTIME], 2);
    // Raw: a newline and a "U" pass unchanged.
    ASSERT_EQ(write(master, "U\n\r", 3), 3);
    char buf[8] = {};
    // With a minimum of 0 the read gives up after the two tenths of a second instead of blocking
    // for good if nothing arrives. It may then return on the first byte, so the pause below lets
    // all three arrive.
    now.c_cc[VMIN] = 0;
    tcsetattr(slave, TCSANOW, &now);
    usleep(50000);
    EXPECT_EQ(read(slave, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "U\n\r");
    close(master);
    close(slave);
}

// Gives each test a scratch directory with one file under two names and a mapping file, devids,
// that the lookups find through QZM_PLATFORM_DIR. A test calls map() before its first lookup.
class qzmlibDevid : public testing::Test {
  protected:
    void SetUp() override
    {
        state = scratch_dir("devid");
        ASSERT_FALSE(state.empty());
        disc = state + "/disc0";
        alias = state + "/disc0-alias";
        std::ofstream(disc) << "shared disc";
        // A hard link gives the same file a second name, so a lookup through the alias can only
        // succeed by comparing the files and not their paths.
        ASSERT_EQ(link(disc.c_str(), alias.c_str()), 0);
        // The ids name paths under /dev/rdsk and /dev/dsk, as discs have
        // them; the test's files stand at those paths through the mapping.
        setenv("QZM_PLATFORM_DIR", state.c_str(), 1);
    }
    // The variable belongs to the whole process and would otherwise send later lookups to this
    // test's directory.
    void TearDown() override { unsetenv("QZM_PLATFORM_DIR"); }
    // Each call replaces the earlier mapping. The temporary stream closes at the end of the
    // statement, so the text is written out before the next lookup reads it.
    void map(const std::string &content) { std::ofstream(state + "/devids") << content; }
    std::string state, disc, alias;
};

TEST_F(qzmlibDevid, PathToIdMatchesTheDiscNotTheName)
{
    map("# id path\n"
        "id1,sd@n5000c500a1b2c3d4/a " + disc + "\n");
    char *id = nullptr;
    // The mapping lists only the disc path, yet the alias is asked for. The id handed back is
    // allocated and the caller frees it.
    ASSERT_EQ(get_devid_from_name(alias.c_str(), &id), e_ok);
    EXPECT_STREQ(id, "id1,sd@n5000c500a1b2c3d4/a");
    free(id);
    std::string other = state + "/other";
    std::ofstream(other) << "x";
    // The three failures are kept apart: a file that opens but is not mapped, a path that cannot
    // be opened, and a null path.
    EXPECT_EQ(get_devid_from_name(other.c_str(), &id), e_notfound);
    EXPECT_EQ(get_devid_from_name((state + "/absent").c_str(), &id), e_open);
    EXPECT_EQ(get_devid_from_name(nullptr, &id), e_nulldevice);
}

TEST_F(qzmlibDevid, IdToPathPrefersRawDevices)
{
    // For the first id the block path is listed before the raw one, so taking the first match
    // would give the wrong answer. An id with only a block path gets that path, and one mapped
    // outside both directories counts as not found.
    map("id1,sd@nAAAA/a /dev/dsk/c1t0d0s0\n"
        "id1,sd@nAAAA/a /dev/rdsk/c1t0d0s0\n"
        "id1,sd@nBBBB/a /dev/dsk/c2t0d0s0\n"
        "id1,sd@nCCCC/a /elsewhere/c3\n");
    char *name = nullptr;
    ASSERT_EQ(get_name_from_devid("id1,sd@nAAAA/a", &name), e_ok);
    EXPECT_STREQ(name, "/dev/rdsk/c1t0d0s0");
    free(name);
    ASSERT_EQ(get_name_from_devid("id1,sd@nBBBB/a", &name), e_ok);
    EXPECT_STREQ(name, "/dev/dsk/c2t0d0s0");
    free(name);
    EXPECT_EQ(get_name_from_devid("id1,sd@nCCCC/a", &name), e_notfound);
    EXPECT_EQ(get_name_from_devid("id1,sd@nDDDD/a", &name), e_notfound);
    EXPECT_EQ(get_name_from_devid("not an id", &name), e_notfound);
    EXPECT_EQ(get_name_from_devid("", &name), e_notfound);
    EXPECT_EQ(get_name_from_devid(nullptr, &name), e_nulldevice);
}

TEST_F(qzmlibDevid, FallsBackToByIdNames)
{
    // An empty mapping leaves only the system's by-id names to answer.
    map("");
    DIR *d = opendir("/dev/disk/by-id");
    std::string name;
    if (d != nullptr) {
        // Directory order is not fixed, so the smallest name is taken and repeated runs use the
        // same disc.
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' && (name.empty() || name > e->d_name))
                name = e->d_name;
        closedir(d);
    }
    if (name.empty())
        GTEST_SKIP() << "no /dev/disk/by-id names on this machine";
    char *path = nullptr;
    ASSERT_EQ(get_name_from_devid(name.c_str(), &path), e_ok);
    char *id = nullptr;
    qzm_devid_error_t r = get_devid_from_name(path, &id);
    // Opening a disc device usually needs special rights, so a refusal skips the test and does not
    // fail it.
    if (r == e_open)
        GTEST_SKIP() << "cannot open " << path;
    ASSERT_EQ(r, e_ok);
    // The device's id is one of its by-id names, and that name leads back to it.
    char *again = nullptr;
    ASSERT_EQ(get_name_from_devid(id, &again), e_ok);
    EXPECT_STREQ(again, path);
    free(path);
    free(id);
    free(again);
}

TEST(qzmlibDevidTexts, Table)
{
    // The position in the table is the error code, 0 to 6. The codes just outside, 7 and -1, must
    // give the fallback text.
    const char *texts[] = {"OK",
                           "device ID not supported by QZM on this system",
                           "open() failed",
                           "malloc() failed",
                           "Disc device or ID not found",
                           "Multiple discs have this device ID",
                           "Device path is NULL"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(qzm_devid_error(i), texts[i]);
    EXPECT_STREQ(qzm_devid_error(7), "[Unknown error code]");
    EXPECT_STREQ(qzm_devid_error(-1), "[Unknown error code]");
}

}  // namespace
