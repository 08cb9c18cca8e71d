// Conversions between disc device paths and device-id texts.
#ifndef QZMLIB_DEVID_H
#define QZMLIB_DEVID_H

enum devid_errors {
    e_ok = 0,
    e_notimp = 1,
    e_open = 2,
    e_malloc = 3,
    e_notfound = 4,
    e_ambiguous = 5,
    e_nulldevice = 6,
};
typedef enum devid_errors qzm_devid_error_t;

// C linkage: the shared library discid exports these to programs in any language.
#ifdef __cplusplus
extern "C" {
#endif

// Opens the path read-only and stores in *id_str a new copy of its device id
// text with the minor name (the caller frees it). e_nulldevice (null path),
// e_open, e_notfound (no id), e_malloc.
qzm_devid_error_t get_devid_from_name(const char *name, char **id_str);
// Stores in *name a new copy of the first path under /dev/rdsk, else
// /dev/dsk, whose disc carries the id. e_nulldevice (null text), e_notfound
// (no match or not an id), e_malloc.
qzm_devid_error_t get_name_from_devid(const char *devid_str, char **name);
// Constant text of a code; "[Unknown error code]" for others.
const char *qzm_devid_error(int error_number);

#ifdef __cplusplus
}
#endif

#endif
