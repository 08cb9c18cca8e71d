// Heartbeat cipher envelope: armour, key string, the key-constant setting, and
// envelopes checked against an independent implementation (hashlib + the
// openssl command line, tests/heartbeat/envelope_ref.py).
#include "heartbeat_cipher.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::vector<unsigned char> unhex(const std::string &s)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string reference(const std::string &args)
{
    return run(std::string(QZM_PYTHON) + " " + HB_TEST_DIR + "/envelope_ref.py " + args);
}

// A plain datagram of a block with no services: size 36, CRC, id, 30 bytes
// whose first 16 are the host name.  The cipher does not look inside it.
std::vector<unsigned char> plain_datagram(size_t size, const char *host)
{
    std::vector<unsigned char> d(size, 0);
    d[0] = static_cast<unsigned char>(size >> 8);
    d[1] = static_cast<unsigned char>(size);
    d[2] = 0x12;
    d[3] = 0x34;
    d[5] = 7;
    std::memcpy(d.data() + 6, host, std::min<size_t>(16, std::strlen(host)));
    for (size_t i = 22; i < size; ++i)
        d[i] = static_cast<unsigned char>(i * 7);
    return d;
}

const char *const keystring = "ABCDEFGHIJKLMNOPQRSTUVWXYZa1f2bq5Hb~Vx7!mKs";

} // namespace

TEST(heartbeat_cipher, armour_lengths_and_bit_order)
{
    struct Case {
        std::vector<unsigned char> in;
        bool final;
        std::string out;
    };
    const char *A = Ascii_armour::ascii_chars;
    // "Man" groups as 19, 22, 5, 46 (the base64 grouping, our alphabet).
    std::vector<Case> cases = {
        {{0x4D, 0x61, 0x6E}, true, {A[19], A[22], A[5], A[46]}},
        {{0x4D, 0x61, 0x6E}, false, {A[19], A[22], A[5], A[46]}},
        {{0xFF}, true, {A[63], A[48]}},
        {{0xFF}, false, {A[63]}},
        {{}, true, {}},
    };
    for (const auto &c : cases) {
        Ascii_armour a;
        char out[16];
        int n = a.add_armour(out, sizeof out, c.in.data(), static_cast<int>(c.in.size()), c.final);
        EXPECT_EQ(std::string(out, n), c.out);
    }
    unsigned char digest[20];
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(0xA5 ^ i);
    Ascii_armour a;
    char out[64];
    EXPECT_EQ(a.add_armour(out, sizeof out, digest, 20, true), 27);
    // Room runs out: no character is written past outsize.
    Ascii_armour b;
    EXPECT_EQ(b.add_armour(out, 5, digest, 20, true), 5);
}

TEST(heartbeat_cipher, shifter_edges)
{
    Shifter s;
    EXPECT_EQ(s.getbits(1), ~uint64_t{0});  // nothing held
    EXPECT_EQ(s.putbits(0x3, 2), 0);
    EXPECT_EQ(s.putbits(0, 63), 1);          // would not fit: excess, nothing added
    EXPECT_EQ(s.bits_in_shifter, 2);
    EXPECT_EQ(s.getbits_flush(6), 0x30u);    // 11 then four zero bits
    EXPECT_EQ(Shifter::bitmask(64), ~uint64_t{0});
    EXPECT_EQ(Shifter::bitmask(3), 7u);
}

// The key string is the constant's alone: each constant gives its own, and
// the built-in one keeps its 12 characters, the same on every node.
TEST(heartbeat_cipher, keystring_of_the_constant)
{
    std::string builtin = heartbeat_cipher_keystring_build(heartbeat_cipher_builtin_constant);
    EXPECT_EQ(builtin, heartbeat_cipher_keystring_build(heartbeat_cipher_builtin_constant));
    EXPECT_NE(builtin, heartbeat_cipher_keystring_build("Site-Key-42"));
    EXPECT_NE(builtin.find(heartbeat_cipher_builtin_constant), std::string::npos);
    EXPECT_EQ(std::strlen(heartbeat_cipher_builtin_constant), 12u);
}

