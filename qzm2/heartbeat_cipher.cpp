// Cipher envelope of the network heartbeats: AES-256-CBC under a key derived
// per datagram from the shared key string and a salt.  See heartbeat_cipher.h.
#include "heartbeat_cipher.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

// Every node of a cluster must hold the same value; etc/.heartbeat_key
// replaces it.
const char heartbeat_cipher_builtin_constant[] = "q5Hb~Vx7!mKs";
static_assert(sizeof heartbeat_cipher_builtin_constant == 13);

// The armour's alphabet: 64 printable characters, same on every node.
const char Ascii_armour::ascii_chars[65] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";

Aes::Aes() : key{}, iv{}, ctx(EVP_CIPHER_CTX_new())
{
    // A constructor cannot return a failure, so a null context is only printed here; encrypt and
    // decrypt test ctx again before they use it.
    if (ctx == nullptr)
        aes_error(1, "EVP_CIPHER_CTX_new");
}

Aes::~Aes()
{
    // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away,
    // leaving the key behind.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (ctx)
        EVP_CIPHER_CTX_free(ctx);
}

// Always returns 0, so a caller can report and fail in one return statement. Emptying the
// library's error queue keeps an old error from being taken for that of a later call.
int Aes::aes_error(int n, const char *msg)
{
    std::fprintf(stderr, "%s:%d: Error: %s\n", "aes", n, msg);
    ERR_clear_error();
    return 0;
}

int Aes::aes_init(const char *keystring, const unsigned char *salt)
{
    if (keystring == nullptr)
        return 0;
    // Derives both key and iv from the key string and the salt, so a receiver can rebuild them
    // from the salt in the envelope and no iv is sent. The result is the key length, 32 for
    // AES-256, or 0 on failure, which is why callers test for <= 0.
    return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt,
                          reinterpret_cast<const unsigned char *>(keystring),
                          static_cast<int>(std::strlen(keystring)), key_hash_passes, key, iv);
}

int Aes::encrypt(const unsigned char *in, int inlen, unsigned char *out, int outsize,
                 const char *keystring, const unsigned char *salt)
{
    // Padding adds 1 to 16 bytes, so the output is longer than the input: 1576 bytes become 1584.
    // A full spare block is demanded up front, since the library calls below are not told outsize.
    if (inlen < 0 || outsize < inlen + cipher_blocksize)
        return aes_error(2, "encrypt outout buffer too small");
    if (aes_init(keystring, salt) <= 0)
        return aes_error(3, "encrypt EVP_BytesToKey");
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return aes_error(4, "EVP_aes_256_cbc");
    int len1 = 0, len2 = 0;
    if (EVP_EncryptUpdate(ctx, out, &len1, in, inlen) != 1)
        return aes_error(5, "EVP_EncryptUpdate");
    if (EVP_EncryptFinal_ex(ctx, out + len1, &len2) != 1)
        return aes_error(6, "EVP_EncryptFinal_ex");
    return len1 + len2;
}

int Aes::decrypt(const unsigned char *in, int inlen, unsigned char *out, int outsize,
                 const char *keystring, const unsigned char *salt)
{
    if (inlen < 0 || outsize < inlen + cipher_blocksize)
        return aes_error(7, "decrypt outout buffer too small");
    if (aes_init(keystring, salt) <= 0)
        return aes_error(8, "decrypt EVP_BytesToKey");
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return aes_error(9, "evp_decryptinit_ex");
    int len1 = 0, len2 = 0;
    // A text that does not decipher is what any forged envelope, and any
    // envelope tried under another configuration's key, gives: the caller
    // counts it and reports it at its own rate, so nothing is printed here
    // per datagram (a flood would fill the log); the library's queue is
    // emptied all the same.
    if (EVP_DecryptUpdate(ctx, out, &len1, in, inlen) != 1 || EVP_DecryptFinal_ex(ctx, out + len1, &len2) != 1) {
        ERR_clear_error();
        return 0;
    }
    return len1 + len2;
}

