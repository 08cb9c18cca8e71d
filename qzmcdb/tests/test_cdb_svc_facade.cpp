// The service facade: every operation reachable with its shortest argument
// list, the refusal of another database type, and the fixed values and
// argument orders the facade supplies itself.
#include <fstream>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Services.h"

using namespace qzmcdb;
using cdbtest::raw_value;
using cdbtest::sqlite3_cli;
using Strings = std::vector<std::string>;

namespace {

// Two of the tests share one sweep over the facade: one wants every call refused, the other
// compares every answer with a fixed table. The remaining two check chosen operations in depth.
class qzmcdbSvcFacade : public cdbtest::CdbTest {
protected:
    QZMDB_Services &f = qzmdb_services;
};

// Gives status, text, list and pair results one shape, so that sweep can hand them all to a single
// callback. isCode says which half counts: code for operations that return a status, empty for
// those that return data.
struct Outcome {
    bool isCode;
    int code;
    bool empty;
    std::string shown;  // the code, or the answer: "[a,b]" for a list
};
// A status is not marked empty, not even 0, so a check on empty has to look at isCode first.
Outcome code(int c) { return {true, c, false, std::to_string(c)}; }
Outcome text(const std::string &t) { return {false, 0, t.empty(), "'" + t + "'"}; }
Outcome list(const Strings &l)
{
    // A comma goes in front of an item once s holds something, so a and b give [a,b]. The empty
    // flag asks the list itself, not the joined text.
    std::string s;
    for (const std::string &x : l)
        s += (s.empty() ? "" : ",") + x;
    return {false, 0, l.empty(), "[" + s + "]"};
}
Outcome pairs(const std::vector<std::pair<std::string, std::string>> &p)
{
    std::string s;
    for (const auto &x : p)
        s += (s.empty() ? "" : ",") + x.first + "/" + x.second;
    return {false, 0, p.empty(), "[" + s + "]"};
}

// Calls all 93 operations with only their required arguments.
void sweep(QZMDB_Services &f, const std::string &db, const std::function<void(const char *, Outcome)> &check)
{
        // The calls share one database, so their order is part of the expected answers: settings
        // are read, then written, then cleared again. x stands for the service and nearly every
        // other argument, n for the node. A new operation needs its line here, one at the same
        // place in EVERY_OPERATION_ANSWERS, and a higher count in the test that expects 93.
        check("get_service_list", list(f.get_service_list(db)));
        check("get_server_list", list(f.get_server_list(db, "x")));
        check("get_vip_summary", list(f.get_vip_summary(db)));
        check("get_vips_server_summary", list(f.get_vips_server_summary(db)));
        check("get_vips_server_summary_v2", list(f.get_vips_server_summary_v2(db)));
        check("read_service_priority", text(f.read_service_priority(db, "x")));
        check("set_service_priority", code(f.set_service_priority(db, "x", 1)));
        check("clear_service_priority", code(f.clear_service_priority(db, "x")));
        // Answers '0' before anything is set here, because adding the address put node n into the
        // service with priority 0.
        check("read_server_priority", text(f.read_server_priority(db, "x", "n")));
        check("set_server_priority", code(f.set_server_priority(db, "x", "n", 1)));
        check("clear_server_priority", code(f.clear_server_priority(db, "x", "n")));
        check("read_server_start_monitor", text(f.read_server_start_monitor(db, "x", "n")));
        check("set_server_start_monitor", code(f.set_server_start_monitor(db, "x", "n", "x")));
        check("clear_server_start_monitor", code(f.clear_server_start_monitor(db, "x", "n")));
        check("read_service_netmask", text(f.read_service_netmask(db, "x")));
        check("set_service_netmask", code(f.set_service_netmask(db, "x", "24")));
        check("clear_service_netmask", code(f.clear_service_netmask(db, "x")));
        check("read_service_vip", text(f.read_service_vip(db, "x")));
        check("get_service_vips", list(f.get_service_vips(db, "x")));
        // x is not yet an address of the service, so the answer is 48. The add that follows
        // accepts it, and the two calls after that make it primary and remove it.
        check("get_service_vip_inet_family", code(f.get_service_vip_inet_family(db, "x", "x")));
        check("add_vip_to_service", code(f.add_vip_to_service(db, "x", "x", "x", "n")));
        check("set_primary_vip", code(f.set_primary_vip(db, "x", "x")));
        check("remove_vip_from_service", code(f.remove_vip_from_service(db, "x", "x")));
        check("remove_ipdevice_from_service", code(f.remove_ipdevice_from_service(db, "x", "x", "x")));
        check("read_service_desc", text(f.read_service_desc(db, "x")));
        check("create_service_desc", code(f.create_service_desc(db, "x", "x")));
        check("update_service_desc", code(f.update_service_desc(db, "x", "x")));
        check("delete_service_desc", code(f.delete_service_desc(db, "x")));
        check("read_service_option", text(f.read_service_option(db, "x")));
        check("create_service_option", code(f.create_service_option(db, "x", "x")));
        check("update_service_option", code(f.update_service_option(db, "x", "x")));
        check("delete_service_option", code(f.delete_service_option(db, "x")));
        check("read_service_initimeout", text(f.read_service_initimeout(db, "x")));
        check("create_service_initimeout", code(f.create_service_initimeout(db, "x", 1)));
        check("update_service_initimeout", code(f.update_service_initimeout(db, "x", 1)));
        check("delete_service_initimeout", code(f.delete_service_initimeout(db, "x")));
        check("read_service_runtimeout", text(f.read_service_runtimeout(db, "x")));
        check("create_service_runtimeout", code(f.create_service_runtimeout(db, "x", 1)));
        check("update_service_runtimeout", code(f.update_service_runtimeout(db, "x", 1)));
        check("delete_service_runtimeout", code(f.delete_service_runtimeout(db, "x")));
        // Reads as disk while unset, unlike the description, option and timeouts, which read as
        // empty text.
        check("read_service_storage_type", text(f.read_service_storage_type(db, "x")));
        check("set_service_storage_type", code(f.set_service_storage_type(db, "x", "x")));
        check("reset_service_storage_type", code(f.reset_service_storage_type(db, "x")));
        check("get_service_mount_points", list(f.get_service_mount_points(db, "x")));
        check("read_service_mount_point_pool", text(f.read_service_mount_point_pool(db, "x", "x")));
        check("create_service_mount_point", code(f.create_service_mount_point(db, "x", "x")));
        check("delete_service_mount_point", code(f.delete_service_mount_point(db, "x")));
        check("get_setenv_list", list(f.get_setenv_list(db, "x")));
        check("read_service_setenv", text(f.read_service_setenv(db, "x", "x")));
        check("create_service_setenv", code(f.create_service_setenv(db, "x", "x", "x")));
        check("update_service_setenv", code(f.update_service_setenv(db, "x", "x", "x")));
        check("delete_service_setenv", code(f.delete_service_setenv(db, "x", "x")));
        check("read_service_guid", text(f.read_service_guid(db, "x")));
        check("create_service_guid", code(f.create_service_guid(db, "x", "x")));
        check("update_service_guid", code(f.update_service_guid(db, "x", "x")));
        check("delete_service_guid", code(f.delete_service_guid(db, "x")));
        check("get_reservation_drives", list(f.get_reservation_drives(db, "x")));
        check("create_reservation_drive", code(f.create_reservation_drive(db, "x", "x")));
        check("delete_reservation_drive", code(f.delete_reservation_drive(db, "x", "x")));
        check("read_additional_pool_guid", text(f.read_additional_pool_guid(db, "x", "x")));
        check("read_additional_pool_mount_point", text(f.read_additional_pool_mount_point(db, "x", "x")));
        check("get_additional_pools", list(f.get_additional_pools(db, "x")));
        check("create_additional_pool", code(f.create_additional_pool(db, "x", "x")));
        check("delete_additional_pool", code(f.delete_additional_pool(db, "x", "x")));
        check("read_service_ipdevice", text(f.read_service_ipdevice(db, "x", "n")));
        check("get_extra_ipdevice_list", list(f.get_extra_ipdevice_list(db, "x", "n")));
        check("get_ipdevice_vips", list(f.get_ipdevice_vips(db, "x", "n")));
        check("get_ipdevice_vips_inet", pairs(f.get_ipdevice_vips_inet(db, "x", "n")));
        check("read_ipdevice_for_vip", text(f.read_ipdevice_for_vip(db, "x", "n", "x")));
        check("read_additional_vip_netmask", text(f.read_additional_vip_netmask(db, "x", "n", "x", "x")));
        check("read_monitor_tag_id", text(f.read_monitor_tag_id(db, "x", "n", "x")));
        // With nothing stored the logic reads as AND. x is refused as a logic (51), so the delete
        // after it has nothing to remove (49). The fcdevice_logic and default_fcdevice_logic
        // groups below answer alike for the same reason.
        check("read_default_ipdevice_logic", text(f.read_default_ipdevice_logic(db)));
        check("update_default_ipdevice_logic", code(f.update_default_ipdevice_logic(db, "x")));
        check("delete_default_ipdevice_logic", code(f.delete_default_ipdevice_logic(db)));
        check("get_ipdevice_logic", text(f.get_ipdevice_logic(db, "x", "n", "x")));
        check("set_ipdevice_logic", code(f.set_ipdevice_logic(db, "x", "n", "x", "x")));
        check("reset_ipdevice_logic", code(f.reset_ipdevice_logic(db, "x", "n", "x")));
        check("bulk_reset_ipdevice_logic", code(f.bulk_reset_ipdevice_logic(db)));
        check("read_monitor_expression", text(f.read_monitor_expression(db, "x", "n")));
        check("read_custom_monitor_tag", text(f.read_custom_monitor_tag(db, "x", "n")));
        check("set_custom_monitor_tag", code(f.set_custom_monitor_tag(db, "x", "n", "x")));
        check("reset_custom_monitor_tag", code(f.reset_custom_monitor_tag(db, "x", "n")));
        check("read_fcdevice_logic", text(f.read_fcdevice_logic(db)));
        check("update_fcdevice_logic", code(f.update_fcdevice_logic(db, "x")));
        check("delete_fcdevice_logic", code(f.delete_fcdevice_logic(db)));
        check("read_default_fcdevice_logic", text(f.read_default_fcdevice_logic(db)));
        check("update_default_fcdevice_logic", code(f.update_default_fcdevice_logic(db, "x")));
        check("delete_default_fcdevice_logic", code(f.delete_default_fcdevice_logic(db)));
        check("get_fcdevice_logic", text(f.get_fcdevice_logic(db, "x", "n")));
        check("set_fcdevice_logic", code(f.set_fcdevice_logic(db, "x", "n", "x")));
        check("reset_fcdevice_logic", code(f.reset_fcdevice_logic(db, "x", "n")));
        check("bulk_reset_fcdevice_logic", code(f.bulk_reset_fcdevice_logic(db, "x", "n")));
        // Has to come last: it removes service x, which the calls above work on.
        check("delete_service", code(f.delete_service(db, "x")));}

}  // namespace