TEST(heartbeat_cipher, key_constant_setting)
{
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("hbkey." + std::to_string(getpid()));
    fs::create_directories(root / "etc");
    fs::path key = root / "etc" / ".heartbeat_key";
    struct Case {
        const char *what;
        std::string content;  // empty: no file
        mode_t mode;
        bool symlink;
        bool directory;
        std::string expect;   // empty: the built-in constant
        bool complaint;
    };
    std::vector<Case> cases = {
        {"absent", "", 0600, false, false, "", false},
        {"root-only", "Site-Key-42\n", 0600, false, false, "Site-Key-42", false},
        {"crlf, second line ignored", "abc\r\nzzz\n", 0400, false, false, "abc", false},
        {"readable by others", "Site-Key-42\n", 0644, false, false, "", true},
        {"group writable", "Site-Key-42\n", 0620, false, false, "", true},
        {"empty first line", "\nxyz\n", 0600, false, false, "", true},
        {"control character", "ab\x01" "c\n", 0600, false, false, "", true},
        {"symbolic link", "Site-Key-42\n", 0600, true, false, "", true},
        {"directory", "", 0700, false, true, "", true},
    };
    for (const Case &c : cases) {
        fs::remove_all(key);
        fs::remove(root / "target");
        if (c.directory) {
            fs::create_directory(key);
        } else if (!c.content.empty()) {
            fs::path file = c.symlink ? root / "target" : key;
            std::ofstream(file) << c.content;
            chmod(file.c_str(), c.mode);
            if (c.symlink)
                fs::create_symlink(file, key);
        }
        std::string complaint;
        std::string got = heartbeat_cipher_constant(root.string(), &complaint);
        EXPECT_EQ(got, c.expect.empty() ? std::string(heartbeat_cipher_builtin_constant) : c.expect)
            << c.what;
        EXPECT_EQ(!complaint.empty(), c.complaint) << c.what << ": " << complaint;
    }
    fs::remove_all(root);
}

TEST(heartbeat_cipher, envelope_layout_and_reference_decipher)
{
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t size : {36u, 48u, 63u, 244u}) {
        auto plain = plain_datagram(size, "node-one");
        unsigned char env[envelope_buffer_size];
        int n = encipher_heartbeat(plain.data(), static_cast<int>(size), env, sizeof env, keystring,
                                   salt, 0xBEEF);
        // PKCS#7 always adds 1..16 bytes: 36 -> 48, 48 -> 64.
        int expect = 30 + static_cast<int>((size / 16 + 1) * 16);
        ASSERT_EQ(n, expect) << size;
        EXPECT_EQ(env[0], 0xC2);
        EXPECT_EQ(env[1], 0);
        EXPECT_EQ((env[2] << 8) | env[3], n);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(env + 4), 16),
                  std::string("node-one\0\0\0\0\0\0\0\0", 16));
        EXPECT_EQ(env[20], 0xBE);
        EXPECT_EQ(env[21], 0xEF);
        EXPECT_EQ(std::memcmp(env + 22, salt, 8), 0);
        EXPECT_EQ(reference(std::string("open '") + keystring + "' " + hex(env, n)),
                  hex(plain.data(), plain.size()))
            << size;
        // And back through our own receiver.
        unsigned char out[envelope_buffer_size];
        int plen = 0;
        ASSERT_EQ(open_envelope(env, n, keystring, out, sizeof out, &plen), envelope_ok);
        EXPECT_EQ(std::vector<unsigned char>(out, out + plen), plain);
    }
}

