// Decoding of the standard INQUIRY data, apart from the request, so that any
// reply (short, garbage) can be tried against it.
#ifndef DISKGRIP_PROBE_H
#define DISKGRIP_PROBE_H

#include <stddef.h>

typedef struct {
    int device_type;     // bits 0-4 of byte 0
    char vendor[8];      // bytes 8-15, not terminated
    char product[16];    // bytes 16-31
    char revision[4];    // bytes 32-35
    char serial[12];     // bytes 36-47
} inquiry_fields_t;

// Fields of the first `received` bytes of a reply; bytes the disc did not
// send read as zero.
void diskgrip_decode_inquiry(const unsigned char *reply, size_t received, inquiry_fields_t *fields);

#endif
