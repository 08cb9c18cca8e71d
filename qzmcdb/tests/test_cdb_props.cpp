// Properties: public, private, reserved and hidden keys, descriptions,
// times, listing lines, the vanilla mark and the monitor side actions.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "cdb_test_util.h"
#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;
using Strs = std::vector<std::string>;

namespace {

// Drives the property calls against the database at db and reads rows back with raw SQL where the
// stored form matters. The public calls refuse reserved keys and do not reach private rows, while
// the root_ calls take a last argument that opens those rows. Some writes have effects beyond
// their own row: the monitor keys change device settings read through qzmdb_global, and creating a
// property clears the vanilla mark. Description wrapping is a plain text function, so its cases
// need no stored rows.
class qzmcdbProps : public cdbtest::CdbTest {
protected:
    QZMDB_Prop &p = qzmdb_prop;
};

}  // namespace

TEST_F(qzmcdbProps, PublicLifecycle)
{
    EXPECT_EQ(p.read_prop(db, "k"), "");
    EXPECT_EQ(p.check_key_exists(db, "k"), CDB_PROPNOTFOUND);
    EXPECT_EQ(p.create_prop(db, "k", "it's 'quoted'"), 0);
    EXPECT_EQ(p.read_prop(db, "k"), "it's 'quoted'");
    EXPECT_EQ(p.get_prop_reference(db, "k"), "");
    EXPECT_EQ(p.create_prop(db, "k", "other"), CDB_VALEXISTS);
    // An empty value gives the same code as a duplicate key, although no key "empty" was created
    // before. CDB_VALEXISTS alone therefore does not prove that the key exists.
    EXPECT_EQ(p.create_prop(db, "empty", ""), CDB_VALEXISTS);
    EXPECT_EQ(p.read_prop(db, "k"), "it's 'quoted'");
    EXPECT_EQ(p.update_prop(db, "k", "v2", "ops"), 0);
    EXPECT_EQ(p.read_prop(db, "k"), "v2");
    EXPECT_EQ(p.get_prop_reference(db, "k"), "ops");
    EXPECT_EQ(p.check_key_exists(db, "k"), 0);

    // An update of a missing key creates it, both times equal.
    EXPECT_EQ(p.update_prop(db, "new", "x"), 0);
    EXPECT_EQ(p.get_prop_creation_time(db, "new"), p.get_prop_update_time(db, "new"));
    // The equality above would also hold if both calls gave the same failure value. This bound
    // rules out the -1 that a missing key gives.
    EXPECT_GT(p.get_prop_creation_time(db, "new"), 1600000000);
    EXPECT_EQ(p.get_prop_creation_time(db, "missing"), -1);

    EXPECT_EQ(p.delete_prop(db, "k"), 0);
    EXPECT_EQ(p.delete_prop(db, "k"), CDB_PROPNOTFOUND);
    // Creating with CDB_SQLITE_NULL succeeds, yet the key then counts as not found. A return of 0
    // from create_prop does not promise that check_key_exists will see the key.
    EXPECT_EQ(p.create_prop(db, "nullish", CDB_SQLITE_NULL), 0);
    EXPECT_EQ(p.check_key_exists(db, "nullish"), CDB_PROPNOTFOUND);

    // root_read returns the text itself, so it has no room for an error code: an empty key is
    // reported through cdblog.get_err(). root_create returns the same code directly.
    EXPECT_EQ(p.root_read("", "", false), "");
    EXPECT_EQ(cdblog.get_err(), CDB_EMPTY_STRING);
    EXPECT_EQ(p.root_create(db, "", "v", "", false), CDB_EMPTY_STRING);
}

