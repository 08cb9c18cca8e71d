// Heartbeat links: rows and pairs, link ids, bulk removals, configuration
// lines, listings and the facade.
#include <algorithm>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/QZMDB_Heartbeats.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;
using Strs = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Rows come in the order the database returns them; compare as sets.
template <typename T>
T sorted(T v)
{
    // The argument is a copy, so the caller's list keeps its order. Duplicates survive sorting, so
    // a row returned twice still fails a comparison.
    std::sort(v.begin(), v.end());
    return v;
}

class qzmcdbHeartbeat : public cdbtest::CdbTest {
protected:
    // The store beneath the facade, called directly where a test needs switches or values that the
    // facade does not offer.
    SQLite_Heartbeat &s = sqlite_hbt;
    QZMDB_Heartbeats &f = qzmdb_heartbeats;
    // Rows come back in rowid order, which for fresh inserts is the order of writing, so pairs can
    // be compared without sorting. The condition is pasted into the SQL, and the default "1"
    // matches every row.
    Rows rows(const std::string &where = "1")
    {
        return raw_sql(db, "SELECT type, source_node, destination_node, via_path, service_tag, id FROM heartbeats "
                           "WHERE " + where + " ORDER BY rowid;");
    }
    // The count comes back as text, so tests compare it with "1" and not with 1.
    std::string count(const std::string &where = "1")
    {
        return raw_value(db, "SELECT count(*) FROM heartbeats WHERE " + where + ";");
    }
    // Writes a row straight into the table, past every check of the facade, to plant types and
    // forms that the commands might refuse or rewrite. The table must exist already, and no value
    // may contain an apostrophe, since nothing is escaped.
    void insert(const std::string &type, const std::string &src, const std::string &dst, const std::string &via,
                const std::string &tag = "", const std::string &id = "")
    {
        raw_sql(db, "INSERT INTO heartbeats VALUES ('" + type + "','" + src + "','" + dst + "','" + via + "','" +
                        tag + "','" + id + "');");
    }
};

}  // namespace

TEST_F(qzmcdbHeartbeat, PairsAndConflicts)
{
    // A pair is two rows, forward first, with the ends swapped and the same address and link id in
    // both.
    EXPECT_EQ(f.create_net_heartbeat_pair(db, "nodeA", "nodeB", "10.1.1.2", "L1"), 0);
    EXPECT_EQ(rows(), (Rows{{"NET_4", "nodeA", "nodeB", "10.1.1.2", "", "L1"},
                            {"NET_4", "nodeB", "nodeA", "10.1.1.2", "", "L1"}}));
    // The two offsets belong to the two ends, so the reverse row swaps them: 512:520 becomes
    // 520:512.
    EXPECT_EQ(f.create_disc_heartbeat_pair(db, "nodeA", "nodeB", "/dev/rdsk/c1t0d0s0", 512, 520, "svc1", "D1"), 0);
    EXPECT_EQ(rows("type = 'DISC'"), (Rows{{"DISC", "nodeA", "nodeB", "/dev/rdsk/c1t0d0s0:512:520", "svc1", "D1"},
                                           {"DISC", "nodeB", "nodeA", "/dev/rdsk/c1t0d0s0:520:512", "svc1", "D1"}}));
    // Zero is the lowest offset accepted; the next call shows -1 refused before either row of the
    // pair is written.
    EXPECT_EQ(f.create_disc_heartbeat(db, "nodeA", "nodeC", "/dev/x", 0, 0), 0);
    EXPECT_EQ(count("via_path = '/dev/x:0:0'"), "1");
    EXPECT_EQ(f.create_disc_heartbeat_pair(db, "nodeA", "nodeC", "/dev/y", -1, 4), CDB_VALOUTOFRANGE);
    EXPECT_EQ(count("via_path LIKE '/dev/y%'"), "0");

    // Same link in another case: refused, stored row unchanged.
    EXPECT_EQ(f.create_net_heartbeat(db, "NODEA", "nodeb", "10.1.1.2", "other"), CDB_SQL_WRITE);
    EXPECT_EQ(count("id = 'other'"), "0");
    // With force the store replaces the row, tag and id included.
    EXPECT_EQ(s.create_net_heartbeat(db, "NODEA", "nodeb", "10.1.1.2", "other", false, true, false), 0);
    EXPECT_EQ(count("id = 'other'"), "1");
    // A pair whose reverse exists keeps its forward row and reports 28.
    insert("SERIAL", "nodeB", "nodeA", "/dev/term/a");
    EXPECT_EQ(f.create_serial_heartbeat_pair(db, "nodeA", "nodeB", "/dev/term/a"), CDB_SQL_WRITE);
    // The planted reverse row plus the new forward row. The failed pair is not rolled back, so a
    // caller that sees the error may still have gained a link.
    EXPECT_EQ(count("type = 'SERIAL'"), "2");
    // Quotes in a device are refused before any statement.
    EXPECT_EQ(f.create_serial_heartbeat(db, "nodeA", "nodeZ", "dev'a"), CDB_INVALIDCHAR);
    EXPECT_EQ(count("destination_node = 'nodeZ'"), "0");
    // The flag chooses the IPv6 type, and the row is stored as NET_6.
    EXPECT_EQ(f.create_net_heartbeat_v2(db, "nodeA", "nodeD", true, "fd00::4"), 0);
    EXPECT_EQ(count("type = 'NET_6' AND destination_node = 'nodeD'"), "1");
}

