// The iSCSI target configuration object: loading, committing with the
// generation check, and the target ports that follow the targets.
//
// Stored form (table iscsi_config, column config): a JSON object
//   {"properties": {...global...},
//    "targets": [{"name": ..., "properties": {...}, "bindings": [{"tpg": ..., "tag": n}]}],
//    "tpgs": [{"name": ..., "portals": ["address:port", ...]}],
//    "initiators": [{"name": ..., "properties": {...}}]}
// with property lists in their JSON form (nvpair_json.h).
#include "iscsit_internal.h"

#include "nvpair_json.h"
#include "platform_store.h"
#include "stmf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using qzmplatform::Statement;
using qzmplatform::Transaction;

namespace qzmplatform::iscsit {

// Cuts the name to 255 bytes so that the closing NUL fits the 256-byte field; a 300-byte name
// keeps its first 255 bytes. The field must be IT_NAME_FIELD bytes long.
void copy_name(char *field, const std::string &name)
{
    size_t n = std::min(name.size(), size_t(IT_NAME_FIELD - 1));
    memcpy(field, name.data(), n);
    field[n] = '\0';
}

// Frees a whole list of bindings; null is an empty list. The next pointer is read before its node
// is freed.
void free_tpgts(it_tpgt_t *t)
{
    while (t) {
        it_tpgt_t *next = t->tpgt_next;
        free(t);
        t = next;
    }
}

// Frees the target with its properties and bindings but does not unlink it or lower the target
// count. A caller that keeps the configuration must do both first.
void free_target(it_tgt_t *t)
{
    nvlist_free(t->tgt_properties);
    free_tpgts(t->tgt_tpgt_list);
    free(t);
}

void free_tpg(it_tpg_t *g)
{
    for (it_portal_t *p = g->tpg_portal_list; p;) {
        it_portal_t *next = p->portal_next;
        free(p);
        p = next;
    }
    free(g);
}

void free_initiator(it_ini_t *i)
{
    nvlist_free(i->ini_properties);
    free(i);
}

namespace {

// Lock conflicts become STMF_ERROR_BUSY, which tells the caller that trying again may help; every
// other SQLite result becomes EIO. That includes SQLITE_DONE, so a missing configuration row is
// reported as EIO as well.
int db_code(int sqlite_rc)
{
    return sqlite_rc == SQLITE_BUSY || sqlite_rc == SQLITE_LOCKED ? STMF_ERROR_BUSY : EIO;
}

// A value that is not a JSON object is read as an empty property list, not as an error.
int properties_from(const nlohmann::json &object, nvlist_t **out)
{
    return nvlist_from_json(object.is_object() ? object : nlohmann::json::object(), out);
}

// Fills a zeroed configuration from its stored form and returns 0 or an errno value. On failure
// the object is left partly built and the caller must release it with it_config_free. The tail
// pointers append each node at the end of its list, so the stored order survives a load and a
// commit.
int build(const nlohmann::json &stored, it_config_t *cfg)
{
    if (int rc = properties_from(stored.value("properties", nlohmann::json::object()),
                                 &cfg->config_global_properties))
        return rc;
    it_tgt_t **tail_tgt = &cfg->config_tgt_list;
    for (const auto &t : stored.value("targets", nlohmann::json::array())) {
        auto *tgt = static_cast<it_tgt_t *>(calloc(1, sizeof(it_tgt_t)));
        if (tgt == nullptr)
            return ENOMEM;
        *tail_tgt = tgt;
        // The target is linked in before its properties and bindings are read, so an error return
        // further down leaves it reachable for it_config_free. Groups, portals and initiators
        // follow the same order.
        tail_tgt = &tgt->tgt_next;
        ++cfg->config_tgt_count;
        copy_name(tgt->tgt_name, t.value("name", ""));
        if (int rc = properties_from(t.value("properties", nlohmann::json::object()), &tgt->tgt_properties))
            return rc;
        it_tpgt_t **tail = &tgt->tgt_tpgt_list;
        for (const auto &b : t.value("bindings", nlohmann::json::array())) {
            auto *tpgt = static_cast<it_tpgt_t *>(calloc(1, sizeof(it_tpgt_t)));
            if (tpgt == nullptr)
                return ENOMEM;
            copy_name(tpgt->tpgt_tpg_name, b.value("tpg", ""));
            tpgt->tpgt_tag = b.value("tag", uint16_t(0));
            *tail = tpgt;
            tail = &tpgt->tpgt_next;
            ++tgt->tgt_tpgt_count;
        }
    }
    it_tpg_t **tail_tpg = &cfg->config_tpg_list;
    for (const auto &g : stored.value("tpgs", nlohmann::json::array())) {
        auto *tpg = static_cast<it_tpg_t *>(calloc(1, sizeof(it_tpg_t)));
        if (tpg == nullptr)
            return ENOMEM;
        *tail_tpg = tpg;
        tail_tpg = &tpg->tpg_next;
        ++cfg->config_tpg_count;
        copy_name(tpg->tpg_name, g.value("name", ""));
        it_portal_t **tail = &tpg->tpg_portal_list;
        for (const auto &p : g.value("portals", nlohmann::json::array())) {
            auto *portal = static_cast<it_portal_t *>(calloc(1, sizeof(it_portal_t)));
            if (portal == nullptr)
                return ENOMEM;
            *tail = portal;
            tail = &portal->portal_next;
            ++tpg->tpg_portal_count;
            // The portal is already in the list when its text is parsed, so a bad text needs no
            // cleanup here. A text without a port gets 3260.
            if (!p.is_string() || it_portal_from_text(p.get<std::string>().c_str(), ISCSI_LISTEN_PORT,
                                                      &portal->portal_addr) != 0)
                return EINVAL;
        }
    }
    it_ini_t **tail_ini = &cfg->config_ini_list;
    for (const auto &i : stored.value("initiators", nlohmann::json::array())) {
        auto *ini = static_cast<it_ini_t *>(calloc(1, sizeof(it_ini_t)));
        if (ini == nullptr)
            return ENOMEM;
        *tail_ini = ini;
        tail_ini = &ini->ini_next;
        ++cfg->config_ini_count;
        copy_name(ini->ini_name, i.value("name", ""));
        if (int rc = properties_from(i.value("properties", nlohmann::json::object()), &ini->ini_properties))
            return rc;
    }
    return 0;
}

// The inverse of build: the key names and the nesting must match in both, or a committed value is
// lost at the next load. Lists are written in their linked order. The version is left out because
// it has its own column.
nlohmann::json stored_form(const it_config_t *cfg)
{
    nlohmann::json out = {{"properties", nvlist_to_json(cfg->config_global_properties)},
                          {"targets", nlohmann::json::array()},
                          {"tpgs", nlohmann::json::array()},
                          {"initiators", nlohmann::json::array()}};
    for (const it_tgt_t *t = cfg->config_tgt_list; t; t = t->tgt_next) {
        nlohmann::json bindings = nlohmann::json::array();
        for (const it_tpgt_t *b = t->tgt_tpgt_list; b; b = b->tpgt_next)
            bindings.push_back({{"tpg", b->tpgt_tpg_name}, {"tag", b->tpgt_tag}});
        out["targets"].push_back(
            {{"name", t->tgt_name}, {"properties", nvlist_to_json(t->tgt_properties)}, {"bindings", bindings}});
    }
    for (const it_tpg_t *g = cfg->config_tpg_list; g; g = g->tpg_next) {
        nlohmann::json portals = nlohmann::json::array();
        for (it_portal_t *p = g->tpg_portal_list; p; p = p->portal_next) {
            char *text = nullptr;
            if (sockaddr_to_str(&p->portal_addr, &text) == 0) {
                // The JSON value takes its own copy of the text, so the allocated string can be
                // freed straight away.
                portals.push_back(text);
                free(text);
            }
        }
        out["tpgs"].push_back({{"name", g->tpg_name}, {"portals", portals}});
    }
    for (const it_ini_t *i = cfg->config_ini_list; i; i = i->ini_next)
        out["initiators"].push_back({{"name", i->ini_name}, {"properties", nvlist_to_json(i->ini_properties)}});
    return out;
}

// A property that is missing or is not a string reads as empty text, so a target without an alias
// gives its port an empty one.
std::string text_property(const nvlist_t *nvl, const char *name)
{
    char *value = nullptr;
    return nvlist_lookup_string(nvl, name, &value) == 0 ? value : "";
}

// Each target has a port while it is configured: new targets get an online
// iSCSI port, ports of targets that went are removed with their sessions,
// and a port's alias follows its target's.
int sync_ports(sqlite3 *db, const it_config_t *cfg)
{
    // The configured names, against which the existing ports are compared. With ports a and b
    // stored and targets b and c configured, c gets a new port, b has its alias updated, and a is
    // removed with its sessions.
    std::set<std::string> names;
    // On conflict only the alias is set, so an existing port keeps its status across commits.
    Statement upsert(db, "INSERT INTO target_port (ident, alias, provider, protocol, status) "
                         "VALUES (?1, ?2, 'iscsit', 5, 7) ON CONFLICT (ident) DO UPDATE SET alias = ?2");
    for (const it_tgt_t *t = cfg->config_tgt_list; t; t = t->tgt_next) {
        names.insert(t->tgt_name);
        upsert.reset();
        upsert.bind(1, t->tgt_name).bind(2, text_property(t->tgt_properties, "alias"));
        if (upsert.run() != SQLITE_DONE)
            return upsert.result();
    }
    // The names are collected first and deleted afterwards, so the table is not changed while the
    // SELECT is still stepping through it. Limiting the query to this provider leaves the ports of
    // others alone.
    std::set<std::string> gone;
    Statement ports(db, "SELECT ident FROM target_port WHERE provider = 'iscsit'");
    while (ports.step())
        if (!names.count(ports.text(0)))
            gone.insert(ports.text(0));
    for (const auto &name : gone) {
        for (const char *sql : {"DELETE FROM target_port WHERE ident = ?1", "DELETE FROM session WHERE target = ?1"}) {
            Statement drop(db, sql);
            drop.bind(1, name);
            if (drop.run() != SQLITE_DONE)
                return drop.result();
        }
    }
    // Success is SQLITE_DONE, not 0; the caller compares against it and passes anything else to
    // db_code.
    return SQLITE_DONE;
}

}  // namespace
}  // namespace qzmplatform::iscsit

