// The parts of the reservation drive list tool that the inventory reporter
// does not link: the drive list file, the monitor queries and properties,
// the disc test, the selection and the two-site map.
#ifndef DRIVELIST_TRK_TALLYRACK_H
#define DRIVELIST_TRK_TALLYRACK_H

#include "trk_types.h"

#include <string>
#include <vector>

// Command line.
int trk_process_args(int argc, char **argv, tallyrack_hdl_t *hdl);
int trk_check_args(tallyrack_hdl_t *hdl);
void usage(int full);
int tallyrack_main(int argc, char **argv);

// Drive list file.
int trk_print_res_drives(tallyrack_hdl_t *hdl);
int trk_print_pool_disks(tallyrack_hdl_t *hdl, FILE *out, int *count, int with_header);
void trk_print_disk_entry(tallyrack_hdl_t *hdl, const disk_t *disk, FILE *out);
void trk_print_disk_header(tallyrack_hdl_t *hdl, FILE *out);
int trk_print_res_drives_from_file(tallyrack_hdl_t *hdl);
// The discs of a drive list read from a stream, either form (legacy: bare
// names, at most max of them when max >= 0); *legacy says which form it was.
// No devid, site or eligibility is looked up.
disk_t *trk_read_res_drives_stream(tallyrack_hdl_t *hdl, FILE *f, int max, int *legacy);
disk_t *trk_read_tallyrack(tallyrack_hdl_t *hdl, const char *file, int max, int select, int sites);
FILE *trk_open_res_drives_file(const char *file);
// 1 legacy, 0 current form; rewinds the stream.
int trk_check_for_legacy_res_drives_file(FILE *f);
int trk_should_pool_reservations_be_skipped(const char *pool);
void trk_reset_skip_caches(void);
// Parses one current-form line into a new disc (null for a skipped line).
disk_t *trk_parse_res_drive_line(tallyrack_hdl_t *hdl, const char *line);

// Monitor, properties, environment.
int trk_open_QZM5_connection(const char *host, int timeout);
char *trk_get_machine_name(void);
disk_t *trk_get_hb_disks(tallyrack_hdl_t *hdl);
// The disc part of a disc heartbeat's address; -1 when it cannot be split.
int trk_hb_address_disc(const std::string &address, std::string *disc);
char *trk_cdb_read_prop(const char *name, const char *fallback, int environment);
int trk_cdb_read_prop_as_bool(const char *name, const char *fallback, int environment);
char *trk_get_db_prop(const char *name);
int trk_setup_env(tallyrack_hdl_t *hdl);
// The SETENV scan of a configuration text for a service on a machine:
// calls set(name, value) for every line that applies.
void trk_scan_setenv(FILE *config, const char *service, const char *machine,
                     void (*set)(const char *name, const char *value));

// Disc test and devids.
int do_disk_test(disk_t *list, int retries, int delay_ms);
int trk_get_devid_from_diskname(const char *name, char **devid);
int trk_get_name_from_devid(tallyrack_hdl_t *hdl, const char *devid, char **name);

// Selection and heartbeat suggestion.
typedef struct trk_vdev_s {
    char *name;
    int redundancy;
    int count;
    disk_t *disks;
    struct trk_vdev_s *next;
} trk_vdev_t;

typedef struct trk_pool_s {
    char *name;
    trk_vdev_t *data;
    trk_vdev_t *log;
    disk_t *cache;
    disk_t *spare;
    struct trk_pool_s *next;
} trk_pool_t;

int trk_sort_tallyrack(disk_t **list, disk_t **second, int max, int sites, int suggest);
void trk_check_reserve_eligibility(disk_t *disk, int index, int skip_hot_spare, int skip_log_and_cache);
int trk_print_hb_suggestion(tallyrack_hdl_t *hdl);
void trk_append_to_disk_t_list(disk_t **list, trk_vdev_t *vdev, const char *label);

// Two-site map.
// The site map (disc name, devid, site name per line) and the site cache
// (devid and LOCAL, REMOTE or another word per line) read from a stream:
// '#' starts a comment, fields are split at blanks, short lines are skipped.
struct trk_site_map_entry {
    std::string name, devid, site;
};
struct trk_site_cache_entry {
    std::string devid;
    int site;
};
std::vector<trk_site_map_entry> trk_read_site_map(FILE *f);
std::vector<trk_site_cache_entry> trk_read_site_cache(FILE *f);
int trk_populate_site_locations(disk_t *list);
int trk_site_db_check(void);
int trk_lock_site_cache(void);
void trk_unlock_site_cache(int fd);
char *trk_get_local_site(void);

#endif