TEST_F(qzmcdbSvcFacade, OtherDatabaseTypeTouchesNoFile)
{
    cli.dbSelect = SQLITE3 + 1;
    int calls = 0;
    sweep(f, db, [&](const char *name, Outcome o) {
        SCOPED_TRACE(name);
        calls++;
        // A status operation can return its refusal, while one that returns data can only answer
        // empty. Both leave CDB_UNKNOWN_DB as the last result, the one sign the two kinds share.
        if (o.isCode) {
            EXPECT_EQ(o.code, CDB_UNSUPPORTEDDB);
        } else {
            EXPECT_TRUE(o.empty);
        }
        EXPECT_EQ(cdblog.get_err(), CDB_UNKNOWN_DB);
        // Cleared so that the next operation has to set the code itself and cannot pass on the one
        // left here.
        cdblog.set_err(0);
    });
    // Guards the sweep itself: a call dropped from it would otherwise go unnoticed in this test.
    EXPECT_EQ(calls, 93);
    // The sweep includes writes, which would create the file if the type were checked only after
    // opening it.
    EXPECT_FALSE(std::ifstream(db).good());
}

// What each operation answers, in the sweep's order, on a database whose
// one service "x" has the address 10.0.0.1 on node "n" with IP device "x"
// (a node is never named like its service).
const char *const EVERY_OPERATION_ANSWERS =
    "get_service_list [x]\n"
    "get_server_list [n]\n"
    "get_vip_summary [10.0.0.1#m#4#-]\n"
    "get_vips_server_summary [x#10.0.0.1#inet#n#x#-]\n"
    "get_vips_server_summary_v2 [x#10.0.0.1#4#n#x#-]\n"
    "read_service_priority ''\n"
    "set_service_priority 0\n"
    "clear_service_priority 0\n"
    "read_server_priority '0'\n"
    "set_server_priority 0\n"
    "clear_server_priority 0\n"
    "read_server_start_monitor ''\n"
    "set_server_start_monitor 0\n"
    "clear_server_start_monitor 0\n"
    "read_service_netmask ''\n"
    "set_service_netmask 0\n"
    "clear_service_netmask 0\n"
    "read_service_vip '10.0.0.1'\n"
    "get_service_vips [10.0.0.1]\n"
    "get_service_vip_inet_family 48\n"
    "add_vip_to_service 0\n"
    "set_primary_vip 0\n"
    "remove_vip_from_service 0\n"
    "remove_ipdevice_from_service 48\n"
    "read_service_desc ''\n"
    "create_service_desc 0\n"
    "update_service_desc 0\n"
    "delete_service_desc 0\n"
    "read_service_option ''\n"
    "create_service_option 0\n"
    "update_service_option 0\n"
    "delete_service_option 0\n"
    "read_service_initimeout ''\n"
    "create_service_initimeout 0\n"
    "update_service_initimeout 0\n"
    "delete_service_initimeout 0\n"
    "read_service_runtimeout ''\n"
    "create_service_runtimeout 0\n"
    "update_service_runtimeout 0\n"
    "delete_service_runtimeout 0\n"
    "read_service_storage_type 'disk'\n"
    "set_service_storage_type 0\n"
    "reset_service_storage_type 0\n"
    "get_service_mount_points []\n"
    "read_service_mount_point_pool ''\n"
    "create_service_mount_point 0\n"
    "delete_service_mount_point 0\n"
    "get_setenv_list []\n"
    "read_service_setenv ''\n"
    "create_service_setenv 0\n"
    "update_service_setenv 0\n"
    "delete_service_setenv 0\n"
    "read_service_guid ''\n"
    "create_service_guid 0\n"
    "update_service_guid 0\n"
    "delete_service_guid 0\n"
    "get_reservation_drives []\n"
    "create_reservation_drive 0\n"
    "delete_reservation_drive 0\n"
    "read_additional_pool_guid ''\n"
    "read_additional_pool_mount_point ''\n"
    "get_additional_pools []\n"
    "create_additional_pool 0\n"
    "delete_additional_pool 0\n"
    "read_service_ipdevice 'x'\n"
    "get_extra_ipdevice_list []\n"
    "get_ipdevice_vips [10.0.0.1]\n"
    "get_ipdevice_vips_inet [10.0.0.1/0]\n"
    "read_ipdevice_for_vip ''\n"
    "read_additional_vip_netmask ''\n"
    "read_monitor_tag_id '1'\n"
    "read_default_ipdevice_logic 'AND'\n"
    "update_default_ipdevice_logic 51\n"
    "delete_default_ipdevice_logic 49\n"
    "get_ipdevice_logic 'AND'\n"
    "set_ipdevice_logic 51\n"
    "reset_ipdevice_logic 0\n"
    "bulk_reset_ipdevice_logic 0\n"
    "read_monitor_expression 'x'\n"
    "read_custom_monitor_tag 'x'\n"
    "set_custom_monitor_tag 55\n"
    "reset_custom_monitor_tag 0\n"
    "read_fcdevice_logic 'AND'\n"
    "update_fcdevice_logic 51\n"
    "delete_fcdevice_logic 49\n"
    "read_default_fcdevice_logic 'AND'\n"
    "update_default_fcdevice_logic 51\n"
    "delete_default_fcdevice_logic 49\n"
    "get_fcdevice_logic ''\n"
    "set_fcdevice_logic 51\n"
    "reset_fcdevice_logic 0\n"
    "bulk_reset_fcdevice_logic 0\n"
    "delete_service 0\n";

