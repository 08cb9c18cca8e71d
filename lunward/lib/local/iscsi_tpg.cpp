// Target portal groups: create with their portals, delete, list, and the
// removal of them all.  Replaying a create on a node where the group holds
// the portal already succeeds unless the caller asks for every error, so the
// globals restore can run it on every node, and adds the request's portals
// the group lacks; a portal that another group holds is never taken for
// such a replay, and the caller is told which group holds it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lunward/lib/families.h"
#include "lunward/lib/local/iscsi_internal.h"
#include "lunward/lib/utils.h"
#include "stmf.h"

using namespace lunward_iscsi;

namespace {

#define TPG_NAME_MAX 255

bool already_there(int rc)
{
    return rc == STMF_ERROR_EXISTS || rc == EEXIST;
}

// The name checks of create and delete: 0 or 22.
int check_group_name(const lunward_rpc_outbound_data_t *request, const char *operation)
{
    const group_list_t *group = request->group_list;
    if (group == nullptr || lunward_is_RPC_NULL_value(group->group_name)) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: no group name specified!%s\n", LUNWARD_RED, operation, LUNWARD_RESET);
        return EINVAL;
    }
    if (strlen(group->group_name) > TPG_NAME_MAX) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: group name greater than max %d characters allowed!\n%s", LUNWARD_RED,
             operation, TPG_NAME_MAX, LUNWARD_RESET);
        return EINVAL;
    }
    return 0;
}

// A portal as the library shows it ("10.0.0.5:3260"), so that the forms a
// user may type for one portal compare equal; the text itself when it is
// no portal.
std::string portal_text(const char *typed)
{
    struct sockaddr_storage sa;
    char *text = nullptr;
    if (it_portal_from_text(typed, ISCSI_LISTEN_PORT, &sa) != 0 || sockaddr_to_str(&sa, &text) != 0)
        return typed;
    std::string shown = text;
    free(text);
    return shown;
}

// The group that holds the portal, or null.
const it_tpg_t *portal_holder(const it_config_t *cfg, const char *typed)
{
    std::string wanted = portal_text(typed);
    for (it_tpg_t *g = cfg->config_tpg_list; g != nullptr; g = g->tpg_next)
        for (it_portal_t *p = g->tpg_portal_list; p != nullptr; p = p->portal_next) {
            char *text = nullptr;
            if (sockaddr_to_str(&p->portal_addr, &text) != 0)
                continue;
            bool same = wanted == text;
            free(text);
            if (same)
                return g;
        }
    return nullptr;
}

// An "already there" answer is the replay of this very request only when
// the group of this name holds the portal; a portal that another group
// holds, or a group of this name without it, was not made and is a
// failure that names the holder.
// The caller (a create-tpg, a check-sync merge) is told too: the group,
// the portal and its holder.
bool held_by_this_group(const it_config_t *cfg, const std::string &name, const char *portal, const char *op)
{
    const it_tpg_t *holder = portal_holder(cfg, portal);
    if (holder != nullptr && name == holder->tpg_name)
        return true;
    std::string said;
    if (holder != nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: portal '%s' is held by target portal group '%s'%s\n", LUNWARD_RED, op,
             portal, holder->tpg_name, LUNWARD_RESET);
        said = std::string(op) + ": portal " + portal_text(portal) + " is held by target portal group '" +
               holder->tpg_name + "' - '" + name + "' not changed";
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: target portal group '%s' exists without portal '%s'%s\n", LUNWARD_RED,
             op, name.c_str(), portal, LUNWARD_RESET);
        said = std::string(op) + ": target portal group '" + name + "' exists without portal " + portal_text(portal) +
               " - not changed";
    }
    lunward_caller_warning_add(said.c_str());
    return false;
}

