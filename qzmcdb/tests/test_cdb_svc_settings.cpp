// Timeouts and storage type; the setenv and mount point wrappers with the
// additional pools; priorities and start monitors as the facade sees them;
// monitor operators, their defaults, custom monitor tags and the monitor
// expression.
#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Services.h"

using namespace qzmcdb;
using cdbtest::raw_value;
using cdbtest::sqlite3_cli;
using Strings = std::vector<std::string>;

namespace {

// These tests go through the facade qzmdb_services and compare its answers with the rows found by
// plain SQL. Several steps depend on rows left by earlier steps of the same test, so their order
// matters.
class qzmcdbSvcSettings : public cdbtest::CdbTest {
protected:
    QZMDB_Services &f = qzmdb_services;
};

}  // namespace

TEST_F(qzmcdbSvcSettings, TimeoutRanges)
{
    struct Case {
        const char *what;
        // Chooses the call pair: true checks the run timeout, false the initial timeout.
        bool run;
        int value;
        int expected;
    };
    // Both ranges include their ends and stop at 10800, but the initial timeout starts at 0 and
    // the run timeout at 1. The same value 0 is therefore accepted by one and too low for the
    // other.
    const Case cases[] = {
        {"initial 0", false, 0, 0},           {"initial 10800", false, 10800, 0},
        {"initial -1", false, -1, CDB_VALTOOLOW}, {"initial 10801", false, 10801, CDB_VALTOOHIGH},
        {"run 1", true, 1, 0},                {"run 10800", true, 10800, 0},
        {"run 0", true, 0, CDB_VALTOOLOW},    {"run 10801", true, 10801, CDB_VALTOOHIGH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No service is created beforehand. The first update has to create the row for "web"
        // itself, and the later cases work on that same row.
        int rc = c.run ? f.update_service_runtimeout(db, "web", c.value) : f.update_service_initimeout(db, "web", c.value);
        EXPECT_EQ(rc, c.expected);
        std::string stored = c.run ? f.read_service_runtimeout(db, "web") : f.read_service_initimeout(db, "web");
        if (c.expected == 0) {
            EXPECT_EQ(stored, std::to_string(c.value));
        } else {
            // A refused value must not reach the table. After "initial 10801" the column still
            // holds 10800 from the accepted case before, so the comparison is with a real stored
            // value. Adding or reordering cases must keep an accepted value different from the
            // refused one.
            EXPECT_NE(stored, std::to_string(c.value));
        }
    }
    EXPECT_EQ(sqlite3_cli(db, "SELECT typeof(initimeout), typeof(runtimeout) FROM services;"), "integer|integer\n");
}

TEST_F(qzmcdbSvcSettings, WriteVersusUpdateAndRemoval)
{
    EXPECT_EQ(f.create_service_initimeout(db, "web", 30), 0);
    // Only a timeout was given, yet the new row has a storage type: "disk" is filled in when the
    // service is created.
    EXPECT_EQ(sqlite3_cli(db, "SELECT storage_type FROM services;"), "disk\n");
    EXPECT_EQ(f.create_service_initimeout(db, "web", 40), CDB_SQL_WRITE);
    EXPECT_EQ(f.read_service_initimeout(db, "web"), "30");
    EXPECT_EQ(f.update_service_initimeout(db, "web", 30), 0);  // unchanged value still counts
    // The address keeps the services row alive. Without it the first removal would drop the row
    // together with its last parameter, and the second would return CDB_NOSERVICE instead of
    // CDB_SQL_DELETE.
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.1", "e0", "a"), 0);
    EXPECT_EQ(f.delete_service_initimeout(db, "web"), 0);
    EXPECT_EQ(f.delete_service_initimeout(db, "web"), CDB_SQL_DELETE);
    EXPECT_EQ(f.read_service_initimeout(db, "web"), "");
    EXPECT_EQ(f.delete_service_runtimeout(db, "ghost"), CDB_NOSERVICE);

    // A service of parameters only loses every parameter with the first clearing.
    ASSERT_EQ(f.create_service_runtimeout(db, "lone", 9), 0);
    ASSERT_EQ(f.create_service_desc(db, "lone", "d"), 0);
    ASSERT_EQ(f.set_service_priority(db, "lone", 3), 0);
    EXPECT_EQ(f.delete_service_runtimeout(db, "lone"), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM services WHERE name = 'lone';"), "0");
    EXPECT_EQ(f.read_service_desc(db, "lone"), "");
    EXPECT_EQ(cdblog.get_err(), CDB_NOSERVICE);
}

TEST_F(qzmcdbSvcSettings, StorageTypeSetAndReset)
{
    ASSERT_EQ(f.create_service_desc(db, "web", "d"), 0);
    EXPECT_EQ(f.read_service_storage_type(db, "web"), "disk");
    EXPECT_EQ(f.set_service_storage_type(db, "web", "ssd"), 0);
    EXPECT_EQ(f.read_service_storage_type(db, "web"), "ssd");
    // A reset puts "disk" back instead of emptying the column, so unlike the clearing of a
    // parameter it does not remove the service.
    EXPECT_EQ(f.reset_service_storage_type(db, "web"), 0);
    EXPECT_EQ(f.read_service_storage_type(db, "web"), "disk");
    // An empty type is accepted and read back as empty. It is a value of its own and does not
    // stand for the default "disk".
    EXPECT_EQ(f.set_service_storage_type(db, "web", ""), 0);
    EXPECT_EQ(f.read_service_storage_type(db, "web"), "");
    EXPECT_EQ(f.set_service_storage_type(db, "web", "a\nb"), CDB_INVALIDCHAR);
}

TEST_F(qzmcdbSvcSettings, EnvironmentWrappers)
{
    EXPECT_EQ(f.create_service_setenv(db, "web", "MODE", "fast"), 0);
    EXPECT_EQ(f.create_service_setenv(db, "web", "MODE", "slow"), CDB_SQL_WRITE);
    EXPECT_EQ(f.read_service_setenv(db, "web", "MODE"), "fast");
    EXPECT_EQ(f.update_service_setenv(db, "web", "MODE", "slow"), 0);
    // The update creates the entry when there is none yet, so the create that follows finds it and
    // is refused.
    EXPECT_EQ(f.update_service_guid(db, "web", "111"), 0);
    EXPECT_EQ(f.create_service_guid(db, "web", "222"), CDB_SQL_WRITE);
    EXPECT_EQ(f.read_service_guid(db, "web"), "111");
    // A reservation keeps the drive as the key and leaves the value empty, as the row listing
    // below shows. A repeated drive is therefore caught as a key that already exists.
    EXPECT_EQ(f.create_reservation_drive(db, "web", "c0t1d0"), 0);
    EXPECT_EQ(f.create_reservation_drive(db, "web", "c0t1d0"), CDB_SQL_WRITE);
    EXPECT_EQ(f.get_reservation_drives(db, "web"), Strings{"c0t1d0"});
    EXPECT_EQ(f.create_additional_pool(db, "web", "tank2", "333"), 0);
    // One key space: a variable of a pool's name is refused, reads the GUID.
    EXPECT_EQ(f.create_service_setenv(db, "web", "tank2", "x"), CDB_SQL_WRITE);
    EXPECT_EQ(f.read_service_setenv(db, "web", "tank2"), "333");
    // Four entries are stored for the service, but the list holds only those of type standard. The
    // GUID, the drive and the pool have their own read calls.
    EXPECT_EQ(f.get_setenv_list(db, "web"), Strings{"MODE"});
    // Ordering by rowid gives the order in which the entries were added. Four rows also show that
    // the refused creates left nothing behind.
    EXPECT_EQ(sqlite3_cli(db, "SELECT type, key, value FROM setenv ORDER BY rowid;"),
              "standard|MODE|slow\nzpool-guid|ZPOOL_GUID|111\nreservation|c0t1d0|\nadditional-pool|tank2|333\n");
    EXPECT_EQ(f.delete_reservation_drive(db, "web", "c0t1d0"), 0);
    EXPECT_EQ(f.delete_service_guid(db, "web"), 0);
    // The service still has MODE and tank2, so its row exists and the second removal reports
    // nothing to delete rather than a missing service.
    EXPECT_EQ(f.delete_service_guid(db, "web"), CDB_SQL_DELETE);
    EXPECT_EQ(f.delete_service_setenv(db, "web", "tank2"), 0);  // takes the pool entry
    EXPECT_TRUE(f.get_additional_pools(db, "web").empty());
}

TEST_F(qzmcdbSvcSettings, PoolWithLinkedMountPoint)
{
    // With a mount point given, one call writes two linked rows: the pool entry in setenv and a
    // mount_points row that names the pool.
    EXPECT_EQ(f.create_additional_pool(db, "web", "tank2", "1", "/t2"), 0);
    EXPECT_EQ(sqlite3_cli(db, "SELECT service, mount_point, pool FROM mount_points;"), "web|/t2|tank2\n");
    EXPECT_EQ(f.read_additional_pool_mount_point(db, "web", "tank2"), "/t2");
    ASSERT_EQ(f.create_service_mount_point(db, "web", "/data"), 0);
    Strings mounts = f.get_service_mount_points(db, "web");
    // Sorted because the test fixes which mount points are returned, not their order.
    std::sort(mounts.begin(), mounts.end());
    EXPECT_EQ(mounts, (Strings{"/data", "/t2"}));
    // The last argument leaves out mount points linked to a pool, so "/t2" is missing and "/data"
    // stays.
    EXPECT_EQ(f.get_service_mount_points(db, "web", true), Strings{"/data"});
    EXPECT_EQ(f.read_service_mount_point_pool(db, "web", "/t2"), "tank2");
    // A second link for the pool writes nothing; without a mount point the
    // entry itself is refused as existing.
    const std::string before = sqlite3_cli(db, ".dump");
    // "/other" itself is new. The refusal comes from tank2 already being linked to "/t2", and it
    // has its own code, apart from the one for an existing pool entry.
    EXPECT_EQ(f.create_additional_pool(db, "web", "tank2", "1", "/other"), CDB_VALEXISTS);
    EXPECT_EQ(f.create_additional_pool(db, "web", "tank2", "1"), CDB_SQL_WRITE);
    EXPECT_EQ(sqlite3_cli(db, ".dump"), before);
    EXPECT_EQ(f.delete_additional_pool(db, "web", ""), CDB_EMPTY_STRING);
    EXPECT_EQ(f.delete_additional_pool(db, "web", "tank2"), 0);
    // Deleting the pool took its mount point "/t2" along and left the unlinked "/data". quote()
    // prints a missing pool as NULL, which plain output could not tell from an empty string.
    EXPECT_EQ(sqlite3_cli(db, "SELECT mount_point, quote(pool) FROM mount_points;"), "/data|NULL\n");
    EXPECT_EQ(f.create_additional_pool(db, "web", "tank3"), 0);
    EXPECT_EQ(f.delete_additional_pool(db, "web", "tank3"), 0);  // no mount point: the entry alone
    EXPECT_EQ(f.delete_service_mount_point(db, "web"), 0);       // every mount point of the service
    // The pool entries are gone already, so the mount points were the last rows naming the service
    // and its own row is dropped with them.
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM services;"), "0");
}

TEST_F(qzmcdbSvcSettings, MountPointListingWithoutService)
{
    ASSERT_EQ(f.create_service_mount_point(db, "a", "/a"), 0);
    ASSERT_EQ(f.create_service_mount_point(db, "b", "/b"), 0);
    // An empty service name means all services in this listing, whereas removals such as
    // delete_additional_pool refuse an empty name.
    Strings all = f.get_service_mount_points(db, "");
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (Strings{"/a", "/b"}));
}

TEST_F(qzmcdbSvcSettings, PrioritiesAndStartMonitors)
{
    EXPECT_EQ(f.set_service_priority(db, "web", 64), 0);
    // The service priority may be 64 at most. The server priority further down ends at 63, and
    // going over it gives CDB_VALOUTOFRANGE instead of CDB_VALTOOHIGH.
    EXPECT_EQ(f.set_service_priority(db, "web", 65), CDB_VALTOOHIGH);
    EXPECT_EQ(f.set_service_priority(db, "web", -1), CDB_VALTOOLOW);
    EXPECT_EQ(f.read_service_priority(db, "web"), "64");
    EXPECT_EQ(f.clear_service_priority(db, "web"), 0);
    EXPECT_EQ(f.clear_service_priority(db, "web"), CDB_NOSERVICE);  // the row went with it

    ASSERT_EQ(f.add_vip_to_service(db, "svc1", "10.0.0.1", "e1000g0", "node1"), 0);
    // Set only so that the table check below can show that later changes to the priority and the
    // monitor leave this column of the same row alone.
    ASSERT_EQ(f.set_fcdevice_logic(db, "svc1", "node1", "OR"), 0);
    EXPECT_EQ(f.set_server_priority(db, "svc1", "node1", 63), 0);
    EXPECT_EQ(f.set_server_priority(db, "svc1", "node1", 64), CDB_VALOUTOFRANGE);
    EXPECT_EQ(f.set_server_start_monitor(db, "svc1", "NODE1", "e1000g0 AND ( e1000g1 OR TRUE )"), 0);
    // Reading puts the service and node in front of each interface name, so e1000g0 becomes
    // svc1-node1-e1000g0. Operators, brackets and a TRUE that stands as a word of its own stay as
    // they are.
    EXPECT_EQ(f.read_server_start_monitor(db, "svc1", "node1"), "svc1-node1-e1000g0 AND ( svc1-node1-e1000g1 OR TRUE )");
    EXPECT_EQ(f.set_server_start_monitor(db, "svc1", "node1", "(e1000g1 AND TRUE)"), 0);
    // Here TRUE touches the closing bracket and is not a word of its own, so it is handled like an
    // interface name and gets the prefix. Spaces around brackets therefore change the result.
    EXPECT_EQ(f.read_server_start_monitor(db, "svc1", "node1"), "(svc1-node1-e1000g1 AND svc1-node1-TRUE)");
    // A refused monitor keeps the stored one.
    EXPECT_EQ(f.set_server_start_monitor(db, "svc1", "node1", "vnic_1 OR e0"), CDB_INVALIDCHAR);
    EXPECT_EQ(f.read_server_start_monitor(db, "svc1", "node1"), "(svc1-node1-e1000g1 AND svc1-node1-TRUE)");
    EXPECT_EQ(f.read_server_priority(db, "svc1", "NODE1"), "63");
    // The service exists but has no such node. That gives CDB_SQL_DELETE, not CDB_NOSERVICE.
    EXPECT_EQ(f.clear_server_priority(db, "svc1", "nodeX"), CDB_SQL_DELETE);
    EXPECT_EQ(f.clear_server_start_monitor(db, "svc1", "nodeX"), CDB_SQL_DELETE);
    ASSERT_EQ(f.set_server_priority(db, "svc1", "node2", 1), 0);
    // Clearing the only value of node2 leaves its servers row in place with empty columns, so the
    // node stays in the server list. A services row would have been dropped.
    EXPECT_EQ(f.clear_server_priority(db, "svc1", "node2"), 0);
    EXPECT_EQ(f.get_server_list(db, "svc1"), (Strings{"node1", "node2"}));
    // The table holds a short form with "@" before each name; the service and node names seen in
    // the reads above are put in its place on reading.
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name, priority, start_monitor, fcdevice_logic FROM servers ORDER BY 1;"),
              "node1|63|(@e1000g1 AND @TRUE)|OR\nnode2|||\n");
    EXPECT_EQ(f.clear_server_start_monitor(db, "svc1", "node1"), 0);
    EXPECT_EQ(f.read_server_start_monitor(db, "svc1", "node1"), "");
}

