// A text as the inside of a JSON string, for every program that prints JSON
// by hand.  Plain texts come back unchanged; '"', '\' and control characters
// are escaped, so a pool, host or vdev name never breaks the document it is
// printed into.  The result is sized to the text (up to six bytes per byte).
#ifndef QZMLIB_JSON_ESCAPE_H
#define QZMLIB_JSON_ESCAPE_H

#include <string>

// The escaped text; "" for a null text.  Well-formed UTF-8 passes
// unchanged; a byte that is not part of any (a name typed in another
// encoding) becomes "\u00XX" of its value, so the output is always UTF-8.
std::string qzm_json_escape(const char *text);

// True when the text is well-formed UTF-8 (the rule above); a null text is.
bool qzm_is_utf8(const char *text);

#endif
