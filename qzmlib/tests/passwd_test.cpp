// Blowfish, the stored digest text and the password file reader.
#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"
#include "qzmlib/set_echo.h"
#include "qzmlib/tests/scratch_dir.h"

#include <pty.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// A failure is only recorded, and the empty string is still returned, so the caller carries on.
std::string temp_dir()
{
    std::string dir = scratch_dir("passwd");
    EXPECT_FALSE(dir.empty());
    return dir;
}

// The stream is a temporary and closes at the end of the statement, so the content is in the file
// on return. An existing file is emptied first but keeps its mode.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::trunc) << content;
}

uint64_t from_hex(const char *h) { return strtoull(h, nullptr, 16); }

// Enciphers each block, compares it with the known result and deciphers it back. Both calls work
// in place on the two halves, so the second starts from the output of the first.
TEST(qzmlibBlowfish, PublishedEcbVectors)
{
    struct {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        uint64_t k = from_hex(c.key);
        unsigned char key[8];
        // Turns the number into key bytes with the most significant first: byte 0 is shifted by
        // 56, byte 7 by 0.
        for (int i = 0; i < 8; ++i)
            key[i] = static_cast<unsigned char>(k >> (56 - 8 * i));
        // The key is not passed to the cipher calls; it is state shared by all of them, so it has
        // to be set before each case.
        Blowfish_Initialize(key, 8);
        uint64_t p = from_hex(c.plain);
        uint32_t l = static_cast<uint32_t>(p >> 32), r = static_cast<uint32_t>(p);
        Blowfish_encipher(&l, &r);
        EXPECT_EQ((static_cast<uint64_t>(l) << 32) | r, from_hex(c.cipher));
        Blowfish_decipher(&l, &r);
        EXPECT_EQ((static_cast<uint64_t>(l) << 32) | r, p);
    }
}

// Samples the first and the last of the 18 P words and the first S word; Blowfish takes these from
// the hex digits of pi's fraction.
TEST(qzmlibBlowfish, TablesAreThePiDigits)
{
    EXPECT_EQ(bf_P_data[0], 0x243f6a88u);
    EXPECT_EQ(bf_P_data[17], 0x8979fb1bu);
    EXPECT_EQ(bf_S_data[0][0], 0xd1310ba6u);
}

