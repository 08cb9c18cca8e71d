// Allocator of small integer indexes (the daemon numbers its request
// children with it). A set bit is a free index.
#ifndef QZMLIB_BITMAP_H
#define QZMLIB_BITMAP_H

#include <cstdint>

class bitmap {
  public:
    uint32_t *array;
    unsigned bits_per_int;    // 32
    unsigned ints_in_array;
    unsigned bits_available;  // the number of indexes
    unsigned current_index;   // word where the next search starts

    explicit bitmap(unsigned max_tags);
    ~bitmap();
    bitmap(const bitmap &) = delete;
    bitmap &operator=(const bitmap &) = delete;

    // The lowest free index of the first word with one, searching the words
    // cyclically from current_index; -1 when none is free.
    int allocate();
    // Frees tag again; a tag not below bits_available is ignored.
    void free(int tag);
};

#endif
