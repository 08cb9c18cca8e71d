// The table of records whose bytes the tests compare with an encoder of
// their own (test_xdr_bytes.py), and the decoder entry of the probe.
#ifndef LUNWARD_TESTS_XDR_CASES_H
#define LUNWARD_TESTS_XDR_CASES_H

#include <string>
#include <vector>

// Hex of the case's bytes on stdout; 0, or 1 when the encode fails.
int lunward_xdr_case_encode(const char *name);
// Decodes stdin as a request or reply; 0 and the re-encoded hex when it decoded.
int lunward_xdr_case_decode(const char *kind);
// The bytes of a case (empty when it fails to encode); for unit tests.
std::vector<char> lunward_xdr_case_bytes(const char *name, bool *ok);

#endif