uint64_t Shifter::bitmask(int n)
{
    // For n = 6 this is 63. Shifting a 64-bit value by 64 is undefined in C++, hence the separate
    // case.
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

int Shifter::putbits(uint64_t value, int n)
{
    // A value that does not fit whole is refused and the shifter stays unchanged. The result says
    // by how many bits it was too long: 4 when 60 bits are held and 8 are offered.
    if (n + bits_in_shifter > 64)
        return n + bits_in_shifter - 64;
    shifter = (n >= 64 ? 0 : shifter << n) | (value & bitmask(n));
    bits_in_shifter += n;
    return 0;
}

uint64_t Shifter::getbits(int n)
{
    // All ones marks too few bits. For n below 64 no real result can equal it, as results are
    // masked to n bits.
    if (bits_in_shifter < n)
        return ~uint64_t{0};
    bits_before_getbits = bits_in_shifter;
    bits_in_shifter -= n;
    return (shifter >> bits_in_shifter) & bitmask(n);
}

uint64_t Shifter::getbits_flush(int n)
{
    // Pads with zero bits on the right: with the 2 bits 01 left and n = 6, four zeros are added
    // and 010000 is returned. An empty shifter is not padded.
    if (bits_in_shifter > 0 && bits_in_shifter < n)
        putbits(0, n - bits_in_shifter);
    return getbits(n);
}

int Ascii_armour::add_armour(char *out, int outsize, const unsigned char *in, int count,
                             bool final)
{
    int written = 0;
    for (int i = 0; i < count && written < outsize; ++i) {
        putbits(in[i], 8);
        // Three bytes give four characters. Up to 5 bits stay in the shifter and join the next
        // byte, or the next call when final is false. From an empty shifter, the single byte 0x41
        // with final set gives 010000, then 01 padded to 010000, so "GG".
        while (bits_in_shifter >= 6 && written < outsize)
            out[written++] = ascii_chars[getbits(6)];
    }
    if (final && written < outsize && bits_in_shifter > 0)
        out[written++] = ascii_chars[getbits_flush(6)];
    return written;
}

// The label keeps the key string of this use of the constant apart from any
// other use a site may make of the same secret.
std::string heartbeat_cipher_keystring_build(const std::string &constant)
{
    return "qzm-5 net heartbeat " + constant;
}

std::string heartbeat_cipher_constant(const std::string &install_root, std::string *complaint)
{
    if (complaint)
        complaint->clear();
    std::string path = install_root + "/etc/.heartbeat_key";
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps the call from hanging if
    // the path is a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is the normal case and stays silent; any other failure to open is
        // reported, though the built-in constant is used either way.
        if (errno != ENOENT && complaint)
            *complaint = path + ": " + std::strerror(errno) + "; using the built-in key constant";
        return heartbeat_cipher_builtin_constant;
    }
    struct stat st;
    std::string why;
    char buf[4096];
    ssize_t got = 0;
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read. Mode 0600 or 0400 passes, 0640 does not.
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0)
        why = "not owned by root";
    else if (st.st_mode & 077)
        why = "accessible to users other than root";
    else if ((got = read(fd, buf, sizeof buf)) < 0)
        why = std::strerror(errno);
    close(fd);
    std::string line;
    if (why.empty()) {
        line.assign(buf, static_cast<size_t>(got));
        size_t eol = line.find('\n');
        if (eol != std::string::npos)
            line.erase(eol);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.size() > 128)
            why = "first line must hold 1 to 128 characters";
        for (unsigned char c : line)
            if (!std::isprint(c)) {
                why = "first line holds a non-printable character";
                break;
            }
    }
    if (!why.empty()) {
        if (complaint)
            *complaint = path + ": " + why + "; using the built-in key constant";
        return heartbeat_cipher_builtin_constant;
    }
    return line;
}

static uint64_t mix64(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void update_salt(unsigned char salt[cipher_salt_size], const volatile int *entropy_word,
                 int64_t sequence_num)
{
    if (RAND_bytes(salt, cipher_salt_size) == 1)
        return;
    ERR_clear_error();
    if (entropy_word == nullptr)
        return;
    uint64_t s;
    std::memcpy(&s, salt, sizeof s);
    s = mix64(s ^ (static_cast<uint64_t>(static_cast<uint32_t>(*entropy_word)) << 32) ^
              mix64(static_cast<uint64_t>(sequence_num)));
    std::memcpy(salt, &s, sizeof s);
}

int encipher_heartbeat(const unsigned char *plain, int size, unsigned char *out, int outsize,
                       const char *keystring, const unsigned char salt[cipher_salt_size],
                       uint16_t own_config_crc)
{
    // A plaintext of 22 bytes is the least that covers bytes 6 to 21, which are copied into the
    // header below.
    if (outsize < envelope_header_size || size < 22)
        return 0;
    int clen = 0;
    if (keystring != nullptr) {
        Aes aes;
        clen = aes.encrypt(plain, size, out + envelope_header_size,
                           outsize - envelope_header_size, keystring, salt);
    }
    // Without a key string, or when encryption fails, clen is 0 and the result is a bare header,
    // which open_envelope answers with envelope_bad_length. The length is stored high byte first:
    // a total of 1614, 0x064E, becomes the bytes 6 and 78.
    int total = clen + envelope_header_size;
    out[0] = t_ciphered_ipv4;
    out[1] = 0;
    out[2] = static_cast<unsigned char>(total >> 8);
    out[3] = static_cast<unsigned char>(total);
    std::memcpy(out + 4, plain + 6, 16);
    out[20] = static_cast<unsigned char>(own_config_crc >> 8);
    out[21] = static_cast<unsigned char>(own_config_crc);
    std::memcpy(out + 22, salt, cipher_salt_size);
    return total;
}

uint16_t envelope_config_crc(const unsigned char *dgram)
{
    return static_cast<uint16_t>((dgram[20] << 8) | dgram[21]);
}

envelope_result open_envelope(const unsigned char *dgram, size_t received, const char *keystring,
                              unsigned char *out, size_t outsize, int *plain_len)
{
    *plain_len = 0;
    if (received < 4)
        return envelope_too_small;
    size_t length = static_cast<size_t>((dgram[2] << 8) | dgram[3]);
    if (received < length)
        return envelope_too_small;
    // A header plus at least one whole cipher block, nothing ragged: anything
    // else cannot be a ciphertext and is never handed to the decipher step.
    if (length < static_cast<size_t>(envelope_header_size + cipher_blocksize_bytes) ||
        (length - envelope_header_size) % cipher_blocksize_bytes != 0)
        return envelope_bad_length;
    size_t clen = length - envelope_header_size;
    // Matches the room decrypt demands, so an output buffer that is too small is told apart from a
    // text that does not decipher.
    if (clen + cipher_blocksize_bytes > outsize)
        return envelope_bad_length;
    if (keystring == nullptr)
        return envelope_no_key;
    Aes aes;
    int n = aes.decrypt(dgram + envelope_header_size, static_cast<int>(clen), out,
                        static_cast<int>(outsize), keystring, dgram + 22);
    // This also covers a text that deciphers to zero bytes; the caller's length then stays at the
    // 0 set on entry.
    if (n <= 0)
        return envelope_decipher_failed;
    *plain_len = n;
    return envelope_ok;
}
