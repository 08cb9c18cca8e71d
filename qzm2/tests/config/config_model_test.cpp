// What a parse builds: global settings and their derived values, machines
// and heartbeat ids, services and instances, monitor expressions, the status
// pool, limits, and the bootstrap configuration.
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include "config_check_mode.h"
#include "config_read.h"
#include "config_test_util.h"
#include "heartbeat.h"
#include "qzmlib/crc16.h"

namespace {

// One row of the table below: configuration lines to parse, and a callback that inspects the
// global config afterwards. The callbacks capture nothing, so a row depends on nothing but what
// its own parse left behind.
struct setting_case {
    const char *lines;
    std::function<void()> check;
};

// The rows share one global config, so a row also relies on the parse putting back the defaults
// that an earlier row changed.
TEST(config_globals, SettingsAndDerivedValues)
{
    // Several rows expect a converted value. EVENT_Q 1001 becomes 1004, the next multiple of four;
    // SCRIPT_TRIES 0x1F is read as hexadecimal 31; a leading % is dropped from a name, so %1st
    // gives 1st. For NETBEAT_SOURCE_PORT the sign carries REOPEN: 7000 stays 7000, REOPEN 7000 is
    // stored as -7000, and REOPEN 0 as -1, since zero has no sign to carry it.
    const std::vector<setting_case> cases = {
        {"", [] {
             // With no setting given, both timeouts follow from the poll time of 2: 5 x 2 + 1 = 11
             // for heartbeats and 2 + 1 = 3 as the least service timeout.
             EXPECT_EQ(config.poll_time, 2);
             EXPECT_EQ(config.heartbeat_timeout, 11);
             EXPECT_EQ(config.min_service_timeout, 3);
             EXPECT_EQ(config.eventq_size, 8192u);
             EXPECT_EQ(config.max_script_tries, 10);
             EXPECT_EQ(config.syslog_facility, LOG_LOCAL0);
             EXPECT_TRUE(config.hourlog);
             EXPECT_EQ(config.serial_number, -1);
         }},
        {"POLL_TIME 3\n", [] {
             // The same derivation from a poll time of 3: 5 x 3 + 1 = 16 and 3 + 1 = 4. A change
             // to either formula has to be carried into these rows.
             EXPECT_EQ(config.heartbeat_timeout, 16);
             EXPECT_EQ(config.min_service_timeout, 4);
         }},
        // The derived timeout never drops below 5... and a given one below 1 is 1.
        {"POLL_TIME 1\n", [] { EXPECT_EQ(config.heartbeat_timeout, 6); }},
        {"HEARTBEAT_TIMEOUT 0\n", [] { EXPECT_EQ(config.heartbeat_timeout, 1); }},
        {"HEARTBEAT_TIMEOUT 40\nPOLL_TIME 5\n", [] { EXPECT_EQ(config.heartbeat_timeout, 40); }},
        {"EVENT_Q 1001\n", [] { EXPECT_EQ(config.eventq_size, 1004u); }},
        {"SCRIPT_TRIES 0x1F\n", [] { EXPECT_EQ(config.max_script_tries, 31); }},
        {"SCRIPT_TRIES 31\n", [] { EXPECT_EQ(config.max_script_tries, 31); }},
        {"SCRIPT_TIMEOUT 0\n", [] { EXPECT_EQ(config.script_timeout, 0); }},
        {"SYSLOG_FACILITY local3\n", [] { EXPECT_EQ(config.syslog_facility, LOG_LOCAL3); }},
        {"SYSLOG_FACILITY LOG_LOCAL3\n", [] { EXPECT_EQ(config.syslog_facility, LOG_LOCAL3); }},
        {"SYSLOG_FACILITY log_Local3\n", [] { EXPECT_EQ(config.syslog_facility, LOG_LOCAL3); }},
        {"HOURLY_LOGGING No\n", [] { EXPECT_FALSE(config.hourlog); }},
        {"SERIALNUM 12345\n", [] { EXPECT_EQ(config.serial_number, 12345); }},
        {"CLUSTER_DESCRIPTION \"two words\"\nCLUSTER_IDENT id.one\n", [] {
             // Both settings are optionals; value_or turns a missing one into an empty string, so
             // the comparison fails cleanly instead of reading an empty optional.
             EXPECT_EQ(config.clusterdesc.value_or(""), "two words");
             EXPECT_EQ(config.clusterident.value_or(""), "id.one");
         }},
        {"CLUSTER_NAME %1st\n", [] { EXPECT_EQ(config.clustername, "1st"); }},
        {"NETBEAT_SOURCE_PORT 1195\n", [] { EXPECT_EQ(config.netbeat_source_port, 0); }},
        {"NETBEAT_SOURCE_PORT REOPEN 0\n", [] { EXPECT_EQ(config.netbeat_source_port, -1); }},
        {"NETBEAT_SOURCE_PORT REOPEN 7000\n", [] { EXPECT_EQ(config.netbeat_source_port, -7000); }},
        {"NETBEAT_SOURCE_PORT 7000\n", [] { EXPECT_EQ(config.netbeat_source_port, 7000); }},
        {"IPDEVICE_MONITOR 3\nIPDEVICE_MONITOR 3,3\n", [] {
             // The setting may appear twice in a file. The checks see what both lines leave: 3
             // probes in either direction, and the interface flag test off because neither line
             // says IFUP.
             EXPECT_EQ(config.netif_down_probes, 3);
             EXPECT_EQ(config.netif_up_probes, 3);
             EXPECT_FALSE(config.netmon_check_IFF_UP);
         }},
        {"IPDEVICE_MONITOR IFUP 2,4\n", [] {
             // Two different numbers pin the order of the pair: the count for going down comes
             // first, the one for coming up second.
             EXPECT_EQ(config.netif_down_probes, 2);
             EXPECT_EQ(config.netif_up_probes, 4);
             EXPECT_TRUE(config.netmon_check_IFF_UP);
         }},
        {"FCDEVICE_MONITOR 5,0\n", [] {
             // A probe count of zero switches the monitor off altogether: the interval of 5 is
             // dropped to 0 as well, and no monitor variable is created that an expression could
             // refer to.
             EXPECT_EQ(config.fcmon_interval, 0);
             EXPECT_EQ(config.fcmon_probes, 0);
             EXPECT_EQ(find_monitor_symbol("_FCDEV_MONITOR"), nullptr);
         }},
        {"FCDEVICE_MONITOR 5,3\n", [] {
             EXPECT_EQ(config.fcmon_interval, 5);
             EXPECT_EQ(config.fcmon_probes, 3);
             EXPECT_NE(find_monitor_symbol("_FCDEV_MONITOR"), nullptr);
         }},
        {"RESTRICT_NETWORK_PROTOCOL inet6\n", [] { EXPECT_EQ(config.network_protocols, AF_INET6); }},
        {"NET_CIPHER 1\n", [] { EXPECT_EQ(config.net_cipher, 1); }},
        {"UI_HINT color = blue\nUI_HINT size = 0x10\n", [] {
             // Options are kept as name=value strings in file order. The blanks around the equals
             // sign go, and a number is rewritten in decimal, so 0x10 is stored as 16.
             EXPECT_EQ(config.cluster_options, (std::vector<std::string>{"color=blue", "size=16"}));
         }},
        {"PRIORITY -7\nREALTIME -1\nNETBEAT_TRANSMITS 5\n", [] {
             // The global lines are read back from the first machine, which takes them as its
             // defaults. PRIORITY loses its sign (-7 gives 7) while REALTIME keeps it. A failing
             // ASSERT here leaves just this lambda, and the loop goes on with the next row.
             ASSERT_FALSE(config.machines.empty());
             EXPECT_EQ(config.machines[0]->priority, 7);
             EXPECT_EQ(config.machines[0]->realtime, -1);
             EXPECT_EQ(config.machines[0]->netbeats, 5);
         }},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(c.lines);
        // The parse has to come before the check, which takes no argument and reads the global
        // config. EXPECT rather than ASSERT on the result lets the remaining rows run after a
        // failure.
        parse_outcome outcome = parse_text(two_machines(c.lines));
        EXPECT_EQ(outcome.result, 0) << outcome.messages;
        c.check();
    }
}

TEST(config_globals, RelayMonitorsAreNumberedInFileOrder)
{
    // Set before the parse because r2 is given without a port and must pick up this default.
    config.default_udp_port = 1195;
    parse_outcome outcome = parse_text(two_machines("RELAY_MONITOR r1 10.1.1.1:2000\nRELAY_MONITOR r2 INET4 10.1.1.2\n"));
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    ASSERT_EQ(config.relay_monitor_count, 2u);
    // The list is built by putting new entries in front, so its head is the monitor read last. The
    // index still counts in file order: r1 is 0 and r2, at the head, is 1.
    Relay_monitor *newest = config.relay_monitor_list;
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->name, "r2");
    EXPECT_EQ(newest->index, 1u);
    EXPECT_EQ(newest->port, 1195);
    ASSERT_NE(newest->next, nullptr);
    EXPECT_EQ(newest->next->name, "r1");
    EXPECT_EQ(newest->next->port, 2000);
    EXPECT_EQ(newest->next->address_string, "10.1.1.1");
    // A relay monitor's name also enters the symbol table, which is what lets a monitor expression
    // use it.
    EXPECT_NE(find_monitor_symbol("r1"), nullptr);
}

