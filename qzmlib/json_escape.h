// A text as the inside of a JSON string, for every program that prints JSON
// by hand.  Plain texts come back unchanged; '"', '\' and control characters
// are escaped, so a pool, host or vdev name never breaks the document it is
// printed into.  The result is sized to the text (up to six bytes per byte).
#ifndef QZMLIB_JSON_ESCAPE_H
#define QZMLIB_JSON_ESCAPE_H

#include <string>

// The escaped text; "" for a null text.  Bytes of 0x80 and above pass
// unchanged, so UTF-8 stays UTF-8.
std::string qzm_json_escape(const char *text);

#endif
