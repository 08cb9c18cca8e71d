// The logger: debug log, markers, terminal echoes and the result texts.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cdb_test_util.h"
#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Debug.h"

using namespace qzmcdb;
using cdbtest::CdbTest;

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file, so tests that
// care whether the log exists call stat() instead.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The logger takes its text as a string stream. Inserting the text, rather than passing it to the
// constructor, leaves the write position at the end, so a later insertion would append and not
// overwrite.
std::ostringstream msg(const std::string &text)
{
    std::ostringstream s;
    s << text;
    return s;
}

class qzmcdbDebug : public CdbTest {
protected:
    std::string log() const { return dir.file("qzmcdb.log"); }
    std::string on() const { return dir.file("debug-on"); }
    std::string high() const { return dir.file("debug-on-high"); }
    // The temporary stream is closed at the end of the statement, so the marker is on disk before
    // the next line runs. An existing file would be emptied.
    void touch(const std::string &p) { std::ofstream(p) << ""; }
};

}  // namespace

TEST(qzmcdbErrorString, TableTexts)
{
    // The last two rows lie just outside the table on either side: -1 below it and 61 above it.
    // Code 60 is still inside, because the counter has a text of its own.
    struct { int code; const char *text; } cases[] = {
        {0, "OK"},
        {1, "Error(s) occurred during batch command"},
        {11, "Command unsupported for current DB type"},
        {19, "Failed to close SQLite database."},
        {23, "File is not a valid SQLite database"},
        {24, "SQLite database is locked"},
        {29, "SQLite command failed"},
        {37, "String contains non-numerical characters "},
        {50, "Function has depecated"},
        {56, "Not enough 'tokens' found "},
        {57, "Too many 'tokens' found "},
        {59, "Address family is IPv6"},
        {60, "<error counter>"},
        {-1, "[Bad cdb_error_num, please report]"},
        {61, "[Bad cdb_error_num, please report]"},
    };
    // The comparison is exact, so the trailing blanks in the texts for 37, 56 and 57 count.
    for (const auto &c : cases)
        EXPECT_STREQ(cdb_error_string(c.code), c.text) << c.code;
    // Every code has a text of its own (no gap in the table).
    for (int i = 0; i < CDB_ERR_COUNT; i++)
        EXPECT_STRNE(cdb_error_string(i), "") << i;
    // Codes run from 0 to 59, so the count is 60. The numbers themselves are checked: a code that
    // shifts the others fails here even if its text is right.
    EXPECT_EQ(CDB_ERR_COUNT, 60);
    EXPECT_EQ(CDB_INET_IPV6, 59);
    EXPECT_EQ(CDB_SQL_EXEC, 29);
}

TEST_F(qzmcdbDebug, NoMarkerNoLogButCliErrorStillPrintedRed)
{
    Debug d(log(), on(), high());
    Debug::cliMode = true;
    testing::internal::CaptureStderr();
    d.write(msg("a trace\n"), false);
    d.error("X::y()", msg("broken\n"));
    std::string err = testing::internal::GetCapturedStderr();
    // The reset code follows the message's own newline. The method name "X::y()" is not printed on
    // the terminal; it belongs to the log line, as the next test shows.
    EXPECT_EQ(err, "\033[31mError: broken\n\033[39m");
    struct stat st;
    EXPECT_NE(stat(log().c_str(), &st), 0);  // nothing to log: no file made
}

TEST_F(qzmcdbDebug, MarkersSelectDetail)
{
    // With the low marker alone, plain writes and errors reach the log, while a write flagged true
    // is dropped.
    touch(on());
    {
        Debug d(log(), on(), high());
        // This flag is static and outlives any one logger, so it is set here rather than inherited
        // from an earlier test.
        Debug::firstWrite = true;
        d.write(msg("low line\n"), false);
        d.write(msg("high line\n"), true);
        d.error("T::m()", msg("oops\n"));
    }
    struct stat st;
    ASSERT_EQ(stat(log().c_str(), &st), 0);
    // The mask keeps the permission bits only: read and write for the owner, read for the group,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string text = slurp(log());
    EXPECT_NE(text.find("] low line\n"), std::string::npos);
    EXPECT_EQ(text.find("high line"), std::string::npos);
    EXPECT_NE(text.find("] T::m(): oops\n"), std::string::npos);
    // The header opens the process's part of the log.
    EXPECT_EQ(text.rfind("=-=-=", 0), 0u);
    // The process id ties the header to this run, and the two newlines leave a blank line before
    // the entries.
    EXPECT_NE(text.find("Debug::Debug(): PID of the current process: " + std::to_string(getpid()) + "\n\n"),
              std::string::npos);

    // The log of the first round stays in place, and "high line" was shown to be absent from it,
    // so finding it now proves the second round wrote it.
    touch(high());
    {
        Debug d(log(), on(), high());
        Debug::firstWrite = true;
        d.write(msg("high line\n"), true);
    }
    text = slurp(log());
    EXPECT_NE(text.find("] high line\n"), std::string::npos);
    // A second logger of the log adds its own header below the first.
    size_t first = text.find("Successfully opened debugging stream");
    // Searching from first + 1 skips the first header. If there were none, npos + 1 would wrap to
    // 0 and the search would still find nothing, so the check fails as it should.
    EXPECT_NE(text.find("Successfully opened debugging stream", first + 1), std::string::npos);
}

