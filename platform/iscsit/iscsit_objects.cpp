// Targets, portal groups and their bindings, initiator records and the
// property lists of all three, changed in a loaded configuration.
#include "iscsit_internal.h"

#include "platform_store.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qzmplatform::iscsit {
namespace {

// Edits the linked lists and property lists that hang off an it_config_t; the only database access
// is a look at the session table to see whether a target is busy. Creation calls check their
// arguments and search for duplicates first, then link a zeroed record at the tail and raise the
// matching count. A portal group has to exist before a target can be bound to it, because a
// binding holds the group's name and not a pointer. Property calls share set_properties, which
// runs a rule table over a copy and swaps it in once no pair was refused.
bool iequal(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// iSCSI names: "iqn." or "eui." and then letters, digits, '.', '-' and ':'.
bool valid_iscsi_name(const char *name)
{
    if (name == nullptr)
        return false;
    size_t n = strlen(name);
    // A bare prefix of four characters is refused along with names over the limit.
    if (n <= 4 || n > MAX_ISCSI_NODENAMELEN)
        return false;
    if (strncmp(name, "iqn.", 4) != 0 && strncmp(name, "eui.", 4) != 0)
        return false;
    // The cast keeps bytes above 0x7f from reaching isalnum as negative values, which is
    // undefined. strchr would also match the terminating NUL, but the loop ends before passing it
    // one.
    for (const char *p = name; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(".-:", *p))
            return false;
    // The eui form is exactly 20 characters: the prefix and 16 hex digits of either case.
    if (strncmp(name, "eui.", 4) == 0) {
        if (n != 4 + 16)
            return false;
        for (const char *p = name + 4; *p; ++p)
            if (!isxdigit(static_cast<unsigned char>(*p)))
                return false;
    }
    return true;
}

std::string base64(const std::string &plain)
{
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes
    // a NUL, hence the extra byte. For 12 bytes this reserves 4 * 4 + 1 = 17; the call returns 16
    // and the resize drops the NUL.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()));
    out.resize(size_t(n));
    return out;
}

// What one property name takes, and how it is kept.
enum class Kind { text, secret, method, portal, boolean, portal_list, rename };
// One row of a rule table. default_port matters to the portal kinds alone, where it is handed to
// the parser for addresses without a port.
struct Rule {
    Kind kind;
    bool none_clears;          // the text "none" removes the property
    uint16_t default_port;
};
using Rules = std::map<std::string, Rule>;

// Names absent from a table are refused as unknown. In this table "none" removes auth, whereas for
// a target it is stored as a value, so a target can say "none" explicitly.
const Rules global_rules = {
    {"alias", {Kind::text, true, 0}},
    {"auth", {Kind::method, true, 0}},
    {"radiusserver", {Kind::portal, true, RADIUS_DEFAULT_SERVER_PORT}},
    {"radiussecret", {Kind::secret, false, 0}},
    {"isns", {Kind::boolean, false, 0}},
    {"isnsserver", {Kind::portal_list, true, ISNS_DEFAULT_SERVER_PORT}},
};
const Rules target_rules = {
    {"alias", {Kind::text, false, 0}},
    {"auth", {Kind::method, false, 0}},
    {"targetchapuser", {Kind::text, false, 0}},
    {"targetchapsecret", {Kind::secret, false, 0}},
    {"oldtargetname", {Kind::rename, false, 0}},
};
const Rules initiator_rules = {
    {"chapuser", {Kind::text, false, 0}},
    {"chapsecret", {Kind::secret, false, 0}},
};

// Applies one pair to the copy of the properties; an error message or "".
std::string apply(nvlist_t *props, nvpair_t *pair, const Rule &rule)
{
    const char *name = nvpair_name(pair);
    data_type_t type = nvpair_type(pair);
    char *text = nullptr;
    if (rule.kind == Kind::boolean) {
        boolean_t value;
        if (nvpair_value_boolean_value(pair, &value) != 0)
            return "must be a boolean";
        return nvlist_add_boolean_value(props, name, value) ? "cannot be stored" : "";
    }
    if (rule.kind == Kind::portal_list) {
        char **values;
        uint_t count;
        if (nvpair_value_string_array(pair, &values, &count) != 0)
            return "must be a list of servers";
        // Only a list of exactly one "none" clears. Mixed with addresses it falls through to the
        // parser, which refuses it; the count test also keeps values[0] from being read on an
        // empty list.
        if (rule.none_clears && count == 1 && strcasecmp(values[0], "none") == 0) {
            nvlist_remove_all(props, name);
            return "";
        }
        // The parsed addresses are thrown away: this loop just validates, and the texts are stored
        // as they were typed.
        for (uint_t i = 0; i < count; ++i) {
            struct sockaddr_storage sa;
            if (it_portal_from_text(values[i], rule.default_port, &sa) != 0)
                return std::string("invalid server address '") + values[i] + "'";
        }
        return nvlist_add_string_array(props, name, values, count) ? "cannot be stored" : "";
    }
    if (type != DATA_TYPE_STRING || nvpair_value_string(pair, &text) != 0)
        return "must be a string";
    // A rename pair must be a string but is then accepted without being stored, so it never shows
    // up among the properties.
    if (rule.kind == Kind::rename)
        return "";
    if (rule.none_clears && strcasecmp(text, "none") == 0) {
        nvlist_remove_all(props, name);
        return "";
    }
    std::string kept = text;
    switch (rule.kind) {
    // "none" gets here only under a rule without none_clears. The comparison ignores case and the
    // text keeps the case it was given.
    case Kind::method:
        if (!iequal(text, "chap") && !iequal(text, "radius") && !iequal(text, "none"))
            return "must be chap, radius or none";
        break;
    case Kind::portal: {
        struct sockaddr_storage sa;
        if (it_portal_from_text(text, rule.default_port, &sa) != 0)
            return "invalid server address";
        break;
    }
    case Kind::secret:
        // The limits count the plain bytes, before encoding: a secret of 255 becomes 340 base64
        // characters. That is why the IT_NAME_FIELD limit below is not applied to secrets.
        if (kept.size() < 12 || kept.size() > 255)
            return "secret must be between 12 and 255 characters";
        kept = base64(kept);
        break;
    default:
        if (kept.size() >= IT_NAME_FIELD)
            return "value too long";
        break;
    }
    return nvlist_add_string(props, name, kept.c_str()) ? "cannot be stored" : "";
}

// Applies a property list to an object's properties, all or nothing.
int set_properties(nvlist_t **props, nvlist_t *changes, const Rules &rules, nvlist_t **errlist)
{
    if (props == nullptr || changes == nullptr)
        return EINVAL;
    // Cleared before any pair is looked at, so after a success or a failed allocation the caller
    // finds null here and not a stale pointer.
    if (errlist)
        *errlist = nullptr;
    nvlist_t *copy = nullptr;
    int rc = *props ? nvlist_dup(*props, &copy, 0) : nvlist_alloc(&copy, NV_UNIQUE_NAME, 0);
    if (rc != 0)
        return rc;
    nvlist_t *errors = nullptr;
    // The loop goes on after a refusal, so one call reports each bad property by name.
    for (nvpair_t *p = nvlist_next_nvpair(changes, nullptr); p; p = nvlist_next_nvpair(changes, p)) {
        auto rule = rules.find(nvpair_name(p));
        std::string message = rule == rules.end() ? "unknown property" : apply(copy, p, rule->second);
        if (message.empty())
            continue;
        if (errors == nullptr && nvlist_alloc(&errors, NV_UNIQUE_NAME, 0) != 0) {
            nvlist_free(copy);
            return ENOMEM;
        }
        nvlist_add_string(errors, nvpair_name(p), message.c_str());
    }
    if (errors != nullptr) {
        nvlist_free(copy);
        // Ownership of the error list passes to the caller, who frees it with nvlist_free; a
        // caller that passed no errlist has it freed here.
        if (errlist)
            *errlist = errors;
        else
            nvlist_free(errors);
        return EINVAL;
    }
    // The old list is freed only now that the replacement is complete. Pointers to strings looked
    // up in the old list are dead after this.
    nvlist_free(*props);
    *props = copy;
    return 0;
}

// Walks the links themselves instead of the items, so removing the head needs no special case. The
// item is not freed, and an item that is not on the list changes nothing.
template <typename T>
void unlink(T **head, T *item, T *T::*next)
{
    for (T **p = head; *p; p = &((*p)->*next))
        if (*p == item) {
            *p = item->*next;
            return;
        }
}

// Adds at the tail, which keeps the lists in creation order. The item's own link must already be
// null; callers get that from calloc.
template <typename T>
void append(T **head, T *item, T *T::*next)
{
    T **p = head;
    while (*p)
        p = &((*p)->*next);
    *p = item;
}

// Compares the whole storage, padding included. This holds because it_portal_from_text zeroes the
// structure before filling it; an address built any other way must do the same.
bool same_portal(const sockaddr_storage &a, const sockaddr_storage &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Looks through all groups on the configuration's list, since a portal may belong to one group
// only. The port is part of the comparison, so one IP address may serve several portals.
bool portal_in_use(const it_config_t *cfg, const sockaddr_storage &sa)
{
    for (const it_tpg_t *g = cfg->config_tpg_list; g; g = g->tpg_next)
        for (const it_portal_t *p = g->tpg_portal_list; p; p = p->portal_next)
            if (same_portal(p->portal_addr, sa))
                return true;
    return false;
}

}  // namespace
}  // namespace qzmplatform::iscsit

using namespace qzmplatform::iscsit;

extern "C" {

int it_config_setprop(it_config_t *cfg, nvlist_t *proplist, nvlist_t **errlist)
{
    if (cfg == nullptr)
        return EINVAL;
    return set_properties(&cfg->config_global_properties, proplist, global_rules, errlist);
}

int it_tgt_create(it_config_t *cfg, it_tgt_t **tgt, char *tgt_name)
{
    // On failure *tgt is left as it was; on success the new target belongs to the configuration.
    // The duplicate check comes before the limit, so an existing name gives EEXIST even when the
    // table is full.
    if (cfg == nullptr || tgt == nullptr)
        return EINVAL;
    if (!valid_iscsi_name(tgt_name))
        return EFAULT;
    // Names compare without case, although valid_iscsi_name demands a lower-case prefix.
    for (const it_tgt_t *t = cfg->config_tgt_list; t; t = t->tgt_next)
        if (iequal(t->tgt_name, tgt_name))
            return EEXIST;
    if (cfg->config_tgt_count >= MAX_TARGETS)
        return E2BIG;
    auto *made = static_cast<it_tgt_t *>(calloc(1, sizeof(it_tgt_t)));
    if (made == nullptr || nvlist_alloc(&made->tgt_properties, NV_UNIQUE_NAME, 0) != 0) {
        free(made);
        return ENOMEM;
    }
    copy_name(made->tgt_name, tgt_name);
    append(&cfg->config_tgt_list, made, &it_tgt_t::tgt_next);
    ++cfg->config_tgt_count;
    *tgt = made;
    return 0;
}

int it_tgt_setprop(it_config_t *cfg, it_tgt_t *tgt, nvlist_t *proplist, nvlist_t **errlist)
{
    if (cfg == nullptr || tgt == nullptr)
        return EINVAL;
    return set_properties(&tgt->tgt_properties, proplist, target_rules, errlist);
}

int it_tgt_delete(it_config_t *cfg, it_tgt_t *tgt, boolean_t force)
{
    if (cfg == nullptr || tgt == nullptr)
        return EINVAL;
    // Without force, one session row for this target is enough to refuse. With force the database
    // is not consulted at all.
    if (!force) {
        sqlite3 *db = qzmplatform::state_db();
        qzmplatform::Statement s(db, "SELECT 1 FROM session WHERE target = ?1");
        s.bind(1, tgt->tgt_name);
        if (s.step())
            return EBUSY;
    }
    unlink(&cfg->config_tgt_list, tgt, &it_tgt_t::tgt_next);
    --cfg->config_tgt_count;
    // The caller's pointer is dead from here on, along with the target's bindings and properties.
    free_target(tgt);
    return 0;
}

int it_tpgt_create(it_config_t *cfg, it_tgt_t *tgt, it_tpgt_t **tpgt, char *tpg_name, uint16_t tag)
{
    // Tag 0 asks for a free tag to be chosen; 1 is refused, so explicit tags run from 2 to 65535.
    if (cfg == nullptr || tgt == nullptr || tpgt == nullptr || tpg_name == nullptr || tag == 1)
        return EINVAL;
    bool known = false;
    for (const it_tpg_t *g = cfg->config_tpg_list; g; g = g->tpg_next)
        known = known || strcmp(g->tpg_name, tpg_name) == 0;
    if (!known)
        return ENOENT;
    // One flag for each uint16_t value, so indexing by a tag cannot run out of range. Tags are
    // unique within one target; another target may use the same ones.
    std::vector<bool> used(65536, false);
    for (const it_tpgt_t *b = tgt->tgt_tpgt_list; b; b = b->tpgt_next) {
        if (strcmp(b->tpgt_tpg_name, tpg_name) == 0)
            return EEXIST;
        used[b->tpgt_tag] = true;
    }
    if (tag != 0 && used[tag])
        return EEXIST;
    if (tag == 0) {
        // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and never end
        // the loop. With 2 and 5 taken, it picks 3.
        for (uint32_t t = 2; t <= 65535 && tag == 0; ++t)
            if (!used[t])
                tag = uint16_t(t);
        if (tag == 0)
            return E2BIG;
    }
    auto *made = static_cast<it_tpgt_t *>(calloc(1, sizeof(it_tpgt_t)));
    if (made == nullptr)
        return ENOMEM;
    copy_name(made->tpgt_tpg_name, tpg_name);
    made->tpgt_tag = tag;
    append(&tgt->tgt_tpgt_list, made, &it_tpgt_t::tpgt_next);
    ++tgt->tgt_tpgt_count;
    *tpgt = made;
    return 0;
}

void it_tpgt_delete(it_config_t *cfg, it_tgt_t *tgt, it_tpgt_t *tpgt)
{
    // The binding must be on this target's list: the count drops and the memory is freed without
    // checking that unlink found it.
    if (cfg == nullptr || tgt == nullptr || tpgt == nullptr)
        return;
    unlink(&tgt->tgt_tpgt_list, tpgt, &it_tpgt_t::tpgt_next);
    --tgt->tgt_tpgt_count;
    free(tpgt);
}

int it_tpg_create(it_config_t *cfg, it_tpg_t **tpg, char *tpg_name, char *portal_ip_port)
{
    if (cfg == nullptr || tpg == nullptr || tpg_name == nullptr || *tpg_name == '\0' ||
        strlen(tpg_name) >= IT_NAME_FIELD)
        return EINVAL;
    for (const it_tpg_t *g = cfg->config_tpg_list; g; g = g->tpg_next)
        if (strcmp(g->tpg_name, tpg_name) == 0)
            return EEXIST;
    auto *made = static_cast<it_tpg_t *>(calloc(1, sizeof(it_tpg_t)));
    if (made == nullptr)
        return ENOMEM;
    copy_name(made->tpg_name, tpg_name);
    it_portal_t *portal = nullptr;
    // The portal is made before the group is linked, so a bad or occupied address only costs the
    // unlinked group and the configuration stays unchanged.
    if (int rc = it_portal_create(cfg, made, &portal, portal_ip_port)) {
        free_tpg(made);
        return rc;
    }
    append(&cfg->config_tpg_list, made, &it_tpg_t::tpg_next);
    ++cfg->config_tpg_count;
    *tpg = made;
    return 0;
}

int it_tpg_delete(it_config_t *cfg, it_tpg_t *tpg, boolean_t force)
{
    if (cfg == nullptr || tpg == nullptr)
        return EINVAL;
    for (it_tgt_t *t = cfg->config_tgt_list; t; t = t->tgt_next)
        for (it_tpgt_t *b = t->tgt_tpgt_list; b;) {
            // Saved first because it_tpgt_delete frees the binding.
            it_tpgt_t *next = b->tpgt_next;
            if (strcmp(b->tpgt_tpg_name, tpg->tpg_name) == 0) {
                // Without force the first match returns before anything has been removed, so a
                // refusal leaves all bindings in place.
                if (!force)
                    return EBUSY;
                it_tpgt_delete(cfg, t, b);
            }
            b = next;
        }
    unlink(&cfg->config_tpg_list, tpg, &it_tpg_t::tpg_next);
    --cfg->config_tpg_count;
    free_tpg(tpg);
    return 0;
}

int it_portal_create(it_config_t *cfg, it_tpg_t *tpg, it_portal_t **portal, char *portal_ip_port)
{
    if (cfg == nullptr || tpg == nullptr || portal == nullptr)
        return EINVAL;
    struct sockaddr_storage sa;
    if (it_portal_from_text(portal_ip_port, ISCSI_LISTEN_PORT, &sa) != 0)
        return EINVAL;
    if (portal_in_use(cfg, sa))
        return EEXIST;
    // A group still being made by it_tpg_create is not on the configuration's list, so
    // portal_in_use cannot see its portals; this checks them directly.
    for (const it_portal_t *p = tpg->tpg_portal_list; p; p = p->portal_next)
        if (same_portal(p->portal_addr, sa))
            return EEXIST;
    auto *made = static_cast<it_portal_t *>(calloc(1, sizeof(it_portal_t)));
    if (made == nullptr)
        return ENOMEM;
    made->portal_addr = sa;
    append(&tpg->tpg_portal_list, made, &it_portal_t::portal_next);
    ++tpg->tpg_portal_count;
    *portal = made;
    return 0;
}

int it_ini_create(it_config_t *cfg, it_ini_t **ini, char *ini_node_name)
{
    if (cfg == nullptr || ini == nullptr)
        return EINVAL;
    if (!valid_iscsi_name(ini_node_name))
        return EFAULT;
    for (const it_ini_t *i = cfg->config_ini_list; i; i = i->ini_next)
        if (iequal(i->ini_name, ini_node_name))
            return EEXIST;
    // Initiators follow the same steps as targets, but without an upper limit on their number.
    auto *made = static_cast<it_ini_t *>(calloc(1, sizeof(it_ini_t)));
    if (made == nullptr || nvlist_alloc(&made->ini_properties, NV_UNIQUE_NAME, 0) != 0) {
        free(made);
        return ENOMEM;
    }
    copy_name(made->ini_name, ini_node_name);
    append(&cfg->config_ini_list, made, &it_ini_t::ini_next);
    ++cfg->config_ini_count;
    *ini = made;
    return 0;
}

int it_ini_setprop(it_ini_t *ini, nvlist_t *proplist, nvlist_t **errlist)
{
    if (ini == nullptr)
        return EINVAL;
    return set_properties(&ini->ini_properties, proplist, initiator_rules, errlist);
}

void it_ini_delete(it_config_t *cfg, it_ini_t *ini)
{
    if (cfg == nullptr || ini == nullptr)
        return;
    unlink(&cfg->config_ini_list, ini, &it_ini_t::ini_next);
    --cfg->config_ini_count;
    free_initiator(ini);
}

}  // extern "C"
