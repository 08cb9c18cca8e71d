// Credentials and the authentication line.
#include "qzmapi/auth.h"
#include "qzmapi/debug.h"
#include "qzmapi/sha1.h"
#include "qzmapi/utils.h"

#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace qzm5 {

// Turns a user name plus a password, ready-made digest or stored admin record into a two-element
// vector, then authenticates a request with it: SHA-1 over four salt bytes, the request, the user
// and the digest gives the hex code that follows the user name on the line. Password digests are
// 20 raw bytes, not text. The admin digest takes a longer path: the password file entry is
// decoded, deciphered with Blowfish, written as 40 hex digits and packed back into bytes. The
// vector from genObject has the order generateAuthline expects, name first and digest second.
const char *const QZM_ADMIN_USER = "_qzmadmin";
static const char *const PASSWD_PATH = QZM_PASSWD_FILE;

// Shared by all Auth objects and set after a successful read of the password file, so the file is
// read once and a failed read is tried again on the next call.
bool Auth::loaded = false;

Auth::Auth() { qzmUtils::printClassMsg("Auth", false); }

// A supplied digest wins over a password, and with neither the user is prompted. The stored admin
// digest is used only if both are empty; the admin name with a password is hashed like any other
// user.
std::vector<std::string> Auth::genObject(const std::string &user, const std::string &pass, const std::string &digest)
{
    std::vector<std::string> result{"-", "-"};
    if (user == QZM_ADMIN_USER && pass.empty() && digest.empty()) {
        result[0] = user;
        result[1] = getAdminDigest();
        return result;
    }
    std::string name = user;
    if (name.empty()) {
        std::cout << "Username: " << std::flush;
        std::cin >> name;
        // A failed extraction, such as end of input, gives an empty name rather than stopping the
        // build.
        if (!std::cin)
            name.clear();
    }
    std::string d;
    if (!digest.empty())
        d = digest;
    else if (pass.empty())
        d = getPwdDigest(getUserPass("Please enter password: \n"));
    else
        d = getPwdDigest(pass);
    result[0] = name;
    result[1] = d;
    return result;
}

std::string Auth::getPwdDigest(const std::string &pass)
{
    SHA1 sha;
    unsigned words[5];
    sha << pass.c_str();
    if (!sha.Result(words)) {
        std::ostringstream s;
        s << "could not compute message digest" << std::endl;
        qzmDebug.error("Auth::getPwdDigest()", s);
        Debug::setError(QZM_AUTH_DIGEST);
        return "-";
    }
    std::string r = msgDigest(words);
    // The bytes are already copied into r, so the working copy of the digest can be cleared.
    memset(words, 0, sizeof words);
    return r;
}

std::string Auth::msgHexDigest(const unsigned *d)
{
    // Five groups of eight digits plus a terminator. Each snprintf writes nine characters, and the
    // next group overwrites the previous terminator; %08X keeps leading zeros, so 0x1F becomes
    // 0000001F.
    char buf[41];
    for (int i = 0; i < 5; i++)
        snprintf(buf + 8 * i, 9, "%08X", d[i]);
    return std::string(buf, 40);
}

std::string Auth::msgDigest(const unsigned *d)
{
    std::string r;
    // Shifting from the high byte down makes the result independent of the machine's byte order:
    // 0x01020304 gives 01 02 03 04.
    for (int i = 0; i < 5; i++)
        for (int shift = 24; shift >= 0; shift -= 8)
            r.push_back(static_cast<char>((d[i] >> shift) & 0xFF));
    return r;
}

// The caller must pass room for six words and zero them first: pairs are written up to digest[5],
// and words with no decoded input are left untouched.
void Auth::asciiToDigest(const std::string &ascii, unsigned *digest)
{
    unsigned char bytes[24];
    memset(bytes, 0, sizeof bytes);
    int n = antob(bytes, static_cast<int>(sizeof bytes), ascii.c_str());
    // A text too long for 24 bytes keeps what fitted.
    if (n < 0 || n > 24)
        n = 24;
    // Whole words only; one to three leftover bytes are dropped. An odd count is still deciphered
    // as a pair, because w is zero-filled: five words use w[4] with w[5] as 0.
    int words = n / 4;
    unsigned w[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < words; i++)
        w[i] = (static_cast<unsigned>(bytes[4 * i]) << 24) | (static_cast<unsigned>(bytes[4 * i + 1]) << 16) |
               (static_cast<unsigned>(bytes[4 * i + 2]) << 8) | bytes[4 * i + 3];
    setup_blowfish(0);
    for (int i = 0; i < words; i += 2) {
        uint32_t l = w[i], r = w[i + 1];
        Blowfish_decipher(&l, &r);
        digest[i] = l;
        digest[i + 1] = r;
    }
    memset(bytes, 0, sizeof bytes);
    memset(w, 0, sizeof w);
}

