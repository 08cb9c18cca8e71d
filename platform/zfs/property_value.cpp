/*
 * Takes a property out of a description's JSON and turns it into text in the caller's buffer. The
 * lookup settles value and source and copies the kind from the fallback, as the JSON holds none.
 * The formatter then picks the text by the JSON type first, and for numbers by the kind and the
 * literal flag.
 */
#include "property_value.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qzmplatform::zfs {

namespace {

// A word not listed here counts as local, as does "local" itself.
zprop_source_t source_of(const std::string &word)
{
    if (word == "none")
        return ZPROP_SRC_NONE;
    if (word == "default")
        return ZPROP_SRC_DEFAULT;
    if (word == "temporary")
        return ZPROP_SRC_TEMPORARY;
    if (word == "inherited")
        return ZPROP_SRC_INHERITED;
    if (word == "received")
        return ZPROP_SRC_RECEIVED;
    return ZPROP_SRC_LOCAL;
}

}  // namespace

PropertyValue property(const nlohmann::json *properties, const char *name, const PropertyValue &fallback)
{
    if (properties == nullptr || !properties->is_object())
        return fallback;
    auto it = properties->find(name);
    if (it == properties->end())
        return fallback;
    if (it->is_object() && it->contains("value"))
        return {(*it)["value"], source_of(it->value("source", "local")), fallback.kind};
    // Also reached by an object without "value", which format_property then refuses with EINVAL.
    return {*it, ZPROP_SRC_LOCAL, fallback.kind};
}

int format_property(const PropertyValue &v, char *buf, size_t len, zprop_source_t *src, boolean_t literal)
{
    std::string text;
    if (v.value.is_string()) {
        text = v.value.get<std::string>();
    } else if (v.value.is_number_unsigned() || (v.value.is_number_integer() && v.value.get<int64_t>() >= 0)) {
        uint64_t n = v.value.get<uint64_t>();
        char tmp[64];
        // Tested before literal, so an unset limit reads "none" in both forms.
        if (v.kind == PropertyKind::limit && n == UINT64_MAX) {
            text = "none";
        } else if (literal || v.kind == PropertyKind::number || v.kind == PropertyKind::limit) {
            text = std::to_string(n);
        } else if (v.kind == PropertyKind::bytes) {
            zfs_nicenum(n, tmp, sizeof tmp);
            text = tmp;
        } else if (v.kind == PropertyKind::percent) {
            text = std::to_string(n) + "%";
        } else if (v.kind == PropertyKind::ratio) {
            // stored in hundredths, as the ratio's two decimals
            snprintf(tmp, sizeof tmp, "%llu.%02llux", (unsigned long long)(n / 100), (unsigned long long)(n % 100));
            // 100 becomes "1.00x" and 205 becomes "2.05x"; the padding keeps the zero in the
            // second.
            text = tmp;
        } else {
            text = std::to_string(n);
        }
    } else if (v.value.is_boolean()) {
        text = v.value.get<bool>() ? "on" : "off";
    } else {
        errno = EINVAL;
        return -1;
    }
    // Counts the terminator: "off" needs 4 bytes. On failure neither buf nor src has been written.
    if (text.size() + 1 > len) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    if (src)
        *src = v.source;
    return 0;
}

}  // namespace qzmplatform::zfs
