// The pool's mapping database on the STMF and ZFS stand-ins: the text the
// writer produces, its rotation of copies, what it does when a step fails,
// the reader's treatment of good and bad blocks, and the older per-LU
// files' names and blocks.
#include <gtest/gtest.h>

#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/mapping/alua_restore.h"
#include "lunward/lib/mapping/backup.h"
#include "lunward/lib/mapping/legacy_names.h"
#include "lunward/lib/mapping/legacy_restore.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/mapping/restore.h"
#include "lunward/lib/mapping/restore_note.h"
#include "platform_test_dir.h"
#include "stmf.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The lines after the header's "# View Count:" line.
std::string body_of(const std::string &text)
{
    size_t at = text.find("# View Count:");
    if (at == std::string::npos)
        return "<no header>";
    return text.substr(text.find('\n', at) + 1);
}

std::string header_value(const std::string &text, const std::string &label)
{
    size_t at = text.find("# " + label);
    if (at == std::string::npos)
        return "<missing>";
    size_t start = at + 2 + label.size();
    return text.substr(start, text.find('\n', start) - start);
}

struct item_holder {
    lunward_import_queue_t *item = lunward_malloc_import_queue_entry(1);
    ~item_holder()
    {
        free(item->zvol);
        free(item->zvol_full_path);
        lunward_free_view_list(item->view);
        free(item);
    }
};

class MappingDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 14 characters, so that "<root>/" is as long as the zvol device
        // prefix the LU list cuts from a data file: <root>/tank/vol1 is
        // the LU of dataset tank/vol1.
        char pattern[] = "/tmp/lw.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/event-queue", "/opt/VNQ/QZM-5/log",
                                "/opt/VNQ/QZM-5/log/lunward", "/tank", "/tank2", "/pools", "/pools/tank"})
            mkdir((root + dir).c_str(), 0755);
        lunward_set_path_root(root.c_str());
        handle = lunward_init();
        ASSERT_NE(handle, nullptr);
        handle->zpool = strdup("tank");
        snprintf(handle->zpool_mount_point, sizeof handle->zpool_mount_point, "%s/tank", root.c_str());
        handle->program_name = strdup("lunward");
        handle->lunward_rpc_outbound_data->options_list.backing_up_or_restoring_views = TRUE;
        db = std::string(handle->zpool_mount_point) + "/" + LUNWARD_MAPPING_DB_NAME;
        std::ofstream(root + "/pools/tank/pool.json")
            << R"({"name": "tank", "datasets": {"tank": {"type": "filesystem"},
                  "tank/vol1": {"type": "volume", "volsize": 1048576},
                  "tank/vol2": {"type": "volume", "volsize": 1048576},
                  "tank/vol3": {"type": "volume", "volsize": 1048576}}})";
        state.sql("INSERT INTO pool (name, folder) VALUES ('tank', '" + root + "/pools/tank');");
    }
    void TearDown() override
    {
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
        lunward_set_path_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    stmfGuid make_lu(const std::string &dataset)
    {
        std::string path = root + "/" + dataset;
        std::ofstream(path).close();
        EXPECT_EQ(truncate(path.c_str(), 1 << 20), 0);
        luResource r = nullptr;
        stmfGuid guid{};
        EXPECT_EQ(stmfCreateLuResource(STMF_DISK, &r), 0);
        EXPECT_EQ(stmfSetLuProp(r, STMF_LU_PROP_FILENAME, path.c_str()), 0);
        EXPECT_EQ(stmfCreateLu(r, &guid), 0);
        stmfFreeLuResource(r);
        return guid;
    }
    // The node's groups of that name, made when missing: a view names
    // groups the node has.
    static void have_groups(const char *hg, const char *tg)
    {
        stmfGroupName name{};
        if (hg != nullptr) {
            snprintf(name, sizeof name, "%s", hg);
            int rc = stmfCreateHostGroup(&name);
            ASSERT_TRUE(rc == 0 || rc == STMF_ERROR_EXISTS) << rc;
        }
        if (tg != nullptr) {
            snprintf(name, sizeof name, "%s", tg);
            int rc = stmfCreateTargetGroup(&name);
            ASSERT_TRUE(rc == 0 || rc == STMF_ERROR_EXISTS) << rc;
        }
    }
    void add_view(stmfGuid guid, const char *hg, const char *tg, int lun)
    {
        have_groups(hg, tg);
        stmfViewEntry e{};
        e.allHosts = hg == nullptr ? B_TRUE : B_FALSE;
        e.allTargets = tg == nullptr ? B_TRUE : B_FALSE;
        if (hg != nullptr)
            strcpy(e.hostGroup, hg);
        if (tg != nullptr)
            strcpy(e.targetGroup, tg);
        e.luNbrValid = B_TRUE;
        e.luNbr[0] = static_cast<uint8_t>(lun / 256);
        e.luNbr[1] = static_cast<uint8_t>(lun % 256);
        ASSERT_EQ(stmfAddViewEntry(&guid, &e), 0);
    }
    int save() { return lunward_save_LUs_to_map_files(handle, db.c_str()); }
    // The names in the mapping folder that start with the temporary prefix.
    int temporaries()
    {
        int n = 0;
        std::string cmd = "ls -a '" + std::string(handle->zpool_mount_point) + "' | grep -c '^" +
                          LUNWARD_MAPPING_TEMP_PREFIX + "' > '" + root + "/count'";
        if (system(cmd.c_str()) < 0)
            return -1;
        std::ifstream(root + "/count") >> n;
        return n;
    }

    qzmplatform::testing::StateDir state;
    std::string root, db;
    lunward_handle_t *handle = nullptr;
};

