// The stored text form of a password digest, as the password file holds it:
//   SHA-1 words (5) + fill word -> three Blowfish blocks -> 24 bytes, each word
//   most significant byte first -> 32 characters of the alphabet `atab`,
//   4 characters per 3 bytes, 6 bits each, most significant first.
// Every program that reads or writes the file uses this one definition.
#ifndef QZMLIB_DIGEST_TEXT_H
#define QZMLIB_DIGEST_TEXT_H

#include <cstdint>

// 64 distinct printable characters, none of them blank, colon or newline.
extern const char atab[65];
// The word that makes an odd number of digest words even before enciphering.
extern const uint32_t passwd_fill_word;

// Decodes the text at a, up to its NUL or newline, into b; characters outside
// the alphabet are skipped; a last partial group is completed with zero
// values. Result: bytes stored (a multiple of 3), or -1 when more than size
// bytes would be needed (the bytes before stay stored).
int antob(unsigned char *b, int size, const char *a);
int atob(unsigned char *b, const char *a);  // antob with size 32767

// Encodes count bytes into a (4 characters per 3 bytes, a last partial group
// completed with zero bytes, then a NUL). Result: the text length. a must
// hold 4 * ((count + 2) / 3) + 1 bytes.
int btoa(char *a, const unsigned char *b, int count);

// The stored form of `words` digest words (at most 5; 6 with the fill word):
// enciphered with the keyed Blowfish state (setup_blowfish first), written
// into text, which holds 33 bytes. Result: the text length (32).
int digest_to_ascii(char *text, const uint32_t *digest, int words);

// The inverse, for a password entry's text: keys Blowfish (setup_blowfish),
// deciphers, and stores the five digest words. 0, or -1 when the text does
// not decode to at least 24 bytes.
int ascii_to_digest(uint32_t digest[5], const char *text);

#endif
