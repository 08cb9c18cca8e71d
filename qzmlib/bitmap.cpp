/*
 * Hands out and takes back small indexes, one bit each in an array of words. The constructor marks
 * the valid indexes free, allocate() clears a bit and remembers its word for the next search, and
 * free() sets the bit again.
 */
#include "qzmlib/bitmap.h"

#include "qzmlib/process.h"

#include <new>

bitmap::bitmap(unsigned max_tags)
{
    bits_per_int = 0;
    for (unsigned bit = 1; bit != 0; bit <<= 1)
        ++bits_per_int;
    bits_available = max_tags;
    ints_in_array = (max_tags + bits_per_int - 1) / bits_per_int;
    array = new (std::nothrow) uint32_t[ints_in_array > 0 ? ints_in_array : 1];
    if (array == nullptr)
        nomem(__FILE__, __LINE__);
    for (unsigned i = 0; i < ints_in_array; ++i)
        array[i] = ~0u;
    // For max_tags 70 there are 3 words and rest is 6, so the last word becomes 0x3f and indexes
    // 70 to 95 are never handed out.
    unsigned rest = max_tags % bits_per_int;
    if (rest != 0)
        array[ints_in_array - 1] = (1u << rest) - 1;
    current_index = 0;
}

bitmap::~bitmap() { delete[] array; }

// Position of the single set bit of x, by halving the range of positions.
static int bit_position(uint32_t x)
{
    int pos = 0;
    for (int width = 16; width > 0; width /= 2) {
        uint32_t low = (1u << width) - 1;
        if ((x & low) == 0) {
            x >>= width;
            pos += width;
        }
    }
    return pos;
}

int bitmap::allocate()
{
    for (unsigned k = 0; k < ints_in_array; ++k) {
        unsigned w = (current_index + k) % ints_in_array;
        uint32_t word = array[w];
        if (word == 0)
            continue;
        // Isolates the lowest set bit: 1100 in binary gives 0100.
        uint32_t lowest = word & (~word + 1);
        array[w] = word & ~lowest;
        current_index = w;
        return static_cast<int>(w * bits_per_int) + bit_position(lowest);
    }
    return -1;
}

void bitmap::free(int tag)
{
    if (tag < 0 || static_cast<unsigned>(tag) >= bits_available)
        return;
    array[static_cast<unsigned>(tag) / bits_per_int] |= 1u << (static_cast<unsigned>(tag) % bits_per_int);
}
