// Value tokens: how a value reaches SQLite without ever being SQL text.
//
// A token is START, a kind letter, the value's bytes as lower-case hex, END.
// Neither control character can appear in the hex, so no value can end its
// own token early or forge another; the statement text around the tokens is
// written by the library alone.
#include "cdb_bind.h"

#include <charconv>

namespace qzmcdb {

static constexpr char TOKEN_START = '\x1e';
static constexpr char TOKEN_END = '\x1f';

std::string make_value_token(char kind, const std::string &value)
{
    static const char hex[] = "0123456789abcdef";
    std::string t;
    t.reserve(value.size() * 2 + 3);
    t += TOKEN_START;
    t += kind;
    for (unsigned char c : value) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    t += TOKEN_END;
    return t;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses the token that starts at text[i] (TOKEN_START); on success sets
// kind, value and the position just behind its END.
static bool parse_token(const std::string &text, size_t i, char &kind, std::string &value,
                        size_t &next)
{
    if (i + 2 >= text.size() || text[i] != TOKEN_START)
        return false;
    kind = text[i + 1];
    if (kind != TOKEN_TEXT && kind != TOKEN_AUTO)
        return false;
    size_t end = text.find(TOKEN_END, i + 2);
    if (end == std::string::npos || (end - i - 2) % 2 != 0)
        return false;
    value.clear();
    for (size_t k = i + 2; k < end; k += 2) {
        int hi = hex_digit(text[k]), lo = hex_digit(text[k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        value += static_cast<char>(hi * 16 + lo);
    }
    next = end + 1;
    return true;
}

ExpandedSql expand_value_tokens(const std::string &text)
{
    ExpandedSql ex;
    ex.sql.reserve(text.size());
    bool inQuote = false;
    size_t i = 0, n = text.size();
    auto placeholder = [&ex](char kind, std::string value) {
        ex.params.emplace_back(kind, std::move(value));
        return "?" + std::to_string(ex.params.size());
    };
    while (i < n) {
        char c = text[i];
        if (c == TOKEN_START) {
            char kind;
            std::string value;
            size_t next;
            if (!parse_token(text, i, kind, value, next)) {
                ex.ok = false;
                return ex;
            }
            if (inQuote)  // part of a longer quoted text: splice it in
                ex.sql += "' || " + placeholder(TOKEN_TEXT, value) + " || '";
            else
                ex.sql += placeholder(kind, value);
            i = next;
            continue;
        }
        if (c == TOKEN_END) {  // an END without its START
            ex.ok = false;
            return ex;
        }
        if (c == '\'') {
            if (!inQuote) {
                // '<token>' is exactly one text value.
                char kind;
                std::string value;
                size_t next;
                if (i + 1 < n && text[i + 1] == TOKEN_START &&
                    parse_token(text, i + 1, kind, value, next) && next < n && text[next] == '\'') {
                    ex.sql += placeholder(TOKEN_TEXT, value);
                    i = next + 1;
                    continue;
                }
                inQuote = true;
            } else if (i + 1 < n && text[i + 1] == '\'') {
                ex.sql += "''";
                i += 2;
                continue;
            } else {
                inQuote = false;
            }
        }
        ex.sql += c;
        i++;
    }
    return ex;
}

bool int_fits_exactly(const std::string &s, long long *out)
{
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        i++;
    }
    if (i == s.size())
        return false;
    for (size_t k = i; k < s.size(); k++)
        if (s[k] < '0' || s[k] > '9')
            return false;
    // Parse with the sign attached so that the smallest value fits too.
    std::string digits = (neg ? "-" : "") + s.substr(i);
    long long v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return false;
    if (out)
        *out = v;
    return true;
}

int bind_expanded(sqlite3_stmt *stmt, const ExpandedSql &ex)
{
    int count = sqlite3_bind_parameter_count(stmt);
    for (size_t k = 0; k < ex.params.size() && static_cast<int>(k) < count; k++) {
        const auto &[kind, value] = ex.params[k];
        int idx = static_cast<int>(k) + 1;
        long long iv;
        int rc;
        if (kind == TOKEN_AUTO && int_fits_exactly(value, &iv))
            rc = sqlite3_bind_int64(stmt, idx, iv);
        else
            rc = sqlite3_bind_text(stmt, idx, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

}  // namespace qzmcdb
