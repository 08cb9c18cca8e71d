// The globals save files: the six text files that carry the cluster-wide
// COMSTAR objects (groups, portal groups, iSCSI defaults, targets and
// initiators) from the node that backs them up to every node that may have
// to re-create them.  This unit owns their names and place, the check that
// a listing can be carried by its file, the whole-file writer that puts a
// file in place atomically, and the splitter of one data line.  The blocks
// themselves are the printers' save form.
#ifndef LUNWARD_LIB_GLOBALS_SAVE_FILES_H
#define LUNWARD_LIB_GLOBALS_SAVE_FILES_H

#include <cstdio>
#include <string>

#include "lunward/lib/lunward_types.h"

#define LUNWARD_GLOBALS_SAVE_DIR "/opt/VNQ/QZM-5/etc/.sync"

// The six files, in the order backup writes them.
typedef enum {
    LUNWARD_SAVE_TARGET_GROUPS = 0,
    LUNWARD_SAVE_HOST_GROUPS = 1,
    LUNWARD_SAVE_TARGET_PORTAL_GROUPS = 2,
    LUNWARD_SAVE_ISCSI_DEFAULTS = 3,
    LUNWARD_SAVE_ISCSI_TARGETS = 4,
    LUNWARD_SAVE_ISCSI_INITIATORS = 5,
    LUNWARD_SAVE_FILE_COUNT = 6
} lunward_save_file_t;

// The file's name ("comstar_target_groups.save", ...); null out of range.
const char *lunward_save_file_name(lunward_save_file_t file);
// "<save dir>/<file name>" as this process sees the save folder.
std::string lunward_save_file_path(lunward_save_file_t file);
// Creates the save folder (0775) when it is missing; warns on failure.
void lunward_make_save_dir(void);

// Whether every value that the kind's file would carry from this reply fits
// on one line.  The files carry values bare, so a line break inside one
// (an alias given with a newline) would come back as a line of its own,
// possibly a key such as "chaps" or "tpg".  0, or EINVAL after naming the
// value on standard error.
int lunward_save_check_reply(lunward_save_file_t file, const lunward_rpc_returned_data_t *reply);

// Writes a whole save file: fill() writes the content into a new file beside
// path (mode 0600), which is flushed to disc and renamed over path only when
// fill returned 0 and every write succeeded; otherwise path is left as it was
// and no temporary file remains.  0, fill's code, or an errno value.
int lunward_write_save_file(const char *path, int (*fill)(FILE *save, void *context), void *context);

// Splits one data line at its first "=": *key the text before it, *value the
// rest without the line break (both new strings, to free).  0; EINVAL for a
// comment line or a line without "=" (nothing returned); ENOMEM.
int lunward_parse_save_file_line(const char *line, char **key, char **value);

#endif
