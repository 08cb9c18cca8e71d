// Instance state files: the load table (result codes, initialise mode, the
// -b rules, old-layout conversion), what a save leaves on disc, and that a
// crash in the middle of many saves never leaves an empty or partial file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "model.h"
#include "shared_segment.h"
#include "request.h"
#include "info_records.h"
#include "state_files.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// One local machine with one instance of one service, its install directory
// a fresh temporary folder.
class DaemonStateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qzm-statefiles-XXXXXX";
        home = mkdtemp(tmpl);
        fs::create_directories(home / "etc");  // the install root's etc exists; state.<machine> may not
        config.qzmhome = home.string();
        machine.name = "unit" + std::to_string(getpid());
        service.name = "svc";
        inst.machine = &machine;
        inst.service = &service;
        inst.status.init(0);
        machine.instances = {&inst};
        service.instances = {&inst};
        service.local_instance = &inst;
        config.machine = &machine;
        instance_save_hook = save_instance;
    }
    void TearDown() override
    {
        instance_save_hook = nullptr;
        config.machine = nullptr;
        fs::remove_all(home);
    }
    fs::path state_path() const { return home / "etc" / ("state." + machine.name) / "svc"; }

    fs::path home;
    st_machine machine;
    st_service service;
    st_instance inst;
};

struct LoadCase {
    const char *name;
    std::optional<std::string> file;  // nullopt: no file
    bool init;
    int force;
    bool restricted;
    int result;
    unsigned mode, state;
    bool unblocked;
};

const LoadCase load_cases[] = {
    // name                      file          init  force restr result mode state            unblocked
    {"init_keeps_mode_and_flag", "1 3 0\n",    true,  0, false, 0, 1, stopped,       false},
    {"two_fields_unblock",       "1 3\n",      false, 0, false, 0, 1, running,       true},
    {"saved_state_taken_over",   "0 3 1\n",    false, 0, false, 0, 0, running,       true},
    {"unknown_becomes_stopped",  "1 0 1\n",    false, 0, false, 0, 1, stopped,       true},
    {"force_blocked",            "1 3 1\n",    false, 1, false, 0, 1, running,       false},
    {"force_unblocked",          "1 3 0\n",    false, -1, false, 0, 1, running,      true},
    {"quickstart_is_malformed",  "2 1 1\n",    false, 0, false, 5, 0, broken_unsafe, true},
    {"quickstart_init_stopped",  "2 1 1\n",    true,  0, false, 5, 0, stopped,       true},
    {"state_out_of_range",       "1 15 1\n",   false, 0, false, 5, 0, broken_unsafe, true},
    {"flag_out_of_range",        "1 3 2\n",    false, 0, false, 5, 0, broken_unsafe, true},
    {"one_field",                "1      \n",  false, 0, false, 5, 0, broken_unsafe, true},
    {"not_numbers",              "abc def\n",  false, 0, false, 5, 0, broken_unsafe, true},
    {"three_bytes_too_short",    "1 3",        false, 0, false, 4, 0, broken_unsafe, true},
    {"empty_too_short",          "",           false, 0, false, 4, 0, broken_unsafe, true},
    {"too_short_init",           "13\n",       true,  0, false, 4, 0, stopped,       true},
    {"missing_init",             std::nullopt, true,  0, false, 1, 0, stopped,       true},
    {"missing_not_init",         std::nullopt, false, 0, false, 1, 0, broken_unsafe, true},
    {"missing_force_blocked",    std::nullopt, true,  1, false, 1, 0, stopped,       false},
    // A transitional state's script may still run after a crash; nothing
    // would move it on, so it is marked broken_unsafe (init: stopped).
    {"starting_saved",           "1 2 1\n",    false, 0, false, 0, 1, broken_unsafe, true},
    {"stopping_saved",           "1 4 1\n",    false, 0, false, 0, 1, broken_unsafe, true},
    {"bouncing_saved",           "1 13 1\n",   false, 0, false, 0, 1, broken_unsafe, true},
    {"panicking_saved_init",     "1 7 1\n",    true,  0, false, 0, 1, stopped,       true},
    {"panicked_kept",            "0 8 1\n",    false, 0, false, 0, 0, panicked,      true},
    // Restricted instances get one restart attempt after an unclean stop.
    {"restricted_running_init",  "0 3 1\n",    true,  0, true,  0, 1, stopped,       true},
    {"restricted_stopped_init",  "0 1 1\n",    true,  0, true,  0, 0, stopped,       true},
    {"restricted_running",       "0 3 1\n",    false, 0, true,  0, 0, running,       true},
};