using namespace qzmplatform;
using namespace qzmplatform::iscsit;

extern "C" {

int it_config_load(it_config_t **cfg)
{
    if (cfg == nullptr)
        return EINVAL;
    *cfg = nullptr;
    // The result and the errno value are carried out of the inner block, so that errno is set only
    // after the statement has been destroyed and its cleanup can no longer overwrite it.
    int rc = 0;
    int error_number = 0;
    {
        sqlite3 *db = state_db();
        if (db == nullptr)
            return errno ? errno : EIO;
        // A planned fault ends the call before the configuration is read. Its code is the result,
        // and errno changes only when the fault carries a nonzero error number.
        if (auto fault = take_fault(db, "it_config_load")) {
            if (fault->error_number)
                errno = fault->error_number;
            return fault->code;
        }
        // Generation and configuration come from one row in one query, so the version belongs to
        // exactly the text that is parsed.
        Statement s(db, "SELECT generation, config FROM iscsi_config WHERE id = 1");
        if (!s.step())
            return s.result() == SQLITE_DONE ? EIO : db_code(s.result());
        // With exceptions turned off, malformed text gives a discarded value instead of throwing.
        // That value is not an object, so it ends as EIO below.
        auto stored = nlohmann::json::parse(s.text(1), nullptr, false);
        auto *made = static_cast<it_config_t *>(calloc(1, sizeof(it_config_t)));
        if (made == nullptr)
            return ENOMEM;
        made->config_version = uint64_t(s.integer(0));
        rc = stored.is_object() ? build(stored, made) : EIO;
        if (rc != 0) {
            error_number = rc;
            // Releases whatever build had linked in before it failed; *cfg stays null.
            it_config_free(made);
        } else {
            *cfg = made;
        }
    }
    if (error_number)
        errno = error_number;
    return rc;
}

int it_config_commit(it_config_t *cfg)
{
    if (cfg == nullptr)
        return EINVAL;
    sqlite3 *db = state_db();
    if (db == nullptr)
        return errno ? errno : EIO;
    if (auto fault = take_fault(db, "it_config_commit")) {
        if (fault->error_number)
            errno = fault->error_number;
        return fault->code;
    }
    // The generation check, the configuration update and the port changes share this transaction,
    // so they take effect together at the commit below. Moving the check out would let another
    // process commit between the comparison and the write.
    Transaction t(db, true);
    if (t.result() != SQLITE_OK)
        return db_code(t.result());
    Statement now(db, "SELECT generation FROM iscsi_config WHERE id = 1");
    if (!now.step())
        return db_code(now.result());
    uint64_t stored = uint64_t(now.integer(0));
    // If two processes load generation 4 and the first commits, the row holds 5. The second still
    // carries 4 and is refused here, and it must load again before it can commit.
    if (stored != cfg->config_version)
        return STMF_ERROR_PROV_DATA_STALE;
    // A name or alias that is not UTF-8 cannot be stored as given: the
    // configuration is refused whole and the stored one stays.
    std::string text;
    if (!json_store_text(stored_form(cfg), &text))
        return EINVAL;
    Statement write(db, "UPDATE iscsi_config SET generation = ?1, config = ?2 WHERE id = 1");
    // SQLite integers are signed 64-bit, hence the cast; loading casts the value back.
    write.bind(1, int64_t(stored + 1)).bind(2, text);
    if (write.run() != SQLITE_DONE)
        return db_code(write.result());
    // Runs before the commit, so a failure here returns without committing the new configuration.
    if (int rc = sync_ports(db, cfg); rc != SQLITE_DONE)
        return db_code(rc);
    if (int rc = t.commit(); rc != SQLITE_OK)
        return db_code(rc);
    // Moved on only after the commit has succeeded. After a failure the object keeps its old
    // version and can be committed again; without this step a second commit from the same object
    // would be refused as stale.
    cfg->config_version = stored + 1;
    return 0;
}

// Also takes the partly built object of a failed load: calloc left its unfilled list heads null,
// so those loops do not run. The targets, groups and initiators still linked in are freed with it,
// so pointers to them must not be used afterwards.
void it_config_free(it_config_t *cfg)
{
    if (cfg == nullptr)
        return;
    for (it_tgt_t *t = cfg->config_tgt_list; t;) {
        it_tgt_t *next = t->tgt_next;
        free_target(t);
        t = next;
    }
    for (it_tpg_t *g = cfg->config_tpg_list; g;) {
        it_tpg_t *next = g->tpg_next;
        free_tpg(g);
        g = next;
    }
    for (it_ini_t *i = cfg->config_ini_list; i;) {
        it_ini_t *next = i->ini_next;
        free_initiator(i);
        i = next;
    }
    nvlist_free(cfg->config_global_properties);
    free(cfg);
}

}  // extern "C"
