// Host and target groups, their members, the service state and the target
// state change with its bounded wait.  Replaying a change on a node that
// has it already must succeed, hence the tolerated outcomes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/scsi_name.h"
#include "lunward/lib/utils.h"

namespace {

// Pause between two reads of a target's state, in microseconds, shared by every wait in the
// process. With 30 reads there are at most 29 pauses, so by default a wait gives up after about 29
// x 0.3 s = 8.7 s, plus the time the reads take.
unsigned target_wait_interval = 300000;
const int target_wait_reads = 30;

// Null-proof access to the request's group name: a missing group or a null name becomes "", so
// callers can hand the result to strlen() and to log formats without a check of their own.
const char *group_name_of(const lunward_rpc_outbound_data_t *request)
{
    return request->group_list != nullptr && request->group_list->group_name != nullptr ? request->group_list->group_name
                                                                                        : "";
}

// A request without a group yields null, which the member loop takes as an empty list.
group_list_members_t *members_of(const lunward_rpc_outbound_data_t *request)
{
    return request->group_list != nullptr ? request->group_list->members : nullptr;
}

// The framework's name field holds 255 characters.  A longer name is
// refused, never cut: cut, it would name another group than the caller's.
bool fill_group_name(stmfGroupName &field, const char *name, const char *operation)
{
    // field is a reference to the array, so sizeof gives the size of the whole array and not of a
    // pointer. A decayed char * parameter would break both this clearing and the length check
    // below.
    memset(field, 0, sizeof field);
    // The >= keeps one place for the terminating zero: with a field of 256 bytes a name of 255
    // characters fits and one of 256 is refused. The strcpy() below relies on this check.
    if (strlen(name) >= sizeof field) {
        flog(FLOG_WRITE | FLOG_STDERR, "%s: group name longer than %d characters\n", operation,
             static_cast<int>(sizeof field - 1));
        return false;
    }
    strcpy(field, name);
    return true;
}

// false for a name that does not fit an identifier.
bool fill_devid(stmfDevid &devid, const char *name)
{
    // The whole identifier is cleared first, so no stack bytes stay behind the name. This also
    // holds when the name is refused: the caller then has a zeroed devid.
    memset(&devid, 0, sizeof devid);
    size_t length = strlen(name);
    if (length == 0 || length > STMF_IDENT_LENGTH)
        return false;
    // The identifier is counted, not zero-terminated: identLength says how many bytes of ident
    // belong to the name, and memcpy() copies no terminator. The narrowing to uint8_t is exact
    // only while STMF_IDENT_LENGTH is at most 255.
    devid.identLength = static_cast<uint8_t>(length);
    memcpy(devid.ident, name, length);
    return true;
}

// Returns true when the member must be skipped, having logged why. The limit is the same as in
// fill_devid(), so a name of exactly STMF_IDENT_LENGTH characters passes both.
bool refuse_long_member(const char *operation, const char *member)
{
    if (strlen(member) <= STMF_IDENT_LENGTH)
        return false;
    flog(FLOG_WRITE | FLOG_STDERR, "%s: member name longer than %d characters: %s\n", operation, STMF_IDENT_LENGTH, member);
    return true;
}

// Turns an outcome that a replay may meet into 0, unless the request asks for all errors. For
// example, STMF_ERROR_EXISTS with that code in the list gives 0, but comes back unchanged when
// report_all_errors is set; a code that is not listed is returned as it is.
int tolerated(const lunward_rpc_outbound_data_t *request, int rc, std::initializer_list<int> codes)
{
    if (request->options_list.report_all_errors)
        return rc;
    for (int code : codes)
        if (rc == code)
            return 0;
    return rc;
}

// Queues the sync event for a change made here. The callers in this file reach it only after the
// framework call returned 0, so a replay that changed nothing queues no event.
void queue_event(lunward_rpc_outbound_data_t *request, const char *object, const char *caller)
{
    QZEventMan_create_comstar_sync_event(object, request->originating_host, caller,
                                         request->options_list.send_pgw_event ? B_TRUE : B_FALSE);
}

// Common path of the four group creates and deletes: copy the name into the fixed field, make the
// call, then either queue the event or judge the failure. message is used as a format and must
// take exactly three strings, in this order: operation, group name, error text.
int group_change(lunward_handle_t *handle, int (*call)(stmfGroupName *), int tolerated_code, const char *operation,
                 const char *message, const char *object, const char *caller)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    stmfGroupName name;
    if (!fill_group_name(name, group_name_of(request), operation))
        return EINVAL;
    int rc = call(&name);
    if (rc != 0) {
        // Logged before the outcome is judged, so a tolerated replay also leaves this line on
        // stderr although the caller gets 0.
        flog(FLOG_STDERR, message, operation, name, lunward_strerror(rc));
        return tolerated(request, rc, {tolerated_code});
    }
    queue_event(request, object, caller);
    return 0;
}

