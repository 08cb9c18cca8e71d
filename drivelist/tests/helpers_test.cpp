// Small units of both tools: type words, placeholder service
// names, the list join, the tail of a file, the heartbeat address split,
// the SETENV scan, property lookups (environment first) and the log line.
#include "trk_pool.h"
#include "trk_tallyrack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

TEST(HelpersTest, TypeWordsAndServiceNames)
{
    // Each code from 0 to 6 must survive the trip to its word and back, so a new type needs its
    // entry in both directions. A code outside the range, such as 42, gives the word UNKNOWN.
    for (int code = 0; code <= 6; code++)
        EXPECT_EQ(code, trk_get_disk_type(trk_get_disk_type_str(code)));
    EXPECT_EQ(TRK_UNKNOWN, trk_get_disk_type("DATA+HB"));
    EXPECT_EQ(TRK_UNKNOWN, trk_get_disk_type(nullptr));
    EXPECT_STREQ("UNKNOWN", trk_get_disk_type_str(42));
    // A placeholder is C, one or two digits and _NONE, with nothing after it: C12_NONE matches,
    // while C123_NONE has a digit too many and C_NONE has none.
    struct { const char *name; int dummy; } cases[] = {
        {"C1_NONE", 1}, {"C12_NONE", 1}, {"C1_NONEX", 0}, {"C-1_NONE", 0}, {"C123_NONE", 0}, {"C_NONE", 0},
        {"tank", 0},
    };
    for (const auto &c : cases) {
        tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
        trk_set_text(&hdl->service_name, c.name);
        EXPECT_EQ(c.dummy, trk_service_name_is_dummy(hdl)) << c.name;
        trk_free_tallyrack_hdl(hdl);
    }
    EXPECT_EQ(1, trk_is_solaris_devid_prefix("id1,sd@n5000"));
    EXPECT_EQ(0, trk_is_solaris_devid_prefix("id1,sd"));
    // The suffix is cut off in place, so the name must be a writable array and not a pointer to a
    // literal.
    char name[] = "sdb-part1";
    tkr_remove_part_suffix(name);
    EXPECT_STREQ("sdb", name);
}

TEST(HelpersTest, ListJoinRefusesADiscTwice)
{
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    disk_t *a = trk_add_disk(hdl, nullptr, "a", TRK_DATA, "", "", "", "", "", 0, 0, 0);
    disk_t *b = trk_add_disk(hdl, nullptr, "b", TRK_DATA, "", "", "", "", "", 0, 0, 0);
    // Joining a list to itself would make it circular, and a walk along next would not end. The
    // join returns 0 instead, and a can still be extended on the next line.
    EXPECT_EQ(0, trk_tallyrack_extend(&a, a));
    EXPECT_EQ(1, trk_tallyrack_extend(&a, b));
    EXPECT_EQ(b, a->next);
    disk_t *empty = nullptr;
    // Extending an empty list just points it at the given head. From here a and empty are the same
    // list, so it is freed once, through a, which takes b with it.
    EXPECT_EQ(1, trk_tallyrack_extend(&empty, a));
    EXPECT_EQ(a, empty);
    trk_free_tallyrack(a);
    trk_free_tallyrack_hdl(hdl);
}

TEST(HelpersTest, TailOfAFile)
{
    char path[] = "/tmp/trk_tail_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(ssize_t(12), write(fd, "one\ntwo\nthr\n", 12));
    close(fd);
    // The file is three lines of four bytes each. Asking for more lines than there are, as 9 does,
    // gives the whole file.
    struct { int n; const char *want; } cases[] = {{1, "thr\n"}, {2, "two\nthr\n"}, {9, "one\ntwo\nthr\n"}};
    for (const auto &c : cases) {
        char *t = trk_tail(path, c.n);
        ASSERT_NE(nullptr, t);
        EXPECT_STREQ(c.want, t);
        // The tail comes back in a heap buffer that the caller must free.
        free(t);
    }
    unlink(path);
}

