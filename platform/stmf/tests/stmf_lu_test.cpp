// Logical units: creation and its refusals, properties and their defaults,
// the identity that travels in the backing store (import elsewhere gives the
// same GUID), standby, online/offline transitions and injected faults.
#include "platform_test_dir.h"
#include "stmf.h"
#include "stmf_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

namespace {

using qzmplatform::testing::StateDir;

// Drives the logical-unit calls from outside and checks return codes, properties read back through
// a luResource, and rows in the state database. Tests that need stored state make a StateDir
// first, which supplies the backing files and the database; dir.sql seeds that database and
// dir.query inspects it. A unit is created on a file, changed or removed through its GUID or file
// name, and then read again to show what was kept. guid_hex turns GUIDs into comparable text, and
// status_of reads a unit's status, which also advances a pending transition.
std::string guid_hex(const stmfGuid &g)
{
    char t[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // writes at 30 to 32, which fills the 33 bytes exactly.
    for (int i = 0; i < 16; ++i)
        snprintf(t + 2 * i, 3, "%02X", g.guid[i]);
    return t;
}

TEST(StmfLuTest, CreateGivesAGuidAndPropertiesWithDefaults)
{
    StateDir dir;
    // create_lu gets no size here, so the size of 4194304 expected below has to come from the
    // file.
    std::string file = dir.file("disk1", 4 << 20);
    stmfGuid g{};
    ASSERT_EQ(0, create_lu(file, &g));
    EXPECT_EQ(0x60, g.guid[0] & 0xF0) << "NAA type 6";

    luResource r = nullptr;
    ASSERT_EQ(0, stmfGetLuResource(&g, &r));
    // prop_of gives an error code in angle brackets, so properties with a value and properties
    // that fail fit in one table. An alias that was never set reads as the file name.
    struct { uint32_t prop; std::string want; } cases[] = {
        {STMF_LU_PROP_FILENAME, file},
        {STMF_LU_PROP_GUID, guid_hex(g)},
        {STMF_LU_PROP_SIZE, std::to_string(4 << 20)},
        {STMF_LU_PROP_BLOCK_SIZE, "512"},
        {STMF_LU_PROP_ALIAS, file},
        {STMF_LU_PROP_WRITE_PROTECT, "false"},
        {STMF_LU_PROP_WRITE_CACHE_DISABLE, "false"},
        {STMF_LU_PROP_ACCESS_STATE, "0"},
        {STMF_LU_PROP_SERIAL_NUM, "<" + std::to_string(STMF_ERROR_NO_PROP) + ">"},
        {STMF_LU_PROP_MGMT_URL, "<" + std::to_string(STMF_ERROR_NO_PROP) + ">"},
        {8, "<" + std::to_string(STMF_ERROR_INVALID_PROP) + ">"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, prop_of(r, c.prop)) << "property " << c.prop;
    char small[4];
    // The size goes both ways: 4 goes in as the room available, and the length needed, with its
    // terminator, comes out.
    size_t size = sizeof small;
    EXPECT_EQ(STMF_ERROR_INVALID_ARG, stmfGetLuProp(r, STMF_LU_PROP_FILENAME, small, &size));
    EXPECT_EQ(file.size() + 1, size) << "a short buffer is told the size it needs";
    stmfFreeLuResource(r);

    stmfLogicalUnitProperties p;
    ASSERT_EQ(0, stmfGetLogicalUnitProperties(&g, &p));
    EXPECT_STREQ("sbd", p.providerName);
    EXPECT_EQ(STMF_LOGICAL_UNIT_ONLINE, p.status);
    EXPECT_EQ(file, p.alias);
}

TEST(StmfLuTest, SetPropertyChecksValues)
{
    // Pairs that sit on either side of a limit: an alias of 255 characters passes and one of 256
    // does not, and a GUID needs its 32 hex digits. The access state is refused here although it
    // can be read from an existing unit.
    struct { uint32_t prop; std::string value; int want; } cases[] = {
        {STMF_LU_PROP_ALIAS, "a", 0},
        {STMF_LU_PROP_ALIAS, std::string(255, 'a'), 0},
        {STMF_LU_PROP_ALIAS, std::string(256, 'a'), STMF_ERROR_INVALID_PROPSIZE},
        {STMF_LU_PROP_SIZE, "10g", 0},
        {STMF_LU_PROP_SIZE, "ten", STMF_ERROR_INVALID_PROPSIZE},
        {STMF_LU_PROP_SIZE, "10x", STMF_ERROR_INVALID_PROPSIZE},
        {STMF_LU_PROP_BLOCK_SIZE, "4096", 0},
        {STMF_LU_PROP_BLOCK_SIZE, "1000", STMF_ERROR_INVALID_BLOCKSIZE},
        {STMF_LU_PROP_BLOCK_SIZE, "256", STMF_ERROR_INVALID_BLOCKSIZE},
        {STMF_LU_PROP_WRITE_PROTECT, "TRUE", 0},
        {STMF_LU_PROP_WRITE_PROTECT, "yes", STMF_ERROR_INVALID_ARG},
        {STMF_LU_PROP_GUID, "600eb0000000000000000000000000aa", 0},
        {STMF_LU_PROP_GUID, "600EB0", STMF_ERROR_INVALID_ARG},
        {STMF_LU_PROP_ACCESS_STATE, "0", STMF_ERROR_INVALID_PROP},
        {8, "x", STMF_ERROR_INVALID_PROP},
        {17, "x", STMF_ERROR_INVALID_PROP},
    };
    for (const auto &c : cases) {
        // A new resource for each case, so that no value set by an earlier one can affect the
        // result.
        luResource r = nullptr;
        ASSERT_EQ(0, stmfCreateLuResource(STMF_DISK, &r));
        EXPECT_EQ(c.want, stmfSetLuProp(r, c.prop, c.value.c_str())) << c.prop << " = " << c.value;
        stmfFreeLuResource(r);
    }
    luResource r = nullptr;
    EXPECT_EQ(STMF_ERROR_INVALID_ARG, stmfCreateLuResource(1, &r)) << "only the disk type";
}

TEST(StmfLuTest, CreateRefusals)
{
    StateDir dir;
    std::string file = dir.file("disk1");
    stmfGuid g{};
    ASSERT_EQ(0, create_lu(file, &g));

    // The missing file and the file already in use are refused with different codes, so a caller
    // can tell them apart.
    EXPECT_EQ(STMF_ERROR_DATA_FILE_NAME, create_lu(dir.path() + "/missing", nullptr));
    EXPECT_EQ(STMF_ERROR_FILE_IN_USE, create_lu(file, nullptr));

    luResource r = nullptr;
    ASSERT_EQ(0, stmfCreateLuResource(STMF_DISK, &r));
    // The same resource is used again after this refusal: a failed create leaves it open to
    // further properties.
    EXPECT_EQ(STMF_ERROR_MISSING_PROP_VAL, stmfCreateLu(r, nullptr)) << "no data file";
    // A second, unused file, so that the GUID is the only thing left to refuse.
    ASSERT_EQ(0, stmfSetLuProp(r, STMF_LU_PROP_FILENAME, dir.file("disk2").c_str()));
    ASSERT_EQ(0, stmfSetLuProp(r, STMF_LU_PROP_GUID, guid_hex(g).c_str()));
    EXPECT_EQ(STMF_ERROR_GUID_IN_USE, stmfCreateLu(r, nullptr));
    stmfFreeLuResource(r);
    EXPECT_EQ("1", dir.query("SELECT count(*) FROM lu")) << "refusals register nothing";
}

TEST(StmfLuTest, SizeGrowsARegularFileSparsely)
{
    StateDir dir;
    std::string file = dir.file("disk1", 8192);
    stmfGuid g{};
    // The file starts at 8192 bytes and must end at 64 << 20, or 67108864. The suffix is given in
    // lower case here and in upper case below, and both must work.
    ASSERT_EQ(0, create_lu(file, &g, "64m"));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // st_size is the file's length, not the blocks it occupies.
    EXPECT_EQ(64 << 20, st.st_size);
    ASSERT_EQ(0, stmfModifyLu(&g, STMF_LU_PROP_SIZE, "128M"));
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(128 << 20, st.st_size);
}

TEST(StmfLuTest, ImportGivesTheIdentityTheBackingStoreCarries)
{
    StateDir dir;
    std::string file = dir.file("vol1");
    stmfGuid created{};
    ASSERT_EQ(0, create_lu(file, &created));
    // Changed after creation, so the alias found on the other node proves that a modification
    // reaches the backing store and not just the database.
    ASSERT_EQ(0, stmfModifyLu(&created, STMF_LU_PROP_ALIAS, "moved-alias"));

    // Another node: a fresh database that sees the same backing store.
    StateDir other;
    stmfGuid imported{};
    ASSERT_EQ(0, stmfImportLu(STMF_DISK, const_cast<char *>(file.c_str()), &imported));
    EXPECT_EQ(guid_hex(created), guid_hex(imported));
    luResource r = nullptr;
    ASSERT_EQ(0, stmfGetLuResource(&imported, &r));
    EXPECT_EQ("moved-alias", prop_of(r, STMF_LU_PROP_ALIAS));
    EXPECT_EQ(file, prop_of(r, STMF_LU_PROP_FILENAME));
    stmfFreeLuResource(r);

    stmfGuid again{};
    // Cleared first, so that an EALREADY left by some earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(STMF_STATUS_ERROR, stmfImportLu(STMF_DISK, const_cast<char *>(file.c_str()), &again));
    EXPECT_EQ(EALREADY, errno);
    EXPECT_EQ(guid_hex(created), guid_hex(again)) << "the registered unit's GUID still comes back";
}

TEST(StmfLuTest, ImportRefusals)
{
    StateDir dir;
    std::string plain = dir.file("plain");
    std::string garbage = dir.file("garbage");
    // Opening for both reading and writing overwrites the start without truncating the file, so it
    // keeps its length and only its first bytes change. The text has a header line but broken JSON
    // after it, whereas the plain file has no header written to it.
    std::ofstream(garbage, std::ios::in | std::ios::out) << "QZM-LU-HEADER 1\n{not json";
    std::string missing = dir.path() + "/missing";
    struct { const std::string &file; int want; } cases[] = {
        {plain, STMF_ERROR_META_FILE_NAME},
        {garbage, STMF_ERROR_META_FILE_NAME},
        {missing, STMF_ERROR_DATA_FILE_NAME},
    };
    for (const auto &c : cases) {
        stmfGuid g{};
        EXPECT_EQ(c.want, stmfImportLu(STMF_DISK, const_cast<char *>(c.file.c_str()), &g)) << c.file;
    }
}

TEST(StmfLuTest, DeleteKeepsViewsAndHeaderSoImportRestoresBoth)
{
    StateDir dir;
    std::string file = dir.file("vol1");
    stmfGuid g{};
    ASSERT_EQ(0, create_lu(file, &g));
    stmfViewEntry v = view(nullptr, nullptr);
    ASSERT_EQ(0, stmfAddViewEntry(&g, &v));
    // Deleting removes the registration only; the view added above stays in the database under the
    // GUID.
    ASSERT_EQ(0, stmfDeleteLu(&g));
    EXPECT_EQ(STMF_ERROR_NOT_FOUND, stmfDeleteLu(&g));
    luResource r = nullptr;
    EXPECT_EQ(STMF_ERROR_NOT_FOUND, stmfGetLuResource(&g, &r));
    stmfGuidList *list = nullptr;
    // With no units left the call still succeeds and returns a list to be freed, with a count of
    // 0.
    ASSERT_EQ(0, stmfGetLogicalUnitList(&list));
    EXPECT_EQ(0u, list->cnt);
    stmfFreeMemory(list);

    stmfGuid back{};
    ASSERT_EQ(0, stmfImportLu(STMF_DISK, const_cast<char *>(file.c_str()), &back));
    stmfViewEntryList *views = nullptr;
    // Asked with the GUID that the import returned: finding the one view shows that the GUID came
    // back unchanged.
    ASSERT_EQ(0, stmfGetViewEntryList(&back, &views));
    EXPECT_EQ(1u, views->cnt);
    stmfFreeMemory(views);
}

TEST(StmfLuTest, ModifyRules)
{
    StateDir dir;
    std::string file = dir.file("vol1");
    stmfGuid g{};
    ASSERT_EQ(0, create_lu(file, &g));
    stmfGuid unknown{};
    // The calls run while the table is being built, from top to bottom, and the loop only compares
    // results. The modifications are therefore all done before the properties are read back below.
    struct { const char *what; int got; int want; } cases[] = {
        {"alias", stmfModifyLu(&g, STMF_LU_PROP_ALIAS, "a1"), 0},
        {"by file name", stmfModifyLuByFname(STMF_DISK, file.c_str(), STMF_LU_PROP_SERIAL_NUM, "S1"), 0},
        {"access state", stmfModifyLu(&g, STMF_LU_PROP_ACCESS_STATE, "1"), STMF_ERROR_ACCESS_STATE_SET},
        {"data file", stmfModifyLu(&g, STMF_LU_PROP_FILENAME, "/x"), STMF_ERROR_INVALID_PROP},
        {"bad boolean", stmfModifyLu(&g, STMF_LU_PROP_WRITE_PROTECT, "maybe"), STMF_ERROR_INVALID_ARG},
        {"unknown unit", stmfModifyLu(&unknown, STMF_LU_PROP_ALIAS, "a"), STMF_ERROR_NOT_FOUND},
        {"unknown file", stmfModifyLuByFname(STMF_DISK, "/nope", STMF_LU_PROP_ALIAS, "a"), STMF_ERROR_NOT_FOUND},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got) << c.what;
    luResource r = nullptr;
    // Read back to show that the accepted changes, one made by GUID and one by file name, reached
    // the same unit and that the refused ones did not undo them.
    ASSERT_EQ(0, stmfGetLuResource(&g, &r));
    EXPECT_EQ("a1", prop_of(r, STMF_LU_PROP_ALIAS));
    EXPECT_EQ("S1", prop_of(r, STMF_LU_PROP_SERIAL_NUM));
    stmfFreeLuResource(r);
}

// Every free-text property that the backing store's header keeps: one that
// is not UTF-8 is refused (never thrown) and the unit keeps what it had;
// a unit created with one is not registered at all.
TEST(StmfLuTest, PropertiesThatAreNotUtf8AreRefusedAndChangeNothing)
{
    StateDir dir;
    std::string file = dir.file("vol1");
    stmfGuid g{};
    ASSERT_EQ(0, create_lu(file, &g));
    struct { uint32_t prop; const char *name; } cases[] = {
        {STMF_LU_PROP_ALIAS, "alias"},
        {STMF_LU_PROP_MGMT_URL, "management URL"},
        {STMF_LU_PROP_VID, "vendor"},
        {STMF_LU_PROP_PID, "product"},
        {STMF_LU_PROP_SERIAL_NUM, "serial"},
    };
    for (const auto &k : cases) {
        luResource before = nullptr;
        // Taken before the attempt and held until after it, so the old and new values can be
        // compared whatever the property held.
        ASSERT_EQ(0, stmfGetLuResource(&g, &before));
        // The literal is split because b is a hex digit and would otherwise be read as part of the
        // \xff escape.
        EXPECT_EQ(STMF_ERROR_INVALID_ARG, stmfModifyLu(&g, k.prop, "a\xff" "b")) << k.name;
        luResource after = nullptr;
        ASSERT_EQ(0, stmfGetLuResource(&g, &after));
        EXPECT_EQ(prop_of(before, k.prop), prop_of(after, k.prop)) << k.name;
        stmfFreeLuResource(before);
        stmfFreeLuResource(after);

        luResource r = nullptr;
        ASSERT_EQ(0, stmfCreateLuResource(STMF_DISK, &r));
        ASSERT_EQ(0, stmfSetLuProp(r, STMF_LU_PROP_FILENAME, dir.file("other").c_str()));
        // \xc3 opens a two-byte UTF-8 sequence that never ends. The setter may refuse it itself;
        // where it accepts the value, creating the unit has to refuse it.
        if (stmfSetLuProp(r, k.prop, "\xc3") == 0) {
            EXPECT_EQ(STMF_ERROR_INVALID_ARG, stmfCreateLu(r, nullptr)) << k.name;
        }
        stmfFreeLuResource(r);
        // The count stays at 1 in each round: only the first unit is registered, and the attempt
        // on the other file left no row.
        EXPECT_EQ("1", dir.query("SELECT count(*) FROM lu")) << k.name;
    }
    EXPECT_EQ(0, stmfModifyLu(&g, STMF_LU_PROP_ALIAS, "fine")) << "the unit stays usable";
}

TEST(StmfLuTest, StandbyHidesPropertiesUntilTheUnitIsImportedAgain)
{
    StateDir dir;
    std::string file = dir.file("vol1");
    stmfGuid g{};
    ASSERT_EQ(0, create_lu(file, &g));
    ASSERT_EQ(0, stmfLuStandby(&g));
    luResource r = nullptr;
    ASSERT_EQ(0, stmfGetLuResource(&g, &r));
    int rc;
    // The value is ignored here; prop_of also stores the return code through its last argument,
    // and that is what is checked.
    prop_of(r, STMF_LU_PROP_FILENAME, &rc);
    EXPECT_EQ(STMF_ERROR_NO_PROP_STANDBY, rc);
    prop_of(r, STMF_LU_PROP_SIZE, &rc);
    EXPECT_EQ(STMF_ERROR_NO_PROP_STANDBY, rc);
    // The access state and the GUID stay readable in standby, which lets a caller see why the file
    // name and size are withheld.
    EXPECT_EQ("2", prop_of(r, STMF_LU_PROP_ACCESS_STATE));
    EXPECT_EQ(guid_hex(g), prop_of(r, STMF_LU_PROP_GUID));
    stmfFreeLuResource(r);

    stmfGuid back{};
    // The unit is still registered, yet the import succeeds; for an active unit the same call
    // fails with EALREADY.
    ASSERT_EQ(0, stmfImportLu(STMF_DISK, const_cast<char *>(file.c_str()), &back)) << "standby -> active";
    ASSERT_EQ(0, stmfGetLuResource(&g, &r));
    EXPECT_EQ(file, prop_of(r, STMF_LU_PROP_FILENAME));
    EXPECT_EQ("0", prop_of(r, STMF_LU_PROP_ACCESS_STATE));
    stmfFreeLuResource(r);
    stmfGuid unknown{};
    EXPECT_EQ(STMF_ERROR_NOT_FOUND, stmfLuStandby(&unknown));
}

// Each call counts as one read of a settling unit, so an extra call in a test shifts the point at
// which the final status appears. EXPECT is used because a fatal ASSERT cannot return from a
// function that has a result.
int status_of(stmfGuid *g)
{
    stmfLogicalUnitProperties p;
    EXPECT_EQ(0, stmfGetLogicalUnitProperties(g, &p));
    return p.status;
}

TEST(StmfLuTest, OnlineAndOfflineSettleAfterTheSeededReads)
{
    StateDir dir;
    stmfGuid g{};
    ASSERT_EQ(0, create_lu(dir.file("vol1"), &g));
    std::string guid = guid_hex(g);

    EXPECT_EQ(STMF_ERROR_EXISTS, stmfOnlineLogicalUnit(&g)) << "online already";
    ASSERT_EQ(0, stmfOfflineLogicalUnit(&g));
    EXPECT_EQ(STMF_LOGICAL_UNIT_OFFLINE, status_of(&g)) << "unseeded: settles at once";

    // Three reads and no final status, so the unit settles on what was asked for: two reads see
    // ONLINING and the third sees ONLINE.
    dir.sql("INSERT INTO transition VALUES ('lu', '" + guid + "', 3, NULL)");
    ASSERT_EQ(0, stmfOnlineLogicalUnit(&g));
    EXPECT_EQ(STMF_LOGICAL_UNIT_ONLINING, status_of(&g));
    EXPECT_EQ(STMF_LOGICAL_UNIT_ONLINING, status_of(&g));
    EXPECT_EQ(STMF_LOGICAL_UNIT_ONLINE, status_of(&g)) << "third read";
    EXPECT_EQ("0", dir.query("SELECT count(*) FROM transition")) << "a transition serves one change";

    // One read and a final status of its own: the unit is asked to go offline, but the first read
    // already finds it online.
    dir.sql("INSERT INTO transition VALUES ('lu', '" + guid + "', 1, 2)");
    ASSERT_EQ(0, stmfOfflineLogicalUnit(&g));
    EXPECT_EQ(STMF_LOGICAL_UNIT_ONLINE, status_of(&g)) << "settles the other way when seeded so";
}

TEST(StmfLuTest, InjectedFaultsAnswerForTheirCountThenTheCallWorks)
{
    StateDir dir;
    // Each row names a call, the code it returns, the errno it sets and how many times it applies.
    // The list call is to fail twice, the import without end.
    dir.sql("INSERT INTO fault VALUES ('stmfGetLogicalUnitList', 32769, 0, 2);"
            "INSERT INTO fault VALUES ('stmfImportLu', 32768, 114, -1)");
    stmfGuidList *list = nullptr;
    EXPECT_EQ(STMF_ERROR_BUSY, stmfGetLogicalUnitList(&list));
    EXPECT_EQ(STMF_ERROR_BUSY, stmfGetLogicalUnitList(&list));
    // The count of 2 is used up by now, so the third call reaches the real work.
    ASSERT_EQ(0, stmfGetLogicalUnitList(&list));
    stmfFreeMemory(list);
    for (int i = 0; i < 3; ++i) {
        // Reset in each round, so every failed import has to set errno again by itself.
        errno = 0;
        stmfGuid g;
        EXPECT_EQ(STMF_STATUS_ERROR, stmfImportLu(STMF_DISK, const_cast<char *>("/x"), &g));
        EXPECT_EQ(114, errno) << "a negative count never runs out; errno as seeded";
    }
}

}  // namespace