TEST(config_globals, UnnamedClusterTakesTheFileCrc)
{
    // Kept in a variable because the checksum below must run over exactly the bytes that were
    // parsed. The text has no CLUSTER_NAME line, which is what triggers the generated name.
    std::string text = two_machines();
    parse_outcome outcome = parse_text(text);
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    crc16 crc;
    crc.block(text.data(), text.size());
    char expected[40];
    // The checksum is padded to four hexadecimal digits, so a value of 0xa3 would end the name in
    // 00a3. Sixteen characters of prefix, four digits and the terminator fit well within the
    // buffer.
    snprintf(expected, sizeof expected, "Unnamed_cluster_%04x", crc.value());
    EXPECT_EQ(config.config_file_crc, crc.value());
    EXPECT_EQ(config.clustername, expected);
    EXPECT_EQ(config.config_file_digest_length, 20);
}

TEST(config_machines, HeartbeatIdsRunPerMachineNetThenDiscThenSerial)
{
    // Section A puts its disc line between two network lines, so that numbering by type and
    // numbering by file position give different results. B likewise names its serial line before
    // its network line.
    const std::string text =
        "MACHINE A 10.0.0.1\n"
        "NET B\n"
        "DISC B /dev/d0:0:8\n"
        "NET C 10.0.0.3:7000\n"
        "MACHINE B 10.0.0.2\n"
        "SERIAL A /dev/term/a\n"
        "NET A\n"
        "MACHINE C 10.0.0.3\n";
    parse_outcome outcome = parse_text(text, "A", true);
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    ASSERT_EQ(config.heartbeat.size(), 5u);
    struct expected_link {
        const char *type, *from, *to;
    };
    // The index in this table is the expected id. A's links to B and C take 0 and 1 although the
    // disc line stands between them, the disc link takes 2, and B goes on with 3 for the network
    // and 4 for the serial line.
    const expected_link links[] = {
        {"net", "A", "B"}, {"net", "A", "C"}, {"disc", "A", "B"}, {"net", "B", "A"}, {"serial", "B", "A"}};
    for (int id = 0; id < 5; id++) {
        SCOPED_TRACE(id);
        heartbeat *beat = config.heartbeat[id];
        // The id doubles as the position in config.heartbeat, so code holding an id can index the
        // vector directly.
        EXPECT_EQ(beat->id, id);
        EXPECT_STREQ(beat->hb_type_name(), links[id].type);
        EXPECT_EQ(beat->source_machine()->name, links[id].from);
        EXPECT_EQ(beat->remote_name, links[id].to);
    }
    // Links that end here get a status block, the others none; a network
    // link without a destination takes its peer's address.
    EXPECT_EQ(config.incoming_net_heartbeats, 1);
    EXPECT_EQ(config.incoming_serial_heartbeats, 1);
    // Seen from A, link 3 runs from B to A and is received here, so it has a status block; link 0
    // starts at A and has none.
    EXPECT_NE(config.heartbeat[3]->status, nullptr);
    EXPECT_EQ(config.heartbeat[0]->status, nullptr);
    // B's address is known only once its MACHINE line has been read, four lines after the NET line
    // that needs it, so the destination is filled in later than the line itself. The casts here
    // rest on the type order checked in the loop above.
    EXPECT_EQ(static_cast<net_heartbeat *>(config.heartbeat[0])->remote_netname, "10.0.0.2");
    // The socket address holds the port in network byte order, hence the conversion before
    // comparing.
    EXPECT_EQ(ntohs(static_cast<net_heartbeat *>(config.heartbeat[1])->sin.sin_port), 7000);
    // Receive buffers belong to the serial lines this machine opens: its own.
    EXPECT_EQ(static_cast<serial_heartbeat *>(config.heartbeat[4])->read_buff, nullptr);
    EXPECT_EQ(config.machine->state(), up);
}