TEST(HelpersTest, HeartbeatAddressSplit)
{
    // An address is two parts joined by one comma, each ending in a colon and a number. The disc
    // is the first part up to its last colon, so id1:x:512 gives id1:x. The second part may name
    // another disc without being refused.
    struct { const char *address; int rc; const char *disc; } cases[] = {
        {"/dev/rdsk/c1t0d0s0:512,/dev/rdsk/c1t0d0s0:518", 0, "/dev/rdsk/c1t0d0s0"},
        {"id1:x:512,id2:y:518", 0, "id1:x"},
        {"a:1:2:3", -1, ""},
        {"id1:512,id2:518", 0, "id1"},
        {"a,b,c", -1, ""},
        {"/dev/rdsk/c1t0d0s0", -1, ""},
    };
    for (const auto &c : cases) {
        std::string disc;
        EXPECT_EQ(c.rc, trk_hb_address_disc(c.address, &disc)) << c.address;
        // The disc is compared only after success; the empty strings in the refused rows are not
        // checked.
        if (c.rc == 0) {
            EXPECT_EQ(c.disc, disc) << c.address;
        }
    }
}

// Global because the scan's callback gets only a name and a value, with no pointer for the
// caller's own data. Whoever scans has to clear it first.
std::map<std::string, std::string> seen;
void remember(const char *name, const char *value)
{
    seen[name] = value;
}

TEST(HelpersTest, SetenvScan)
{
    // ZPOOL_GUID 1 belongs to another service and is passed over. Lines below SERVICE tank count
    // until SERVER node2 turns them off; SERVER node1 turns them on again, and SERVICE third ends
    // the block. Settings without a value are not handed on, and quotes are stripped.
    const char *config =
        "SERVICE other\n"
        "SETENV ZPOOL_GUID 1\n"
        "SERVICE tank\n"
        "SETENV ZPOOL_GUID 1234\n"
        "SETENV ADDITIONAL_ZPOOL_1 \"pool2 99\"\n"
        "SETENV EMPTY\n"
        "SETENV\n"
        "SERVER node2\n"
        "SETENV AFTER_OTHER no\n"
        "SERVER node1\n"
        "SETENV AFTER_MINE yes\n"
        "SERVICE third\n"
        "SETENV THIRD x\n";
    FILE *f = fmemopen(const_cast<char *>(config), strlen(config), "r");
    seen.clear();
    trk_scan_setenv(f, "tank", "node1", remember);
    fclose(f);
    std::map<std::string, std::string> want = {
        {"ZPOOL_GUID", "1234"}, {"ADDITIONAL_ZPOOL_1", "pool2 99"}, {"AFTER_MINE", "yes"}};
    // Comparing the whole map also catches a setting that should have been left out.
    EXPECT_EQ(want, seen);
}

TEST(HelpersTest, PropertiesEnvironmentFirstThenDefaultShapes)
{
    // No database here: the default holds unless the environment names it.
    struct { const char *name; const char *env; const char *fallback; int use_env; const char *want; } cases[] = {
        {"prop_scsi2_retry_count", "5", "3", 1, "5"},
        {"prop_scsi2_retry_count", "5", "3", 0, "3"},
        {"prop_devid_use_disk_name", "TRUE", "false", 1, "TRUE"},
        {"prop_skip_pgr3_log_and_cache", nullptr, "true", 1, "true"},
    };
    for (const auto &c : cases) {
        std::string upper = c.name;
        // The environment variable is the property name in upper case.
        for (char &ch : upper)
            ch = char(toupper(ch));
        if (c.env)
            setenv(upper.c_str(), c.env, 1);
        char *v = trk_cdb_read_prop(c.name, c.fallback, c.use_env);
        EXPECT_STREQ(c.want, v) << c.name;
        // The result is heap memory owned by the caller, also when it is the fallback.
        free(v);
        // Clears the variable so that it cannot answer for a later row or test.
        unsetenv(upper.c_str());
    }
    setenv("PROP_DEVID_USE_DISK_NAME", "TRUE", 1);
    EXPECT_EQ(0, trk_cdb_read_prop_as_bool("prop_devid_use_disk_name", "false", 1));   // only "true" is true
    setenv("PROP_DEVID_USE_DISK_NAME", "true", 1);
    EXPECT_EQ(1, trk_cdb_read_prop_as_bool("prop_devid_use_disk_name", "false", 1));
    unsetenv("PROP_DEVID_USE_DISK_NAME");
}

