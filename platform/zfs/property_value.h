// Property values of pools and datasets as their descriptions hold them: a
// bare value (set locally) or {"value": v, "source": word}; the form a
// caller reads (literal numbers, or the short form for people) is chosen here
// once for both kinds of property.
#ifndef PLATFORM_ZFS_PROPERTY_VALUE_H
#define PLATFORM_ZFS_PROPERTY_VALUE_H

#include "zfs.h"

#include <nlohmann/json.hpp>

namespace qzmplatform::zfs {

enum class PropertyKind { text, number, bytes, percent, ratio, limit };

struct PropertyValue {
    nlohmann::json value;
    zprop_source_t source;
    PropertyKind kind;
};

// The named property of a description's "properties" object (may be null),
// else the fallback; the kind is always the fallback's.
PropertyValue property(const nlohmann::json *properties, const char *name, const PropertyValue &fallback);

// The value as text into buf: 0, or -1 with errno ERANGE (buf too small) or
// EINVAL (a value of the wrong kind in the description).
int format_property(const PropertyValue &v, char *buf, size_t len, zprop_source_t *src, boolean_t literal);

}  // namespace qzmplatform::zfs

#endif
