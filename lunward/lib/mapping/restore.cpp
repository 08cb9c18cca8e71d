// Restore from the mapping database.  One reader builds the work list
// before any thread starts; the threads then only claim items under the
// pool's lock.  A database block describes one view, so an LU with several
// views has several blocks: the zvol is imported once, by the thread that
// claims its first block, and that thread adds the views of all its blocks.
// The node ends with the database's picture of the pool: what it kept from
// an earlier stay of the pool and the database no longer holds goes first,
// and what an LU brings back with its import (the framework keeps the views
// of a deleted LU under its GUID) goes before its views are added.
// A database that does not read whole as its header counts it restores what
// it can and fails, and then nothing is taken away.  From its start until it
// ends whole the restore keeps a note beside the database of what the node
// may hold otherwise, for the backups here (restore_note.h).
#include "lunward/lib/mapping/restore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/local/smf_check.h"
#include "lunward/lib/locks.h"
#include "lunward/lib/mapping/legacy_restore.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/mapping/restore_note.h"
#include "lunward/lib/mapping/view_changes.h"
#include "lunward/lib/utils.h"

namespace {

const int view_end_marker = LUNWARD_END_MARKER_INDEX;
const int import_tries = 3;

typedef std::unordered_map<const lunward_import_queue_t *, std::vector<lunward_import_queue_t *>> followers_t;

struct thread_args {
    lunward_thread_pool_t *pool;
    const followers_t *followers;
    int number;
};

bool is_end(const lunward_import_queue_t *item)
{
    return item == nullptr || item->view == nullptr || item->view->view_entry_index == view_end_marker;
}

void add_failure(lunward_thread_pool_t *pool)
{
    pthread_mutex_lock(&pool->lock);
    pool->failures++;
    pthread_mutex_unlock(&pool->lock);
}

// The framework's view entry of a work item; false (logged) when a group
// name does not fit the framework's field.
bool fill_entry(const lunward_import_queue_t *item, stmfViewEntry *entry, bool say = true)
{
    const stmf_view_entry_t *view = item->view;
    memset(entry, 0, sizeof *entry);
    if (view->view_entry_index != -1) {
        entry->veIndexValid = B_TRUE;
        entry->veIndex = static_cast<uint32_t>(view->view_entry_index);
    }
    if (!lunward_is_RPC_NULL_value(view->lu_number)) {
        char *end = nullptr;
        long lun = strtol(view->lu_number, &end, 10);
        if (lun >= 0 && lun <= STMF_MAX_LUN) {
            entry->luNbrValid = B_TRUE;
            entry->luNbr[0] = static_cast<uint8_t>(lun / 256);
            entry->luNbr[1] = static_cast<uint8_t>(lun % 256);
        } else if (say) {
            flog(FLOG_WRITE | FLOG_DEBUG, "Logical unit number for zvol %s is > MAX_LOGICAL_UNITS(%d): %ld\n",
                 item->zvol_full_path, STMF_MAX_LUN, lun);
        }
    }
    const struct {
        const char *name;
        boolean_t *all;
        char *field;
    } sides[] = {{view->host_group, &entry->allHosts, entry->hostGroup},
                 {view->target_group, &entry->allTargets, entry->targetGroup}};
    for (const auto &side : sides) {
        if (lunward_is_RPC_NULL_value(side.name)) {
            *side.all = B_TRUE;
            continue;
        }
        if (strlen(side.name) >= STMF_GROUP_NAME_LENGTH) {
            if (say)
                flog(FLOG_WRITE | FLOG_DEBUG, "Group name of %zu characters for zvol %s is too long - view not "
                     "added\n", strlen(side.name), item->zvol_full_path);
            return false;
        }
        strcpy(side.field, side.name);
    }
    return true;
}

// Whether the LU behind the GUID is registered on the zvol the item names:
// an import refused with EALREADY then found the LU of this very zvol, left
// by an earlier restore that was cut short, and only its views may be missing.
bool registered_on_item(stmfGuid *guid, const lunward_import_queue_t *item)
{
    luResource resource = nullptr;
    if (stmfGetLuResource(guid, &resource) != 0)
        return false;
    char file[PATH_MAX] = "";
    size_t size = sizeof file;
    int rc = stmfGetLuProp(resource, STMF_LU_PROP_FILENAME, file, &size);
    stmfFreeLuResource(resource);
    return rc == 0 && strcmp(file, item->zvol_full_path) == 0;
}

const char *group_text(boolean_t all, const char *name) { return all ? "All" : name; }

// Whether a registered view is the one an item asks for: the same hosts and
// targets, and the LUN and index where the item names them.
bool same_view(const stmfViewEntry &have, const stmfViewEntry &wanted)
{
    return have.allHosts == wanted.allHosts && have.allTargets == wanted.allTargets &&
           (wanted.allHosts || strcmp(have.hostGroup, wanted.hostGroup) == 0) &&
           (wanted.allTargets || strcmp(have.targetGroup, wanted.targetGroup) == 0) &&
           (!wanted.luNbrValid || (have.luNbr[0] == wanted.luNbr[0] && have.luNbr[1] == wanted.luNbr[1])) &&
           (!wanted.veIndexValid || have.veIndex == wanted.veIndex);
}

// Whether the LU holds a view at that index on this node.
bool index_held(stmfGuid *guid, uint32_t index)
{
    stmfViewEntryList *list = nullptr;
    if (stmfGetViewEntryList(guid, &list) != 0 || list == nullptr)
        return false;
    bool held = false;
    for (uint32_t i = 0; i < list->cnt && !held; i++)
        held = list->ve[i].veIndex == index;
    stmfFreeMemory(list);
    return held;
}

// What a comparison of the node's registrations with the work list does
// with a registration the list does not hold: removes it, names it (the
// database did not read whole, so the operator decides), or only notes it
// and every view of the list the node lacks, silently, for the note.
enum compare_mode { REMOVE_STALE, NAME_STALE, COLLECT };

// A registration of this node (the LU of guid_text, its view entry, or
// the LU alone when entry is null) as a note's entry stands for it.
void collect(std::vector<lunward_mapping_block_t> *left, const char *dataset, const char *guid_text,
             const stmfViewEntry *entry)
{
    if (left == nullptr)
        return;
    stmf_view_entry_t *view = entry != nullptr ? lunward_view_record_from_entry(*entry) : nullptr;
    if (entry == nullptr || view != nullptr) {
        left->push_back(lunward_mapping_block(dataset, view));
        left->back().guid = guid_text;
    }
    lunward_free_view_list(view);
}

// The views of one registered LU of the pool against the items of its
// dataset.  The number of differences left.  A registration the list does
// not hold is noted (COLLECT) also when the database did not read whole:
// the restore left it in place for the operator to judge, and until then
// the backups here must not write it into the database as the pool's.
int compare_views(stmfGuid *guid, const char *guid_text, const char *dataset,
                  const std::vector<lunward_import_queue_t *> &items, compare_mode mode,
                  std::vector<lunward_mapping_block_t> *left)
{
    stmfViewEntryList *list = nullptr;
    int rc = stmfGetViewEntryList(guid, &list);
    if (rc != 0 || list == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: views of LU %s (%s) could not be read to compare with the database: %s\n",
             guid_text, dataset, lunward_strerror(rc));
        // Nothing is known of them: the database's side of each item stands.
        for (const lunward_import_queue_t *item : items)
            if (left != nullptr && item->view->view_entry_index != LUNWARD_NO_VIEW_INDEX)
                left->push_back(lunward_mapping_block(dataset, item->view));
        return 1;
    }
    std::vector<stmfViewEntry> wanted;
    std::vector<const lunward_import_queue_t *> asking;
    int differences = 0;
    for (const lunward_import_queue_t *item : items) {
        stmfViewEntry entry;
        if (item->view->view_entry_index == LUNWARD_NO_VIEW_INDEX)
            continue;
        if (fill_entry(item, &entry, mode != COLLECT)) {
            wanted.push_back(entry);
            asking.push_back(item);
        } else if (mode == COLLECT) {
            // A view no framework can hold is still the database's.
            differences++;
            if (left != nullptr)
                left->push_back(lunward_mapping_block(dataset, item->view));
        }
    }
    // A view at its saved index first; then one the node holds at another
    // index (its saved one was another view's of the LU here).
    std::vector<bool> taken(wanted.size(), false), matched(list->cnt, false);
    for (int loose = 0; loose < 2; loose++)
        for (uint32_t i = 0; i < list->cnt; i++)
            for (size_t w = 0; w < wanted.size() && !matched[i]; w++) {
                stmfViewEntry asked = wanted[w];
                asked.veIndexValid = loose ? B_FALSE : asked.veIndexValid;
                if (!taken[w] && same_view(list->ve[i], asked))
                    matched[i] = taken[w] = true;
            }
    for (uint32_t i = 0; i < list->cnt; i++) {
        const stmfViewEntry &have = list->ve[i];
        if (matched[i])
            continue;
        int lun = have.luNbr[0] * 256 + have.luNbr[1];
        const char *hosts = group_text(have.allHosts, have.hostGroup);
        const char *targets = group_text(have.allTargets, have.targetGroup);
        if (mode == COLLECT) {
            differences++;
            collect(left, dataset, guid_text, &have);
        } else if (mode == NAME_STALE) {
            flog(FLOG_WRITE | FLOG_STDERR,
                 "ERROR: view %u of LU %s (%s) (host group %s, target group %s, LUN %d) is not in the database - "
                 "left in place\n", have.veIndex, guid_text, dataset, hosts, targets, lun);
            differences++;
        } else if ((rc = stmfRemoveViewEntry(guid, have.veIndex)) != 0) {
            flog(FLOG_WRITE | FLOG_STDERR,
                 "ERROR: stale view %u of LU %s (%s) (host group %s, target group %s, LUN %d) could not be removed: "
                 "%s\n", have.veIndex, guid_text, dataset, hosts, targets, lun, lunward_strerror(rc));
            differences++;
        } else {
            flog(FLOG_WRITE | FLOG_STDERR,
                 "NOTICE: removed view %u of LU %s (%s) (host group %s, target group %s, LUN %d): not in the pool's "
                 "mapping database\n", have.veIndex, guid_text, dataset, hosts, targets, lun);
        }
    }
    if (mode == COLLECT)
        for (size_t w = 0; w < wanted.size(); w++)
            if (!taken[w]) {
                differences++;
                if (left != nullptr)
                    left->push_back(lunward_mapping_block(dataset, asking[w]->view));
            }
    stmfFreeMemory(list);
    return differences;
}

