// The configuration file reader: small fixture files in, rows out, failed
// lines counted; and the round trip writer -> reader -> writer.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cdb_test_util.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "config.h"
#include "config_check_mode.h"
#include "config_read.h"
#include "heartbeat.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::sqlite3_cli;

namespace {

// Feeds configuration texts to the reader and checks what reaches the database. The simpler tests
// write a text to a file, load it, then query the rows and look for the file and line in the
// messages. The later ones bring in the daemon's own parser as the judge: a text is parsed,
// loaded, written out again and parsed once more, and both parses must agree. Lines that cannot be
// kept must be refused by number instead. The parser works on global state, so its helper saves
// and restores what it replaces.
class qzmcdbConfigReader : public cdbtest::CdbTest {
protected:
    QZMDB_Config &c = qzmdb_config;
    QZMDB_Services &f = qzmdb_services;
    // Writes the text to in.cfg and loads it into the given database, or into db when none is
    // named. The file name is the same on every call, and the tests search the error messages for
    // it.
    int read(const std::string &text, const std::string &target = "")
    {
        std::string path = dir.file("in.cfg");
        // Binary mode lets carriage returns and NUL bytes through unchanged. The stream is a
        // temporary that closes at the end of this statement, so the file is complete before the
        // reader opens it.
        std::ofstream(path, std::ios::binary) << text;
        return c.config_to_db(path, target.empty() ? db : target);
    }
    // Gives the output of the sqlite3 command: columns parted by a bar, each row ended by a line
    // feed. The expected rows in the tables are written in that form.
    std::string q(const std::string &sql) { return sqlite3_cli(db, sql); }
};

// Monitor tags renumbered in order of first appearance, the Created line
// dropped: what must survive a round trip.
std::string normalised(const std::string &text)
{
    std::istringstream in(text);
    std::string line, out;
    // Kept across lines, so a tag gets the same replacement where it is defined and where a start
    // monitor uses it.
    std::map<std::string, std::string> tags;
    // The word boundaries restrict the match to whole words, a T followed by digits only; T1
    // matches, but the same letters inside a longer word do not.
    static const std::regex tag(R"(\bT\d+\b)");
    while (std::getline(in, line)) {
        // This line may differ between two files with the same content.
        if (line.rfind("# Created ", 0) == 0)
            continue;
        std::string done;
        auto begin = std::sregex_iterator(line.begin(), line.end(), tag);
        size_t last = 0;
        for (auto m = begin; m != std::sregex_iterator(); ++m) {
            auto it = tags.find(m->str());
            // A new tag gets the next number: if T7 appears first and T3 second, then "T7 OR T3"
            // becomes "T#1 OR T#2". A file that numbers the same monitors T1 and T2 ends up with
            // the same text.
            if (it == tags.end())
                it = tags.emplace(m->str(), "T#" + std::to_string(tags.size() + 1)).first;
            // Copies the text between the previous match and this one, then the replacement; the
            // rest of the line follows after the loop.
            done += line.substr(last, m->position() - last) + it->second;
            last = m->position() + m->length();
        }
        out += done + line.substr(last) + "\n";
    }
    return out;
}

}  // namespace

