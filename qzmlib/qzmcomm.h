// One TCP request and one reply, with an optional time-out.
#ifndef QZMLIB_QZMCOMM_H
#define QZMLIB_QZMCOMM_H

#include <cstddef>

// Text of the last failure, or null after a success.
extern const char *qzmcomm_last_error_message;

// Sends `send_size` bytes of `buffer` to host:port in one send, then receives
// once into the same buffer (at most buffer_size - 1 bytes, NUL added).
// timeout > 0 arms SIGALRM, whose handler stays installed. Result: the bytes
// received, or -1 (errno of the failing step kept).
int qzmcomm(char *buffer, size_t send_size, size_t buffer_size, const char *host, int port, int timeout);

#endif