// A registered LU of the pool that the database does not hold: deleted
// with its views when the database is whole, else only named.  The views
// go first: the framework keeps the views of a deleted LU, and a rerun
// would no longer see them behind an LU that is not registered, so the LU
// stays registered (and named again by the rerun) until its views are gone.
int compare_lu(stmfGuid *guid, const char *guid_text, const char *dataset, compare_mode mode,
               std::vector<lunward_mapping_block_t> *left)
{
    if (mode == COLLECT) {
        if (left == nullptr)
            return 1;
        // The LU stands for itself: its views, or its No-View block.
        stmfViewEntryList *list = nullptr;
        if (stmfGetViewEntryList(guid, &list) == 0 && list != nullptr && list->cnt > 0) {
            for (uint32_t i = 0; i < list->cnt; i++)
                collect(left, dataset, guid_text, &list->ve[i]);
        } else {
            collect(left, dataset, guid_text, nullptr);
        }
        if (list != nullptr)
            stmfFreeMemory(list);
        return 1;
    }
    if (mode == NAME_STALE) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: LU %s (%s) is registered here but not in the database - left in place\n",
             guid_text, dataset);
        return 1;
    }
    stmfViewEntryList *list = nullptr;
    int rc = stmfGetViewEntryList(guid, &list);
    if (rc != 0 || list == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: views of stale LU %s (%s) could not be read - LU left in place: %s\n",
             guid_text, dataset, lunward_strerror(rc));
        return 1;
    }
    int kept = 0;
    for (uint32_t i = 0; i < list->cnt; i++)
        if (stmfRemoveViewEntry(guid, list->ve[i].veIndex) != 0)
            kept++;
    stmfFreeMemory(list);
    if (kept != 0) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: %d views of stale LU %s (%s) could not be removed - LU left in place\n",
             kept, guid_text, dataset);
        return 1;
    }
    rc = stmfDeleteLu(guid);
    if (rc != 0 && rc != STMF_ERROR_NOT_FOUND) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: stale LU %s (%s) could not be deleted (its views are removed): %s\n",
             guid_text, dataset, lunward_strerror(rc));
        return 1;
    }
    flog(FLOG_WRITE | FLOG_STDERR, "NOTICE: deleted LU %s (%s) with its views: not in the pool's mapping database\n",
         guid_text, dataset);
    return 0;
}

