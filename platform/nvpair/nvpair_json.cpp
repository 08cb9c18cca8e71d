// Property lists to and from JSON (the stores' form).
#include "nvpair_json.h"
#include "nvpair_impl.h"

#include <cerrno>

namespace qzmplatform {

// The type of a pair picks its JSON form, and nested lists recurse through this function. A null
// list gives an empty object. Where a name repeats, the later pair overwrites the earlier one's
// member.
nlohmann::json nvlist_to_json(const nvlist_t *nvl)
{
    nlohmann::json out = nlohmann::json::object();
    if (nvl == nullptr)
        return out;
    for (const auto &p : nvl->pairs) {
        nlohmann::json &v = out[p->name];
        switch (p->type) {
        case DATA_TYPE_BOOLEAN_VALUE: v = p->boolean; break;
        case DATA_TYPE_UINT64: v = p->numbers.at(0); break;
        case DATA_TYPE_STRING: v = p->text; break;
        case DATA_TYPE_STRING_ARRAY: v = p->texts; break;
        case DATA_TYPE_UINT64_ARRAY: v = p->numbers; break;
        case DATA_TYPE_NVLIST: v = nvlist_to_json(p->lists.at(0)); break;
        case DATA_TYPE_NVLIST_ARRAY:
            v = nlohmann::json::array();
            for (const nvlist_t *l : p->lists)
                v.push_back(nvlist_to_json(l));
            break;
        // Any other type becomes JSON null, which nvlist_from_json refuses.
        default: v = nullptr; break;
        }
    }
    return out;
}

namespace {

int add_value(nvlist_t *nvl, const std::string &name, const nlohmann::json &v)
{
    const char *n = name.c_str();
    if (v.is_boolean())
        return nvlist_add_boolean_value(nvl, n, v.get<bool>() ? B_TRUE : B_FALSE);
    // Only the unsigned kind is taken: parsed text gives it for 5, while -1 and 1.5 are of other
    // kinds and fall through to EINVAL.
    if (v.is_number_unsigned())
        return nvlist_add_uint64(nvl, n, v.get<uint64_t>());
    if (v.is_string())
        return nvlist_add_string(nvl, n, v.get_ref<const std::string &>().c_str());
    if (v.is_object()) {
        nvlist_t *inner = nullptr;
        if (int rc = nvlist_from_json(v, &inner))
            return rc;
        int rc = nvlist_add_nvlist(nvl, n, inner);
        // The add made its own copy, so the temporary goes whether or not it succeeded.
        nvlist_free(inner);
        return rc;
    }
    if (!v.is_array())
        return EINVAL;
    // The first element decides the type of the array and the rest must match it. An empty array
    // has none, so it is taken as strings.
    if (v.empty() || v.front().is_string()) {
        std::vector<char *> texts;
        for (const auto &e : v) {
            if (!e.is_string())
                return EINVAL;
            // These pointers reach into v, which outlives the add that copies the text.
            texts.push_back(const_cast<char *>(e.get_ref<const std::string &>().c_str()));
        }
        return nvlist_add_string_array(nvl, n, texts.data(), uint_t(texts.size()));
    }
    if (v.front().is_number_unsigned()) {
        std::vector<uint64_t> numbers;
        for (const auto &e : v) {
            if (!e.is_number_unsigned())
                return EINVAL;
            numbers.push_back(e.get<uint64_t>());
        }
        return nvlist_add_uint64_array(nvl, n, numbers.data(), uint_t(numbers.size()));
    }
    if (v.front().is_object()) {
        std::vector<nvlist_t *> lists;
        int rc = 0;
        for (const auto &e : v) {
            nvlist_t *inner = nullptr;
            if (!e.is_object() || (rc = nvlist_from_json(e, &inner)) != 0) {
                // rc is still 0 when the element is no object, so EINVAL is put in. For [{"a": 1},
                // 2] the first list is built, the 2 sets EINVAL, and the loop below frees that
                // first list.
                rc = rc ? rc : EINVAL;
                break;
            }
            lists.push_back(inner);
        }
        if (rc == 0)
            rc = nvlist_add_nvlist_array(nvl, n, lists.data(), uint_t(lists.size()));
        for (nvlist_t *l : lists)
            nvlist_free(l);
        return rc;
    }
    return EINVAL;
}

}  // namespace

// *out is written only once every member has been added; on failure the partial list is freed and
// the caller's pointer stays as it was.
int nvlist_from_json(const nlohmann::json &object, nvlist_t **out)
{
    if (out == nullptr || !object.is_object())
        return EINVAL;
    nvlist_t *nvl = nullptr;
    if (int rc = nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0))
        return rc;
    for (const auto &[name, value] : object.items()) {
        if (int rc = add_value(nvl, name, value)) {
            nvlist_free(nvl);
            return rc;
        }
    }
    *out = nvl;
    return 0;
}

bool json_store_text(const nlohmann::json &value, std::string *out)
{
    try {
        *out = value.dump();
        return true;
    } catch (const nlohmann::json::exception &) {
        // dump throws before the assignment, so without this out would keep its earlier text.
        out->clear();
        return false;
    }
}

}  // namespace qzmplatform