TEST_F(qzmcdbDebug, VerboseLevels)
{
    Debug d(log(), on(), high());
    // Logging is switched on by call here, without any marker file.
    d.trigger_debug_mode(1);
    Debug::cliMode = true;
    Debug::firstWrite = false;

    // At flag 0 a verbose message goes nowhere, not even into the log that is switched on.
    cli.verboseFlag = 0;
    testing::internal::CaptureStdout();
    d.verbose(CDB_VERBOSE_LOW, msg("silent\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(slurp(log()).find("silent"), std::string::npos);

    cli.verboseFlag = 2;
    Debug::useColour = false;
    testing::internal::CaptureStdout();
    d.verbose(CDB_VERBOSE_HIGH, msg("detail\n"));
    d.verbose(CDB_VERBOSE_LOW, msg("shown\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
    std::string text = slurp(log());
    EXPECT_NE(text.find("<VERBOSE>: detail\n"), std::string::npos);  // logged, not printed

    // With colour on, the escape codes go to stderr and the text to stdout, so redirected output
    // stays free of them. Both streams are captured to show the split.
    Debug::useColour = true;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    d.verbose(CDB_VERBOSE_LOW, msg("green\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "green\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\033[32m\033[39m");
}

TEST_F(qzmcdbDebug, UnopenableLogIsToleratedWithOneWarning)
{
    testing::internal::CaptureStderr();
    Debug d(dir.file("missing-dir/qzmcdb.log"), on(), high());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing logged yet, nothing opened
    d.trigger_debug_mode(1);
    testing::internal::CaptureStderr();
    d.write(msg("nowhere\n"), false);  // must not fail
    d.write(msg("nowhere again\n"), false);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind() with position 0 tests for a prefix. What follows the bracket is left unchecked.
    EXPECT_EQ(err.rfind("warning: Failed to open " + dir.file("missing-dir/qzmcdb.log") + " for logging [", 0), 0u);
    EXPECT_EQ(err.find("warning", 1), std::string::npos);  // one warning, not one a line
    // set_err() hands back the code it stores, so a caller can record and return an error in one
    // step, even when the log cannot be opened.
    EXPECT_EQ(d.set_err(CDB_SQL_EXEC), CDB_SQL_EXEC);
    EXPECT_EQ(d.get_err(), CDB_SQL_EXEC);
}

TEST_F(qzmcdbDebug, SwitchesAndUnsupportedDatabase)
{
    Debug d(log(), on(), high());
    EXPECT_EQ(d.get_config_debug_status(), 0);
    EXPECT_TRUE(d.trigger_debug_mode(1, 1));
    EXPECT_EQ(d.get_config_debug_status(), 1);
    EXPECT_TRUE(d.tracing() && d.tracing(true));
    // Dropping the second level keeps ordinary tracing on; only the detailed kind stops.
    d.trigger_debug_mode(1, 0);
    EXPECT_TRUE(d.tracing());
    EXPECT_FALSE(d.tracing(true));
    EXPECT_FALSE(d.trigger_debug_mode(0));
    EXPECT_EQ(d.get_config_debug_status(), 0);
    EXPECT_FALSE(d.tracing());
    EXPECT_FALSE(d.trigger_error_print(0));
    EXPECT_EQ(d.get_error_print_status(), 0);
    EXPECT_TRUE(d.trigger_error_print(5));
    EXPECT_EQ(d.get_log_break().size(), 81u);
    EXPECT_EQ(d.get_log_subbreak(), std::string(50, '-'));

    Debug::cliMode = true;
    Debug::useColour = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cli.handle_unsupported_db(""), CDB_UNSUPPORTEDDB);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unsupported DB type selected\n");
    // The caller gets CDB_UNSUPPORTEDDB, but the shared logger records CDB_UNKNOWN_DB. Code that
    // looks at get_err() must expect the second one.
    EXPECT_EQ(cdblog.get_err(), CDB_UNKNOWN_DB);
    EXPECT_EQ(cli.getSelectedDB(), SQLITE3);
}