// The LUs of the pool registered here against the work list, in mode; the
// number of differences left.
int compare_pool(lunward_handle_t *handle, lunward_import_queue_t *queue, compare_mode mode,
                 std::vector<lunward_mapping_block_t> *left)
{
    std::unordered_map<std::string, std::vector<lunward_import_queue_t *>> by_dataset;
    for (lunward_import_queue_t *item = queue; !is_end(item); item = item->next)
        if (!lunward_is_RPC_NULL_value(item->zvol))
            by_dataset[item->zvol].push_back(item);
    stmfGuidList *list = nullptr;
    int rc = stmfGetLogicalUnitList(&list);
    if (rc != 0 || list == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: the LUs registered here could not be compared with the database: %s\n",
             lunward_strerror(rc));
        // Nothing is known of the node's picture: every view of the list is
        // kept as the database holds it.
        for (lunward_import_queue_t *item = queue; left != nullptr && !is_end(item); item = item->next)
            if (!lunward_is_RPC_NULL_value(item->zvol) && item->view->view_entry_index != LUNWARD_NO_VIEW_INDEX)
                left->push_back(lunward_mapping_block(item->zvol, item->view));
        return 1;
    }
    int differences = 0;
    for (uint32_t i = 0; i < list->cnt; i++) {
        int error = 0;
        // An LU whose data file the framework does not give (standby) is
        // no registration of this node to compare.
        char *dataset = lunward_get_data_file_path(handle, &list->guid[i], &error);
        if (dataset == nullptr)
            continue;
        if (lunward_dataset_in_pool(dataset, handle->zpool)) {
            char *guid_text = lunward_guid_to_str(&list->guid[i]);
            const char *shown = guid_text != nullptr ? guid_text : "unknown";
            auto found = by_dataset.find(dataset);
            if (found == by_dataset.end())
                differences += compare_lu(&list->guid[i], shown, dataset, mode, left);
            else
                differences += compare_views(&list->guid[i], shown, dataset, found->second, mode, left);
            free(guid_text);
        }
        free(dataset);
    }
    stmfFreeMemory(list);
    return differences;
}