// Reads the target's current state. When the properties cannot be read the caller's fallback is
// returned, so each caller decides what an unreadable state means to it.
int target_status(stmfDevid *target, int fallback)
{
    stmfTargetProperties props;
    return stmfGetTargetProperties(target, &props) == 0 ? props.status : fallback;
}

}  // namespace

// Changes the pause for the waits of the whole process; the number of reads stays the same, so the
// total wait scales with it. 100000 gives at most 29 x 0.1 s = 2.9 s. The value goes straight to
// usleep(), for which POSIX only promises to accept values below 1000000.
void lunward_set_target_wait_interval(unsigned microseconds)
{
    target_wait_interval = microseconds;
}

// Creating a host group that exists already counts as done: STMF_ERROR_EXISTS becomes 0 unless the
// request reports all errors.
int lunward_local_create_hg(lunward_handle_t *handle)
{
    return group_change(handle, stmfCreateHostGroup, STMF_ERROR_EXISTS, "create-hg",
                        "%s: failed creating host group %s - %s\n", "hostGroup", "lunward_local_create_hg");
}

int lunward_local_create_tg(lunward_handle_t *handle)
{
    return group_change(handle, stmfCreateTargetGroup, STMF_ERROR_EXISTS, "create-tg",
                        "%s: failed creating target group %s - %s\n", "targetGroup", "lunward_local_create_tg");
}

// For a delete the replay outcome is the opposite one: a group that is already gone gives
// STMF_ERROR_NOT_FOUND, which is tolerated.
int lunward_local_delete_hg(lunward_handle_t *handle)
{
    return group_change(handle, stmfDeleteHostGroup, STMF_ERROR_NOT_FOUND, "delete-hg",
                        "%s: failed deleting host group %s - %s\n", "hostGroup", "lunward_local_delete_hg");
}

int lunward_local_delete_tg(lunward_handle_t *handle)
{
    return group_change(handle, stmfDeleteTargetGroup, STMF_ERROR_NOT_FOUND, "delete-tg",
                        "%s: failed deleting target group %s - %s\n", "targetGroup", "lunward_local_delete_tg");
}