TEST_F(qzmcdbProps, ReservedKeys)
{
    // The match is case-sensitive (SERVER is reserved, server is not), and a # at the start or in
    // the middle reserves a key. IP_LOGIC and VANILLA are not reserved, so public calls may create
    // them as ordinary rows when no private row is there.
    struct { std::string key; bool reserved; } cases[] = {
        {"SERVER", true}, {"server", false}, {"a#b", true}, {"#", true}, {"FC_LOGIC", true},
        {"IP_LOGIC", false}, {"VANILLA", false}, {"HEADER_COMMENT", true}, {"CLUSTER_NAME", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(p.key_is_reserved(c.key), c.reserved) << c.key;
        // The four calls build on each other: create makes the row that update, description and
        // delete then need to return 0. The delete also leaves nothing behind for the next case.
        // For a reserved key the description call has its own code, CDB_DESCPROPSONLY.
        EXPECT_EQ(p.create_prop(db, c.key, "v"), c.reserved ? CDB_RESERVEDKEY : 0) << c.key;
        EXPECT_EQ(p.update_prop(db, c.key, "w"), c.reserved ? CDB_RESERVEDKEY : 0) << c.key;
        EXPECT_EQ(p.set_prop_description(db, c.key, "d"), c.reserved ? CDB_DESCPROPSONLY : 0) << c.key;
        EXPECT_EQ(p.delete_prop(db, c.key), c.reserved ? CDB_RESERVEDKEY : 0) << c.key;
    }
    // The list ends with a null entry, which is what stops this count. Adding or removing a key
    // means changing the number below as well.
    int n = 0;
    while (QZMDB_Prop::config_key_list[n])
        n++;
    EXPECT_EQ(n, 32);
}

TEST_F(qzmcdbProps, PrivateRowsStayPrivate)
{
    ASSERT_EQ(p.root_create(db, "IP_LOGIC", "AND", "", true), 0);
    ASSERT_EQ(p.root_create(db, "VANILLA", "true", "", true), 0);
    EXPECT_EQ(p.read_prop(db, "VANILLA"), "");
    EXPECT_EQ(p.root_read(db, "VANILLA", true), "true");
    // To the public calls a private row looks absent rather than forbidden: both the check and the
    // delete say not found. The private read afterwards shows that the delete really left the row
    // in place.
    EXPECT_EQ(p.check_key_exists(db, "VANILLA"), CDB_PROPNOTFOUND);
    EXPECT_EQ(p.delete_prop(db, "VANILLA"), CDB_PROPNOTFOUND);
    EXPECT_EQ(p.root_read(db, "VANILLA", true), "true");

    // A public update never touches the private row: no value change, no
    // change of its private flag.
    EXPECT_NE(p.update_prop(db, "IP_LOGIC", "OR"), 0);
    // Value and flag are read in one string, so "AND:1" proves that neither the value became OR
    // nor the flag became 0.
    EXPECT_EQ(raw_value(db, "SELECT value || ':' || is_private FROM props WHERE key = 'IP_LOGIC';"), "AND:1");
    // Private writes may update public rows (and make them private).
    ASSERT_EQ(p.create_prop(db, "pub", "1"), 0);
    EXPECT_EQ(p.root_update(db, "pub", "2", "", true), 0);
    EXPECT_EQ(raw_value(db, "SELECT value || ':' || is_private FROM props WHERE key = 'pub';"), "2:1");

    // Three rows exist here, but IP_LOGIC and VANILLA were created private and pub was turned
    // private by root_update, so none is listed.
    EXPECT_EQ(p.list_custom_prop_keys(db), Strs{});
    EXPECT_EQ(p.root_delete(db, "IP_LOGIC", true), 0);
    EXPECT_EQ(p.root_read(db, "IP_LOGIC", true), "");
}

TEST_F(qzmcdbProps, HiddenKeysInFilteredListing)
{
    const char *prefixes[] = {"kxtoken_", "prop_noti_", "prop_ADS_HP", "prop_ADS_ID"};
    Strs all;
    for (const char *pre : prefixes) {
        std::string full = std::string(pre) + "x";
        // Dropping the last character gives a near miss for each prefix: "kxtoken_" yields the
        // hidden key "kxtoken_x" and the plain key "kxtoken". A match on less than the whole
        // prefix would hide the plain one too.
        std::string shorter = std::string(pre).substr(0, std::string(pre).size() - 1);
        ASSERT_EQ(p.create_prop(db, full, "secret"), 0);
        ASSERT_EQ(p.create_prop(db, shorter, "plain"), 0);
        all.push_back(full);
        all.push_back(shorter);
        EXPECT_TRUE(p.key_is_secret(full));
        EXPECT_FALSE(p.key_is_secret(shorter));
    }
    // This private row must stay out of both listings, including the unfiltered one.
    p.root_create(db, "SINGLE_NODE", "n", "", true);
    Strs listed = p.list_custom_prop_keys(db, false);
    std::sort(listed.begin(), listed.end());
    std::sort(all.begin(), all.end());
    // Without the filter the hidden keys are listed too, eight in all. Both sides are sorted
    // because the order of the listing is not part of what is checked.
    EXPECT_EQ(listed, all);
    Strs filtered = p.list_custom_prop_keys(db, true);
    EXPECT_EQ(filtered.size(), 4u);
    for (const auto &k : filtered)
        EXPECT_FALSE(p.key_is_secret(k)) << k;
}

TEST_F(qzmcdbProps, MonitorSideActions)
{
    EXPECT_EQ(p.create_prop(db, "prop_enable_ip_monitor", "true"), 0);
    EXPECT_EQ(qzmdb_global.read_ipdevice_monitor(db), "3,2");
    // Values other than the initial 3,2 are stored so that a repeated "true" that wrote the
    // initial setting again would show in the next read.
    EXPECT_EQ(qzmdb_global.update_ipdevice_monitor(db, 7, 7), 0);
    EXPECT_EQ(p.update_prop(db, "prop_enable_ip_monitor", "true"), 0);  // set already: left alone
    EXPECT_EQ(qzmdb_global.read_ipdevice_monitor(db), "7,7");
    EXPECT_EQ(p.update_prop(db, "prop_enable_ip_monitor", "false"), 0);
    EXPECT_EQ(qzmdb_global.read_ipdevice_monitor(db), "");
    EXPECT_EQ(p.create_prop(db, "prop_enable_fc_monitor", "true"), 0);
    EXPECT_EQ(qzmdb_global.read_fcdevice_monitor(db), "1,10");
    // Deleting the key clears the setting just as updating it to "false" does for the IP monitor.
    EXPECT_EQ(p.delete_prop(db, "prop_enable_fc_monitor"), 0);
    EXPECT_EQ(qzmdb_global.read_fcdevice_monitor(db), "");
}

TEST_F(qzmcdbProps, DescriptionsAndWrapping)
{
    ASSERT_EQ(p.create_prop(db, "k", "v"), 0);
    EXPECT_EQ(p.set_prop_description(db, "k", "it's described"), 0);
    EXPECT_EQ(p.get_prop_description(db, "k"), "it's described");
    // A missing key gives CDB_SQL_UPDATE here, not the CDB_PROPNOTFOUND that delete_prop gives.
    EXPECT_EQ(p.set_prop_description(db, "missing", "d"), CDB_SQL_UPDATE);

    EXPECT_EQ(p.format_description_string(""), " ");
    EXPECT_EQ(p.format_description_string("short words"), " short words");
    std::string words;
    for (int i = 0; i < 30; i++)
        words += "word" + std::to_string(i % 10) + " ";  // 6 characters each
    words.pop_back();
    // With six characters a word, the blanks stand at 5, 11 and so on up to 77, then 83. The cut
    // falls at 77, so the first line holds thirteen words behind the added blank.
    std::string w = p.format_description_string(words);
    size_t nl = w.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(w.substr(0, nl), " " + words.substr(0, 77));  // cut at the last blank within 80
    EXPECT_EQ(w.substr(nl + 1, 2), "  ");                     // next line: added blank and cut blank

    // A word longer than a line after the first: cut, and the wrapping ends.
    std::string longword(200, 'x');
    std::string desc = "first " + longword + " tail";
    std::string out = p.format_description_string(desc);
    // Blanks and line breaks are stripped before comparing, because wrapping may add or drop only
    // those. What remains shows that no letter was lost or doubled at a cut.
    std::string joined;
    for (char c : out)
        if (c != '\n' && c != ' ')
            joined += c;
    EXPECT_EQ(joined, "first" + longword + "tail");
    size_t start = 0, end;
    // Only pieces that end in a line break are measured. The piece after the last break may be
    // longer, since wrapping can end before the text does.
    while ((end = out.find('\n', start)) != std::string::npos) {
        EXPECT_LE(end - start, 82u);
        start = end + 1;
    }
}

// Wrapping by exact result. Each row runs in a child of its own with a time
// and memory limit: a wrapping that stands still never returns and grows
// without bound.
TEST_F(qzmcdbProps, DescriptionWrappingTable)
{
    // The leading blank of a description uses one of the 80 places, so only 79 of 80 x fit. The
    // line becomes the added blank, that blank and 79 x, and the last x starts the next line
    // behind its own added blank.
    const std::string x80(80, 'x'), x79(79, 'x');
    struct Row {
        const char *name;
        std::string desc, wrapped;
    } rows[] = {
        {"empty", "", " "},
        {"one_line", "short words", " short words"},
        {"leading_blank_short", " word", "  word"},
        {"leading_blank_long_word_alone", " " + x80, "  " + x80},
        // The only blank within the first 80 characters is the first one:
        // the word is cut at the width, and the wrapping goes on.
        {"leading_blank_long_word_then_more", " " + x80 + " tail", "  " + x79 + "\n x tail"},
        // The last piece stays whole: no blank follows its cut.
        {"leading_blank_two_long_words", " " + x80 + " " + x80, "  " + x79 + "\n x " + x80},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The child reports through its exit code: 0 for a match, 1 otherwise. If the alarm kills
        // it after ten seconds, or an allocation fails at the limit of 256 MiB (256u << 20), it
        // does not exit with 0. The row then fails and the next one still runs.
        EXPECT_EXIT(
            {
                alarm(10);
                struct rlimit memory;
                memory.rlim_cur = memory.rlim_max = 256u << 20;
                setrlimit(RLIMIT_AS, &memory);
                std::string got = p.format_description_string(row.desc);
                if (got != row.wrapped)
                    fprintf(stderr, "wrapped as [%s]\n", got.c_str());
                _exit(got == row.wrapped ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(qzmcdbProps, ListingLines)
{
    ASSERT_EQ(p.create_prop(db, "k", "value", "ref1"), 0);
    EXPECT_EQ(p.generate_prop_line(db, "k", SINGLE, false, false), "value");
    // With only the description asked for, LOG and LIST leave the value out, while SINGLE puts the
    // description below the value. A placeholder stands in while none is set.
    EXPECT_EQ(p.generate_prop_line(db, "k", LOG, true, false), " <no description>");
    p.set_prop_description(db, "k", "desc");
    EXPECT_EQ(p.generate_prop_line(db, "k", LIST, true, false), "  desc\n");
    EXPECT_EQ(p.generate_prop_line(db, "k", SINGLE, true, false), "value\n\nDescription :\n  desc\n");
    // The times in these lines differ from run to run, so only fixed parts are compared. rfind
    // with position 0 tests for a prefix.
    std::string logline = p.generate_prop_line(db, "k", LOG, true, true);
    EXPECT_EQ(logline.find('\n'), std::string::npos);
    EXPECT_EQ(logline.rfind("value      [C:", 0), 0u);
    EXPECT_NE(logline.find(", R:ref1] desc"), std::string::npos);
    std::string list = p.generate_prop_line(db, "k", LIST, true, true);
    EXPECT_EQ(list.rfind("value\n\n  Created     : ", 0), 0u);
    EXPECT_NE(list.find("\n  Reference   : ref1\n  Description : desc\n"), std::string::npos);
    EXPECT_EQ(p.generate_prop_line(db, "absent", SINGLE, true, false), "");
}

TEST_F(qzmcdbProps, VanillaMark)
{
    EXPECT_FALSE(p.vanilla_status(db));
    EXPECT_EQ(p.make_vanilla(db), 0);
    EXPECT_TRUE(p.vanilla_status(db));
    EXPECT_EQ(p.make_vanilla(db), 0);  // already: nothing written
    // Creating a property is enough to clear the mark, so make_vanilla has to come after the
    // writes it is meant to cover.
    EXPECT_EQ(p.create_prop(db, "any", "write"), 0);
    EXPECT_FALSE(p.vanilla_status(db));
    EXPECT_EQ(p.make_vanilla(db), 0);
    EXPECT_TRUE(p.vanilla_status(db));
}

TEST_F(qzmcdbProps, FailedStatementsGiveLibraryCodes)
{
    ASSERT_EQ(p.create_prop(db, "k", "v"), 0);
    sqlite3 *h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // A second connection takes the exclusive lock, so each library write below fails in SQLite.
    // The four calls give one common code, which for the description differs from the
    // CDB_SQL_UPDATE of a missing key.
    sqlite3_exec(h, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
    EXPECT_EQ(p.create_prop(db, "k2", "v"), CDB_SQL_EXEC);
    EXPECT_EQ(p.update_prop(db, "k", "w"), CDB_SQL_EXEC);
    EXPECT_EQ(p.delete_prop(db, "k"), CDB_SQL_EXEC);
    EXPECT_EQ(p.set_prop_description(db, "k", "d"), CDB_SQL_EXEC);
    // The lock has to be released before the last read, which shows that the refused update and
    // delete left the value alone.
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    EXPECT_EQ(p.read_prop(db, "k"), "v");
}
