// The branch tree of a pool and its JSON object: name, compatibility
// report, chosen pool and dataset properties with their sources, and the
// discs grouped by branch and vdev. Also the JSON string escaping that every
// JSON writer of the pool-inspection code shares.
#include "trk_pool.h"
#include "qzmlib/json_escape.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each flag stays 1 until the first property of its block has been printed; trk_out_prop_block
// then clears it and puts a comma before every later property. They live for the whole process, so
// a second pool needs trk_reset_firstout first.
int first_zpool_prop = 1;
int first_zfs_prop = 1;

}  // namespace

// The node gets its own copy of the name, which trk_free_branch later frees; a null name is stored
// as an empty string. The children number is kept as given and is not used to size anything here.
// Returns null when the node itself cannot be allocated.
trk_branch_t *trk_new_branch_node(const char *name, int children)
{
    // calloc leaves next and leaves null, which the list walks in the append, print and free code
    // need as their end marks.
    auto *node = static_cast<trk_branch_t *>(calloc(1, sizeof(trk_branch_t)));
    if (node == nullptr)
        return nullptr;
    node->name = strdup(name ? name : "");
    node->children = children;
    return node;
}

// Walks the addresses of the next pointers, so an empty list and the end of a long one are the
// same case and insertion order is kept. A null list is ignored, which covers the null that
// trk_get_branch_by_device_type can return; the node is then linked nowhere and remains the
// caller's.
void trk_append_to_zpool_tree_branch(trk_branch_t **list, trk_branch_t *node)
{
    if (list == nullptr || node == nullptr)
        return;
    while (*list)
        list = &(*list)->next;
    *list = node;
}

// Links a new leaf behind the node's existing ones, so the discs come out in the JSON in the order
// they were added. The leaf borrows the disk pointer: the disk must outlive the tree, and freeing
// the tree leaves it alone. Returns 1 on success and 0 when memory runs out.
int trk_add_leaf_to_branch(trk_branch_t *node, disk_t *disk)
{
    auto *leaf = static_cast<trk_leaf_t *>(calloc(1, sizeof(trk_leaf_t)));
    if (leaf == nullptr) {
        dated_printf(TRK_ERR, "Out of memory error when allocating zpool tree leaf node");
        return 0;
    }
    leaf->disk = disk;
    trk_leaf_t **at = &node->leaves;
    while (*at)
        at = &(*at)->next;
    *at = leaf;
    return 1;
}

// Builds the root with five named, empty head nodes and hangs it on the handle. The data list
// stays null until a first data node is appended, and trk_show_tree prints nothing before that.
// The handle's pointer is overwritten, so release an earlier tree with trk_free_tree before
// calling this again.
trk_zpool_tree_t *trk_create_tree_root(tallyrack_hdl_t *hdl)
{
    auto *root = static_cast<trk_zpool_tree_t *>(calloc(1, sizeof(trk_zpool_tree_t)));
    if (root == nullptr) {
        dated_printf(TRK_ERR, "Out of memory error when allocating zpool tree root");
        return nullptr;
    }
    // These heads carry the JSON key of their group. Discs go either on the head itself or on
    // nodes appended after it, and a head with neither is left out of the output.
    root->log = trk_new_branch_node("log", 0);
    root->cache = trk_new_branch_node("cache", 0);
    root->spares = trk_new_branch_node("spares", 0);
    root->special = trk_new_branch_node("special", 0);
    root->dedup = trk_new_branch_node("dedup", 0);
    hdl->tree_root = root;
    return root;
}

// Returns the address of the list head rather than the head, so the result can go straight into
// trk_append_to_zpool_tree_branch even while the list is empty. A vdev without alloc_bias is
// ordinary data; a bias that matches none of the three names gives null.
trk_branch_t **trk_get_branch_by_device_type(trk_zpool_tree_t *root, nvlist_t *nv)
{
    char *bias = nullptr;
    if (nvlist_lookup_string(nv, "alloc_bias", &bias) != 0)
        return &root->data;
    if (strcmp(bias, "special") == 0)
        return &root->special;
    if (strcmp(bias, "dedup") == 0)
        return &root->dedup;
    if (strcmp(bias, "log") == 0)
        return &root->log;
    return nullptr;
}

