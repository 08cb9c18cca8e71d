// Text readers of the small tools, apart from their programs so that they
// can be fuzzed and tested on their own.
#ifndef QZM2_TOOL_PARSERS_H
#define QZM2_TOOL_PARSERS_H

#include <cstdint>
#include <string>

// netsieve's netmask text (leading blanks and tabs skipped): a prefix length
// 0-32 (decimal, or hex after 0x) when the number is not followed by '.',
// else a dotted quad. Result: null and *mask set, or the refusal's reason
// ("CIDR netmask out of range", "Unrecognised netmask").
const char *netsieve_netmask(const char *text, uint32_t *mask);
// A dotted quad as inet_aton reads it, host byte order; false when invalid.
bool netsieve_dotted_quad(const char *text, uint32_t *address);

// One crcsnap snapshot line: four hex digits, white space, a path without
// blanks. False for anything else.
bool crcsnap_entry(const char *line, unsigned *crc, std::string *path);
// Whether a snapshot line can hold the path so that crcsnap_entry reads the
// same path back (no blank, tab or line break, not empty).
bool crcsnap_path_fits(const char *path);

#endif
