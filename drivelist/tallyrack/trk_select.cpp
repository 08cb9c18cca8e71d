// Which discs fence a service's pools: discs grouped by pool and vdev,
// vdevs with discs to spare beyond their redundancy first, and at least one
// more disc than the first such vdev's redundancy per pool (the least that
// fences it), per site on a two-site cluster. The same grouping proposes the
// discs for disc heartbeats. Discs move between lists; none is copied.
#include "trk_tallyrack.h"
#include "trk_pool.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Sorts a disc list into the discs to reserve and the rest, with trk_sort_tallyrack driving the
// steps. Eligible discs are first grouped by pool and vdev; then either each pool's discs are
// ranked, cut to a count and split, or a few are taken from the data vdevs as heartbeat
// suggestions. The eligible flag carries the decision between steps: it is set before the sort,
// cleared by the cut and read by the split. With sites set, each disc's site must be filled in
// before the sort. trk_print_hb_suggestion runs the whole path from a loaded vdev tree to printed
// output.
void append_disk(disk_t **list, disk_t *d)
{
    // The disc becomes the tail, so a link left from an earlier list must not drag other discs
    // along.
    d->next = nullptr;
    while (*list)
        list = &(*list)->next;
    *list = d;
}

disk_t *pop_head(disk_t **list)
{
    disk_t *d = *list;
    if (d) {
        *list = d->next;
        d->next = nullptr;
    }
    return d;
}

// Finds the disc's pool or adds it at the tail, so pools keep the order in which the list first
// names them. The name is borrowed from the disc, not duplicated, and is not freed with the pool.
// Null means the allocation failed.
trk_pool_t *pool_for(trk_pool_t **pools, disk_t *d)
{
    trk_pool_t **at = pools;
    for (; *at; at = &(*at)->next)
        if (strcmp((*at)->name, d->pool) == 0)
            return *at;
    *at = static_cast<trk_pool_t *>(calloc(1, sizeof(trk_pool_t)));
    if (*at)
        (*at)->name = d->pool;
    return *at;
}

trk_vdev_t *vdev_for(trk_vdev_t **vdevs, disk_t *d)
{
    trk_vdev_t **at = vdevs;
    for (; *at; at = &(*at)->next)
        if (strcmp((*at)->name, d->parent) == 0)
            return *at;
    *at = static_cast<trk_vdev_t *>(calloc(1, sizeof(trk_vdev_t)));
    if (*at)
        (*at)->name = d->parent;
    return *at;
}

void give_or_free(disk_t **second, disk_t *d)
{
    if (second)
        append_disk(second, d);
    else
        free(d);
}

}  // namespace

// Types outside the four cases keep the flag they came with; the grouping step later sends those
// to the noreserve list even if they are flagged eligible.
void trk_check_reserve_eligibility(disk_t *d, int index, int skip_hot_spare, int skip_log_and_cache)
{
    switch (d->type) {
    case TRK_DATA: d->eligible = 1; break;
    case TRK_SPARE: d->eligible = !skip_hot_spare; break;
    case TRK_LOG:
    case TRK_CACHE: d->eligible = !skip_log_and_cache; break;
    default: break;
    }
    TRK_DBG(2, "D1 disc %d %s eligible %d", index, d->vdev_name, d->eligible);
}

void trk_append_to_disk_t_list(disk_t **list, trk_vdev_t *vdev, const char *label)
{
    if (*list == nullptr)
        TRK_DBG(1, "D0 creating new list for %s", label ? label : "");
    while (*list)
        list = &(*list)->next;
    *list = vdev->disks;
    // The discs now belong to the target list; leaving them here too would make trk_free_all_lists
    // free them a second time.
    vdev->disks = nullptr;
}