TEST_F(MappingDb, WritesOneBlockPerViewAndANoViewBlockAndReadsThemBack)
{
    stmfGuid vol1 = make_lu("tank/vol1");
    add_view(vol1, nullptr, "tg1", 3);
    add_view(vol1, "hg1", "tg1", 7);
    make_lu("tank/vol2");
    stmfGuid other = make_lu("tank2/volx");   // another pool: not in this pool's database
    add_view(other, nullptr, nullptr, 1);

    ASSERT_EQ(save(), 0);
    std::string text = slurp(db);
    EXPECT_EQ(header_value(text, "LUN Count:    "), "2");
    EXPECT_EQ(header_value(text, "View Count:   "), "2");
    EXPECT_EQ(header_value(text, "Generated by: "), "lunward");
    EXPECT_EQ(header_value(text, "Save Path:    "), db);
    EXPECT_EQ(header_value(text, "Backup cnt:   "), "20 (default is 20)");
    EXPECT_EQ(header_value(text, "Backup path:  "),
              std::string(handle->zpool_mount_point) + "/.lunward-mapping.db.[0..19]");
    EXPECT_EQ(text.substr(0, 54), std::string(53, '#') + "\n");
    EXPECT_EQ(body_of(text),
              "#\n# Mapping for volume 'tank/vol1'\nBeginMap\nindex=0\nTG=tg1\nHG=ALL\nBS=tank/vol1\nLUN=3\nEndMap\n#\n"
              "#\n# Mapping for volume 'tank/vol1'\nBeginMap\nindex=1\nTG=tg1\nHG=hg1\nBS=tank/vol1\nLUN=7\nEndMap\n#\n"
              "BeginMap\nBS=tank/vol2\nNo-View\nEndMap\n");
    EXPECT_EQ(temporaries(), 0);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    FILE *in = fopen(db.c_str(), "r");
    ASSERT_NE(in, nullptr);
    struct expected {
        const char *zvol, *tg, *hg, *lun;
        int index;
    } want[] = {{"tank/vol1", "tg1", nullptr, "3", 0},
                {"tank/vol1", "tg1", "hg1", "7", 1},
                {"tank/vol2", nullptr, nullptr, nullptr, LUNWARD_NO_VIEW_INDEX}};
    for (const auto &w : want) {
        item_holder h;
        ASSERT_EQ(lunward_read_view_entry(handle, in, h.item), 0) << w.zvol;
        EXPECT_STREQ(h.item->zvol, w.zvol);
        EXPECT_EQ(std::string(h.item->zvol_full_path), std::string("/dev/zvol/rdsk/") + w.zvol);
        EXPECT_STREQ(h.item->view->target_group, w.tg);
        EXPECT_STREQ(h.item->view->host_group, w.hg);
        EXPECT_STREQ(h.item->view->lu_number, w.lun);
        EXPECT_EQ(h.item->view->view_entry_index, w.index);
    }
    item_holder end;
    EXPECT_EQ(lunward_read_view_entry(handle, in, end.item), 1);
    fclose(in);
}

TEST_F(MappingDb, RotationKeepsTheCountedCopiesAndTheNameIsNeverFree)
{
    struct {
        int backup_count;
        int copies;
    } cases[] = {{3, 3}, {0, 20}, {1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.backup_count);
        handle->backup_count = c.backup_count;
        std::string cmd = "rm -f '" + db + "'*";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(db) << "database\n";
        for (int i = 0; i < c.copies; i++)
            std::ofstream(db + "." + std::to_string(i)) << "copy " << i << "\n";
        ASSERT_EQ(save(), 0);
        EXPECT_NE(slurp(db).find("# LUN Count:    0"), std::string::npos);
        EXPECT_EQ(slurp(db + ".0"), "database\n");
        for (int i = 1; i < c.copies; i++)
            EXPECT_EQ(slurp(db + "." + std::to_string(i)), "copy " + std::to_string(i - 1) + "\n");
        EXPECT_FALSE(exists(db + "." + std::to_string(c.copies)));
    }
}

TEST_F(MappingDb, EmptyPoolHasZeroCountsAndTheClosingNote)
{
    ASSERT_EQ(save(), 0);
    std::string text = slurp(db);
    EXPECT_EQ(header_value(text, "LUN Count:    "), "0");
    EXPECT_EQ(header_value(text, "View Count:   "), "0");
    EXPECT_EQ(body_of(text), "#\n# No logical units were found in the system.\n#\n");
}

// An LU whose view list cannot be read is never saved with a made-up view
// count, even after the last reload; and its saved blocks stay.  The
// header counts the blocks written, which is what the restore checks.
TEST_F(MappingDb, LuWithUnreadableViewsGetsNoBlockAndKeepsItsSavedOnes)
{
    stmfGuid vol1 = make_lu("tank/vol1");
    add_view(vol1, nullptr, nullptr, 0);
    make_lu("tank/vol2");
    state.sql("INSERT INTO fault (function, code, errno, count) VALUES ('stmfGetViewEntryList', 32768, 0, 1);");
    ASSERT_EQ(save(), 0);
    std::string text = slurp(db);
    EXPECT_EQ(header_value(text, "LUN Count:    "), "2");
    EXPECT_EQ(header_value(text, "View Count:   "), "1");   // the reload read it
    EXPECT_NE(body_of(text).find("BS=tank/vol1"), std::string::npos);

    state.sql("INSERT OR REPLACE INTO fault (function, code, errno, count) VALUES ('stmfGetViewEntryList', 32768, 0, -1);");
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(slurp(db), text);

    ASSERT_EQ(unlink(db.c_str()), 0);
    ASSERT_EQ(save(), 0);
    text = slurp(db);
    EXPECT_EQ(header_value(text, "LUN Count:    "), "0");
    EXPECT_EQ(header_value(text, "View Count:   "), "0");
    EXPECT_EQ(body_of(text).find("BeginMap"), std::string::npos);
}