// A backoff triple applies to the disc lines that follow it. Inside a machine section it replaces
// the global triple for the rest of that section, without touching links already read.
TEST(config_machines, DiscHeartbeatFormsAndBackoff)
{
    const std::string text =
        "DISC_HB_BACKOFF 10,2,100\n"
        "MACHINE node1 10.0.0.1\n"
        "DISC node2 /dev/a:0:16:32 TAG web\n"
        "DISC_HB_BACKOFF 20,3,200\n"
        "DISC node2 /dev/a:0,/dev/b:8\n"
        "DISC node2 \"/dev/c d\":0,:8 SERVICE web : \"x\"\n"
        "MACHINE node2 10.0.0.2\n"
        "DISC node1 /dev/a:16:0\n";
    parse_outcome outcome = parse_text(text);
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    // A reference into the parsed model, valid until the next parse replaces that model; this test
    // parses once.
    const std::vector<disc_heartbeat *> &local = config.machines[0]->disc_beat;
    ASSERT_EQ(local.size(), 3u);
    // This link was read before the section's own DISC_HB_BACKOFF line, so it keeps 10 from the
    // global triple, while the next link has 3 from 20,3,200.
    EXPECT_EQ(local[0]->io_backoff[0], 10);
    // In the form path:0:16:32 the last number is the write check block.
    EXPECT_EQ(local[0]->disc_write_check_block, 32);
    EXPECT_EQ(local[1]->io_backoff[1], 3);
    EXPECT_EQ(local[1]->dsk_w, "/dev/b");
    // The third form gives no path after the comma (\":8\" alone), so writing uses the same device
    // as reading. The quotes allow the blank in the path and are not part of the stored name.
    EXPECT_EQ(local[2]->dsk_w, "/dev/c d");
    EXPECT_EQ(local[2]->source_id_string, "/dev/c d:0");
    // The next section starts again from the global triple.
    EXPECT_EQ(config.machines[1]->disc_beat[0]->io_backoff[0], 10);
}

