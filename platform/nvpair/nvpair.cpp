// Name-value property lists: a vector of owned pairs in insertion order.
#include "nvpair_impl.h"

#include <cerrno>
#include <cstring>
#include <new>

// Keeps a list as a vector of separately allocated pairs, each holding its value in the field that
// suits its type. The adders copy the caller's data and call add to append a typed pair, then fill
// in the value; nested lists are copied deeply and freed with the pair that owns them. Lookups
// search by name and type. Strings, arrays and nested lists come back as pointers into the list,
// so they are valid only until their pair is removed or replaced or the list is freed.
nvpair::~nvpair()
{
    for (nvlist_t *l : lists)
        nvlist_free(l);
}

// text_pointers holds the addresses of the characters in texts, so both must change together. The
// pointers are taken after the move because a short string may keep its characters inside the
// string object itself.
void nvpair::set_texts(std::vector<std::string> values)
{
    texts = std::move(values);
    text_pointers.clear();
    for (auto &t : texts)
        text_pointers.push_back(t.data());
}

namespace {

// Appends a pair of that name, after dropping the old ones on a unique list.
int add(nvlist_t *nvl, const char *name, data_type_t type, nvpair **out)
{
    if (nvl == nullptr || name == nullptr)
        return EINVAL;
    try {
        // The old pair goes whatever its type: adding a string "x" to a unique list that holds a
        // number "x" leaves just the string. Pointers obtained from the old pair end here.
        if (nvl->unique)
            std::erase_if(nvl->pairs, [&](const auto &p) { return p->name == name; });
        auto pair = std::make_unique<nvpair>();
        pair->name = name;
        // The pair gets a type but no value yet; the calling adder has to store one before
        // anything reads it.
        pair->type = type;
        *out = pair.get();
        // The vector moves the owning pointer, not the pair, so the address given to the caller
        // stays valid as the vector grows.
        nvl->pairs.push_back(std::move(pair));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

// The first match in insertion order wins: with "x" added as 1 and then 2 to a list that allows
// duplicates, the result is 1. A name present under another type counts as not found.
const nvpair *find(const nvlist_t *nvl, const char *name, data_type_t type)
{
    for (const auto &p : nvl->pairs)
        if (p->type == type && p->name == name)
            return p.get();
    return nullptr;
}

// Recurses through nvlist_dup, so lists nested to any depth are copied; the target is written only
// on success.
int copy_list(const nvlist_t *from, nvlist_t **to)
{
    nvlist_t *copy = nullptr;
    if (int rc = nvlist_dup(from, &copy, 0))
        return rc;
    *to = copy;
    return 0;
}

}  // namespace

extern "C" {

int nvlist_alloc(nvlist_t **nvlp, uint_t nvflag, int)
{
    // Any flag bit other than NV_UNIQUE_NAME is refused; 0 gives a list that keeps duplicate
    // names.
    if (nvlp == nullptr || (nvflag & ~uint_t(NV_UNIQUE_NAME)) != 0)
        return EINVAL;
    nvlist_t *nvl = new (std::nothrow) nvlist;
    if (nvl == nullptr)
        return ENOMEM;
    nvl->unique = (nvflag & NV_UNIQUE_NAME) != 0;
    *nvlp = nvl;
    return 0;
}

void nvlist_free(nvlist_t *nvl)
{
    // Deleting null does nothing. Otherwise the pairs go with the list, and their destructors free
    // the nested lists.
    delete nvl;
}

int nvlist_dup(const nvlist_t *nvl, nvlist_t **nvlp, int)
{
    if (nvl == nullptr || nvlp == nullptr)
        return EINVAL;
    nvlist_t *copy = nullptr;
    if (int rc = nvlist_alloc(&copy, nvl->unique ? NV_UNIQUE_NAME : 0, 0))
        return rc;
    try {
        // Pairs are appended directly, not through add, which keeps their order and any duplicate
        // names.
        for (const auto &p : nvl->pairs) {
            auto pair = std::make_unique<nvpair>();
            pair->name = p->name;
            pair->type = p->type;
            pair->boolean = p->boolean;
            pair->text = p->text;
            // Copying text_pointers instead would leave the new pair pointing at the source's
            // strings.
            pair->set_texts(p->texts);
            pair->numbers = p->numbers;
            for (const nvlist_t *l : p->lists) {
                nvlist_t *inner = nullptr;
                if (int rc = copy_list(l, &inner)) {
                    // The pair being built is not in copy yet; its own unique_ptr frees it, with
                    // the inner lists already attached.
                    nvlist_free(copy);
                    return rc;
                }
                pair->lists.push_back(inner);
            }
            copy->pairs.push_back(std::move(pair));
        }
    } catch (const std::bad_alloc &) {
        nvlist_free(copy);
        return ENOMEM;
    }
    *nvlp = copy;
    return 0;
}

int nvlist_add_boolean_value(nvlist_t *nvl, const char *name, boolean_t value)
{
    nvpair *p;
    int rc = add(nvl, name, DATA_TYPE_BOOLEAN_VALUE, &p);
    if (rc == 0)
        p->boolean = value != B_FALSE;
    return rc;
}

int nvlist_add_uint64(nvlist_t *nvl, const char *name, uint64_t value)
{
    nvpair *p;
    int rc = add(nvl, name, DATA_TYPE_UINT64, &p);
    // A single number is stored as element 0 of the vector, where nvpair_value_uint64 reads it.
    if (rc == 0)
        p->numbers.assign(1, value);
    return rc;
}

int nvlist_add_uint64_array(nvlist_t *nvl, const char *name, const uint64_t *values, uint_t count)
{
    // A null array is accepted with a count of 0 and makes an empty array.
    if (values == nullptr && count > 0)
        return EINVAL;
    nvpair *p;
    int rc = add(nvl, name, DATA_TYPE_UINT64_ARRAY, &p);
    if (rc == 0)
        p->numbers.assign(values, values + count);
    return rc;
}

int nvlist_add_string(nvlist_t *nvl, const char *name, const char *value)
{
    if (value == nullptr)
        return EINVAL;
    nvpair *p;
    int rc = add(nvl, name, DATA_TYPE_STRING, &p);
    if (rc == 0)
        p->text = value;
    return rc;
}

int nvlist_add_string_array(nvlist_t *nvl, const char *name, char *const *values, uint_t count)
{
    if (values == nullptr && count > 0)
        return EINVAL;
    // All strings are checked and copied before add runs, so a null element returns EINVAL with
    // the list unchanged.
    std::vector<std::string> copies;
    for (uint_t i = 0; i < count; ++i) {
        if (values[i] == nullptr)
            return EINVAL;
        copies.emplace_back(values[i]);
    }
    nvpair *p;
    int rc = add(nvl, name, DATA_TYPE_STRING_ARRAY, &p);
    if (rc == 0)
        p->set_texts(std::move(copies));
    return rc;
}

int nvlist_add_nvlist(nvlist_t *nvl, const char *name, const nvlist_t *value)
{
    nvlist_t *copy = nullptr;
    // Copying comes first, so a failure here leaves nvl untouched, and a list added to itself
    // stores its contents from before the add.
    int rc = value == nullptr ? EINVAL : copy_list(value, &copy);
    if (rc != 0)
        return rc;
    nvpair *p;
    if ((rc = add(nvl, name, DATA_TYPE_NVLIST, &p)) != 0) {
        // No pair owns the copy yet, so it has to be freed by hand.
        nvlist_free(copy);
        return rc;
    }
    // From here the pair owns the copy and frees it in its destructor.
    p->lists.assign(1, copy);
    return 0;
}

int nvlist_add_nvlist_array(nvlist_t *nvl, const char *name, nvlist_t *const *values, uint_t count)
{
    if (values == nullptr && count > 0)
        return EINVAL;
    std::vector<nvlist_t *> copies;
    for (uint_t i = 0; i < count; ++i) {
        nvlist_t *c = nullptr;
        int rc = values[i] == nullptr ? EINVAL : copy_list(values[i], &c);
        if (rc != 0) {
            // If the third value fails, the first two copies exist only in this vector and must be
            // released before returning.
            for (nvlist_t *done : copies)
                nvlist_free(done);
            return rc;
        }
        copies.push_back(c);
    }
    nvpair *p;
    int rc = add(nvl, name, DATA_TYPE_NVLIST_ARRAY, &p);
    if (rc != 0) {
        for (nvlist_t *done : copies)
            nvlist_free(done);
        return rc;
    }
    // Ownership of all copies passes to the pair in one move, so they must not be freed here
    // afterwards.
    p->lists = std::move(copies);
    return 0;
}

int nvlist_lookup_boolean_value(const nvlist_t *nvl, const char *name, boolean_t *value)
{
    if (nvl == nullptr || name == nullptr || value == nullptr)
        return EINVAL;
    const nvpair *p = find(nvl, name, DATA_TYPE_BOOLEAN_VALUE);
    return p ? nvpair_value_boolean_value(p, value) : ENOENT;
}

int nvlist_lookup_uint64(const nvlist_t *nvl, const char *name, uint64_t *value)
{
    if (nvl == nullptr || name == nullptr || value == nullptr)
        return EINVAL;
    const nvpair *p = find(nvl, name, DATA_TYPE_UINT64);
    return p ? nvpair_value_uint64(p, value) : ENOENT;
}

int nvlist_lookup_string(const nvlist_t *nvl, const char *name, char **value)
{
    if (nvl == nullptr || name == nullptr || value == nullptr)
        return EINVAL;
    const nvpair *p = find(nvl, name, DATA_TYPE_STRING);
    // The caller gets the list's own text, not a copy, and must not free it.
    return p ? nvpair_value_string(p, value) : ENOENT;
}

int nvlist_lookup_string_array(const nvlist_t *nvl, const char *name, char ***values, uint_t *count)
{
    if (nvl == nullptr || name == nullptr || values == nullptr || count == nullptr)
        return EINVAL;
    const nvpair *p = find(nvl, name, DATA_TYPE_STRING_ARRAY);
    return p ? nvpair_value_string_array(p, values, count) : ENOENT;
}

int nvlist_lookup_nvlist(const nvlist_t *nvl, const char *name, nvlist_t **value)
{
    if (nvl == nullptr || name == nullptr || value == nullptr)
        return EINVAL;
    const nvpair *p = find(nvl, name, DATA_TYPE_NVLIST);
    return p ? nvpair_value_nvlist(p, value) : ENOENT;
}

int nvlist_lookup_nvlist_array(const nvlist_t *nvl, const char *name, nvlist_t ***values, uint_t *count)
{
    if (nvl == nullptr || name == nullptr || values == nullptr || count == nullptr)
        return EINVAL;
    const nvpair *p = find(nvl, name, DATA_TYPE_NVLIST_ARRAY);
    // ENOENT means no such array; an array that exists but is empty returns 0 with a count of 0.
    if (p == nullptr)
        return ENOENT;
    *values = const_cast<nvlist_t **>(p->lists.data());
    *count = uint_t(p->lists.size());
    return 0;
}

int nvlist_lookup_uint64_array(const nvlist_t *nvl, const char *name, uint64_t **values, uint_t *count)
{
    if (nvl == nullptr || name == nullptr || values == nullptr || count == nullptr)
        return EINVAL;
    const nvpair *p = find(nvl, name, DATA_TYPE_UINT64_ARRAY);
    if (p == nullptr)
        return ENOENT;
    *values = const_cast<uint64_t *>(p->numbers.data());
    *count = uint_t(p->numbers.size());
    return 0;
}

// Ignores the type, so it can answer true for a name whose typed lookup gives ENOENT.
boolean_t nvlist_exists(const nvlist_t *nvl, const char *name)
{
    if (nvl == nullptr || name == nullptr)
        return B_FALSE;
    for (const auto &p : nvl->pairs)
        if (p->name == name)
            return B_TRUE;
    return B_FALSE;
}

int nvlist_remove_all(nvlist_t *nvl, const char *name)
{
    if (nvl == nullptr || name == nullptr)
        return EINVAL;
    // Removes every pair of that name, whatever its type; ENOENT reports that there was none.
    size_t removed = std::erase_if(nvl->pairs, [&](const auto &p) { return p->name == name; });
    return removed ? 0 : ENOENT;
}

// A null prev starts the walk, and null ends it. Each call searches for prev from the front, so a
// full walk takes quadratic time.
nvpair_t *nvlist_next_nvpair(const nvlist_t *nvl, const nvpair_t *prev)
{
    if (nvl == nullptr)
        return nullptr;
    auto &pairs = nvl->pairs;
    size_t next = 0;
    if (prev != nullptr) {
        while (next < pairs.size() && pairs[next].get() != prev)
            ++next;
        // With three pairs and prev the second, the search stops at 1 and this gives 2, the third.
        // A prev not in the list stops at 3 and gives 4, which ends the walk.
        ++next;
    }
    return next < pairs.size() ? pairs[next].get() : nullptr;
}

const char *nvpair_name(const nvpair_t *nvp)
{
    return nvp ? nvp->name.c_str() : nullptr;
}

data_type_t nvpair_type(const nvpair_t *nvp)
{
    return nvp ? nvp->type : DATA_TYPE_UNKNOWN;
}

int nvpair_value_boolean_value(const nvpair_t *nvp, boolean_t *value)
{
    if (nvp == nullptr || value == nullptr || nvp->type != DATA_TYPE_BOOLEAN_VALUE)
        return EINVAL;
    *value = nvp->boolean ? B_TRUE : B_FALSE;
    return 0;
}

int nvpair_value_uint64(const nvpair_t *nvp, uint64_t *value)
{
    if (nvp == nullptr || value == nullptr || nvp->type != DATA_TYPE_UINT64)
        return EINVAL;
    *value = nvp->numbers.at(0);
    return 0;
}

int nvpair_value_string(const nvpair_t *nvp, char **value)
{
    if (nvp == nullptr || value == nullptr || nvp->type != DATA_TYPE_STRING)
        return EINVAL;
    *value = const_cast<char *>(nvp->text.c_str());
    return 0;
}

// set_texts keeps both vectors the same length, so the count taken from texts also fits the
// pointer array.
int nvpair_value_string_array(const nvpair_t *nvp, char ***values, uint_t *count)
{
    if (nvp == nullptr || values == nullptr || count == nullptr || nvp->type != DATA_TYPE_STRING_ARRAY)
        return EINVAL;
    *values = const_cast<char **>(nvp->text_pointers.data());
    *count = uint_t(nvp->texts.size());
    return 0;
}

// Returns the nested list the pair owns: changes made through it show in the parent, and the
// caller must not free it.
int nvpair_value_nvlist(const nvpair_t *nvp, nvlist_t **value)
{
    if (nvp == nullptr || value == nullptr || nvp->type != DATA_TYPE_NVLIST)
        return EINVAL;
    *value = nvp->lists.at(0);
    return 0;
}

}  // extern "C"