// btoa turns three bytes into four characters and atob turns them back, so 24 bytes make 32
// characters and need 33 with the NUL.
TEST(qzmlibDigestText, AlphabetAndCodec)
{
    EXPECT_EQ(strlen(atab), 64u);
    for (int i = 0; i < 64; ++i) {
        // Searches the rest of the alphabet for the same character; a duplicate would make
        // decoding ambiguous.
        EXPECT_EQ(strchr(atab + i + 1, atab[i]), nullptr) << "duplicate " << atab[i];
        // Blank, colon and newline separate fields and lines in the password file, so none of them
        // may occur in a stored text.
        EXPECT_TRUE(atab[i] != ' ' && atab[i] != ':' && atab[i] != '\n');
    }

    unsigned char bytes[24];
    for (int i = 0; i < 24; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    char text[33];
    EXPECT_EQ(btoa(text, bytes, 24), 32);
    unsigned char back[40];
    EXPECT_EQ(atob(back, text), 24);
    EXPECT_EQ(memcmp(back, bytes, 24), 0);

    // Outside characters are skipped without counting; the newline ends the text.
    std::string noisy = std::string(text, 5) + " :!" + std::string(text + 5) + "\nignored";
    EXPECT_EQ(atob(back, noisy.c_str()), 24);
    EXPECT_EQ(memcmp(back, bytes, 24), 0);

    // A partial group is completed with zero values.
    EXPECT_EQ(atob(back, std::string(text, 5).c_str()), 6);
    // Five characters are one full group and one character of the next. The count is still 6; byte
    // 3 holds only part of its value and is not compared.
    EXPECT_EQ(memcmp(back, bytes, 3), 0);
    EXPECT_EQ(back[4], 0);
    EXPECT_EQ(back[5], 0);

    // Too little room: -1, the groups before stay stored.
    memset(back, 0, sizeof back);
    // Five bytes of room hold one group of three but not a second.
    EXPECT_EQ(antob(back, 5, text), -1);
    EXPECT_EQ(memcmp(back, bytes, 3), 0);

    // btoa of a partial group still gives four characters.
    EXPECT_EQ(btoa(text, bytes, 4), 8);
}

// The stored form is hash, then text, and it can be turned back into the digest, though not into
// the password.
TEST(qzmlibDigestText, StoredFormRoundTrip)
{
    // The cipher key is shared state that other tests change. A path that does not exist selects
    // the built-in key.
    setup_blowfish_from("/nonexistent/.passwd_key");
    uint32_t digest[5];
    EXPECT_EQ(hash_password(digest, "secret", 6), 5);
    EXPECT_EQ(digest[0], 0xe5e9fa1bu);  // SHA-1("secret") = e5e9fa1b...
    char text[33];
    // 32 characters carry 24 bytes, the five words' 20 rounded up to whole Blowfish blocks of 8.
    EXPECT_EQ(digest_to_ascii(text, digest, 5), 32);
    for (const char *p = text; *p; ++p)
        EXPECT_NE(strchr(atab, *p), nullptr);
    uint32_t back[5];
    ASSERT_EQ(ascii_to_digest(back, text), 0);
    EXPECT_EQ(memcmp(back, digest, sizeof digest), 0);

    EXPECT_EQ(ascii_to_digest(back, "short"), -1);

    uint32_t other[5];
    hash_password(other, "secreT", 6);
    char other_text[33];
    digest_to_ascii(other_text, other, 5);
    EXPECT_STRNE(text, other_text);
}

// The digest stays the same throughout, so a different text can only come from a different key.
// The setup returns 1 for a key from the file, 0 for the built-in one and -1 for a refused file.
TEST(qzmlibDigestText, KeyFileReplacesTheBuiltInKey)
{
    std::string dir = temp_dir();
    std::string keyfile = dir + "/.passwd_key";
    uint32_t digest[5];
    hash_password(digest, "pw", 2);
    char builtin_text[33], file_text[33], again[33];

    EXPECT_EQ(setup_blowfish_from(keyfile.c_str()), 0);  // absent
    digest_to_ascii(builtin_text, digest, 5);

    write_file(keyfile, "site key\n");
    chmod(keyfile.c_str(), 0600);
    EXPECT_EQ(setup_blowfish_from(keyfile.c_str()), 1);
    digest_to_ascii(file_text, digest, 5);
    EXPECT_STRNE(builtin_text, file_text);

    write_file(keyfile, "site key");  // the trailing newline is not part of the key
    EXPECT_EQ(setup_blowfish_from(keyfile.c_str()), 1);
    digest_to_ascii(again, digest, 5);
    EXPECT_STREQ(again, file_text);

    write_file(keyfile, "");  // empty: the built-in key holds
    EXPECT_EQ(setup_blowfish_from(keyfile.c_str()), 0);
    digest_to_ascii(again, digest, 5);
    EXPECT_STREQ(again, builtin_text);

    // A link or a directory in its place is refused, and the built-in key set.
    unlink(keyfile.c_str());
    // The path has to be free before the link, and again before the directory, can take its place.
    ASSERT_EQ(symlink("/etc/hostname", keyfile.c_str()), 0);
    EXPECT_EQ(setup_blowfish_from(keyfile.c_str()), -1);
    digest_to_ascii(again, digest, 5);
    EXPECT_STREQ(again, builtin_text);
    unlink(keyfile.c_str());
    mkdir(keyfile.c_str(), 0700);
    EXPECT_EQ(setup_blowfish_from(keyfile.c_str()), -1);
}

// Gives each case its own directory. The table pfile is global and outlives a case, so SetUp marks
// it as unread; otherwise entries of the case before could still be there.
class qzmlibPasswdFile : public testing::Test {
  protected:
    void SetUp() override
    {
        dir = temp_dir();
        path = dir + "/passwd";
        pfile.file_read = 0;  // each case starts from an empty table
    }
    std::string dir, path;
};

TEST_F(qzmlibPasswdFile, LineParsing)
{
    write_file(path,
               "alice:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
               "\n"
               "nameonly\n"
               "bob::BBBB\n"
               "carol BBBB extra ignored\n"
               "averyveryverylongname:xyz\n"
               "dave:" + std::string(40, 'D') + "\n");
    // Seven lines give five entries: the blank line and the one without a second field are left
    // out. The two colons after "bob" count as one separator, and a blank separates as well as a
    // colon.
    ASSERT_EQ(read_password_file(path.c_str(), 0), pwf_ok);
    ASSERT_EQ(pfile.used_entries, 5);
    // The table gets room for the file's seven lines and 1000 more.
    EXPECT_EQ(pfile.max_entries, 7 + 1000);
    EXPECT_STREQ(pfile.entry[0].user, "alice");
    EXPECT_STREQ(pfile.entry[1].user, "bob");
    EXPECT_STREQ(pfile.entry[1].pass, "BBBB");
    EXPECT_STREQ(pfile.entry[2].user, "carol");
    EXPECT_STREQ(pfile.entry[2].pass, "BBBB");
    // A name over 15 characters runs on into the text.
    EXPECT_STREQ(pfile.entry[3].user, "averyveryverylo");
    // The first 15 characters are the name and the remaining "ngname" becomes the text; "xyz" is
    // dropped.
    EXPECT_STREQ(pfile.entry[3].pass, "ngname");
    // Of the 40 characters, 35 are kept.
    EXPECT_EQ(strlen(pfile.entry[4].pass), 35u);
    EXPECT_EQ(find_entry("bob"), 1);
    // Names are compared with case.
    EXPECT_EQ(find_entry("Bob"), -1);
    EXPECT_EQ(find_entry("nameonly"), -1);
}

TEST_F(qzmlibPasswdFile, LongLinesAreReadInPieces)
{
    // 127 characters make one piece; the rest is parsed as a line of its own.
    std::string first = "u1:" + std::string(124, 'x');
    write_file(path, first + "u2:text\n");
    ASSERT_EQ(read_password_file(path.c_str(), 0), pwf_ok);
    // One line in the file, two entries in the table.
    ASSERT_EQ(pfile.used_entries, 2);
    EXPECT_STREQ(pfile.entry[1].user, "u2");
}

TEST_F(qzmlibPasswdFile, RereadsOnlyWhenTheFileChanged)
{
    write_file(path, "a:1\nb:2\n");
    ASSERT_EQ(read_password_file(path.c_str(), 0), pwf_ok);
    ASSERT_EQ(pfile.used_entries, 2);
    // Marks the table in memory: a second read would bring the "a" back.
    pfile.entry[0].user[0] = 'z';  // a second call must not read
    ASSERT_EQ(read_password_file(path.c_str(), 0), pwf_ok);
    EXPECT_STREQ(pfile.entry[0].user, "z");

    // Same size, new modification time: read again.
    write_file(path, "c:3\nd:4\n");
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    // Both contents are 8 bytes long and may be written in the same second, so the time is moved
    // ahead to make the change certain to show.
    times[0].tv_sec += 10;
    times[1] = times[0];
    utimes(path.c_str(), times);
    ASSERT_EQ(read_password_file(path.c_str(), 0), pwf_ok);
    ASSERT_EQ(pfile.used_entries, 2);
    EXPECT_STREQ(pfile.entry[0].user, "c");
    EXPECT_STREQ(pfile.entry[1].user, "d");
}

TEST_F(qzmlibPasswdFile, MissingSymlinkAndCreate)
{
    errno = 0;
    // The second argument says whether a missing file may be created. With 0 it is an open error
    // and errno tells why.
    EXPECT_EQ(read_password_file(path.c_str(), 0), pwf_open);
    EXPECT_EQ(errno, ENOENT);

    int created = password_file_created;
    EXPECT_EQ(read_password_file(path.c_str(), 1), pwf_ok);
    // The counter runs for the whole process, so only the step is compared.
    EXPECT_EQ(password_file_created, created + 1);
    EXPECT_EQ(pfile.used_entries, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds credentials

    write_file(dir + "/real", "x:y\n");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink((dir + "/real").c_str(), link.c_str()), 0);
    // The link is refused although its target is a readable file and creation is allowed.
    EXPECT_EQ(read_password_file(link.c_str(), 1), pwf_symlink);

    // Creation makes the file but not its directory.
    EXPECT_EQ(read_password_file((dir + "/nodir/passwd").c_str(), 1), pwf_create);
}

// The texts stand in the order of the error codes. The %s is still in them: the caller gets a
// format and has to supply the reason.
TEST_F(qzmlibPasswdFile, ErrorTexts)
{
    const char *expected[] = {
        "read_password_file: Success.\n",
        "read_password_file create error: %s\n",
        "read_password_file open error: %s\n",
        "read_password_file calloc() failed: %s\n",
        "read_password_file read failed: %s\n",
        "read_password_file: too many entries\n",
        "Password file is a symbolic link, ignored.\n",
        "Unknown pwd_file_err code\n",
    };
    // The loop includes pwf_maxerr itself, so a new code needs its text added at the matching
    // index in expected.
    for (int i = 0; i <= pwf_maxerr; ++i)
        EXPECT_STREQ(pwd_file_err(i), expected[i]);
    EXPECT_STREQ(pwd_file_err(-1), "Unknown pwd_file_err code\n");
}

// set_echo returns the state from before the call, 1 or 0, which lets a caller restore it later;
// -1 means that the descriptor is no terminal.
TEST(qzmlibPasswd, SetEchoOnATerminalOnly)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(set_echo(slave, 0), 1);  // a new terminal echoes
    EXPECT_EQ(set_echo(slave, 0), 0);
    struct termios t;
    tcgetattr(slave, &t);
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    EXPECT_EQ(set_echo(slave, 1), 0);
    tcgetattr(slave, &t);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    close(master);
    close(slave);
    int fds[2];
    // A pipe has no terminal settings to read.
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(set_echo(fds[0], 0), -1);
    close(fds[0]);
    close(fds[1]);
}

// Newlines stand at 0, 100 and so on up to 39900, which makes 400. The text behind the last one
// has no newline and is not counted.
TEST(qzmlibPasswd, CountLines)
{
    FILE *f = tmpfile();
    std::string s(40000, 'a');
    for (size_t i = 0; i < s.size(); i += 100)
        s[i] = '\n';
    fputs(s.c_str(), f);
    rewind(f);
    EXPECT_EQ(count_lines(f), 400);
    fclose(f);
}

}  // namespace