TEST_F(qzmcdbHeartbeat, RemovalsByTypeAndCase)
{
    // The raw inserts below need the table, and the facade creates it on its first write.
    f.create_net_heartbeat(db, "x", "y");  // creates the table
    insert("NET", "nodeA", "nodeB", "");
    insert("NET_4", "nodeA", "nodeB", "10.0.0.1");
    insert("NET_6", "nodeA", "nodeB", "fd00::1");
    EXPECT_EQ(f.delete_net_heartbeat_v2(db, "nodeA", "nodeB", "", "", 4), 0);
    EXPECT_EQ(count("source_node = 'nodeA'"), "2");
    EXPECT_EQ(f.delete_net_heartbeat(db, "NODEA", "NodeB"), 0);  // all three types, any case
    EXPECT_EQ(count("source_node = 'nodeA'"), "0");
    EXPECT_EQ(f.delete_net_heartbeat(db, "nodeA", "nodeB"), CDB_SQL_DELETE);

    f.create_net_heartbeat_pair(db, "nodeA", "nodeB", "-");
    // Neither direction of this link exists, so the pair removal reports nothing removed and
    // leaves the nodeA and nodeB rows alone.
    EXPECT_EQ(f.delete_net_heartbeat_pair(db, "nodeB", "nodeC"), CDB_SQL_DELETE);
    EXPECT_EQ(f.delete_net_heartbeat_pair(db, "nodeA", "nodeB", "-"), CDB_SQL_DELETE);  // "-" is the empty via
    EXPECT_EQ(f.delete_net_heartbeat_pair(db, "nodeA", "nodeB"), 0);
    EXPECT_EQ(count("source_node IN ('nodeA', 'nodeB')"), "0");

    f.create_disc_heartbeat_pair(db, "nodeA", "nodeB", "/dev/d", 1, 2, "svc");
    // The forward row holds 1:2. Only the reverse row holds 2:1, and a removal of one direction
    // does not look there.
    EXPECT_EQ(f.delete_disc_heartbeat(db, "nodeA", "nodeB", "/dev/d", 2, 1, "svc"), CDB_SQL_DELETE);
    EXPECT_EQ(f.delete_disc_heartbeat_pair(db, "nodeA", "nodeB", "/dev/d", 1, 2, "svc"), 0);
    // The range is checked before any lookup: no such row is left, yet the answer is the range
    // error and not "nothing removed".
    EXPECT_EQ(f.delete_disc_heartbeat(db, "nodeA", "nodeB", "/dev/d", -1, 2, ""), CDB_VALOUTOFRANGE);
    // A removal on a database without the table: 22 and no table made.
    std::string other = dir.file("other.db");
    EXPECT_EQ(f.delete_serial_heartbeat(other, "a", "b", "/dev/term/a"), CDB_SQL_DELETE);
    EXPECT_EQ(qzmsql.table_exists(other, "heartbeats"), 0);
}

