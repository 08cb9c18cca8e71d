// Virtual IPs and the primary address, the listings and summaries, the
// removal of a whole service and the deletion of a node.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/CDB_SQLite_Services.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;
using cdbtest::sqlite3_cli;
using Strings = std::vector<std::string>;

namespace {

// Writes go through the service calls and the stored rows are often read back by plain SQL, so a
// wrong write isn't hidden by a read that is wrong in the same way.
class qzmcdbSvcVips : public cdbtest::CdbTest {
protected:
    SQLite_Services &s = sqlite_svc;
    // Takes the node before the device, whereas write_service_vip wants the device first. The
    // priority is fixed at 0, so tests of other priorities call write_service_vip themselves.
    int add(const std::string &svc, const std::string &vip, const std::string &node, const std::string &dev = "e0",
            const std::string &mask = "24", bool v6 = false)
    {
        return s.write_service_vip(db, svc, vip, dev, node, mask, 0, v6);
    }
    // "<vip>:<is_primary>" of every row of the service, by node then vip.
    std::string rows(const std::string &svc)
    {
        // The ORDER BY makes the text comparable whatever the insertion order. A service without
        // rows yields an empty string, which the first hand-over case relies on.
        return sqlite3_cli(db, "SELECT server_name || ':' || vip || ':' || is_primary FROM vips WHERE service_name = '" +
                                   svc + "' ORDER BY server_name, vip;");
    }
    std::string dump() { return sqlite3_cli(db, ".dump"); }
    bool snapshot_left() { return std::ifstream(db + ".tmp").good(); }
};

}  // namespace

TEST_F(qzmcdbSvcVips, FirstAddressIsPrimaryOnEveryNode)
{
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    ASSERT_EQ(add("web", "10.0.0.2", "a"), 0);
    ASSERT_EQ(add("web", "10.0.0.1", "b"), 0);
    EXPECT_EQ(rows("web"), "a:10.0.0.1:1\na:10.0.0.2:0\nb:10.0.0.1:1\n");
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name, priority FROM servers ORDER BY server_name;"), "a|0\nb|0\n");
    EXPECT_EQ(raw_value(db, "SELECT DISTINCT ipdevice_logic FROM vips;"), "AND");
    EXPECT_EQ(s.read_primary_vip(db, "web", false), "10.0.0.1");
}

