// Serial-number reads of a disc through the user-SCSI request. A unit of its
// own: other programs link its object alone.
#ifndef USCSI_INQUIRY80_H
#define USCSI_INQUIRY80_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The unit serial number page (VPD 80h) of the disc open on fd into buf.
// *size is the room in buf on entry and the serial's length on return.
// Returns the peripheral device type (0-31); -1 with errno ENOTTY when the
// disc lacks the page, with the request's errno when a request failed, and
// with errno unchanged when the serial does not fit.
int uscsi_inquiry80(char *buf, size_t *size, int fd);

// At most 8 bytes of the serial field (bytes 36-47) of the standard INQUIRY
// data into buf; *size is cut to the bytes copied. 0; -1 with errno.
int uscsi_inquiry_serial(char *buf, size_t *size, int fd);

// One 6-byte user-SCSI command that reads at most `length` bytes into reply
// (none when 0), as every probe sends it. The bytes received go to
// *received and the SCSI status byte to *status (either may be NULL).
// 0; -1 with errno.
int uscsi_read_command(int fd, const char cdb[6], unsigned char *reply, size_t length, size_t *received,
                       int *status);

// Decoding of the replies, apart from the requests (received: the bytes the
// disc returned). The supported-pages list names page 80h: 1, 0 otherwise;
// -1 when the reply is no supported-pages page.
int uscsi_vpd_lists_page80(const unsigned char *reply, size_t received);
// The serial of a page-80h reply: its bytes within the reply, -1 when the
// reply is no page 80h.
int uscsi_vpd80_serial(const unsigned char *reply, size_t received, const unsigned char **serial,
                       size_t *length);

#ifdef __cplusplus
}
#endif

#endif
