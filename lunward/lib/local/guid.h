// LU GUIDs in text form, the LUN of a view entry, the zvol behind an LU and
// the search of an LU's views for the one a request describes.  Every text
// returned is a new allocation that the caller frees.
#ifndef LUNWARD_LIB_LOCAL_GUID_H
#define LUNWARD_LIB_LOCAL_GUID_H

#include "lunward/lib/lunward_types.h"
#include "stmf.h"

#define LUNWARD_GUID_TEXT_LENGTH 32
#define LUNWARD_ZVOL_PREFIX "/dev/zvol/rdsk/"
#define LUNWARD_LUN_LIMIT 16384       // LUNs run from 0 to one below this

// The 32 upper-case hexadecimal digits of the GUID.
char *lunward_guid_to_str(const stmfGuid *guid);
// 0 for 32 hexadecimal digits (either case); else 22 after one message
// naming the caller and the input kind ("GUID", "LU-Name").
int lunward_is_valid_str_guid(const char *caller, const char *text, const char *input_kind);
// Zeroes the GUID, then reads the text into it: 0, or 22 (GUID left zero).
int lunward_str_to_guid(const char *caller, const char *text, stmfGuid *guid);
// The decimal LUN of the entry's first two LUN bytes; the valid flag is the
// caller's business.
char *lunward_lu_number_to_str(stmfViewEntry entry);
// The zvol dataset of the LU (data file without "/dev/zvol/rdsk/"), or null
// for an LU on anything else or a failing framework call (its code in *error).
char *lunward_get_data_file_path(lunward_handle_t *handle, stmfGuid *guid, int *error);
// Whether the LU has a view matching the request's first view record; the
// LUN and the framework's view index of the match, or -1 for both.
boolean_t lunward_lookup_view(lunward_handle_t *handle, const char *guid_text, int *lun, int *entry_number);

#endif
