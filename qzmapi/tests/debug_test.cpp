// The API logger: error table, trace prefixes, levels, markers and the log.
#include "qzmapi/debug.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace qzm5;

namespace {

// A file that cannot be opened gives an empty string, since nothing is copied from the closed
// stream. The tests below can therefore read the log before its first line has created it.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Owns a fresh directory, which its destructor removes with everything in it. It must not be
// copied, as each copy would remove the same directory. The tests declare it before their Debug
// object, so the logger is destroyed first and the folder after it.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qzmapi-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    // The temporary stream creates the file and closes it at the end of the statement; a marker
    // counts by its name, so it stays empty.
    void touch(const std::string &name) const { std::ofstream(file(name)) << ""; }
};

// Restores the process-wide logger switches after each test.
class DebugTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        level = Debug::debuglvl;
        cli = Debug::cliMode;
        colour = Debug::useColour;
        first = Debug::firstWrite;
    }
    void TearDown() override
    {
        // gtest runs this after a failed ASSERT too, so a test may return early without leaking
        // its switches into the next one. The number stored by setError is not among the saved
        // values.
        Debug::debuglvl = level;
        Debug::cliMode = cli;
        Debug::useColour = colour;
        Debug::firstWrite = first;
    }
    int level;
    bool cli, colour, first;
};

} // namespace

TEST(qzmapiErrorTable, TextsOfCodes)
{
    // 56 is a gap inside the table, while 91 and -1 lie just past its two ends; all three must
    // give the same fallback text. 90 is the last code with an entry.
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "OK"},
        {1, "No digest provided in authentication"},
        {19, "QZM-5 returned an error for the request"},
        {23, "Password Match Failed"},
        {28, "Failed: You don't own this nodes keylock"},
        {31, "Failed to receive salt from host"},
        {55, "Invalid attempt value provided for service move"},
        {57, "Failed to obtain polltime from cluster"},
        {69, "Failed to connect to socket"},
        {78, "Socket timeout reached"},
        {80, "Reached maximum number of service command attempts"},
        {89, "Unknown service command provided"},
        {90, "<error counter>"},
        {56, "[Bad qzm_error_num, please report]"},
        {91, "[Bad qzm_error_num, please report]"},
        {-1, "[Bad qzm_error_num, please report]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Debug::qzmErrorString(c.code), c.text) << "code " << c.code;
}

TEST(qzmapiErrorTable, EveryUsedCodeHasItsOwnText)
{
    // A shifted table would give two codes the same text or leave a gap.
    std::set<std::string> seen;
    for (int code = 0; code <= 90; code++) {
        std::string t = Debug::qzmErrorString(code);
        // The gap leaves the loop before the set is touched, so the set ends with 90 texts for the
        // 91 codes 0 to 90.
        if (code == 56) {
            EXPECT_EQ(t, "[Bad qzm_error_num, please report]");
            continue;
        }
        EXPECT_NE(t, "[Bad qzm_error_num, please report]") << code;
        // insert() returns false in its second member when the text is already there, which names
        // the later of two codes sharing a text.
        EXPECT_TRUE(seen.insert(t).second) << "duplicate text for code " << code;
    }
}

