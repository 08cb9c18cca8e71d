// diskgrip: fences a service's discs with SCSI-2 reservations and SCSI-3
// persistent reservations under this node's key, and arms failfast. One run
// walks its arguments left to right and runs each command word over the
// drive list as soon as it is read; everything the run keeps lives in the
// options record that main owns (no globals but the pointer the interrupt
// handler needs), so the units link into tests and fuzzers unchanged.
#ifndef DISKGRIP_H
#define DISKGRIP_H

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "platform_mhd.h"

typedef int boolean_t;
#define B_FALSE 0
#define B_TRUE 1

typedef enum {
    e_ok = 0,
    e_reserved = 1,
    e_error = 2,
    e_ioerror = 3,
    e_nomem = 4,
    e_nofailfast = 5,
    e_keywrite = 6,
    e_localreserve = 7,
    e_4k = 8,
    e_notsup = 48,
    e_max = 49,
} exit_t;

typedef struct {
    exit_t code;
    const char *description;
} exit_code_str;

typedef enum { rt_unknown = 0, rt_scsi2 = 1, rt_pgr3 = 2, rt_uscsi = 3 } request_type_t;

typedef struct {
    const char *name;
    unsigned long value;
    request_type_t type;
} st_command_t;

typedef enum { e_pgr_ok = 0, e_pgr_readkey = 1, e_pgr_register = 2 } pgr3_ecode_t;

typedef enum { pgr3_not_reserved = 0, pgr3_reserved = 1, pgr3_other_reserved = 2 } pgr3_res_codes_t;

typedef enum { scheme_NVMe = 0, scheme_SCSI = 1 } reservation_type_scheme_t;

typedef struct {
    const char *type;
    int SCSI_code;
    int NVMe_code;
    const char *description;
} reservation_type_codes_t;

typedef struct new_firmware {
    char *vendor;    // 8 characters, blank-padded
    char *product;   // 16
    char *revision;  // 4
    char *location;  // file it came from
    struct new_firmware *next;
} new_firmware_t;

typedef struct disk_device {
    boolean_t pgr3_reserved;
    boolean_t scsi2_reserved;
    boolean_t scsi2_take_failed;  // a take-ownership or quick reserve failed this run
    boolean_t failfast_set;
    boolean_t failfast_is_unsupported;
    boolean_t toxic_drive;
    boolean_t last_ioctl_failed;
    boolean_t is_nvme_device;
    boolean_t is_linux_MP_device;
    boolean_t key_is_registered;
    char *path;
    const char *device_type_name;
    int fd;
    struct disk_device *next;
} disk_device_t;

typedef struct {
    boolean_t APTPL;
    boolean_t zero;
    boolean_t quiet;
    boolean_t uscsi_test_drive_against_bad_vendor;
    boolean_t use_scsi2;
    boolean_t failfast_has_been_requested;
    boolean_t failfast_set_on_one_drive_at_least;
    boolean_t pgr3_retry_on_eacces;
    boolean_t ignore_blacklist;
    boolean_t farspan;
    boolean_t devctl_device_reset;
    boolean_t no_NVMe_scan;
    boolean_t pgr3_status_key_only;
    boolean_t ALL_TG_PT;
    boolean_t force_key_registration;
    boolean_t do_not_panic_on_failfast;
    boolean_t do_not_panic_on_missing;
    boolean_t SPEC_I_PT;
    boolean_t status_logging;
    char *drive_file;
    char *success_file, *fail_file;
    FILE *success_fp, *fail_fp;
    exit_t pgr3_supported;
    int verbose;
    int version;
    int got_command_args;
    int check_return_code;
    int test_count;
    int pgr3_errno;
    unsigned failfast_ms;
    unsigned scsi2_retry;
    unsigned scsi2_retry_ms;
    unsigned pgr3_retry;
    disk_device_t *disk_devices_head;
    new_firmware_t *firmware_blacklist_head, *firmware_toxic_head;
    pgr3_ecode_t pgr3_ecode;
    void *NVMe_tree;
    const st_command_t *command;
    disk_device_t *current_device;
    void *resdrv_table;
    int PR_code_type_index;
    struct mhioctkown tkown_delay;
    // The run's host key, read once (see diskgrip_pgr3_get_host_key).
    boolean_t have_host_key;
    mhioc_resv_key_t host_key;
    char *host_key_text;
    // Highest failure code of the run (2, 3, 5, 49), 0 while none.
    unsigned worst_failure;
    // The install root's etc folder; tests point it elsewhere.
    const char *etc_dir;
} options_t;