TEST_F(qzmcdbConfigReader, FixtureTable)
{
    struct Case {
        const char *what;
        const char *file;
        const char *query;
        const char *rows;
        // 0 when each line was taken, CDB_CLI_BATCH when at least one failed.
        int result;
    };
    // A failing line does not undo the good ones, so many rows expect stored values together with
    // CDB_CLI_BATCH. In the start monitor case an operator belongs to the tag after it: OR goes to
    // e2, XOR to the fibre channel column, and e1, having none before it, shows AND. The second
    // T2, on e0, does not take the OR away from e2. In the pool case the mount point after pool2
    // belongs to that pool despite the comment and blank line between them, while OPTION ends this
    // link and leaves /m with a NULL pool.
    const Case cases[] = {
        {"globals", "CLUSTER_NAME %2site\nCLUSTER_DESCRIPTION \"two sites\"\nPOLL_TIME 2\nDISC_HB_BACKOFF 1,2,3\n"
                    "IPDEVICE_MONITOR 3,2\nEVENT_NOTIFY \"/bin/x\"\nNETBEAT_SOURCE_PORT 5000\n",
         "SELECT cluster_name, cluster_description, poll_time, disc_hb_backoff, ip_device, event_notify, "
         "(SELECT value FROM props WHERE key = 'prop_nethb_reopensocket') FROM global;",
         "2site|two sites|2|1,2,3|3,2|/bin/x|-1\n", 0},
        {"bad numbers store nothing", "POLL_TIME two\nHEARTBEAT_TIMEOUT 5x\nIPDEVICE_MONITOR 3\n",
         "SELECT count(*) FROM sqlite_master WHERE name = 'global';", "0\n", CDB_CLI_BATCH},
        {"comment, blank, tab lines; lone keyword counts",
         "# comment\n\n \t \n   # words here\nMACHINE_BOOTSTRAP\nCLUSTER_NAME Ready\n",
         "SELECT cluster_name FROM global;", "Ready\n", CDB_CLI_BATCH},
        {"heartbeats of each type",
         "MACHINE %node1 \n NET %node2 10.0.0.2\n NET_6 node2\n SERIAL %node2 /dev/term/a\n"
         " DISC %node2 \"/dev/rdsk/c0:x\":512:518 TAG svc1\n",
         "SELECT type, source_node, destination_node, via_path, service_tag FROM heartbeats ORDER BY type;",
         "DISC|node1|node2|/dev/rdsk/c0:x:512:518|svc1\nNET_4|node1|node2|10.0.0.2|\nNET_6|node1|node2||\n"
         "SERIAL|node1|node2|/dev/term/a|\n",
         0},
        {"heartbeat before any machine", "NET_4 %node2\n", "SELECT count(*) FROM sqlite_master;", "0\n",
         CDB_CLI_BATCH},
        {"single node", "MACHINE node1\nMACHINE %node2\n",
         "SELECT key, value, is_private FROM props ORDER BY key;",
         "SINGLE_NODE|node2|1\nprop_single_node_cluster|true|0\n", 0},
        {"service with netmask, quoted description, timeouts, option",
         "SERVICE svc1 10.0.0.10 / 255.255.255.0 \"Web service\"\n OPTION \"-o a b\"\n INITIMEOUT 20\n"
         " RUNTIMEOUT x\n",
         "SELECT name, description, option, initimeout, runtimeout FROM services;", "svc1|Web service|-o a b|20|\n",
         CDB_CLI_BATCH},
        {"two-word SERVICE keeps the service; no service fails", "OPTION x\nSERVICE a b c\nSERVICE svc2\nOPTION y\n",
         "SELECT name, description, option FROM services;", "a|c|y\n", CDB_CLI_BATCH},
        {"inet6 vip stored as IPv6, server order kept as priority",
         "SERVICE six inet6 fd00::10 / 64 x\n SERVER %node2\n  IPDEVICE \"e0\"\n SERVER %node1\n  IPDEVICE \"e0\"\n",
         "SELECT v.server_name, v.vip, v.netmask, v.is_primary, v.is_ipv6, s.priority FROM vips v JOIN servers s ON "
         "s.server_name = v.server_name ORDER BY 1;",
         "node1|fd00::10|64|1|1|1\nnode2|fd00::10|64|1|1|0\n", 0},
        {"NONE placeholders add nothing",
         "SERVICE web \"NONE\" \"Web\"\n SERVER %node1\n  EXTRA_IPDEVICE \"e0\" MONITOR_TAG T1\n"
         "   IPDEV_ADDRESS_4 10.0.0.50 / 24\n  IPDEVICE \"NONE\"\n  START_MONITOR T1\n",
         "SELECT vip, ipdevice, netmask, is_primary FROM vips;", "10.0.0.50|e0|24|1\n", 0},
        {"setenv values, GUID, drives, quoted blanks kept",
         "SERVICE s x y\n SETENV MYVAR \"hello world\"\n SETENV SERVICE_ZPOOL_GUID \"123\"\n"
         " SETENV QZM_RESERVATION_DRIVE_1 \"c0t1d0\"\n MOUNT_POINT \"/a b\"\n",
         "SELECT type, key, value FROM setenv ORDER BY key; SELECT mount_point FROM mount_points;",
         "standard|MYVAR|hello world\nzpool-guid|ZPOOL_GUID|123\nreservation|c0t1d0|\n/a b\n", 0},
        {"pool caching and its break",
         "SERVICE s x y\n SETENV ADDITIONAL_ZPOOL_1 \"pool2 1234\"\n# between\n\n MOUNT_POINT \"/pool2\"\n"
         " SETENV ADDITIONAL_ZPOOL_2 \"pool3 5\"\n OPTION o\n MOUNT_POINT \"/m\"\n SETENV ADDITIONAL_ZPOOL_3 \"pool4\"\n",
         "SELECT key, value FROM setenv ORDER BY key; SELECT mount_point, quote(pool) FROM mount_points ORDER BY 1;",
         // pool4 alone is no pool and GUID: not stored, and counted, since
         // the daemon hands the line to the scripts all the same
         "pool2|1234\npool3|5\n/m|NULL\n/pool2|'pool2'\n", CDB_CLI_BATCH},
        {"start monitor operators, unknown tags, duplicate tag",
         "SERVICE s 10.0.0.1 y\n SERVER node1\n  EXTRA_IPDEVICE e1 MONITOR_TAG T1\n   IPDEV_ADDRESS_4 10.0.0.2\n"
         "  EXTRA_IPDEVICE e2 MONITOR_TAG T2\n   IPDEV_ADDRESS_4 10.0.0.3\n  IPDEVICE e0 MONITOR_TAG T2\n"
         "  START_MONITOR T1 OR T2 XOR %_FCDEV_MONITOR\n  START_MONITOR NOT T1\n",
         "SELECT ipdevice, ipdevice_logic FROM vips ORDER BY 1; SELECT fcdevice_logic FROM servers;",
         "e0|AND\ne1|AND\ne2|OR\nXOR\n", CDB_CLI_BATCH},
        {"address line without extra device fails", "SERVICE s x y\n SERVER n\n IPDEV_ADDRESS_4 10.0.0.9\n",
         "SELECT count(*) FROM sqlite_master WHERE name = 'vips';", "0\n", CDB_CLI_BATCH},

    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The position in the table names the database, so each case starts without one.
        db = dir.file(std::string("t") + std::to_string(&k - cases) + ".db");
        EXPECT_EQ(read(k.file), k.result);
        EXPECT_EQ(q(k.query), k.rows);
    }
}

