// SHA-1 of a byte stream, on the utility library's SHA-1 stream.
#ifndef LUNWARD_LIB_CHECKSUM_H
#define LUNWARD_LIB_CHECKSUM_H

#include <cstddef>

#include "qzmlib/sha1.h"

typedef enum { chk_unused = 1, chk_started = 2, chk_finished = 3 } checksum_state;

struct checksum_s {
    unsigned char digest[20];
    checksum_state state;
    SHS_STREAM shs_stream;
};
typedef struct checksum_s *checksum_t;

checksum_t checksum_create(int type);  // type unused; null without memory
void checksum_destroy(checksum_t c);
// Adds bytes; after a finish the stream starts afresh.
void checksum_add(checksum_t c, const void *data, size_t size);
const unsigned char *checksum_finish(checksum_t c);
const unsigned char *checksum_get_sum(checksum_t c);  // null until finished
int checksum_size(void);                               // 20
int checksum_compare(checksum_t a, checksum_t b);
// Lower-case hex of the bytes; 0 (nothing written) when the buffer is too
// small; a NUL only when there is room for it.
int to_hex(char *buffer, size_t size, const unsigned char *bytes, size_t count);

#endif