namespace {

// One member change of a group; the four differ only in the call, the
// outcomes a replay tolerates, the target cycling and their log lines.
struct member_change {
    const char *operation;
    // Called with the group and the member's identifier; 0 means the change was made, and any
    // other value is looked up in tolerated_codes.
    int (*call)(stmfGroupName *, stmfDevid *);
    const char *object;                      // of the sync event
    const char *caller;
    bool scsi_name = false;                  // the member must be an 'iqn', 'wwn' or 'wui' name
    bool cycles_target = false;              // the target goes offline around the change when asked
    // An unused place may hold 0 because the codes are compared only after a call has failed, when
    // the outcome is not 0.
    int tolerated_codes[2] = {0, 0};         // 0: unused place
    const char *announce = nullptr;          // FLOG_WRITE before the change
    // Both are formats with three strings, but the last one differs: event_performing ends with
    // the group name, event_failed with the error text.
    const char *event_performing = nullptr;  // event log lines, when the request asks for them
    const char *event_failed = nullptr;
    flog_t failed_level = FLOG_STDERR;
    const char *failed;                      // operation, member[, group], error
    // Decides how many arguments the failed format gets: four strings with the group name before
    // the error when true, three without it when false. Flag and format must be changed together,
    // or the format reads the wrong arguments.
    bool failed_names_group = false;
    flog_t added_level = 0;
    const char *added = nullptr;             // operation, member, group
};

// The records name their fields. C++ requires such designators in the order of the declaration, so
// moving a field in member_change means reordering it in these records as well. Fields left out
// take the defaults of the struct.
const member_change add_hg_member = {
    .operation = "add-hg-member",
    .call = stmfAddToHostGroup,
    .object = "hostGroup",
    .caller = "lunward_local_add_hg_members",
    .tolerated_codes = {STMF_ERROR_EXISTS, 0},
    .event_performing = "%s performing host group member addition %s to group %s\n",
    .event_failed = "%s failed adding host group member %s - %s\n",
    .failed = "%s: failed to add member %s to host group %s: %s\n",
    .failed_names_group = true,
    .added_level = FLOG_WRITE | FLOG_STDERR,
    .added = "%s: added %s to host group %s\n",
};

// Two outcomes count as a replay here: the member has left the group already, or the group itself
// is gone, which leaves no membership to remove.
const member_change remove_hg_member = {
    .operation = "remove-hg-member",
    .call = stmfRemoveFromHostGroup,
    .object = "hostGroup",
    .caller = "lunward_local_remove_hg_members",
    .tolerated_codes = {STMF_ERROR_MEMBER_NOT_FOUND, STMF_ERROR_GROUP_NOT_FOUND},
    .event_performing = "%s performing host group member delete %s from group %s\n",
    .event_failed = "%s failed deleting host group member %s - %s\n",
    .failed = "%s: failed deleting host group member %s - %s\n",
};

// Adding a member that a target group has already is not tolerated.
const member_change add_tg_member = {
    .operation = "add-tg-member",
    .call = stmfAddToTargetGroup,
    .object = "targetGroup",
    .caller = "lunward_local_add_tg_members",
    .scsi_name = true,
    .cycles_target = true,
    .announce = "%s: adding member %s to target group %s\n",
    .failed_level = FLOG_WRITE,
    .failed = "%s: failed to add member %s to target group %s: %s\n",
    .failed_names_group = true,
    .added_level = FLOG_WRITE,
    .added = "%s: added member %s to target group %s\n",
};

// scsi_name stays false, so the name is taken byte for byte through fill_devid() and need not pass
// the format check that an addition makes.
const member_change remove_tg_member = {
    .operation = "remove-tg-member",
    .call = stmfRemoveFromTargetGroup,
    .object = "targetGroup",
    .caller = "lunward_local_remove_tg_members",
    .cycles_target = true,
    .tolerated_codes = {STMF_ERROR_MEMBER_NOT_FOUND, STMF_ERROR_GROUP_NOT_FOUND},
    .event_performing = "%s performing target group member delete %s from group %s\n",
    .event_failed = "%s failed deleting target group member %s - %s\n",
    .failed = "%s: failed deleting target group member %s - %s\n",
};

// Applies the change to every member of the request's group.  Each member
// is tried; the result is the last failure that is not tolerated.
int change_members(lunward_handle_t *handle, const member_change &change)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // Both the kind of change and the request must ask for it: host group members are initiators'
    // names and never cycle, while a target is cycled only when tg_add_rem_offline_tgt is set.
    const bool cycle_target = change.cycles_target && request->options_list.tg_add_rem_offline_tgt;
    const bool event_log = request->options_list.qzeventman_log_entry_required;
    stmfGroupName group;
    // The group is checked once, before the first member, so a name that is too long changes
    // nothing and takes no target offline.
    if (!fill_group_name(group, group_name_of(request), change.operation))
        return EINVAL;
    int result = 0;
    for (group_list_members_t *m = members_of(request); m != nullptr; m = m->next) {
        const char *given = m->group_member_name != nullptr ? m->group_member_name : "";
        // Checked before the identifier is built, since fill_devid() would leave it zeroed for
        // such a name. The loop goes on with the next member.
        if (refuse_long_member(change.operation, given)) {
            result = EINVAL;
            continue;
        }
        // A copy of its own, because the name check takes a writable buffer: whatever it does to
        // the text, the request's string stays as it was. The later log lines print this copy.
        std::string member = given;
        stmfDevid devid;
        if (!change.scsi_name) {
            fill_devid(devid, given);
        } else if (lunward_check_scsi_name_string(member.data(), &devid) != 0) {
            flog(FLOG_WRITE, "Failed to add member %s to target group %s: format invalid for member type 'iqn', 'wwn' or 'wui'.\n",
                 given, group);
            continue;
        }
        if (change.announce != nullptr)
            flog(FLOG_WRITE, change.announce, change.operation, member.c_str(), group);
        // Remembers how the target was found. EEXIST from the offline request means it was offline
        // before this change, and the step at the end of the loop then leaves it alone; the value
        // is not used when no cycling is asked for.
        int offline = 0;
        if (cycle_target)
            offline = lunward_local_online_offline_target(handle, B_FALSE, &devid);
        if (event_log && change.event_performing != nullptr)
            QZEventMan_writelog(0, change.event_performing, "[RPCin]", member.c_str(), group);
        // Must stand between the two state changes: the membership is altered while the target is
        // meant to be offline, and the target is brought back only afterwards.
        int rc = change.call(&group, &devid);
        if (rc != 0) {
            result = tolerated(request, rc, {change.tolerated_codes[0], change.tolerated_codes[1]});
            if (event_log && change.event_failed != nullptr)
                QZEventMan_writelog(0, change.event_failed, "[RPCer]", member.c_str(), lunward_strerror(rc));
            if (change.failed_names_group)
                flog(change.failed_level, change.failed, change.operation, member.c_str(), group, lunward_strerror(rc));
            else
                flog(change.failed_level, change.failed, change.operation, member.c_str(), lunward_strerror(rc));
        } else {
            // One event for each member actually changed, not one for the request: three members
            // of which one was there already queue two events.
            queue_event(request, change.object, change.caller);
            if (change.added != nullptr)
                flog(change.added_level, change.added, change.operation, member.c_str(), group);
        }
        // A target that was offline before stays offline.
        if (cycle_target && offline != EEXIST)
            lunward_local_online_offline_target(handle, B_TRUE, &devid);
    }
    return result;
}

}  // namespace

