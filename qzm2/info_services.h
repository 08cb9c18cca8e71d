// The service and heartbeat info records: G (heartbeat configuration), H
// (heartbeat state), I (local instances), S and T (services). Bounded
// writers: each takes the position and the end of the buffer and returns
// the new position; a result equal to `end` means the output was cut.
#pragma once

class heartbeat;

char *info_G(char *buff, char *end);
char *info_H(char *buff, char *end);
// form 0: the I record lines; form 2: the short lines of the Z request
// ("I" and service, state, priority, unblocked, control-unblocked, initial
// and run time-out as signed decimals).
char *info_I(int form, char *buff, char *end);
inline char *info_I(char *buff, char *end) { return info_I(0, buff, end); }
char *info_S(char *buff, char *end);
char *info_T(char *buff, char *end);

// A link's configuration text: id, type, source, destination (only when
// `full`), then the fields of its kind, without a line end.
char *heartbeat_print_config(const heartbeat *hb, char *buff, char *end, int full);
// A link's state line "H id state sequence time\n", written only whole:
// when it does not fit, nothing is written and `end` is returned.
char *heartbeat_status_whole(const heartbeat *hb, char *buff, char *end);
