// The event notifier: each line's argument vector (what the notifier program
// receives, one field per argument) and the quoted text the debug line
// shows, lines without a table, over-long commands, and a read that ends
// inside a line.
#include "fixture.h"

#include "notifier.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace {

class Notifier : public ServicesFixture {
protected:
    void SetUp() override
    {
        ServicesFixture::SetUp();
        config.norlith_notify = "/opt/VNQ/QZM-5/bin/report_injector";
        runs.clear();
        notifier_run = [](const std::vector<std::string> &argv) { runs.push_back(argv); };
    }
    void TearDown() override
    {
        config.norlith_notify.reset();
        ServicesFixture::TearDown();
    }
    static inline std::vector<std::vector<std::string>> runs;
};

struct LineCase {
    const char *name;
    const char *line;
    const char *append;
    std::vector<std::string> argv;  // after the program
    const char *text;               // the quoted form after the program, null: not checked
};

class Lines : public Notifier, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Lines, ArgumentVectorAndQuotedText)
{
    const LineCase &c = GetParam();
    name_value_pair second("ZONE", "b c", nullptr), first("POOL", "tank", &second);
    local().setenv = &first;
    notifier_command command;
    ASSERT_TRUE(build_notifier_command(command, config.norlith_notify->c_str(), c.line, c.append));
    std::vector<std::string> expected = {"/opt/VNQ/QZM-5/bin/report_injector"};
    expected.insert(expected.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(command.argv, expected);
    if (c.text) {
        EXPECT_EQ(std::string(command.text), std::string("/opt/VNQ/QZM-5/bin/report_injector ") + c.text);
    }
    local().setenv = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lines,
    ::testing::Values(
        LineCase{"active_scripts", "EA 1", nullptr, {"LOG_INFO", "ACTIVE_SCRIPTS", "active=1"},
                 "'LOG_INFO' ACTIVE_SCRIPTS active='1'"},
        LineCase{"bad_crc_blocked", "EH 0", nullptr, {"LOG_CRIT", "QZM_BAD_HEARTBEAT_CRC", "block=blocked"},
                 "'LOG_CRIT' QZM_BAD_HEARTBEAT_CRC block='blocked'"},
        LineCase{"machine_down_is_info", "EM beta Down", nullptr,
                 {"LOG_INFO", "QZM_MACHINE", "remote=beta", "state=down"}, nullptr},
        LineCase{"machine_shutdown_notice", "EM beta shutdown", nullptr,
                 {"LOG_NOTICE", "QZM_MACHINE", "remote=beta", "state=shutdown"}, nullptr},
        LineCase{"heartbeat_down_warn", "H 3 Down 17 1700000000", nullptr,
                 {"LOG_WARN", "QZM_HEARTBEAT", "heartbeat=3", "state=down", "latest=1700000000"}, nullptr},
        LineCase{"daemon_shutdown", "ER alpha shutdown", nullptr,
                 {"LOG_INFO", "QZM_DAEMON", "machine=alpha", "state=shutdown"}, nullptr},
        LineCase{"cancel", "EC web active", nullptr, {"LOG_INFO", "QZM_START_CANCEL", "service=web", "reason=active"},
                 nullptr},
        LineCase{"device_down", "D eth1 0", nullptr, {"LOG_WARN", "QZM_NET_DEVICE", "netdevice=eth1", "state=unavailable"},
                 nullptr},
        LineCase{"expression_quoted_with_blanks", "K web run \"true->false\" \"A=true->false B=true AND:false\"",
                 nullptr,
                 {"LOG_INFO", "QZM_MONITOR_EXPRESSION", "service=web", "type=run", "result=\"true->false\"",
                  "expression=\"A=true->false B=true AND:false\""},
                 "'LOG_INFO' QZM_MONITOR_EXPRESSION service='web' type='run' result='\"true->false\"' "
                 "expression='\"A=true->false B=true AND:false\"'"},
        // The instance line of service 0 in state panicked (8): the local
        // instance's environment entries follow, then the start trigger.
        LineCase{"service_with_environment", "I 0 8 1 1 10 10 1 web 0 1700000000 4", "trigger='start'",
                 {"LOG_ALERT", "QZM_SERVICE", "service=web", "state=panicked", "mode=automatic", "block=unblocked",
                  "env:POOL=\"tank\"", "env:ZONE=\"b c\"", "trigger=start"},
                 "'LOG_ALERT' QZM_SERVICE service='web' state='panicked' mode='automatic' block='unblocked' "
                 "env:POOL='\"tank\"' env:ZONE='\"b c\"' trigger='start'"},
        LineCase{"reminder_has_no_environment", "i 0 1 0 1 10 10 1 web 0 1700000000 4", nullptr,
                 {"LOG_INFO", "QZM_SERVICE", "service=web", "state=stopped", "mode=manual", "block=unblocked"},
                 nullptr},
        // Too few tokens: the fields of missing tokens (here the level and
        // the reason, both token 2) are left out, the rest stays.
        LineCase{"short_line_keeps_the_rest", "EC web", nullptr, {"QZM_START_CANCEL", "service=web"},
                 nullptr}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST_F(Notifier, LineWithoutTableRunsNothing)
{
    EXPECT_EQ(recode("Z something", nullptr), 0);
    EXPECT_TRUE(runs.empty());
}

TEST_F(Notifier, OverlongCommandIsNotRun)
{
    std::string line = "EC web " + std::string(5000, 'x');
    EXPECT_EQ(recode(line.c_str(), nullptr), 1);
    EXPECT_TRUE(runs.empty());
}

TEST_F(Notifier, LinesRunInOrderAndAnUnterminatedTailIsKept)
{
    char buffer[128] = "EA 1\nEC web active\nEA";
    size_t used = extract_events(buffer, strlen("EA 1\nEC web active\nEA"), nullptr);
    EXPECT_EQ(used, strlen("EA 1\nEC web active\n"));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].back(), "active=1");
    EXPECT_EQ(runs[1].back(), "reason=active");
    // The caller joins the tail to the next read: the line arrives whole.
    char next[64] = "EA 0\n";
    std::string joined = std::string("EA") + " 0\n";
    (void)next;
    char again[64];
    strcpy(again, joined.c_str());
    EXPECT_EQ(extract_events(again, strlen(again), nullptr), strlen(again));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].back(), "active=0");
}