TEST_F(qzmcdbSvcSettings, InterfaceOperators)
{
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.1", "e0", "alpha"), 0);
    // A second address on the same interface and node. The operator belongs to the interface, so
    // setting it for e0 has to change both rows.
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.2", "e0", "alpha"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.3", "e1", "alpha"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.4", "e0", "beta"), 0);
    struct Case {
        const char *what;
        const char *server;
        const char *interface;
        const char *op;
        int expected;
    };
    // Setting an operator needs the exact node name: "ALPHA" matches no row and gives
    // CDB_SQL_UPDATE, like an interface that is not there. The read after the loop accepts
    // "ALPHA".
    const Case cases[] = {
        {"valid", "alpha", "e0", "XOR", 0},
        {"lower case", "alpha", "e0", "and", CDB_VALIDFAIL},
        {"empty operator", "alpha", "e0", "", CDB_EMPTY_STRING},
        {"empty interface", "alpha", "", "OR", CDB_EMPTY_STRING},
        {"interface not there", "alpha", "e9", "OR", CDB_SQL_UPDATE},
        {"node in another case", "ALPHA", "e0", "OR", CDB_SQL_UPDATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.set_ipdevice_logic(db, "web", c.server, c.interface, c.op), c.expected);
    }
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name, ipdevice, ipdevice_logic FROM vips ORDER BY id;"),
              "alpha|e0|XOR\nalpha|e0|XOR\nalpha|e1|AND\nbeta|e0|AND\n");
    EXPECT_EQ(f.get_ipdevice_logic(db, "web", "ALPHA", "e0"), "XOR");
    // The default is changed first, so that the "AND" found after the reset cannot have come from
    // it.
    EXPECT_EQ(f.update_default_ipdevice_logic(db, "OR"), 0);
    EXPECT_EQ(f.reset_ipdevice_logic(db, "web", "alpha", "e0"), 0);  // "AND", not the default
    EXPECT_EQ(f.get_ipdevice_logic(db, "web", "alpha", "e0"), "AND");
    // NOT takes one operand: it cannot stand between two devices.
    EXPECT_EQ(f.set_ipdevice_logic(db, "web", "alpha", "e1", "NOT"), CDB_VALIDFAIL);
    ASSERT_EQ(f.set_ipdevice_logic(db, "web", "alpha", "e1", "OR"), 0);
    // beta serves as the control: the bulk reset for alpha must leave this "EOR" alone.
    ASSERT_EQ(f.set_ipdevice_logic(db, "web", "beta", "e0", "EOR"), 0);
    EXPECT_EQ(f.bulk_reset_ipdevice_logic(db, "web", "alpha"), 0);
    EXPECT_EQ(f.get_ipdevice_logic(db, "web", "alpha", "e1"), "AND");
    EXPECT_EQ(f.get_ipdevice_logic(db, "web", "beta", "e0"), "EOR");
    EXPECT_EQ(f.bulk_reset_ipdevice_logic(db), 0);  // every vips row
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM vips WHERE ipdevice_logic != 'AND';"), "0");

    // The fibre-channel operator lives in the node's servers row.
    EXPECT_EQ(f.set_fcdevice_logic(db, "web", "alpha", "NOT"), CDB_VALIDFAIL);
    EXPECT_EQ(f.set_fcdevice_logic(db, "web", "alpha", "EOR"), 0);
    EXPECT_EQ(f.get_fcdevice_logic(db, "web", "ALPHA"), "EOR");
    // The operator can only be set in an existing servers row. gamma has no address and so no row,
    // and the call does not create one.
    EXPECT_EQ(f.set_fcdevice_logic(db, "web", "gamma", "OR"), CDB_SQL_UPDATE);
    EXPECT_EQ(f.update_default_fcdevice_logic(db, "XOR"), 0);
    // Unlike the reset for interfaces, this one takes the current default, so alpha goes from
    // "EOR" to "XOR".
    EXPECT_EQ(f.reset_fcdevice_logic(db, "web", "alpha"), 0);
    EXPECT_EQ(f.get_fcdevice_logic(db, "web", "alpha"), "XOR");
    EXPECT_EQ(f.delete_default_fcdevice_logic(db), 0);
    // The empty node name covers all nodes of the service. With the stored default just deleted,
    // the reset falls back to "AND".
    EXPECT_EQ(f.bulk_reset_fcdevice_logic(db, "web", ""), 0);
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name, fcdevice_logic FROM servers ORDER BY 1;"), "alpha|AND\nbeta|AND\n");
}