// Imports the item's zvol and adds the views of it and of its followers.
void restore_item(thread_args *args, lunward_import_queue_t *item)
{
    stmfGuid guid;
    int rc = 0, error = 0;
    for (int attempt = 0; attempt < import_tries; attempt++) {
        memset(&guid, 0, sizeof guid);
        errno = 0;
        rc = stmfImportLu(STMF_DISK, item->zvol_full_path, &guid);
        error = errno;
        if (rc == 0)
            break;
    }
    bool imported_now = rc == 0;
    if (rc != 0 && error == EALREADY && registered_on_item(&guid, item)) {
        // A rerun finishes what the cut-short restore began.
        flog(FLOG_WRITE | FLOG_DEBUG, "%d: %s is registered already - adding the views it lacks\n", args->number,
             item->zvol_full_path);
        rc = 0;
    }
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "=======> Thread %d, import failed: %s - %s\n", args->number,
             lunward_strerror(rc), item->zvol_full_path);
        add_failure(args->pool);
        return;
    }
    flog(FLOG_DEBUG, "%d: import succeeded: %s\n", args->number, item->zvol_full_path);
    std::vector<lunward_import_queue_t *> group{item};
    auto more = args->followers->find(item);
    if (more != args->followers->end())
        group.insert(group.end(), more->second.begin(), more->second.end());
    if (imported_now) {
        // The import registered the LU under the GUID its zvol carries, and
        // with it whatever views the framework kept under that GUID: an
        // earlier removal that deleted the LU but not its views, or -k.  What
        // the database does not hold goes before the database's views come.
        char *text = lunward_guid_to_str(&guid);
        compare_views(&guid, text != nullptr ? text : "unknown", item->zvol, group,
                      args->pool->remove_stale ? REMOVE_STALE : NAME_STALE, nullptr);
        free(text);
    }
    for (lunward_import_queue_t *member : group) {
        free(member->view->stmf_guid_str);
        member->view->stmf_guid_str = lunward_guid_to_str(&guid);
        if (member->view->view_entry_index == LUNWARD_NO_VIEW_INDEX)
            continue;
        stmfViewEntry entry;
        if (!fill_entry(member, &entry)) {
            add_failure(args->pool);
            continue;
        }
        stmfViewEntry wanted = entry;
        rc = stmfAddViewEntry(&guid, &entry);
        if (rc == STMF_ERROR_VE_CONFLICT && wanted.veIndexValid && !lunward_view_entry_exists(&guid, &wanted) &&
            index_held(&guid, wanted.veIndex)) {
            // The index is the node's: another view of this LU took it here
            // since the save, so this view takes a free one.
            entry = wanted;
            entry.veIndexValid = B_FALSE;
            rc = stmfAddViewEntry(&guid, &entry);
            flog(FLOG_WRITE | FLOG_DEBUG, "View %u of LU %s is another view's on this node: %s\n", wanted.veIndex,
                 member->view->stmf_guid_str, rc == 0 ? "added at a free index" : "adding it at a free index failed");
            wanted.veIndexValid = B_FALSE;
        }
        if (rc == STMF_ERROR_VE_CONFLICT && !lunward_view_entry_exists(&guid, &wanted)) {
            // Not this view again (a rerun) but another view's LUN or index.
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR,
                 "ERROR: view of LU %s not added: LUN %s for host group %s and target group %s is taken on this "
                 "node\n",
                 member->view->stmf_guid_str, lunward_is_RPC_NULL_value(member->view->lu_number) ? "(any)"
                                                                                                 : member->view->lu_number,
                 group_text(wanted.allHosts, wanted.hostGroup), group_text(wanted.allTargets, wanted.targetGroup));
            add_failure(args->pool);
        } else if (rc != 0 && rc != STMF_ERROR_VE_CONFLICT) {
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "Add view failed: %d - %s\n", rc, lunward_strerror(rc));
            add_failure(args->pool);
        }
        flog(FLOG_DEBUG, "Thread %d is processed entry %d: %s\n", args->number, member->entry_number,
             item->zvol_full_path);
    }
}

void *thread_job(void *arg)
{
    auto *args = static_cast<thread_args *>(arg);
    lunward_thread_pool_t *pool = args->pool;
    flog(FLOG_DEBUG, "Thread number %d created\n", args->number);
    lunward_import_queue_t *cursor = pool->import_queue;
    while (pool->active == 1) {
        pthread_mutex_lock(&pool->lock);
        while (!is_end(cursor) && cursor->thread_processing_state == 1)
            cursor = cursor->next;
        if (!is_end(cursor))
            cursor->thread_processing_state = 1;
        pthread_mutex_unlock(&pool->lock);
        if (is_end(cursor))
            break;
        if (lunward_is_RPC_NULL_value(cursor->zvol)) {
            flog(FLOG_WRITE | FLOG_DEBUG,
                 "%d: backing store zvol is NULL - skipping processing invalid entry starting on line %d in database "
                 "%s (held in root of pool).\n",
                 args->number, cursor->line_number, LUNWARD_MAPPING_DB_NAME);
            continue;
        }
        restore_item(args, cursor);
    }
    return nullptr;
}

