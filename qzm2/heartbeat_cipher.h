// Cipher envelope of the network heartbeats.
//
// With NET_CIPHER on, every heartbeat datagram travels as a 30-byte clear
// header (type 0xC2, length, the sender's packed host name, its configuration
// CRC and an 8-byte salt) followed by the AES-256-CBC ciphertext of the whole
// plain datagram.  Key and IV are derived per datagram from the salt and a key
// string that every node of the cluster builds alike from a shared constant.
// No key is ever exchanged.
//
// Nothing of the configuration file goes into the key: nodes on different
// files (every roll-out has some) must still read each other, so that a
// peer's block reaches the checks that tell another file by its CRC and hold
// service starts back.  A key that changed with the file would hide those
// blocks behind envelopes that open nowhere.
//
// The constant is a setting: the first line of the root-only file
// etc/.heartbeat_key under the install root when that file exists, else the
// built-in value, so clusters that never set it keep talking to each other.
#ifndef QZM2_HEARTBEAT_CIPHER_H
#define QZM2_HEARTBEAT_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

constexpr unsigned char t_ciphered_ipv4 = 0xC2;
constexpr int envelope_header_size = 30;
constexpr int cipher_blocksize_bytes = 16;
constexpr int cipher_salt_size = 8;
constexpr int envelope_buffer_size = 2048;

// The built-in constant of the key string (12 printable characters).
extern const char heartbeat_cipher_builtin_constant[];

// One AES-256-CBC operation; built and destroyed around each envelope.  Never
// throws; failures come back as 0 after a line on standard error.
class Aes {
public:
    const int cipher_blocksize = 16;
    const int key_hash_passes = 2;

    Aes();
    ~Aes();
    Aes(const Aes &) = delete;
    Aes &operator=(const Aes &) = delete;

    // Derives key and iv from the key string (without its NUL) and the 8-byte
    // salt: EVP_BytesToKey, AES-256-CBC, SHA-1, 2 passes.  Returns the key
    // length (32), 0 on failure.
    int aes_init(const char *keystring, const unsigned char *salt);
    // Return the output length, 0 on any failure (messages as aes_error;
    // none when a text only fails to decipher).
    int encrypt(const unsigned char *in, int inlen, unsigned char *out, int outsize,
                const char *keystring, const unsigned char *salt);
    int decrypt(const unsigned char *in, int inlen, unsigned char *out, int outsize,
                const char *keystring, const unsigned char *salt);
    // Writes "aes:<n>: Error: <msg>" to standard error; returns 0.
    int aes_error(int n, const char *msg);

private:
    unsigned char key[64];
    unsigned char iv[16];
    EVP_CIPHER_CTX *ctx;
};

// 64-bit shift register of the ASCII armour (bits enter most significant first).
class Shifter {
public:
    uint64_t shifter = 0;
    int bits_in_shifter = 0;
    int bits_before_getbits = 0;

    // Returns 0, or the excess when n more bits would not fit (nothing added).
    int putbits(uint64_t value, int n);
    // The n bits just below the remaining ones; all ones when fewer are held.
    uint64_t getbits(int n);
    // Pads with zero bits up to n when 1..n-1 bits are held, then getbits(n).
    uint64_t getbits_flush(int n);
    static uint64_t bitmask(int n);
};

class Ascii_armour : public Shifter {
public:
    static const char ascii_chars[65];
    // Armours `count` bytes into out (no terminator); with `final`, the held
    // bits are flushed into one more character.  Returns characters written.
    int add_armour(char *out, int outsize, const unsigned char *in, int count, bool final);
};

// The key string of the cluster: a fixed label and the constant in use.
std::string heartbeat_cipher_keystring_build(const std::string &constant);

// The constant in use: the first line of <install_root>/etc/.heartbeat_key when
// that file is a regular file owned by root, not writable by group or others,
// and its first line is 1 to 128 printable characters; else the built-in one.
// A file that exists but is refused is reported in *complaint (left empty when
// the file is absent or accepted); the caller logs it.
std::string heartbeat_cipher_constant(const std::string &install_root, std::string *complaint);

// Fills the 8 salt bytes from RAND_bytes.  When the generator fails and
// entropy_word is not null, mixes the present bytes with the entropy word and
// the sequence number so the salt still changes per sequence number.
void update_salt(unsigned char salt[cipher_salt_size], const volatile int *entropy_word,
                 int64_t sequence_num);

// Builds the envelope of a plain datagram (at least 22 bytes) into out.
// Returns the envelope length; the bare 30-byte header when the encryption
// failed (receivers then fail to open it); 0 when out cannot hold even the
// header or the plain datagram is too short to carry a host name.
int encipher_heartbeat(const unsigned char *plain, int size, unsigned char *out, int outsize,
                       const char *keystring, const unsigned char salt[cipher_salt_size],
                       uint16_t own_config_crc);

// Results of open_envelope.
enum envelope_result {
    envelope_ok = 0,
    envelope_too_small = -1,      // fewer bytes received than the length field
    envelope_bad_length = -2,     // length below 30 + 16, or ciphertext not whole blocks
    envelope_no_key = -3,         // no key string: nothing may be deciphered
    envelope_decipher_failed = -4 // wrong key or damaged data
};

// Opens a received envelope of `received` bytes (first byte 0xC2) into out
// (envelope_buffer_size bytes are enough for any envelope that fits a
// datagram).  On envelope_ok *plain_len is the plaintext's real length; that
// plaintext must then pass every check of a plain datagram.  Nothing past
// dgram + received is read.
envelope_result open_envelope(const unsigned char *dgram, size_t received, const char *keystring,
                              unsigned char *out, size_t outsize, int *plain_len);

// The clear configuration CRC of an envelope (bytes 20-21), for the caller's
// bad-CRC gate; the envelope must hold at least 30 bytes.
uint16_t envelope_config_crc(const unsigned char *dgram);

#endif