TEST_F(qzmcdbSvcSettings, DefaultOperators)
{
    struct Kind {
        const char *what;
        std::function<std::string()> read;
        std::function<int(const std::string &)> update;
        std::function<int()> remove;
    };
    const Kind kinds[] = {
        {"ip", [&] { return f.read_default_ipdevice_logic(db); },
         [&](const std::string &l) { return f.update_default_ipdevice_logic(db, l); },
         [&] { return f.delete_default_ipdevice_logic(db); }},
        {"fc", [&] { return f.read_default_fcdevice_logic(db); },
         [&](const std::string &l) { return f.update_default_fcdevice_logic(db, l); },
         [&] { return f.delete_default_fcdevice_logic(db); }},
        {"fc alias", [&] { return f.read_fcdevice_logic(db); },
         [&](const std::string &l) { return f.update_fcdevice_logic(db, l); }, [&] { return f.delete_fcdevice_logic(db); }},
    };
    // Each round ends with its property removed, so the next one again starts from "AND" even
    // where two sets of calls work on the same property.
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.what);
        // Nothing is stored yet. "AND" is a fallback of the read, which is why it is also returned
        // after the removal while a second removal finds no property.
        EXPECT_EQ(k.read(), "AND");
        EXPECT_EQ(k.update("eor"), CDB_VALIDFAIL);
        EXPECT_EQ(k.update("EOR"), 0);
        EXPECT_EQ(k.read(), "EOR");
        EXPECT_EQ(k.update("NOT"), CDB_VALIDFAIL);
        EXPECT_EQ(k.read(), "EOR");
        EXPECT_EQ(k.remove(), 0);
        EXPECT_EQ(k.read(), "AND");
        EXPECT_EQ(k.remove(), CDB_PROPNOTFOUND);
    }
    // Counts the private operator properties left in the table, to show that the removals deleted
    // the rows and did not just store "AND".
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM props WHERE is_private = 1 AND key LIKE '%LOGIC';"), "0");
}