// Empties the input list. A disc that is ineligible, of another type, or left without a group by a
// failed allocation goes to noreserve, so no disc is lost.
static void trk_extract_eligible_reservation_drives(disk_t **list, trk_pool_t **pools, disk_t **noreserve)
{
    while (disk_t *d = pop_head(list)) {
        if (!d->eligible) {
            append_disk(noreserve, d);
            continue;
        }
        trk_pool_t *pool = pool_for(pools, d);
        if (pool == nullptr) {
            append_disk(noreserve, d);
            continue;
        }
        if (d->type == TRK_DATA || d->type == TRK_LOG) {
            trk_vdev_t *v = vdev_for(d->type == TRK_DATA ? &pool->data : &pool->log, d);
            if (v == nullptr) {
                append_disk(noreserve, d);
                continue;
            }
            append_disk(&v->disks, d);
            v->count++;
            // The vdev takes the highest redundancy that its discs report.
            if (d->parent_redundancy > v->redundancy)
                v->redundancy = d->parent_redundancy;
        } else if (d->type == TRK_CACHE) {
            append_disk(&pool->cache, d);
        } else if (d->type == TRK_SPARE) {
            append_disk(&pool->spare, d);
        } else {
            append_disk(noreserve, d);
        }
    }
}

// Only warns; the selection goes on unchanged. It counts the grouped discs, so it has to run
// before they are moved out of the vdevs, and a vdev with any disc of unknown site is not judged.
static void trk_check_farspan_site_pool_balance(int sites, trk_pool_t *pools)
{
    if (!sites)
        return;
    for (trk_pool_t *p = pools; p; p = p->next)
        for (int log = 0; log < 2; log++)
            for (trk_vdev_t *v = log ? p->log : p->data; v; v = v->next) {
                int local = 0, remote = 0;
                bool unknown = false;
                for (disk_t *d = v->disks; d; d = d->next) {
                    local += d->site == TRK_SITE_LOCAL;
                    remote += d->site == TRK_SITE_REMOTE;
                    unknown |= d->site == TRK_SITE_UNKNOWN;
                }
                if (!unknown && local != remote)
                    dated_printf(TRK_WARN, "%s vdev %s in pool %s is not split evenly across sites (%i local, %i remote)",
                                 log ? "Log" : "Data", v->name, p->name, local, remote);
            }
}

// Ranks one pool's discs, best first: data then log vdevs with more discs than their redundancy,
// then the other vdevs, cache and spares. The order matters because the later cut keeps discs from
// the front.
static void trk_select_appropriate_reservation_vdevs(trk_pool_t *pool, int *reserve, disk_t **inappropriate,
                                                     disk_t **appropriate)
{
    bool first = true;
    for (int log = 0; log < 2; log++)
        for (trk_vdev_t *v = log ? pool->log : pool->data; v; v = v->next) {
            if (v->count > v->redundancy) {
                // Only the first vdev with discs to spare can raise the count, and it never lowers
                // it. With a count of 1 and redundancy 2 the count becomes 3; with a count of 4 it
                // stays 4.
                if (first && v->redundancy >= *reserve)
                    *reserve = v->redundancy + 1;
                first = false;
                trk_append_to_disk_t_list(appropriate, v, "appropriate");
            } else {
                trk_append_to_disk_t_list(inappropriate, v, "inappropriate");
            }
        }
    while (disk_t *d = pop_head(&pool->cache))
        append_disk(inappropriate, d);
    while (disk_t *d = pop_head(&pool->spare))
        append_disk(inappropriate, d);
    while (disk_t *d = pop_head(inappropriate))
        append_disk(appropriate, d);
}

