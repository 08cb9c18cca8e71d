// Per-operation cost of the cluster database library, every call opening
// and closing its own connection as it does in production.
//
// The database holds 32 nodes (network pairs in a ring, a serial pair per
// neighbour, disc pairs per service), 64 services with two servers, a vip,
// environment entries and a mount point each, every global setting and
// three properties per service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"
#include "qzmdb/QZMDB_Config.h"

#include <sqlite3.h>

#include <fstream>
#include <sstream>

using namespace qzmcdb;

namespace {

// Builds one sample cluster database in a temporary folder on first use and times calls of the
// library against it. Every benchmark fetches the database through fixture() ahead of its timed
// loop, so the building is not measured. All of them share the one file: those that add records
// there follow each creation with a deletion, while the poll time and server priority updates
// leave their last value behind. The last three benchmarks also slip a counting VFS under SQLite
// and report the connections opened per iteration.
constexpr int NODES = 32;
constexpr int SERVICES = 64;

// Wraps at NODES, so callers may pass i + 1 or s + k unchecked: node(31) is node31, node(32) is
// node0 again, which closes the ring. i must not be negative, since the remainder would be too.
std::string node(int i)
{
    return "node" + std::to_string(i % NODES);
}

// Owns the temporary folder: the constructor makes and fills it, the destructor deletes it with
// whatever the benchmarks wrote beside the database.
class Fixture {
public:
    Fixture()
    {
        // A writable array and not a literal pointer, because mkdtemp replaces the X characters in
        // place.
        char tmpl[] = "/tmp/qzmcdb-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        db = dir + "/cluster.db";
        SQLiteDB &q = qzmsql;
        QZMDB_Heartbeats &h = qzmdb_heartbeats;
        QZMDB_Global &g = qzmdb_global;
        for (int i = 0; i < NODES; i++) {
            // Each neighbouring couple gets three pairs, of which only this one carries a tag
            // (net0 to net31). None of these tags is "bench", the one BM_CreateHeartbeatPair
            // creates and deletes.
            h.create_net_heartbeat_pair(db, node(i), node(i + 1), "", "net" + std::to_string(i));
            h.create_net_heartbeat_pair(db, node(i), node(i + 1), "192.168.1." + std::to_string(i + 1));
            h.create_serial_heartbeat_pair(db, node(i), node(i + 1), "/dev/term/a");
        }
        for (int s = 0; s < SERVICES; s++) {
            std::string svc = "svc" + std::to_string(s);
            auto run = [&](sql_table_syntax t, const std::string &sql) { q.perform_sql_cmd(db, t, sql, nullptr, 0); };
            run(TBL_SERVICES, "INSERT INTO services (name, description) VALUES ('" + q.sql_escape_quotes(svc) +
                                  "', 'bench service');");
            // Service s is served by nodes s and s + 1 with priorities 0 and 1: svc5 by node5 and
            // node6, svc63 by node31 and node0.
            for (int k = 0; k < 2; k++)
                run(TBL_SERVERS, "INSERT INTO servers (service_name, server_name, priority) VALUES ('" +
                                     q.sql_escape_quotes(svc) + "', '" + q.sql_escape_quotes(node(s + k)) + "', " +
                                     std::to_string(k) + ");");
            run(TBL_VIPS, "INSERT INTO vips (service_name, vip, server_name, ipdevice, is_primary) VALUES ('" +
                              q.sql_escape_quotes(svc) + "', '10.1." + std::to_string(s) + ".1', '*', 'e1000g0', 1);");
            // No column list here or for the mount points, so the values must follow the column
            // order of the table. The GUID is a 1 followed by the service number: svc11 gets 111.
            run(TBL_SETENV, "INSERT INTO setenv VALUES ('" + q.sql_escape_quotes(svc) + "', 'ENV', 'ZPOOL_GUID', '1" +
                                std::to_string(s) + "');");
            run(TBL_MOUNTPOINTS, "INSERT INTO mount_points VALUES ('" + q.sql_escape_quotes(svc) + "', '/" + svc +
                                     "', 'pool" + std::to_string(s) + "');");
            // With 64 services on 32 nodes each neighbouring couple gets two disc pairs: svc0 and
            // svc32 both lie between node0 and node1.
            h.create_disc_heartbeat_pair(db, node(s), node(s + 1), "/dev/rdsk/c" + std::to_string(s) + "t0d0s0", 64,
                                         128, svc, "disc" + std::to_string(s));
            // Makes 192 properties in all, prop_svc0_0 to prop_svc63_2; BM_ReadOneProperty looks
            // up prop_svc42_1 among them.
            for (int p = 0; p < 3; p++)
                qzmdb_prop.create_prop(db, "prop_" + svc + "_" + std::to_string(p), "value", "bench");
        }
        // These eleven settings are the ones BM_ReadAllGlobalSettings reads; a setting added there
        // needs a value here too, or its read finds nothing from the fixture.
        g.create_cluster_name(db, "bench");
        g.create_cluster_description(db, "benchmark cluster");
        g.create_cluster_identifier(db, "4711");
        g.create_disc_hb_backoff(db, 10, 2, 60);
        g.create_poll_time(db, 2);
        g.create_realtime(db, 1);
        g.create_event_notify(db, "/opt/VNQ/QZM-5/bin/report_injector");
        g.create_ipdevice_monitor(db, 3, 2);
        g.create_fcdevice_monitor(db, 1, 10);
        g.create_heartbeat_timeout(db, 11);
        g.create_net_cipher(db, 1);
        // svc5 on node5 gets vips on two interfaces and a logic for the second, as material for
        // the facade benchmarks that ask for exactly this service and node. The logic is set once
        // the vip on e1000g1 has been written.
        sqlite_svc.write_service_vip(db, "svc5", "10.5.0.1", "e1000g0", "node5", "24", 0, false);
        sqlite_svc.write_service_vip(db, "svc5", "10.5.0.2", "e1000g1", "node5", "24", 0, false);
        sqlite_svc.set_ipdevice_logic(db, "svc5", "node5", "e1000g1", "OR");
    }
    ~Fixture()
    {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir, db;
};

// The function-local static is built by the first benchmark that runs, whichever a filter selects,
// and destroyed at normal process exit. The library calls a benchmark function several times to
// settle the iteration count, and those calls all get the same database.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_CreateHeartbeatPair(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        int rc = qzmdb_heartbeats.create_net_heartbeat_pair(db, "node3", "node17", "172.16.0.1", "bench");
        benchmark::DoNotOptimize(rc);
        // The deletion runs with the clock stopped, so the figure is for the creation alone. It
        // has to stay in the loop: the next iteration creates the same pair under the same tag.
        state.PauseTiming();
        qzmdb_heartbeats.delete_linked_heartbeats(db, "bench");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateHeartbeatPair)->Unit(benchmark::kMicrosecond);

void BM_ReadAllGlobalSettings(benchmark::State &state)
{
    const std::string &db = fixture().db;
    QZMDB_Global &g = qzmdb_global;
    for (auto _ : state) {
        // One iteration is eleven reads, so the reported time is their sum. Adding up the sizes
        // gives every result a use.
        size_t n = g.read_cluster_name(db).size() + g.read_cluster_description(db).size() +
                   g.read_cluster_identifier(db).size() + g.read_disc_hb_backoff(db).size() +
                   g.read_poll_time(db).size() + g.read_realtime(db).size() + g.read_event_notify(db).size() +
                   g.read_ipdevice_monitor(db).size() + g.read_fcdevice_monitor(db).size() +
                   g.read_heartbeat_timeout(db).size() + g.read_net_cipher(db).size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReadAllGlobalSettings)->Unit(benchmark::kMicrosecond);

void BM_ListProperties(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        auto keys = qzmdb_prop.list_custom_prop_keys(db, true);
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_ListProperties)->Unit(benchmark::kMicrosecond);

void BM_ReadOneProperty(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        auto v = qzmdb_prop.read_prop(db, "prop_svc42_1");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReadOneProperty)->Unit(benchmark::kMicrosecond);

void BM_UpdateGlobalSetting(benchmark::State &state)
{
    const std::string &db = fixture().db;
    int i = 0;
    // The value alternates between 2 and 3, so successive updates in a run write something
    // different from what is stored.
    for (auto _ : state)
        benchmark::DoNotOptimize(qzmdb_global.update_poll_time(db, 2 + (i++ & 1)));
}
BENCHMARK(BM_UpdateGlobalSetting)->Unit(benchmark::kMicrosecond);

void BM_DiscConfigLinesAllNodes(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        auto lines = qzmdb_heartbeats.get_disc_config_lines(db, "");
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_DiscConfigLinesAllNodes)->Unit(benchmark::kMicrosecond);

// --- service records -----------------------------------------------------

void BM_AddAndRemoveVip(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        int rc = sqlite_svc.write_service_vip(db, "svc7", "10.200.0.1", "e1000g1", "node7", "24", 0, false);
        rc |= sqlite_svc.delete_service_vip(db, "svc7", "10.200.0.1", "node7");
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_AddAndRemoveVip)->Unit(benchmark::kMicrosecond);

void BM_ReadPrimaryVip(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(sqlite_svc.read_primary_vip(db, "svc42", true));
}
BENCHMARK(BM_ReadPrimaryVip)->Unit(benchmark::kMicrosecond);

void BM_VipsServerSummaryAllServices(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(sqlite_svc.get_vips_server_summary_v2(db, "", false, true));
}
BENCHMARK(BM_VipsServerSummaryAllServices)->Unit(benchmark::kMicrosecond);

// Cycles the priority of svc9's first server through 0 to 7, so successive calls in a run never
// write the same number twice running.
void BM_SetServerPriority(benchmark::State &state)
{
    const std::string &db = fixture().db;
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sqlite_svc._create_server_priority_param(db, "svc9", "node9", i++ & 7));
}
BENCHMARK(BM_SetServerPriority)->Unit(benchmark::kMicrosecond);

void BM_SetenvsOfType(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(sqlite_svc.get_setenvs_of_type(db, "svc11", ENV_STANDARD, true));
}
BENCHMARK(BM_SetenvsOfType)->Unit(benchmark::kMicrosecond);

// A service with a vip on two nodes, an environment entry, a mount point
// and a tagged disc heartbeat.
void make_removable_service(const std::string &db, const std::string &svc)
{
    sqlite_svc.write_service_vip(db, svc, "10.250.0.1", "e1000g0", "node1", "24", 0, false);
    sqlite_svc.write_service_vip(db, svc, "10.250.0.1", "e1000g0", "node2", "24", 1, false);
    sqlite_svc._create_service_env_param(db, ENV_STANDARD, svc, "MODE", "fast", false);
    sqlite_svc._create_mountpoint_param(db, svc, "/" + svc, "", false);
    qzmdb_heartbeats.create_disc_heartbeat_pair(db, "node1", "node2", "/dev/rdsk/rm0", 8, 16, svc, "rm");
}

// Each deletion uses up its service, so a new one is made with the clock stopped before the next.
// The name "gone" matches no svcN, which keeps the deletion away from the sample services.
void BM_DeleteService(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        state.PauseTiming();
        make_removable_service(db, "gone");
        state.ResumeTiming();
        benchmark::DoNotOptimize(sqlite_svc.delete_service(db, "gone"));
    }
}
BENCHMARK(BM_DeleteService)->Unit(benchmark::kMicrosecond);

