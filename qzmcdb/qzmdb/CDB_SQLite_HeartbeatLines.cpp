// Heartbeat lines of the daemon's configuration file, the source-node list
// and the listings parsed back out of the same lines.
//
// Line forms (fields separated by single blanks):
//   NET_4|NET_6 <destination>[ <via>][ TAG <tag>]   ("NET" rows print as NET_4)
//   SERIAL <destination>[ <device>][ TAG <tag>]   (the device quoted when it must be)
//   DISC <destination>[ "<device>":<read>:<write>][ TAG <tag>]
// A destination is a machine name: one that the daemon would not read as a
// plain name (it begins with a digit, or holds a dot or a colon, as every
// numeric address does) is written with the prefix '%', like every name the
// address conversion does not recognise as an address.
#include <cctype>
#include <string>
#include <vector>

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/CDB_Utils.h"

namespace qzmcdb {

// Puts the device part of a disc via between double quotes: one before the
// text, one before its second-to-last ':' (its only ':' when it has one).
static std::string quote_disc_via(const std::string &via)
{
    std::vector<size_t> colons;
    for (size_t i = 0; i < via.size(); i++)
        if (via[i] == ':')
            colons.push_back(i);
    if (colons.empty())
        return via;
    size_t at = colons.size() >= 2 ? colons[colons.size() - 2] : colons[0];
    return "\"" + via.substr(0, at) + "\"" + via.substr(at);
}

// A serial device as the configuration language reads it: a path of plain
// characters stands bare, as ever; one with a character that ends a bare
// word there (":" in the by-path names, "=", ",", parentheses, blanks) or
// that would scan as a name, number or address goes between double quotes.
static std::string serial_device_word(const std::string &device)
{
    if (!device.empty() && device[0] == '/' &&
        device.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+") ==
            std::string::npos)
        return device;
    return "\"" + device + "\"";
}

static std::string destination_word(const std::string &node)
{
    std::string word = process_addr(node, true, false);
    if (!word.empty() && word[0] != '%' &&
        (std::isdigit(static_cast<unsigned char>(word[0])) || word.find_first_of(".:") != std::string::npos))
        word.insert(0, "%");
    return word;
}

std::vector<std::string> SQLite_Heartbeat::get_heartbeat_config_lines(std::string dbName, std::string src,
                                                                      heartbeat_type type, std::string path)
{
    std::vector<std::string> lines;
    std::string ts = get_type_str(type);
    if (ts.empty())
        return lines;
    SQLiteDB &q = qzmsql;
    std::string cond = type == HBT_NET ? "(type = 'NET' OR type = 'NET_4' OR type = 'NET_6')"
                                       : q.sql_literal("type", ts);
    if (!src.empty())
        cond += " AND " + q.sql_literal("source_node", src, SQLiteValue::NOCASE);
    if (!path.empty())
        cond += " AND " + q.sql_literal("via_path", path, SQLiteValue::NOCASE);
    int status = 1;
    qzmSQLVec rows = q.perform_sql_select(dbName, "type, destination_node, via_path, service_tag", TBL_HEARTBEATS,
                                          cond, "", &status, nullptr);
    if (status != 0)
        return lines;
    bool viaDashEmpty = type == HBT_NET || type == HBT_NET4 || type == HBT_NET6 || type == HBT_SERIAL;
    for (const auto &row : rows) {
        std::string line;
        bool first = true;
        for (const auto &pair : row) {
            if (pair.size() != 2 || pair[1].empty())
                continue;
            const std::string &col = pair[0], &val = pair[1];
            if (col == "service_tag")
                line += " TAG";
            if (viaDashEmpty && col == "via_path" && val == CDB_NO_VIA_PATH)
                continue;
            if (!first)
                line += " ";
            first = false;
            if (col == "destination_node")
                line += destination_word(val);
            else if (col == "via_path" && type == HBT_DISC)
                line += quote_disc_via(val);
            else if (col == "via_path" && type == HBT_SERIAL)
                line += serial_device_word(val);
            else if (col == "type" && type == HBT_NET && val == "NET")
                line += "NET_4";
            else
                line += val;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> SQLite_Heartbeat::get_net_config_lines(std::string dbName, std::string src)
{
    return get_heartbeat_config_lines(dbName, strip_addr(src, true), HBT_NET, "");
}

std::vector<std::string> SQLite_Heartbeat::get_serial_config_lines(std::string dbName, std::string src)
{
    return get_heartbeat_config_lines(dbName, strip_addr(src, true), HBT_SERIAL, "");
}

std::vector<std::string> SQLite_Heartbeat::get_disc_config_lines(std::string dbName, std::string src)
{
    return get_heartbeat_config_lines(dbName, strip_addr(src, true), HBT_DISC, "");
}

std::vector<std::string> SQLite_Heartbeat::get_heartbeat_nodes(std::string dbName, bool format_node)
{
    int status = 1;
    qzmSQLVec rows = qzmsql.perform_sql_select(dbName, "source_node", TBL_HEARTBEATS, "", " GROUP BY source_node;",
                                               &status, nullptr);
    if (status != 0)
        return {};
    return qzmsql.get_all_values(rows, false, format_node ? CDB_HBT_NODE_PREFIX : "");
}

std::vector<std::vector<std::string>> SQLite_Heartbeat::_list_net_heartbeats(std::string dbName, std::string src,
                                                                             bool showFamily)
{
    std::vector<std::vector<std::string>> out;
    for (const auto &line : get_net_config_lines(dbName, src)) {
        std::vector<std::string> f = tokenizer(line, ' ');
        if (f.size() <= 1)
            continue;
        std::vector<std::string> row{f[1], f.size() == 3 ? f[2] : "-"};
        if (showFamily)
            row.push_back(f[0] == "NET_6" ? "IPv6" : "IPv4");
        out.push_back(row);
    }
    return out;
}

std::vector<std::vector<std::string>> SQLite_Heartbeat::list_net_heartbeats(std::string dbName, std::string src)
{
    return _list_net_heartbeats(dbName, src, false);
}

std::vector<std::vector<std::string>> SQLite_Heartbeat::list_net_heartbeats_v2(std::string dbName, std::string src)
{
    return _list_net_heartbeats(dbName, src, true);
}

std::vector<std::vector<std::string>> SQLite_Heartbeat::list_serial_heartbeats(std::string dbName, std::string src)
{
    std::vector<std::vector<std::string>> out;
    for (const auto &line : get_serial_config_lines(dbName, src)) {
        std::vector<std::string> f = tokenizer(line, ' ');
        if (f.size() == 3)
            out.push_back({f[1], filter_str(f[2], '"')});
    }
    return out;
}

std::vector<std::vector<std::string>> SQLite_Heartbeat::list_disc_heartbeats(std::string dbName, std::string src)
{
    std::vector<std::vector<std::string>> out;
    for (const auto &line : get_disc_config_lines(dbName, src)) {
        std::vector<std::string> f = tokenizer(line, ' ');
        if (f.size() < 3)
            continue;
        std::vector<std::string> p = tokenize_disc_hb_path(f[2]);
        std::string dev = f[2], rd = "-", wr = "-";
        if (p.size() == 3) {
            dev = p[0];
            rd = p[1];
            wr = p[2];
        }
        out.push_back({f[1], dev, rd, wr, f.size() == 5 ? f[4] : "-"});
    }
    return out;
}

}  // namespace qzmcdb
