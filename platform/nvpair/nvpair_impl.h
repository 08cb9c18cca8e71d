// The inside of an nvlist, shared by the list calls and the JSON form.
#ifndef PLATFORM_NVPAIR_IMPL_H
#define PLATFORM_NVPAIR_IMPL_H

#include "nvpair.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct nvpair {
    std::string name;
    data_type_t type = DATA_TYPE_UNKNOWN;
    bool boolean = false;
    std::string text;
    std::vector<std::string> texts;
    std::vector<char *> text_pointers;   // views of texts, handed out by lookups
    std::vector<uint64_t> numbers;       // one element for a single uint64
    std::vector<nvlist_t *> lists;       // owned; one element for a single nvlist

    nvpair() = default;
    nvpair(const nvpair &) = delete;
    nvpair &operator=(const nvpair &) = delete;
    ~nvpair();
    void set_texts(std::vector<std::string> values);
};

struct nvlist {
    bool unique = false;
    std::vector<std::unique_ptr<nvpair>> pairs;
};

#endif
