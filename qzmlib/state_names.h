// Display names of the daemon's shared enumerations. The enumerations
// themselves belong to the daemon; these take their values as plain ints.
#ifndef QZMLIB_STATE_NAMES_H
#define QZMLIB_STATE_NAMES_H

// never_seen 0 "Unavailable", disc_check 1 and disc_resume_check 4
// "DiscCheck", down 2 "Down", up 3 "Up".
const char *heartbeat_state_name(int state);
// unknown 0 .. broken_site_safe 14; service_state_count 15 reads "unknown".
const char *service_state_name(int state);
// 0 "manual", 2 "quickstart", anything else "automatic".
const char *service_priority_name(int priority);
// Reply-code letters, rep_ok ('a', 97) onwards.
const char *response_packet_code_string(int code);

#endif