// Frees a whole list: the leaves, the copied name and the node, for one node after another. The
// disks behind the leaves are not touched, as the tree does not own them. A null list is fine.
void trk_free_branch(trk_branch_t *list)
{
    while (list) {
        // The successor has to be read before the node is freed; the leaf loop below does the
        // same.
        trk_branch_t *next = list->next;
        for (trk_leaf_t *leaf = list->leaves; leaf;) {
            trk_leaf_t *n = leaf->next;
            free(leaf);
            leaf = n;
        }
        free(list->name);
        free(list);
        list = next;
    }
}

// Releases all six lists and then the root. Clearing tree_root at the end makes a repeated call
// return at the first check instead of freeing the same memory twice.
void trk_free_tree(tallyrack_hdl_t *hdl)
{
    if (hdl == nullptr || hdl->tree_root == nullptr)
        return;
    trk_zpool_tree_t *r = hdl->tree_root;
    trk_free_branch(r->data);
    trk_free_branch(r->special);
    trk_free_branch(r->log);
    trk_free_branch(r->cache);
    trk_free_branch(r->spares);
    trk_free_branch(r->dedup);
    free(r);
    hdl->tree_root = nullptr;
}

// Two calls in the arguments of one printf would yield the same pointer and so print the same text
// twice. Copy the result if it has to survive another call. The shared buffer also rules out use
// from several threads at once.
const char *gaugewell_json_string_sanitiser(const char *text)
{
    // The callers print the result at once, before the next call; the
    // buffer grows with the text, so no name is ever cut short.
    static std::string out;
    out = qzm_json_escape(text);
    return out.c_str();
}

// The table follows the numeric order of ZFS's pool_state_t, so its order must not change: 0 gives
// "active", 6 (POOL_STATE_UNAVAIL) gives "unavailable", and 8 or more gives "unknown".
const char *trk_get_zpool_state_str(uint64_t state)
{
    static const char *const names[] = {"active",        "exported",    "destroyed",         "spare",
                                        "l2cache",       "uninitialized", "unavailable", "potentially_active"};
    return state < 8 ? names[state] : "unknown";
}

// The sources are single bits of zprop_source_t, hence the powers of two. Zero or a combination
// such as 12 matches no case and gives "unknown".
const char *trk_zprop_source_str(int source)
{
    switch (source) {
    case 1: return "none";
    case 2: return "default";
    case 4: return "temporary";
    case 8: return "local";
    case 16: return "inherited";
    case 32: return "received";
    default: return "unknown";
    }
}

// Must run before the property blocks of each pool, otherwise the second pool's first property
// would start with a comma and break the JSON.
void trk_reset_firstout(void)
{
    first_zpool_prop = 1;
    first_zfs_prop = 1;
}

// Writes the separator before a property instead of after it, because the callers skip properties
// they cannot read: if the second of three fails, the third still follows the first with exactly
// one comma. No newline is written after the closing brace, so the caller ends the block. The name
// goes out unescaped and must be a plain key; the value is escaped.
static void trk_out_prop_block(FILE *out, int indent, const char *name, const char *value, int source, int *first)
{
    if (!*first)
        fprintf(out, ",\n");
    *first = 0;
    fprintf(out, "%*s\"%s\": {\n", indent, "", name);
    fprintf(out, "%*s\"value\": \"%s\",\n", indent + 2, "", trk_json_escape(value));
    fprintf(out, "%*s\"source\": \"%s\"\n", indent + 2, "", trk_zprop_source_str(source));
    fprintf(out, "%*s}", indent, "");
}