int lunward_local_add_hg_members(lunward_handle_t *handle)
{
    return change_members(handle, add_hg_member);
}

int lunward_local_remove_hg_members(lunward_handle_t *handle)
{
    return change_members(handle, remove_hg_member);
}

int lunward_local_add_tg_members(lunward_handle_t *handle)
{
    return change_members(handle, add_tg_member);
}

int lunward_local_remove_tg_members(lunward_handle_t *handle)
{
    return change_members(handle, remove_tg_member);
}

// Polls the target until it settles. 0 means it reached the wanted state, EBUSY that it settled in
// the opposite one, and EAGAIN that it was still changing at the last read. The change must have
// been requested before, as this method only watches.
int lunward_local_wait_for_target_state_transition(lunward_handle_t *, stmfDevid *target, boolean_t want_target_online)
{
    // Starts as the transitional state, which matches neither of the settled ones below. A read
    // that fails then keeps the last known state, so it costs one turn and does not end the wait.
    int state = want_target_online ? STMF_TARGET_PORT_ONLINING : STMF_TARGET_PORT_OFFLINING;
    for (int reads = 1;; reads++) {
        state = target_status(target, state);
        if ((state == STMF_TARGET_PORT_ONLINE && want_target_online) ||
            (state == STMF_TARGET_PORT_OFFLINE && !want_target_online))
            return 0;
        // An opposite settled state ends the wait at once, without using up the remaining reads:
        // when online is wanted and OFFLINE is read, the result is EBUSY.
        if ((state == STMF_TARGET_PORT_OFFLINE && want_target_online) ||
            (state == STMF_TARGET_PORT_ONLINE && !want_target_online))
            return EBUSY;
        // Tested after the state and before the pause, so the last read still counts and no pause
        // follows it.
        if (reads >= target_wait_reads) {
            flog(FLOG_WRITE | FLOG_DEBUG, "online/offline: target state change request submitted - waiting for completion timed out.\n");
            return EAGAIN;
        }
        usleep(target_wait_interval);
    }
}

// Requests the state and waits for it. EEXIST means that the target was there already and nothing
// was requested; change_members() depends on telling this apart from 0, which means that the
// target was moved.
int lunward_local_online_offline_target(lunward_handle_t *handle, boolean_t online, stmfDevid *target)
{
    // -1 is the fallback for a state that cannot be read. It equals neither settled state, so the
    // request is still made and the framework decides.
    int status = target_status(target, -1);
    if (online && status == STMF_TARGET_PORT_ONLINE) {
        flog(FLOG_DEBUG, "Request is to online and the target is already online - nothing to do\n");
        return EEXIST;
    }
    if (!online && status == STMF_TARGET_PORT_OFFLINE) {
        flog(FLOG_DEBUG, "Request is to offline and the target is already offline - nothing to do\n");
        return EEXIST;
    }
    int rc = online ? stmfOnlineTarget(target) : stmfOfflineTarget(target);
    // STMF_ERROR_EXISTS is let through to the wait: the first read may have failed, or the target
    // may have moved since, and the wait then reports the state it really has.
    if (rc != 0 && rc != STMF_ERROR_EXISTS)
        return rc;
    return lunward_local_wait_for_target_state_transition(handle, target, online);
}

