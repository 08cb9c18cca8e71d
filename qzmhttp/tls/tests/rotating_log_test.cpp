// The size-rotated log: names of rotated files, how many are kept, and that
// no line is lost or split across files.
#include "rotating_log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Drives the log through many rotations in a temporary folder, then reads back each file left
// there to check names, sizes, count and content. names_in() lists the folder without dot entries,
// and the line numbers written into the messages show whether anything is missing. A second test
// covers a failed open.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

TEST(qzmhttpRotatingLog, RotatesKeepsTenAndLosesNoLine)
{
    char dir[] = "/tmp/rotlog.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string live = std::string(dir) + "/vnqtls.log";
    {
        // The inner block ends the log's life, closing its file, before the files are examined.
        qzm5::RotatingLog log(live, 2048, 10);
        ASSERT_TRUE(log.open());
        // Lines take 82 to 84 bytes, so 24 fit in a file and 600 lines cause 24 rotations, well
        // past the ten kept.
        for (int i = 0; i < 600; ++i)
            log.write("/src/qzmhttp/tls/vnqtls.cpp", 42, "line " + std::to_string(i) + std::string(40, 'x'));
    }
    std::regex rotated(R"(vnqtls-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d vnqtls\.cpp:42: line (\d+)x{40})");
    std::vector<std::string> names = names_in(dir);
    int rotated_count = 0;
    std::set<int> seen;
    for (const auto &n : names) {
        struct stat st;
        std::string path = std::string(dir) + "/" + n;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_LE(st.st_size, 2048) << n;
        if (n != "vnqtls.log") {
            EXPECT_TRUE(std::regex_match(n, rotated)) << n;
            ++rotated_count;
        } else {
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
        std::ifstream in(path);
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            // A line split between two files would fail this match in both.
            ASSERT_TRUE(std::regex_match(text, m, line)) << text;
            seen.insert(std::stoi(m[1]));
        }
        unlink(path.c_str());
    }
    rmdir(dir);
    EXPECT_EQ(rotated_count, 10);
    // The newest lines survive, in one unbroken run up to the last.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(*seen.rbegin(), 599);
    // The set drops duplicates, so its size equals this difference only if no number is missing:
    // eleven files of 24 lines leave 336 to 599, which is 264.
    EXPECT_EQ(static_cast<int>(seen.size()), 600 - *seen.begin());
}

TEST(qzmhttpRotatingLog, OpenFailsInAMissingFolder)
{
    qzm5::RotatingLog log("/nonexistent-dir/vnqtls.log", 2048, 10);
    EXPECT_FALSE(log.open());
}

}  // namespace
