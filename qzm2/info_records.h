// Info records: text lines opened by a record letter that describe this
// daemon's view of the cluster, asked for by letter with the requests C, R
// and Z (and sent as C and N by the cluster discovery reply). Every writer
// takes the current position and the end of the buffer and returns the new
// position under the bounded-writer rule (a result equal to `end` means the
// output was cut); a record with no lines writes nothing.
#pragma once

#include "info_services.h"

// printf into [buff, end): the position of the NUL when the text fitted,
// else `end` with the last byte NUL. A full buffer (buff >= end) gives end.
char *info_printf(char *buff, char *end, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

char *info_A(char *buff, char *end);  // auxiliary strings, one per non-empty slot
char *info_B(char *buff, char *end);  // where each local service could run
char *info_C(char *buff, char *end);  // the cluster, one line
char *info_F(char *buff, char *end);  // daemon flags
char *info_L(char *buff, char *end);  // failed mount checks
char *info_M(char *buff, char *end);  // monitor expression traces
char *info_N(char *buff, char *end);  // one line per machine: name, address, family
char *info_O(char *buff, char *end);  // cluster options (UI hints)
char *info_P(char *buff, char *end);  // extra IP devices
char *info_R(char *buff, char *end);  // the daemon's release
char *info_W(char *buff, char *end);  // the identity of this node
char *info_Y(char *buff, char *end);  // SETENV pairs of the local instances
char *info_U(char *buff, char *end);  // services left running here unmonitored

// bstrcpy of src with every blank of the copy replaced by chr.
char *translate_spaces(char *buff, char *buffend, const char *src, char chr);

// The request C (and the info part of R): "a", a newline, then the records
// of the letters after the request letter, in the order asked. outbuf may
// be inbuf. Returns the reply length.
int do_req_info(char *inbuf, char *outbuf, char *buffend);
// The request Z: the fixed handshake " QZMCP 2.2\r\n", then letters among
// ?, C, I, N and S. "d" when the handshake differs. Returns the length.
int do_req_requesthandler(char *inbuf, char *outbuf, char *outbuffend);
