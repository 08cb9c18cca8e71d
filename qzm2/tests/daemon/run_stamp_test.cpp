// Run stamps: each run's stamp rises above every earlier one on the node,
// whatever the clock does, as long as the stored stamp or the clock holds;
// the file is replaced whole and root-only; a hot restart's new daemon
// takes a stamp of its own and is handed the peers' stamps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "run_stamp.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder()
    {
        char tmpl[] = "/tmp/run_stamp_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { fs::remove_all(path); }
};

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(run_stamp, next_stamp_rises_above_the_stored_one_and_follows_the_clock)
{
    struct Row {
        const char *what;
        uint64_t stored, now_ms, expect;
    };
    std::vector<Row> rows = {
        {"no file: the clock", 0, 1700000000000, 1700000000000},
        {"the clock ahead of the file", 1700000000000, 1700000005000, 1700000005000},
        {"restarted within the same millisecond", 1700000005000, 1700000005000, 1700000005001},
        {"the clock went back", 1700000005000, 1600000000000, 1700000005001},
        {"no clock at all", 41, 0, 42},
        {"neither", 0, 0, 1},
        {"the largest stamp stays", UINT64_MAX, 5, UINT64_MAX},
    };
    for (const Row &r : rows)
        EXPECT_EQ(run_stamp_next(r.stored, r.now_ms), r.expect) << r.what;
}

// Every run takes a stamp and stores it before it returns: a hot restart's
// new daemon, which counts its numbers from the start again, sends a
// higher stamp than the daemon it replaced, even in the same millisecond.
TEST(run_stamp, each_run_stores_a_higher_stamp_root_only)
{
    Folder folder;
    const std::string path = (folder.path / ".run_stamp").string();
    std::string why;
    uint64_t first = run_stamp_take(path, 1700000000000, &why);
    EXPECT_EQ(why, "");
    EXPECT_EQ(first, 1700000000000u);
    EXPECT_EQ(read_file(path), "1700000000000\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    uint64_t second = run_stamp_take(path, 1700000000000, &why);  // a hot restart at once
    EXPECT_GT(second, first);
    uint64_t third = run_stamp_take(path, 1000, &why);  // the clock went back
    EXPECT_GT(third, second);
    EXPECT_EQ(read_file(path), std::to_string(third) + "\n");
    // Nothing else is left in the folder: the file was replaced whole.
    size_t entries = 0;
    for (auto &e : fs::directory_iterator(folder.path)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(run_stamp, unreadable_or_unwritable_file_still_gives_a_rising_stamp)
{
    Folder folder;
    const std::string path = (folder.path / ".run_stamp").string();
    {
        std::ofstream out(path);
        out << "garbage\n";
    }
    std::string why;
    EXPECT_EQ(run_stamp_take(path, 5000, &why), 5000u);
    EXPECT_NE(why.find("holds no run stamp"), std::string::npos) << why;
    EXPECT_EQ(read_file(path), "5000\n");
    // A folder that is gone: the stamp is still the clock's, and why says so.
    const std::string nowhere = (folder.path / "gone" / ".run_stamp").string();
    EXPECT_EQ(run_stamp_take(nowhere, 6000, &why), 6000u);
    EXPECT_NE(why.find("can't write " + nowhere), std::string::npos) << why;
}

// What the stored file may hold.  Only the decimal stamp a run wrote is
// taken; anything else (a sign, a number past the largest stamp) is no stamp
// and leaves the clock's, said in why: were it read as the largest stamp,
// every later run would send that one, and its peers could no longer tell
// an earlier run's heartbeats from the running one's.  A link planted at the
// file's name is not followed, neither read nor written through.
TEST(run_stamp, the_stored_file_gives_only_a_stamp_a_run_wrote)
{
    struct Row {
        const char *what;
        const char *text;
        uint64_t expect;
        const char *why;  // part of why, "" for none
    };
    const std::vector<Row> rows = {
        {"a stamp", "1700000000000\n", 1700000000001, ""},
        {"the largest signed one", "9223372036854775807\n", 9223372036854775808u, ""},
        {"the largest there is stays", "18446744073709551615\n", UINT64_MAX, ""},
        {"garbage", "garbage\n", 5000, "holds no run stamp"},
        {"empty", "", 5000, "holds no run stamp"},
        {"a negative number", "-1\n", 5000, "holds no run stamp"},
        {"past the largest stamp", "18446744073709551616\n", 5000, "holds no run stamp"},
        {"far past it", "99999999999999999999999\n", 5000, "holds no run stamp"},
        {"a stamp with more behind it", "1234x\n", 5000, "holds no run stamp"},
    };
    for (const Row &r : rows) {
        Folder folder;
        const std::string path = (folder.path / ".run_stamp").string();
        {
            std::ofstream out(path);
            out << r.text;
        }
        std::string why;
        EXPECT_EQ(run_stamp_take(path, 5000, &why), r.expect) << r.what;
        if (*r.why == '\0') {
            EXPECT_EQ(why, "") << r.what;
        } else {
            EXPECT_NE(why.find(r.why), std::string::npos) << r.what << ": " << why;
        }
        EXPECT_EQ(read_file(path), std::to_string(r.expect) + "\n") << r.what;
    }
    Folder folder;
    const std::string path = (folder.path / ".run_stamp").string();
    const std::string target = (folder.path / "target").string();
    {
        std::ofstream out(target);
        out << "900000000000000\n";
    }
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    std::string why;
    EXPECT_EQ(run_stamp_take(path, 5000, &why), 5000u);
    EXPECT_NE(why.find("can't read " + path), std::string::npos) << why;
    EXPECT_EQ(read_file(target), "900000000000000\n");
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(path), "5000\n");
}

TEST(run_stamp, peers_stamps_ride_on_the_hand_over_line)
{
    std::vector<std::pair<std::string, uint64_t>> stamps = {
        {"node2", 1700000000123}, {"node3", 0}, {"n:4", 7}, {"bad name", 9}};
    std::string words = run_stamps_handover_words(stamps);
    EXPECT_EQ(words, " stamp=node2:1700000000123 stamp=n:4:7");
    std::string line = "seconds 12 bootstrap" + words;
    auto back = run_stamps_from_handover(line);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], (std::pair<std::string, uint64_t>{"node2", 1700000000123}));
    EXPECT_EQ(back[1], (std::pair<std::string, uint64_t>{"n:4", 7}));
    // The line of a daemon that hands none over, and words that are no stamp.
    EXPECT_TRUE(run_stamps_from_handover("seconds 12").empty());
    EXPECT_TRUE(run_stamps_from_handover("seconds 12 stamp=node2: stamp=:5 stamp=node2:x stamp=node2:5x").empty());
    EXPECT_TRUE(run_stamps_from_handover("seconds 12 stamp=node2:-5 stamp=node2:18446744073709551616").empty());
}