// A property that cannot be read is left out of the object with no more than a debug message, so
// readers of the JSON must cope with missing keys. The label is separate from prop because some
// properties are printed twice, under two keys.
static void trk_get_zpool_prop(zpool_handle_t *pool, FILE *out, int indent, int literal, zpool_prop_t prop,
                               const char *label)
{
    char buf[1024];
    zprop_source_t src = ZPROP_SRC_NONE;
    if (zpool_get_prop(pool, prop, buf, sizeof buf, &src, literal ? B_TRUE : B_FALSE) != 0) {
        TRK_DBG(1, "D0 failed to read pool property %s", label);
        return;
    }
    trk_out_prop_block(out, indent, label, buf, src, &first_zpool_prop);
}

// Dataset counterpart of trk_get_zpool_prop, with its own comma flag. The null and 0 decline the
// name of the dataset a value came from, so an inherited value is marked "inherited" without
// saying from where.
static void trk_get_zfs_prop(zfs_handle_t *zhp, FILE *out, int indent, int literal, zfs_prop_t prop,
                             const char *label)
{
    char buf[1024];
    zprop_source_t src = ZPROP_SRC_NONE;
    if (zfs_prop_get(zhp, prop, buf, sizeof buf, &src, nullptr, 0, literal ? B_TRUE : B_FALSE) != 0) {
        TRK_DBG(1, "D0 failed to read dataset property %s", label);
        return;
    }
    trk_out_prop_block(out, indent, label, buf, src, &first_zfs_prop);
}

// Writes nothing for a node without leaves, which leaves the caller's braces as an empty object.
static void trk_print_leaves(FILE *out, int indent, int step, const trk_branch_t *node)
{
    if (node->leaves == nullptr)
        return;
    fprintf(out, "%*s\"vdevs\": [\n", indent, "");
    // With indent 4 and step 2 the array key stands at 4, the objects at 6 and their members at 8.
    int in = indent + step, members = indent + 2 * step;
    for (const trk_leaf_t *leaf = node->leaves; leaf; leaf = leaf->next) {
        const disk_t *d = leaf->disk;
        fprintf(out, "%*s{\n", in, "");
        fprintf(out, "%*s\"vdev_name\": \"%s\",\n", members, "", trk_json_escape(d->vdev_name));
        fprintf(out, "%*s\"vdev_path\": \"%s\",\n", members, "", trk_json_escape(d->vdev_path));
        fprintf(out, "%*s\"devid\": \"%s\",\n", members, "", trk_json_escape(d->devid));
        fprintf(out, "%*s\"parent_vdev\": \"%s\",\n", members, "", trk_json_escape(node->name));
        // The guid and the size are quoted because a 64-bit number can exceed 2^53, beyond which
        // JSON readers that store numbers as doubles lose digits.
        fprintf(out, "%*s\"guid\": \"%llu\",\n", members, "", (unsigned long long)d->guid);
        fprintf(out, "%*s\"size\": \"%llu\",\n", members, "", (unsigned long long)d->size);
        fprintf(out, "%*s\"type\": \"%s\",\n", members, "", trk_get_disk_type_str(d->type));
        fprintf(out, "%*s\"status\": \"%s\"\n", members, "", trk_json_escape(d->status));
        // No leaf is skipped in this loop, so looking at next is enough to decide the comma.
        fprintf(out, "%*s}%s\n", in, "", leaf->next ? "," : "");
    }
    fprintf(out, "%*s]\n", indent, "");
}

// Prints one group in one of two shapes. A head with leaves gets its "vdevs" array directly;
// otherwise each node after the head becomes a nested object with its own array. Leaves therefore
// belong on the head or on the nodes behind it, not on both. For data the fixed key is used, since
// the head of that list bears the pool's name. The last newline is left to the caller, who may
// still need a comma.
static void trk_print_branch_node(FILE *out, int indent, int step, const trk_branch_t *first, int data)
{
    fprintf(out, "%*s\"%s\": {\n", indent, "", data ? "data" : trk_json_escape(first->name));
    if (first->leaves != nullptr) {
        trk_print_leaves(out, indent + step, step, first);
    } else {
        for (const trk_branch_t *n = first->next; n; n = n->next) {
            fprintf(out, "%*s\"%s\": {\n", indent + step, "", trk_json_escape(n->name));
            trk_print_leaves(out, indent + 2 * step, step, n);
            fprintf(out, "%*s}%s", indent + step, "", n->next ? ",\n" : "\n");
        }
    }
    fprintf(out, "%*s}", indent, "");
}

