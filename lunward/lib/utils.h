// Small shared routines of the target sync library: string tests and cuts,
// camelCase keys, directory tests and removal, the mount-table lookup and
// the microsecond timers.
#ifndef LUNWARD_LIB_UTILS_H
#define LUNWARD_LIB_UTILS_H

#include <sys/time.h>

#include "lunward/lib/lunward_types.h"
#include "zfs.h"

// 0 when every character is an ASCII letter or digit or one of "-.:", else EINVAL.
int lunward_check_iscsi_name(const char *text);
// Upper-cases hex digits in place left to right; EINVAL at the first non-hex one.
int lunward_check_hex_upper(char *text);

boolean_t lunward_is_RPC_NULL_value(const char *text);          // null or empty
inline const char *lunward_or_empty(const char *text) { return text != nullptr ? text : ""; }
boolean_t lunward_equals(const char *a, const char *b);
boolean_t lunward_is_numeric_str(const char *text, boolean_t allow_negative);
boolean_t lunward_str_starts_with(const char *text, const char *prefix);  // neither null
boolean_t lunward_starts_with(const char *text, const char *prefix);      // null-safe
// Characters start..end inclusive (end -1 or past the text: the rest); a new
// text, or null when start is at or past the end.
char *lunward_sub_str(const char *text, int start, int end);
char *lunward_remove_last_char(const char *text, char c);
// The key in camelCase when the request asks for it; a static buffer.
const char *lunward_convert_to_camel_case(lunward_handle_t *handle, const char *text);

boolean_t lunward_test_dir(const char *path, boolean_t make_if_not_exists);
// Empties and removes a folder, moving its subfolders into the pool's
// ".lunward_lost+found"; 0 or an errno value; leaves the process in "/".
int lunward_unlink_directory(lunward_handle_t *handle, const char *path);
// 1 when a file system is mounted exactly at mount_point, 0 when none, -1
// when the mount table cannot be read.
int lunward_check_single_mountpoint(const char *mount_point);

// B_TRUE when the dataset opens as a ZFS volume; else a warning and B_FALSE.
boolean_t lunward_zvol_is_zfs_volume(libzfs_handle_t *zfs, const char *dataset);

const char *lunward_timestamp(void);  // static buffer
void lunward_start_utimer(struct timeval *start);
void lunward_stop_utimer(const struct timeval *start, long *total);
int lunward_timeval_subtract(struct timeval *result, const struct timeval *end, struct timeval *start);
unsigned long lunward_calculate_time_taken(struct timeval before, struct timeval after);
void lunward_log_timer(const char *path, long total, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void lunward_log_timer_write_str(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lunward_print_checksum_value(const char *label, const lunward_rpc_returned_data_t *reply);

#endif