// A replay of a create whose group holds its first portal: every further
// portal is walked, those missing are added, and one that another group
// holds refuses the whole request before anything changes.  0, EEXIST, or
// the code of the first portal the library would not add (the group keeps
// those added before it).
int add_missing_portals(it_config_t *cfg, const std::string &name, group_list_members_t *portals, const char *op)
{
    for (group_list_members_t *p = portals; p != nullptr; p = p->next) {
        const it_tpg_t *holder = portal_holder(cfg, lunward_or_empty(p->group_member_name));
        if (holder != nullptr && name != holder->tpg_name) {
            held_by_this_group(cfg, name, lunward_or_empty(p->group_member_name), op);
            return EEXIST;
        }
    }
    it_tpg_t *tpg = nullptr;
    for (it_tpg_t *g = cfg->config_tpg_list; g != nullptr && tpg == nullptr; g = g->tpg_next)
        if (name == g->tpg_name)
            tpg = g;
    if (tpg == nullptr)
        return ENXIO;
    for (group_list_members_t *p = portals; p != nullptr; p = p->next) {
        std::string portal = lunward_or_empty(p->group_member_name);
        if (portal_holder(cfg, portal.c_str()) != nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: note target portal group member '%s' already exists%s\n",
                 LUNWARD_GREEN, op, portal.c_str(), LUNWARD_RESET);
            continue;
        }
        it_portal_t *made = nullptr;
        int added = it_portal_create(cfg, tpg, &made, portal.data());
        if (added != 0) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: failed adding member '%s' - %s%s\n", LUNWARD_RED, op,
                 portal.c_str(), lunward_strerror(added), LUNWARD_RESET);
            return added;
        }
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: added member '%s' to target portal group '%s'%s\n", LUNWARD_GREEN, op,
             portal.c_str(), name.c_str(), LUNWARD_RESET);
    }
    return 0;
}

const char *group_name_of(const lunward_rpc_outbound_data_t *request)
{
    return request->group_list != nullptr ? lunward_or_empty(request->group_list->group_name) : "";
}

}  // namespace

bool lunward_same_portal(const char *a, const char *b)
{
    return portal_text(a) == portal_text(b);
}

int lunward_local_create_tpg(lunward_handle_t *handle)
{
    static const char *const op = "create-tpg";
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const bool report_all = request->options_list.report_all_errors;
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s %s%s\n", LUNWARD_GREEN, op, group_name_of(request), LUNWARD_RESET);
    int rc = check_group_name(request, op);
    if (rc != 0)
        return rc;
    std::string name = request->group_list->group_name;
    group_list_members_t *portals = request->group_list->members;
    if (portals == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: no portal addresses specified!%s\n", LUNWARD_RED, op, LUNWARD_RESET);
        return EINVAL;
    }
    ConfigGuard guard;
    if ((rc = lunward_it_config_load(handle, &guard.cfg, op)) != 0)
        return rc;
    if (!report_all && lunward_tpg_lookup(handle, guard.cfg, name.c_str(), nullptr) != nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: target portal group name '%s' already exists!%s\n", LUNWARD_RED, op,
             name.c_str(), LUNWARD_RESET);
        lunward_tpg_dump(handle, guard.cfg);
    }
    for (group_list_members_t *p = portals; p != nullptr; p = p->next) {
        if (strchr(lunward_or_empty(p->group_member_name), ',') != nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: failed - bad portal name '%s' - contains a comma%s", LUNWARD_RED, op,
                 p->group_member_name, LUNWARD_RESET);
            return EINVAL;
        }
    }

    std::string first = lunward_or_empty(portals->group_member_name);
    it_tpg_t *tpg = nullptr;
    rc = it_tpg_create(guard.cfg, &tpg, name.data(), first.data());
    int portal_failure = 0;
    if (rc != 0 && already_there(rc) && !report_all) {
        if (!held_by_this_group(guard.cfg, name, first.c_str(), op))
            return EEXIST;
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: note target portal group member '%s' already exists%s", LUNWARD_GREEN, op,
             first.c_str(), LUNWARD_RESET);
        // A replay may bring portals the group lacks (one added on another
        // node since): they are added, not skipped.
        portal_failure = add_missing_portals(guard.cfg, name, portals->next, op);
        if (portal_failure == EEXIST)
            return EEXIST;
        rc = 0;
    } else if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: failed to create group - %s%s", LUNWARD_RED, op, lunward_strerror(rc),
             LUNWARD_RESET);
        return rc;
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NONL, "%sOK [%s%s", LUNWARD_GREEN, first.c_str(), LUNWARD_RESET);
        for (group_list_members_t *p = portals->next; p != nullptr; p = p->next) {
            std::string portal = lunward_or_empty(p->group_member_name);
            it_portal_t *made = nullptr;
            int added = it_portal_create(guard.cfg, tpg, &made, portal.data());
            if (added == 0) {
                flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NONL, "%s, %s%s", LUNWARD_GREEN, portal.c_str(), LUNWARD_RESET);
            } else if (already_there(added) && !report_all && held_by_this_group(guard.cfg, name, portal.c_str(), op)) {
                flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NONL, "%s '%s' already in use%s", LUNWARD_GREEN, portal.c_str(),
                     LUNWARD_RESET);
            } else {
                // The group is kept with the portals made so far; the caller
                // still learns that this portal failed.
                flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: failed adding member '%s' - %s%s", LUNWARD_RED, op,
                     portal.c_str(), lunward_strerror(added), LUNWARD_RESET);
                portal_failure = added;
                break;
            }
        }
    }
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NONL, "%s] committing...%s", LUNWARD_GREEN, LUNWARD_RESET);
    rc = lunward_it_config_commit(handle, guard.cfg);
    queue_event(request, "targetPortalGroup", "lunward_local_create_tpg");
    return rc != 0 ? rc : portal_failure;
}