// Prints one pool as a JSON object, without a newline after the closing brace so that the caller
// can add a comma. If there is no tree or no data list, nothing at all is written. When libzfs or
// the dataset cannot be opened, the compatibility report and both property blocks are missing, but
// the name and the discs still appear.
void trk_show_tree(tallyrack_hdl_t *hdl, zpool_handle_t *pool, nvlist_t *config, int indent, int step, FILE *out)
{
    if (hdl->tree_root == nullptr) {
        TRK_DBG(1, "D0 %s: %s is NULL", __func__, "tree root");
        return;
    }
    if (hdl->tree_root->data == nullptr) {
        TRK_DBG(1, "D0 %s: %s is NULL", __func__, "data vdevs");
        return;
    }
    // The first data node is named after the pool. The same name opens the dataset below, because
    // a pool's root dataset is called like the pool.
    const char *name = hdl->tree_root->data->name;
    int in = indent + step;
    fprintf(out, "%*s{\n", indent, "");
    fprintf(out, "%*s\"pool_name\": \"%s\",\n", in, "", trk_json_escape(name));
    libzfs_handle_t *zfs = libzfs_init();
    zfs_handle_t *dataset = nullptr;
    if (zfs == nullptr)
        dated_printf(TRK_ERR, "Failed to initialise ZFS library");
    else
        dataset = zfs_open(zfs, name, ZFS_TYPE_FILESYSTEM | ZFS_TYPE_VOLUME | ZFS_TYPE_SNAPSHOT);
    if (dataset != nullptr) {
        // The lookups leave these values alone when the key is missing, so a config without them
        // reports "unavailable" and version 0.
        uint64_t state = POOL_STATE_UNAVAIL, version = 0;
        nvlist_lookup_uint64(config, "state", &state);
        nvlist_lookup_uint64(config, "version", &version);
        trk_reset_firstout();
        trk_zpool_search_compat_out(hdl, out, in, step, 1);
        int props = indent + 2 * step;
        fprintf(out, "%*s\"zpool_props\": {\n", in, "");
        // State, version and is_managable do not come from zpool_get_prop, so they are written
        // directly with the source "none".
        trk_out_prop_block(out, props, "state", trk_get_zpool_state_str(state), ZPROP_SRC_NONE, &first_zpool_prop);
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_HEALTH, "health");
        std::string v = std::to_string(version);
        trk_out_prop_block(out, props, "version", v.c_str(), ZPROP_SRC_NONE, &first_zpool_prop);
        trk_out_prop_block(out, props, "is_managable", "true", ZPROP_SRC_NONE, &first_zpool_prop);
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_FAILUREMODE, "failmode");
        // The fourth argument selects the form: 1 asks for the exact number, 0 for the short one,
        // for example 1073741824 against 1G.
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_ALLOCATED, "allocated");
        trk_get_zpool_prop(pool, out, props, 0, ZPOOL_PROP_ALLOCATED, "allocated_human");
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_SIZE, "size");
        trk_get_zpool_prop(pool, out, props, 0, ZPOOL_PROP_SIZE, "size_human");
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_FREE, "free");
        trk_get_zpool_prop(pool, out, props, 0, ZPOOL_PROP_FREE, "free_human");
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_CAPACITY, "capacity");
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_FRAGMENTATION, "fragmentation");
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_GUID, "guid");
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_ASHIFT, "ashift");
        trk_get_zpool_prop(pool, out, props, 1, ZPOOL_PROP_AUTOTRIM, "autotrim");
        // The leading newline ends the last property, which trk_out_prop_block left open; the
        // comma is right because "zfs_props" follows in any case.
        fprintf(out, "\n%*s},\n", in, "");
        fprintf(out, "%*s\"zfs_props\": {\n", in, "");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_XATTR, "xattr");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_ATIME, "atime");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_RECORDSIZE, "recordsize");
        trk_get_zfs_prop(dataset, out, props, 0, ZFS_PROP_RECORDSIZE, "recordsize_human");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_COMPRESSION, "compression");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_COMPRESSRATIO, "compressratio");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_SPECIAL_SMALL_BLOCKS, "special_small_blocks");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_SNAPSHOT_COUNT, "snapshot_count");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_SNAPSHOT_LIMIT, "snapshot_limit");
        trk_get_zfs_prop(dataset, out, props, 1, ZFS_PROP_GUID, "guid");
        fprintf(out, "\n%*s},\n", in, "");
        zfs_close(dataset);
    }
    // Runs after zfs_close, as a dataset handle must not outlive the library handle it was opened
    // with.
    if (zfs)
        libzfs_fini(zfs);
    const trk_zpool_tree_t *t = hdl->tree_root;
    // Needs no comma in front: whether or not the property blocks were printed, the last line
    // written ended with one.
    trk_print_branch_node(out, in, step, t->data, 1);
    const trk_branch_t *others[] = {t->special, t->log, t->cache, t->spares};
    for (const trk_branch_t *b : others) {
        // An empty group is skipped before its comma is written, so no comma is left dangling.
        if (b == nullptr || (b->leaves == nullptr && b->next == nullptr))
            continue;
        fprintf(out, ",\n");
        trk_print_branch_node(out, in, step, b, 0);
    }
    fprintf(out, "\n%*s}", indent, "");
}