// Answers the explicit request for a state. Unlike lunward_local_online_offline_target() it does
// not look at the state first, and it returns every failure of the framework call,
// STMF_ERROR_EXISTS included, to the caller.
int lunward_local_set_target_state(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    if (lunward_is_RPC_NULL_value(request->target_node_name)) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: no target name entered\n");
        return EINVAL;
    }
    stmfDevid target;
    if (!fill_devid(target, request->target_node_name)) {
        flog(FLOG_WRITE | FLOG_STDERR, "%s: member name longer than %d characters: %s\n", "set-target", STMF_IDENT_LENGTH,
             request->target_node_name);
        return EINVAL;
    }
    bool online = request->options_list.online_target;
    // FLOG_NONL leaves the line open, and the result below is logged with FLOG_NOTIME to complete
    // it. A log call put between the two would split the line.
    flog(FLOG_WRITE | FLOG_NONL, online ? "Onlining target %s: " : "Offlining target %s: ", request->target_node_name);
    int rc = online ? stmfOnlineTarget(&target) : stmfOfflineTarget(&target);
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_NOTIME, "%sfailed - '%s'%s\n", LUNWARD_RED, lunward_strerror(rc), LUNWARD_RESET);
        return rc;
    }
    // This only says that the request was accepted. The state is awaited afterwards, so the
    // command can log OK and still return EBUSY or EAGAIN.
    flog(FLOG_WRITE | FLOG_NOTIME, "%sOK%s\n", LUNWARD_GREEN, LUNWARD_RESET);
    return lunward_local_wait_for_target_state_transition(handle, &target, online ? B_TRUE : B_FALSE);
}

namespace {

// What differs between listing host groups and target groups: the framework calls, the log formats
// and the function that hangs an entry into the reply. list and members must belong to the same
// kind of group.
struct group_kind {
    const char *command;
    int (*list)(stmfGroupList **);
    int (*members)(stmfGroupName *, stmfGroupProperties **);
    const char *list_failed;
    const char *members_failed;   // null: nothing logged
    void (*append)(lunward_rpc_returned_data_t *, group_list_t *);
};

// Copies the groups, or those matching the filter, with their members into the reply. The
// framework's lists are temporary and are released here; the reply gets entries of its own.
int list_groups(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, const group_kind &kind)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // A missing group or a null name in the request means no filter, so all groups are listed.
    const char *filter = request->group_list != nullptr && !lunward_is_RPC_NULL_value(request->group_list->group_name)
                             ? request->group_list->group_name
                             : nullptr;
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s - group name '%s'%s\n", LUNWARD_GREEN, kind.command,
         filter != nullptr ? filter : "unset", LUNWARD_RESET);
    stmfGroupList *groups = nullptr;
    int rc = kind.list(&groups);
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_STDERR, kind.list_failed, lunward_strerror(rc));
        return rc;
    }
    int result = 0;
    for (uint32_t i = 0; i < groups->cnt; i++) {
        // The comparison ignores case and covers the whole name: "HG1" finds "hg1" but not "hg10".
        // The loop does not stop at a match, so names that differ only in case are all listed.
        if (filter != nullptr && strcasecmp(filter, groups->name[i]) != 0)
            continue;
        stmfGroupProperties *members = nullptr;
        rc = kind.members(&groups->name[i], &members);
        if (rc != 0) {
            if (kind.members_failed != nullptr)
                flog(FLOG_WRITE | FLOG_STDERR, kind.members_failed, lunward_strerror(rc));
            // The caller gets a plain 1 and not the framework's code. The loop ends here, but the
            // groups appended before stay in the reply, and the list is still released below.
            result = 1;
            break;
        }
        group_list_t *group = lunward_malloc_group_list_entry(groups->name[i], 0);
        if (group != nullptr) {
            for (uint32_t m = 0; m < members->cnt; m++) {
                // The member's identifier is counted bytes, so it is turned into text first. The
                // temporary string lives until the end of this full expression, long enough for
                // the call that takes its c_str().
                group_list_members_t *member =
                    lunward_malloc_group_list_member_entry(lunward_devid_text(members->name[m]).c_str());
                if (member != nullptr)
                    lunward_append_group_list_member_entry(group, member);
            }
            kind.append(reply, group);
        }
        stmfFreeMemory(members);
    }
    stmfFreeMemory(groups);
    return result;
}

}  // namespace