// Line ends and control bytes: a CR before the line end is dropped (the
// daemon reads such files); any other control byte refuses the whole file
// with its line, and nothing of the file is stored.
TEST_F(qzmcdbConfigReader, LineEndsAndControlBytes)
{
    const std::string beats = "MACHINE %castor\r\n NET %pollux\r\nMACHINE %pollux\r\n NET %castor\r\n";
    const std::string base = "CLUSTER_NAME c1\r\n" + beats;
    // The expected names as hex(): c1, then castor with pollux and pollux with castor. In hex a
    // carriage return left on a name would show, as 63310D instead of 6331.
    const char *stored = "6331|636173746F72706F6C6C7578,706F6C6C7578636173746F72\n";
    struct Case {
        const char *what;
        // A std::string and not a C string, because some texts contain a NUL byte that would cut a
        // C string short.
        std::string file;
        int result;
        const char *rows;  // names and heartbeats, hex
    } cases[] = {
        {"CR LF line ends", base, 0, stored},
        {"CR LF, last line without end", beats + "CLUSTER_NAME c1\r", 0, stored},
        {"NUL in a name", base + "SERVICE w" + std::string(1, '\0') + "eb 10.0.0.1 x\n", CDB_INVALIDCHAR, "|\n"},
        {"NUL in the first line", std::string("CLUSTER_NAME c") + '\0' + "1\n", CDB_INVALIDCHAR, "|\n"},
        {"CR inside a line", "CLUSTER_NAME c\r1\n", CDB_INVALIDCHAR, "|\n"},
        {"escape byte", base + "CLUSTER_DESCRIPTION \"a\x1b[2Jb\"\n", CDB_INVALIDCHAR, "|\n"},
        {"DEL byte", base + " SERIAL %pollux /dev/tty\x7f\n", CDB_INVALIDCHAR, "|\n"},
        {"control byte in a comment", "# note\x01\nCLUSTER_NAME c1\n", CDB_INVALIDCHAR, "|\n"},
        {"tab is a blank", "CLUSTER_NAME\tc1\n" + beats, 0, stored},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        db = dir.file(std::string("ctl") + std::to_string(&k - cases) + ".db");
        // Messages are wanted as plain command-line text while they are captured; the mode is
        // switched off again below.
        Debug::cliMode = true;
        Debug::useColour = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(read(k.file), k.result);
        std::string errs = testing::internal::GetCapturedStderr();
        Debug::cliMode = false;
        // A refused file leaves no new database behind.
        EXPECT_EQ(std::filesystem::exists(db), k.result == 0);
        std::string names = q("SELECT (SELECT hex(cluster_name) FROM global) || '|' || "
                              "(SELECT group_concat(hex(source_node || destination_node)) FROM heartbeats);");
        // Only accepted files are compared with the expected rows; for refused ones the absence of
        // the tables is what counts.
        if (k.result == 0) {
            EXPECT_EQ(names, k.rows);
        } else {
            // Nothing stored: not even the lines before the bad one.
            EXPECT_EQ(q("SELECT count(*) FROM sqlite_master WHERE name IN ('global', 'heartbeats', 'services');"),
                      "0\n");
            EXPECT_NE(errs.find(dir.file("in.cfg") + ":"), std::string::npos) << errs;
            EXPECT_NE(errs.find("control character"), std::string::npos) << errs;
        }
    }
}

TEST_F(qzmcdbConfigReader, PathsAndExistingValues)
{
    // A missing file and a directory both give -1, unlike an empty file, which is a valid
    // configuration with nothing in it.
    EXPECT_EQ(c.config_to_db(dir.file("nothere"), db), -1);
    EXPECT_EQ(c.config_to_db(dir.path(), db), -1);
    EXPECT_EQ(read(""), 0);
    EXPECT_EQ(read("CLUSTER_NAME a\n"), 0);
    // The refused name does not stop the line after it: the old name stays and the poll time is
    // stored, as the query below shows.
    EXPECT_EQ(read("CLUSTER_NAME b\nPOLL_TIME 3\n"), CDB_CLI_BATCH);  // the name is already set
    EXPECT_EQ(q("SELECT cluster_name, poll_time FROM global;"), "a|3\n");
}

