// Internal: the words the daemon's configuration parser accepts where the
// writer puts a stored value, so that a value the language cannot hold is
// caught before the file is written.
#ifndef QZMCDB_CDB_CONFIG_LANG_H
#define QZMCDB_CDB_CONFIG_LANG_H

#include <string>

namespace qzmcdb::cfglang {

// The most services one file may hold.
inline constexpr size_t MAX_SERVICES = 64;
// Disc heartbeat read and write blocks lie at least this far apart.
inline constexpr long MIN_DISC_BLOCK_DISTANCE = 8;

inline bool is_keyword(const std::string &w)
{
    static const char *const words[] = {
        "AND", "CLUSTER_DESCRIPTION", "CLUSTER_IDENT", "CLUSTER_NAME", "DISC", "DISK", "DISC_HB_BACKOFF",
        "DISK_HB_BACKOFF", "EOR", "XOR", "EVENT_Q", "EXTRA_IPDEVICE", "FCDEVICE_MONITOR", "HEARTBEAT_TIMEOUT",
        "HOURLY_LOGGING", "IFUP", "INET4", "inet4", "INET6", "inet6", "INITIMEOUT", "INITTIMEOUT", "IPDEV_ADDRESS",
        "IPDEV_ADDRESS_4", "IPDEV_ADDRESS_6", "IPDEVICE", "IPDEVICE_MONITOR", "MACHINE", "MACHINE_BOOTSTRAP",
        "MONITOR_TAG", "MOUNT_POINT", "NET", "NET_4", "NET_6", "NET_CIPHER", "NETBEAT_SOURCE_PORT",
        "NETBEAT_TRANSMITS", "NORLITH_NOTIFY", "EVENT_NOTIFY", "NOT", "OPTION", "OR", "POLL_TIME", "PORT",
        "PRIORITY", "REALTIME", "RELAY_MONITOR", "REOPEN", "REQUIRES", "RESTRICT_NETWORK_PROTOCOL", "RESTRICTED",
        "RUN_MONITOR", "MONITOR", "RUNTIMEOUT", "SCRIPT_TIMEOUT", "SCRIPT_TRIES", "SERIAL", "SERIALNUM", "SERVER",
        "SERVICE", "SETENV", "START_MONITOR", "SYSLOG_FACILITY", "TAG", "UI_HINT", "VIA",
    };
    for (const char *k : words)
        if (w == k)
            return true;
    return false;
}

inline bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A plain name: a letter, then letters, digits, '_' and '-'; no keyword.
// Services, SETENV keys and disc heartbeat tags are such names.
inline bool is_name(const std::string &w)
{
    if (w.empty() || !is_letter(w[0]) || is_keyword(w))
        return false;
    for (char c : w)
        if (!is_letter(c) && !is_digit(c) && c != '_' && c != '-')
            return false;
    return true;
}

// A plain name, or one with dots after its first part ("east.site").
inline bool is_dotted_name(const std::string &w)
{
    size_t dot = w.find('.');
    if (dot == std::string::npos)
        return is_name(w);
    if (dot == 0 || !is_letter(w[0]))
        return false;
    for (char c : w)
        if (!is_letter(c) && !is_digit(c) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// A text that may follow '%' (machine names, the cluster name): no blank,
// tab, line end, quote, apostrophe or parenthesis, nor NUL.
inline bool is_percent_word(const std::string &w)
{
    if (w.empty())
        return false;
    for (char c : w)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '(' || c == ')' ||
            c == '\0')
            return false;
    return true;
}

// A decimal number without sign.
inline bool is_number(const std::string &w)
{
    if (w.empty() || w.size() > 9)
        return false;
    for (char c : w)
        if (!is_digit(c))
            return false;
    return true;
}

// An IPv4 netmask: a dotted quad of numbers up to 299 each (the daemon
// judges the value itself) or a prefix length.
inline bool is_ipv4_mask(const std::string &w)
{
    if (is_number(w))
        return true;
    size_t start = 0;
    for (int part = 0; part < 4; part++) {
        size_t end = part < 3 ? w.find('.', start) : w.size();
        if (end == std::string::npos)
            return false;
        std::string p = w.substr(start, end - start);
        if (p.empty() || p.size() > 3 || !is_number(p) || (p.size() == 3 && p[0] > '2'))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace qzmcdb::cfglang

#endif