// The configuration check refuses a block number whose area does not end
// within the largest file offset (block x 512 would wrap); the largest one
// that does is taken.
TEST(config_machines, DiscHeartbeatBlockNumbersMustHaveAByteOffset)
{
    // Block 2^54 - 9 starts 4608 bytes below 2^63 and block 2^54 - 8 starts 4096 bytes below it.
    // An area of eight 512-byte blocks therefore ends at 2^63 - 512 in the first case, which fits
    // a signed 64-bit offset, and at 2^63 in the second, which is one byte too far. Both the read
    // and the write position are tried, and the single-path form as well.
    struct {
        const char *line;
        bool taken;
    } cases[] = {
        {"DISC node2 /dev/a:0,/dev/b:18014398509481975\n", true},   // 2^54 - 9: ends at the largest offset
        {"DISC node2 /dev/a:18014398509481975,/dev/b:0\n", true},
        {"DISC node2 /dev/a:0,/dev/b:18014398509481976\n", false},  // 2^54 - 8
        {"DISC node2 /dev/a:0,/dev/b:18014398509481983\n", false},  // 2^54 - 1
        {"DISC node2 /dev/a:0,/dev/b:18014398509481984\n", false},  // 2^54
        {"DISC node2 /dev/a:0,/dev/b:36028797018963976\n", false},  // 2^55 + 8: wraps to byte 4096
        {"DISC node2 /dev/a:36028797018963976,/dev/b:0\n", false},
        {"DISC node2 /dev/a:36028797018963976:0:16\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The line under test lands in node1's section, and node2 is declared after it so that the
        // peer exists and the block number is the sole reason for a refusal.
        parse_outcome outcome = parse_text(std::string("MACHINE node1 10.0.0.1\n") + c.line +
                                           "MACHINE node2 10.0.0.2\n");
        EXPECT_EQ(outcome.result == 0, c.taken) << outcome.messages;
        if (!c.taken) {
            // A nonzero result alone could come from some other error, so the message is checked
            // too.
            EXPECT_NE(outcome.messages.find("Disc heartbeat block number out of range"), std::string::npos)
                << outcome.messages;
        }
    }
}

TEST(config_services, InstancesCopyTheServiceLevelLines)
{
    // Lines between SERVICE and the first SERVER are defaults for the instances; lines after a
    // SERVER belong to that instance. The two instances differ on purpose in SETENV, RESTRICTED,
    // MOUNT_POINT and RUNTIMEOUT to show which settings add to the defaults and which replace
    // them.
    const std::string text = two_machines() +
                             "SERVICE web 10.0.0.5 24\n"
                             "OPTION \"-v\"\n"
                             "SETENV A \"1\"\n"
                             "SETENV B \"2\"\n"
                             "MOUNT_POINT /pool/a\n"
                             "IPDEVICE e1000g0\n"
                             "INITIMEOUT 30\n"
                             "SERVER node1\n"
                             "SETENV C \"3\"\n"
                             "RESTRICTED\n"
                             "SERVER node2\n"
                             "MOUNT_POINT /pool/b\n"
                             "RUNTIMEOUT 1\n";
    parse_outcome outcome = parse_text(text);
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    ASSERT_EQ(config.service_count, 1);
    st_service *web = config.service[0];
    EXPECT_EQ(web->netmask.value_or(""), "255.255.255.0");
    EXPECT_EQ(web->description, "no description given");
    EXPECT_EQ(web->option_string.value_or(""), "-v");
    ASSERT_EQ(web->instances.size(), 2u);
    st_instance *first = web->instances[0], *second = web->instances[1];
    // Environment settings accumulate: the service's A and B come first, then the instance's own
    // C, in file order.
    std::string pairs;
    for (name_value_pair *pair = first->setenv; pair != nullptr; pair = pair->next())
        pairs += std::string(pair->name()) + "=" + pair->value() + ";";
    EXPECT_EQ(pairs, "A=1;B=2;C=3;");
    EXPECT_TRUE(first->manual_only);
    EXPECT_FALSE(second->manual_only);
    ASSERT_EQ(first->mountpoints.size(), 1u);
    EXPECT_EQ(first->mountpoints[0]->mount_directory, "/pool/a");
    // A mount point given in the instance replaces the inherited one instead of joining it: one
    // entry remains, /pool/b.
    ASSERT_EQ(second->mountpoints.size(), 1u);
    EXPECT_EQ(second->mountpoints[0]->mount_directory, "/pool/b");
    EXPECT_EQ(first->initimeout, 30);
    // The requested timeout of 1 lies below the least one allowed, which is derived from the poll
    // time, so it is raised to that minimum.
    EXPECT_EQ(second->runtimeout, config.min_service_timeout);
    EXPECT_EQ(first->status.inumber(), 0u);
    EXPECT_EQ(second->status.inumber(), 1u);
    // Pointer equality matters here: the service, its local_instance and the machine's own list
    // refer to one shared instance, so a state change through one is seen through the others.
    EXPECT_EQ(web->local_instance, first);
    EXPECT_EQ(config.machine->instances[0], first);
}

TEST(config_services, AddressForms)
{
    struct address_case {
        const char *line;
        const char *floatname;
        const char *netmask;  // null: none
        const char *description;
    };
    const address_case cases[] = {
        {"SERVICE web 10.0.0.5 24", "10.0.0.5", "255.255.255.0", "no description given"},
        {"SERVICE web 10.0.0.5 / 0 d", "10.0.0.5", "0.0.0.0", "d"},
        {"SERVICE web 10.0.0.5 255.255.0.0", "10.0.0.5", "255.255.0.0", "no description given"},
        {"SERVICE web 10.0.0.5/24 web-service", "10.0.0.5/24", nullptr, "web-service"},
        {"SERVICE web INET6 fe80::5 / 64 \"v6 web\"", "fe80::5", "64", "v6 web"},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.line);
        parse_outcome outcome = parse_text(two_machines() + c.line + "\nIPDEVICE none\nSERVER node1\n");
        ASSERT_EQ(outcome.result, 0) << outcome.messages;
        st_service *web = config.service[0];
        EXPECT_EQ(web->floatname, c.floatname);
        EXPECT_EQ(web->netmask.has_value(), c.netmask != nullptr);
        if (c.netmask != nullptr) {
            EXPECT_EQ(*web->netmask, c.netmask);
        }
        EXPECT_EQ(web->description, c.description);
    }
}

