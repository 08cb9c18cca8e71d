// The run's handle and the disc record that the reservation drive list tool
// and the pool inventory reporter share, with the list helpers and the log
// writer. Every disc list is singly linked and owned by whoever holds its
// head; texts in the handle are owned copies unless said otherwise.
#ifndef DRIVELIST_TRK_TYPES_H
#define DRIVELIST_TRK_TYPES_H

#include "zfs.h"

#include <cstdint>
#include <cstdio>

#define TRK_VDEV_NAME_LEN 1033
#define TRK_DEVID_LEN 1024
#define TRK_STATUS_LEN 128
#define TRK_POOL_LEN 512
#define TRK_PARENT_LEN 128

enum trk_disk_type { TRK_DATA = 0, TRK_LOG, TRK_CACHE, TRK_SPARE, TRK_DISK_HB, TRK_EXCLUDE, TRK_UNKNOWN };
enum trk_site { TRK_SITE_UNKNOWN = 0, TRK_SITE_LOCAL, TRK_SITE_REMOTE };
enum trk_mode { TRK_MODE_NONE = 0, TRK_MODE_FILE = 1, TRK_MODE_SERVICE = 3, TRK_MODE_POOL = 4, TRK_MODE_HB = 7 };

typedef struct disk_s {
    char vdev_name[TRK_VDEV_NAME_LEN + 1];
    uint64_t guid;
    uint64_t size;
    char devid[TRK_DEVID_LEN + 1];
    char vdev_path[TRK_VDEV_NAME_LEN + 1];
    char status[TRK_STATUS_LEN + 1];
    int type;
    char pool[TRK_POOL_LEN + 1];
    char parent[TRK_PARENT_LEN + 1];
    int parent_redundancy;
    int eligible;
    int hb_suggested;
    int print_devid;
    int site;
    struct disk_s *next;
} disk_t;

typedef struct trk_leaf_s {
    disk_t *disk;  // not owned: the flat list owns the discs
    struct trk_leaf_s *next;
} trk_leaf_t;

typedef struct trk_branch_s {
    char *name;
    int children;
    trk_leaf_t *leaves;
    struct trk_branch_s *next;
} trk_branch_t;

typedef struct trk_zpool_tree_s {
    trk_branch_t *data;
    trk_branch_t *log;
    trk_branch_t *special;
    trk_branch_t *dedup;
    trk_branch_t *cache;
    trk_branch_t *spares;
} trk_zpool_tree_t;

#define TRK_COLUMNS 9

typedef struct tallyrack_hdl_s {
    uint32_t export_list;
    uint32_t import_list;
    uint32_t tree;
    uint32_t json;
    uint32_t plaintext;
    uint32_t sites;
    uint32_t service_option;
    uint32_t serial_pattern;
    uint32_t devid;
    uint32_t full_suggestion;
    uint32_t no_cache;
    uint32_t full_listing;
    uint32_t exported_vdevs;
    uint32_t mode;
    uint32_t version_issue_logged;
    uint32_t width[TRK_COLUMNS];
    char *cache_dir;
    char *cache_file;
    uint32_t test;
    char *hb_keyword;
    char *file_name;
    const char *guid;  // not owned: the argument vector or the environment
    int widest_vdev_name;
    uint32_t local_only;
    int max_disks;
    char *pool_name;
    uint32_t remote_only;
    char *service_name;
    char *script_path;
    uint32_t unknown_suppress;
    int test_delay;
    int test_retries;
    libzfs_handle_t *zfs;
    FILE *out;
    int cache_timeout;
    char *exported_query;
    char *imported_query;
    trk_zpool_tree_t *tree_root;
    char *named_pool;
} tallyrack_hdl_t;

extern int debug;

// Log levels of dated_printf.
enum { TRK_INFO = 0, TRK_WARN = 1, TRK_ERR = 2, TRK_NOTICE = 3, TRK_DEBUG = 4 };

// One log line on standard error (see trk_log.cpp for its form).
void dated_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
#define TRK_DBG(n, ...) do { if (debug >= (n)) dated_printf(TRK_DEBUG, __VA_ARGS__); } while (0)

void set_script_name(const char *text);
const char *get_script_name(void);
void trk_set_qzm_service(const tallyrack_hdl_t *hdl);
const char *trk_get_qzm_service(void);
void trk_set_plaintext(const tallyrack_hdl_t *hdl);
int trk_get_plaintext(void);
void trk_set_trace(int on);
int trk_get_trace(void);
#define TRK_TRACE_IN() do { if (trk_get_trace()) dated_printf(TRK_DEBUG, "T Entered %s => %s( %i )", __FILE__, __func__, __LINE__); } while (0)
#define TRK_TRACE_OUT() do { if (trk_get_trace()) dated_printf(TRK_DEBUG, "T Leave   %s => %s( %i )", __FILE__, __func__, __LINE__); } while (0)

void trk_klog_init(void);
void trk_klog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trk_klog_fini(void);

// 256: the run is done, exit 0.
int trk_print_version(tallyrack_hdl_t *hdl);
void trk_print_mode(const char *text);

const char *trk_get_disk_type_str(int code);
int trk_get_disk_type(const char *text);
// Appends second to *list; 0 (nothing joined) when an entry of second is an
// entry of *list.
int trk_tallyrack_extend(disk_t **list, disk_t *second);
int trk_dir_exists(const char *path);
// New text of the file's last n lines, or null.
char *trk_tail(const char *path, int n);
int trk_service_name_is_dummy(const tallyrack_hdl_t *hdl);
int trk_is_solaris_devid_prefix(const char *text);
void tkr_remove_part_suffix(char *text);

// Handle and discs.
tallyrack_hdl_t *trk_malloc_tallyrack_hdl(void);
void trk_free_tallyrack_hdl(tallyrack_hdl_t *hdl);
// Replaces an owned text field with a copy of value (null clears it).
void trk_set_text(char **field, const char *value);
disk_t *trk_malloc_tallyrack_node(tallyrack_hdl_t *hdl, const char *vdev_name, const char *status,
                                  const char *devid, const char *vdev_path, const char *parent, const char *pool,
                                  uint64_t guid, uint64_t size, int parent_redundancy, int type);
disk_t *trk_add_disk(tallyrack_hdl_t *hdl, disk_t *list, const char *vdev_name, int type, const char *vdev_path,
                     const char *devid, const char *status, const char *pool, const char *parent, uint64_t guid,
                     uint64_t size, int parent_redundancy);
void trk_free_tallyrack(disk_t *list);
void trk_set_field_widths(tallyrack_hdl_t *hdl, const disk_t *disk);
void trk_print_list_disk_t(const disk_t *list, const char *label);
// Bounded copy that always terminates.
void trk_copy(char *dst, size_t cap, const char *src);

// Platform hooks (nothing to do here).
void trk_bsd_init(void);
void trk_solaris_init(void);
void trk_linux_init(void);
void trk_bsd_fini(void);
void trk_solaris_fini(void);
void trk_linux_fini(void);

#endif
