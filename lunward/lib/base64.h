// Base64 (RFC 4648 alphabet) decoding of the stored CHAP and RADIUS secrets.
#ifndef LUNWARD_LIB_BASE64_H
#define LUNWARD_LIB_BASE64_H

#include <cstddef>

// 0, EINVAL (length not a multiple of 4, nothing written) or E2BIG (output
// full; what fit is written).  *written counts the bytes written.
int lunward_decode_base64(const char *text, size_t length, unsigned char *out, size_t out_size, size_t *written);
// The whole decoded secret as a new text (up to its first NUL byte).
char *lunward_decode_base64_password(const char *text);

#endif
