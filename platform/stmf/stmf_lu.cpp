// Logical units. A unit is a row of the node's database (its registration)
// and a header at the start of its backing store (its identity): the header
// holds the GUID and the properties, so a pool that moves to another node
// brings its units' identities along, and importing the file there gives
// the same GUID.
#include "stmf_internal.h"

#include "nvpair_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <random>

namespace qzmplatform::stmf {
namespace {

// The header: a magic line, then the JSON record, NUL-padded to its size.
const char header_magic[] = "QZM-LU-HEADER 1\n";
// write_header always writes this many bytes, and read_header reads at most this many. Changing it
// alters how much of the backing store's start is overwritten.
constexpr size_t header_size = 8192;

using Props = std::map<uint32_t, std::string>;

// The object behind a luResource handle. stmfCreateLuResource makes an empty one to be filled and
// passed to stmfCreateLu; stmfGetLuResource makes a registered one, a copy of the database rows
// that does not follow later changes. The caller owns it until stmfFreeLuResource.
struct Resource {
    // Decides what the handle allows: properties can be set only while this is false, and defaults
    // are shown only when it is true.
    bool registered = false;
    std::string guid;
    // While set, stmfGetLuProp answers only for the GUID and the access state.
    bool standby = false;
    Props props;          // FILENAME and GUID included
};

bool known_prop(uint32_t prop)
{
    // The number 8 lies inside the range but is refused as a property.
    return prop >= STMF_LU_PROP_ALIAS && prop <= STMF_LU_PROP_HOST_ID && prop != 8;
}

bool iequals(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// "1024", "10g", "512K": bytes, or nothing.
std::optional<uint64_t> parse_size(const std::string &text)
{
    // stoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // text must start with a digit.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    size_t used = 0;
    uint64_t value;
    try {
        // Throws when the number does not fit, which the catch turns into "no size". `used`
        // receives the count of characters read, 2 for "10g".
        value = std::stoull(text, &used, 10);
    } catch (...) {
        return std::nullopt;
    }
    int shift = 0;
    // Exactly one character may follow the digits, and it must be a unit; "10gb" falls through to
    // the refusal below.
    if (used + 1 == text.size()) {
        const char *units = "KMGTP";
        const char *u = strchr(units, toupper(static_cast<unsigned char>(text[used])));
        // strchr also matches the terminating NUL of its string, so a NUL character inside the
        // text has to be ruled out separately.
        if (u == nullptr || *u == '\0')
            return std::nullopt;
        // K is at index 0 and gives a shift of 10, G is at index 2 and gives 30, so "10g" becomes
        // 10 << 30 = 10737418240.
        shift = 10 * int(u - units + 1);
    } else if (used != text.size()) {
        return std::nullopt;
    }
    // A larger value would lose its top bits in the shift and come out as a wrong, smaller size.
    if (shift && value > (UINT64_MAX >> shift))
        return std::nullopt;
    return value << shift;
}

// The check of a value that a unit is given; 0 or the framework's code.
// Sizes are kept in bytes.
int check_value(uint32_t prop, std::string &value, bool creating)
{
    if (!known_prop(prop))
        return STMF_ERROR_INVALID_PROP;
    // The longest accepted value has 255 bytes.
    if (value.size() >= 256)
        return STMF_ERROR_INVALID_PROPSIZE;
    switch (prop) {
    case STMF_LU_PROP_ACCESS_STATE:
        // The access state cannot be given by a caller in either case; only the code differs. It
        // follows from the standby flag instead.
        return creating ? STMF_ERROR_INVALID_PROP : STMF_ERROR_ACCESS_STATE_SET;
    case STMF_LU_PROP_FILENAME:
    case STMF_LU_PROP_GUID:
        // The file and the GUID identify the unit, so they are fixed once it exists.
        if (!creating)
            return STMF_ERROR_INVALID_PROP;
        if (prop == STMF_LU_PROP_GUID) {
            stmfGuid g;
            if (!guid_from_text(value, &g))
                return STMF_ERROR_INVALID_ARG;
            // Rewritten in upper case, because GUIDs are looked up in the database as text and
            // every lookup uses the form guid_text produces.
            value = guid_text(g);
        }
        return value.empty() ? STMF_ERROR_INVALID_ARG : 0;
    case STMF_LU_PROP_SIZE: {
        auto bytes = parse_size(value);
        if (!bytes)
            return STMF_ERROR_INVALID_PROPSIZE;
        // The caller's string is replaced, so "512K" is stored as "524288" and grow() can read it
        // as a plain number.
        value = std::to_string(*bytes);
        return 0;
    }
    case STMF_LU_PROP_BLOCK_SIZE: {
        auto bytes = parse_size(value);
        // A power of two shares no bit with the number below it: 4096 & 4095 is 0 and passes,
        // while 1536 & 1535 is 1024 and is refused.
        if (!bytes || *bytes < 512 || *bytes > 131072 || (*bytes & (*bytes - 1)) != 0)
            return STMF_ERROR_INVALID_BLOCKSIZE;
        value = std::to_string(*bytes);
        return 0;
    }
    case STMF_LU_PROP_WRITE_PROTECT:
    case STMF_LU_PROP_WRITE_CACHE_DISABLE:
        // Any mix of upper and lower case is accepted, and the value is kept as it was written.
        if (!iequals(value, "true") && !iequals(value, "false"))
            return STMF_ERROR_INVALID_ARG;
        return 0;
    default:
        return 0;
    }
}

// What a unit shows for a property it was not given.
std::optional<std::string> default_value(const Resource &r, uint32_t prop)
{
    switch (prop) {
    case STMF_LU_PROP_ALIAS: {
        // The alias falls back to the file name. A handle with no file name yet has no default
        // alias either.
        auto f = r.props.find(STMF_LU_PROP_FILENAME);
        return f == r.props.end() ? std::nullopt : std::optional(f->second);
    }
    case STMF_LU_PROP_BLOCK_SIZE: return "512";
    case STMF_LU_PROP_VID: return "QZM-5";
    case STMF_LU_PROP_PID: return "STAND-IN LU";
    case STMF_LU_PROP_WRITE_PROTECT:
    case STMF_LU_PROP_WRITE_CACHE_DISABLE: return "false";
    default: return std::nullopt;
    }
}

// Replaces the first 8192 bytes of the backing store. The whole block is built and checked before
// the file is opened, so a record that cannot be stored leaves the file untouched. Callers run it
// inside their transaction, just before the commit.
int write_header(const std::string &file, const std::string &guid, const Props &props)
{
    nlohmann::json record = {{"guid", guid}, {"properties", nlohmann::json::object()}};
    // The GUID has its own field in the record, and the file name is left out because an import
    // supplies the path at which the file is found.
    for (const auto &[id, value] : props)
        if (id != STMF_LU_PROP_FILENAME && id != STMF_LU_PROP_GUID)
            record["properties"][std::to_string(id)] = value;
    // A property that is not UTF-8 cannot be stored as given: refused, the
    // header as it was.
    std::string text;
    if (!qzmplatform::json_store_text(record, &text))
        return STMF_ERROR_INVALID_ARG;
    std::string block = std::string(header_magic) + text + "\n";
    // Tested before the resize, which would otherwise cut a long record without notice.
    if (block.size() > header_size)
        return STMF_ERROR_META_CREATION;
    block.resize(header_size, '\0');
    // There is no O_CREAT, so a missing backing store is an error and is not created here.
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return STMF_ERROR_DATA_FILE_NAME;
    // The header must be flushed to disk before success is reported, since the callers then commit
    // the registration that relies on it.
    bool ok = pwrite(fd, block.data(), block.size(), 0) == ssize_t(block.size()) && fsync(fd) == 0;
    close(fd);
    return ok ? 0 : STMF_ERROR_META_CREATION;
}

// Nothing is written to the outputs until the magic, the GUID and the shape of the record have
// been checked.
int read_header(const std::string &file, std::string *guid, Props *props)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return STMF_ERROR_DATA_FILE_NAME;
    std::string block(header_size, '\0');
    ssize_t n = pread(fd, block.data(), block.size(), 0);
    close(fd);
    if (n < 0)
        return STMF_ERROR_DATA_FILE_NAME;
    // A file shorter than the header leaves a short block, which then fails the comparison or the
    // parse below.
    block.resize(size_t(n));
    if (block.compare(0, strlen(header_magic), header_magic) != 0)
        return STMF_ERROR_META_FILE_NAME;
    // c_str() makes the parser stop at the first NUL, so the padding is not taken as part of the
    // record. With exceptions turned off, bad JSON gives a value that is not an object.
    auto record = nlohmann::json::parse(block.c_str() + strlen(header_magic), nullptr, false);
    stmfGuid g;
    // The order matters: each field is tested for presence and type before it is read, and the
    // GUID text is parsed only once it is known to be a string.
    if (!record.is_object() || !record.contains("guid") || !record["guid"].is_string() ||
        !guid_from_text(record["guid"].get<std::string>(), &g) || !record.contains("properties") ||
        !record["properties"].is_object())
        return STMF_ERROR_META_FILE_NAME;
    *guid = guid_text(g);
    for (const auto &[id, value] : record["properties"].items()) {
        char *end;
        unsigned long prop = strtoul(id.c_str(), &end, 10);
        // Entries with an unknown number or a value that is not a string are skipped, and the rest
        // of the header is still used.
        if (*end == '\0' && known_prop(uint32_t(prop)) && value.is_string())
            (*props)[uint32_t(prop)] = value.get<std::string>();
    }
    return 0;
}

// A fresh GUID of the NAA IEEE registered extended form: 6, a 24-bit
// company id and 100 random bits.
std::string new_guid(const Props &props)
{
    // Used when the unit has no company id property. A given one is read as hexadecimal and cut to
    // 24 bits.
    uint32_t company = 0x00EB00;
    if (auto c = props.find(STMF_LU_PROP_COMPANY_ID); c != props.end())
        company = uint32_t(strtoul(c->second.c_str(), nullptr, 16)) & 0xFFFFFF;
    std::random_device rd;
    stmfGuid g;
    for (auto &b : g.guid)
        b = uint8_t(rd());
    // The leading 6 takes half a byte, so the company id is spread over four bytes. With 0x00EB00
    // they are 60, 0E, B0 and 0x, where x is the random half byte kept from the loop above.
    g.guid[0] = uint8_t(0x60 | (company >> 20));
    g.guid[1] = uint8_t(company >> 12);
    g.guid[2] = uint8_t(company >> 4);
    g.guid[3] = uint8_t((company << 4) | (g.guid[3] & 0x0F));
    return guid_text(g);
}

// Fills a fresh Resource from the unit's row and its property rows. It returns false when the GUID
// is not registered, leaving *r unchanged.
bool load(sqlite3 *db, const std::string &guid, Resource *r)
{
    Statement lu(db, "SELECT data_file, standby FROM lu WHERE guid = ?1");
    lu.bind(1, guid);
    if (!lu.step())
        return false;
    r->registered = true;
    r->guid = guid;
    r->standby = lu.integer(1) != 0;
    // The file name and GUID come from the unit's own row and are added here so that Props is
    // complete. store_props leaves them out again when saving.
    r->props[STMF_LU_PROP_FILENAME] = lu.text(0);
    r->props[STMF_LU_PROP_GUID] = guid;
    Statement props(db, "SELECT prop, value FROM lu_prop WHERE guid = ?1");
    props.bind(1, guid);
    while (props.step())
        r->props[uint32_t(props.integer(0))] = props.text(1);
    return true;
}

// Replaces the whole property set, so the caller must pass all properties and not just the changed
// one. It needs the caller's transaction, because a failure midway leaves the old rows deleted.
// Success is SQLITE_DONE; other results are SQLite codes, which callers pass through db_code.
int store_props(sqlite3 *db, const std::string &guid, const Props &props)
{
    Statement clear(db, "DELETE FROM lu_prop WHERE guid = ?1");
    clear.bind(1, guid);
    if (clear.run() != SQLITE_DONE)
        return clear.result();
    Statement add(db, "INSERT INTO lu_prop (guid, prop, value) VALUES (?1, ?2, ?3)");
    for (const auto &[id, value] : props) {
        if (id == STMF_LU_PROP_FILENAME || id == STMF_LU_PROP_GUID)
            continue;
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // round starts with a reset.
        add.reset();
        add.bind(1, guid).bind(2, int64_t(id)).bind(3, value);
        if (add.run() != SQLITE_DONE)
            return add.result();
    }
    return SQLITE_DONE;
}

// Follows the convention of store_props: SQLITE_DONE or a SQLite code. Columns not named here,
// such as status and standby, start with the table's defaults.
int register_unit(sqlite3 *db, const std::string &guid, const std::string &file, const Props &props)
{
    Statement add(db, "INSERT INTO lu (guid, data_file) VALUES (?1, ?2)");
    add.bind(1, guid).bind(2, file);
    if (add.run() != SQLITE_DONE)
        return add.result();
    return store_props(db, guid, props);
}

// The path is compared as text with the one stored at registration or import.
std::optional<std::string> unit_of_file(sqlite3 *db, const std::string &file)
{
    Statement s(db, "SELECT guid FROM lu WHERE data_file = ?1");
    s.bind(1, file);
    return s.step() ? std::optional(s.text(0)) : std::nullopt;
}

// A regular backing file grows to the unit's size (sparse); a device keeps its own.
int grow(const std::string &file, const std::string &bytes)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return STMF_ERROR_DATA_FILE_NAME;
    // The text must already be plain bytes, as check_value leaves it.
    uint64_t want = std::stoull(bytes);
    // Files only grow: a 1 GiB file given a size of 512 MiB keeps its length, and so its data.
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) < want && truncate(file.c_str(), off_t(want)) != 0)
        return STMF_ERROR_FILE_SIZE_INVALID;
    return 0;
}