// The items after the first of each zvol, which are claimed here already:
// their views go with the first item's import.
followers_t group_by_zvol(lunward_import_queue_t *queue)
{
    followers_t followers;
    std::unordered_map<std::string, lunward_import_queue_t *> first_of;
    for (lunward_import_queue_t *item = queue; !is_end(item); item = item->next) {
        if (lunward_is_RPC_NULL_value(item->zvol))
            continue;
        auto found = first_of.emplace(item->zvol, item);
        if (!found.second) {
            followers[found.first->second].push_back(item);
            item->thread_processing_state = 1;
        }
    }
    return followers;
}

// The views to add on the ALUA peer, in file order, ending with the end
// marker's view: those of imported LUs, without the No-View blocks.
stmf_view_entry_t *peer_view_chain(lunward_import_queue_t *queue)
{
    stmf_view_entry_t *head = nullptr, **tail = &head;
    lunward_import_queue_t *item = queue;
    for (; !is_end(item); item = item->next) {
        stmf_view_entry_t *view = item->view;
        view->next = nullptr;
        if (lunward_is_RPC_NULL_value(view->stmf_guid_str) || view->view_entry_index == LUNWARD_NO_VIEW_INDEX)
            continue;
        *tail = view;
        tail = &view->next;
    }
    if (item != nullptr && item->view != nullptr) {
        item->view->next = nullptr;
        *tail = item->view;
    }
    return head;
}

// Names each difference the note holds, as the backups here will read it.
void name_differences(lunward_import_queue_t *queue, const std::vector<lunward_mapping_block_t> &left)
{
    std::set<std::string> datasets, named;
    std::vector<lunward_mapping_block_t> listed;
    for (lunward_import_queue_t *item = queue; !is_end(item); item = item->next) {
        if (lunward_is_RPC_NULL_value(item->zvol))
            continue;
        datasets.insert(item->zvol);
        if (item->view->view_entry_index != LUNWARD_NO_VIEW_INDEX)
            listed.push_back(lunward_mapping_block(item->zvol, item->view));
    }
    for (const lunward_mapping_block_t &block : left) {
        const char *dataset = block.dataset.c_str();
        if (datasets.count(block.dataset) == 0) {
            if (named.insert(block.dataset).second)
                flog(FLOG_WRITE | FLOG_STDERR, "  left in place: the LU on %s with its views\n", dataset);
            continue;
        }
        bool asked = std::any_of(listed.begin(), listed.end(), [&](const lunward_mapping_block_t &b) {
            return lunward_mapping_same_view(b, block);
        });
        flog(FLOG_WRITE | FLOG_STDERR, "  %s: %s\n", asked ? "not restored here" : "left in place",
             lunward_mapping_view_text(block).c_str());
    }
}

}  // namespace

void lunward_clear_view_entry(lunward_handle_t *handle)
{
    if (handle == nullptr || handle->lunward_rpc_outbound_data == nullptr ||
        handle->lunward_rpc_outbound_data->view_entry == nullptr)
        return;
    stmf_view_entry_t *view = handle->lunward_rpc_outbound_data->view_entry;
    view->view_entry_index = -1;
    view->view_from_cmd_line = FALSE;
    view->stmf_guid_str = nullptr;
    view->host_group = nullptr;
    view->target_group = nullptr;
    view->lu_number = nullptr;
    view->next = nullptr;
}

void lunward_release_view_entry(lunward_handle_t *handle)
{
    if (handle == nullptr || handle->lunward_rpc_outbound_data == nullptr ||
        handle->lunward_rpc_outbound_data->view_entry == nullptr)
        return;
    stmf_view_entry_t *view = handle->lunward_rpc_outbound_data->view_entry;
    free(view->stmf_guid_str);
    free(view->host_group);
    free(view->target_group);
    free(view->lu_number);
    lunward_clear_view_entry(handle);
}