// The database is the only copy that travels with the pool: a backup never
// drops an LU that was saved there because it is not registered on this
// node (a removal took it, or another node holds it).
TEST_F(MappingDb, SavedLusNotRegisteredHereStayInTheDatabase)
{
    stmfGuid vol1 = make_lu("tank/vol1");
    add_view(vol1, "hg1", nullptr, 0);
    add_view(vol1, "hg2", "tg1", 1);
    stmfGuid vol2 = make_lu("tank/vol2");
    stmfGuid vol3 = make_lu("tank/vol3");
    add_view(vol3, nullptr, nullptr, 7);
    ASSERT_EQ(save(), 0);
    const std::string all = slurp(db);
    const std::string vol1_blocks =
        "#\n# Mapping for volume 'tank/vol1'\nBeginMap\nindex=0\nTG=ALL\nHG=hg1\nBS=tank/vol1\nLUN=0\nEndMap\n#\n"
        "#\n# Mapping for volume 'tank/vol1'\nBeginMap\nindex=1\nTG=tg1\nHG=hg2\nBS=tank/vol1\nLUN=1\nEndMap\n#\n";
    const std::string vol2_block = "BeginMap\nBS=tank/vol2\nNo-View\nEndMap\n";
    const std::string vol3_block =
        "#\n# Mapping for volume 'tank/vol3'\nBeginMap\nindex=0\nTG=ALL\nHG=ALL\nBS=tank/vol3\nLUN=7\nEndMap\n#\n";
    ASSERT_EQ(body_of(all), vol1_blocks + vol2_block + vol3_block);

    // Some left the node (a removal cut short): the rest is saved as the
    // framework holds it, the others as they were saved.
    ASSERT_EQ(stmfDeleteLu(&vol1), 0);
    ASSERT_EQ(stmfDeleteLu(&vol3), 0);
    add_view(vol2, "hg9", nullptr, 20);
    ASSERT_EQ(save(), 0);
    std::string text = slurp(db);
    EXPECT_EQ(header_value(text, "LUN Count:    "), "3");
    EXPECT_EQ(header_value(text, "View Count:   "), "4");
    EXPECT_EQ(body_of(text),
              "#\n# Mapping for volume 'tank/vol2'\nBeginMap\nindex=0\nTG=ALL\nHG=hg9\nBS=tank/vol2\nLUN=20\nEndMap\n#\n" +
                  vol1_blocks + vol3_block);
    EXPECT_EQ(slurp(db + ".0"), all);

    // None of them is here any more: the database stays as it is, and no
    // copy is pushed out.
    ASSERT_EQ(stmfDeleteLu(&vol2), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(slurp(db), text);
    EXPECT_EQ(slurp(db + ".0"), all);
    EXPECT_FALSE(exists(db + ".1"));
    EXPECT_EQ(temporaries(), 0);

    // A saved dataset that is no volume any more has no LU to restore.
    make_lu("tank/vol2");
    std::ofstream(root + "/pools/tank/pool.json")
        << R"({"name": "tank", "datasets": {"tank": {"type": "filesystem"},
              "tank/vol2": {"type": "volume", "volsize": 1048576},
              "tank/vol3": {"type": "volume", "volsize": 1048576}}})";
    ASSERT_EQ(save(), 0);
    text = slurp(db);
    EXPECT_EQ(header_value(text, "LUN Count:    "), "2");
    EXPECT_EQ(body_of(text), vol2_block + vol3_block);
}

