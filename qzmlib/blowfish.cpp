// Blowfish and the password file's key. The key is never stored: it is
// rebuilt from a seed by a generator every time, and wiped after use. Every
// program that reads or writes the password file must build it the same way,
// so the seed, the generator and the derivation below are fixed for good.
#include "qzmlib/blowfish.h"

#include "qzmlib/kvilog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

uint32_t bf_P[18];
uint32_t bf_S[4][256];

static inline uint32_t bf_F(uint32_t x)
{
    return ((bf_S[0][x >> 24] + bf_S[1][(x >> 16) & 0xff]) ^ bf_S[2][(x >> 8) & 0xff]) +
           bf_S[3][x & 0xff];
}

void Blowfish_encipher(uint32_t *xl, uint32_t *xr)
{
    uint32_t l = *xl, r = *xr;
    for (int i = 0; i < 16; i += 2) {
        l ^= bf_P[i];
        r ^= bf_F(l);
        r ^= bf_P[i + 1];
        l ^= bf_F(r);
    }
    l ^= bf_P[16];
    r ^= bf_P[17];
    *xl = r;
    *xr = l;
}

void Blowfish_decipher(uint32_t *xl, uint32_t *xr)
{
    uint32_t l = *xl, r = *xr;
    for (int i = 17; i > 1; i -= 2) {
        l ^= bf_P[i];
        r ^= bf_F(l);
        r ^= bf_P[i - 1];
        l ^= bf_F(r);
    }
    l ^= bf_P[1];
    r ^= bf_P[0];
    *xl = r;
    *xr = l;
}

void Blowfish_Initialize(const unsigned char *key, int keybytes)
{
    memcpy(bf_P, bf_P_data, sizeof bf_P);
    memcpy(bf_S, bf_S_data, sizeof bf_S);
    if (key != nullptr && keybytes > 0) {
        int j = 0;
        for (auto &p : bf_P) {
            uint32_t word = 0;
            for (int k = 0; k < 4; ++k) {
                word = word << 8 | key[j];
                j = (j + 1) % keybytes;
            }
            p ^= word;
        }
    }
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        Blowfish_encipher(&l, &r);
        bf_P[i] = l;
        bf_P[i + 1] = r;
    }
    for (auto &box : bf_S)
        for (int i = 0; i < 256; i += 2) {
            Blowfish_encipher(&l, &r);
            box[i] = l;
            box[i + 1] = r;
        }
}

// The built-in key: the one place where it is defined.
namespace {
const uint32_t passwd_key_seed = 0x5a3c96e1u;
const uint32_t generator_multiplier = 1664525u;
const uint32_t generator_increment = 1013904223u;
const int steps_before_first_byte = 5;
const int builtin_key_bytes = 40;

struct key_generator {
    uint32_t state = passwd_key_seed;
    uint32_t step()
    {
        state = state * generator_multiplier + generator_increment;
        return state;
    }
};
}  // namespace

static void setup_builtin_key()
{
    unsigned char key[builtin_key_bytes];
    key_generator g;
    uint32_t out = 0;
    int steps = steps_before_first_byte;
    for (int i = builtin_key_bytes - 1; i >= 0; --i) {
        for (int s = 0; s < steps; ++s)
            out = g.step();
        key[i] = static_cast<unsigned char>(out >> 16);
        steps = 1 + static_cast<int>((out >> 27) & 7);
    }
    Blowfish_Initialize(key, builtin_key_bytes);
    // Overwrite the key with further output so it does not stay in memory.
    for (auto &b : key)
        b = static_cast<unsigned char>(g.step() >> 24);
    __asm__ volatile("" : : "r"(key) : "memory");
}

int setup_blowfish_from(const char *key_file)
{
    int fd = open(key_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            setup_builtin_key();
            return 0;
        }
        kvilog(0, LOG_ERR, "Can't use password key file %s: %s", key_file, strerror(errno));
        setup_builtin_key();
        return -1;
    }
    struct stat st;
    unsigned char key[73];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = read(fd, key, sizeof key - 1);
    else
        errno = EINVAL;
    int saved = errno;
    close(fd);
    if (n < 0) {
        kvilog(0, LOG_ERR, "Can't use password key file %s: %s", key_file, strerror(saved));
        setup_builtin_key();
        return -1;
    }
    while (n > 0 && (key[n - 1] == '\n' || key[n - 1] == '\r'))
        --n;
    int result = 0;
    if (n == 0) {
        setup_builtin_key();
    } else {
        Blowfish_Initialize(key, static_cast<int>(n));
        result = 1;
    }
    explicit_bzero(key, sizeof key);
    return result;
}

void setup_blowfish(int /*seed*/)
{
    setup_blowfish_from(QZM_PASSWD_KEY_FILE);
}