lunward_thread_pool_t *lunward_thread_pool_constructor(lunward_import_queue_t *queue, int threads, bool whole)
{
    LUNWARD_TRACE_ENTRY();
    auto *pool = static_cast<lunward_thread_pool_t *>(calloc(1, sizeof(lunward_thread_pool_t)));
    int count = threads < 1 ? 1 : threads;
    if (pool != nullptr)
        pool->pool = static_cast<pthread_t *>(calloc(static_cast<size_t>(count), sizeof(pthread_t)));
    if (pool == nullptr || pool->pool == nullptr) {
        free(pool);
        flog(FLOG_WRITE | FLOG_DEBUG, "Cannot alocate memory for thread pool - aborting import!\n");
        LUNWARD_TRACE_EXIT();
        return nullptr;
    }
    pool->num_threads = count;
    pool->active = 1;
    pool->remove_stale = whole ? 1 : 0;
    pthread_mutex_init(&pool->lock, nullptr);
    pthread_cond_init(&pool->signal, nullptr);
    pool->import_queue = queue;
    followers_t followers = group_by_zvol(queue);
    std::vector<thread_args> args(static_cast<size_t>(count));
    std::vector<bool> started(static_cast<size_t>(count), false);
    for (int i = 0; i < count; i++) {
        args[i] = {pool, &followers, i + 1};
        // A thread that cannot start leaves its share to the others.
        started[i] = pthread_create(&pool->pool[i], nullptr, thread_job, &args[i]) == 0;
        if (started[i])
            pool->threads_started++;
        else
            flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: restore thread %d could not be started\n", i + 1);
    }
    if (pool->threads_started == 0) {
        // Nobody took the list: this thread works through it.
        thread_args self = {pool, &followers, 0};
        thread_job(&self);
    }
    for (int i = 0; i < count; i++) {
        if (!started[i])
            continue;
        pthread_join(pool->pool[i], nullptr);
        flog(FLOG_DEBUG, "Thread %d joined\n", i + 1);
    }
    flog(FLOG_WRITE | FLOG_DEBUG, "All import threads complete.\n");
    LUNWARD_TRACE_EXIT();
    return pool;
}

void lunward_thread_pool_free(lunward_thread_pool_t *pool)
{
    if (pool == nullptr)
        return;
    pthread_mutex_destroy(&pool->lock);
    pthread_cond_destroy(&pool->signal);
    free(pool->pool);
    free(pool);
}

pid_t create_process(lunward_handle_t *handle)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "RPC restore child process fork failed: %s\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        int result = lunward_add_view(handle);
        fflush(nullptr);
        _exit(result);
    }
    return pid;
}

int lunward_restore_remove_stale(lunward_handle_t *handle, lunward_import_queue_t *queue, bool whole)
{
    LUNWARD_TRACE_ENTRY();
    int differences = compare_pool(handle, queue, whole ? REMOVE_STALE : NAME_STALE, nullptr);
    LUNWARD_TRACE_EXIT();
    return differences;
}

int lunward_restore_begin(lunward_handle_t *handle, lunward_import_queue_t *queue, bool whole)
{
    // From here until the restore has ended, the node's picture of the pool
    // is half made: a backup in between (the stop after a start that was
    // killed or cut short) must not save it over the saved picture.  Without
    // the note a backup could not tell, so no change is made without it.
    int noted;
    {
        lunward_mapping_lock hold(handle->zpool);
        noted = lunward_restore_note_write(handle, LUNWARD_NOTE_RUNNING, {});
    }
    if (noted != 0) {
        const char *pool_name = handle->zpool != nullptr ? handle->zpool : "";
        flog(FLOG_WRITE | FLOG_STDERR,
             "ERROR: restore of pool '%s' not started: nothing was changed; make %s writable (remove what holds "
             "that name) and run 'lunward restore %s' again\n",
             pool_name, lunward_restore_note_path(handle).c_str(), pool_name);
        return noted;
    }
    // A node that kept registrations while the pool was away must end with
    // the saved picture, not with its own: stale views would give hosts
    // back the access the operator revoked elsewhere.
    lunward_restore_remove_stale(handle, queue, whole);
    return 0;
}

int lunward_restore_settle(lunward_handle_t *handle, const lunward_mapping_load_t &load, int failures,
                           bool from_database)
{
    lunward_import_queue_t *head = load.head;
    bool whole = load.problems.empty();
    const char *pool_name = handle->zpool != nullptr ? handle->zpool : "";
    std::string db_path = lunward_mapping_db_path(handle);
    // What the node holds now against the saved picture: each difference
    // left goes into the note, so that the backups here keep the saved side.
    std::vector<lunward_mapping_block_t> left;
    int differences = compare_pool(handle, head, COLLECT, &left);
    int note_rc;
    {
        lunward_mapping_lock hold(handle->zpool);
        note_rc = left.empty() ? lunward_restore_note_remove(handle)
                               : lunward_restore_note_write(handle, LUNWARD_NOTE_PARTIAL, left);
    }
    const char *source = from_database ? "the database" : "the older mapping folder";
    if (!whole)
        flog(FLOG_WRITE | FLOG_STDERR,
             "ERROR: restore of pool '%s' is partial: %s read holds %d LUs and %d views; what it lost "
             "was not restored\n",
             pool_name, source, load.lu_count, load.view_count);
    if (!whole) {
        // A database made by hand or by an older writer reads like a
        // damaged one: the operator decides which picture is the pool's.
        std::string earlier = from_database ? "; or copy an earlier one (" + db_path + ".0, .1, ...) over " + db_path +
                                                  " and restore again"
                                            : "";
        std::string noted = !left.empty() && note_rc == 0
                                ? "; until a restore here ends whole, backups on this node leave out what was left "
                                  "in place (noted in " + lunward_restore_note_path(handle) + ")"
                                : "";
        flog(FLOG_WRITE | FLOG_STDERR,
             "NOTICE: to go on, check the LUs and views now registered for pool '%s' (delete-lu or remove-view "
             "what it must not hold, those left in place above included), then 'lunward backup %s' writes a "
             "database that reads whole%s%s\n",
             pool_name, pool_name, earlier.c_str(), noted.c_str());
    } else if (failures > 0 || differences > 0) {
        std::string noted = !left.empty() && note_rc == 0
                                ? "; until a restore here ends whole, backups on this node keep the database's side "
                                  "of each difference below (noted in " + lunward_restore_note_path(handle) + ")"
                                : "";
        flog(FLOG_WRITE | FLOG_STDERR,
             "NOTICE: restore of pool '%s' is partial (what failed is named above)%s: clear what stopped it and "
             "run 'lunward restore %s' again\n",
             pool_name, noted.c_str(), pool_name);
        name_differences(head, left);
    }
    return differences;
}

