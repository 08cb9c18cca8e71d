// flog's channels, the per-call buffer, the replay of a server's log and
// the result-code texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lunward/lib/flog.h"

namespace {

// Reads the whole file into a string. A file that cannot be opened also gives an empty string, so
// a check against "" does not tell an empty log from an absent one.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own log file. The logger's state is shared by the whole process, so TearDown
// closes the log and stops the buffer, or a failed test could leave them running for the next.
class FlogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/flog_test.XXXXXX";
        // mkstemp overwrites the X characters in place, so pattern must be a writable array and
        // path is taken from it afterwards. The descriptor is closed because the logger opens the
        // file by name.
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path = pattern;
        // With 0 no console channel is enabled; FLOG_WRITE messages still reach the file.
        lunward_log_open(0, path.c_str(), "ignored");
    }
    void TearDown() override
    {
        lunward_log_close();
        lunward_log_buffer_stop();
        unlink(path.c_str());
    }
    // The log file's lines with their "[pid date] " prefix cut off.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(slurp(path));
        std::string line;
        while (std::getline(in, line)) {
            // The prefix ends with the bracket after the time zone, and end + 3 skips those three
            // characters. A line without a prefix, such as one logged with FLOG_NOTIME, is kept
            // whole.
            size_t end = line.find(")] ");
            out.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return out;
    }
    std::string path;
};

TEST_F(FlogTest, FileLinesTakeOnePrefixEachAndAClosingNewline)
{
    // The three calls run together in one file. The first gets a closing newline added; the
    // second, with FLOG_NONL, leaves "four" open, and the newline at the start of the third closes
    // it, hence "four\nbare\n" below.
    flog(FLOG_WRITE, "one\ntwo");
    flog(FLOG_WRITE | FLOG_NONL, "three\nfour");
    flog(FLOG_WRITE | FLOG_NOTIME, "\nbare\n");
    std::string text = slurp(path);
    EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "three", "four", "bare"}));
    // Every prefixed line: "[<pid> Mon DD HH:MM:SS (UTC +ZZZZ)] ".
    std::string pid = "[" + std::to_string(getpid()) + " ";
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(text.rfind(pid, 0), 0u);
    EXPECT_NE(text.find("four\nbare\n"), std::string::npos);
    EXPECT_NE(text.find("(UTC "), std::string::npos);
}

TEST_F(FlogTest, ConsoleBitsNeedEnablingAndSyslogDoesNothing)
{
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    flog(FLOG_SYSLOG, "syslog only");
    // SetUp opened the log with no console bits, so this must print nothing; the expected texts
    // below hold only the later message.
    flog(FLOG_STDERR | FLOG_STDOUT | FLOG_DEBUG | FLOG_FTRACE, "not enabled");
    lunward_log_open(FLOG_STDERR | FLOG_STDOUT | FLOG_DEBUG | FLOG_FTRACE, path.c_str(), nullptr);
    lunward_set_trace(1);
    lunward_set_function_trace(1);
    lunward_inc_indent();
    lunward_inc_indent();
    flog(FLOG_STDERR | FLOG_STDOUT | FLOG_DEBUG | FLOG_FTRACE, "all");
    lunward_dec_indent();
    lunward_dec_indent();
    // One decrement more than there were increments: the level must stop at 0 instead of going to
    // -1.
    lunward_dec_indent();
    EXPECT_EQ(lunward_get_indent_level(), 0);
    // Tracing is switched off again because it would otherwise stay on for the tests that follow.
    lunward_set_trace(0);
    lunward_set_function_trace(0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "DBG: \033[34mall\033[0m\ndebug:   all\nall\n");
    EXPECT_EQ(out, "all\n");
    // None of the calls carried FLOG_WRITE, so the file stays empty.
    EXPECT_EQ(slurp(path), "");
}

TEST_F(FlogTest, BufferCollectsWriteMessagesOfOneCallOnly)
{
    flog(FLOG_WRITE, "before ");
    lunward_log_buffer_start();
    flog(FLOG_WRITE, "first");
    flog(FLOG_STDERR, "console only");
    flog(FLOG_WRITE | FLOG_STDERR, "second\n");
    lunward_log_buffer_stop();
    flog(FLOG_WRITE, "after");
    // The two messages are joined without the newline that the file would get. The text can still
    // be read after the stop; the next start empties it.
    EXPECT_STREQ(lunward_log_buffer_get(), "firstsecond\n");
    lunward_log_buffer_start();
    EXPECT_STREQ(lunward_log_buffer_get(), "");
    lunward_log_buffer_stop();
}

TEST_F(FlogTest, ServerLogIsReplayedLineByLine)
{
    // The blank line in the middle must come out as a tagged line of its own, and the last one
    // counts although no newline ends it.
    char text[] = "line one\n\nlast";
    lunward_log_buffer_write_multiline(text, "node2", "node1");
    EXPECT_EQ(lines(), (std::vector<std::string>{"\033[35mRPC[node2->node1] line one\033[0m",
                                                 "\033[35mRPC[node2->node1] \033[0m",
                                                 "\033[35mRPC[node2->node1] last\033[0m"}));
    char empty[] = "";
    lunward_log_buffer_write_multiline(empty, "node2", "node1");
    // Still three lines: an empty text adds none, not even a bare tag.
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(FlogTest, ThreadsLoggingAtOnceKeepWholeLines)
{
    lunward_log_buffer_start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; i++)
                flog(FLOG_WRITE, "thread %d message %d of a restore worker\n", t, i);
        });
    // The threads must have finished before the buffer stops, or late messages would be missing
    // from it.
    for (auto &thread : threads)
        thread.join();
    lunward_log_buffer_stop();
    std::vector<std::string> got = lines();
    // Eight threads with 500 messages each make 4000 lines. Two messages run together or one split
    // in half would change this number or leave a line without the closing words checked below.
    ASSERT_EQ(got.size(), 4000u);
    for (const std::string &line : got)
        ASSERT_NE(line.find(" of a restore worker"), std::string::npos) << line;
    std::string buffered = lunward_log_buffer_get();
    EXPECT_EQ(std::count(buffered.begin(), buffered.end(), '\n'), 4000);
}

TEST(LunwardStrerror, Table)
{
    // The codes sit on both sides of each block's end: 0x8019 has a name and 0x801A has none, then
    // 0x8020 starts the next block. A negative code is unknown as well.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0x8000, "STMF_STATUS_ERROR"},
        {0x8002, "STMF_ERROR_NOT_FOUND"},
        {0x8019, "STMF_ERROR_INVALID_PROPSIZE"},
        {0x801A, "UNKNOWN ERROR CODE"},
        {0x8020, "STMF_ERROR_INVALID_PROP"},
        {0x8026, "STMF_ERROR_DOOR_INSTALLED"},
        {0x8027, "UNKNOWN ERROR CODE"},
        {0x8100, "STMF_ERROR_FILE_IN_USE"},
        {0x8109, "STMF_ERROR_WRITE_CACHE_SET"},
        {0x810A, "UNKNOWN ERROR CODE"},
        {-1, "UNKNOWN ERROR CODE"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(lunward_strerror(c.code), c.text) << c.code;
    // Codes in the errno range are passed on to the system's strerror.
    EXPECT_STREQ(lunward_strerror(ENOENT), strerror(ENOENT));
    EXPECT_STREQ(lunward_strerror(ETIMEDOUT), strerror(ETIMEDOUT));
    EXPECT_STREQ(lunward_convert_stmf_errorno(0), "STMF_STATUS_SUCCESS: The API call was successful");
}

}  // namespace