TEST_F(qzmcdbHeartbeat, BulkRemovals)
{
    // Nine rows in all: two network, two serial and five disc, of which two carry svc1, two svc2
    // and one no tag.
    f.create_net_heartbeat_pair(db, "nodeA", "nodeB", "10.0.0.2");
    f.create_serial_heartbeat_pair(db, "nodeA", "nodeB", "/dev/term/a");
    f.create_disc_heartbeat_pair(db, "nodeA", "nodeB", "/dev/d1", 1, 2, "svc1");
    f.create_disc_heartbeat_pair(db, "nodeA", "nodeC", "/dev/d2", 1, 2, "svc2");
    f.create_disc_heartbeat(db, "nodeB", "nodeC", "/dev/d3", 1, 2);

    // The node is matched as source only and without regard to case, so the row from nodeB to
    // nodeA survives.
    EXPECT_EQ(f.delete_serial_heartbeats(db, "NODEA"), 0);
    EXPECT_EQ(rows("type = 'SERIAL'"), (Rows{{"SERIAL", "nodeB", "nodeA", "/dev/term/a", "", ""}}));
    // Both directions carry the tag, so two of the five disc rows go and three remain.
    EXPECT_EQ(f.delete_service_heartbeats(db, "svc1"), 0);
    EXPECT_EQ(count("service_tag = 'svc1'"), "0");
    EXPECT_EQ(count("type = 'DISC'"), "3");
    // Of the three, only nodeA to nodeC starts at nodeA. Its reverse and the link from nodeB to
    // nodeC are left.
    EXPECT_EQ(f.delete_disc_heartbeats(db, "nodeA"), 0);
    EXPECT_EQ(count("type = 'DISC'"), "2");
    EXPECT_EQ(f.delete_service_heartbeats(db, ""), 0);  // every DISC row
    EXPECT_EQ(count("type = 'DISC'"), "0");
    EXPECT_EQ(f.delete_disc_heartbeats(db), CDB_SQL_DELETE);
    EXPECT_EQ(f.delete_net_heartbeats(db), 0);  // every network row
    // The survivor is the serial row from nodeB to nodeA, which none of the later removals cover.
    EXPECT_EQ(count(), "1");
}

TEST_F(qzmcdbHeartbeat, LinkIds)
{
    f.create_net_heartbeat_pair(db, "nodeA", "nodeB", "10.0.0.2", "L1");
    f.create_disc_heartbeat_pair(db, "nodeA", "nodeB", "/dev/d", 5, 6, "svc", "L2");
    f.create_serial_heartbeat(db, "nodeA", "nodeB", "/dev/term/a");  // no id
    // Each id sits on two rows but is listed once, and the serial row without an id adds no entry.
    EXPECT_EQ(f.list_heartbeat_link_ids(db), (Strs{"L1", "L2"}));
    // An empty tag is shown as "-", so every column of a listing has some text.
    EXPECT_EQ(f.list_linked_heartbeats(db, "L1"), (Rows{{"NET_4", "nodeA", "nodeB", "10.0.0.2", "-", "L1"},
                                                        {"NET_4", "nodeB", "nodeA", "10.0.0.2", "-", "L1"}}));
    // Without an id the listing covers all five rows, including the serial one that belongs to no
    // link.
    EXPECT_EQ(f.list_linked_heartbeats(db).size(), 5u);

    EXPECT_EQ(f.get_net_heartbeat_link_id(db, "nodeB", "nodeA", "10.0.0.2"), "L1");
    EXPECT_EQ(f.get_net_heartbeat_link_id(db, "NodeB", "nodeA", "10.0.0.2"), "");  // exact comparison
    EXPECT_EQ(f.get_net_heartbeat_link_id(db, "nodeB", "nodeA"), "");               // only rows without a via
    // "-" means the row was found but has no id, while "" means no row matched. Callers must keep
    // the two apart.
    EXPECT_EQ(f.get_serial_heartbeat_link_id(db, "nodeA", "nodeB", "/dev/term/a"), "-");
    // For a serial link an empty source is not a wildcard; it matches nothing here.
    EXPECT_EQ(f.get_serial_heartbeat_link_id(db, "", "nodeB", "/dev/term/a"), "");
    // For a disc link empty node names do not restrict the search. Offsets 6 and 5 match the
    // reverse row, which shares the id L2.
    EXPECT_EQ(f.get_disc_heartbeat_link_id(db, "", "", "/dev/d", 6, 5, "svc"), "L2");
    EXPECT_EQ(f.get_disc_heartbeat_link_id(db, "nodeA", "nodeB", "/dev/d", 5, 6), "");  // tag differs

    // An empty id is refused outright, so it can never be taken to mean every link.
    EXPECT_EQ(f.delete_linked_heartbeats(db, ""), CDB_EMPTY_STRING);
    // Ids are compared exactly, so "l1" does not find "L1".
    EXPECT_EQ(f.delete_linked_heartbeats(db, "l1"), CDB_VALNOTFOUND);
    EXPECT_EQ(f.delete_linked_heartbeats(db, "L1"), 0);
    EXPECT_EQ(f.list_heartbeat_link_ids(db), (Strs{"L2"}));
    EXPECT_EQ(count(), "3");
}

