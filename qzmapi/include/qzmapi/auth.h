// Credentials of the API and the authentication line of a request.
//
// An authentication vector (authvec) is {user name, 20-byte SHA-1 digest of
// the password}. The line sent with a request is the user name, a blank and
// 40 upper-case hex digits of SHA-1(salt[4] + request + user + digest). The
// line, the digest and the password never reach the API log.
#pragma once

#include <string>
#include <vector>

namespace qzm5 {

// The built-in administrator, whose digest is read from the local password file.
extern const char *const QZM_ADMIN_USER;

class Auth {
public:
    Auth();
    // Always two entries; "-" stands in an entry not filled. May prompt at the
    // terminal for a missing user or password.
    std::vector<std::string> genObject(const std::string &user, const std::string &pass, const std::string &digest);
    // SHA-1 of pass (up to its first NUL) as 20 raw bytes; "-" with last error 1 on failure.
    std::string getPwdDigest(const std::string &pass);
    // Five words as 40 upper-case hex digits, first word first.
    std::string msgHexDigest(const unsigned *msgDigest);
    // Five words as 20 raw bytes, each most significant byte first.
    std::string msgDigest(const unsigned *msgDigest);
    // Decodes a stored password-file text into digest words; digest must hold six words.
    void asciiToDigest(const std::string &ascii, unsigned *digest);
    // Stored digest of user as 40 lower-case hex digits; "-" when the
    // password file cannot be read, "-1" when the user is not in it.
    std::string getAdminHash(const std::string &user);
    // getBin of getAdminHash of the built-in administrator.
    std::string getAdminDigest();
    // "user HEX40"; empty on failure (last error 3 for a bad vector, 2 when
    // the digest cannot be finished). salt holds 4 raw bytes.
    std::string generateAuthline(const std::vector<std::string> &authvec, const std::string &salt,
                                 const std::string &request);
    // Reads one blank-delimited word from standard input with echo off.
    std::string getUserPass(const std::string &prompt);
    // Hex text to raw bytes, two characters per byte (a last single one alone).
    std::string getBin(const std::string &str);
    // n in base 2, most significant digit first; "0" for 0.
    std::string intToBin(unsigned long n);

    static bool loaded; // the password file has been read in this process
};

extern Auth qzmAuth;

} // namespace qzm5