class DaemonStateLoad : public DaemonStateFiles, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DaemonStateLoad, AppliesFileAndSwitches)
{
    const LoadCase &c = GetParam();
    if (c.file)
        write_file(state_path(), *c.file);
    inst.manual_only = c.restricted;
    EXPECT_EQ(load_instance(&inst, c.init, c.force), c.result);
    EXPECT_EQ(inst.status.priority(), c.mode);
    EXPECT_EQ(inst.status.state(), static_cast<service_state>(c.state));
    EXPECT_EQ(inst.status.unblocked(), c.unblocked);
    EXPECT_TRUE(inst.status.controlunblocked());
    // Whatever was loaded, the file on disc now says what the daemon holds
    // whenever the status changed from the cleared one.
    if (fs::exists(state_path()) && (c.state != unknown)) {
        char expect[32];
        snprintf(expect, sizeof expect, "%u %u %u\n", c.mode, c.state, c.unblocked ? 1u : 0u);
        EXPECT_EQ(read_file(state_path()), expect);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonStateLoad, ::testing::ValuesIn(load_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DaemonStateFiles, MissingFileInInitModeCreatesDirectoryAndFile)
{
    ASSERT_EQ(load_instance(&inst, true, 0), load_no_file);
    struct stat dir, file;
    ASSERT_EQ(stat(state_path().parent_path().c_str(), &dir), 0);
    ASSERT_EQ(stat(state_path().c_str(), &file), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(state_path()), "0 1 1\n");
}

TEST_F(DaemonStateFiles, ReadErrorIsResultThree)
{
    fs::create_directories(state_path());  // a directory opens, but reading it fails
    EXPECT_EQ(load_instance(&inst, false, 0), load_read_error);
    EXPECT_EQ(inst.status.state(), broken_unsafe);
}

TEST_F(DaemonStateFiles, UnopenablePathIsResultTwo)
{
    // The state directory's name taken by a plain file: ENOTDIR, not absence.
    write_file(state_path().parent_path(), "x");
    EXPECT_EQ(load_instance(&inst, false, 0), load_cannot_open);
    EXPECT_EQ(inst.status.state(), broken_unsafe);
    EXPECT_EQ(save_instance(&inst), -1);
}

TEST_F(DaemonStateFiles, RestartIsHeldWhileAFileCannotBeWritten)
{
    volatile sig_atomic_t word = 0;
    config.qzmmon_action = &word;
    request_install_root = home.string();
    write_file(home / "bin" / "reconfigure", "#!/bin/sh\n");
    fs::permissions(home / "bin" / "reconfigure", fs::perms::owner_all);
    write_file(state_path().parent_path(), "x");  // no file can be made or rewritten there
    EXPECT_EQ(save_instance(&inst), -1);
    EXPECT_TRUE(instance_saves_failing());
    word = QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT;
    hold_restart_while_unsaved();
    EXPECT_EQ(word, 0);
    word = QZM_ACTION_COLD_RESTART | QZM_ACTION_STOP | QZM_ACTION_EXIT;
    hold_restart_while_unsaved();
    EXPECT_EQ(word, 0);

    // Once the folder can be made, the next poll writes the file, and the
    // restart is let through.
    fs::remove(state_path().parent_path());
    retry_unsaved_instances();
    EXPECT_FALSE(instance_saves_failing());
    EXPECT_EQ(read_file(state_path()), "0 0 1\n");
    word = QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT;
    hold_restart_while_unsaved();
    EXPECT_EQ(word, QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT);

    // Nor does a restart whose program cannot run get through, however it
    // was asked for: the daemon would end with its services running.
    fs::permissions(home / "bin" / "reconfigure", fs::perms::owner_read | fs::perms::owner_write);
    for (unsigned asked : {QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT, QZM_ACTION_COLD_RESTART | QZM_ACTION_STOP}) {
        word = static_cast<sig_atomic_t>(asked);
        hold_restart_while_unsaved();
        EXPECT_EQ(word, 0);
    }
    request_install_root = "/opt/VNQ/QZM-5";
    config.qzmmon_action = nullptr;
}

// On the way out the daemon tries the disagreeing files once more; those it
// still cannot write are counted (and named at CRIT); one that can be
// written now is, and is no longer counted.
TEST_F(DaemonStateFiles, ExitTriesOnceMoreAndCountsWhatStillDisagrees)
{
    EXPECT_EQ(report_unsaved_at_exit(), 0);
    write_file(state_path().parent_path(), "x");  // no file can be made there
    inst.setpriority(mode_automatic);
    inst.setstate(stopped);
    EXPECT_TRUE(instance_saves_failing());
    EXPECT_EQ(report_unsaved_at_exit(), 1);
    fs::remove(state_path().parent_path());
    EXPECT_EQ(report_unsaved_at_exit(), 0);
    EXPECT_FALSE(instance_saves_failing());
    EXPECT_EQ(read_file(state_path()), "1 1 1\n");
}

// The state folder cannot be made (etc/ is a plain file here): the retry at
// every poll says so once, and once more when the folder is made.
TEST_F(DaemonStateFiles, AFolderThatCannotBeMadeIsReportedOnce)
{
    fs::remove_all(home / "etc");
    write_file(home / "etc", "not a folder");
    testing::internal::CaptureStderr();
    inst.setstate(stopped);
    for (int poll = 0; poll < 4; ++poll)
        retry_unsaved_instances();
    fs::remove(home / "etc");
    fs::create_directories(home / "etc");
    retry_unsaved_instances();
    retry_unsaved_instances();
    std::string said = testing::internal::GetCapturedStderr();
    auto count = [&said](const std::string &what) {
        size_t n = 0;
        for (size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Can't create service state file directory"), 1u) << said;
    EXPECT_EQ(count("Created service state file directory"), 1u) << said;
    EXPECT_FALSE(instance_saves_failing());
}

TEST_F(DaemonStateFiles, OldLayoutIsConvertedAndRemoved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the old layout lives under the fixed install root";
    fs::path old = fs::path("/opt/VNQ/QZM-5/etc") / (machine.name + ".svc");
    std::vector<std::string> made;
    for (const char *dir : {"/opt/VNQ/QZM-5/etc", "/opt/VNQ/QZM-5", "/opt/VNQ"})
        if (!fs::exists(dir))
            made.push_back(dir);
    write_file(old, "1 3 0\n");
    int result = load_instance(&inst, false, 0);
    bool old_left = fs::exists(old);
    fs::remove(old);
    // Folders this test made go again, but only while empty.
    std::error_code ignored;
    for (const std::string &dir : made)
        fs::remove(dir, ignored);
    EXPECT_EQ(result, load_read);
    EXPECT_FALSE(old_left);
    EXPECT_EQ(read_file(state_path()), "1 3 0\n");
}

TEST_F(DaemonStateFiles, SaveReplacesWithoutLeavingTemporaries)
{
    inst.setpriority(mode_automatic);
    inst.setstate(running);
    inst.set_blocked(true);
    EXPECT_EQ(read_file(state_path()), "1 3 0\n");
    size_t entries = 0;
    for (auto &e : fs::directory_iterator(state_path().parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// The file keeps the operator's block, not the monitors' gate: read back
// after a restart, a block is the operator's and no monitor lifts it, so a
// monitor's block written there would never go; the monitors find theirs
// again.
TEST_F(DaemonStateFiles, TheFileKeepsTheOperatorsBlockOnly)
{
    struct Case {
        const char *name;
        bool operator_blocks, monitor_blocks;
        const char *file;
    } cases[] = {
        {"operator", true, false, "0 1 0\n"},
        {"monitor", false, true, "0 1 1\n"},
        {"both", true, true, "0 1 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        inst.clear_status();
        inst.setstate(stopped);
        inst.set_blocked(c.operator_blocks);
        inst.set_monitor_blocked(c.monitor_blocks);
        EXPECT_FALSE(inst.status.unblocked());
        EXPECT_EQ(read_file(state_path()), c.file);
        ASSERT_EQ(load_instance(&inst, false, 0), load_read);
        EXPECT_EQ(inst.operator_blocked, c.operator_blocks);
        EXPECT_EQ(inst.status.unblocked(), !c.operator_blocks);
        inst.set_monitor_blocked(false);  // the monitors of the new run find all well
        EXPECT_EQ(inst.status.unblocked(), !c.operator_blocks);
    }
}

// A child saves state after state as fast as it can and is killed at a
// random moment; every time, the file holds one complete line.
TEST_F(DaemonStateFiles, KillDuringSavesNeverLeavesPartialFile)
{
    inst.setstate(stopped);
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (unsigned i = 0;; ++i)
                inst.setstate(i % 2 ? running : stopped);
        }
        usleep(1000 + rng() % 20000);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        std::string text = read_file(state_path());
        ASSERT_TRUE(text == "0 1 1\n" || text == "0 3 1\n") << "round " << round << ": '" << text << "'";
    }
}

TEST_F(DaemonStateFiles, RequiresControlBlocksUntilRequiredRuns)
{
    st_service other_service;
    other_service.name = "dep";
    st_instance required;
    required.machine = &machine;
    required.service = &other_service;
    required.status.init(1);
    machine.instances.push_back(&required);
    inst.inst_requires = {&required};
    required.required_by = {&inst};

    required.setstate(stopped);
    inst.setstate(running);
    update_controlblocked(&inst);
    EXPECT_FALSE(inst.status.controlunblocked());
    EXPECT_EQ(inst.request, pass_request);  // active and control-blocked: stop it, keep its mode

    inst.request = no_request;
    required.setstate(running);
    inform_requirees(&required);
    EXPECT_TRUE(inst.status.controlunblocked());
    EXPECT_EQ(inst.request, no_request);
}

} // namespace

// A daemon that a restart brought up learns from the one before which
// services ran here. A service that one did not run, with no state file,
// was added by a roll-out: stopped and manual, as in initialise mode. A
// lost file of a service that did run stays broken_unsafe, and so does any
// missing file after a start that no restart handed a list to: a list the
// daemon did not hand to itself (left in an operator's shell, copied into a
// start by hand) counts as none.
TEST_F(DaemonStateFiles, RestartTellsAddedServicesFromLostStateFiles)
{
    std::string own = restart_handover_token();
    ASSERT_EQ(own.rfind("exec ", 0), 0u) << own;
    // The same boot, another process (pid 1, which started long before).
    std::istringstream words(own);
    std::string exec_word, boot, pid, start;
    words >> exec_word >> boot >> pid >> start;
    std::string stale = exec_word + " " + boot + " 1 " + start;
    // The start time, which never changes, not a field that does.
    std::ifstream stat_file("/proc/self/stat");
    std::string stat_line((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
    std::string field;
    for (int n = 3; n <= 22; ++n)
        fields >> field;
    EXPECT_EQ(start, field);
    EXPECT_EQ(pid, std::to_string(getpid()));
    enum { none, mine, other } ;
    const std::string this_boot = "boot " + boot + "\n";
    struct Case {
        const char *name;
        int token;
        const char *handed;  // the list; null: the variable not set
        std::optional<std::string> file;
        unsigned state;
        const char *logged;  // a NOTICE expected in the log, or null
        // The hand-over file ("BOOT" stands for this boot's line), its mode.
        std::optional<std::string> handover = std::nullopt;
        mode_t mode = 0600;
    } cases[] = {
        {"boot: no list", mine, nullptr, std::nullopt, broken_unsafe, nullptr},
        {"added by the roll-out", mine, "1 db\n", std::nullopt, stopped, "Service svc is new to"},
        {"added to a node that ran none", mine, "", std::nullopt, stopped, "Service svc is new to"},
        {"ran here, file lost", mine, "3 svc\n", std::nullopt, broken_unsafe, nullptr},
        {"ran here, file kept", mine, "3 svc\n", "1 3 1\n", running, nullptr},
        {"removed while running", mine, "3 svc\n3 db\n", "1 3 1\n", running,
         "Service db is not in the configuration any more: left running on"},
        {"removed while stopped", mine, "3 svc\n1 db\n", "1 3 1\n", running, nullptr},
        // An older daemon also handed over notes of peers it could not read.
        {"older daemon's notes", mine, "3 svc\nunseen svc node2 started\n", "1 3 1\n", running, nullptr},
        {"list left in an operator's shell", other, "1 db\n", std::nullopt, broken_unsafe, "ignored"},
        {"list set by hand, no token", none, "1 db\n", std::nullopt, broken_unsafe, "ignored"},
        {"empty list set by hand", none, "", std::nullopt, broken_unsafe, "ignored"},
        {"no hand-over from the restart the variable names", other, "1 db\n", std::nullopt, broken_unsafe,
         "Restart hand-over missing"},
        // The file serves a restart program of any shape: one that forks
        // (the variable's token names a process gone), or that clears the
        // environment.
        {"file: added by the roll-out, program forked", other, "1 db\n", std::nullopt, stopped,
         "Service svc is new to", "BOOT1 db\n"},
        {"file: added by the roll-out, no variable", none, nullptr, std::nullopt, stopped, "Service svc is new to",
         "BOOT1 db\n"},
        {"file: ran here, state file lost", other, "1 db\n", std::nullopt, broken_unsafe, nullptr, "BOOT3 svc\n"},
        {"file: ran here, state file kept", none, nullptr, "1 3 1\n", running, nullptr, "BOOT3 svc\n"},
        {"file: removed while running", none, nullptr, "1 3 1\n", running,
         "Service db is not in the configuration any more: left running on", "BOOT3 svc\n3 db\n"},
        // After a reboot, written by hand, or writable by others: nothing
        // the file says makes a lost state file look like a new service.
        {"file from another boot", none, nullptr, std::nullopt, broken_unsafe, "ignored: not written in this boot",
         "boot 00000000-0000-0000-0000-000000000000\n1 db\n"},
        {"file without a boot line", none, nullptr, std::nullopt, broken_unsafe, "ignored: not written in this boot",
         "1 db\n"},
        {"file others may write", none, nullptr, std::nullopt, broken_unsafe, "ignored: not a root-only file",
         "BOOT1 db\n", 0622},
        {"file others may read", none, nullptr, std::nullopt, broken_unsafe, "ignored: not a root-only file",
         "BOOT1 db\n", 0644},
        // A file that cannot be trusted leaves the variable of an exec to
        // serve (a daemon restarted by an older one wrote none).
        {"untrusted file, variable of the exec", mine, "1 db\n", std::nullopt, stopped, "Service svc is new to",
         "1 db\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "etc" / ("state." + machine.name));
        if (c.file)
            write_file(state_path(), *c.file);
        std::string head = c.token == mine ? own + "\n" : c.token == other ? stale + "\n" : "";
        if (c.handed)
            setenv(previous_instances_variable, (head + c.handed).c_str(), 1);
        else
            unsetenv(previous_instances_variable);
        const fs::path handover = restart_handover_file();
        if (c.handover) {
            std::string text = *c.handover;
            if (text.rfind("BOOT", 0) == 0)
                text = this_boot + text.substr(4);
            write_file(handover, text);
            chmod(handover.c_str(), c.mode);
        }
        testing::internal::CaptureStderr();
        load_local_instances(false, -1);
        std::string log = testing::internal::GetCapturedStderr();
        // Taken once: no later start finds it.
        EXPECT_FALSE(fs::exists(handover));
        EXPECT_EQ(inst.status.state(), static_cast<service_state>(c.state));
        if (c.state == stopped) {
            EXPECT_EQ(inst.status.priority(), 0u);
        }
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // A service left running unmonitored is named to the clients too.
        char record[256];
        std::string named(record, info_U(record, record + sizeof record));
        bool left_running = c.logged && std::string(c.logged).find("left running") != std::string::npos;
        EXPECT_EQ(named, left_running ? "U db running\n" : "");
        bool removal = c.logged && strstr(c.logged, "any more");
        EXPECT_EQ(log.find("any more") != std::string::npos, removal) << log;
        // Scripts started later must not see the list.
        EXPECT_EQ(getenv(previous_instances_variable), nullptr);
    }
}

TEST_F(DaemonStateFiles, RestartHandsTheLocalInstancesOver)
{
    write_file(state_path(), "1 3 1\n");
    load_local_instances(false, -1);
    EXPECT_EQ(running_instances_text(), "3 svc\n");

    // What the restart channel brought decides, above a file an earlier
    // release left (which is removed all the same): a service the daemon
    // before ran here whose state file is gone is broken_unsafe, one it did
    // not run is new here.
    const fs::path handover = restart_handover_file();
    const std::string this_boot = "boot " + read_file("/proc/sys/kernel/random/boot_id");
    struct Case {
        const char *name;
        const char *channel;
        service_state state;
    } cases[] = {
        {"ran here", "3 svc\n", broken_unsafe},
        {"new here", "1 db\n", stopped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_path());
        write_file(handover, this_boot + (c.state == stopped ? "3 svc\n" : "1 db\n"));
        chmod(handover.c_str(), 0600);
        take_restart_instances(c.channel);
        testing::internal::CaptureStderr();
        load_local_instances(false, -1);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(inst.status.state(), c.state) << log;
        EXPECT_FALSE(fs::exists(handover));
    }
}