TEST(NotifierTokens, DecimalAndShellWords)
{
    const char *cases[] = {"12", "-5", "--5", "7x", "", "-"};
    long expected[] = {12, -5, 5, 7, 0, 0};
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(decode_decimal(cases[i], cases[i] + strlen(cases[i])), expected[i]) << cases[i];
    std::vector<std::string> words = {"a", "b=c d", "e"};
    EXPECT_EQ(shell_words("a  b='c d' e"), words);
}

TEST_F(Notifier, ParentSideWritesWholeLines)
{
    events();
    event_notify("EA 1\n");
    event_notify("EC web active\n");
    std::vector<std::string> expected = {"EA 1", "EC web active"};
    EXPECT_EQ(events(), expected);
}

} // namespace

namespace {

// The notifier child as a process: a real notifier program (a small shell
// script that appends its arguments to a file), the start events, and a line
// that arrives in two writes.
TEST(NotifierChild, RunsTheProgramPerLineAndJoinsASplitLine)
{
    char tmpl[] = "/tmp/qzm-notifier-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string program = dir + "/notify", out = dir + "/calls";
    FILE *f = fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nfor a in \"$@\"; do printf '[%%s]' \"$a\"; done >> %s\necho >> %s\n", out.c_str(),
            out.c_str());
    fclose(f);
    chmod(program.c_str(), 0755);
    config.norlith_notify = program;
    config.machinename = "alpha";
    st_machine *saved_machine = config.machine;
    config.machine = nullptr;  // no local instances: the start events are the ER line only

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        notifier_run = notifier_run_default;
        event_notification_child(fds[0]);
    }
    close(fds[0]);
    auto write_text = [&](const char *text) { ASSERT_EQ(write(fds[1], text, strlen(text)), (ssize_t)strlen(text)); };
    write_text("EA 1\nEC web act");
    usleep(200 * 1000);
    write_text("ive\nEH 0\n");
    close(fds[1]);  // end of file: the child exits after the lines
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::string> expected = {
        "[LOG_INFO][QZM_DAEMON][machine=alpha][state=start]",
        "[LOG_INFO][ACTIVE_SCRIPTS][active=1]",
        "[LOG_INFO][QZM_START_CANCEL][service=web][reason=active]",
        "[LOG_CRIT][QZM_BAD_HEARTBEAT_CRC][block=blocked]",
    };
    EXPECT_EQ(lines, expected);
    config.machine = saved_machine;
    config.norlith_notify.reset();
    std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// The notifier child in a process group of its own, woken as the parent
// wakes its group every poll: a notifier program that is still running at
// the next polls (here it sleeps through several) must live on and record
// its line.
TEST(NotifierChild, ProgramOutlivesTheWakeUpsOfThePolls)
{
    char tmpl[] = "/tmp/qzm-notifier-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string program = dir + "/notify", out = dir + "/calls";
    FILE *f = fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nsleep 1.5\necho \"$3\" >> %s\n", out.c_str());
    fclose(f);
    chmod(program.c_str(), 0755);
    config.norlith_notify = program;
    config.machinename = "alpha";
    st_machine *saved_machine = config.machine;
    config.machine = nullptr;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The daemon ignores the wake-up itself; its children inherit that.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &saved);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[1]);
        notifier_run = notifier_run_default;
        event_notification_child(fds[0]);
    }
    sigaction(SIGUSR2, &saved, nullptr);
    setpgid(pid, pid);
    close(fds[0]);
    ASSERT_EQ(write(fds[1], "EA 1\n", 5), 5);
    close(fds[1]);  // the child ends after its lines
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 300 && done == 0; ++i) {
        kill(-pid, SIGUSR2);  // a poll's wake-up, several per program run
        usleep(100 * 1000);
        done = waitpid(pid, &status, WNOHANG);
    }
    if (done == 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(done, pid);

    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::string> expected = {"machine=alpha", "active=1"};
    EXPECT_EQ(lines, expected);
    config.machine = saved_machine;
    config.norlith_notify.reset();
    std::filesystem::remove_all(dir);
}

} // namespace
