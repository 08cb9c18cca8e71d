// What reaches the real debug log: no property value, no statement value.
//
// The log lives at a fixed path under the install root. The test re-runs
// itself in a private mount namespace with an empty tmpfs over /opt, so the
// library's own logger opens that path without the machine having it.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;

namespace {

const char *const CHILD_ENV = "QZMCDB_DEBUGLOG_CHILD";
const char *const SECRET = "s3cr3t-Value-4711";

}  // namespace

TEST(qzmcdbDebugLog, NoSecretsInTheLog)
{
    if (getenv(CHILD_ENV) == nullptr) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
                _exit(77);
            std::filesystem::create_directories("/opt/VNQ/QZM-5/log");
            setenv(CHILD_ENV, "1", 1);
            execl("/proc/self/exe", "child", "--gtest_filter=qzmcdbDebugLog.NoSecretsInTheLog", (char *)nullptr);
            _exit(78);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the re-run in the namespace failed";
        return;
    }

    // In the namespace: the library's logger opens the fixed log at its
    // first line, not before.
    struct stat st;
    ASSERT_NE(stat(CDB_DEBUG_FILE, &st), 0);
    cdblog.trigger_debug_mode(1, 1);
    cdbtest::TempDir dir;
    std::string db = dir.file("cluster.db");
    ASSERT_EQ(qzmdb_prop.create_prop(db, "kxtoken_api", SECRET, "admin"), 0);
    ASSERT_EQ(qzmdb_prop.update_prop(db, "kxtoken_api", std::string(SECRET) + "2"), 0);
    ASSERT_EQ(qzmdb_prop.read_prop(db, "kxtoken_api"), std::string(SECRET) + "2");
    ASSERT_EQ(qzmdb_global.create_event_notify(db, SECRET), 0);
    ASSERT_EQ(qzmdb_prop.delete_prop(db, "kxtoken_api"), 0);
    cdblog.trigger_debug_mode(0);

    ASSERT_EQ(stat(CDB_DEBUG_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::ifstream in(CDB_DEBUG_FILE);
    std::stringstream s;
    s << in.rdbuf();
    std::string log = s.str();
    EXPECT_NE(log.find("Successfully opened debugging stream"), std::string::npos);
    EXPECT_NE(log.find("QZMDB_Prop::create_prop(): called [dbName=" + db + ", key=kxtoken_api]"), std::string::npos);
    EXPECT_NE(log.find("UPDATE OR ABORT props SET value = ?1"), std::string::npos);
    EXPECT_EQ(log.find(SECRET), std::string::npos) << log;
}