// A node with a network pair and a vip in two services.
void make_removable_node(const std::string &db)
{
    // nodeX lies outside node0 to node31, so deleting it does not ask for a ring node. Its vips go
    // into svc1 and svc2, services that exist already and are not themselves being deleted.
    qzmdb_heartbeats.create_net_heartbeat_pair(db, "nodeX", "node0", "", "nx");
    sqlite_svc.write_service_vip(db, "svc1", "10.1.1.1", "e1000g0", "nodeX", "24", 0, false);
    sqlite_svc.write_service_vip(db, "svc2", "10.1.2.1", "e1000g0", "nodeX", "24", 0, false);
}

void BM_DeleteClusterNode(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        state.PauseTiming();
        make_removable_node(db);
        state.ResumeTiming();
        benchmark::DoNotOptimize(qzmsql.delete_cluster_node(db, "nodeX"));
    }
}
BENCHMARK(BM_DeleteClusterNode)->Unit(benchmark::kMicrosecond);

// --- the service facade --------------------------------------------------

void BM_FacadeReadMonitorExpression(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(qzmdb_services.read_monitor_expression(db, "svc5", "node5"));
}
BENCHMARK(BM_FacadeReadMonitorExpression)->Unit(benchmark::kMicrosecond);

void BM_FacadeReadCustomMonitorTag(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(qzmdb_services.read_custom_monitor_tag(db, "svc5", "node5"));
}
BENCHMARK(BM_FacadeReadCustomMonitorTag)->Unit(benchmark::kMicrosecond);

