// The fixed-layout listings of the request protocol: the configuration file
// (A), the configured heartbeats (N, Q), the services (O), the machines (P),
// this node and its instances (S), and the status with the recent user
// messages (T). None of them changes anything. Each returns the reply length
// left at the start of the buffer; NUL-counted replies include their NUL.
#pragma once

// A: "a", newline, the file's modification time, newline, its bytes. With a
// name (relative to the install root; only regular files, never through a
// symbolic link) or, for null, etc/config. Long files are streamed on sock.
int do_req_config(char *rbuf, char *rbufend, int sock, const char *filename);
// 0 when `path` may be served, else the length of the 'l' reply in rbuf.
int check_file_path(char *rbuf, char *rbufend, const char *path);
int do_req_heartbeats(char *rbuf, char *rbufend);                    // N
int do_req_servlist(char *rbuf, char *rbufend);                      // O
int do_req_hostlist(char *inbuf, char *outbuf, char *Outbuffend);    // P
int do_req_hblist(char *inbuf, char *outbuf, char *Outbuffend);      // Q
int do_req_getconf(char *rbuf, char *rbufend);                       // S
int get_fullstatus(char *inbuf, char *outbuf, char *Outbuffend);     // T
// The S text from p (with, in the long form, each instance's unblocked and
// control-unblocked flags), ended by a NUL; returns the position after the
// NUL, or end when cut.
char *getconf_text(char *p, char *end, bool long_form);
