// The built-in administrator's digest, read from the local password file
// through the utility library's password unit.
#include "fake_daemon.h"

#include "qzmapi/auth.h"
#include "qzmapi/debug.h"

#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"

#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace qzm5;

namespace {

// A password-file line as the password tool writes it.
std::string entry(const std::string &user, const std::string &password)
{
    uint32_t words[6];
    hash_password(words, password.c_str(), static_cast<int>(password.size()));
    words[5] = passwd_fill_word;
    setup_blowfish(0);
    char text[33];
    digest_to_ascii(text, words, 6);
    return user + ":" + text + "\n";
}

class PasswordFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fake::private_install_root())
            GTEST_SKIP() << "needs private mount and network namespaces (root)";
        unlink(QZM_PASSWD_FILE);
        Auth::loaded = false;
    }
    void write_file(const std::string &text)
    {
        std::ofstream(QZM_PASSWD_FILE) << text;
        // A rewrite within the same second must still be read again.
        struct timespec t[2] = {{0, UTIME_NOW}, {static_cast<time_t>(++stamp), 0}};
        utimensat(AT_FDCWD, QZM_PASSWD_FILE, t, 0);
    }
    long stamp = 1000000;
};

using qzmapiPasswordFile = PasswordFileTest;

} // namespace

TEST_F(qzmapiPasswordFile, AdministratorDigestWithoutPrompt)
{
    write_file(entry("operator", "other") + entry("_qzmadmin", "secret"));
    EXPECT_EQ(qzmAuth.getAdminHash("_qzmadmin"), "e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4");
    EXPECT_TRUE(Auth::loaded);
    std::vector<std::string> v = qzmAuth.genObject("_qzmadmin", "", "");
    EXPECT_EQ(v, (std::vector<std::string>{"_qzmadmin", qzmAuth.getPwdDigest("secret")}));
    // With a password given it is hashed instead of read.
    EXPECT_EQ(qzmAuth.genObject("_qzmadmin", "typed", "")[1], qzmAuth.getPwdDigest("typed"));
    EXPECT_EQ(qzmAuth.getBin(qzmAuth.getAdminHash("operator")), qzmAuth.getPwdDigest("other"));
}

TEST_F(qzmapiPasswordFile, MissingEntryOrFileGivesDigestsThatMatchNothing)
{
    // No file: "-", retried at the next call; the vector holds one 0 byte.
    EXPECT_EQ(qzmAuth.getAdminHash("_qzmadmin"), "-");
    EXPECT_FALSE(Auth::loaded);
    EXPECT_EQ(qzmAuth.getAdminDigest(), std::string(1, '\0'));
    write_file(entry("operator", "other"));
    EXPECT_EQ(qzmAuth.getAdminHash("_qzmadmin"), "-1");
    EXPECT_TRUE(Auth::loaded);
    EXPECT_EQ(qzmAuth.getAdminDigest(), std::string(1, '\xff'));
    EXPECT_EQ(qzmAuth.getAdminHash("Operator"), "-1");
}

TEST_F(qzmapiPasswordFile, StoredTextDecodesToSixWords)
{
    std::string line = entry("u", "secret");
    unsigned words[6] = {0, 0, 0, 0, 0, 0};
    qzmAuth.asciiToDigest(line.substr(2, 32), words);
    EXPECT_EQ(words[0], 0xe5e9fa1bu);
    EXPECT_EQ(words[4], 0x663f05f4u);
    EXPECT_EQ(words[5], passwd_fill_word);
}

TEST_F(qzmapiPasswordFile, ApiLogInItsPlace)
{
    {
        Debug log;
        Debug::debuglvl = 1;
        std::ostringstream s;
        s << "hello\n";
        log.write(s);
    }
    struct stat st;
    ASSERT_EQ(stat(QZMAPI_LOG_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0027, 0u) << std::oct << st.st_mode; // no group write, nothing for others
    std::ifstream f(QZMAPI_LOG_PATH);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("] hello\n"), std::string::npos);
}

namespace {

std::string to_hex(const std::string &bytes, const char *fmt)
{
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, fmt, c);
        out += b;
    }
    return out;
}

} // namespace

TEST_F(qzmapiPasswordFile, SecretsNeverReachTheLogEvenAtLevelThree)
{
    // The writer is copied into the private install root first: the build
    // tree may itself lie under /tmp, which is hidden next.
    const std::string writer = "/opt/VNQ/QZM-5/bin/qzmapi_log_writer";
    ASSERT_EQ(std::system(("mkdir -p /opt/VNQ/QZM-5/bin && cp '" QZMAPI_LOG_WRITER "' " + writer).c_str()), 0);
    // Markers of our own: a tmpfs over /tmp in this process's mount namespace.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0);
    std::ofstream("/tmp/qzmapi-debug-on-high") << "";
    unlink(QZMAPI_LOG_PATH);
    pid_t pid = fork();
    if (pid == 0) {
        execl(writer.c_str(), writer.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);

    std::ifstream f(QZMAPI_LOG_PATH);
    std::stringstream s;
    s << f.rdbuf();
    std::string log = s.str();
    // The log was written at level 3: the salt and the request lines are there.
    EXPECT_NE(log.find("Auth Code Length = "), std::string::npos);
    EXPECT_NE(log.find("0a1b2c3d"), std::string::npos);
    EXPECT_NE(log.find("@LN qzmapi/QZMActions_"), std::string::npos);
    EXPECT_NE(log.find("op ****"), std::string::npos);
    // But none of the authentication lines, the password digest or the password.
    std::string digest = qzmAuth.getPwdDigest("secret");
    for (const std::string &secret :
         {to_hex(digest, "%02x"), to_hex(digest, "%02X"), digest, std::string("secret")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    for (const char *request : {"H 0", "Y 0 1 hello"}) {
        std::string line = qzmAuth.generateAuthline({"op", digest}, qzmAuth.getBin("0a1b2c3d"), request);
        EXPECT_EQ(log.find(line.substr(3)), std::string::npos) << request;
    }
    umount2("/tmp", MNT_DETACH);
}