TEST(HelpersTest, LogLineForms)
{
    // Colour depends on both level and setting: level 0 is coloured when plain is 0, but level 3
    // has no escape codes even then. An invalid level is reported in place of the message, so boom
    // is missing there.
    struct { int level; int plain; const char *has; const char *lacks; } cases[] = {
        {2, 1, "TRK_ERROR boom", "\033"},
        {0, 0, "\033[2;32mboom\033[0m", "TRK_ERROR"},
        {3, 0, "] boom\n", "\033"},
        {7, 0, "dated_printf called with invalid status value: 7", "boom"},
    };
    for (const auto &c : cases) {
        tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
        hdl->plaintext = uint32_t(c.plain);
        // dated_printf takes no handle, so the setting must be passed on by this call before
        // anything is logged.
        trk_set_plaintext(hdl);
        testing::internal::CaptureStderr();
        dated_printf(c.level, "boom");
        std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, line.find(c.has)) << line;
        EXPECT_EQ(std::string::npos, line.find(c.lacks)) << line;
        if (c.level != 7) {
            EXPECT_NE(std::string::npos, line.find("[unknown_service ")) << line;
        }
        trk_free_tallyrack_hdl(hdl);
    }
}

TEST(HelpersTest, VersionTextAndJson)
{
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    const std::regex date("[A-Z][a-z]+ [0-9]{2} [0-9]{4} at [01][0-9]:[0-5][0-9]:[0-5][0-9] [AP]M");
    testing::internal::CaptureStdout();
    EXPECT_EQ(256, trk_print_version(hdl));
    std::string text = testing::internal::GetCapturedStdout();
    const char *labels[] = {"Version:", "VCS ID:", "ZFS Build Version:", "ZFS Kernel Version:",
                            "ZFS Search Import:", "ZFS-Compatibility:", "Built on:", "Build date:"};
    std::istringstream lines(text);
    std::string line, last;
    for (const char *label : labels) {
        ASSERT_TRUE(std::getline(lines, line)) << label;
        // Labels are padded to 21 columns: "Version:" has 8 characters and gets 13 blanks.
        EXPECT_EQ(std::string(label) + std::string(21 - strlen(label), ' '), line.substr(0, 21)) << line;
        // After the loop this holds the value of the last label, the build date.
        last = line.substr(21);
    }
    EXPECT_TRUE(std::regex_match(last, date)) << last;
    EXPECT_TRUE(std::getline(lines, line) && line.empty());

    hdl->json = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(256, trk_print_version(hdl));
    std::istringstream json(testing::internal::GetCapturedStdout());
    const char *keys[] = {"Version", "VCS-ID", "ZFS-Build-Version", "ZFS-Kernel-Version", "ZFS-Search-Import",
                          "ZFS-Compatibility", "Built-On", "Build-Date"};
    ASSERT_TRUE(std::getline(json, line));
    EXPECT_EQ("{", line);
    for (const char *key : keys) {
        ASSERT_TRUE(std::getline(json, line)) << key;
        std::string head = std::string("  \"") + key + "\":";
        // The key with its quotes and colon is padded to 25 columns, so the value's opening quote
        // stands at index 25.
        EXPECT_EQ(head + std::string(25 - head.size(), ' '), line.substr(0, 25)) << line;
        bool final = strcmp(key, "Build-Date") == 0;
        // JSON allows no comma after the last member, so the final line ends with the closing
        // quote.
        EXPECT_EQ(final ? '"' : ',', line.back()) << line;
        if (final) {
            // Index 26 is just past the opening quote; taking 27 off the length drops the 26
            // characters before it and the closing quote.
            EXPECT_TRUE(std::regex_match(line.substr(26, line.size() - 27), date)) << line;
        }
    }
    ASSERT_TRUE(std::getline(json, line));
    EXPECT_EQ("}", line);
    trk_free_tallyrack_hdl(hdl);
}

}  // namespace
