// Name-value property lists, as the platform's nvpair library offers them,
// for a machine that has none. Only the calls that this system makes are
// here; each value type is one member of the internal variant, so a new type
// is one more add/lookup pair.
//
// Ownership: an nvlist owns copies of everything added to it. Lookups give
// pointers into the list, valid until the pair is replaced or removed or the
// list is freed. Results are 0 or an errno value.
#ifndef PLATFORM_NVPAIR_H
#define PLATFORM_NVPAIR_H

#include <stdint.h>

#include "platform_boolean.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nvlist nvlist_t;
typedef struct nvpair nvpair_t;

typedef enum {
    DATA_TYPE_UNKNOWN = 0,
    DATA_TYPE_BOOLEAN_VALUE,
    DATA_TYPE_UINT64,
    DATA_TYPE_STRING,
    DATA_TYPE_STRING_ARRAY,
    DATA_TYPE_NVLIST,
    DATA_TYPE_NVLIST_ARRAY,
    DATA_TYPE_UINT64_ARRAY
} data_type_t;

// nvlist_alloc flags: with NV_UNIQUE_NAME, adding a name that is there
// replaces the old pair (of any type); without it, pairs accumulate.
#define NV_UNIQUE_NAME 0x1

// A new empty list in *nvlp. EINVAL for a null pointer or unknown flags.
int nvlist_alloc(nvlist_t **nvlp, uint_t nvflag, int kmflag);
// Frees the list and every value in it; null does nothing.
void nvlist_free(nvlist_t *nvl);
// A deep copy in *nvlp.
int nvlist_dup(const nvlist_t *nvl, nvlist_t **nvlp, int kmflag);

int nvlist_add_boolean_value(nvlist_t *nvl, const char *name, boolean_t value);
int nvlist_add_uint64(nvlist_t *nvl, const char *name, uint64_t value);
int nvlist_add_string(nvlist_t *nvl, const char *name, const char *value);
int nvlist_add_string_array(nvlist_t *nvl, const char *name, char *const *values, uint_t count);
// The list is copied.
int nvlist_add_nvlist(nvlist_t *nvl, const char *name, const nvlist_t *value);
int nvlist_add_nvlist_array(nvlist_t *nvl, const char *name, nvlist_t *const *values, uint_t count);
int nvlist_add_uint64_array(nvlist_t *nvl, const char *name, const uint64_t *values, uint_t count);

// Lookups: 0; ENOENT when no pair has the name and type; EINVAL for null
// arguments. With several pairs of one name (no NV_UNIQUE_NAME), the first.
int nvlist_lookup_boolean_value(const nvlist_t *nvl, const char *name, boolean_t *value);
int nvlist_lookup_uint64(const nvlist_t *nvl, const char *name, uint64_t *value);
int nvlist_lookup_string(const nvlist_t *nvl, const char *name, char **value);
int nvlist_lookup_string_array(const nvlist_t *nvl, const char *name, char ***values, uint_t *count);
int nvlist_lookup_nvlist(const nvlist_t *nvl, const char *name, nvlist_t **value);
int nvlist_lookup_nvlist_array(const nvlist_t *nvl, const char *name, nvlist_t ***values, uint_t *count);
int nvlist_lookup_uint64_array(const nvlist_t *nvl, const char *name, uint64_t **values, uint_t *count);

// Whether a pair of that name exists (any type).
boolean_t nvlist_exists(const nvlist_t *nvl, const char *name);
// Removes every pair of that name; ENOENT when there was none.
int nvlist_remove_all(nvlist_t *nvl, const char *name);

// Walk in insertion order (a replaced pair takes the end): the first pair
// for prev null, the one after prev otherwise, null at the end.
nvpair_t *nvlist_next_nvpair(const nvlist_t *nvl, const nvpair_t *prev);
const char *nvpair_name(const nvpair_t *nvp);
data_type_t nvpair_type(const nvpair_t *nvp);
int nvpair_value_boolean_value(const nvpair_t *nvp, boolean_t *value);
int nvpair_value_uint64(const nvpair_t *nvp, uint64_t *value);
int nvpair_value_string(const nvpair_t *nvp, char **value);
int nvpair_value_string_array(const nvpair_t *nvp, char ***values, uint_t *count);
int nvpair_value_nvlist(const nvpair_t *nvp, nvlist_t **value);

#ifdef __cplusplus
}
#endif

#endif