TEST(heartbeat_cipher, reference_envelope_opens_here)
{
    auto plain = plain_datagram(36, "peer");
    auto env = unhex(reference(std::string("seal '") + keystring + "' 0a0b0c0d0e0f1011 4660 " +
                         hex(plain.data(), plain.size())));
    ASSERT_EQ(env.size(), 78u);
    unsigned char out[envelope_buffer_size];
    int plen = 0;
    ASSERT_EQ(open_envelope(env.data(), env.size(), keystring, out, sizeof out, &plen), envelope_ok);
    EXPECT_EQ(std::vector<unsigned char>(out, out + plen), plain);
    EXPECT_EQ(envelope_config_crc(env.data()), 4660);
    // Another node's key string (another configuration) does not open it,
    // and says nothing about it: the receiver reports its own drops at its
    // own rate, and a forged envelope tried under several keys must not
    // print a library error line per try.
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_envelope(env.data(), env.size(), "some-other-configuration-key-string-x", out,
                            sizeof out, &plen),
              envelope_decipher_failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ERR_peek_error(), 0ul);
    EXPECT_EQ(open_envelope(env.data(), env.size(), nullptr, out, sizeof out, &plen), envelope_no_key);
}

TEST(heartbeat_cipher, salt_changes_and_failed_encryption_gives_bare_header)
{
    unsigned char a[8] = {}, b[8] = {};
    update_salt(a, nullptr, 1);
    update_salt(b, nullptr, 2);
    EXPECT_NE(std::memcmp(a, b, 8), 0);
    auto plain = plain_datagram(36, "n");
    unsigned char env[40];  // too small for the ciphertext
    EXPECT_EQ(encipher_heartbeat(plain.data(), 36, env, sizeof env, keystring, a, 1), 30);
    EXPECT_EQ((env[2] << 8) | env[3], 30);
    unsigned char out[envelope_buffer_size];
    int plen = 0;
    EXPECT_EQ(open_envelope(env, 30, keystring, out, sizeof out, &plen), envelope_bad_length);
}

// Every envelope length the receiver can meet: lengths that cannot hold a
// header plus whole cipher blocks are refused before any deciphering, a
// length field beyond the received bytes is refused as too small, and each
// buffer is allocated at exactly its received size so a read past it would
// show under a memory checker.
TEST(heartbeat_cipher, garbage_envelopes_of_every_length)
{
    std::mt19937 rng(6);
    unsigned char out[envelope_buffer_size];
    int deciphered = 0;
    for (size_t len = 0; len <= 2100; ++len) {
        std::vector<unsigned char> bytes(len);
        std::vector<unsigned char> *buf = &bytes;
        for (auto &c : *buf)
            c = static_cast<unsigned char>(rng());
        if (len > 0)
            (*buf)[0] = 0xC2;
        if (len >= 4) {
            (*buf)[2] = static_cast<unsigned char>(len >> 8);
            (*buf)[3] = static_cast<unsigned char>(len);
        }
        int plen = -1;
        envelope_result r = open_envelope(buf->data(), len, keystring, out, sizeof out, &plen);
        bool shaped = len >= 46 && (len - 30) % 16 == 0 && len - 30 + 16 <= sizeof out;
        if (len < 4)
            EXPECT_EQ(r, envelope_too_small) << len;
        else if (!shaped)
            EXPECT_EQ(r, envelope_bad_length) << len;
        else
            EXPECT_TRUE(r == envelope_decipher_failed || r == envelope_ok) << len;
        if (r == envelope_ok) {
            // Random bytes can end in valid padding; the plain-datagram checks
            // of the receive path must then refuse them.
            ++deciphered;
            EXPECT_LE(static_cast<size_t>(plen), len - 30);
        } else {
            EXPECT_EQ(plen, 0);
        }
        if (len >= 4) {
            // The length field claims one byte more than was received.
            (*buf)[2] = static_cast<unsigned char>((len + 1) >> 8);
            (*buf)[3] = static_cast<unsigned char>(len + 1);
            if (len + 1 <= 0xFFFF) {
                EXPECT_EQ(open_envelope(buf->data(), len, keystring, out, sizeof out, &plen),
                          envelope_too_small)
                    << len;
            }
        }
    }
    EXPECT_LT(deciphered, 10);
}
