// The STMF stand-in's call frame and text forms.
#include "stmf_internal.h"

#include <cctype>
#include <cstdio>

namespace qzmplatform::stmf {

// The body is skipped when the database cannot be opened or a fault is waiting for `function`, so
// a caller can get a code that its body never returns.
int call(const char *function, const std::function<int(sqlite3 *, int &)> &body)
{
    int error_number = 0;
    int rc;
    {
        sqlite3 *db = state_db();
        if (db == nullptr) {
            rc = STMF_STATUS_ERROR;
            error_number = errno;
        } else if (auto fault = take_fault(db, function)) {
            rc = fault->code;
            error_number = fault->error_number;
        } else {
            rc = body(db, error_number);
        }
    }
    // Zero means the body had nothing to report, and errno is not assigned here.
    if (error_number != 0)
        errno = error_number;
    return rc;
}

std::string guid_text(const stmfGuid &guid)
{
    // Each snprintf writes two digits and a NUL that the next one overwrites; the last NUL lands
    // in text[32].
    char text[33];
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02X", guid.guid[i]);
    return std::string(text, 32);
}

bool guid_from_text(const std::string &text, stmfGuid *guid)
{
    // Length and digits are checked first so that stoul cannot throw or accept a sign, and a
    // refused text leaves *guid untouched.
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    for (int i = 0; i < 16; ++i)
        guid->guid[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return true;
}

std::string devid_text(const stmfDevid &devid)
{
    return std::string(reinterpret_cast<const char *>(devid.ident), devid.identLength);
}

void devid_from_text(const std::string &text, stmfDevid *devid)
{
    memset(devid, 0, sizeof *devid);
    size_t n = std::min(text.size(), size_t(STMF_IDENT_LENGTH));
    devid->identLength = uint8_t(n);
    memcpy(devid->ident, text.data(), n);
}

std::optional<std::string> group_name(const stmfGroupName *name)
{
    if (name == nullptr)
        return std::nullopt;
    const char *p = *name;
    // A result equal to the field length means no NUL was found, so the longest accepted name is
    // one character shorter than the field.
    size_t n = strnlen(p, STMF_GROUP_NAME_LENGTH);
    if (n == STMF_GROUP_NAME_LENGTH || n == 0)
        return std::nullopt;
    return std::string(p, n);
}

void copy_field(char *field, size_t size, const std::string &text)
{
    // The size must be at least 1, or size - 1 wraps around.
    size_t n = std::min(text.size(), size - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

Settling take_transition(sqlite3 *db, const char *kind, const std::string &object)
{
    Settling s;
    // Reading and deleting in one statement makes a seeded transition apply to one state change
    // only.
    Statement take(db, "DELETE FROM transition WHERE kind = ?1 AND object = ?2 RETURNING reads, final_status");
    take.bind(1, kind).bind(2, object);
    if (take.step()) {
        s.reads = take.integer(0);
        if (!take.is_null(1))
            s.final_status = take.integer(1);
    }
    take.run();
    return s;
}

}  // namespace qzmplatform::stmf

extern "C" void stmfFreeMemory(void *memory)
{
    free(memory);
}