TEST_F(qzmcdbHeartbeat, ConfigurationLines)
{
    f.create_net_heartbeat(db, "x", "y");
    // The row above served only to create the table. It is removed so that the planted rows are
    // the only ones.
    raw_sql(db, "DELETE FROM heartbeats;");
    insert("NET_4", "nodeA", "nodeB", "10.1.1.2");
    // The address stands in the destination and the via is empty, so the line ends after the name.
    insert("NET_6", "nodeA", "fd00::7", "");
    // A bare NET type is written out as NET_4, and a via of "-" counts as none.
    insert("NET", "nodeA", "nodeC", "-");
    insert("NET_4", "nodeA", "10.0.0.9", "", "tagged");
    insert("NET_4", "nodeA", "@10.0.0.8", "");
    insert("SERIAL", "nodeA", "nodeB", "/dev/term/a");
    insert("SERIAL", "nodeA", "nodeC", "/dev/term/b", "svc");
    insert("DISC", "nodeA", "nodeB", "/dev/rdsk/c1t0d0s0:512:520", "svc1");
    // The device itself contains a colon. The last two fields are the offsets, so the line becomes
    // "c0t0d0:s0" in quotes, then 512 and 520.
    insert("DISC", "nodeA", "nodeC", "c0t0d0:s0:512:520");
    // Without offsets the device is written bare, with no quotes.
    insert("DISC", "nodeA", "nodeD", "/dev/rdsk/c1t0d0s0");
    insert("DISC", "nodeA", "10.0.0.6", "/dev/q:16:24");
    // The only row with another source. It must stay out of nodeA's lines but count when every
    // source is asked for.
    insert("DISC", "10.0.0.5", "nodeA", "/dev/z:1:2");

    // A destination written bare must be a plain machine name to the daemon:
    // numeric ones carry '%' like every other name.
    Strs net = {"NET_4 %nodeB 10.1.1.2", "NET_6 %fd00::7", "NET_4 %nodeC", "NET_4 %10.0.0.9 TAG tagged",
                "NET_4 %10.0.0.8"};
    net = sorted(net);
    EXPECT_EQ(sorted(f.get_net_config_lines(db, "nodeA")), net);
    // A leading "%" on the source is ignored, so a name copied from a listing works as an
    // argument.
    EXPECT_EQ(sorted(f.get_net_config_lines(db, "%nodeA")), net);
    EXPECT_EQ(sorted(f.get_net_config_lines(db, "NODEA")), net);
    EXPECT_EQ(sorted(f.get_serial_config_lines(db, "nodeA")),
              sorted(Strs{"SERIAL %nodeB /dev/term/a", "SERIAL %nodeC /dev/term/b TAG svc"}));
    EXPECT_EQ(sorted(f.get_disc_config_lines(db, "nodeA")),
              sorted(Strs{"DISC %nodeB \"/dev/rdsk/c1t0d0s0\":512:520 TAG svc1", "DISC %nodeC \"c0t0d0:s0\":512:520",
                    "DISC %nodeD /dev/rdsk/c1t0d0s0", "DISC %10.0.0.6 \"/dev/q\":16:24"}));
    // Four disc rows start at nodeA and one at 10.0.0.5.
    EXPECT_EQ(f.get_disc_config_lines(db, "").size(), 5u);  // every source

    EXPECT_EQ(sorted(f.list_net_heartbeats(db, "nodeA")),
              sorted(Rows{{"%nodeB", "10.1.1.2", "IPv4"}, {"%fd00::7", "-", "IPv6"}, {"%nodeC", "-", "IPv4"},
                    {"%10.0.0.9", "-", "IPv4"}, {"%10.0.0.8", "-", "IPv4"}}));
    // The store returns two columns; the facade adds the address family as a third.
    EXPECT_EQ(sorted(s.list_net_heartbeats(db, "nodeA"))[0], (Strs{"%10.0.0.8", "-"}));
    // The serial row to nodeC has a tag and is left out of this listing, although the
    // configuration lines above include it.
    EXPECT_EQ(f.list_serial_heartbeats(db, "nodeA"), (Rows{{"%nodeB", "/dev/term/a"}}));
    // Missing offsets and tags are shown as "-". The device keeps its quotes exactly where the
    // configuration line has them.
    EXPECT_EQ(sorted(f.list_disc_heartbeats(db, "nodeA")),
              sorted(Rows{{"%nodeB", "\"/dev/rdsk/c1t0d0s0\"", "512", "520", "svc1"},
                    {"%nodeC", "\"c0t0d0:s0\"", "512", "520", "-"},
                    {"%nodeD", "/dev/rdsk/c1t0d0s0", "-", "-", "-"},
                    {"%10.0.0.6", "\"/dev/q\"", "16", "24", "-"}}));

    Strs nodes = f.get_nodes_list(db, true);
    std::sort(nodes.begin(), nodes.end());
    // Only sources are collected, and each once: nodeB, nodeC and nodeD are destinations only and
    // do not appear.
    EXPECT_EQ(nodes, (Strs{"%10.0.0.5", "%nodeA"}));

    std::string missing = dir.file("missing.db");
    // A database that does not exist reads as one without links, so these calls return empty
    // lists.
    EXPECT_TRUE(f.get_net_config_lines(missing, "nodeA").empty());
    EXPECT_TRUE(f.list_disc_heartbeats(missing).empty());
    EXPECT_TRUE(f.get_nodes_list(missing).empty());
}