TEST_F(qzmcdbSvcSettings, CustomMonitorTagAndExpression)
{
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.1", "e0", "alpha"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.2", "e1", "alpha"), 0);
    // The commands store no address on NONE; a database may still hold one.
    ASSERT_EQ(sqlite_svc.write_service_vip(db, "web", "10.0.0.3", "NONE", "alpha", "", 0, false), 0);
    ASSERT_EQ(f.set_ipdevice_logic(db, "web", "alpha", "e1", "OR"), 0);
    // An operator stands before the interface it is stored with: e1 holds "OR", which gives "e0 OR
    // e1". The address on NONE adds nothing to the tag.
    EXPECT_EQ(f.read_custom_monitor_tag(db, "web", "alpha"), "e0 OR e1");
    struct Case {
        const char *tag;
        int expected;
    };
    // A tag must alternate between interface and operator and end with an interface. Two words,
    // four words and a lone interface are all refused, so three words are the shortest form
    // accepted here.
    const Case cases[] = {{"e0 XOR", CDB_INVALIDTOKENS}, {"e0", CDB_INVALIDTOKENS},
                          {"e0 XOR e1 OR", CDB_INVALIDTOKENS}, {"e0 XOR e1", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(f.set_custom_monitor_tag(db, "web", "alpha", c.tag), c.expected);
    }
    EXPECT_EQ(f.read_custom_monitor_tag(db, "web", "alpha"), "e0 XOR e1");
    // In "e0 XOR e1" the operator is stored with e1, the interface after it. e0 has none before it
    // and keeps its "AND".
    EXPECT_EQ(f.get_ipdevice_logic(db, "web", "alpha", "e0"), "AND");  // the first word is not used

    // The fibre-channel part joins only while the FC monitor is configured.
    EXPECT_EQ(f.read_monitor_expression(db, "web", "alpha"), "e0 XOR e1");
    ASSERT_EQ(qzmdb_global.create_fcdevice_monitor(db, 1, 10), 0);
    // No default operator is stored yet, so the fallback "AND" joins the two parts.
    EXPECT_EQ(f.read_monitor_expression(db, "web", "alpha"), "e0 XOR e1 AND %_FCDEV_MONITOR");
    ASSERT_EQ(f.set_fcdevice_logic(db, "web", "alpha", "XOR"), 0);  // the node's own operator is not used here
    ASSERT_EQ(f.update_default_fcdevice_logic(db, "OR"), 0);
    EXPECT_EQ(f.read_monitor_expression(db, "web", "alpha"), "e0 XOR e1 OR %_FCDEV_MONITOR");
    // beta has no interfaces in this service, so the fibre-channel part stands alone without an
    // operator in front.
    EXPECT_EQ(f.read_monitor_expression(db, "web", "beta"), "%_FCDEV_MONITOR");

    EXPECT_EQ(f.reset_custom_monitor_tag(db, "web", "alpha"), 0);
    // The reset turns the "XOR" of e1 back into "AND" and keeps the interfaces, so the tag is
    // built again from the same two names.
    EXPECT_EQ(f.read_custom_monitor_tag(db, "web", "alpha"), "e0 AND e1");
}