TEST(qzmapiTraceStr, PrefixPerLetter)
{
    // An unknown letter such as 'Q' is treated like '-': the function name stands without a class.
    // An empty function name gives an empty prefix even for a known letter.
    struct {
        char letter;
        const char *fn;
        const char *expected;
    } cases[] = {
        {'T', "getName", "Services::getName(): "}, {'S', "getName", "Services::getName(): "},
        {'G', "getID", "HBConfig::getID(): "},      {'I', "getState", "Instance::getState(): "},
        {'W', "getHostIP", "WhichNode::getHostIP(): "}, {'-', "x", "x(): "},
        {'Q', "x", "x(): "},                         {'T', "", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Debug::getTraceStr(c.letter, c.fn), c.expected) << c.letter << " " << c.fn;
}

using qzmapiDebug = DebugTest;

TEST_F(qzmapiDebug, SetErrorStoresAndReturns)
{
    EXPECT_EQ(Debug::setError(QZM_SOCK_TIMEOUT), 78);
    EXPECT_EQ(Debug::getError(), 78);
    EXPECT_EQ(Debug::setError(QZM_OK), 0);
    EXPECT_EQ(Debug::getError(), 0);
}

TEST(qzmapiMarkers, PrecedenceOfMarkerFiles)
{
    // The result is not the highest level present: the low marker overrides the plain one, so both
    // together give 1 and not 2. The high marker overrides both.
    struct {
        std::vector<const char *> files;
        int level;
    } cases[] = {
        {{}, 0},
        {{"qzmapi-debug-on"}, 2},
        {{"qzmapi-debug-on-low"}, 1},
        {{"qzmapi-debug-on", "qzmapi-debug-on-low"}, 1},
        {{"qzmapi-debug-on", "qzmapi-debug-on-low", "qzmapi-debug-on-high"}, 3},
        {{"qzmapi-debug-on-high", "qzmapi-debug-on"}, 3},
    };
    for (const auto &c : cases) {
        // A new directory for each case keeps the markers of one from counting in the next.
        TempDir d;
        for (auto f : c.files)
            d.touch(f);
        EXPECT_EQ(Debug::levelFromMarkers(d.path), c.level) << c.files.size() << " markers";
    }
}

TEST_F(qzmapiDebug, SetDebugLevelRefusesAboveThree)
{
    TempDir d;
    Debug log(d.file("api.log"));
    Debug::firstWrite = false;
    EXPECT_EQ(log.setDebugLevel(2), 2);
    // A refused level leaves the old one in force and returns it, here 2. The refusal can be found
    // in the log only because level 2 still allows writing.
    EXPECT_EQ(log.setDebugLevel(4), 2);
    EXPECT_EQ(Debug::getDebugLevel(), 2);
    EXPECT_NE(slurp(d.file("api.log")).find("Debug::setDebugLevel(): Failed to set debug level - 4 is not a valid level"),
              std::string::npos);
    EXPECT_EQ(log.setDebugLevel(0), 0);
}

TEST_F(qzmapiDebug, LogLinesBannerOnceAndSilenceAtLevelZero)
{
    TempDir d;
    Debug log(d.file("api.log"));
    Debug::debuglvl = 1;
    // The flag is shared by the whole process, so an earlier test may have used up the banner;
    // setting it makes the banner due at the next line.
    Debug::firstWrite = true;
    std::ostringstream a, b;
    a << "first line\n";
    b << "second line\n";
    log.write(a);
    log.write(b);
    std::string text = slurp(d.file("api.log"));
    // The position of the first newline is the length of the banner's ruler, 81 characters.
    EXPECT_EQ(text.find('\n'), 81u) << text;
    EXPECT_EQ(text.substr(0, 5), "=-=-=");
    EXPECT_NE(text.find("] Debug::Debug(): Successfully opened debugging stream\n"), std::string::npos);
    EXPECT_NE(text.find("] Debug::Debug(): PID of the current process: " + std::to_string(getpid()) + "\n\n"),
              std::string::npos);
    // The first and the last match coincide only when the text occurs once.
    EXPECT_EQ(text.find("Successfully opened"), text.rfind("Successfully opened")) << "banner twice";
    EXPECT_NE(text.find("] first line\n["), std::string::npos);
    const std::string tail = "] second line\n";
    // Without this guard a short log would make the unsigned subtraction below wrap round, and
    // substr would throw instead of failing the check.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    Debug::debuglvl = 0;
    std::ostringstream c;
    c << "not logged\n";
    log.write(c);
    log.error("X::y()", c);
    EXPECT_EQ(slurp(d.file("api.log")), text);
}

TEST_F(qzmapiDebug, ErrorLineAndTerminalCopy)
{
    TempDir d;
    Debug log(d.file("api.log"));
    Debug::firstWrite = false;
    // The log and the terminal are switched separately: level 0 silences the log but not the
    // terminal, and cliMode false silences the terminal whatever useColour says. With colour on,
    // the message's own newline comes before the code that resets the colour.
    struct {
        int level;
        bool cli, colour;
        const char *terminal;
        bool logged;
    } cases[] = {
        {0, true, true, "\033[31mError: boom\n\033[39m", false},
        {1, true, false, "Error: boom\n", true},
        {2, false, true, "", true},
    };
    for (const auto &c : cases) {
        Debug::debuglvl = c.level;
        Debug::cliMode = c.cli;
        Debug::useColour = c.colour;
        // The cases share one log that keeps growing, so its earlier length is cut off below to
        // leave what this case added.
        std::string before = slurp(d.file("api.log"));
        testing::internal::CaptureStderr();
        std::ostringstream s;
        s << "boom\n";
        log.error("Auth::generateAuthline()", s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.terminal);
        std::string added = slurp(d.file("api.log")).substr(before.size());
        if (c.logged)
            EXPECT_NE(added.find("] Auth::generateAuthline(): boom\n"), std::string::npos) << added;
        else
            EXPECT_EQ(added, "");
    }
}

// The log is opened when its first line is written: a program that logs
// nothing (every test binary at its discovery) neither warns nor creates it;
// when it cannot be opened the warning comes once, at that first line.
TEST_F(qzmapiDebug, LogOpenedAtTheFirstLine)
{
    TempDir d;
    Debug::firstWrite = true;
    Debug::debuglvl = 0;
    // With no mask in force, the mode checked below is the one the logger itself asks for, not one
    // narrowed by the environment.
    mode_t old = umask(0);
    testing::internal::CaptureStderr();
    Debug log(d.file("api.log"));
    // A missing folder makes the open fail for root too, which a read-only file would not.
    Debug missing("/nonexistent-qzm-folder/log/qzmapi.log");
    std::ostringstream quiet;
    quiet << "not logged\n";
    log.write(quiet);
    missing.write(quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::ifstream(d.file("api.log")).good()) << "created before a line was due";

    Debug::debuglvl = 1;
    std::ostringstream line;
    line << "first line\n";
    log.write(line);
    // Put back before the first ASSERT, which could return and leave the whole process with an
    // empty mask.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(d.file("api.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // group-readable at most
    EXPECT_NE(slurp(d.file("api.log")).find("] first line\n"), std::string::npos);

    Debug::debuglvl = 3;
    Debug::cliMode = true;
    Debug::useColour = false;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        std::ostringstream s;
        s << "still shown\n";
        missing.error("T()", s);
    }
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown.find("warning: Failed to open /nonexistent-qzm-folder/log/qzmapi.log for logging [ "), 0u)
        << shown;
    // The search starts at 1 to pass over the warning at position 0, so a match means a second
    // one.
    EXPECT_EQ(shown.find("warning:", 1), std::string::npos) << "warned twice: " << shown;
    // A log that cannot be opened must not cost the terminal copy: both errors follow the single
    // warning directly.
    EXPECT_NE(shown.find("]\nError: still shown\nError: still shown\n"), std::string::npos) << shown;
}

TEST_F(qzmapiDebug, CaughtExceptionsAreLoggedAndShown)
{
    TempDir d;
    Debug log(d.file("api.log"));
    Debug::firstWrite = false;
    Debug::debuglvl = 1;
    Debug::cliMode = true;
    Debug::useColour = false;
    testing::internal::CaptureStderr();
    // The two copies differ in form: the terminal names the function inside the sentence, the log
    // puts it in front as a prefix.
    log.except("Tool::run()", std::runtime_error("disc gone"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception occurred in Tool::run() - disc gone\n");
    EXPECT_NE(slurp(d.file("api.log")).find("] Tool::run(): Exception occurred - disc gone\n"), std::string::npos);
}