int lunward_local_delete_tpg(lunward_handle_t *handle)
{
    static const char *const op = "delete-tpg";
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s %s%s\n", LUNWARD_GREEN, op, group_name_of(request), LUNWARD_RESET);
    int rc = check_group_name(request, op);
    if (rc != 0)
        return rc;
    const char *name = request->group_list->group_name;
    ConfigGuard guard;
    if ((rc = lunward_it_config_load(handle, &guard.cfg, op)) != 0)
        return rc;
    it_tpg_t *tpg = lunward_tpg_lookup(handle, guard.cfg, name, nullptr);
    if (tpg == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: target portal group name '%s' does not exist!%s\n", LUNWARD_RED, op, name,
             LUNWARD_RESET);
        return ENXIO;
    }
    rc = it_tpg_delete(guard.cfg, tpg, request->options_list.force ? B_TRUE : B_FALSE);
    if (rc != 0) {
        if (rc == EBUSY)
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%sfailed - TPG associated with one or more targets%s\n",
                 LUNWARD_RED, LUNWARD_RESET);
        else
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%sfailed!%s\n", LUNWARD_RED, LUNWARD_RESET);
        return rc;
    }
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%ssuccess%s committing...", LUNWARD_GREEN, LUNWARD_RESET);
    rc = lunward_it_config_commit(handle, guard.cfg);
    queue_event(request, "targetPortalGroup", "lunward_local_delete_tpg");
    return rc;
}

int lunward_local_list_tpg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *filter = group_name_of(request);
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s - group name '%s'%s\n", LUNWARD_GREEN, "list-tpg",
         filter[0] != '\0' ? filter : "unset", LUNWARD_RESET);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "list-tpg");
    if (rc != 0)
        return rc;
    for (it_tpg_t *g = guard.cfg->config_tpg_list; g != nullptr; g = g->tpg_next) {
        if (filter[0] != '\0' && strcasecmp(filter, g->tpg_name) != 0)
            continue;
        group_list_t *entry = lunward_malloc_group_list_entry(g->tpg_name, 0);
        if (entry == nullptr) {
            LUNWARD_ISCSI_ALLOC_ERROR();
            return ENOMEM;
        }
        for (it_portal_t *p = g->tpg_portal_list; p != nullptr; p = p->portal_next) {
            char *text = nullptr;
            rc = sockaddr_to_str(&p->portal_addr, &text);
            if (rc != 0)
                continue;
            group_list_members_t *member = lunward_malloc_group_list_member_entry(text);
            free(text);
            if (member == nullptr)
                continue;
            lunward_append_group_list_member_entry(entry, member);
            entry->member_count++;
        }
        lunward_append_tpg_list_entry(reply, entry);
    }
    return rc;
}

int lunward_local_delete_all_tpg(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "delete-tpg");
    if (rc != 0)
        return rc;
    for (it_tpg_t *g = guard.cfg->config_tpg_list; g != nullptr;) {
        it_tpg_t *next = g->tpg_next;
        flog(FLOG_WRITE | FLOG_DEBUG, "delete target portal group '%s'.", g->tpg_name);
        it_tpg_delete(guard.cfg, g, request->options_list.force ? B_TRUE : B_FALSE);
        g = next;
    }
    return lunward_it_config_commit(handle, guard.cfg);
}
