// The heartbeat and machine-name commands, with their listings and the
// bulk forms that link every pair of a node list.
#include "qzmdb/CDB_CLI.h"

#include <climits>
#include <functional>
#include <iostream>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Enums.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "cdb_cli_internal.h"
#include "cdb_log.h"

namespace qzmcdb {

namespace {

// Turns the heartbeat and machine-name commands into calls on qzmdb_heartbeats.
// run_heartbeat_command gathers words and switches, refuses mixtures that would be misread, checks
// the names an add would store, and only then branches on cmd_id. A list of nodes goes through a
// bulk method, which hands for_each_pair the operation to run on each two nodes. Listings signal a
// failed read only through the error kept in cdblog, so the node-based readers test it after each
// read and before they print the result.
const char *const LINK_TRACE = "CDB_CLI::cmd_line()[hg-id]";
// A row of a link listing must have exactly this many fields; print_linked_hb_list checks it
// before it indexes the row.
constexpr std::size_t LINKED_ROW_FIELDS = 6;

// One store operation on the pair (source, destination).
using PairOp = std::function<int(const std::string &, const std::string &)>;

// Every unordered pair once, in list order. A failed pair ends the pass of
// its source node; the first failure is what the command reports, so a
// later success cannot hide it.
int for_each_pair(const std::vector<std::string> &nodes, const PairOp &op)
{
    // For nodes A, B, C the calls are (A,B), (A,C), (B,C). If (A,B) fails, (A,C) is skipped but
    // (B,C) still runs, and the code of (A,B) is returned. Nothing is rolled back here, so pairs
    // that succeeded stay done. A list of fewer than two nodes makes no call and returns CDB_OK.
    int first = CDB_OK;
    for (std::size_t i = 0; i < nodes.size(); i++) {
        for (std::size_t j = i + 1; j < nodes.size(); j++) {
            int rc = op(nodes[i], nodes[j]);
            if (rc != CDB_OK) {
                // Keeps the earliest failure; a later one ends its own pass but does not replace
                // the code.
                if (first == CDB_OK)
                    first = rc;
                break;
            }
        }
    }
    return first;
}

}  // namespace

// An unknown type gives an empty list, which read_hbts_cli cannot tell from a node without
// heartbeats.
std::vector<std::string> CDB_CLI::get_hbt_read_list(std::string dbName, int type, std::string srcNode)
{
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    switch (type) {
    case HBT_NET: return h.get_net_config_lines(dbName, srcNode);
    case HBT_SERIAL: return h.get_serial_config_lines(dbName, srcNode);
    case HBT_DISC: return h.get_disc_config_lines(dbName, srcNode);
    default: return {};
    }
}

// An empty srcNode means every node in the database; a given one is used as it stands, without a
// check that it exists. The result is CDB_OK once any node has printed a line, and CDB_CLI_EMPTY
// when none did.
int CDB_CLI::read_hbts_cli(std::string dbName, int type, std::string srcNode)
{
    std::vector<std::string> nodes{srcNode};
    if (srcNode.empty())
        nodes = qzmdb_heartbeats.get_nodes_list(dbName, false);
    // An empty node list may also come from a failed read, so the recorded error decides. Within
    // this branch read_outcome logs and returns that error; its argument would be returned only if
    // there were no read failure.
    if (SQLiteDB::is_read_failure(cdblog.get_err()))
        return read_outcome(CDB_CLI_EMPTY);
    bool printed = false;
    for (const std::string &node : nodes) {
        std::vector<std::string> lines = get_hbt_read_list(dbName, type, node);
        // A failed read is no node without heartbeats.
        if (SQLiteDB::is_read_failure(cdblog.get_err()))
            return read_outcome(CDB_CLI_EMPTY);
        show_vec(lines, "");
        printed = printed || !lines.empty();
    }
    return printed ? CDB_OK : CDB_CLI_EMPTY;
}

// Prints a block for the given node, or for every node when srcNode is empty. Unlike
// read_hbts_cli, it treats finding nothing as an answer: the node gets its "Found 0" line and the
// result is CDB_OK.
int CDB_CLI::print_formatted_hb_list(std::string dbName, std::string kind, std::string srcNode)
{
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    std::vector<std::string> nodes{srcNode};
    if (srcNode.empty())
        nodes = h.get_nodes_list(dbName, false);
    if (SQLiteDB::is_read_failure(cdblog.get_err()))
        return read_outcome(CDB_OK);
    for (const std::string &node : nodes) {
        std::vector<std::vector<std::string>> rows;
        if (kind == "NET")
            rows = h.list_net_heartbeats(dbName, node);
        else if (kind == "SERIAL")
            rows = h.list_serial_heartbeats(dbName, node);
        else if (kind == "DISC")
            rows = h.list_disc_heartbeats(dbName, node);
        // "Found 0" only for a node whose heartbeats could be read.
        if (SQLiteDB::is_read_failure(cdblog.get_err()))
            return read_outcome(CDB_OK);
        std::cout << "\n\nFound " << rows.size() << " " << lowerStr(kind) << " heartbeats on " << node << "\n";
        for (const std::vector<std::string> &row : rows) {
            std::cout << "\nSource: " << node << "\n";
            // The size of the row decides which fields may be read: two or more give destination
            // and path, five or more add the disc blocks and the service tag. A shorter row prints
            // its source alone, so no index runs past the end.
            if (row.size() > 1) {
                std::cout << "\tDestination\t: " << row[0] << "\n";
                std::cout << "\tVia Path\t: " << row[1] << "\n";
            }
            // The third field is an IP type only for network rows; in a disc row the same place
            // holds the read block, hence the test on kind as well as on size.
            if (kind == "NET" && row.size() >= 3)
                std::cout << "\tIP Type\t\t: " << row[2] << "\n";
            if (row.size() > 4) {
                std::cout << "\tRead Block\t: " << row[2] << "\n";
                std::cout << "\tWrite Block\t: " << row[3] << "\n";
                std::cout << "\tService Tag\t: " << row[4] << "\n";
            }
        }
    }
    std::cout.flush();
    return CDB_OK;
}

// Prints the heartbeats of one link, or of all links when id is empty. A database without links
// prints nothing and still returns CDB_OK.
int CDB_CLI::print_linked_hb_list(std::string dbName, std::string id)
{
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    // A given id narrows the listing to that link.
    std::vector<std::string> ids{id};
    if (id.empty())
        ids = h.list_heartbeat_link_ids(dbName);
    for (std::size_t k = 0; k < ids.size(); k++) {
        if (k > 0)
            std::cout << "\n - - - - - - - - - - - - - - - - - - - - -" << "\n";
        std::vector<std::vector<std::string>> rows = h.list_linked_heartbeats(dbName, ids[k]);
        std::cout << "\n  Found " << rows.size() << " heartbeat(s) for link ID " << ids[k] << "\n";
        int n = 0;
        for (const std::vector<std::string> &row : rows) {
            // A row of the wrong size stops the whole listing, with the earlier rows already
            // shown. The flush comes first so that those rows leave the stream buffer before the
            // error is logged.
            if (row.size() != LINKED_ROW_FIELDS) {
                std::cout.flush();
                log_error("CDB_CLI::print_linked_hb_list()", "Invalid heartbeat entry detected - expected " +
                                                                 std::to_string(LINKED_ROW_FIELDS) +
                                                                 " entries but found " + std::to_string(row.size()));
                return CDB_INVALIDTOKENS;
            }
            std::cout << "\n    [" << ++n << "]" << "\n";
            std::cout << "\tType\t\t: " << row[0] << "\n";
            std::cout << "\tSource\t\t: " << row[1] << "\n";
            std::cout << "\tDestination\t: " << row[2] << "\n";
            // An empty path or tag is shown as "-" to keep the line from looking cut off.
            std::cout << "\tPath\t\t: " << (row[3].empty() ? "-" : row[3]) << "\n";
            std::cout << "\tService Tag\t: " << (row[4].empty() ? "-" : row[4]) << "\n";
        }
    }
    if (!ids.empty())
        std::cout << "\n";
    std::cout.flush();
    return CDB_OK;
}

// Adds or removes the network heartbeats among all the nodes given. Each pair gets the same
// viaPath and id, and pairFlag selects the pair form of the store call over the single one. The
// lambda may capture by reference because for_each_pair finishes with it before this method
// returns.
int CDB_CLI::net_heartbeat_bulk_cmd(std::string dbName, bool remove, std::vector<std::string> nodes,
                                    std::string viaPath, std::string id)
{
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    bool ipv6 = inet6Flag != 0;
    bool pair = pairFlag != 0;
    return for_each_pair(nodes, [&](const std::string &a, const std::string &b) {
        if (remove)
            return pair ? h.delete_net_heartbeat_pair(dbName, a, b, viaPath, id)
                        : h.delete_net_heartbeat(dbName, a, b, viaPath, id);
        return pair ? h.create_net_heartbeat_pair_v2(dbName, a, b, ipv6, viaPath, id)
                    : h.create_net_heartbeat_v2(dbName, a, b, ipv6, viaPath, id);
    });
}

// Works as the network form does, with one serial device shared by every pair of nodes; the caller
// goes here only when the device was given by its switch.
int CDB_CLI::serial_heartbeat_bulk_cmd(std::string dbName, bool remove, std::vector<std::string> nodes,
                                       std::string device, std::string id)
{
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    bool pair = pairFlag != 0;
    return for_each_pair(nodes, [&](const std::string &a, const std::string &b) {
        if (remove)
            return pair ? h.delete_serial_heartbeat_pair(dbName, a, b, device, id)
                        : h.delete_serial_heartbeat(dbName, a, b, device, id);
        return pair ? h.create_serial_heartbeat_pair(dbName, a, b, device, id)
                    : h.create_serial_heartbeat(dbName, a, b, device, id);
    });
}

// The caller has already split the path, so every pair of nodes gets the same device, block
// numbers and tag, and a malformed path is refused before the first pair is touched.
int CDB_CLI::disc_heartbeat_bulk_cmd(std::string dbName, bool remove, std::vector<std::string> nodes,
                                     std::string devicePath, int readBlock, int writeBlock, std::string svcTag,
                                     std::string id)
{
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    bool pair = pairFlag != 0;
    return for_each_pair(nodes, [&](const std::string &a, const std::string &b) {
        if (remove)
            return pair ? h.delete_disc_heartbeat_pair(dbName, a, b, devicePath, readBlock, writeBlock, svcTag, id)
                        : h.delete_disc_heartbeat(dbName, a, b, devicePath, readBlock, writeBlock, svcTag, id);
        return pair ? h.create_disc_heartbeat_pair(dbName, a, b, devicePath, readBlock, writeBlock, svcTag, id)
                    : h.create_disc_heartbeat(dbName, a, b, devicePath, readBlock, writeBlock, svcTag, id);
    });
}

// Splits a disc path into its three parts: "/dev/sdb1:64:65" gives the device /dev/sdb1, read
// block 64 and write block 65. The outputs are filled one after another, so a bad write block
// leaves the first two already set; use them only when the result is 0.
int CDB_CLI::extract_disc_device_blocks(std::string arg, std::string &devicePath, int &readBlock, int &writeBlock)
{
    std::vector<std::string> fields = tokenize_disc_hb_path(arg);
    if (fields.size() < 3) {
        log_error("CDB_CLI::extract_disc_device_blocks()",
                  "Invalid path provided - expected syntax <device path>:<read block>:<write block>");
        return CDB_INVALIDTOKENS;
    }
    devicePath = fields[0];
    // Whole numbers only: "64x" is no block, and a block beyond an int
    // must not wrap to another one.
    if (int rc = cdb_cli_number(fields[1], 0, INT_MAX, "a disc block number", &readBlock))
        return rc;
    return cdb_cli_number(fields[2], 0, INT_MAX, "a disc block number", &writeBlock);
}

// The order of the steps matters: the refusals and the name checks come before the switch, so a
// command they turn down has not yet changed the database. Cases that need words test for them
// again, since the checks above let missing words pass.
int CDB_CLI::run_heartbeat_command()
{
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    const std::string &db = dbPathStr;
    // A missing word reads as an empty string, and the readers and listings take an empty source
    // to mean every node.
    const std::string src = arg(1), dst = arg(2);
    // A switch wins over the word in its place.
    const std::string via = !hbtDevicePath.empty() ? hbtDevicePath : arg(3);
    const std::string tag = !hbtTagOpt.empty() ? hbtTagOpt : arg(4);
    // Two nodes are the least that make a pair; with one, for_each_pair would do nothing and
    // report success.
    const bool bulk = nodeOptList.size() >= 2;
    const bool pair = pairFlag != 0;
    const bool withDevice = !hbtDevicePath.empty();
    // Used by the link commands, where the first word may stand in for the id switch. The add,
    // remove and lookup commands must not use it, because their first word is a source node; adds
    // and removes pass hbtIdOpt itself.
    std::string linkId = hbtIdOpt.empty() && has_arg(1) ? arg(1) : hbtIdOpt;

    // A list of nodes (-N) is the whole command: a node word beside it, or
    // a list of one, would be read as source, destination and via instead
    // (and the rest dropped). Without a list, words beyond the command's
    // last are refused the same way.
    if (cmd_id == cmd_ha_net || cmd_id == cmd_hr_net || cmd_id == cmd_ha_serial || cmd_id == cmd_hr_serial ||
        cmd_id == cmd_ha_disc || cmd_id == cmd_hr_disc) {
        // Removing all network or serial heartbeats is exempt: those cases test allFlag first and
        // work from the source word, so the list is not used. Disc commands have no such form.
        if (!nodeOptList.empty() && !(allFlag && (cmd_id == cmd_hr_net || cmd_id == cmd_hr_serial))) {
            // A list of one always ends in the help; the message is added only if a node word
            // stands beside it, as that is the mixture that would be misread.
            if (nodeOptList.size() < 2) {
                if (has_arg(1))
                    log_error("CDB_CLI::cmd_line()", "a list of nodes (-N) names two nodes or more, separated by "
                                                     "',' - '" + arg(1) + "' would be read as a heartbeat's node");
                return cmd_handler(argindStr);
            }
            if (has_arg(1)) {
                log_error("CDB_CLI::cmd_line()", "with a list of nodes (-N), '" + argindStr +
                                                     "' takes no node word - '" + arg(1) +
                                                     "' and what follows it would be misread or dropped");
                return cmd_handler(argindStr);
            }
        }
        // Source, destination and path make three words; a disc heartbeat may add its service tag
        // as a fourth. So a fourth word is refused for a network or serial command, and a fifth
        // for a disc one.
        if (int rc = refuse_words_beyond(cmd_id == cmd_ha_disc || cmd_id == cmd_hr_disc ? 4 : 3))
            return rc;
    }

    // One machine name: a second would be dropped.
    if (cmd_id == cmd_ha_name)
        if (int rc = refuse_words_beyond(1))
            return rc;

    // A node that a command adds must have a name the configuration file
    // can hold; the remove and read commands still reach stored names.
    if (cmd_id == cmd_ha_net || cmd_id == cmd_ha_serial || cmd_id == cmd_ha_disc || cmd_id == cmd_ha_name) {
        // All names are collected and checked before anything is stored, so one bad name in a list
        // of five means that no pair is added. Missing words are left out here, since the case
        // itself answers those with the help.
        std::vector<std::string> named = bulk ? nodeOptList : std::vector<std::string>{};
        if (!bulk && has_arg(1))
            named.push_back(src);
        // For a machine name the first word is the whole input, so no destination is looked at.
        if (!bulk && has_arg(2) && cmd_id != cmd_ha_name)
            named.push_back(dst);
        for (const std::string &node : named)
            if (int rc = cdb_cli_node_name(node))
                return rc;
    }

    // From here on, the cases that remove everything test allFlag first, so that switch wins over
    // a node list and over the pair switch.
    switch (cmd_id) {
    case cmd_hg_nodes:
        return vector_handler(h.get_nodes_list(db, false));
    case cmd_ha_net:
        // Only the switch can supply the path in the bulk form, because word arguments were
        // refused beside a list.
        if (bulk)
            return net_heartbeat_bulk_cmd(db, false, nodeOptList, hbtDevicePath, hbtIdOpt);
        // A network heartbeat needs just its two nodes; the path may stay empty and is passed on
        // that way.
        if (!has_arg(2))
            return cmd_handler(argindStr);
        return pair ? h.create_net_heartbeat_pair_v2(db, src, dst, inet6Flag != 0, via, hbtIdOpt)
                    : h.create_net_heartbeat_v2(db, src, dst, inet6Flag != 0, via, hbtIdOpt);
    case cmd_hr_net: {
        if (allFlag)
            return h.delete_net_heartbeats(db, src);
        if (bulk)
            return net_heartbeat_bulk_cmd(db, true, nodeOptList, hbtDevicePath, hbtIdOpt);
        if (!has_arg(2))
            return cmd_handler(argindStr);
        // With both switches given, IPv6 wins; with neither, 0 is passed.
        int ipType = inet6Flag ? 6 : inet4Flag ? 4 : 0;
        return pair ? h.delete_net_heartbeat_pair_v2(db, src, dst, via, hbtIdOpt, ipType)
                    : h.delete_net_heartbeat_v2(db, src, dst, via, hbtIdOpt, ipType);
    }
    case cmd_hg_net:
        return read_hbts_cli(db, HBT_NET, src);
    case cmd_hl_net:
        return print_formatted_hb_list(db, "NET", src);
    case cmd_ha_serial:
    case cmd_hr_serial: {
        bool remove = cmd_id == cmd_hr_serial;
        if (remove && allFlag)
            return h.delete_serial_heartbeats(db, src);
        // A serial list needs the device switch. Without it the command falls to the word test
        // below, which fails because a list allows no words, and so prints the help.
        if (bulk && withDevice)
            return serial_heartbeat_bulk_cmd(db, remove, nodeOptList, hbtDevicePath, hbtIdOpt);
        if (!has_arg(3))
            return cmd_handler(argindStr);
        if (remove)
            return pair ? h.delete_serial_heartbeat_pair(db, src, dst, via, hbtIdOpt)
                        : h.delete_serial_heartbeat(db, src, dst, via, hbtIdOpt);
        return pair ? h.create_serial_heartbeat_pair(db, src, dst, via, hbtIdOpt)
                    : h.create_serial_heartbeat(db, src, dst, via, hbtIdOpt);
    }
    case cmd_hg_serial:
        return read_hbts_cli(db, HBT_SERIAL, src);
    case cmd_hl_serial:
        return print_formatted_hb_list(db, "SERIAL", src);
    case cmd_ha_disc:
    case cmd_hr_disc: {
        bool remove = cmd_id == cmd_hr_disc;
        std::string device;
        int readBlock = 0, writeBlock = 0;
        // The path is split before the word count is tested, so a command without words also fails
        // here, with an empty path. A block that is no number keeps its own code, because its
        // message already names the bad word; any other failure ends in the help.
        if (int rc = extract_disc_device_blocks(via, device, readBlock, writeBlock))
            return rc == CDB_STRTOINTFAIL ? rc : cmd_handler(argindStr);
        // The bulk form gets the device cut from the switch, not the full "device:read:write"
        // text, and the numbers as separate values.
        if (bulk && withDevice)
            return disc_heartbeat_bulk_cmd(db, remove, nodeOptList, device, readBlock, writeBlock, tag, hbtIdOpt);
        if (!has_arg(3))
            return cmd_handler(argindStr);
        if (remove)
            return pair ? h.delete_disc_heartbeat_pair(db, src, dst, device, readBlock, writeBlock, tag, hbtIdOpt)
                        : h.delete_disc_heartbeat(db, src, dst, device, readBlock, writeBlock, tag, hbtIdOpt);
        return pair ? h.create_disc_heartbeat_pair(db, src, dst, device, readBlock, writeBlock, tag, hbtIdOpt)
                    : h.create_disc_heartbeat(db, src, dst, device, readBlock, writeBlock, tag, hbtIdOpt);
    }
    case cmd_hg_disc:
        return read_hbts_cli(db, HBT_DISC, src);
    case cmd_hl_disc:
        return print_formatted_hb_list(db, "DISC", src);
    // The first word, held in src, is the service name for this command and not a node.
    case cmd_hr_srv:
        if (!has_arg(1))
            return cmd_handler(argindStr);
        return h.delete_service_heartbeats(db, src);
    case cmd_hl_link:
        return print_linked_hb_list(db, linkId);
    case cmd_hl_ids:
        return vector_handler(h.list_heartbeat_link_ids(db));
    case cmd_hr_link:
        return h.delete_linked_heartbeats(db, linkId);
    case cmd_hg_id_net:
    case cmd_hg_id_serial:
    case cmd_hg_id_disc: {
        const char *family = cmd_id == cmd_hg_id_net ? "network" : cmd_id == cmd_hg_id_serial ? "serial" : "disc";
        std::string device;
        int readBlock = 0, writeBlock = 0;
        // Only a disc lookup has blocks to split off; the other two families start from 0 and use
        // via whole.
        int split = cmd_id != cmd_hg_id_disc ? 0 : extract_disc_device_blocks(via, device, readBlock, writeBlock);
        // A bad block number is reported before the words are counted, so that its code is not
        // hidden by the help.
        if (split == CDB_STRTOINTFAIL)
            return split;
        if (!has_arg(2) || split != 0)
            return cmd_handler(argindStr);
        // The lookup has three outcomes: an empty string for no matching heartbeat, "-" for one
        // outside any link, and otherwise the id to print. The first two share CDB_VALNOTFOUND and
        // differ only in their message.
        std::string link;
        if (cmd_id == cmd_hg_id_net)
            link = h.get_net_heartbeat_link_id(db, src, dst, via);
        else if (cmd_id == cmd_hg_id_serial)
            link = h.get_serial_heartbeat_link_id(db, src, dst, via);
        else
            link = h.get_disc_heartbeat_link_id(db, src, dst, device, readBlock, writeBlock, tag);
        if (link.empty()) {
            log_error(LINK_TRACE, std::string("No ") + family + " heartbeat found based on provided arguments");
            return CDB_VALNOTFOUND;
        }
        if (link == "-") {  // the heartbeat exists, but in no link
            log_error(LINK_TRACE, std::string("No link found for ") + family + " heartbeat with parameters provided");
            return CDB_VALNOTFOUND;
        }
        return string_handler(link);
    }
    case cmd_hg_name:
        return string_handler(h.read_machine_name(db));
    case cmd_ha_name:
        // Here src is the machine name itself, already checked above; without a word there is
        // nothing to store and the help is printed.
        if (!has_arg(1))
            return cmd_handler(argindStr);
        return h.create_machine_name(db, src);
    case cmd_hr_name:
        return h.delete_machine_name(db);
    default:
        // Reached by a command id that no case above names.
        return CDB_CLI_NOCMD;
    }
}

}  // namespace qzmcdb
