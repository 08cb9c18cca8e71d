// Blowfish (16 rounds, electronic code book) and the key with which the
// password file's digests are enciphered. One keyed state per process.
#ifndef QZMLIB_BLOWFISH_H
#define QZMLIB_BLOWFISH_H

#include <cstdint>

// Initial contents: the hexadecimal digits of pi (blowfish_tables.cpp).
extern const uint32_t bf_P_data[18];
extern const uint32_t bf_S_data[4][256];
// The keyed state.
extern uint32_t bf_P[18];
extern uint32_t bf_S[4][256];

// Standard key schedule over keybytes bytes of key (cycled into the P words,
// first byte most significant).
void Blowfish_Initialize(const unsigned char *key, int keybytes);
// One 64-bit block as left and right halves, in place.
void Blowfish_encipher(uint32_t *xl, uint32_t *xr);
void Blowfish_decipher(uint32_t *xl, uint32_t *xr);

// The root-only file whose content, when present, replaces the built-in key
// of the password file (up to 72 bytes; trailing newlines are not part of it).
#define QZM_PASSWD_KEY_FILE "/opt/VNQ/QZM-5/etc/.passwd_key"

// Keys Blowfish with the password file's key: the content of
// QZM_PASSWD_KEY_FILE when present, else the 40-byte key built at run time
// from the built-in seed. The argument is not used.
void setup_blowfish(int seed);
// The same with the key file named: 1 when the file's key was used, 0 when
// the file is absent or empty (built-in key), -1 when it exists but cannot be
// used (not a regular file, unreadable); then the built-in key is set and the
// reason logged, and a caller that writes the password file should stop.
int setup_blowfish_from(const char *key_file);

#endif
