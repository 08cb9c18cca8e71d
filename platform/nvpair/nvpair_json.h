// The JSON form of a property list, in which the stand-ins store lists in
// their state files and event logs: a string is a JSON string, a boolean a
// JSON boolean, a uint64 a JSON number, a string or number array a JSON
// array, a nested list a JSON object and a list array an array of objects.
// The mapping is one to one for the types the stores hold, so a list read
// back has the types it was written with (an empty array reads back as an
// empty string array); pairs read back come in name order.
#ifndef PLATFORM_NVPAIR_JSON_H
#define PLATFORM_NVPAIR_JSON_H

#include "nvpair.h"

#include <nlohmann/json.hpp>

#include <string>

namespace qzmplatform {

nlohmann::json nvlist_to_json(const nvlist_t *nvl);

// A new list with unique names in *out. 0, EINVAL when the JSON is not an
// object or holds a value with no list type (null, negative or fractional
// numbers, mixed arrays), ENOMEM.
int nvlist_from_json(const nlohmann::json &object, nvlist_t **out);

// The text of a JSON value for a store, in *out: true, or false when a
// string in it is not UTF-8 (the store keeps what it was given or nothing,
// so such a value is refused rather than altered; nothing is thrown).
bool json_store_text(const nlohmann::json &value, std::string *out);

}  // namespace qzmplatform

#endif