void BM_FacadeIpdeviceVipsInet(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(qzmdb_services.get_ipdevice_vips_inet(db, "svc5", "node5"));
}
BENCHMARK(BM_FacadeIpdeviceVipsInet)->Unit(benchmark::kMicrosecond);

void BM_FacadeCreateAndDeleteSetenv(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state) {
        // Both calls are timed. BENCH differs from ZPOOL_GUID, the entry svc13 has from the
        // fixture.
        int rc = qzmdb_services.create_service_setenv(db, "svc13", "BENCH", "1");
        rc |= qzmdb_services.delete_service_setenv(db, "svc13", "BENCH");
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_FacadeCreateAndDeleteSetenv)->Unit(benchmark::kMicrosecond);

// The facade's own share: the same read through the facade and straight
// from the store.
void BM_FacadeReadServiceVip(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(qzmdb_services.read_service_vip(db, "svc42"));
}
BENCHMARK(BM_FacadeReadServiceVip)->Unit(benchmark::kMicrosecond);

// Passes false as the last argument where BM_ReadPrimaryVip passes true, so compare the facade's
// figure with this one and not with that.
void BM_StoreReadPrimaryVip(benchmark::State &state)
{
    const std::string &db = fixture().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(sqlite_svc.read_primary_vip(db, "svc42", false));
}
BENCHMARK(BM_StoreReadPrimaryVip)->Unit(benchmark::kMicrosecond);