TEST_F(qzmcdbHeartbeat, MachineNameAndUnsupportedType)
{
    EXPECT_EQ(f.read_machine_name(db), "");
    EXPECT_EQ(f.create_machine_name(db, "solo"), 0);
    // An existing name gives CDB_VALEXISTS, not the CDB_SQL_WRITE that a duplicate link gives, and
    // the first name stays.
    EXPECT_EQ(f.create_machine_name(db, "again"), CDB_VALEXISTS);
    EXPECT_EQ(f.read_machine_name(db), "solo");
    // The machine name is a property marked private, not a heartbeat row, which is why the
    // heartbeat table is still absent at the end of this test.
    EXPECT_EQ(raw_value(db, "SELECT is_private FROM props WHERE key = 'SINGLE_NODE';"), "1");
    EXPECT_EQ(f.update_machine_name(db, "other"), 0);
    EXPECT_EQ(f.read_machine_name(db), "other");
    EXPECT_EQ(f.delete_machine_name(db), 0);
    EXPECT_EQ(f.read_machine_name(db), "");

    cli.dbSelect = 3;
    EXPECT_EQ(f.create_serial_heartbeat(db, "a", "b", "/dev/term/a"), CDB_UNSUPPORTEDDB);
    EXPECT_EQ(f.create_net_heartbeat(db, "a", "b"), CDB_UNSUPPORTEDDB);
    // Lists and id lookups have no code to return, so an unsupported type looks like an empty
    // result; the logger's last error tells them apart.
    EXPECT_TRUE(f.list_disc_heartbeats(db).empty());
    EXPECT_EQ(f.delete_net_heartbeats(db), CDB_UNSUPPORTEDDB);
    EXPECT_EQ(f.get_disc_heartbeat_link_id(db, "a", "b", "c", 1, 2), "");
    EXPECT_EQ(cdblog.get_err(), CDB_UNKNOWN_DB);
    cli.dbSelect = SQLITE3;
    EXPECT_EQ(qzmsql.table_exists(db, "heartbeats"), 0);
}

TEST_F(qzmcdbHeartbeat, BusyDatabaseIsAFailedStatementNotAConflict)
{
    // The table and a first row must exist before the lock, so that the failure below can come
    // only from the lock.
    ASSERT_EQ(f.create_net_heartbeat(db, "a", "b"), 0);
    sqlite3 *h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // A second connection takes SQLite's exclusive lock, which keeps the facade's own connection
    // from writing.
    sqlite3_exec(h, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
    // A lock must not be reported as CDB_SQL_WRITE, since a caller would then believe that the
    // link is already stored.
    EXPECT_EQ(f.create_net_heartbeat(db, "c", "d"), CDB_SQL_EXEC);
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    // The same link now goes in, which also shows that the failed attempt stored nothing. The next
    // call then meets a true conflict, in another case.
    EXPECT_EQ(f.create_net_heartbeat(db, "c", "d"), 0);
    EXPECT_EQ(f.create_net_heartbeat(db, "C", "D"), CDB_SQL_WRITE);
}

TEST_F(qzmcdbHeartbeat, NumericNodeNamesMatchWithoutCase)
{
    // Case-blind terms compare text: a node whose name is all digits is
    // still found (an integer would never equal lower(<column>)). The
    // commands store no such name; a database may still hold one.
    ASSERT_EQ(s.create_net_heartbeat(db, "10", "20", "", "", true, false, false), 0);
    EXPECT_EQ(f.get_net_config_lines(db, "10").size(), 1u);
    EXPECT_EQ(f.delete_net_heartbeats(db, "10"), 0);
    // The single create wrote both directions, since its first switch asks for a pair. Removing
    // source 10 leaves the row from 20 to 10.
    EXPECT_EQ(count(), "1");
}
