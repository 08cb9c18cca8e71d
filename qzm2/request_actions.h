// Requests that act on the daemon: the actions on one local service
// instance, the credential check and halting mark, the two shutdowns, the
// instance time-outs, and the two requests that hand a text to the parent
// through the mailbox pipe (a log line, an auxiliary string).
//
// A request child never acts on a service itself: it posts the wanted action
// into the local instance record in the shared segment (compare-and-set from
// "none"), sets bits of the action word, or writes into its mailbox; the
// parent applies it at its next poll. Each handler takes the request buffer
// (also the reply buffer), its end and the authenticated user, and returns
// the reply length (1 for every one-letter reply).
#pragma once

#include "model.h"

// The local instance of the service whose decimal number follows position
// `p` (leading white space skipped); null when there is none.
st_instance *find_local_instance(const char *p);

// Posts `r` into the instance record unless another action is pending.
// True when `r` is now the pending action (posting it twice succeeds).
bool post_instance_request(st_instance *instance, action_request r);

int do_req_bounce(char *rbuf, char *rbufend, const char *user);     // B n
int do_req_pass(char *rbuf, char *rbufend, const char *user);       // F n
int do_req_stop(char *rbuf, char *rbufend, const char *user);       // G n
int do_req_bstop(char *rbuf, char *rbufend, const char *user);      // K n
int do_req_man_auto(char *rbuf, char *rbufend, const char *user);   // H n, I n
int do_req_ext_AQ(char *rbuf, char *rbufend, const char *user);     // @AQ n
int do_req_block(char *rbuf, char *rbufend, const char *user);      // W n, X n
int do_req_repair(char *rbuf, char *rbufend, const char *user);     // U n
int do_sayrunning(char *rbuf, char *rbufend, const char *user);     // [ n
int do_req_timeout(char *rbuf, char *rbufend, const char *user);    // D n ini run
int do_req2a(char *rbuf, char *rbufend, const char *user);          // J, JA
int do_req_sysdown(char *rbuf, char *rbufend, const char *user);    // L
int do_req_maint(char *rbuf, char *rbufend, const char *user);      // M person host
// Y: the message (control characters blanked, any authentication digest
// masked) into the mailbox; `msgsize` bytes plus the appended newline.
int do_req_log(char *rbuf, char *rbufend, int msgsize, int pipe_fd);
// a n text: the request line into the mailbox when -10 <= n <= 63, else 'l'.
// Both answer 'a' only once the whole line is in the mailbox; without a
// mailbox, or when the write fails, the error form 'd'.
int do_req_aux(char *rbuf, char *rbufend, int pipe_fd);