// --- the configuration writer --------------------------------------------

// Counts the database files opened, by a VFS that hands every call on to
// the default one: one main-database open is one connection of the library.
struct CountingVfs {
    // SQLite keeps the pointer it is given at registration and links its list through this struct,
    // so it must stay in place for the life of the process.
    sqlite3_vfs vfs{};
    // The default VFS from before the installation; null also means that nothing is installed yet.
    sqlite3_vfs *real = nullptr;
    // Only ever grows; the benchmarks take a reading before the loop and use the difference.
    long opens = 0;
};
CountingVfs counting;

// Journals, WAL and temporary files come through here with other flags and are passed on
// uncounted. The count rises before the real open, so an attempt that fails is counted too.
int counting_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    if (flags & SQLITE_OPEN_MAIN_DB)
        counting.opens++;
    return counting.real->xOpen(counting.real, name, file, flags, outFlags);
}

void install_counting_vfs()
{
    // Several benchmarks call this, and each may run more than once. A second installation would
    // find the counting VFS as the default, and counting_open would then call itself without end.
    if (counting.real)
        return;
    counting.real = sqlite3_vfs_find(nullptr);
    // Copying takes over the file structure size and all other functions of the default VFS, so
    // only the open is intercepted.
    counting.vfs = *counting.real;
    counting.vfs.zName = "qzmcdb-bench-counting";
    counting.vfs.pAppData = counting.real->pAppData;
    counting.vfs.xOpen = counting_open;
    // The 1 makes it the default, so connections opened from now on without naming a VFS pass
    // through it.
    sqlite3_vfs_register(&counting.vfs, 1);
}

