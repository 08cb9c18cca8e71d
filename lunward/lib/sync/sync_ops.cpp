// The sync-operation list and its filters and checksum.
#include "lunward/lib/sync/sync_ops.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lunward/lib/event_log.h"
#include "lunward/lib/families.h"

// Builds, filters, hashes and prints singly linked lists of sync operations, where each record
// owns its texts. A filter is such a list too: the two get_..._filter functions make one entry per
// kind for a name, and lunward_apply_sync_filter marks everything as filtered out, clears the mark
// on matches and frees the rest. The checksum walks the list in order, so the same operations in
// another order give another sum. Kind arrays end with stmf_undefined, and loops over them rely on
// that end mark.
const stmf_object_type lunward_sync_kinds_defaults[] = {stmf_defaults_alias,        stmf_defaults_auth,
                                                        stmf_defaults_radius_secret, stmf_defaults_radius_server,
                                                        stmf_defaults_isns,         stmf_defaults_isns_server,
                                                        stmf_undefined};
const stmf_object_type lunward_sync_kinds_host_groups[] = {stmf_create_hostgroup, stmf_add_hostgroup_member,
                                                           stmf_undefined};
const stmf_object_type lunward_sync_kinds_target_groups[] = {stmf_create_targetgroup, stmf_add_targetgroup_member,
                                                             stmf_undefined};
const stmf_object_type lunward_sync_kinds_portal_groups[] = {stmf_create_targetportalgroup,
                                                             stmf_add_targetportalgroup_member, stmf_undefined};
const stmf_object_type lunward_sync_kinds_targets[] = {stmf_target_add,           stmf_target_mod_auth,
                                                       stmf_target_mod_alias,     stmf_target_mod_chapuser,
                                                       stmf_target_mod_chapsecret, stmf_target_mod_chapsecretp,
                                                       stmf_target_add_tpg,       stmf_undefined};
const stmf_object_type lunward_sync_kinds_initiators[] = {stmf_initiator_add, stmf_initiator_mod_chapuser,
                                                          stmf_initiator_mod_chapsecret,
                                                          stmf_initiator_mod_chapsecretp, stmf_undefined};

