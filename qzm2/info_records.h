// Info records: text lines opened by a record letter. Every writer takes the
// current position and the end of the buffer and returns the new position
// under the bounded-writer rule (a result equal to `end` means cut).
#pragma once

// C: the cluster, one line.
char *info_C(char *buff, char *end);
// N: one line per machine in configuration order: name, address, family.
char *info_N(char *buff, char *end);

// The request handlers for C and Z: answer into outbuf (may be inbuf);
// return the number of reply bytes.
int do_req_info(char *inbuf, char *outbuf, char *buffend);
int do_req_requesthandler(char *inbuf, char *outbuf, char *outbuffend);
