// Internal: the value tokens that carry SQL values beside the statement
// text, and their expansion into bound parameters.
#ifndef QZMCDB_CDB_BIND_H
#define QZMCDB_CDB_BIND_H

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace qzmcdb {

// Token kinds: bound as text, or as a 64-bit integer when the value is a
// plain decimal integer that fits one exactly (else as text).
constexpr char TOKEN_TEXT = 't';
constexpr char TOKEN_AUTO = 'a';

std::string make_value_token(char kind, const std::string &value);

struct ExpandedSql {
    bool ok = true;        // false: a malformed token (nothing may run)
    std::string sql;       // the text with "?<n>" in place of each token
    std::vector<std::pair<char, std::string>> params;  // kind, value; ?1 first
};

ExpandedSql expand_value_tokens(const std::string &text);

// Binds params to the statement's parameters ?1..?n that it has: SQLite's
// status of the first failing bind, else SQLITE_OK.
int bind_expanded(sqlite3_stmt *stmt, const ExpandedSql &ex);

// True when `s` is an optional sign and decimal digits only, and the number
// fits a signed 64-bit integer.
bool int_fits_exactly(const std::string &s, long long *out);

}  // namespace qzmcdb

#endif