int lunward_memload_mappings_database(lunward_handle_t *handle, FILE *db, int threads)
{
    LUNWARD_TRACE_ENTRY();
    lunward_mapping_load_t load;
    if (lunward_load_mapping_database(handle, db, &load) != 0) {
        lunward_free_mapping_items(load.head);
        LUNWARD_TRACE_EXIT();
        return ENOMEM;
    }
    lunward_import_queue_t *head = load.head;
    bool whole = load.problems.empty();
    std::string db_path = lunward_mapping_db_path(handle);
    for (const std::string &problem : load.problems)
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: mapping database %s is damaged: %s\n", db_path.c_str(),
             problem.c_str());

    // Only a restore note's blocks name a GUID; the restore sets each item's
    // own once its LU is imported.
    for (lunward_import_queue_t *item = head; item != nullptr; item = item->next) {
        free(item->view->stmf_guid_str);
        item->view->stmf_guid_str = nullptr;
    }
    int begun = lunward_restore_begin(handle, head, whole);
    if (begun != 0) {
        lunward_free_mapping_items(head);
        LUNWARD_TRACE_EXIT();
        return begun;
    }

    flog(FLOG_DEBUG, "Starting COMSTAR import using %d thread%s\n", threads, threads > 1 ? "s" : "");
    lunward_thread_pool_t *pool = lunward_thread_pool_constructor(head, threads, whole);
    if (pool == nullptr) {
        LUNWARD_TRACE_EXIT();
        return ENOMEM;
    }
    int failures = pool->failures;
    lunward_thread_pool_free(pool);

    int differences = lunward_restore_settle(handle, load, failures, true);

    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    flog(FLOG_WRITE | FLOG_DEBUG, "Thread import complete - generating PGW COMSTAR view event\n");
    QZEventMan_create_comstar_sync_event("view", request->originating_host, "lunward_memload_mappings_database",
                                         B_TRUE);

    // The request takes the chain for the child; the work list (and so the
    // views) stays allocated until the process ends.
    request->view_entry = peer_view_chain(head);
    request->options_list.ALUA_remote_only = TRUE;
    request->options_list.backing_up_or_restoring_views = TRUE;
    pid_t child = create_process(handle);
    flog(FLOG_WRITE | FLOG_DEBUG, "Creating remote views, child process is: %ld\n", static_cast<long>(child));
    LUNWARD_TRACE_EXIT();
    return failures > 0 || differences > 0 || !whole ? LUNWARD_RESTORE_PARTIAL : 0;
}

boolean_t lunward_check_if_anything_to_restore(lunward_handle_t *handle)
{
    std::string path = lunward_mapping_db_path(handle);
    int error = 0;
    std::string why;
    // The one opener of the database: what is no regular file is never
    // opened here, nor called empty; the restore refuses it.
    FILE *db = lunward_open_mapping_file(path.c_str(), &error, &why);
    struct stat st;
    if (db == nullptr || fstat(fileno(db), &st) != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "Stat of DB file '%s' failed\n", path.c_str());
        if (db != nullptr)
            fclose(db);
        return B_TRUE;
    }
    fclose(db);
    flog(FLOG_WRITE | FLOG_DEBUG, "Checking if restore required - size of DB file '%s' is '%ld'\n", path.c_str(),
         static_cast<long>(st.st_size));
    if (st.st_size != 0)
        return B_TRUE;
    // The writer never leaves a database of 0 bytes (an empty pool's has a
    // header): the operator must hear that this one holds nothing.
    flog(FLOG_WRITE | FLOG_STDERR, "WARNING: mapping database '%s' is empty (0 bytes) - nothing was restored\n",
         path.c_str());
    return B_FALSE;
}