int lunward_local_list_hg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *)
{
    // The null is members_failed: when the members of a host group cannot be read, the listing
    // ends with 1 and logs nothing, whereas list-tg logs the error.
    static const group_kind kind = {"list-hg", stmfGetHostGroupList, stmfGetHostGroupMembers,
                                    "stmfGetHostGroupList() failed: %s\n", nullptr, lunward_append_hg_list_entry};
    return list_groups(handle, reply, kind);
}

int lunward_local_list_tg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *)
{
    static const group_kind kind = {"list-tg", stmfGetTargetGroupList, stmfGetTargetGroupMembers,
                                    "stmfGetTargetGroupList failed: %s\n", "stmfGetTargetGroupMembers failed: %s\n",
                                    lunward_append_tg_list_entry};
    return list_groups(handle, reply, kind);
}

// Fills a new state entry in two steps: the service and configuration state, without which there
// is no answer, and then the ALUA state, whose failure is reported as text inside the answer.
int lunward_local_list_state(lunward_handle_t *, lunward_rpc_returned_data_t *reply, FILE *)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s%s\n", LUNWARD_GREEN, "list-state", LUNWARD_RESET);
    state_t *state = lunward_malloc_state_list_entry();
    if (state == nullptr)
        return ENOMEM;
    stmfState service;
    int rc = stmfGetState(&service);
    if (rc != 0) {
        // The entry is not part of the reply yet and has to be freed here. The reply keeps the
        // state it had before the call.
        lunward_free_state(state);
        return rc;
    }
    // Stays "unknown" for a value the switch does not list, so the reply carries a text in every
    // case.
    const char *operational = "unknown";
    switch (service.operationalState) {
    case STMF_SERVICE_STATE_ONLINE: operational = "online"; break;
    case STMF_SERVICE_STATE_OFFLINE: operational = "offline"; break;
    case STMF_SERVICE_STATE_ONLINING: operational = "onlining"; break;
    case STMF_SERVICE_STATE_OFFLINING: operational = "offlining"; break;
    default: break;
    }
    const char *config = "unknown";
    switch (service.configState) {
    case STMF_CONFIG_STATE_NONE: config = "uninitialized"; break;
    case STMF_CONFIG_STATE_INIT: config = "initializing"; break;
    case STMF_CONFIG_STATE_INIT_DONE: config = "initialized"; break;
    default: break;
    }
    // The entry's own text is released before it is replaced; free() does nothing on null, so it
    // does not matter whether the new entry came with one.
    free(state->operational);
    state->operational = lunward_strdup(operational);
    free(state->config);
    state->config = lunward_strdup(config);
    // A state left from an earlier listing is freed before the pointer is overwritten. From here
    // on the entry belongs to the reply and must not be freed on the paths below.
    lunward_free_state(reply->state);
    reply->state = state;
    boolean_t enabled = B_FALSE;
    uint32_t node = 0;
    rc = stmfGetAluaState(&enabled, &node);
    const char *alua;
    if (rc == 0) {
        alua = enabled ? "enabled" : "disabled";
        // The node number is set only when the read succeeded; otherwise the entry keeps the value
        // it was created with.
        state->node = static_cast<int>(node);
    } else if (rc == STMF_ERROR_PERM) {
        alua = "permission denied";
    } else if (rc == STMF_ERROR_BUSY) {
        alua = "resource busy";
    } else {
        alua = "unknown error reading state";
    }
    free(state->alua);
    state->alua = lunward_strdup(alua);
    // This is the result of the ALUA read alone. On STMF_ERROR_PERM, for example, the caller gets
    // that code together with a filled reply whose alua text is "permission denied".
    return rc;
}