TEST_F(qzmcdbSvcVips, CreateRefusals)
{
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    ASSERT_EQ(add("web", "fe80::1", "a", "e0", "64", true), 0);
    const std::string before = dump();
    struct Case {
        const char *what;
        int expected;
        std::function<int()> call;
    };
    std::vector<Case> cases = {
        {"same vip and node, other case", CDB_SQL_EXEC, [&] { return add("web", "10.0.0.1", "A"); }},
        {"v4 address again as v6", CDB_INET_IPV4, [&] { return add("web", "10.0.0.1", "b", "e0", "24", true); }},
        {"v6 address again as v4", CDB_INET_IPV6, [&] { return add("web", "fe80::1", "b"); }},
        {"all four empty", CDB_EMPTY_STRING, [&] { return s.write_service_vip(db, "", "", "", "", "", 0, false); }},
        {"node priority 64", CDB_VALOUTOFRANGE,
         [&] { return s.write_service_vip(db, "web", "10.0.0.9", "e0", "c", "", 64, false); }},
        {"node priority -1", CDB_VALOUTOFRANGE,
         [&] { return s.write_service_vip(db, "web", "10.0.0.9", "e0", "c", "", -1, false); }},
        {"star as a first address", CDB_SQL_EXEC, [&] { return add("other", "*", "a"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }
    // "*" as the first address left its services row behind (separate
    // statements); everything else is as it was.
    EXPECT_EQ(s._delete_service(db, "other"), 0);
    EXPECT_EQ(dump(), before);
}

TEST_F(qzmcdbSvcVips, EmptyNetmaskStoredAsEmptyText)
{
    ASSERT_EQ(add("web", "10.0.0.1", "a", "e0", ""), 0);
    // typeof tells an empty string from NULL. The two are kept apart because
    // delete_service_vip_netmask clears to NULL, as the end of PrimaryHandOver shows.
    EXPECT_EQ(sqlite3_cli(db, "SELECT typeof(netmask), length(netmask) FROM vips;"), "text|0\n");
}

TEST_F(qzmcdbSvcVips, PrimaryHandOver)
{
    struct Case {
        const char *what;
        std::function<int()> remove;
        int expected;
        const char *after;
    };
    // Fixture: primary p on a and b, additional x on a (added first) and y on b.
    std::vector<Case> cases = {
        {"every address of every node: nothing left and nothing to hand over", [&] {
             // An empty address means every address, and an empty node every node. Emptying b
             // leaves the primary on a; the second call then removes the last two rows, so no
             // address is left to inherit.
             s.delete_service_vip(db, "web", "", "b");
             return s.delete_service_vip(db, "web", "", "a");
         }, 0, ""},
        {"primary from one of two nodes", [&] { return s.delete_service_vip(db, "web", "10.0.0.1", "a"); }, 0,
         "a:10.0.0.3:0\nb:10.0.0.1:1\nb:10.0.0.4:0\n"},
        {"primary from every node: oldest additional takes over",
         [&] { return s.delete_service_vip(db, "web", "10.0.0.1", ""); }, 0, "a:10.0.0.3:1\nb:10.0.0.4:0\n"},
        {"primary from its last node", [&] {
             s.delete_service_vip(db, "web", "10.0.0.1", "b");
             return s.delete_service_vip(db, "web", "10.0.0.1", "a");
         }, 0, "a:10.0.0.3:1\nb:10.0.0.4:0\n"},
        {"every address of a node keeps the primary elsewhere",
         [&] { return s.delete_service_vip(db, "web", "", "a"); }, 0, "b:10.0.0.1:1\nb:10.0.0.4:0\n"},
        {"netmask clearing never moves the primary",
         [&] { return s.delete_service_vip_netmask(db, "web", "10.0.0.1", ""); }, 0,
         "a:10.0.0.1:1\na:10.0.0.3:0\nb:10.0.0.1:1\nb:10.0.0.4:0\n"},
        {"an address the service does not have", [&] { return s.delete_service_vip(db, "web", "10.9.9.9", ""); },
         CDB_NOVIP, "a:10.0.0.1:1\na:10.0.0.3:0\nb:10.0.0.1:1\nb:10.0.0.4:0\n"},
        {"a netmask of an address the service does not have",
         [&] { return s.delete_service_vip_netmask(db, "web", "10.9.9.9", ""); }, CDB_NOVIP,
         "a:10.0.0.1:1\na:10.0.0.3:0\nb:10.0.0.1:1\nb:10.0.0.4:0\n"},
        {"an address of a service that does not exist",
         [&] { return s.delete_service_vip(db, "nosvc", "10.0.0.1", ""); }, CDB_NOSERVICE,
         "a:10.0.0.1:1\na:10.0.0.3:0\nb:10.0.0.1:1\nb:10.0.0.4:0\n"},
        {"a netmask of a service that does not exist",
         [&] { return s.delete_service_vip_netmask(db, "nosvc", "10.0.0.1", ""); }, CDB_NOSERVICE,
         "a:10.0.0.1:1\na:10.0.0.3:0\nb:10.0.0.1:1\nb:10.0.0.4:0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case needs the same starting rows, which the one before may have changed. IF
        // EXISTS covers the first pass, when there are no tables yet; the first add creates them
        // again.
        ASSERT_EQ(raw_sql(db, "DROP TABLE IF EXISTS vips; DROP TABLE IF EXISTS servers; DROP TABLE IF EXISTS services;")
                      .size(),
                  0u);
        ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
        ASSERT_EQ(add("web", "10.0.0.3", "a"), 0);
        ASSERT_EQ(add("web", "10.0.0.1", "b"), 0);
        ASSERT_EQ(add("web", "10.0.0.4", "b"), 0);
        EXPECT_EQ(c.remove(), c.expected);
        EXPECT_EQ(rows("web"), c.after);
    }
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM vips WHERE netmask IS NULL;"), "0");
    EXPECT_EQ(s.delete_service_vip_netmask(db, "web", "10.0.0.1", "a"), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM vips WHERE netmask IS NULL;"), "1");
}

TEST_F(qzmcdbSvcVips, LastAddressTakesServerRowThenServiceRow)
{
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    ASSERT_EQ(s._create_server_priority_param(db, "web", "b", 4), 0);  // a node without any address
    ASSERT_EQ(add("web", "10.0.0.2", "c"), 0);
    EXPECT_EQ(s.delete_service_vip(db, "web", "10.0.0.1", "a"), 0);
    EXPECT_EQ(rows("web"), "c:10.0.0.2:1\n");
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name FROM servers;"), "c\n");
    EXPECT_EQ(s.delete_service_vip(db, "web", "10.0.0.2", "c"), 0);
    EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM services;"), "0\n");
}

// A node-wide removal that takes the primary address's last node hands the
// status to the oldest address left, whether the node goes by itself or with
// the whole node deletion.
TEST_F(qzmcdbSvcVips, NodeWideRemovalHandsThePrimaryOver)
{
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    ASSERT_EQ(add("web", "10.0.0.2", "b"), 0);
    ASSERT_EQ(add("web", "10.0.0.3", "c"), 0);
    EXPECT_EQ(s.delete_service_vip(db, "web", "", "a"), 0);
    EXPECT_EQ(rows("web"), "b:10.0.0.2:1\nc:10.0.0.3:0\n");
    EXPECT_EQ(qzmsql.delete_cluster_node(db, "b"), 0);
    EXPECT_EQ(rows("web"), "c:10.0.0.3:1\n");
    EXPECT_EQ(s.read_primary_vip(db, "web", true), "10.0.0.3");
}

TEST_F(qzmcdbSvcVips, SetPrimaryVipAndNetmask)
{
    ASSERT_EQ(add("web", "10.0.0.1", "a", "e0", ""), 0);
    ASSERT_EQ(add("web", "10.0.0.2", "a"), 0);
    ASSERT_EQ(add("web", "*", "b"), 0);
    ASSERT_EQ(add("db", "10.1.0.1", "a", "e0", "16"), 0);
    const std::string before = dump();
    // An unknown address and an existing star fail with different codes. Neither attempt may clear
    // the current primary on the way, hence the dump comparison.
    EXPECT_EQ(s.set_primary_vip(db, "web", "10.0.0.9"), CDB_NOVIP);
    EXPECT_EQ(s.set_primary_vip(db, "web", "*"), CDB_SQL_EXEC);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(s.set_primary_vip(db, "web", "10.0.0.1"), 0);
    EXPECT_EQ(s.set_primary_vip(db, "web", "10.0.0.2"), 0);
    EXPECT_EQ(rows("web"), "a:10.0.0.1:0\na:10.0.0.2:1\nb:*:0\n");

    EXPECT_EQ(s.set_primary_netmask(db, "web", "16", false), CDB_VALEXISTS);
    EXPECT_EQ(s.set_primary_netmask(db, "web", "8", true), 0);
    EXPECT_EQ(s.read_primary_netmask(db, "web", true), "8");
    EXPECT_EQ(s.read_primary_netmask(db, "db", true), "16");
    // An empty netmask clears the value, and clearing again reports CDB_VALNOTFOUND. An unknown
    // service gives CDB_NOVIP here, whereas delete_service_vip_netmask answers CDB_NOSERVICE.
    EXPECT_EQ(s.set_primary_netmask(db, "web", "", true), 0);
    EXPECT_EQ(s.set_primary_netmask(db, "web", "", true), CDB_VALNOTFOUND);
    EXPECT_EQ(s.set_primary_netmask(db, "nosvc", "", true), CDB_NOVIP);
    EXPECT_EQ(s.get_service_vip_netmask(db, "db", "10.1.0.1", "A"), "16");
}

TEST_F(qzmcdbSvcVips, ListingsAndSummaries)
{
    ASSERT_EQ(add("svc1", "10.0.0.5", "nodeA", "e1000g0", "24"), 0);
    ASSERT_EQ(add("svc1", "10.0.0.5", "nodeB", "e1000g1", "24"), 0);
    ASSERT_EQ(add("svc1", "10.0.0.7", "nodeA", "e1000g0", ""), 0);
    ASSERT_EQ(add("svc1", "fe80::7", "nodeB", "e1000g2", "64", true), 0);
    // One string per address: service, address and family, then node, device and netmask repeated
    // for each node that carries it. An empty netmask prints as a dash, so the fields keep their
    // positions.
    EXPECT_EQ(s.get_vips_server_summary(db, "svc1", false),
              (Strings{"svc1#10.0.0.5#inet#nodeA#e1000g0#24#nodeB#e1000g1#24", "svc1#10.0.0.7#inet#nodeA#e1000g0#-",
                       "svc1#fe80::7#inet6#nodeB#e1000g2#64"}));
    EXPECT_EQ(s.get_vips_server_summary_v2(db, "svc1", true, false),
              (Strings{"svc1#10.0.0.7#4#nodeA#e1000g0#-", "svc1#fe80::7#6#nodeB#e1000g2#64"}));
    Strings summary = s.get_vip_summary(db, "svc1", false);
    std::sort(summary.begin(), summary.end());
    EXPECT_EQ(summary, (Strings{"10.0.0.5#m#4#24", "10.0.0.7#s#4#-", "fe80::7#s#6#64"}));
    EXPECT_EQ(s.get_service_ipdevices(db, "svc1", "NODEA", true), Strings{"e1000g0"});
    // For nodeB, false selects e1000g2, the device of the additional address, and not e1000g1,
    // which carries the primary. VIP_ALL in the next check yields both.
    EXPECT_EQ(s.get_service_ipdevices(db, "svc1", "nodeB", false), Strings{"e1000g2"});
    EXPECT_EQ(s.get_service_ipdevices_v2(db, "svc1", "nodeB", VIP_ALL).size(), 2u);
    EXPECT_EQ(s.read_service_ipdevice_for_vip(db, "svc1", "nodeb", "FE80::7"), "e1000g2");
    EXPECT_EQ(s.read_service_ipdevice_netmask(db, "svc1", "nodeA", "e1000g0", "10.0.0.5"), "24");
    // The empty string signals an error here, so the reason has to be read from cdblog.
    EXPECT_EQ(s.read_service_ipdevice_for_vip(db, "svc1", "nodeA", ""), "");
    EXPECT_EQ(cdblog.get_err(), CDB_EMPTY_STRING);
    // Case matters here, unlike in read_service_ipdevice_for_vip above, which finds the address as
    // FE80::7. On success the return value is the family code itself, not 0.
    EXPECT_EQ(s.get_service_vip_inet_family(db, "svc1", "FE80::7"), CDB_NOVIP);
    EXPECT_EQ(s.get_service_vip_inet_family(db, "svc1", "fe80::7"), CDB_INET_IPV6);
    auto inet = s.get_ipdevice_vips_inet(db, "svc1", "e1000g2", "", false);
    ASSERT_EQ(inet.size(), 1u);
    EXPECT_EQ(inet[0].second, "1");
    EXPECT_EQ(s.get_services_for_server(db, "NODEB"), Strings{"svc1"});
    std::string id = s.read_server_start_monitor_id(db, "svc1", "nodea", "E1000G0");
    EXPECT_EQ(id, raw_value(db, "SELECT min(id) FROM vips WHERE server_name = 'nodeA';"));
}

TEST_F(qzmcdbSvcVips, RemovalAcrossSixTablesWithAdditionalPool)
{
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    // This setting ties the pool tank2 to web. tank2 is also used as a service name below, with an
    // address and a heartbeat of its own, so deleting web has to follow the pool name as well.
    ASSERT_EQ(s._create_service_env_param(db, ENV_ADDIT_POOL, "web", "tank2", "99", false), 0);
    ASSERT_EQ(s._create_mountpoint_param(db, "web", "/m", "tank2", false), 0);
    ASSERT_EQ(sqlite_hbt.create_disc_heartbeat(db, "a", "b", "/dev/x", 1, 2, "web", "", false, false), 0);
    // Rows filed under the pool's name go with the service.
    ASSERT_EQ(add("tank2", "10.0.0.2", "a"), 0);
    ASSERT_EQ(sqlite_hbt.create_disc_heartbeat(db, "a", "b", "/dev/y", 1, 2, "tank2", "", false, false), 0);
    ASSERT_EQ(add("other", "10.0.0.3", "a"), 0);
    ASSERT_EQ(sqlite_hbt.create_net_heartbeat(db, "a", "b", "", "", false, false, false), 0);
    EXPECT_EQ(s.delete_service(db, "web"), 0);
    // Reads as 0 mount points, 0 settings, the server of other, the service other and 1 heartbeat.
    // Without rows group_concat gives NULL, which would turn the whole text into NULL, so deleting
    // too much shows as well.
    EXPECT_EQ(sqlite3_cli(db, "SELECT (SELECT count(*) FROM mount_points) || (SELECT count(*) FROM setenv) || "
                              "(SELECT group_concat(service_name) FROM servers) || (SELECT group_concat(name) FROM "
                              "services) || (SELECT count(*) FROM heartbeats);"),
              "00otherother1\n");
    EXPECT_EQ(s.delete_service(db, "web"), CDB_NOSERVICE);
}

TEST_F(qzmcdbSvcVips, RemovalOfTaggedHeartbeatOnlyAndFailureHalfWay)
{
    // No address or server was added for lone; the heartbeat tagged with it is enough for
    // delete_service to find something and return 0.
    ASSERT_EQ(sqlite_hbt.create_disc_heartbeat(db, "a", "b", "/dev/x", 1, 2, "lone", "", false, false), 0);
    EXPECT_EQ(s.delete_service(db, "lone"), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats;"), "0");

    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    ASSERT_EQ(s._create_mountpoint_param(db, "web", "/m", "", false), 0);
    ASSERT_EQ(sqlite_hbt.create_disc_heartbeat(db, "a", "b", "/dev/x", 1, 2, "web", "", false, false), 0);
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the
    // earlier deletions come back only through a rollback.
    sqlite3_cli(db, "CREATE TRIGGER stop BEFORE DELETE ON vips BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    EXPECT_EQ(s.delete_service(db, "web"), CDB_SQL_EXEC);
    // One transaction: what the steps before the refusal removed is back.
    EXPECT_EQ(sqlite3_cli(db, "SELECT (SELECT count(*) FROM mount_points) || (SELECT count(*) FROM servers) || "
                              "(SELECT count(*) FROM vips) || (SELECT count(*) FROM heartbeats) || "
                              "(SELECT count(*) FROM services);"),
              "11111\n");
}

TEST_F(qzmcdbSvcVips, NodeDeletionBothDirectionsAndEveryService)
{
    // The true makes a pair, a to b and b to a, while false in the next call gives a single row.
    // All three rows have b at one end, so none may remain.
    ASSERT_EQ(sqlite_hbt.create_net_heartbeat(db, "a", "b", "", "", true, false, false), 0);
    ASSERT_EQ(sqlite_hbt.create_net_heartbeat(db, "c", "b", "", "", false, false, false), 0);  // b only as destination
    for (const char *svc : {"s1", "s2"}) {
        ASSERT_EQ(add(svc, "10.0.0.1", "b"), 0);
        ASSERT_EQ(add(svc, "10.0.0.2", "b"), 0);
        ASSERT_EQ(add(svc, "10.0.0.1", "a"), 0);
    }
    EXPECT_EQ(s._create_server_start_monitor_param(db, "s1", "a", "T1"), 0);
    EXPECT_EQ(qzmsql.delete_cluster_node(db, "B"), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats WHERE source_node = 'b' OR destination_node = 'b';"),
              "0");
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats;"), "0");
    EXPECT_EQ(rows("s1"), "a:10.0.0.1:1\n");
    EXPECT_EQ(rows("s2"), "a:10.0.0.1:1\n");
    // T1 comes back as @T1, so the prefix is added on storing. The setting of node a has to
    // outlive the deletion of b.
    EXPECT_EQ(sqlite3_cli(db, "SELECT service_name, server_name, start_monitor FROM servers ORDER BY 1;"),
              "s1|a|@T1\ns2|a|\n");
    EXPECT_FALSE(snapshot_left());
}

TEST_F(qzmcdbSvcVips, NodeDeletionRefusals)
{
    // Failure is reported as a plain 1, so the actual reason is read from cdblog right after the
    // call.
    EXPECT_EQ(qzmsql.delete_cluster_node(db, "a"), 1);  // no table at all
    EXPECT_EQ(cdblog.get_err(), CDB_VALNOTFOUND);
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    const std::string before = dump();
    EXPECT_EQ(qzmsql.delete_cluster_node(db, "ghost"), 1);
    EXPECT_EQ(cdblog.get_err(), CDB_VALNOTFOUND);
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(snapshot_left());
}

TEST_F(qzmcdbSvcVips, NodeDeletionFailureRestoresEverything)
{
    ASSERT_EQ(sqlite_hbt.create_net_heartbeat(db, "a", "b", "", "", true, false, false), 0);
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    ASSERT_EQ(add("web", "10.0.0.1", "b"), 0);
    sqlite3_cli(db, "CREATE TRIGGER stop BEFORE DELETE ON vips BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    // Taken once the trigger exists, otherwise the trigger itself would count as a difference.
    const std::string before = dump();
    EXPECT_NE(qzmsql.delete_cluster_node(db, "a"), 0);
    EXPECT_NE(cdblog.get_err(), 0);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats;"), "2");
    EXPECT_FALSE(snapshot_left());
}

// Two processes add vips to one service at once: the busy handler's wait
// carries the adds through the other's locks.  On a loaded machine a wait
// may run out; such an add must say so, and every add that said it was
// stored is there, once, in a sound file.
TEST_F(qzmcdbSvcVips, ConcurrentVipAdds)
{
    // Done before the fork so that the tables and the primary address already exist when the two
    // children start.
    ASSERT_EQ(add("web", "10.0.0.1", "a"), 0);
    constexpr int ADDS = 60;
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            int failed = 0;
            for (int i = 0; i < ADDS; i++) {
                int rc = s.write_service_vip(db, "web", "10." + std::to_string(k + 1) + ".0." + std::to_string(i), "e0",
                                        "n" + std::to_string(k), "24", 0, false);
                if (rc != 0)
                    failed++;
            }
            // The failure count travels back as the exit status, which keeps 8 bits; the maximum
            // of 60 fits. _exit ends the child without running the inherited test teardown and
            // exit handlers.
            _exit(failed);
        }
    }
    int failed = 0;
    for (pid_t kid : kids) {
        int st = 0;
        waitpid(kid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        failed += WEXITSTATUS(st);
    }
    EXPECT_LT(failed, ADDS) << "most adds wait their turn";
    // One address from the start plus 120 attempts, less the reported failures: with 3 failed, 118
    // rows. An add that was lost, or stored despite an error, would break the sum.
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM vips;"), std::to_string(1 + 2 * ADDS - failed));
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM vips WHERE is_primary = 1;"), "1");
}