int lunward_restore(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    int threads = request->max_view_unloads != 0 ? request->max_view_unloads : LUNWARD_DEFAULT_RESTORE_THREADS;
    struct timeval timer;
    long taken = 0;
    lunward_start_utimer(&timer);
    std::string path = lunward_mapping_db_path(handle);
    const char *pool_name = handle->zpool != nullptr ? handle->zpool : "";
    lunward_smf_check_iscsi_target_service();
    std::string timings = lunward_path(LUNWARD_TIMINGS_FILE);
    lunward_log_timer_write_str(timings.c_str(), "%s: ---------- RESTORING POOL from DB %s ---------\n",
                                lunward_timestamp(), path.c_str());
    int error = 0;
    std::string why;
    FILE *db = lunward_open_mapping_file(path.c_str(), &error, &why);
    if (db != nullptr) {
        int result = lunward_memload_mappings_database(handle, db, threads);
        fclose(db);
        lunward_stop_utimer(&timer, &taken);
        long seconds = taken / 1000000;
        flog(FLOG_WRITE | FLOG_DEBUG, "Import complete in %s%ld.%06ld seconds with %d threads\n",
             seconds <= 9 ? "0" : "", seconds, taken % 1000000, threads);
        LUNWARD_TRACE_EXIT();
        return result;
    }
    if (error != ENOENT) {
        // Only a pool without a database has its older mapping files
        // restored: one that is there but cannot be read is not that pool.
        flog(FLOG_WRITE | FLOG_STDERR,
             "ERROR: the mapping database %s of pool '%s' cannot be read - %s; nothing was restored: put the pool's "
             "database at that name (an earlier copy is %s.0) and run 'lunward restore %s' again\n",
             path.c_str(), pool_name, why.c_str(), path.c_str(), pool_name);
        LUNWARD_TRACE_EXIT();
        return error;
    }
    libzfs_handle_t *zfs = libzfs_init();
    if (zfs == nullptr) {
        error = errno != 0 ? errno : EIO;
        flog(FLOG_WRITE, "lunward_restore: ERROR libzfs_init() failed - %s\n", strerror(error));
        LUNWARD_TRACE_EXIT();
        return error;
    }
    int result = lunward_process_view_save_directory(handle, zfs);
    if (result == 0)
        flog(FLOG_WRITE, "lunward_restore: successfully restored views from mapping files.\n");
    else if (result == ENOENT)
        flog(FLOG_WRITE | FLOG_STDERR,
             "NOTICE: pool '%s' has no mapping database %s and no older mapping folder: nothing was restored. "
             "If the pool has LUs, run 'lunward backup %s' on the node where they are registered\n",
             pool_name, path.c_str(), pool_name);
    lunward_stop_utimer(&timer, &taken);
    lunward_log_timer(timings.c_str(), taken, "TOTAL time taken for views restore");
    libzfs_fini(zfs);
    LUNWARD_TRACE_EXIT();
    return result;
}

int lunward_import_SBD_LU(lunward_handle_t *, const char *dataset, stmfGuid **guid)
{
    std::string path = std::string(LUNWARD_ZVOL_PREFIX) + dataset;
    flog(FLOG_WRITE, "Importing logical unit %s\n", path.c_str());
    if (access(path.c_str(), F_OK) != 0) {
        int error = errno;
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: Unable to access zvol %s: %s\n", path.c_str(), strerror(error));
        return error;
    }
    *guid = static_cast<stmfGuid *>(calloc(1, sizeof(stmfGuid)));
    if (*guid == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
             "restore", __func__, __LINE__, LUNWARD_RESET);
        return ENOMEM;
    }
    struct timeval timer;
    long taken = 0;
    lunward_start_utimer(&timer);
    errno = 0;
    int rc = stmfImportLu(STMF_DISK, path.data(), *guid);
    int error = errno;
    lunward_stop_utimer(&timer, &taken);
    if (rc != 0 && error != EALREADY) {
        flog(FLOG_WRITE | FLOG_STDERR, "WARNING: Failed to import LU %s in %ld.%06lds: %s, errno (%d) %s\n",
             path.c_str(), taken / 1000000, taken % 1000000, lunward_strerror(rc), error, strerror(error));
        std::string notifier = lunward_path(LUNWARD_EVENT_NOTIFIER);
        std::string zvol = std::string("zvolName=") + dataset;
        std::string reason = std::string("errnoStr=") + lunward_strerror(rc);
        const char *argv[] = {notifier.c_str(), "LOG_INFO", "LUNWARD_IMPORT_LU_FAIL", zvol.c_str(), reason.c_str(),
                              nullptr};
        lunward_run_cmd(argv);
        free(*guid);
        *guid = nullptr;
        return rc;
    }
    if (error == EALREADY && rc != 0)
        flog(FLOG_WRITE, "NOTICE: attempt to import an already imported LU: %s (not an issue)\n", path.c_str());
    flog(FLOG_WRITE, "%sSuccessfully imported logical unit %s%s%s in %ld.%06lds (ALUA %s)\n", LUNWARD_GREEN,
         LUNWARD_ZVOL_PREFIX, dataset, LUNWARD_RESET, taken / 1000000, taken % 1000000,
         lunward_alua_test_configuration_exists() ? "enabled: state change standby->ready" : "disabled");
    return 0;
}