extern options_t *opt_ptr;

// ---- log (diskgrip_log.cpp) ----
void diskgrip_log(int type, const char *format, ...) __attribute__((format(printf, 2, 3)));
void diskgrip_debug(int level, const char *unit, const char *function, int line, long pid, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
#define DG_DEBUG(level, ...) diskgrip_debug(level, __FILE__, __func__, __LINE__, (long)getpid(), __VA_ARGS__)
void diskgrip_set_debug_level(int add);
int diskgrip_get_debug_level(void);
boolean_t diskgrip_is_debug_on(void);

// ---- command line and drive loop (diskgrip_main.cpp) ----
extern const exit_code_str exit_code_table[];
// Runs one whole invocation; returns the exit status (exits at once for 4 and 6).
int diskgrip_main(int argc, char **argv, options_t *opts);
void diskgrip_set_default_option_values(options_t *opts);
void diskgrip_usage(options_t *opts);
long diskgrip_read_milliseconds(const char *text);
int diskgrip_read_command_args(options_t *opts, const char *text);
disk_device_t *diskgrip_new_disk_device_node(const char *path);
void diskgrip_append_to_disk_device_tree(options_t *opts, disk_device_t *drive);
void diskgrip_fini_disk_device_tree(options_t *opts);
// Runs the command row over every drive and combines the results as the
// exit status of that command.
unsigned diskgrip_run_command(options_t *opts, const st_command_t *row);
// The status the run ends with, given the last command's status.
unsigned diskgrip_final_status(const options_t *opts, unsigned status);
void diskgrip_tidy_before_exit(options_t *opts);
void diskgrip_sleep_ms(uint64_t ms);
const char *diskgrip_get_version(void);
const char *diskgrip_get_compile_date(void);
const char *diskgrip_get_compile_OS(void);
const char *diskgrip_get_compile_compiler(void);
const char *diskgrip_get_author(void);
const char *diskgrip_get_build_commit(void);
const char *diskgrip_get_build_command(void);
// etc/ path of a file, in a buffer of the caller.
const char *diskgrip_etc_path(const options_t *opts, const char *name, char *buf, size_t size);

// ---- command engine and SCSI-2 (diskgrip_engine.cpp) ----
extern const st_command_t command_table[];
int diskgrip_table_lookup(const st_command_t *table, const char *word, const char *prefix);
int diskgrip_startswith(const char *text, const char *start);
const st_command_t *diskgrip_find_command_by_value(unsigned long value);
const char *diskgrip_request_type_to_str(request_type_t type);
unsigned diskgrip_call_ioctl(options_t *opts);
int diskgrip_device_open(options_t *opts);
void diskgrip_device_close(options_t *opts);
int diskgrip_solaris_do_failfast(options_t *opts, const st_command_t *row);
int diskgrip_solaris_do_scsi2_tkown(options_t *opts, const st_command_t *row);
int diskgrip_solaris_do_scsi2_release(options_t *opts, const st_command_t *row);
void diskgrip_show_running_cmd(const st_command_t *row);

typedef struct {
    char driver_path[1024];
    char driver_name[1024];
    boolean_t verbose;
    boolean_t valid_path;
} di_walk_minor_arg_t;
void diskgrip_init_di_walk_minor_arg(di_walk_minor_arg_t *arg, const char *driver_name);
void diskgrip_walk_minor(di_walk_minor_arg_t *arg);
int diskgrip_vhci_send_reset_all(const char *device_path);

// ---- persistent reservations and the host key (diskgrip_pgr3.cpp) ----
extern const reservation_type_codes_t reservation_type_codes[];
int diskgrip_pgr3_set_reservation_type_row_index(const char *name);
int diskgrip_pgr3_get_reservation_type(const options_t *opts, reservation_type_scheme_t scheme);
const char *diskgrip_pgr3_get_reservation_row_name(const options_t *opts);
const char *diskgrip_pgr3_translate_reservation_type(int code, reservation_type_scheme_t scheme);
void diskgrip_pgr3_show_available_reservation_types(void);
void diskgrip_pgr3_get_host_key(options_t *opts, mhioc_resv_key_t **key, char **key_text);
void diskgrip_get_random_bytes(uint8_t *buffer, size_t size);
char *diskgrip_pgr3_key_to_hex_str(const mhioc_resv_key_t *key, boolean_t with_separators);
mhioc_resv_key_t *pgr3_get_current_key_list(options_t *opts, int *error);
void diskgrip_free_keys(mhioc_resv_key_t *keys);
// The holder's key (a copy the caller frees) or NULL; *status 0 or the
// error number of a failed read.
mhioc_resv_key_t *pgr3_get_current_res_key(options_t *opts, void *response, int *status);
boolean_t diskgrip_pgr3_key_is_registered(const mhioc_resv_key_t *key, options_t *opts);
boolean_t diskgrip_pgr3_register_key(options_t *opts, const mhioc_resv_key_t *key);
boolean_t diskgrip_pgr3_unregister_key(options_t *opts, const mhioc_resv_key_t *key);
int diskgrip_pgr3_show_return(const char *request, int value, options_t *opts);
// 0, 1 or 2; -1 with errno when the reservation could not be read.
int diskgrip_pgr3_disk_is_reserved(options_t *opts);
void diskgrip_pgr3_show_disk_reservation_status(int state);
int diskgrip_pgr3_reserve(options_t *opts);
int diskgrip_pgr3_preempt(options_t *opts);
int diskgrip_pgr3_release(options_t *opts);
int diskgrip_pgr3_clear(options_t *opts);
int diskgrip_pgr3_status(options_t *opts);
boolean_t diskgrip_pgr3_supported(options_t *opts);
void diskgrip_key_file_fini(options_t *opts);

// ---- probes and firmware lists (diskgrip_probe.cpp) ----
extern const char *const device_type_names[];
const char *diskgrip_device_type_name(int type);
int diskgrip_uscsi_inquiry(options_t *opts);
int diskgrip_uscsi_test_unit_ready(int attempts, options_t *opts);
int diskgrip_uscsi_inquiry_chassis(options_t *opts);
int diskgrip_dkiocgmediainfoext_info(options_t *opts, struct dk_minfo_ext *info);
void diskgrip_initialise_blacklist(options_t *opts);
void diskgrip_load_ondisk_tables(options_t *opts, new_firmware_t **list, const char *file, int inbuilt,
                                 const char *title);
int diskgrip_readline(FILE *stream, char *buffer, int size, int line, const char *file);
new_firmware_t *diskgrip_new_firmware_node(const char *vendor, const char *product, const char *revision,
                                           const char *file);
void diskgrip_append_to_firmware_tree(options_t *opts, new_firmware_t **list, const char *vendor,
                                      const char *product, const char *revision, const char *file);
char *diskgrip_firmware_strdup(const char *text, int width);
int diskgrip_blacklist_lookup(options_t *opts, const char *vendor, const char *product, const char *revision,
                              new_firmware_t *list, boolean_t is_toxic_list);
void diskgrip_show_firmware_blacklist_table(const char *title1, const char *title2, options_t *opts,
                                            new_firmware_t *list);
void diskgrip_fini_blacklist(options_t *opts);
// Splits one list line into an entry (vendor, product, revision); 1 when
// the line makes an entry, 0 when it is skipped (logged when malformed).
int diskgrip_parse_firmware_line(char *line, int line_number, char **vendor, char **product, char **revision);

#endif