// Dumps an nvlist to stdout for debugging and calls itself for nested lists, with the title
// growing into a path such as "config->vdev_tree". Arrays are named but not expanded. A null title
// prints as empty text and a long one is cut to 1023 characters.
void trk_nvl_inspector(const char *title, nvlist_t *nvl)
{
    std::string t = title ? std::string(title).substr(0, 1023) : "";
    printf("\n******************** %s - NVL DUMP START ******************\n", t.c_str());
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p; p = nvlist_next_nvpair(nvl, p)) {
        const char *name = nvpair_name(p);
        switch (nvpair_type(p)) {
        case DATA_TYPE_BOOLEAN_VALUE: {
            boolean_t b = B_FALSE;
            nvpair_value_boolean_value(p, &b);
            printf("DATA_TYPE_BOOLEAN_VALUE: %s = '%s'\n", name, b ? "true" : "false");
            break;
        }
        case DATA_TYPE_UINT64: {
            uint64_t v = 0;
            nvpair_value_uint64(p, &v);
            printf("DATA_TYPE_UINT64:        %s = '%lu'\n", name, (unsigned long)v);
            break;
        }
        case DATA_TYPE_STRING: {
            // The string belongs to the nvlist and must not be freed here.
            char *v = nullptr;
            nvpair_value_string(p, &v);
            printf("DATA_TYPE_STRING:        %s = '%s'\n", name, v ? v : "");
            break;
        }
        case DATA_TYPE_UINT64_ARRAY: printf("DATA_TYPE_UINT64_ARRAY:  %s = 'uint64-array'\n", name); break;
        case DATA_TYPE_STRING_ARRAY: printf("DATA_TYPE_STRING:  %s = 'string-array'\n", name); break;
        case DATA_TYPE_NVLIST_ARRAY: printf("DATA_TYPE_NVLIST_ARRAY:  %s = 'nvlist-array'\n", name); break;
        case DATA_TYPE_NVLIST: {
            nvlist_t *inner = nullptr;
            nvpair_value_nvlist(p, &inner);
            printf("DATA_TYPE_NVLIST(%s)", name);
            trk_nvl_inspector((t + "->" + name).c_str(), inner);
            break;
        }
        default: printf("Found unknown type member %s, type enum is %d\n", name, int(nvpair_type(p))); break;
        }
    }
    printf("******************** %s NVL DUMP END ******************\n\n", t.c_str());
}