// Shared by both modify entry points and run inside their call(). A changed property goes to the
// database rows and to the header, so that a later import of the file sees it too.
int modify(sqlite3 *db, const std::string &guid, uint32_t prop, const char *value)
{
    if (value == nullptr)
        return STMF_ERROR_INVALID_ARG;
    std::string v = value;
    // Checked before the transaction, so a bad value costs no write lock.
    if (int rc = check_value(prop, v, false))
        return rc;
    Transaction t(db, true);
    if (t.result() != SQLITE_OK)
        return db_code(t.result());
    Resource r;
    if (!load(db, guid, &r))
        return STMF_ERROR_NOT_FOUND;
    // A reference into the map. It survives the insertion below because std::map does not move its
    // entries, and the file name itself cannot be the changed property, since check_value refuses
    // that.
    const std::string &file = r.props[STMF_LU_PROP_FILENAME];
    if (prop == STMF_LU_PROP_SIZE)
        if (int rc = grow(file, v))
            return rc;
    r.props[prop] = v;
    // The full set loaded above is written back with the one change in it.
    if (int rc = store_props(db, guid, r.props); rc != SQLITE_DONE)
        return db_code(rc);
    // The header comes before the commit: if it cannot be written, the function returns with the
    // database change uncommitted.
    if (int rc = write_header(file, guid, r.props))
        return rc;
    int rc = t.commit();
    return rc == SQLITE_OK ? 0 : db_code(rc);
}