// Clears eligible on the discs beyond the count but leaves them in the list for the split that
// follows. A negative max means no limit: every disc stays, though with sites an unknown site is
// still an error.
static void trk_reduce_reserve_list_to_reserve_count(int max, int sites, int *error, int *reserve, int *local,
                                                     int *remote, disk_t *merged)
{
    for (disk_t *d = merged; d; d = d->next) {
        if (max < 0) {
            if (sites && d->site == TRK_SITE_UNKNOWN) {
                dated_printf(TRK_ERR, "Disk %s site unknown! Cannot accurately produce local or remote lists",
                             d->vdev_name);
                *error = 1;
            }
            continue;
        }
        if (!sites) {
            if (*reserve <= 0)
                d->eligible = 0;
            (*reserve)--;
            continue;
        }
        int *number = d->site == TRK_SITE_LOCAL ? local : d->site == TRK_SITE_REMOTE ? remote : nullptr;
        if (number != nullptr) {
            // A disc is dropped only when its site has max discs and the pool's count is used up.
            // With max 1 and a count of 2, discs local, local, remote are all kept: the second
            // local uses the count, the remote fills its own site. A further local disc is
            // dropped.
            if (*number >= max && *reserve <= 0) {
                d->eligible = 0;
            } else {
                (*number)++;
                (*reserve)--;
            }
        } else if (*local < max || *remote < max || *reserve > 0) {
            dated_printf(TRK_ERR, "Disk %s site unknown! Cannot accurately produce local or remote lists",
                         d->vdev_name);
            *error = 1;
        } else {
            d->eligible = 0;
        }
    }
}

static void trk_create_reserve_and_noreserve_lists(disk_t **merged, disk_t **reserve, disk_t **noreserve)
{
    while (disk_t *d = pop_head(merged))
        append_disk(d->eligible ? reserve : noreserve, d);
}

// Takes at most two data discs per pool, or two per site with sites set. Discs not taken stay in
// their vdevs for trk_free_all_lists to hand over or free.
static void trk_suggest_heartbeat_drives(int sites, trk_pool_t *pools, disk_t **suggested, disk_t **second)
{
    bool stop = false;
    for (trk_pool_t *p = pools; p && !stop; p = p->next) {
        int taken = 0, local = 0, remote = 0;
        for (trk_vdev_t *v = p->data; v && !stop; v = v->next) {
            bool single = p->data->next == nullptr;
            bool last = v->next == nullptr;
            while (!stop && taken <= 1 && (local <= 1 || remote <= 1)) {
                // The last vdev must keep one disc more than its redundancy. With redundancy 1 and
                // three discs it gives one, as the count is then 2; a pool of one two-disc mirror
                // gives none.
                if (v->disks == nullptr || (last && v->count <= v->redundancy + 1))
                    break;
                disk_t *head = v->disks;
                if (sites) {
                    if (head->site == TRK_SITE_UNKNOWN) {
                        printf("Unable to determine site for disk %s\n", head->vdev_name);
                        // Ends the search for all pools, but discs already suggested stay
                        // suggested.
                        stop = true;
                        break;
                    }
                    int same = 0;
                    for (disk_t *d = head; d; d = d->next)
                        same += d->site == head->site;
                    int *number = head->site == TRK_SITE_LOCAL ? &local : &remote;
                    // In a pool with a single data vdev, a disc is taken only if another disc of
                    // its site is still listed in that vdev.
                    if (*number <= 1 && (!single || same > 1)) {
                        (*number)++;
                    } else {
                        give_or_free(second, pop_head(&v->disks));
                        continue;
                    }
                } else {
                    taken++;
                }
                append_disk(suggested, pop_head(&v->disks));
                v->count--;
            }
        }
    }
}

static void trk_free_all_lists(trk_pool_t *pools, disk_t **second)
{
    while (trk_pool_t *p = pools) {
        pools = p->next;
        for (int log = 0; log < 2; log++) {
            trk_vdev_t *v = log ? p->log : p->data;
            while (v) {
                trk_vdev_t *next = v->next;
                if (second) {
                    if (!trk_tallyrack_extend(second, v->disks))
                        trk_free_tallyrack(v->disks);
                } else {
                    trk_free_tallyrack(v->disks);
                }
                free(v);
                v = next;
            }
        }
        // cache and spare discs have moved to the merged lists unless this
        // was the heartbeat suggestion, whose full list leaves them out
        trk_free_tallyrack(p->cache);
        trk_free_tallyrack(p->spare);
        free(p);
    }
}

