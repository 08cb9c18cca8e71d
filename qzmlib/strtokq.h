// A strtok that leaves double-quoted stretches whole, for payload words of
// the form name=value whose value may itself hold the delimiter.  Works in
// place like strtok_r; the quotes stay in the token.
#ifndef QZMLIB_STRTOKQ_H
#define QZMLIB_STRTOKQ_H

// The next token of text (or, when text is null, of the scan *save holds),
// or null when none is left.  A delimiter inside an open double quote does
// not end the token; an unbalanced quote runs the token to the end.
char *strtokq_r(char *text, const char *delimiters, char **save);
// As strtokq_r with one process-wide continuation: one scan at a time.
char *strtokq(char *text, const char *delimiters);

#endif
