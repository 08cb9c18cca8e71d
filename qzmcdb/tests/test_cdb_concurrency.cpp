// Two processes writing one database at the same time: every write either
// lands or fails with the busy status, and the file stays sound.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;
using cdbtest::raw_value;

namespace {

class qzmcdbConcurrency : public cdbtest::CdbTest {};

constexpr int WRITES = 150;

// Child body: WRITES property creates, heartbeat pairs and global updates.
// Exit status: 0 when every result was success or busy, else 1; the count
// of landed property writes is written to `out`.
int writer(const std::string &db, const std::string &tag, int out)
{
    int landed = 0, bad = 0;
    auto unexpected = [&bad](const char *what, int rc) {
        fprintf(stderr, "%s: unexpected result %d\n", what, rc);
        bad++;
    };
    for (int i = 0; i < WRITES; i++) {
        std::string n = std::to_string(i);
        int rc = qzmsql.perform_sql_cmd(
            db, TBL_PROPS,
            "INSERT INTO props (key, value, is_private) VALUES ('" + qzmsql.sql_escape_quotes(tag + n) + "', 'v', 0);",
            nullptr, 0);
        if (rc == 0)
            landed++;
        else if (rc != SQLITE_BUSY)
            unexpected("insert", rc);
        // Stores map a busy statement to their own failure code.
        int hb = qzmdb_heartbeats.create_net_heartbeat_pair(db, tag + "src" + n, tag + "dst" + n);
        if (hb != 0 && hb != CDB_SQL_EXEC)
            unexpected("heartbeat pair", hb);
        int g = qzmdb_global.update_poll_time(db, i);
        if (g != 0 && g != CDB_SQL_EXEC)
            unexpected("global update", g);
    }
    if (write(out, &landed, sizeof landed) != sizeof landed)
        bad++;
    return bad ? 1 : 0;
}

}  // namespace

TEST_F(qzmcdbConcurrency, TwoWritersNeitherCorrupts)
{
    ASSERT_EQ(qzmdb_prop.create_prop(db, "seed", "1"), 0);
    int pipes[2][2];
    pid_t pids[2];
    for (int w = 0; w < 2; w++) {
        ASSERT_EQ(pipe(pipes[w]), 0);
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            close(pipes[w][0]);
            _exit(writer(db, w == 0 ? "a" : "b", pipes[w][1]));
        }
        close(pipes[w][1]);
    }
    int landed = 0;
    for (int w = 0; w < 2; w++) {
        int status = -1, n = 0;
        ASSERT_EQ(read(pipes[w][0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        close(pipes[w][0]);
        ASSERT_EQ(waitpid(pids[w], &status, 0), pids[w]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << w << " saw a result other than success or busy";
        landed += n;
    }
    EXPECT_EQ(raw_value(db, "PRAGMA integrity_check;"), "ok");
    // Exactly the writes that reported success are in the file.
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM props WHERE key != 'seed' AND is_private = 0;"),
              std::to_string(landed));
    EXPECT_GT(landed, 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM global;"), "1");
}