TEST_F(qzmcdbSvcFacade, EveryOperationReachesTheStore)
{
    // Gives the reads something to answer: an address, a device and node n. It stands outside the
    // sweep because the sweep's own add uses x as the address and removes it again.
    ASSERT_EQ(f.add_vip_to_service(db, "x", "10.0.0.1", "x", "n"), 0);
    // Each call either answers or reports through the store; none is
    // refused as an unsupported type.
    std::string got;
    sweep(f, db, [&](const char *name, Outcome o) { got += std::string(name) + " " + o.shown + "\n"; });
    // Comparing the whole text at once also catches a missing line, an extra one or a changed
    // order.
    EXPECT_EQ(got, EVERY_OPERATION_ANSWERS);
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(qzmcdbSvcFacade, FixedValuesAndArgumentOrder)
{
    // Gives a its row and priority 5 before any address exists, so the address calls meet both
    // cases: a is known and keeps 5, b is new and gets 0.
    ASSERT_EQ(f.set_server_priority(db, "web", "a", 5), 0);
    // Defaults: no netmask, IPv4, node priority 0 only for a new row.
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.1", "e0", "a"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.2", "e1", "b"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.3", "e1", "a", "24"), 0);
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name, priority FROM servers ORDER BY 1;"), "a|5\nb|0\n");
    EXPECT_EQ(sqlite3_cli(db, "SELECT quote(netmask), is_ipv6 FROM vips WHERE vip = '10.0.0.1';"), "''|0\n");
    // The node comes before the IP device at the facade.
    EXPECT_EQ(f.get_ipdevice_vips(db, "web", "a"), (Strings{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(f.get_ipdevice_vips(db, "web", "a", "e1"), Strings{"10.0.0.3"});
    // A finds node a, and the second half of the pair is the is_ipv6 value as text, 0 for IPv4.
    auto inet = f.get_ipdevice_vips_inet(db, "web", "A", "e0");
    ASSERT_EQ(inet.size(), 1u);
    EXPECT_EQ(inet[0], std::make_pair(std::string("10.0.0.1"), std::string("0")));
    // An entry begins with service, address and family, split by #. "web#" and an eight-character
    // address take 12 characters, so the # before the family sits at offset 12. All three
    // addresses are equally long, so it does not matter which entry comes first. This summary
    // writes IPv4 as inet, the v2 one as 4.
    EXPECT_EQ(f.get_vips_server_summary(db, "web", true)[0].find("#inet#"), std::string("web#10.0.0.2").size());
    EXPECT_EQ(f.get_vips_server_summary_v2(db, "web", true)[0].find("#4#"), std::string("web#10.0.0.2").size());
    EXPECT_EQ(f.get_vip_summary(db).size(), 3u);
    // The devices of a are split between two calls: e0, which came with its first address, is the
    // service device, and e1 is listed as extra.
    EXPECT_EQ(f.get_extra_ipdevice_list(db, "web", "a"), Strings{"e1"});
    EXPECT_EQ(f.read_service_ipdevice(db, "web", "a"), "e0");

    // Netmask: set refuses to replace, clear then set changes it.
    EXPECT_EQ(f.clear_service_netmask(db, "web"), CDB_VALNOTFOUND);
    EXPECT_EQ(f.set_service_netmask(db, "web", "16"), 0);
    EXPECT_EQ(f.set_service_netmask(db, "web", "8"), CDB_VALEXISTS);
    EXPECT_EQ(f.clear_service_netmask(db, "web"), 0);
    EXPECT_EQ(f.set_service_netmask(db, "web", "8"), 0);
    EXPECT_EQ(f.read_service_netmask(db, "web"), "8");
    // An unknown service is reported here as having no address, not with the CDB_NOSERVICE that
    // delete_service gives.
    EXPECT_EQ(f.clear_service_netmask(db, "nothere"), CDB_NOVIP);

    // An omitted pool GUID is stored as "-", with no mount point.
    EXPECT_EQ(f.create_additional_pool(db, "web", "tank2"), 0);
    EXPECT_EQ(f.read_additional_pool_guid(db, "web", "tank2"), "-");
    EXPECT_TRUE(f.get_service_mount_points(db, "web").empty());

    // Removal without a server reaches every node.
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.3", "e1", "b"), 0);
    EXPECT_EQ(f.remove_ipdevice_from_service(db, "web", "10.0.0.3", "e1"), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM vips WHERE vip = '10.0.0.3';"), "0");
    EXPECT_EQ(f.remove_vip_from_service(db, "web", "10.0.0.2"), 0);
    EXPECT_EQ(f.get_service_vips(db, "web"), Strings{"10.0.0.1"});

    EXPECT_EQ(f.update_default_fcdevice_logic(db, "XOR"), 0);
    // Both reads answer from the one value just stored, so updating the default changes what
    // either returns.
    EXPECT_EQ(f.read_fcdevice_logic(db), f.read_default_fcdevice_logic(db));
    EXPECT_EQ(f.read_fcdevice_logic(db), "XOR");
    EXPECT_EQ(f.delete_service(db, "web"), 0);
    // Fails only if the first delete took the service away completely, which is what this repeat
    // checks.
    EXPECT_EQ(f.delete_service(db, "web"), CDB_NOSERVICE);
}

// A read that could not be done answers empty, like an unset value, but
// leaves its cause as the last result; only a read that worked and found
// nothing leaves 0.
TEST_F(qzmcdbSvcFacade, ReadThatFailsLeavesItsCode)
{
    // web gets an address but no description, so a good read gives one filled text and one empty
    // one, and the empty one must still leave 0.
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.1", "e0", "a"), 0);
    const std::string corrupt = dir.file("corrupt.db");
    // The file has content but not the header SQLite looks for, so it cannot pass as a new, empty
    // database the way a file of length 0 would.
    std::ofstream(corrupt) << std::string(8192, '\xa5');
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    struct Reads {
        std::string desc, vip;
        Strings services;
    };
    // Sets the last result to 0 once, then makes three reads: a text, a list and an address. The
    // codes kept after the first two must equal the one after the third, so no read may lose the
    // cause or report another. That last code stays in cdblog for the caller, who has to check it
    // before making another call.
    auto read_all = [&](const std::string &file) {
        Reads r;
        cdblog.set_err(0);
        r.desc = f.read_service_desc(file, "web");
        int afterDesc = cdblog.get_err();
        r.services = f.get_service_list(file);
        int afterList = cdblog.get_err();
        r.vip = f.read_service_vip(file, "web");
        EXPECT_EQ(afterDesc, cdblog.get_err());
        EXPECT_EQ(afterList, cdblog.get_err());
        return r;
    };
    Reads ok = read_all(db);
    EXPECT_EQ(cdblog.get_err(), 0);
    EXPECT_EQ(ok.desc, "");  // unset, and read
    EXPECT_EQ(ok.services, Strings{"web"});
    EXPECT_EQ(ok.vip, "10.0.0.1");

    // An exclusive transaction on this second connection keeps the facade from reading as well as
    // writing, so all three reads fail for the same cause.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    Reads locked = read_all(db);
    EXPECT_EQ(cdblog.get_err(), CDB_SQL_LOCKED);
    EXPECT_EQ(locked.desc + locked.vip, "");
    EXPECT_TRUE(locked.services.empty());
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    // The answers are as empty as under the lock; only the code tells a damaged file from a locked
    // one.
    Reads damaged = read_all(corrupt);
    EXPECT_EQ(cdblog.get_err(), CDB_SQL_INVALIDDB);
    EXPECT_TRUE(damaged.services.empty());
}