// Fills a database through the setters, writes it as a first text, loads that into a second
// database and writes it again, then repeats this once more. Comparing three generations shows
// both a loss on the first pass and a drift that sets in on the second.
TEST_F(qzmcdbConfigReader, RoundTripThroughWriterAndReader)
{
    // The values avoid defaults where they can, and the names include awkward ones such as a
    // cluster name that starts with a digit.
    QZMDB_Global &g = qzmdb_global;
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    ASSERT_EQ(g.create_cluster_name(db, "2site"), 0);
    ASSERT_EQ(g.create_cluster_description(db, "round trip"), 0);
    ASSERT_EQ(g.create_cluster_identifier(db, "east"), 0);
    ASSERT_EQ(g.create_disc_hb_backoff(db, 10, 2, 60), 0);
    ASSERT_EQ(g.create_poll_time(db, 2), 0);
    ASSERT_EQ(g.create_realtime(db, 1), 0);
    ASSERT_EQ(g.create_event_notify(db, "/opt/VNQ/QZM-5/bin/report_injector"), 0);
    ASSERT_EQ(g.create_ipdevice_monitor(db, 3, 2), 0);
    ASSERT_EQ(g.create_fcdevice_monitor(db, 1, 10), 0);
    ASSERT_EQ(g.create_heartbeat_timeout(db, 11), 0);
    ASSERT_EQ(g.create_net_cipher(db, 1), 0);
    ASSERT_EQ(qzmdb_prop.create_prop(db, "prop_nethb_reopensocket", "-1"), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node1", "node2"), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair_v2(db, "node1", "node2", true, "fd00::1"), 0);
    ASSERT_EQ(h.create_serial_heartbeat_pair(db, "node1", "node2", "/dev/term/a"), 0);
    ASSERT_EQ(h.create_disc_heartbeat_pair(db, "node1", "node2", "/dev/rdsk/c0t0d0s0", 64, 128, "web"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.50", "e1000g0", "node1", "24"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.50", "e1000g0", "node2", "24"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.51", "e1000g1", "node1", "24"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "fd00::51", "e1000g1", "node1", "64", true), 0);
    // The first tag of a derived start monitor carries no operator, so only
    // the later devices' operators can travel through a file.
    ASSERT_EQ(f.set_ipdevice_logic(db, "web", "node1", "e1000g0", "OR"), 0);
    ASSERT_EQ(f.set_fcdevice_logic(db, "web", "node1", "XOR"), 0);
    // The file has no number for a server's priority; it is carried by the order in which the
    // servers are listed.
    ASSERT_EQ(f.set_server_priority(db, "web", "node1", 0), 0);
    ASSERT_EQ(f.set_server_priority(db, "web", "node2", 1), 0);
    ASSERT_EQ(f.create_service_desc(db, "web", "Web tier"), 0);
    ASSERT_EQ(f.create_service_option(db, "web", "-f"), 0);
    ASSERT_EQ(f.create_service_initimeout(db, "web", 20), 0);
    ASSERT_EQ(f.create_service_runtimeout(db, "web", 8), 0);
    ASSERT_EQ(f.create_service_mount_point(db, "web", "/web"), 0);
    ASSERT_EQ(f.create_service_setenv(db, "web", "MODE", "fast lane"), 0);
    ASSERT_EQ(f.create_additional_pool(db, "web", "pool2", "777", "/pool2"), 0);
    ASSERT_EQ(f.create_reservation_drive(db, "web", "c0t5d0"), 0);
    // Twenty digits do not fit a signed 64-bit integer, so the identifier survives only if it is
    // handled as text throughout.
    ASSERT_EQ(f.create_service_guid(db, "web", "12345678901234567890"), 0);
    // A service whose only address is IPv6, next to one that mixes both families.
    ASSERT_EQ(f.add_vip_to_service(db, "v6", "fd00::60", "e1000g0", "node2", "64", true), 0);

    std::string first, second, third;
    {
        std::ostringstream out;
        ASSERT_EQ(c.config_preview(out, db, true, true), 0);
        first = out.str();
    }
    std::string file = dir.file("first.cfg");
    std::ofstream(file) << first;
    std::string db2 = dir.file("second.db");
    EXPECT_EQ(c.config_to_db(file, db2), 0);
    {
        std::ostringstream out;
        ASSERT_EQ(c.config_preview(out, db2, true, true), 0);
        second = out.str();
    }
    // Compared in normalised form, since tag numbers and the Created line are allowed to differ.
    EXPECT_EQ(normalised(second), normalised(first));
    std::ofstream(dir.file("second.cfg")) << second;
    std::string db3 = dir.file("third.db");
    EXPECT_EQ(c.config_to_db(dir.file("second.cfg"), db3), 0);
    {
        std::ostringstream out;
        ASSERT_EQ(c.config_preview(out, db3, true, true), 0);
        third = out.str();
    }
    EXPECT_EQ(normalised(third), normalised(second));
    // The same vips, devices and operators in both databases.
    const char *sets = "SELECT service_name, server_name, vip, ipdevice, netmask, is_primary, is_ipv6, ipdevice_logic "
                       "FROM vips ORDER BY 1, 2, 3;";
    // Equal texts could still hide a difference that the writer does not express, so the address
    // rows are compared directly as well.
    EXPECT_EQ(sqlite3_cli(db2, sets), sqlite3_cli(db, sets));
}

// Stores values that the file form does not carry and checks that they read back empty from the
// second database. A change that starts to preserve one of them will fail here and needs this test
// adapted.
TEST_F(qzmcdbConfigReader, DocumentedLosses)
{
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.1", "e0", "node1"), 0);
    ASSERT_EQ(qzmdb_global.create_ipdevice_monitor(db, 3, 2), 0);
    // Neither this priority nor the header comment below makes the load fail; they are simply
    // absent afterwards.
    ASSERT_EQ(f.set_service_priority(db, "web", 5), 0);
    ASSERT_EQ(f.set_server_start_monitor(db, "web", "node1", "TRUE"), 0);
    ASSERT_EQ(c.create_header_comment(db, "kept only here"), 0);
    ASSERT_EQ(qzmdb_heartbeats.create_net_heartbeat_pair(db, "node1", "node2"), 0);
    std::ostringstream out;
    ASSERT_EQ(c.config_preview(out, db, true, true), 0);
    std::ofstream(dir.file("l.cfg")) << out.str();
    std::string db2 = dir.file("l.db");
    // The custom start monitor's word (a monitor the daemon knows) matches no
    // monitor tag.
    EXPECT_EQ(c.config_to_db(dir.file("l.cfg"), db2), CDB_CLI_BATCH);
    EXPECT_EQ(c.read_header_comment(db2), "");
    EXPECT_EQ(f.read_service_priority(db2, "web"), "");
    EXPECT_EQ(f.read_server_start_monitor(db2, "web", "node1"), "");
}

namespace {

// What the daemon's own parser makes of a configuration text: the numbers
// of the global section, each disc heartbeat's blocks and back-off and each
// service's timeouts; with `names` also each machine's address and each
// service's address and devices. Empty when the daemon refuses the text.
std::string daemon_reads(const std::string &text, bool names = false)
{
    static const std::string stand_in = "192.0.2.1";
    std::string messages;
    // A refusal comes back as text beginning with "refused: ", so a caller that looks for "errors
    // 0 " at the start fails and prints the reason.
    if (config_check_text(text, "text", &messages) != 0)
        return "refused: " + messages;
    // The stream reads straight from the caller's string, which therefore has to stay alive until
    // the fclose below. It is opened for reading, so the cast away from const leads to no write.
    FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (stream == nullptr)
        return "no stream";
    auto saved_gethost = config_gethost;
    std::string saved_host = config.hostname;
    config.hostname.clear();
    config_check_local_files = false;
    // Every name stands for one address: only the numbers are compared.
    config_gethost = [](const char *, int) -> struct hostent * {
        static in_addr address;
        // Two entries for one address: the second stays null and ends the list, as the single null
        // entry does for the aliases.
        static char *addresses[2];
        static char *aliases[1];
        static struct hostent entry;
        inet_pton(AF_INET, "192.0.2.1", &address);
        addresses[0] = reinterpret_cast<char *>(&address);
        entry.h_name = const_cast<char *>("stand-in");
        entry.h_aliases = aliases;
        entry.h_addrtype = AF_INET;
        entry.h_length = 4;
        entry.h_addr_list = addresses;
        return &entry;
    };
    fflush(stderr);
    testing::internal::CaptureStderr();
    int errors = read_config_stream(stream, "text", 0, nullptr);
    // Ends the capture and drops the parser's messages; the error count goes into the result
    // instead.
    testing::internal::GetCapturedStderr();
    std::ostringstream out;
    // The result is plain text, so two parses can be compared with one string comparison, and a
    // failure shows which number moved.
    out << "errors " << errors << " poll " << config.poll_time << " hbt " << config.heartbeat_timeout << " cipher "
        << config.net_cipher << " ipdev " << config.netif_down_probes << "," << config.netif_up_probes << " fcdev "
        << config.fcmon_interval << "," << config.fcmon_probes << "\n";
    for (st_machine *m : config.machines)
        for (disc_heartbeat *d : m->disc_beat)
            out << " disc " << m->name << " " << d->dsk_r_block << ":" << d->dsk_w_block << " backoff "
                << d->io_backoff[0] << "," << d->io_backoff[1] << "," << d->io_backoff[2] << "\n";
    for (st_machine *m : config.machines)
        if (names)
            out << " machine " << m->name << " at " << m->address_string << "\n";
    for (int i = 0; i < config.service_count; i++) {
        const st_service *sv = config.service[i];
        // A service without a netmask prints "-", which keeps it distinct from one that has a
        // netmask.
        if (names)
            out << " service " << sv->name << " " << sv->floatname << " / " << sv->netmask.value_or("-") << " '"
                << sv->description << "'\n";
        // Timeouts are printed for each instance, as the parser holds them there and not on the
        // service.
        for (st_instance *in : sv->instances) {
            out << " instance " << sv->name << " " << in->initimeout << " " << in->runtimeout;
            if (names)
                out << " on " << in->machine->name << " ipdev " << in->ipdev;
            out << "\n";
        }
    }
    // Comes after the last use of the machines and services above; by now everything needed has
    // been copied into the output text.
    config_release_model();
    config_gethost = saved_gethost;
    config.hostname = saved_host;
    config_check_local_files = true;
    fclose(stream);
    return out.str();
}

// One spelling of each number in the sample configuration. The tables fill the fields by position,
// so their order must match the rows.
struct Spelling {
    const char *backoff, *poll, *ipdev, *fcdev, *timeout, *read, *write, *initimeout, *runtimeout;
};

// Builds a complete two-node configuration around the given spellings, with both heartbeat
// directions and a service, so the daemon's parser can read it without errors.
std::string spelt(const Spelling &s)
{
    // The disc blocks are swapped for the second node, since the block one node writes is the one
    // the other reads: castor gets 512:1024 and pollux 1024:512.
    return std::string("CLUSTER_NAME c1\nDISC_HB_BACKOFF ") + s.backoff + "\nPOLL_TIME " + s.poll +
           "\nIPDEVICE_MONITOR " + s.ipdev + "\nFCDEVICE_MONITOR " + s.fcdev + "\nHEARTBEAT_TIMEOUT " + s.timeout +
           "\nMACHINE %castor\n NET_4 %pollux\n DISC %pollux \"/dev/sdb\":" + s.read + ":" + s.write +
           "\nMACHINE %pollux\n NET_4 %castor\n DISC %castor \"/dev/sdb\":" + s.write + ":" + s.read +
           "\nSERVICE web 10.0.0.5 \"d\"\n INITIMEOUT " + s.initimeout + "\n RUNTIMEOUT " + s.runtimeout +
           "\n SERVER %castor\n  IPDEVICE \"e0\"\n SERVER %pollux\n  IPDEVICE \"e0\"\n";
}

}  // namespace

// Every spelling of a number that the daemon reads comes back from the
// database meaning what it meant: read in, written out, and the daemon's
// parser finds the same numbers in both files.
TEST_F(qzmcdbConfigReader, DaemonSpellingsMeanTheSameAfterTheRoundTrip)
{
    // Each row is compared only with its own round trip, not with the other rows, because the
    // numbers are not equal throughout: 0x10 in the second row is 16, where the first row has 10.
    // Others do agree, such as 0x200 and 512.
    const Spelling spellings[] = {
        {"10,2,60", "2", "3,2", "1,10", "11", "512", "1024", "20", "8"},
        {"0x10,2,60", "0x2", "0x3,2", "1,0xA", "0xb", "0x200", "0X400", "0x14", "0x8"},
        {"010,02,060", "02", "03,2", "01,10", "011", "0512", "01024", "020", "08"},
        {"10 , 2 , 60", "2", "3 , 2", "1 ,10", "11", "512", "1024", "20", "8"},
    };
    for (const Spelling &s : spellings) {
        SCOPED_TRACE(s.read);
        std::string text = spelt(s);
        std::string meant = daemon_reads(text);
        // Checks the premise: if the daemon's parser reported errors for the original text, two
        // equal results would say nothing about the numbers.
        ASSERT_EQ(meant.rfind("errors 0 ", 0), 0u) << meant;
        db = dir.file(std::string("sp") + std::to_string(&s - spellings) + ".db");
        EXPECT_EQ(read(text), 0);
        std::ostringstream out;
        ASSERT_EQ(c.config_preview(out, db), 0);
        // The written spelling may differ from the original, so the comparison is between what the
        // parser made of each text, not between the texts.
        EXPECT_EQ(daemon_reads(out.str()), meant) << out.str();
    }
}

// What the daemon reads as no number, or as another number than the
// leading digits, is refused with the file and line, never stored as the
// digits in front.
TEST_F(qzmcdbConfigReader, NumbersTheDaemonReadsOtherwiseAreRefusedWithTheirLine)
{
    struct Case {
        const char *line;
        int lineNo;
    };
    // Some rows are not numbers in full, such as 2.5, 30x or 0x with no digits after it; others
    // have a value too many. The rest are well formed but refused for their size: 0x15 is 21, for
    // instance. 4294967298 is 2 to the power of 32 plus 2, so cutting it to 32 bits would turn it
    // into an acceptable poll time of 2.
    const Case cases[] = {
        {"DISC_HB_BACKOFF 0x10x,2,60", 2},
        {"DISC_HB_BACKOFF 10,2,60,7", 2},
        {"IPDEVICE_MONITOR 3x,2", 2},
        {"FCDEVICE_MONITOR 1,10 5", 2},
        {"POLL_TIME 2.5", 2},
        {"HEARTBEAT_TIMEOUT 0x", 2},
        {"POLL_TIME 4294967298", 2},
        {"POLL_TIME 0x15", 2},
        {"REALTIME 25", 2},
        {"HEARTBEAT_TIMEOUT -3", 2},
        {"NET_CIPHER 0x5", 2},
        {"IPDEVICE_MONITOR 0,2", 2},
        {"IPDEVICE_MONITOR 3,100", 2},
        {"FCDEVICE_MONITOR -1,10", 2},
        {"DISC_HB_BACKOFF 10,0,60", 2},
        {"DISC_HB_BACKOFF 301,2,60", 2},
        {"MACHINE %castor\n DISC %pollux \"/dev/sdb\":512x:1024", 3},
        {"MACHINE %castor\n DISC %pollux \"/dev/sdb\":512:+1024", 3},
        {"SERVICE web 10.0.0.5 d\n RUNTIMEOUT 30x", 3},
        {"SERVICE web 10.0.0.5 d\n INITIMEOUT 12abc", 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        db = dir.file(std::string("bad") + std::to_string(&k - cases) + ".db");
        Debug::cliMode = true;
        Debug::useColour = false;
        testing::internal::CaptureStderr();
        // The good first line is stored and only the bad one fails, hence the batch code.
        EXPECT_EQ(read(std::string("CLUSTER_NAME c1\n") + k.line + "\n"), CDB_CLI_BATCH);
        std::string errs = testing::internal::GetCapturedStderr();
        Debug::cliMode = false;
        // The message has the form path:line: not stored, so the line number is checked together
        // with the text.
        EXPECT_NE(errs.find(dir.file("in.cfg") + ":" + std::to_string(k.lineNo) + ": not stored"), std::string::npos)
            << errs;
        // Nothing of the bad value: no heartbeat, no setting, no timeout.
        EXPECT_NE(cdbtest::raw_value(db, "SELECT count(*) FROM heartbeats"), "1");
        // In SQL a NULL makes a whole concatenation NULL, so each column is turned into an empty
        // text first; any single stored value then shows up in the result.
        EXPECT_EQ(cdbtest::raw_value(db, "SELECT coalesce(poll_time, '') || coalesce(disc_hb_backoff, '') || "
                                         "coalesce(ip_device, '') || coalesce(fc_device, '') || "
                                         "coalesce(heartbeat_timeout, '') || coalesce(net_cipher, '') FROM global"),
                  "");
        EXPECT_EQ(cdbtest::raw_value(db, "SELECT coalesce(initimeout, '') || coalesce(runtimeout, '') FROM services"),
                  "");
    }
}

// The file keeps the rules the commands keep: a node name the daemon takes
// for a monitor, or a service instance whose monitor another pair already
// has, is refused with its line and named; nothing of it is stored.
TEST_F(qzmcdbConfigReader, InputRulesOfTheCommandsHoldForTheFile)
{
    struct Case {
        const char *text;
        // Counted with the CLUSTER_NAME line that the loop puts in front.
        int lineNo;
        const char *named;
    };
    const Case cases[] = {
        {"MACHINE %T1\n NET_4 %node2\n", 2, "'T1'"},
        {"MACHINE %node1\n NET_4 %TRUE\n", 3, "'TRUE'"},
        {"MACHINE %node1\n DISC %_NET_x \"/dev/sdb\":64:128\n", 3, "'_NET_x'"},
        {"SERVICE web 10.0.0.5 d\n SERVER %T7\n  IPDEVICE \"e0\"\n", 3, "'T7'"},
        {"SERVICE backup_web 10.0.0.6 d\n SERVER %db\n  IPDEVICE \"e0\"\nSERVICE web 10.0.0.5 d\n"
         " SERVER %db_backup\n  IPDEVICE \"e0\"\n",
         7, "_NET_db_backup_web"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        db = dir.file(std::string("rule") + std::to_string(&k - cases) + ".db");
        Debug::cliMode = true;
        Debug::useColour = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(read(std::string("CLUSTER_NAME c1\n") + k.text), CDB_CLI_BATCH);
        std::string errs = testing::internal::GetCapturedStderr();
        Debug::cliMode = false;
        EXPECT_NE(errs.find(k.named), std::string::npos) << errs;
        EXPECT_NE(errs.find(dir.file("in.cfg") + ":" + std::to_string(k.lineNo) + ": not stored"), std::string::npos)
            << errs;
        // Each case is checked against all the refused names, which spares the table a column;
        // names a case does not use cannot be found anyway.
        for (const char *name : {"T1", "TRUE", "_NET_x", "T7", "db_backup"}) {
            EXPECT_NE(cdbtest::raw_value(db, std::string("SELECT count(*) FROM heartbeats WHERE source_node = '") +
                                                 name + "' OR destination_node = '" + name + "'"),
                      "1");
            EXPECT_NE(cdbtest::raw_value(db, std::string("SELECT count(*) FROM vips WHERE server_name = '") + name + "'"),
                      "1");
        }
    }
}

// FCDEVICE_MONITOR with a 0 is a monitor the daemon runs without: stored as
// no monitor, and the file written back means the same to the daemon.
TEST_F(qzmcdbConfigReader, FibreChannelMonitorWithAZeroIsStoredOff)
{
    // The sample configuration with a probe value of 0 for the fibre channel monitor and ordinary
    // numbers elsewhere.
    Spelling s{"10,2,60", "2", "3,2", "3,0", "11", "512", "1024", "20", "8"};
    std::string text = spelt(s);
    std::string meant = daemon_reads(text);
    // Confirms that the daemon's parser reads "3,0" as both numbers 0, not as an interval of 3
    // with no probes.
    ASSERT_NE(meant.find("fcdev 0,0"), std::string::npos) << meant;
    EXPECT_EQ(read(text), 0);
    // The column stays without a value, so the 3 is not kept. The comparison below shows that the
    // parser still arrives at 0,0 from the file written back.
    EXPECT_EQ(cdbtest::raw_value(db, "SELECT coalesce(fc_device, '') FROM global"), "");
    std::ostringstream out;
    ASSERT_EQ(c.config_preview(out, db), 0);
    EXPECT_EQ(daemon_reads(out.str()), meant) << out.str();
}

// Configurations written by hand, as the daemon reads them: after file-to-db
// and config-make the daemon finds the same machines, addresses, netmasks
// and devices, or file-to-db refuses the line that it cannot keep.
TEST_F(qzmcdbConfigReader, HandWrittenConfigurationsMeanTheSameOrAreRefused)
{
    const std::string beats = "MACHINE node1\nNET node2\nMACHINE node2\nNET node1\n";
    const std::string service = "SERVICE web 10.195.0.100 / 24 \"web service\"\nINITIMEOUT 20\nRUNTIMEOUT 20\n";
    struct Case {
        const char *what;
        std::string text;
        int refusedLine;  // 0: must round-trip
        const char *kept = "";  // the heartbeats and addresses kept, when refused
    };
    const Case cases[] = {
        {"vip on device none", "MACHINE node1\nNET node2\nMACHINE node2\nNET node1\n" + service +
                                   "SERVER node1\nIPDEVICE none\nSERVER node2\nIPDEVICE none\n", 0},
        {"comments at line ends, tabs", "CLUSTER_NAME demo # the cluster\nPOLL_TIME 2\t# seconds\n"
                                        "MACHINE\tnode1 # first\n\tNET node2  # to the second\n"
                                        "MACHINE node2\nNET\tnode1\n" + service +
                                        "SERVER node1 # preferred\n\tIPDEVICE e0 # the LAN\nSERVER node2\nIPDEVICE e0\n",
         0},
        {"machine address", "MACHINE node1 10.195.0.1\nNET node2\nMACHINE node2\nNET node1\n", 1, "node2>node1|"},
        {"machine inet6 address", "MACHINE node1\nNET node2\nMACHINE node2 inet6 fd00::2\nNET node1\n", 3,
         "node1>node2|"},
        {"machine name refused", "MACHINE node1\nNET node2\nMACHINE T1\nNET node3\nMACHINE node2\nNET node1\n", 3,
         "node1>node2 node2>node1|"},
        {"netmasks in hex", beats + "SERVICE web 10.195.0.100 / 0x18 d\nSERVER node1\nEXTRA_IPDEVICE e1\n"
                            "IPDEV_ADDRESS_4 10.195.1.5 / 0x10\nIPDEVICE e0\nSERVER node2\nIPDEVICE e0\n", 0},
        {"netmask out of range", beats + "SERVICE web 10.195.0.100 / -1 d\nSERVER node1\nIPDEVICE e0\n", 5,
         "node1>node2 node2>node1|"},
        {"extra netmask out of range", beats + "SERVICE web 10.195.0.100 d\nSERVER node1\nEXTRA_IPDEVICE e1\n"
                                       "IPDEV_ADDRESS_4 10.195.1.5 / 33\nIPDEVICE e0\n", 8,
         "node1>node2 node2>node1|10.195.0.100/"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The daemon's view is needed only for texts that have to survive; for the others the
        // refusal itself is the expected outcome.
        std::string meant = k.refusedLine != 0 ? "" : daemon_reads(k.text, true);
        // For a refused case both sides are 0 and the check passes. Otherwise rfind gives 0 only
        // if the text begins with "errors 0 ".
        EXPECT_EQ(k.refusedLine != 0 ? 0u : meant.rfind("errors 0 ", 0), 0u) << meant;
        db = dir.file(std::string("hw") + std::to_string(&k - cases) + ".db");
        Debug::cliMode = true;
        Debug::useColour = false;
        testing::internal::CaptureStderr();
        int rc = read(k.text);
        std::string errs = testing::internal::GetCapturedStderr();
        Debug::cliMode = false;
        if (k.refusedLine != 0) {
            EXPECT_EQ(rc, CDB_CLI_BATCH);
            EXPECT_NE(errs.find(dir.file("in.cfg") + ":" + std::to_string(k.refusedLine) + ": not stored"),
                      std::string::npos)
                << errs;
            // The heartbeats under it land on no other machine.
            bool vips = cdbtest::raw_value(db, "SELECT count(*) FROM sqlite_master WHERE name = 'vips'") == "1";
            // The inner query sorts the rows so that the joined text does not depend on the order
            // in which they were stored.
            EXPECT_EQ(cdbtest::raw_value(db, "SELECT group_concat(source_node || '>' || destination_node, ' ') FROM "
                                             "(SELECT * FROM heartbeats ORDER BY 2, 3)") +
                          "|" +
                          (vips ? cdbtest::raw_value(db, "SELECT group_concat(vip || '/' || coalesce(netmask, ''), ' ') "
                                                         "FROM vips")
                                : ""),
                      k.kept);
            // A refused configuration is not written back, as it no longer says what the original
            // said.
            continue;
        }
        EXPECT_EQ(rc, 0) << errs;
        // The form that keeps the primary address on the SERVICE line
        // (config-make -y).
        std::ostringstream out;
        // A failed write is reported and the case left at once, so partial output is not compared
        // and the remaining cases still run.
        if (c.config_preview(out, db, false, true) != 0) {
            ADD_FAILURE() << "config-make refused what file-to-db stored";
            continue;
        }
        // Names are included here, so a changed address, netmask or device fails the comparison as
        // well as a changed number.
        EXPECT_EQ(daemon_reads(out.str(), true), meant) << out.str();
    }
}