// Consumes *list and returns the chosen discs in it. The rest go to *second, or are freed when
// second is null; *second must hold null or a list on entry, as it is freed first. Returns 0 with
// both lists empty when a needed site is unknown, otherwise 1.
int trk_sort_tallyrack(disk_t **list, disk_t **second, int max, int sites, int suggest)
{
    TRK_TRACE_IN();
    if (second) {
        trk_free_tallyrack(*second);
        *second = nullptr;
    }
    trk_pool_t *pools = nullptr;
    disk_t *noreserve = nullptr, *reserve = nullptr;
    int error = 0;
    trk_extract_eligible_reservation_drives(list, &pools, &noreserve);
    trk_check_farspan_site_pool_balance(sites, pools);
    if (suggest) {
        trk_suggest_heartbeat_drives(sites, pools, &reserve, second);
    } else {
        for (trk_pool_t *p = pools; p; p = p->next) {
            // Each pool starts again from max, so a large pool cannot use up another's share.
            int count_left = max, local = 0, remote = 0;
            disk_t *inappropriate = nullptr, *merged = nullptr;
            trk_select_appropriate_reservation_vdevs(p, &count_left, &inappropriate, &merged);
            trk_print_list_disk_t(merged, p->name);
            trk_reduce_reserve_list_to_reserve_count(max, sites, &error, &count_left, &local, &remote, merged);
            trk_create_reserve_and_noreserve_lists(&merged, &reserve, &noreserve);
        }
    }
    trk_free_all_lists(pools, second);
    if (second)
        trk_tallyrack_extend(second, noreserve);
    else
        trk_free_tallyrack(noreserve);
    if (error) {
        trk_free_tallyrack(reserve);
        if (second) {
            trk_free_tallyrack(*second);
            *second = nullptr;
        }
        *list = nullptr;
        TRK_TRACE_OUT();
        return 0;
    }
    *list = reserve;
    TRK_TRACE_OUT();
    return 1;
}

int trk_print_hb_suggestion(tallyrack_hdl_t *hdl)
{
    TRK_TRACE_IN();
    if (hdl->cache_file && access(hdl->cache_file, R_OK) != 0)
        trk_set_text(&hdl->cache_file, nullptr);
    disk_t *list = trk_load_vdev_tree(hdl);
    trk_free_tree(hdl);
    if (list == nullptr)
        return 16;
    for (disk_t *d = list; d; d = d->next) {
        d->print_devid = 1;
        // Must come before the dash is filled in below, or every disc would seem to have a devid.
        d->eligible = d->vdev_path[0] != '\0' || d->devid[0] != '\0';
        if (d->devid[0] == '\0')
            trk_copy(d->devid, sizeof d->devid, "-");
    }
    if (hdl->sites)
        trk_populate_site_locations(list);
    int status = 0;
    if (!hdl->full_suggestion) {
        trk_sort_tallyrack(&list, nullptr, 0, hdl->sites, 1);
        for (disk_t *d = list; d; d = d->next)
            printf("%s\n", d->devid);
    } else {
        disk_t *second = nullptr;
        trk_sort_tallyrack(&list, &second, 0, hdl->sites, 1);
        // Marked before the lists are joined, since afterwards nothing else tells the suggested
        // discs from the rest.
        for (disk_t *d = list; d; d = d->next)
            d->hb_suggested = 1;
        if (!trk_tallyrack_extend(&list, second)) {
            trk_free_tallyrack(list);
            trk_free_tallyrack(second);
            return 8;
        }
        for (disk_t *d = list; d; d = d->next) {
            // The name shifts within its own buffer, so the ranges overlap and memmove is needed:
            // "/dev/rdsk/c1t0d0s0" becomes "rdsk/c1t0d0s0".
            if (strncmp(d->vdev_name, "/dev/", 5) == 0)
                memmove(d->vdev_name, d->vdev_name + 5, strlen(d->vdev_name + 5) + 1);
            trk_set_field_widths(hdl, d);
        }
        // A separate loop, because the field widths must have seen every disc before the first row
        // is printed.
        for (disk_t *d = list; d; d = d->next)
            trk_print_disk_entry(hdl, d, stdout);
    }
    fflush(stdout);
    trk_free_tallyrack(list);
    TRK_TRACE_OUT();
    return status;
}