// Turns an expression into text by walking its node list in evaluation order. A blank follows each
// token, so expected strings end in one. The expression must not be null: callers test for that
// first.
std::string postfix(Monitor_expression *expression)
{
    std::string text;
    for (Monitor_expression_node *node = expression->first; node != nullptr; node = node->next) {
        // Value and operator are tested separately, so a node that carries both prints its value
        // before the operator.
        if (node->value != nullptr)
            text += node->value->name + " ";
        if (node->oper != exp_no_op)
            text += std::string(expression_operator_name(node->oper)) + " ";
    }
    return text;
}

TEST(config_services, MonitorExpressionsArePostfix)
{
    struct expression_case {
        const char *expression, *postfix;
    };
    // AND and OR have equal rank and group from the left: T1 OR T2 AND T3 means (T1 OR T2) AND T3.
    // NOT takes just the operand or parenthesis next to it, as in the first and third rows. EOR is
    // another spelling of XOR and prints as XOR.
    const expression_case cases[] = {
        {"T1 AND NOT (T2 OR T3)", "T1 T2 T3 OR NOT AND "},
        {"T1 OR T2 AND T3", "T1 T2 OR T3 AND "},
        {"NOT T1 AND T2", "T1 NOT T2 AND "},
        {"T1 XOR node1 EOR TRUE", "T1 node1 XOR TRUE XOR "},
        {"((FALSE))", "FALSE "},
    };
    for (const expression_case &c : cases) {
        SCOPED_TRACE(c.expression);
        // The three devices define T1 to T3 ahead of the START_MONITOR line that uses them.
        // Machine names such as node1 and the constants TRUE and FALSE need no such definition.
        parse_outcome outcome = parse_text(two_machines() +
                                           "SERVICE web 10.0.0.5\n"
                                           "SERVER node1\n"
                                           "IPDEVICE e0 MONITOR_TAG T1\n"
                                           "EXTRA_IPDEVICE e1 MONITOR_TAG T2\n"
                                           "EXTRA_IPDEVICE e2 MONITOR_TAG T3\n"
                                           "START_MONITOR " + c.expression + "\n");
        ASSERT_EQ(outcome.result, 0) << outcome.messages;
        st_instance *instance = config.service[0]->instances[0];
        ASSERT_NE(instance->start_monitor_exp, nullptr);
        EXPECT_EQ(postfix(instance->start_monitor_exp), c.postfix);
        EXPECT_EQ(instance->run_monitor_exp, nullptr);
    }
}