// Online and offline requests share this path. A seeded transition decides whether the unit first
// passes through an intermediate status and which status it ends in.
int change_state(const char *function, stmfGuid *guid, bool online)
{
    if (guid == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call(function, [&](sqlite3 *db, int &) {
        std::string g = guid_text(*guid);
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        Statement now(db, "SELECT status FROM lu WHERE guid = ?1");
        now.bind(1, g);
        if (!now.step())
            return STMF_ERROR_NOT_FOUND;
        int64_t wanted = online ? STMF_LOGICAL_UNIT_ONLINE : STMF_LOGICAL_UNIT_OFFLINE;
        // Only the finished status counts as already there. A unit that is still onlining differs
        // from the wanted value, so the request goes ahead and replaces its pending settlement.
        if (now.integer(0) == wanted)
            return STMF_ERROR_EXISTS;
        // Taken after the checks, so a refused request does not use up the seeded transition.
        Settling s = take_transition(db, "lu", g);
        int64_t final_status = s.final_status.value_or(wanted);
        int64_t passing = online ? STMF_LOGICAL_UNIT_ONLINING : STMF_LOGICAL_UNIT_OFFLINING;
        Statement set(db, "UPDATE lu SET status = ?2, settle_reads = ?3, settle_status = ?4 WHERE guid = ?1");
        // With no reads to wait for, the final status is set at once. With reads = 2 on an online
        // request, the status becomes onlining, and the count and the final status are kept for
        // stmfGetLogicalUnitProperties to apply.
        set.bind(1, g).bind(2, s.reads > 0 ? passing : final_status).bind(3, s.reads).bind(4, final_status);
        if (set.run() != SQLITE_DONE)
            return db_code(set.result());
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

}  // namespace
}  // namespace qzmplatform::stmf

using namespace qzmplatform;
using namespace qzmplatform::stmf;

extern "C" {

int stmfGetLogicalUnitList(stmfGuidList **list)
{
    if (list == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetLogicalUnitList", [&](sqlite3 *db, int &) {
        std::vector<std::string> guids;
        Statement s(db, "SELECT guid FROM lu ORDER BY seq");
        while (s.step())
            guids.push_back(s.text(0));
        // A failed step also ends the loop, so without this check a partial list would be returned
        // as complete.
        if (s.result() != SQLITE_DONE)
            return db_code(s.result());
        auto *out = new_list<stmfGuidList, stmfGuid>(guids.size());
        if (out == nullptr)
            return STMF_ERROR_NOMEM;
        for (size_t i = 0; i < guids.size(); ++i)
            guid_from_text(guids[i], &out->guid[i]);
        *list = out;
        return 0;
    });
}

int stmfGetLogicalUnitProperties(stmfGuid *guid, stmfLogicalUnitProperties *props)
{
    if (guid == nullptr || props == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetLogicalUnitProperties", [&](sqlite3 *db, int &) {
        std::string g = guid_text(*guid);
        // A read may settle a pending change, and is then a write.
        bool pending;
        {
            // The block ends this query's lifetime before the transaction begins.
            Statement p(db, "SELECT 1 FROM lu WHERE guid = ?1 AND settle_reads > 0");
            p.bind(1, g);
            pending = p.step();
        }
        // Asking for a write only when a change is pending spares ordinary reads the write lock.
        Transaction t(db, pending);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        // The CASE sees the row as it was before the update, so the status settles in the same
        // step that takes the count from 1 to 0. When nothing is pending, the statement matches no
        // row.
        Statement settle(db, "UPDATE lu SET settle_reads = settle_reads - 1, "
                             "status = CASE WHEN settle_reads = 1 THEN settle_status ELSE status END "
                             "WHERE guid = ?1 AND settle_reads > 0");
        settle.bind(1, g);
        if (settle.run() != SQLITE_DONE)
            return db_code(settle.result());
        Resource r;
        if (!load(db, g, &r))
            return STMF_ERROR_NOT_FOUND;
        // Read after the update, so the answer includes a change that this very call has settled.
        Statement status(db, "SELECT status FROM lu WHERE guid = ?1");
        status.bind(1, g);
        status.step();
        // Cleared only once the unit is found; on the earlier errors the caller's structure is
        // left as it was.
        memset(props, 0, sizeof *props);
        // load() always sets the file name, so the default alias has a value to dereference.
        auto alias = r.props.count(STMF_LU_PROP_ALIAS) ? r.props[STMF_LU_PROP_ALIAS]
                                                       : *default_value(r, STMF_LU_PROP_ALIAS);
        copy_field(props->alias, sizeof props->alias, alias);
        copy_field(props->providerName, sizeof props->providerName, "sbd");
        props->status = int(status.integer(0));
        // The commit also keeps the lowered read count, without which a pending change would never
        // settle.
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

int stmfGetLuResource(stmfGuid *guid, luResource *resource)
{
    if (guid == nullptr || resource == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetLuResource", [&](sqlite3 *db, int &) {
        // Allocated with new and handed to the caller only when the unit was found; otherwise it
        // is deleted here.
        auto *r = new (std::nothrow) Resource;
        if (r == nullptr)
            return STMF_ERROR_NOMEM;
        if (!load(db, guid_text(*guid), r)) {
            delete r;
            return STMF_ERROR_NOT_FOUND;
        }
        *resource = r;
        return 0;
    });
}

int stmfCreateLuResource(uint16_t type, luResource *resource)
{
    if (resource == nullptr || type != STMF_DISK)
        return STMF_ERROR_INVALID_ARG;
    // No call() is involved, so this needs no database and answers no injected fault. Nothing is
    // registered until stmfCreateLu.
    auto *r = new (std::nothrow) Resource;
    if (r == nullptr)
        return STMF_ERROR_NOMEM;
    *resource = r;
    return 0;
}

int stmfFreeLuResource(luResource resource)
{
    // A null handle is accepted, as delete ignores it. Freeing the handle does not touch the
    // registered unit.
    delete static_cast<Resource *>(resource);
    return 0;
}

int stmfSetLuProp(luResource resource, uint32_t prop, const char *value)
{
    if (resource == nullptr || value == nullptr)
        return STMF_ERROR_INVALID_ARG;
    auto *r = static_cast<Resource *>(resource);
    // A handle of a registered unit is read-only; stmfModifyLu changes such a unit.
    if (r->registered)
        return STMF_ERROR_INVALID_ARG;
    std::string v = value;
    if (int rc = check_value(prop, v, true))
        return rc;
    // Stored in the form check_value left it, and setting the same property again replaces the
    // earlier value.
    r->props[prop] = v;
    return 0;
}

int stmfGetLuProp(luResource resource, uint32_t prop, char *value, size_t *size)
{
    if (resource == nullptr || value == nullptr || size == nullptr)
        return STMF_ERROR_INVALID_ARG;
    auto *r = static_cast<Resource *>(resource);
    if (!known_prop(prop))
        return STMF_ERROR_INVALID_PROP;
    std::optional<std::string> v;
    // The access state is not kept as a property. It must be answered before the standby test
    // below, which would otherwise refuse it.
    if (prop == STMF_LU_PROP_ACCESS_STATE && r->registered) {
        v = r->standby ? "2" : "0";
    } else if (r->standby && prop != STMF_LU_PROP_GUID) {
        return STMF_ERROR_NO_PROP_STANDBY;
    } else if (auto p = r->props.find(prop); p != r->props.end()) {
        v = p->second;
    } else if (r->registered) {
        // Defaults are shown for registered units only. A handle still being filled reports
        // STMF_ERROR_NO_PROP for what was not set.
        v = default_value(*r, prop);
    }
    if (!v)
        return STMF_ERROR_NO_PROP;
    // *size is the buffer's size going in and the needed size coming out, NUL included. For "512"
    // with a size of 3, it is set to 4 and the buffer is not written, so the caller can try again.
    if (v->size() + 1 > *size) {
        *size = v->size() + 1;
        return STMF_ERROR_INVALID_ARG;
    }
    memcpy(value, v->c_str(), v->size() + 1);
    return 0;
}

int stmfCreateLu(luResource resource, stmfGuid *guid)
{
    if (resource == nullptr)
        return STMF_ERROR_INVALID_ARG;
    auto *r = static_cast<Resource *>(resource);
    if (r->registered)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfCreateLu", [&](sqlite3 *db, int &) {
        // A copy, so the size filled in below does not change the caller's handle. The handle also
        // stays unregistered after success.
        Props props = r->props;
        auto f = props.find(STMF_LU_PROP_FILENAME);
        if (f == props.end())
            return STMF_ERROR_MISSING_PROP_VAL;
        std::string file = f->second;
        struct stat st;
        if (stat(file.c_str(), &st) != 0)
            return STMF_ERROR_DATA_FILE_NAME;
        // A given size may extend the file; without one, the unit takes the file's present size.
        if (auto s = props.find(STMF_LU_PROP_SIZE); s != props.end()) {
            if (int rc = grow(file, s->second))
                return rc;
        } else {
            props[STMF_LU_PROP_SIZE] = std::to_string(st.st_size);
        }
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        // Checked inside the transaction, so no other writer can register the file between this
        // test and the insert.
        if (unit_of_file(db, file))
            return STMF_ERROR_FILE_IN_USE;
        // A GUID chosen by the caller wins over a generated one; both are tested against the
        // registered units next.
        std::string g = props.count(STMF_LU_PROP_GUID) ? props[STMF_LU_PROP_GUID] : new_guid(props);
        Statement taken(db, "SELECT 1 FROM lu WHERE guid = ?1");
        taken.bind(1, g);
        if (taken.step())
            return STMF_ERROR_GUID_IN_USE;
        if (int rc = register_unit(db, g, file, props); rc != SQLITE_DONE)
            return db_code(rc);
        // Runs only after the file and the GUID were found free, so a refused creation does not
        // overwrite the header of a unit already using the file.
        if (int rc = write_header(file, g, props))
            return rc;
        int rc = t.commit();
        if (rc != SQLITE_OK)
            return db_code(rc);
        // The GUID is optional, and it is handed out only once the registration is committed.
        if (guid)
            guid_from_text(g, guid);
        return 0;
    });
}

int stmfImportLu(uint16_t type, char *file, stmfGuid *guid)
{
    if (file == nullptr || type != STMF_DISK)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfImportLu", [&](sqlite3 *db, int &error_number) {
        std::string g;
        Props props;
        // The identity comes from the header, so a file without a valid one is refused before the
        // database is changed.
        if (int rc = read_header(file, &g, &props))
            return rc;
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        Statement known(db, "SELECT standby FROM lu WHERE guid = ?1");
        known.bind(1, g);
        // A GUID that is already registered is either active, which is an error, or in standby, in
        // which case the import makes it active.
        if (known.step()) {
            if (guid)
                guid_from_text(g, guid);
            // The caller tells this case from other failures by errno, which call() sets from
            // error_number. The GUID has already been handed out above.
            if (known.integer(0) == 0) {
                error_number = EALREADY;
                return STMF_STATUS_ERROR;
            }
            // The path is updated along with the flag, as the file may now be found elsewhere. The
            // properties stored in the database stay; those read from the header are used only for
            // a new registration.
            Statement active(db, "UPDATE lu SET standby = 0, data_file = ?2 WHERE guid = ?1");
            active.bind(1, g).bind(2, file);
            if (active.run() != SQLITE_DONE)
                return db_code(active.result());
        } else {
            // The GUID is new here, so a match means that a different unit is registered with this
            // path.
            if (unit_of_file(db, file))
                return STMF_ERROR_FILE_IN_USE;
            if (int rc = register_unit(db, g, file, props); rc != SQLITE_DONE)
                return db_code(rc);
        }
        int rc = t.commit();
        if (rc != SQLITE_OK)
            return db_code(rc);
        if (guid)
            guid_from_text(g, guid);
        return 0;
    });
}