// The whole file of 64 services on 32 nodes, with monitor tags.
void BM_ConfigPreview(benchmark::State &state)
{
    const std::string &db = fixture().db;
    install_counting_vfs();
    // Read after fixture() has returned, so connections opened to build the sample data stay out
    // of the count.
    long before = counting.opens;
    for (auto _ : state) {
        std::ostringstream out;
        benchmark::DoNotOptimize(qzmdb_config.config_preview(out, db, true, false));
    }
    // An average set once after the loop, when the iteration count is final: 250 opens in 10
    // iterations would show as 25.
    state.counters["connections"] =
        benchmark::Counter(static_cast<double>(counting.opens - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ConfigPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file of 64 services on 32 nodes read into an empty database.
void BM_ConfigToDb(benchmark::State &state)
{
    const Fixture &fx = fixture();
    install_counting_vfs();
    std::string file = fx.dir + "/bench.cfg";
    {
        // The inner block closes the stream, which flushes the text to disc before config_to_db
        // reads the file.
        std::ofstream out(file);
        qzmdb_config.config_preview(out, fx.db, true, true);
    }
    long before = counting.opens;
    int n = 0;
    for (auto _ : state) {
        // A new name per iteration, removed with the clock stopped, so each read starts without a
        // target file, also when a later run counts from 0 again.
        std::string target = fx.dir + "/read" + std::to_string(n++) + ".db";
        benchmark::DoNotOptimize(qzmdb_config.config_to_db(file, target));
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
    }
    state.counters["connections"] =
        benchmark::Counter(static_cast<double>(counting.opens - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ConfigToDb)->Unit(benchmark::kMillisecond)->UseRealTime();

// An old-layout database of 64 services on 32 nodes imported whole.
void BM_ImportOldDatabase(benchmark::State &state)
{
    const Fixture &fx = fixture();
    std::string old = fx.dir + "/old.db";
    std::string sql =
        "CREATE TABLE global (key TEXT, value TEXT); CREATE TABLE machine (type TEXT, source TEXT, destination "
        "TEXT, via TEXT, tag TEXT); CREATE TABLE service (name TEXT, type TEXT, key TEXT, value TEXT); CREATE "
        "TABLE server (service TEXT, key TEXT, value TEXT, server TEXT, vip TEXT, netmask TEXT); CREATE TABLE "
        "properties (key TEXT, value TEXT, desc TEXT); INSERT INTO global VALUES ('CLUSTER_NAME', 'bench');";
    for (int i = 0; i < NODES; i++)
        sql += "INSERT INTO machine VALUES ('NET_4', '" + node(i) + "', '" + node(i + 1) + "', '', '');";
    for (int s = 0; s < SERVICES; s++) {
        std::string svc = "svc" + std::to_string(s);
        // One statement inserts two rows, the description and the GUID entry.
        sql += "INSERT INTO service VALUES ('" + svc + "', 'STD', 'DESCRIPTION', 'bench'), ('" + svc +
               "', 'GUID', 'ZPOOL_GUID', '1" + std::to_string(s) + "');";
        for (int k = 0; k < 2; k++)
            sql += "INSERT INTO server VALUES ('" + svc + "', 'IPDEVICE', 'e1000g0', '" + node(s + k) + "', '10.2." +
                   std::to_string(s) + ".1', '24');";
    }
    sqlite3 *h = nullptr;
    sqlite3_open(old.c_str(), &h);
    // Runs the whole text in one call and stops at the first error. If old.db is still there from
    // an earlier run of this function, the first CREATE TABLE fails and the rows are not inserted
    // twice.
    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(h);
    install_counting_vfs();
    long before = counting.opens;
    std::string target = fx.dir + "/imported.db";
    for (auto _ : state) {
        benchmark::DoNotOptimize(qzmdb_config.import_sqlite_database(target, old));
        state.PauseTiming();
        // Target and its .old neighbour go before the next import, which uses the same path;
        // remove does not mind a file that is missing.
        std::filesystem::remove(target);
        std::filesystem::remove(target + ".old");
        state.ResumeTiming();
    }
    state.counters["connections"] =
        benchmark::Counter(static_cast<double>(counting.opens - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ImportOldDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
