// Names of the older per-LU mapping files: a marker and the LU's dataset,
// quoted so that the name holds no "/" ("@" becomes "@@", "/" becomes "@-").
#ifndef LUNWARD_LIB_MAPPING_LEGACY_NAMES_H
#define LUNWARD_LIB_MAPPING_LEGACY_NAMES_H

#define LUNWARD_LEGACY_MAPPING_DIR ".mapping"
#define LUNWARD_LEGACY_MARKER "@RAN475204875@"

// Quote or unquote text into [out, end): stops at the end of the text or
// when the buffer is full, and always leaves a NUL inside the buffer (the
// last byte when it is full).  The position of that NUL; end itself for a
// buffer without room.  Unquoting drops an "@" with the character after it
// unless that is "@" or "-", and a lone "@" at the end ends the text.
char *lunward_quote(char *out, char *end, const char *text);
char *lunward_unquote(char *out, char *end, const char *text);
// The quoted or unquoted form as a new text owned by the caller; null for
// a null text (with a warning line) or without memory.
char *lunward_convert(const char *text);
char *lunward_unconvert(const char *text);

#endif