TEST(config_services, DefaultStartMonitors)
{
    struct default_case {
        const char *globals, *server_lines, *host, *postfix;
    };
    // The generated name joins the serving machine and the service, as in _NET_node2_web, so it is
    // the same on whichever host parses the file. When fibre channel monitoring is on, its
    // variable is joined to the network one with AND, or stands alone if the service has no
    // device.
    const default_case cases[] = {
        // A generated variable per device, whichever machine serves it.
        {"", "IPDEVICE e1000g0\n", "node1", "_NET_node2_web "},
        {"", "IPDEVICE e1000g0 MONITOR_TAG T1\n", "node9", "_NET_node2_web "},
        // A local instance's tag is its device's variable.
        {"", "IPDEVICE e1000g0 MONITOR_TAG T1\n", "node2", "T1 "},
        {"", "IPDEVICE none\n", "node1", ""},
        {"FCDEVICE_MONITOR 5,3\n", "IPDEVICE none\n", "node1", "_FCDEV_MONITOR "},
        {"FCDEVICE_MONITOR 5,3\n", "IPDEVICE e0\n", "node1", "_NET_node2_web _FCDEV_MONITOR AND "},
    };
    for (const default_case &c : cases) {
        SCOPED_TRACE(c.server_lines);
        // The service runs on node2 in each row, so the host passed last decides whether the
        // instance is local and its tag is used.
        parse_outcome outcome =
            parse_text(two_machines(c.globals) + "SERVICE web 10.0.0.5\nSERVER node2\n" + c.server_lines, c.host);
        ASSERT_EQ(outcome.result, 0) << outcome.messages;
        // With neither a device nor a fibre channel monitor there is no expression at all; the
        // null is compared as an empty string because postfix would follow it.
        Monitor_expression *start = config.service[0]->instances[0]->start_monitor_exp;
        EXPECT_EQ(start == nullptr ? std::string() : postfix(start), c.postfix);
    }
}

TEST(config_services, LocalTaggedDevicesGoUnderTheInterfaceMonitor)
{
    parse_outcome outcome = parse_text(two_machines() +
                                       "SERVICE web 10.0.0.5\n"
                                       "SERVER node1\n"
                                       "IPDEVICE e0 MONITOR_TAG T1\n"
                                       "EXTRA_IPDEVICE e1 MONITOR_TAG T2\n"
                                       "IPDEV_ADDRESS 10.0.1.1 / 24\n"
                                       "IPDEV_ADDRESS_6 fe80::1 / 64\n"
                                       "SERVER node2\n"
                                       "IPDEVICE e0\n");
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    std::vector<std::string> monitored;
    for (auto *entry = config.local_monitored_interfaces; entry != nullptr; entry = entry->next())
        monitored.push_back(std::string(entry->ifname()) + "/" + entry->symtab_node()->name);
    // The list is in reverse file order, newest first. Node2's e0 adds no entry, as that instance
    // is not local and its device has no tag.
    EXPECT_EQ(monitored, (std::vector<std::string>{"e1/T2", "e0/T1"}));
    // The address lines attach to the device line before them, here e1, so they are found under
    // the extra device and not under e0.
    extra_interface *extra = config.service[0]->instances[0]->extra_ip_devices;
    ASSERT_NE(extra, nullptr);
    ASSERT_NE(extra->address_list, nullptr);
    EXPECT_EQ(extra->address_list->address, "10.0.1.1");
    EXPECT_EQ(extra->address_list->netmask.value_or(""), "255.255.255.0");
    // Unlike the interface list, addresses keep file order: the IPv4 one first, then the IPv6 one
    // with type 6.
    ASSERT_NE(extra->address_list->next_link, nullptr);
    EXPECT_EQ(extra->address_list->next_link->address_type, 6);
}