std::string Auth::getAdminHash(const std::string &user)
{
    if (!loaded) {
        int rc = read_password_file(nullptr, 0);
        if (rc != pwf_ok) {
            // Saved at once, since building the message below may change errno.
            int e = errno;
            std::ostringstream s;
            s << "Failed to read password file " << PASSWD_PATH << " - " << strerror(e) << std::endl;
            qzmDebug.error("Auth::getAdminHash()", s);
            return "-";
        }
        loaded = true;
    }
    long idx = find_entry(user.c_str());
    if (idx < 0)
        return std::to_string(idx);
    unsigned words[6] = {0, 0, 0, 0, 0, 0};
    asciiToDigest(pfile.entry[idx].pass, words);
    char buf[41];
    // Five of the six deciphered words form the SHA-1 digest; the sixth only completes the last
    // Blowfish block.
    for (int i = 0; i < 5; i++)
        snprintf(buf + 8 * i, 9, "%08x", words[i]);
    memset(words, 0, sizeof words);
    return std::string(buf, 40);
}

std::string Auth::getAdminDigest() { return getBin(getAdminHash(QZM_ADMIN_USER)); }

std::string Auth::generateAuthline(const std::vector<std::string> &authvec, const std::string &salt,
                                   const std::string &request)
{
    // One or two elements are accepted; with one, the digest counts as empty.
    if (authvec.empty() || authvec.size() >= 3) {
        std::ostringstream s;
        s << "invalid auth vector passed" << std::endl;
        qzmDebug.error("Auth::generateAuthline()", s);
        Debug::setError(QZM_AUTH_INVALID);
        return "";
    }
    const std::string &user = authvec[0];
    std::string digest = authvec.size() == 2 ? authvec[1] : std::string();
    // The code is hashed in full from a string of its own size, so a long
    // request (a log message) can never overrun a fixed area.
    std::string code = salt.substr(0, 4);
    // A short salt is filled with NUL bytes so that the request starts at offset 4: "ab" becomes
    // a, b, 0, 0.
    if (code.size() < 4)
        code.append(4 - code.size(), '\0');
    code += request;
    code += user;
    code += digest;
    if (Debug::getDebugLevel() >= 2) {
        std::ostringstream s;
        s << "Auth::generateAuthline(): Authentication username: " << user << std::endl;
        qzmDebug.write(s);
    }
    if (Debug::getDebugLevel() >= 3) {
        std::ostringstream s;
        s << "Auth::generateAuthline(): " << "Auth Code Length = " << code.size() << std::endl;
        qzmDebug.write(s);
    }
    SHA1 sha;
    unsigned words[5];
    sha.Input(code.data(), static_cast<unsigned>(code.size()));
    // The buffer holds the digest, so it is overwritten once the hash has taken it in.
    std::fill(code.begin(), code.end(), '\0');
    if (!sha.Result(words)) {
        std::ostringstream s;
        s << "error: could not compute message digest" << std::endl;
        qzmDebug.error("Auth::generateAuthline()", s);
        Debug::setError(QZM_AUTH_GENDIGEST);
        return "";
    }
    return user + " " + msgHexDigest(words);
}

std::string Auth::getUserPass(const std::string &prompt)
{
    struct termios saved, quiet;
    bool restore = false;
    // If standard input is not a terminal this fails, and the word is read with the settings
    // untouched. Echo is put back below only if it was really switched off here.
    if (tcgetattr(0, &saved) == 0) {
        quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = tcsetattr(0, TCSANOW, &quiet) == 0;
    }
    std::cout << prompt << std::flush;
    std::string word;
    std::cin >> word;
    if (!std::cin)
        word.clear();
    if (restore)
        tcsetattr(0, TCSANOW, &saved);
    return word;
}

// One hex number as stream extraction reads it: an optional sign, then hex
// digits up to the first other character.
static unsigned char hex_pair_byte(const std::string &pair)
{
    size_t i = 0;
    bool neg = false;
    if (i < pair.size() && (pair[i] == '+' || pair[i] == '-')) {
        neg = pair[i] == '-';
        i++;
    }
    long v = 0;
    bool any = false;
    for (; i < pair.size(); i++) {
        char c = pair[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16 + d;
        any = true;
    }
    if (!any)
        return 0;
    if (neg)
        v = -v;
    // The low eight bits are kept, so "-1" gives 0xFF, "4z" gives 4 and "zz" gives 0.
    return static_cast<unsigned char>(v & 0xFF);
}

std::string Auth::getBin(const std::string &str)
{
    std::string out;
    // An odd last digit forms a byte by itself: "abc" gives 0xAB and 0x0C.
    for (size_t i = 0; i < str.size(); i += 2)
        out.push_back(static_cast<char>(hex_pair_byte(str.substr(i, 2))));
    return out;
}

std::string Auth::intToBin(unsigned long n)
{
    // The loop below would give an empty string for zero. For 6 it puts 0, 1 and 1 in front in
    // turn, giving "110".
    if (n == 0)
        return "0";
    std::string r;
    while (n) {
        r.insert(r.begin(), static_cast<char>('0' + (n & 1)));
        n >>= 1;
    }
    return r;
}

} // namespace qzm5