// A backup killed while it writes leaves its temporary behind: private
// while it is partial, and removed by the next backup unless its writer
// still holds it.
TEST_F(MappingDb, KilledBackupLeavesAPrivateTemporaryThatTheNextRemoves)
{
    stmfGuid vol1 = make_lu("tank/vol1");
    add_view(vol1, "hg1", nullptr, 0);
    std::string timings = root + "/opt/VNQ/QZM-5/log/lunward/timings.txt";
    unlink(timings.c_str());
    ASSERT_EQ(symlink("/dev/null", timings.c_str()), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first write past 512 bytes of the new text ends the writer
        // (SIGXFSZ), as a kill would, before the text is whole.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        struct rlimit none = {0, 0}, small = {512, 512};
        setrlimit(RLIMIT_CORE, &none);
        setrlimit(RLIMIT_FSIZE, &small);
        save();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(exists(db));
    ASSERT_EQ(temporaries(), 1);
    std::string dir = handle->zpool_mount_point;
    std::string leftover;
    DIR *folder = opendir(dir.c_str());
    while (struct dirent *e = readdir(folder))
        if (strncmp(e->d_name, LUNWARD_MAPPING_TEMP_PREFIX, strlen(LUNWARD_MAPPING_TEMP_PREFIX)) == 0)
            leftover = dir + "/" + e->d_name;
    closedir(folder);
    struct stat st;
    ASSERT_EQ(stat(leftover.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);

    // A temporary whose writer is alive (it holds the lock) stays.
    std::string live = dir + "/" + LUNWARD_MAPPING_TEMP_PREFIX + "Alive1";
    int held = open(live.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_FALSE(exists(leftover));
    EXPECT_TRUE(exists(live));
    EXPECT_EQ(temporaries(), 1);
    close(held);
    EXPECT_NE(slurp(db).find("HG=hg1\nBS=tank/vol1\nLUN=0\n"), std::string::npos);
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A failed backup leaves the database and its copies as they were and no
// temporary file behind, and says why.
TEST_F(MappingDb, FailuresLeaveTheOldDatabaseAndReturnTheirCode)
{
    make_lu("tank/vol1");
    std::ofstream(db) << "old\n";
    struct {
        const char *name;
        const char *fault;   // platform call made to fail, or null
        int error;           // errno the fault sets
        int expected;
    } cases[] = {
        {"LU list fails", "stmfGetLogicalUnitList", 0, EINVAL},
        {"ZFS library does not start", "libzfs_init", EMFILE, EMFILE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state.sql(std::string("INSERT OR REPLACE INTO fault (function, code, errno, count) VALUES ('") + c.fault +
                  "', 32768, " + std::to_string(c.error) + ", 1);");
        EXPECT_EQ(save(), c.expected);
        EXPECT_EQ(slurp(db), "old\n");
        EXPECT_FALSE(exists(db + ".0"));
        EXPECT_EQ(temporaries(), 0);
    }

    free(handle->zpool);
    handle->zpool = nullptr;
    EXPECT_EQ(save(), EINVAL);
    handle->zpool = strdup("tank");

    // No temporary name can be had in a folder that is gone.
    std::string gone = root + "/gone";
    handle->alt_mapping_dir = strdup(gone.c_str());
    std::string elsewhere = gone + "/" + LUNWARD_MAPPING_DB_NAME;
    EXPECT_EQ(lunward_save_LUs_to_map_files(handle, elsewhere.c_str()), ENOENT);
    EXPECT_FALSE(exists(elsewhere));
    EXPECT_EQ(slurp(db), "old\n");
}

// Runs body in a child whose stderr goes to err, with the tool's stderr
// messages on, ended after 20 s: a call that waits in an open for good
// shows as the alarm.  The body's result, or minus the signal that ended it.
int in_child(const std::string &err, const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        lunward_log_open(FLOG_STDERR, "/dev/null", nullptr);
        alarm(20);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Only a regular file at the database's name is the writer's: anything
// else is never opened (a FIFO would hold the backup, and with it the
// pool's backup lock, for good; a link to a device is read for ever; a
// link loop, or a link to a file elsewhere, is no database of the pool).
// Backup and restore refuse it alike, say so and fail; nothing calls it
// empty, and it stays where it is.
TEST_F(MappingDb, ADatabaseNameThatIsNoRegularFileIsRefusedUnopened)
{
    make_lu("tank/vol1");
    const std::string elsewhere = root + "/elsewhere.db";
    std::ofstream(elsewhere) << "BeginMap\nBS=tank/vol1\nNo-View\nEndMap\n";
    struct {
        const char *name;
        std::function<int()> make;
        int expected;
        const char *said;
    } cases[] = {
        {"FIFO", [&] { return mkfifo(db.c_str(), 0600); }, EINVAL, "a FIFO, not a regular file"},
        {"link to a device", [&] { return symlink("/dev/zero", db.c_str()); }, EINVAL,
         "a symbolic link, not a regular file"},
        {"link loop", [&] { return symlink(LUNWARD_MAPPING_DB_NAME, db.c_str()); }, EINVAL,
         "a symbolic link, not a regular file"},
        {"link to a file elsewhere", [&] { return symlink(elsewhere.c_str(), db.c_str()); }, EINVAL,
         "a symbolic link, not a regular file"},
        {"folder", [&] { return mkdir(db.c_str(), 0700); }, EISDIR, "a directory, not a regular file"},
    };
    const std::string err = root + "/stderr";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + db + "'").c_str()), 0);
        ASSERT_EQ(c.make(), 0);
        struct stat made;
        ASSERT_EQ(lstat(db.c_str(), &made), 0);

        EXPECT_EQ(in_child(err, [&] { return save(); }), c.expected);
        EXPECT_NE(slurp(err).find("cannot read the present database " + db + " - " + c.said), std::string::npos)
            << slurp(err);
        EXPECT_EQ(in_child(err, [&] { return lunward_check_if_anything_to_restore(handle) ? 0 : 1; }), 0);
        EXPECT_EQ(slurp(err).find("empty"), std::string::npos) << slurp(err);
        EXPECT_EQ(in_child(err, [&] { return lunward_restore(handle); }), c.expected);
        EXPECT_NE(slurp(err).find("the mapping database " + db + " of pool 'tank' cannot be read - " + c.said),
                  std::string::npos)
            << slurp(err);

        struct stat after;
        ASSERT_EQ(lstat(db.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, made.st_mode);
        EXPECT_EQ(temporaries(), 0);
    }
}

// The restore note is read by the same opener and counts only on the node
// that wrote it: another node's is no word about this node's picture, and
// one that cannot be read (here a FIFO at its name) leaves the database as
// it is, said, rather than hold the backup or guess; the view added here
// is then not saved, so the backup fails.
TEST_F(MappingDb, ARestoreNoteCountsOnItsOwnNodeAndAnUnreadableOneKeepsTheDatabase)
{
    stmfGuid vol1 = make_lu("tank/vol1");
    add_view(vol1, "hg1", nullptr, 1);
    ASSERT_EQ(save(), 0);
    const std::string saved = slurp(db);
    add_view(vol1, "hg2", nullptr, 2);
    const std::string note = std::string(handle->zpool_mount_point) + "/" + LUNWARD_RESTORE_NOTE_NAME;
    const std::string err = root + "/stderr";

    ASSERT_EQ(mkfifo(note.c_str(), 0600), 0);
    EXPECT_EQ(in_child(err, [&] { return save(); }), LUNWARD_BACKUP_NOT_SAVED);
    EXPECT_NE(slurp(err).find("the restore note " + note + " cannot be read - a FIFO, not a regular file"),
              std::string::npos)
        << slurp(err);
    EXPECT_EQ(slurp(db), saved);

    ASSERT_EQ(unlink(note.c_str()), 0);
    std::ofstream(note) << "# Node:         some-other-node\n# State:        running\n#\n";
    ASSERT_EQ(save(), 0);
    EXPECT_NE(body_of(slurp(db)).find("HG=hg2\nBS=tank/vol1\nLUN=2\n"), std::string::npos);
    EXPECT_TRUE(exists(note));
}

// A note or a database counts only when the user lunward runs as made it
// and no one else may write it: on a pool root open to others, another
// user's note is named and ignored (the view added here is saved), and
// another user's database is refused by backup and restore alike.
TEST_F(MappingDb, ANoteOrDatabaseAnotherUserMayWriteIsNotThePools)
{
    stmfGuid vol1 = make_lu("tank/vol1");
    add_view(vol1, "hg1", nullptr, 1);
    ASSERT_EQ(save(), 0);
    add_view(vol1, "hg2", nullptr, 2);
    const std::string note = std::string(handle->zpool_mount_point) + "/" + LUNWARD_RESTORE_NOTE_NAME;
    const std::string err = root + "/stderr";
    const std::string said_uid = "owned by uid 65534, not by uid " + std::to_string(geteuid()) + " that lunward runs as";
    const struct {
        const char *name;
        uid_t owner;
        mode_t mode;
        const char *said;
    } cases[] = {
        {"another user's", 65534, 0644, nullptr},
        {"writable by the group", geteuid(), 0664, "writable by others than its owner (mode 0664)"},
        {"writable by all", geteuid(), 0666, "writable by others than its owner (mode 0666)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string said = c.said != nullptr ? c.said : said_uid;
        // A note naming this node, running: were it counted, the view added
        // here would not be saved.
        ASSERT_EQ(lunward_restore_note_write(handle, LUNWARD_NOTE_RUNNING, {}), 0);
        ASSERT_EQ(chown(note.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(note.c_str(), c.mode), 0);
        EXPECT_EQ(in_child(err, [&] { return save(); }), 0);
        EXPECT_NE(slurp(err).find(note + " is no restore note of this node (" + said + ") - ignored"),
                  std::string::npos)
            << slurp(err);
        EXPECT_NE(body_of(slurp(db)).find("HG=hg2\nBS=tank/vol1\nLUN=2\n"), std::string::npos);
        ASSERT_EQ(unlink(note.c_str()), 0);

        const std::string now = slurp(db);
        ASSERT_EQ(chown(db.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(db.c_str(), c.mode), 0);
        EXPECT_EQ(in_child(err, [&] { return save(); }), EPERM);
        EXPECT_NE(slurp(err).find("cannot read the present database " + db + " - " + said), std::string::npos)
            << slurp(err);
        EXPECT_EQ(in_child(err, [&] { return lunward_restore(handle); }), EPERM);
        EXPECT_NE(slurp(err).find("the mapping database " + db + " of pool 'tank' cannot be read - " + said),
                  std::string::npos)
            << slurp(err);
        EXPECT_EQ(slurp(db), now);
        ASSERT_EQ(chown(db.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(db.c_str(), 0644), 0);
    }
}

// While the saved picture stands for the LUs registered here (the last
// restore here did not finish, or its note cannot be read), the backup
// saves nothing of theirs, so it fails whenever they differ from the
// database, naming each difference.  backup -r goes on only when the node
// merely lacks saved views: the removal then takes away nothing the
// database does not hold.  The database stays as it was throughout.
TEST_F(MappingDb, ABackupThatKeepsTheSavedPictureFailsWhenTheNodeHoldsAnother)
{
    const std::string note = std::string(handle->zpool_mount_point) + "/" + LUNWARD_RESTORE_NOTE_NAME;
    const std::string err = root + "/stderr";
    const struct {
        const char *name;
        std::function<int()> make;
    } notes[] = {
        {"killed restore", [&] { return lunward_restore_note_write(handle, LUNWARD_NOTE_RUNNING, {}); }},
        {"unreadable note", [&] { return mkfifo(note.c_str(), 0600); }},
    };
    const struct {
        const char *name;
        std::function<void(stmfGuid, stmfGuid)> change;
        int plain, removing;
        const char *said;
    } cases[] = {
        {"the saved picture", [](stmfGuid, stmfGuid) {}, 0, 0, nullptr},
        {"a view added", [&](stmfGuid vol1, stmfGuid) { add_view(vol1, "hg3", nullptr, 5); }, EAGAIN, EAGAIN,
         "  registered here, not saved: the view of tank/vol1 for host group hg3, target group All, LUN 5\n"},
        {"an LU made", [&](stmfGuid, stmfGuid) { make_lu("tank/vol3"); }, EAGAIN, EAGAIN,
         "  registered here, not saved: the LU on tank/vol3 with its views\n"},
        {"a view missing", [](stmfGuid, stmfGuid vol2) { ASSERT_EQ(stmfRemoveViewEntry(&vol2, 0), 0); }, EAGAIN, 0,
         "  saved, not registered here: the view of tank/vol2 for host group hg1, target group All, LUN 2\n"},
    };
    for (const auto &n : notes) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(n.name) + ", " + c.name);
            state.sql("DELETE FROM view; DELETE FROM lu_prop; DELETE FROM lu;");
            unlink(note.c_str());
            stmfGuid vol1 = make_lu("tank/vol1"), vol2 = make_lu("tank/vol2");
            add_view(vol1, "hg1", nullptr, 1);
            add_view(vol2, "hg1", nullptr, 2);
            ASSERT_EQ(save(), 0);
            const std::string saved = slurp(db);
            ASSERT_EQ(n.make(), 0);
            c.change(vol1, vol2);
            for (bool removing : {false, true}) {
                SCOPED_TRACE(removing ? "backup -r" : "backup");
                handle->lunward_rpc_outbound_data->options_list.remove_after_backup = removing ? TRUE : FALSE;
                EXPECT_EQ(in_child(err, [&] { return save(); }), removing ? c.removing : c.plain);
                if (c.said != nullptr) {
                    EXPECT_NE(slurp(err).find(c.said), std::string::npos) << slurp(err);
                }
                EXPECT_EQ(slurp(err).find("is not backed up") != std::string::npos,
                          (removing ? c.removing : c.plain) != 0)
                    << slurp(err);
                EXPECT_EQ(slurp(db), saved);
                EXPECT_EQ(temporaries(), 0);
            }
            handle->lunward_rpc_outbound_data->options_list.remove_after_backup = FALSE;
        }
    }
}

// Every block the reader is given, from a database that may have been
// edited or made anywhere.
TEST(MappingReader, BlocksGoodAndBad)
{
    lunward_handle_t handle{};
    handle.zpool = const_cast<char *>("tank");
    struct expected {
        const char *name;
        const char *text;
        int result;
        const char *zvol, *tg, *hg, *lun;
        int index;
    } cases[] = {
        {"all keys", "BeginMap\nindex=7\nTG=ALL\nHG=ALL\nBS=tank/vol1\nLUN=3   \nEndMap\n", 0, "tank/vol1", nullptr,
         nullptr, "3", 7},
        {"comments and blank lines", "# x\n\nBeginMap\n#\n\nTG=tg1\nBS=tank/a\nEndMap\n", 0, "tank/a", "tg1", nullptr,
         nullptr, -1},
        {"second = cuts the value", "BeginMap\nTG=tg1=x\nHG==hg\nBS=tank/a\nEndMap\n", 0, "tank/a", "tg1", "hg",
         nullptr, -1},
        {"blank before the key, unknown key, no value", "BeginMap\n TG=tg1\nXY=1\nHG=\nLUN\nBS=tank/a\nEndMap\n", 0,
         "tank/a", nullptr, nullptr, nullptr, -1},
        {"no BS", "BeginMap\nTG=tg1\nEndMap\n", 0, nullptr, "tg1", nullptr, nullptr, -1},
        {"no view", "BeginMap\nBS=tank/vol2\nNo-View\nEndMap\n", 0, "tank/vol2", nullptr, nullptr, nullptr,
         LUNWARD_NO_VIEW_INDEX},
        {"cut off after BS", "BeginMap\nTG=tg1\nBS=tank/a\n", 1, "tank/a", "tg1", nullptr, nullptr, -1},
        {"nothing", "# only comments\n", 1, nullptr, nullptr, nullptr, nullptr, -1},
        // A backing store is exported as a device: only the pool's datasets.
        {"BS climbs out", "BeginMap\nBS=../../dev/x\nEndMap\n", 0, nullptr, nullptr, nullptr, nullptr, -1},
        {"BS climbs inside", "BeginMap\nBS=tank/../../dev/sda\nEndMap\n", 0, nullptr, nullptr, nullptr, nullptr, -1},
        {"BS of another pool", "BeginMap\nBS=tank2/vol\nEndMap\n", 0, nullptr, nullptr, nullptr, nullptr, -1},
        {"BS with an odd character", "BeginMap\nBS=tank/a$b\nEndMap\n", 0, nullptr, nullptr, nullptr, nullptr, -1},
        {"BS of the pool itself", "BeginMap\nBS=tank\nEndMap\n", 0, nullptr, nullptr, nullptr, nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *in = fmemopen(const_cast<char *>(c.text), strlen(c.text), "r");
        item_holder h;
        EXPECT_EQ(lunward_read_view_entry(&handle, in, h.item), c.result);
        fclose(in);
        EXPECT_STREQ(h.item->zvol, c.zvol);
        EXPECT_STREQ(h.item->view->target_group, c.tg);
        EXPECT_STREQ(h.item->view->host_group, c.hg);
        EXPECT_STREQ(h.item->view->lu_number, c.lun);
        EXPECT_EQ(h.item->view->view_entry_index, c.index);
    }

    // A device path over 1024 characters is refused.
    std::string longest = "tank/" + std::string(1024 - 15 - 5, 'v');
    for (const auto &[dataset, taken] : {std::pair{longest, true}, std::pair{longest + "v", false}}) {
        std::string text = "BeginMap\nBS=" + dataset + "\nEndMap\n";
        FILE *in = fmemopen(text.data(), text.size(), "r");
        item_holder h;
        EXPECT_EQ(lunward_read_view_entry(&handle, in, h.item), 0);
        fclose(in);
        EXPECT_EQ(h.item->zvol != nullptr, taken) << dataset.size();
    }
}

// A whole load holds what the header promised; every way a database can be
// cut or damaged is named.
TEST(MappingReader, LoadNamesWhatKeepsThePictureFromBeingWhole)
{
    lunward_handle_t handle{};
    handle.zpool = const_cast<char *>("tank");
    const std::string header = "#####\n# Automatically generated file - please do not edit!\n#\n";
    const std::string counts = "# LUN Count:    2\n# View Count:   1\n";
    const std::string vol1 = "#\nBeginMap\nindex=0\nTG=ALL\nHG=hg1\nBS=tank/vol1\nLUN=0\nEndMap\n#\n";
    const std::string vol2 = "BeginMap\nBS=tank/vol2\nNo-View\nEndMap\n";
    struct {
        const char *name;
        std::string text;
        int lus, views;
        std::vector<std::string> problems;   // a part of each problem's text, in order
    } cases[] = {
        {"whole", header + counts + vol1 + vol2, 2, 1, {}},
        {"empty pool", header + "# LUN Count:    0\n# View Count:   0\n#\n# No logical units were found in the system.\n#\n",
         0, 0, {}},
        {"cut inside the header", header.substr(0, 20), 0, 0, {"no valid LUN Count and View Count"}},
        {"cut inside the last block", header + counts + vol1 + vol2.substr(0, 21), 1, 1,
         {"ends inside the block on line", "counts 2 LUs and 1 views, but 1 LUs and 1 views were read"}},
        {"damaged BS value", header + counts + vol1 + "BeginMap\nBS=tank/v$l2\nNo-View\nEndMap\n", 1, 1,
         {"block on line", "counts 2 LUs and 1 views, but 1 LUs and 1 views were read"}},
        {"damaged count", header + "# LUN Count:    2x\n# View Count:   1\n" + vol1 + vol2, 2, 1,
         {"no valid LUN Count and View Count"}},
        {"view count short", header + "# LUN Count:    2\n# View Count:   2\n" + vol1 + vol2, 2, 1,
         {"counts 2 LUs and 2 views, but 2 LUs and 1 views were read"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        FILE *in = fmemopen(text.data(), text.size(), "r");
        lunward_mapping_load_t load;
        EXPECT_EQ(lunward_load_mapping_database(&handle, in, &load), 0);
        fclose(in);
        EXPECT_EQ(load.lu_count, c.lus);
        EXPECT_EQ(load.view_count, c.views);
        ASSERT_EQ(load.problems.size(), c.problems.size());
        for (size_t i = 0; i < c.problems.size(); i++)
            EXPECT_NE(load.problems[i].find(c.problems[i]), std::string::npos) << load.problems[i];
        lunward_free_mapping_items(load.head);
    }
}

TEST(MappingReader, LineNumbersNameEachBlocksBeginMap)
{
    lunward_handle_t handle{};
    handle.zpool = const_cast<char *>("tank");
    const char text[] = "#\nBeginMap\nBS=tank/a\nEndMap\n#\n#\nBeginMap\nBS=tank/b\nEndMap\n";
    FILE *in = fmemopen(const_cast<char *>(text), strlen(text), "r");
    int before = lunward_mapping_lines_read();
    item_holder first, second;
    ASSERT_EQ(lunward_read_view_entry(&handle, in, first.item), 0);
    ASSERT_EQ(lunward_read_view_entry(&handle, in, second.item), 0);
    fclose(in);
    EXPECT_EQ(first.item->line_number, before + 2);
    EXPECT_EQ(second.item->line_number, before + 7);
}

TEST(LegacyNames, QuotingBothWaysAndBounds)
{
    struct {
        const char *plain, *quoted;
    } pairs[] = {{"tank/vol1", "tank@-vol1"},
                 {"@RAN475204875@tank/vol1", "@@RAN475204875@@tank@-vol1"},
                 {"a@b/c", "a@@b@-c"},
                 {"", ""}};
    for (const auto &p : pairs) {
        char *q = lunward_convert(p.plain);
        char *u = lunward_unconvert(p.quoted);
        EXPECT_STREQ(q, p.quoted);
        EXPECT_STREQ(u, p.plain);
        free(q);
        free(u);
    }
    struct {
        const char *quoted, *plain;
    } odd[] = {{"ab@xc", "abc"}, {"abc@", "abc"}, {"@", ""}, {"@@@-@", "@/"}};
    for (const auto &o : odd) {
        char *u = lunward_unconvert(o.quoted);
        EXPECT_STREQ(u, o.plain) << o.quoted;
        free(u);
    }
    EXPECT_EQ(lunward_convert(nullptr), nullptr);
    EXPECT_EQ(lunward_unconvert(nullptr), nullptr);

    // A full buffer keeps its last byte for the NUL and never splits a pair.
    struct {
        size_t size;
        const char *out;
    } bounded[] = {{4, "a@@"}, {3, "a"}, {1, ""}};
    for (const auto &b : bounded) {
        char buffer[8];
        memset(buffer, 'X', sizeof buffer);
        char *end = lunward_quote(buffer, buffer + b.size, "a@b");
        EXPECT_STREQ(buffer, b.out);
        EXPECT_EQ(end, buffer + strlen(b.out));
        EXPECT_EQ(buffer[b.size], 'X');
    }
    char none[1] = {'X'};
    EXPECT_EQ(lunward_quote(none, none, "a"), none);
    EXPECT_EQ(lunward_unquote(none, none, "a"), none);
    EXPECT_EQ(none[0], 'X');
    char two[2];
    EXPECT_EQ(lunward_unquote(two, two + 2, "abc"), two + 1);
    EXPECT_STREQ(two, "a");
}

// The views of one older mapping file, as add-view would be given them.
TEST(LegacyFile, BlocksBecomeViewsNoViewBlocksDoNot)
{
    static std::vector<std::string> seen;
    seen.clear();
    auto record = [](lunward_handle_t *h) {
        const stmf_view_entry_t *v = h->lunward_rpc_outbound_data->view_entry;
        auto s = [](const char *t) { return std::string(t != nullptr ? t : "-"); };
        seen.push_back(s(v->stmf_guid_str) + " " + std::to_string(v->view_entry_index) + " " + s(v->target_group) +
                       " " + s(v->host_group) + " " + s(v->lu_number));
        return 0;
    };
    const char text[] = "# legacy\n"
                        "BeginMap\nindex=2\nTG=tg1\nHG=ALL\nBS=tank/vol1\nLUN=4\nEndMap\n"
                        "BeginMap\nTGX=ALLOTHER\nHGroup=hg9\nEndMap\n"
                        "BeginMap\nNo-View\nTG=tg7\nEndMap\n"
                        "BeginMap\nLUN=5\nEndMap\n";
    lunward_handle_t *handle = lunward_init();
    FILE *in = fmemopen(const_cast<char *>(text), strlen(text), "r");
    int failed = -1;
    EXPECT_EQ(lunward_legacy_read_views(handle, in, "600EB0", record, &failed), 3);
    EXPECT_EQ(failed, 0);
    fclose(in);
    EXPECT_EQ(seen, (std::vector<std::string>{"600EB0 2 tg1 - 4", "600EB0 -1 - hg9 -", "600EB0 -1 - - 5"}));
    EXPECT_EQ(handle->lunward_rpc_outbound_data->view_entry, nullptr);

    // A view that add-view did not make (its LUN taken on a node) is counted,
    // never passed over.
    auto taken_lun_5 = [](lunward_handle_t *h) {
        const char *lun = h->lunward_rpc_outbound_data->view_entry->lu_number;
        return lun != nullptr && strcmp(lun, "5") == 0 ? STMF_ERROR_VE_CONFLICT : 0;
    };
    in = fmemopen(const_cast<char *>(text), strlen(text), "r");
    EXPECT_EQ(lunward_legacy_read_views(handle, in, "600EB0", taken_lun_5, &failed), 3);
    EXPECT_EQ(failed, 1);
    fclose(in);
    lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
    lunward_handle_free(handle);
    free(handle);
}

}  // namespace

namespace {

// The restore's thread pool over a work list made by hand, on LUs whose
// backing stores are files of the test's folder.
class RestorePool : public MappingDb {
protected:
    struct block {
        const char *dataset;   // null: no "BS" line
        const char *tg, *hg, *lun;
        int index;
    };
    // Makes the backing stores (LUs deleted again, their headers kept), the
    // groups the blocks name and the work list with its end marker.
    lunward_import_queue_t *work_list(const std::vector<block> &blocks)
    {
        free_items();
        lunward_import_queue_t *head = nullptr, **tail = &head;
        int n = 0;
        for (const block &b : blocks) {
            lunward_import_queue_t *item = lunward_malloc_import_queue_entry(++n);
            if (b.dataset != nullptr) {
                std::string path = root + "/" + b.dataset;
                if (!exists(path)) {
                    stmfGuid guid = make_lu(b.dataset);
                    EXPECT_EQ(stmfDeleteLu(&guid), 0);
                }
                item->zvol = strdup(b.dataset);
                item->zvol_full_path = strdup(path.c_str());
            }
            if (b.hg == nullptr || strlen(b.hg) < STMF_GROUP_NAME_LENGTH)
                have_groups(b.hg, b.tg);
            item->view->target_group = b.tg != nullptr ? strdup(b.tg) : nullptr;
            item->view->host_group = b.hg != nullptr ? strdup(b.hg) : nullptr;
            item->view->lu_number = b.lun != nullptr ? strdup(b.lun) : nullptr;
            item->view->view_entry_index = b.index;
            *tail = item;
            tail = &item->next;
        }
        lunward_import_queue_t *end = lunward_malloc_import_queue_entry(++n);
        end->view->view_entry_index = -2;
        *tail = end;
        items = head;
        return head;
    }
    void TearDown() override
    {
        free_items();
        MappingDb::TearDown();
    }
    void free_items()
    {
        while (items != nullptr) {
            lunward_import_queue_t *next = items->next;
            free(items->zvol);
            free(items->zvol_full_path);
            items->view->next = nullptr;
            lunward_free_view_list(items->view);
            free(items);
            items = next;
        }
    }
    // "dataset: [hg/tg/lun ...]" of every registered LU, in order.
    std::vector<std::string> registered()
    {
        std::vector<std::string> out;
        stmfGuidList *list = nullptr;
        EXPECT_EQ(stmfGetLogicalUnitList(&list), 0);
        for (uint32_t i = 0; i < list->cnt; i++) {
            int error = 0;
            luResource r = nullptr;
            EXPECT_EQ(stmfGetLuResource(&list->guid[i], &r), 0);
            char file[256];
            size_t size = sizeof file;
            EXPECT_EQ(stmfGetLuProp(r, STMF_LU_PROP_FILENAME, file, &size), 0);
            stmfFreeLuResource(r);
            (void)error;
            std::string line = std::string(file).substr(root.size() + 1) + ":";
            stmfViewEntryList *views = nullptr;
            EXPECT_EQ(stmfGetViewEntryList(&list->guid[i], &views), 0);
            for (uint32_t v = 0; v < views->cnt; v++) {
                const stmfViewEntry &e = views->ve[v];
                line += std::string(" ") + (e.allHosts ? "*" : e.hostGroup) + "/" + (e.allTargets ? "*" : e.targetGroup) +
                        "/" + (e.luNbrValid ? std::to_string(e.luNbr[0] * 256 + e.luNbr[1]) : "?") + "#" +
                        std::to_string(e.veIndex);
            }
            stmfFreeMemory(views);
            out.push_back(line);
        }
        stmfFreeMemory(list);
        return out;
    }
    int run(int threads)
    {
        lunward_thread_pool_t *pool = lunward_thread_pool_constructor(items, threads);
        EXPECT_NE(pool, nullptr);
        int failures = pool->failures;
        lunward_thread_pool_free(pool);
        return failures;
    }
    lunward_import_queue_t *items = nullptr;
};

TEST_F(RestorePool, EveryViewOfEachZvolComesBackWithOneImport)
{
    work_list({{"tank/vol1", nullptr, "hg1", "1", 0},
               {"tank/vol2", nullptr, nullptr, nullptr, LUNWARD_NO_VIEW_INDEX},
               {nullptr, "tg9", nullptr, nullptr, -1},
               {"tank/vol1", "tg1", nullptr, "2", 1},
               {"tank/vol3", nullptr, nullptr, "7", 5},
               {"tank/vol1", nullptr, nullptr, "16384", -1}});
    EXPECT_EQ(run(4), 0);
    std::vector<std::string> lus = registered();
    std::sort(lus.begin(), lus.end());
    EXPECT_EQ(lus, (std::vector<std::string>{"tank/vol1: hg1/*/1#0 */tg1/2#1 */*/0#2", "tank/vol2:",
                                             "tank/vol3: */*/7#5"}));
    // Every block of an imported zvol carries its GUID for the peer.
    for (lunward_import_queue_t *i = items; i->next != nullptr; i = i->next)
        EXPECT_EQ(i->view->stmf_guid_str != nullptr, i->zvol != nullptr) << i->entry_number;
}

TEST_F(RestorePool, FailuresAreCountedAndAnLuRegisteredBeforeGetsItsViews)
{
    std::string long_group(256, 'g');
    make_lu("tank/vol1");   // left registered by a restore that was cut short
    work_list({{"tank/vol3", nullptr, "hg1", "3", -1},
               {"tank/vol2", nullptr, long_group.c_str(), "1", -1},
               {"tank/vol1", nullptr, "hg1", "1", -1}});
    state.sql("INSERT OR REPLACE INTO fault (function, code, errno, count) VALUES ('stmfAddViewEntry', 32769, 0, 1);");
    // vol2: the group does not fit; vol3: the framework refuses the view once.
    EXPECT_EQ(run(1), 2);
    std::vector<std::string> lus = registered();
    std::sort(lus.begin(), lus.end());
    EXPECT_EQ(lus, (std::vector<std::string>{"tank/vol1: hg1/*/1#0", "tank/vol2:", "tank/vol3:"}));
}

// A rerun after a cut-short restore, and the view conflicts the framework
// reports alike: the view is there already (nothing to do) or its LUN is
// another LU's for the same hosts and targets (the view is lost: a failure).
TEST_F(RestorePool, RerunAddsWhatIsMissingAndATakenLunIsAFailure)
{
    struct {
        const char *name;
        std::function<void()> before;
        std::vector<block> blocks;
        int failures;
        std::vector<std::string> lus;
    } cases[] = {
        {"rerun with one of two views in place",
         [&] { add_view(make_lu("tank/vol1"), "hg1", nullptr, 1); },
         {{"tank/vol1", nullptr, "hg1", "1", -1}, {"tank/vol1", "tg1", nullptr, "2", -1}},
         0,
         {"tank/vol1: hg1/*/1#0 */tg1/2#1"}},
        {"rerun with the view in place under another entry number",
         [&] { add_view(make_lu("tank/vol1"), "hg1", nullptr, 1); },
         {{"tank/vol1", nullptr, "hg1", "1", 3}},
         0,
         {"tank/vol1: hg1/*/1#0"}},
        {"LUN taken by another pool's LU",
         [&] { add_view(make_lu("tank2/other"), "hg1", "tg2", 5); },
         {{"tank/vol1", "tg2", "hg1", "5", -1}},
         1,
         {"tank2/other: hg1/tg2/5#0", "tank/vol1:"}},
        {"registered already, but on another data file",
         [&] {
             make_lu("tank/vol2");
             ASSERT_EQ(system(("cp '" + root + "/tank/vol2' '" + root + "/tank/vol3'").c_str()), 0);
         },
         {{"tank/vol3", nullptr, nullptr, "4", -1}},
         1,
         {"tank/vol2:"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state.sql("DELETE FROM view; DELETE FROM lu_prop; DELETE FROM lu;");
        ASSERT_EQ(system(("rm -f '" + root + "'/tank/* '" + root + "'/tank2/*").c_str()), 0);
        c.before();
        work_list(c.blocks);
        EXPECT_EQ(run(2), c.failures);
        std::vector<std::string> lus = registered();
        std::sort(lus.begin(), lus.end());
        std::vector<std::string> expected = c.lus;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lus, expected);
    }
}

TEST_F(RestorePool, AnImportHasThreeTries)
{
    struct {
        int failing_tries, failures;
        size_t registered;
    } cases[] = {{3, 1, 0}, {2, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing_tries);
        work_list({{"tank/vol1", nullptr, nullptr, nullptr, -1}});
        state.sql("INSERT OR REPLACE INTO fault (function, code, errno, count) VALUES ('stmfImportLu', 32769, 0, " +
                  std::to_string(c.failing_tries) + ");");
        EXPECT_EQ(run(2), c.failures);
        EXPECT_EQ(registered().size(), c.registered);
    }
}

// A sync request pushes the views of volume-backed units only, and only for
// a caller that can call back and has an ALUA configuration.  The peer named
// here answers nobody, so any attempt to call it would show as 4.
TEST_F(MappingDb, SyncRequestRefusedIdleOrSkippingFileUnits)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    request->alua_node_to_restore_to = strdup("127.0.0.1");
    request->rpc_timeout.seconds = 2;
    stmfGuid plain = make_lu("plainfile");   // a unit on a file, not a volume
    add_view(plain, nullptr, nullptr, 4);
    struct {
        const char *name;
        bool rpc_enabled;
        unsigned node_id;
        int expected;
    } cases[] = {
        {"caller without working RPC", false, 0, EINVAL},
        {"caller without ALUA configuration", true, 2, 0},
        {"only a file-backed unit", true, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        request->options_list.rpc_enabled = c.rpc_enabled ? TRUE : FALSE;
        request->alua_config.thisNodeId = c.node_id;
        EXPECT_EQ(lunward_restore_to_remote(handle), c.expected);
    }
}

}  // namespace

// backup -r on a node where the pool's root is not mounted (the test's
// folder is no mount point): no picture can be saved, so nothing may go.
TEST_F(MappingDb, BackupRemoveOfAnUnmountedPoolRemovesNothing)
{
    stmfGuid guid = make_lu("tank/vol1");
    add_view(guid, "hg1", nullptr, 3);
    handle->lunward_rpc_outbound_data->options_list.remove_after_backup = TRUE;
    handle->lunward_rpc_outbound_data->max_view_unloads = 1;
    EXPECT_EQ(lunward_backup_LUs_and_views(handle), ENOENT);
    EXPECT_FALSE(exists(db));
    stmfGuidList *list = nullptr;
    ASSERT_EQ(stmfGetLogicalUnitList(&list), 0);
    EXPECT_EQ(list->cnt, 1u);
    stmfFreeMemory(list);
    stmfViewEntryList *views = nullptr;
    ASSERT_EQ(stmfGetViewEntryList(&guid, &views), 0);
    EXPECT_EQ(views->cnt, 1u);
    stmfFreeMemory(views);
}