int stmfModifyLu(stmfGuid *guid, uint32_t prop, const char *value)
{
    if (guid == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfModifyLu", [&](sqlite3 *db, int &) { return modify(db, guid_text(*guid), prop, value); });
}

int stmfModifyLuByFname(uint16_t type, const char *file, uint32_t prop, const char *value)
{
    if (file == nullptr || type != STMF_DISK)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfModifyLuByFname", [&](sqlite3 *db, int &) {
        // This lookup happens before modify() opens its transaction. modify() loads the unit again
        // and answers STMF_ERROR_NOT_FOUND if it has gone in between.
        auto g = unit_of_file(db, file);
        return g ? modify(db, *g, prop, value) : STMF_ERROR_NOT_FOUND;
    });
}

// Removes only the registration. The header in the backing store is left alone, so stmfImportLu
// can bring the unit back under the same GUID.
int stmfDeleteLu(stmfGuid *guid)
{
    if (guid == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfDeleteLu", [&](sqlite3 *db, int &) {
        std::string g = guid_text(*guid);
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        Statement drop(db, "DELETE FROM lu WHERE guid = ?1");
        drop.bind(1, g);
        if (drop.run() != SQLITE_DONE)
            return db_code(drop.result());
        // Read before the property rows are deleted, since that statement would replace the count.
        if (sqlite3_changes(db) == 0)
            return STMF_ERROR_NOT_FOUND;
        Statement props(db, "DELETE FROM lu_prop WHERE guid = ?1");
        props.bind(1, g);
        if (props.run() != SQLITE_DONE)
            return db_code(props.result());
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

int stmfLuStandby(stmfGuid *guid)
{
    if (guid == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfLuStandby", [&](sqlite3 *db, int &) {
        Statement s(db, "UPDATE lu SET standby = 1 WHERE guid = ?1");
        s.bind(1, guid_text(*guid));
        if (s.run() != SQLITE_DONE)
            return db_code(s.result());
        // SQLite counts matched rows even when the value stays the same, so a unit already in
        // standby succeeds and only an unknown GUID gives zero.
        return sqlite3_changes(db) ? 0 : STMF_ERROR_NOT_FOUND;
    });
}

int stmfOnlineLogicalUnit(stmfGuid *guid)
{
    return change_state("stmfOnlineLogicalUnit", guid, true);
}

int stmfOfflineLogicalUnit(stmfGuid *guid)
{
    return change_state("stmfOfflineLogicalUnit", guid, false);
}

}  // extern "C"