TEST(config_services, RequiresLinksLocalInstances)
{
    // Parsed as node2, where db has no instance. The requirement is then dropped with a message,
    // the parse still succeeds, and no link is recorded.
    parse_outcome outcome = parse_text(two_machines() +
                                       "SERVICE db 10.0.0.6\nIPDEVICE e0\nSERVER node1\n"
                                       "SERVICE app 10.0.0.7\nIPDEVICE e0\nSERVER node1\nREQUIRES db\n"
                                       "SERVER node2\nREQUIRES db\n"
                                       "SERVICE web 10.0.0.8\nIPDEVICE e0\nSERVER node2\nREQUIRES db\n",
                                       "node2");
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    EXPECT_NE(outcome.messages.find("Ignoring \"REQUIRES db\" for service app, db can never run on node2 \n"),
              std::string::npos)
        << outcome.messages;
    EXPECT_FALSE(config.requires_used);

    // The same kind of requirement parsed as node1, where both services have an instance. This
    // parse replaces the earlier model, so pointers are fetched from config after it.
    outcome = parse_text(two_machines() +
                         "SERVICE db 10.0.0.6\nIPDEVICE e0\nSERVER node1\n"
                         "SERVICE app 10.0.0.7\nIPDEVICE e0\nSERVER node1\nREQUIRES db\n");
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    st_instance *db = config.service[0]->local_instance, *app = config.service[1]->local_instance;
    ASSERT_NE(db, nullptr);
    ASSERT_NE(app, nullptr);
    // The link is kept in both directions, so starting app can look up what it needs and stopping
    // db can look up what depends on it.
    EXPECT_EQ(app->inst_requires, std::vector<st_instance *>{db});
    EXPECT_EQ(db->required_by, std::vector<st_instance *>{app});
    EXPECT_TRUE(config.requires_used);
}

TEST(config_pool, LocalInstancesLiveInTheStatusPool)
{
    // Node2 is listed first under the service, so the local instance is the second one and
    // instances[0] is a remote one to compare against.
    parse_outcome outcome = parse_text(
        "MACHINE node1 10.0.0.1\nNET node2\nDISC node2 /dev/a:0:8\nMACHINE node2 10.0.0.2\nNET node1\n"
        "SERVICE web 10.0.0.5\nIPDEVICE e0\nSERVER node2\nSERVER node1\n");
    ASSERT_EQ(outcome.result, 0) << outcome.messages;
    EXPECT_EQ(config.local_status_mem.pool_size, 33984u);
    const unsigned char *start = config.local_status_mem.pool_start;
    // Viewed as bytes so that the address can be compared with the bounds of the pool.
    const unsigned char *local = reinterpret_cast<const unsigned char *>(config.service[0]->local_instance);
    ASSERT_NE(local, nullptr);
    EXPECT_GE(local, start);
    EXPECT_LT(local, start + config.local_status_mem.pool_size);
    // The pool is raw memory cut into differently sized pieces, so the offset of an instance has
    // to respect the alignment of its type.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(local) % alignof(st_instance), 0u);
    EXPECT_EQ(reinterpret_cast<const volatile unsigned char *>(config.fcmon_state), start);
    const unsigned char *remote = reinterpret_cast<const unsigned char *>(config.service[0]->instances[0]);
    // Remote instances must lie outside the pool, on either side of it.
    EXPECT_TRUE(remote < start || remote >= start + config.local_status_mem.pool_size);
}

TEST(config_limits, RefusedAtTheLineThatExceedsThem)
{
    std::string services;
    for (int i = 1; i <= 65; i++)
        services += "SERVICE s" + std::to_string(i) + " 10.0.0.5\nIPDEVICE e0\nSERVER node1\n";
    // The leading newline in the expected message makes sure the file name and line number start a
    // line of their own.
    parse_outcome outcome = parse_text(two_machines() + services);
    EXPECT_EQ(outcome.result, 1);
    // The 65th SERVICE line is line 4 + 64 * 3 + 1.
    EXPECT_NE(outcome.messages.find("\nt.conf:197: Too many services: 65 configured, limit is 64.\n"),
              std::string::npos);
    // The refused service is not counted, so the total stays at the limit.
    EXPECT_EQ(config.service_count, 64);

    // 33 machines serving 64 services: the 2049th SERVER line is refused.
    std::string text;
    for (int m = 0; m < 33; m++)
        text += "MACHINE m" + std::to_string(m) + " 10.0.1." + std::to_string(m + 1) + "\n";
    // 33 x 64 makes 2112 instances, more than the limit. Services s0 to s61 use 62 x 33 = 2046 of
    // them, s62 adds m0 and m1 to reach 2048, and its next line, m2, is the one refused and named
    // in the message.
    for (int s = 0; s < 64; s++) {
        text += "SERVICE s" + std::to_string(s) + " 10.0.0.5\nIPDEVICE e0\n";
        for (int m = 0; m < 33; m++)
            text += "SERVER m" + std::to_string(m) + "\n";
    }
    outcome = parse_text(text, "m0");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_NE(outcome.messages.find("Too many service instances: 2049 configured, limit is 2048.: `m2'"),
              std::string::npos)
        << outcome.messages.substr(outcome.messages.size() > 400 ? outcome.messages.size() - 400 : 0);
    EXPECT_EQ(config.instance_count, 2048);
}

