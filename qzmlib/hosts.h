// Host names and addresses: resolving a name or a dotted quad, and the local
// host's short name.
#ifndef QZMLIB_HOSTS_H
#define QZMLIB_HOSTS_H

#include <cstddef>
#include <cstdint>
#include <netdb.h>

// Whether gethost asks the name service about a numeric address (default 1).
extern int gethost_reverse;

// A text of exactly four decimal parts 0-255 ended by the end of the text, a
// newline, a tab, a blank or a comma is a numeric address: with
// reverse_lookup the name service's entry for it when it has one, else an
// entry built here (static, overwritten by the next call). Any other text is
// looked up as a name. Null when the name is unknown.
struct hostent *do_gethost(const char *host_string, int reverse_lookup);
struct hostent *gethost(const char *host_string);  // do_gethost with gethost_reverse

// Exactly four dot-separated decimal parts of at most 255: stores their value
// (first part most significant) into *address when address is not null and
// returns the position after the fourth part; null otherwise.
char *gethost_numeric(const char *host_string, uint32_t *address);

// gethostname's result; the name in hostbuff, NUL-terminated and cut at its first dot.
int getshorthostname(char *hostbuff, size_t hostbuffsize);
// The cached short host name and its lower-case copy; null when unavailable.
const char *my_hostname(void);
const char *my_lc_hostname(void);
// The name (null: "unknown") shaped for a column of |dispsize| - 1
// characters: a longer name becomes its first |dispsize| - 5 characters, "*"
// and its last 3; a negative dispsize pads with blanks. hostdisp holds
// |dispsize| bytes; |dispsize| >= 5. Returns hostdisp.
char *my_hostdisp(char *hostdisp, int dispsize, const char *hostname);

#endif