namespace {

// Indexed directly by the enum value, so the order must follow stmf_object_type with no gaps:
// entry 13 has to be stmf_target_add. A kind added to the enum needs its name at the same position
// here.
const char *const kind_names[] = {"stmf_undefined",
                                  "stmf_defaults_alias",
                                  "stmf_defaults_auth",
                                  "stmf_defaults_radius_secret",
                                  "stmf_defaults_radius_server",
                                  "stmf_defaults_isns",
                                  "stmf_defaults_isns_server",
                                  "stmf_create_hostgroup",
                                  "stmf_add_hostgroup_member",
                                  "stmf_create_targetgroup",
                                  "stmf_add_targetgroup_member",
                                  "stmf_create_targetportalgroup",
                                  "stmf_add_targetportalgroup_member",
                                  "stmf_target_add",
                                  "stmf_target_mod_auth",
                                  "stmf_target_mod_alias",
                                  "stmf_target_mod_chapuser",
                                  "stmf_target_mod_chapsecret",
                                  "stmf_target_mod_chapsecretp",
                                  "stmf_target_add_tpg",
                                  "stmf_initiator_add",
                                  "stmf_initiator_mod_chapuser",
                                  "stmf_initiator_mod_chapsecret",
                                  "stmf_initiator_mod_chapsecretp"};

// A null on either side counts as no match, even when both are null, so a filter entry without a
// text cannot select operations that also lack one.
bool both_equal(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Feeds the number low byte first, whatever the machine's own byte order, so that two nodes get
// the same sum for the same value. For example, 13 goes in as the bytes 13, 0, 0, 0.
void add_u32(checksum_t sum, uint32_t value)
{
    unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    checksum_add(sum, bytes, sizeof bytes);
}

// Makes one entry for each kind up to stmf_undefined, all carrying the same name in
// initiator_or_target and null old and new values. The caller owns the list. Null means that
// memory ran out, and lunward_apply_sync_filter would take that null as no filter at all.
sync_operations_t *filter_of(const char *name, const stmf_object_type *kinds)
{
    sync_operations_t *head = nullptr;
    for (const stmf_object_type *k = kinds; *k != stmf_undefined; k++) {
        sync_operations_t *entry = lunward_sync_operations_malloc(*k, nullptr, nullptr, nullptr, name, B_FALSE, B_FALSE);
        if (entry == nullptr) {
            // The entries built so far are reachable only through head, so they are freed before
            // giving up; a shortened filter would drop operations that should stay.
            lunward_sync_operations_free_list(head);
            return nullptr;
        }
        lunward_sync_operations_append(&head, entry);
    }
    return head;
}

// Log lines pass these texts to %s, which must not receive a null pointer.
const char *text_or_null(const char *text)
{
    return text != nullptr ? text : "NULL";
}

}  // namespace

// B_TRUE for kinds 3, 18 and 23; other numbers, including those outside the enum, give B_FALSE.
// lunward_sync_operations_print_struct asks this before it writes the old and new values.
boolean_t lunward_sync_kind_is_secret(int kind)
{
    return kind == stmf_defaults_radius_secret || kind == stmf_target_mod_chapsecretp ||
                   kind == stmf_initiator_mod_chapsecretp
               ? B_TRUE
               : B_FALSE;
}

sync_operations_t *lunward_sync_operations_malloc(stmf_object_type kind, const char *host, const char *old_value,
                                                  const char *new_value, const char *initiator_or_target,
                                                  boolean_t new_initiator_or_target, boolean_t is_conflict_record)
{
    // The zeroed memory matters: next, both hostname fields and the written, printed and
    // filtered_out flags are not set below and must start as null or B_FALSE. It also lets a
    // half-filled record go to lunward_sync_operations_free_node.
    auto *record = static_cast<sync_operations_t *>(calloc(1, sizeof(sync_operations_t)));
    if (record == nullptr)
        return nullptr;
    record->object_type = kind;
    record->host_to_apply_sync = lunward_strdup(host != nullptr ? host : "NULL");
    // The members of OLD and NEW share one pointer, so setting old_val also sets OLD.group_name,
    // and new_val also sets NEW.group_name, alias and auth.
    record->OLD.old_val = lunward_strdup(old_value);
    record->NEW.new_val = lunward_strdup(new_value);
    record->initiator_or_target = lunward_strdup(initiator_or_target);
    record->new_initiator_or_target = new_initiator_or_target;
    record->is_conflict_record = is_conflict_record;
    // A null copy is a failure only where the source text was not null; an absent old value, new
    // value or name is allowed. The host always has a text, so its copy must exist.
    if (record->host_to_apply_sync == nullptr || (old_value != nullptr && record->OLD.old_val == nullptr) ||
        (new_value != nullptr && record->NEW.new_val == nullptr) ||
        (initiator_or_target != nullptr && record->initiator_or_target == nullptr)) {
        lunward_sync_operations_free_node(record);
        return nullptr;
    }
    return record;
}

// Walks the addresses of the links rather than the records, so an empty list needs no special
// case: the first link tested is the caller's head itself. The record's own next is left as it is,
// so a record that still points to others brings them along. Each call walks the whole list.
void lunward_sync_operations_append(sync_operations_t **head, sync_operations_t *record)
{
    sync_operations_t **at = head;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = record;
}

void lunward_sync_operations_free_node(sync_operations_t *record)
{
    if (record == nullptr)
        return;
    // Each union is freed through one member only, since the others name the same pointer; freeing
    // OLD.group_name as well would free it twice. A text that was never set is null, which free
    // accepts. The record must already be unlinked, because its neighbours are not touched here.
    free(record->host_to_apply_sync);
    free(record->OLD.old_val);
    free(record->old_val_hostname);
    free(record->NEW.new_val);
    free(record->new_val_hostname);
    free(record->initiator_or_target);
    free(record);
}

void lunward_sync_operations_free_list(sync_operations_t *list)
{
    while (list != nullptr) {
        // The link is read before the record is freed, as it lies inside that record.
        sync_operations_t *next = list->next;
        lunward_sync_operations_free_node(list);
        list = next;
    }
}

int lunward_sizeof_sync_operations_queue(const sync_operations_t *list)
{
    int n = 0;
    for (; list != nullptr; list = list->next)
        n++;
    return n;
}

const char *lunward_sync_object_type_str(int kind)
{
    // The bound comes from the table's own size, so kinds 0 to 23 have a name and -1 or 24 gives
    // "UNKNOWN".
    if (kind < 0 || kind >= static_cast<int>(sizeof kind_names / sizeof kind_names[0]))
        return "UNKNOWN";
    return kind_names[kind];
}

boolean_t lunward_sync_filter_contains(const sync_operations_t *filter, const stmf_object_type *kinds)
{
    // A null filter means that nothing is narrowed, so any group of kinds is wanted. Otherwise one
    // shared kind is enough, and names are not compared here.
    if (filter == nullptr)
        return B_TRUE;
    for (; filter != nullptr; filter = filter->next)
        for (const stmf_object_type *k = kinds; *k != stmf_undefined; k++)
            if (filter->object_type == *k)
                return B_TRUE;
    return B_FALSE;
}

sync_operations_t *lunward_sync_operations_get_target_filter(const char *target)
{
    // Holds the same seven kinds as lunward_sync_kinds_targets, with stmf_target_add_tpg first.
    // The order sets the order of the filter entries but not what the filter keeps, because a
    // match only clears a mark.
    static const stmf_object_type kinds[] = {stmf_target_add_tpg,      stmf_target_add,
                                             stmf_target_mod_auth,     stmf_target_mod_alias,
                                             stmf_target_mod_chapuser, stmf_target_mod_chapsecret,
                                             stmf_target_mod_chapsecretp, stmf_undefined};
    return filter_of(target, kinds);
}

sync_operations_t *lunward_sync_operations_get_initiator_filter(const char *initiator)
{
    return filter_of(initiator, lunward_sync_kinds_initiators);
}

int lunward_apply_sync_filter(sync_operations_t **head, const sync_operations_t *filter)
{
    if (filter == nullptr)
        return 0;
    // Everything starts as filtered out and the loops below only clear the mark, so an operation
    // stays if at least one filter entry matches it, and a later entry that does not match cannot
    // undo that.
    for (sync_operations_t *o = *head; o != nullptr; o = o->next)
        o->filtered_out = B_TRUE;
    for (const sync_operations_t *f = filter; f != nullptr; f = f->next) {
        for (sync_operations_t *o = *head; o != nullptr; o = o->next) {
            if (o->object_type != f->object_type)
                continue;
            // Which text identifies an operation depends on its kind. Creating a group compares
            // the new value, adding a group member compares the old value, and target and
            // initiator kinds compare initiator_or_target. The ranges rely on the enum's
            // numbering: 1 to 6 for defaults and 13 to 23 for targets and initiators. A defaults
            // kind only logs a warning and stays filtered out.
            int kind = o->object_type;
            if (kind >= stmf_defaults_alias && kind <= stmf_defaults_isns_server)
                QZEventMan_writelog(0, "Warning: unhandled sync-filter case [%s]\n", lunward_sync_object_type_str(kind));
            else if (kind == stmf_create_hostgroup || kind == stmf_create_targetgroup ||
                     kind == stmf_create_targetportalgroup)
                o->filtered_out = both_equal(f->NEW.new_val, o->NEW.new_val) ? B_FALSE : o->filtered_out;
            else if (kind == stmf_add_hostgroup_member || kind == stmf_add_targetgroup_member ||
                     kind == stmf_add_targetportalgroup_member)
                o->filtered_out = both_equal(f->OLD.old_val, o->OLD.old_val) ? B_FALSE : o->filtered_out;
            else if (kind >= stmf_target_add && kind <= stmf_initiator_mod_chapsecretp)
                o->filtered_out =
                    both_equal(f->initiator_or_target, o->initiator_or_target) ? B_FALSE : o->filtered_out;
        }
    }
    int kept = 0;
    // Here at is the address of the link that leads to the current record. After a removal that
    // link already holds the following record, so at moves on only when a record is kept. With A
    // and C filtered out of A, B, C, the head ends up at B, B's next is null and the result is 1.
    for (sync_operations_t **at = head; *at != nullptr;) {
        if ((*at)->filtered_out) {
            sync_operations_t *gone = *at;
            *at = gone->next;
            lunward_sync_operations_free_node(gone);
        } else {
            kept++;
            at = &(*at)->next;
        }
    }
    return kept;
}

checksum_t lunward_checksum_sync_operations(const sync_operations_t *list)
{
    if (list == nullptr)
        return nullptr;
    checksum_t sum = checksum_create(0);
    if (sum == nullptr)
        return nullptr;
    // Covers the kind, the six texts and three flags of each record. The printed and filtered_out
    // marks are left out, so printing a list does not change its sum. Null texts are skipped
    // because strlen cannot take them.
    for (const sync_operations_t *o = list; o != nullptr; o = o->next) {
        add_u32(sum, static_cast<uint32_t>(o->object_type));
        for (const char *text : {o->host_to_apply_sync, o->OLD.old_val, o->old_val_hostname, o->NEW.new_val,
                                 o->new_val_hostname, o->initiator_or_target})
            if (text != nullptr)
                checksum_add(sum, text, strlen(text));
        // Each flag adds its bit when it is false: 1 for new_initiator_or_target, 2 for written
        // and 4 for is_conflict_record. A record with all three false gives 7, and one with only
        // written set gives 5. Changing this mapping changes the sums, so nodes that compare them
        // must agree on it.
        uint32_t flags = (o->new_initiator_or_target ? 0u : 1u) + (o->written ? 0u : 2u) +
                         (o->is_conflict_record ? 0u : 4u);
        add_u32(sum, flags);
    }
    checksum_finish(sum);
    return sum;
}

void lunward_sync_operations_print_struct(const sync_operations_t *o, const char *heading)
{
    if (o == nullptr)
        return;
    auto flag = [](boolean_t b) { return b ? "B_TRUE" : "B_FALSE"; };
    // For a secret kind the two value lines are left out altogether, while the host names and the
    // initiator or target are still logged.
    bool secret = lunward_sync_kind_is_secret(o->object_type);
    QZEventMan_writelog(0, "==================== %s ===================\n", heading);
    QZEventMan_writelog(0, "Object type:             %s\n", lunward_sync_object_type_str(o->object_type));
    QZEventMan_writelog(0, "Hostname:                %s\n", text_or_null(o->host_to_apply_sync));
    if (!secret)
        QZEventMan_writelog(0, "Old val:                 %s\n", text_or_null(o->OLD.old_val));
    QZEventMan_writelog(0, "Old val hostname:        %s\n", text_or_null(o->old_val_hostname));
    if (!secret)
        QZEventMan_writelog(0, "New val:                 %s\n", text_or_null(o->NEW.new_val));
    QZEventMan_writelog(0, "New val hostname:        %s\n", text_or_null(o->new_val_hostname));
    QZEventMan_writelog(0, "Initiator or target:     %s\n", text_or_null(o->initiator_or_target));
    QZEventMan_writelog(0, "New initiator or target: %s\n", flag(o->new_initiator_or_target));
    QZEventMan_writelog(0, "Is conflict record:      %s\n", flag(o->is_conflict_record));
    QZEventMan_writelog(0, "Written:                 %s\n", flag(o->written));
    QZEventMan_writelog(0, "Printed:                 %s\n", flag(o->printed));
    QZEventMan_writelog(0, "Filtered out:            %s\n", flag(o->filtered_out));
    QZEventMan_writelog(0, "Next                     %s\n", o->next != nullptr ? "Valid next pointer" : "NULL");
    QZEventMan_writelog(0, "==================== %s ===================\n", heading);
}

// The written flag is part of the checksum, so a list hashed after its records were marked differs
// from the same list before. Clearing the flag throughout makes such sums comparable again.
void lunward_reset_written_flag(sync_operations_t *list)
{
    for (; list != nullptr; list = list->next)
        list->written = B_FALSE;
}