TEST(config_bootstrap, ForcedBootstrapIsOneLocalMachine)
{
    // There is no file to name the machine, so the host name must be in place before the call; it
    // becomes the name of the one machine and the name to resolve.
    config.hostname = "localhost";
    testing::internal::CaptureStderr();
    int result = force_bootstrap_config(0, nullptr, nullptr);
    // The capture ends before the first check, so that a failing one can print and no capture
    // stays open for a later test.
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0) << messages;
    EXPECT_TRUE(config.bootstrap_mode);
    ASSERT_NE(config.machine, nullptr);
    EXPECT_EQ(config.machine->name, "localhost");
    EXPECT_EQ(config.service_count, 0);
    EXPECT_EQ(config.heartbeat_count, 0u);
    EXPECT_NE(messages.find("Using MACHINE_BOOTSTRAP hostname localhost to resolve address"), std::string::npos);
}

TEST(config_read, CopyStreamGetsTheText)
{
    const std::string text = two_machines("CLUSTER_NAME c\n");
    // A writable array, since mkstemp puts the generated name in place of the X characters.
    char path[] = "/tmp/qzm2-config-copy-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    char *copied = nullptr;
    size_t copied_size = 0;
    FILE *copy = open_memstream(&copied, &copied_size);
    config.hostname = "node1";
    testing::internal::CaptureStderr();
    int result = read_config_file(path, 0, copy);
    testing::internal::GetCapturedStderr();
    // The stream must be closed before the copy is read: open_memstream sets the buffer pointer
    // and size on a flush or close. The buffer then belongs to the test, which frees it.
    fclose(copy);
    unlink(path);
    EXPECT_EQ(result, 0);
    // The copy carries one newline more than the file text.
    EXPECT_EQ(std::string(copied, copied_size), text + "\n");
    free(copied);
    // A file that cannot be opened gives -1, distinct from the 1 expected above for a text that is
    // refused.
    EXPECT_EQ(read_config_file("/nonexistent/config", 0, nullptr), -1);
}

}  // namespace

// The check writers of configuration files run on a text: the daemon's
// grammar and checks, without what only the machine that runs the daemon can
// answer (name look-ups, its own files), and without a word on stderr.
TEST(config_check_text, JudgesTheTextNotTheMachine)
{
    // Names under .invalid are reserved never to resolve, and the notifier path does not exist, so
    // this text passes only if neither is looked up.
    const std::string good = "CLUSTER_NAME c1\nEVENT_NOTIFY \"/no/such/notifier\"\n"
                             "MACHINE %nowhere-a.invalid\n NET_4 %nowhere-b.invalid\n"
                             "MACHINE %nowhere-b.invalid\n NET_4 %nowhere-a.invalid\n"
                             "SERVICE web 10.0.0.5 \"d\"\n SERVER %nowhere-a.invalid\n  IPDEVICE \"e0\"\n"
                             " SERVER %nowhere-b.invalid\n  IPDEVICE \"e0\"\n";
    std::string messages;
    EXPECT_EQ(config_check_text(good, "text", &messages), 0) << messages;
    EXPECT_EQ(messages.find("resolve"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("norlith"), std::string::npos) << messages;

    struct Case {
        const char *what, *text, *message;
    };
    // Messages start with the label given as second argument and a line number, as in text:2. The
    // address row shows that leaving out name look-ups does not excuse a bad numeric address: 300
    // exceeds an octet. %TRUE is read as a plain name and then collides with the built-in monitor
    // constant.
    const Case cases[] = {
        {"range", "CLUSTER_NAME c1\nPOLL_TIME 99\n", "text:2: Bad poll time, must be between 1 and 20."},
        {"syntax", "CLUSTER_NAME c1\nMACHINE %a\n SERIAL %b /dev/serial/by-path/pci-0000:00:16.3-serial\n",
         "text:3: syntax error"},
        {"numeric address that is none", "MACHINE %a 10.0.0.300\n", "Can't resolve host address for machine"},
        {"monitor names", "MACHINE %TRUE\n", "monitor name already in use"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GT(config_check_text(c.text, "text", &messages), 0);
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
    // The daemon's own check still looks for the notifier on this machine.
    EXPECT_TRUE(config_check_local_files);
}
