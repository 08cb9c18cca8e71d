// Text, number, file and address helpers.
#include "qzmdb/CDB_Utils.h"

#include <netdb.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "qzmdb/CDB_Debug.h"
#include "cdb_log.h"

namespace qzmcdb {

bool vec_has_val(std::string value, std::vector<std::string> sv)
{
    for (const auto &v : sv)
        if (v == value)
            return true;
    return false;
}

void show_vec(std::vector<std::string> vec, std::string pre)
{
    for (const auto &v : vec)
        std::cout << pre << v << "\n";
    std::cout.flush();
}

// Only blanks at the very start are dropped; blanks after a delimiter stay in their field. With
// ':' the text " a::b:" gives {"a", "", "b"}. tokenize_disc_hb_path builds on these rules.
std::vector<std::string> tokenizer(std::string str, char del)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < str.size() && str[i] == ' ')
        i++;
    if (i == str.size())
        return out;
    std::string field;
    for (; i < str.size(); i++) {
        if (str[i] == del) {
            out.push_back(field);
            field.clear();
        } else {
            // The last field has no delimiter after it to push it, so it is pushed when its final
            // character is added. A text that ends in the delimiter never gets here for its last
            // character, which is why no empty field follows.
            field += str[i];
            if (i + 1 == str.size())
                out.push_back(field);
        }
    }
    return out;
}

// The device part may itself contain colons, so the fields are counted from the end and the rest
// is joined again: "/dev/x:1:2:3" gives {"/dev/x:1", "2", "3"}. A path ending in ':' yields one
// field fewer, so "dev:1:" has two and is refused with {}.
std::vector<std::string> tokenize_disc_hb_path(std::string path)
{
    std::vector<std::string> f = tokenizer(path, ':');
    if (f.size() < 3)
        return {};
    std::string dev;
    for (size_t i = 0; i + 2 < f.size(); i++) {
        if (i)
            dev += ":";
        dev += f[i];
    }
    return {dev, f[f.size() - 2], f[f.size() - 1]};
}

std::string stringify_vector(std::vector<std::string> v, std::string sep, size_t max)
{
    std::string out;
    // The default `max` is the largest size_t, so the smaller of the two is then the whole vector.
    size_t n = std::min(max, v.size());
    for (size_t i = 0; i < n; i++) {
        if (i)
            out += sep;
        out += v[i];
    }
    return out;
}

bool check_param(std::string str)
{
    bool quoted = false;
    for (char c : str) {
        // Tested before the quotes are looked at, so a newline is refused inside a quoted part as
        // well.
        if (c == '\n') {
            log_error("check_param()", "new line character not allowed in this string");
            return false;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // strchr also matches the terminating zero of its list, so an embedded zero byte outside
        // quotes is refused like a separator.
        if (!quoted && std::strchr(" ()=,#:", c) != nullptr) {
            log_error("check_param()", "unquoted character detected");
            return false;
        }
    }
    // An unclosed quote is only reported; the string still passes.
    if (quoted)
        log_error("check_param()", "warning: reached end of string within an unclosed quote");
    return true;
}

std::string filter_str(std::string str, char del)
{
    std::string out;
    for (char c : str)
        if (c != del)
            out += c;
    return out;
}

bool found_at(std::string str, size_t pos, char chr)
{
    // The bounds test must come first: it keeps the index from being used past the end.
    return pos < str.size() && str[pos] == chr;
}

std::string get_disc_hb_backoff_str(int start, int multiplier, int max)
{
    return inttostring(start) + "," + inttostring(multiplier) + "," + inttostring(max);
}

std::string get_monitor_str(int pu, int pd)
{
    return inttostring(pu) + "," + inttostring(pd);
}

int get_longest_str_size(std::vector<std::string> v)
{
    size_t m = 0;
    for (const auto &s : v)
        m = std::max(m, s.size());
    return static_cast<int>(m);
}

bool is_valid_int(std::string str, bool allow_negative)
{
    if (str.empty()) {
        log_verbose(CDB_VERBOSE_MED, "is_valid_int(): empty string provided");
        return false;
    }
    // The sign is cut off before parsing, so "-5" is converted as 5. The size test leaves a lone
    // "-" in place, which then fails for lack of digits.
    if (allow_negative && str.size() > 1 && str[0] == '-') {
        log_verbose(CDB_VERBOSE_HIGH, "is_valid_int(): potential negative value detected");
        str.erase(0, 1);
    }
    // strtol sets errno only on failure, so a value left by an earlier call would otherwise be
    // taken for an error of this one.
    errno = 0;
    char *end = nullptr;
    long val = std::strtol(str.c_str(), &end, 10);
    // Copied at once because the logging calls below may change errno.
    int err = errno;
    if (err == ERANGE) {
        if (val == LONG_MAX)
            log_verbose(CDB_VERBOSE_MED, "is_valid_int(): strtol overflow occurred");
        else if (val == LONG_MIN)
            log_verbose(CDB_VERBOSE_MED, "is_valid_int(): strtol underflow occurred");
        else
            log_verbose(CDB_VERBOSE_MED, "is_valid_int(): strtol range error occurred");
        return false;
    }
    if (err == EINVAL) {
        log_verbose(CDB_VERBOSE_MED, "is_valid_int(): string '" + str +
                                         "' contains non-numerical " + "characters");
        return false;
    }
    if (err != 0) {
        log_verbose(CDB_VERBOSE_MED, "is_valid_int(): error processing string '" + str +
                                         "' - " + std::strerror(err));
        return false;
    }
    // A C library need not set EINVAL when it finds no digits, so an end pointer that has not
    // moved is the dependable sign of it.
    if (end == str.c_str()) {
        log_verbose(CDB_VERBOSE_MED, "is_valid_int(): No digits were found");
        return false;
    }
    log_verbose(CDB_VERBOSE_MED, "is_valid_int(): strtol() returned " + std::to_string(val));
    // strtol stops at the first character it cannot use: for "12ab" `end` points at "ab" and the
    // text is refused.
    if (*end != '\0') {
        log_verbose(CDB_VERBOSE_MED,
                    std::string("is_valid_int(): Additional non-numerical characters after number: ") + end);
        return false;
    }
    return true;
}

// Stricter than is_valid_int, since the characters are checked before any conversion and a leading
// blank is refused too. *value is written only on success, so a caller's default survives a
// failure.
bool whole_decimal(const std::string &word, long long *value)
{
    // Index of the first character that must be a digit: 1 for "-5", 0 for "5". A lone "-" keeps 0
    // and so fails the digit test, while the size test catches the empty word.
    size_t digits = word.size() > 1 && word[0] == '-' ? 1 : 0;
    if (word.size() == digits || word.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    errno = 0;
    long long n = std::strtoll(word.c_str(), nullptr, 10);
    // The word is known to be all digits here, so what remains to fail is a value beyond a long
    // long.
    if (errno != 0)
        return false;
    *value = n;
    return true;
}

std::string lowerStr(std::string s)
{
    // The cast matters: tolower is undefined for negative values, which a plain char holds for
    // bytes above 127 where char is signed.
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upperStr(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int print_pid_process(int)
{
    return -1;
}

std::string timestr(time_t tin)
{
    time_t t = tin ? tin : std::time(nullptr);
    struct tm tmv;
    char buf[1000];
    if (localtime_r(&t, &tmv) == nullptr)
        return "";
    size_t n = std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S %Z", &tmv);
    return std::string(buf, n);
}

std::string inttostring(int val)
{
    return std::to_string(val);
}

// Reads a leading number and ignores what follows, so "12abc" gives 12. As -1 is also a valid
// number, only the status in *res tells "-1" from a failure.
int strtoint(std::string str, int *res)
{
    std::istringstream in(str);
    int v = 0;
    int st = 0;
    // A number too large for an int fails here as well; the limit value the stream stores in `v`
    // is then overwritten with -1.
    if (!(in >> v)) {
        st = CDB_STRTOINTFAIL;
        v = -1;
    }
    if (res)
        *res = st;
    return v;
}

long strtolint(std::string str, int *res)
{
    std::istringstream in(str);
    long v = 0;
    int st = 0;
    if (!(in >> v)) {
        st = CDB_STRTOINTFAIL;
        v = -1;
    }
    if (res)
        *res = st;
    return v;
}

// stat follows links: a link to nothing counts as missing, and a directory counts as existing.
bool file_exists(const std::string &name)
{
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

int make_temp_beside(const std::string &target, std::string *tmpPath)
{
    std::string::size_type slash = target.rfind('/');
    // The temporary file must share the target's folder so that a later rename stays within one
    // file system. "/etc/a.db" leads to "/etc/.a.db.XXXXXX", and a bare "a.db" to
    // "./.a.db.XXXXXX".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";
    // mkostemp writes the chosen name over the X's in place, hence the writable buffer and the
    // copy to *tmpPath only afterwards. The caller owns the descriptor and the file.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (tmpPath)
        *tmpPath = tmp;
    return fd;
}

int replace_file_text(const std::string &target, const std::string &text, unsigned mode, bool *made)
{
    std::string tmp;
    int fd = make_temp_beside(target, &tmp);
    if (made)
        *made = fd >= 0;
    if (fd < 0)
        return errno != 0 ? errno : EIO;
    // The umask can be read only by setting it, so it is put back at once. The file was made with
    // mode 0600 and fchmod ignores the umask, so the mask is applied by hand: 0666 with a umask of
    // 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, mode & ~mask & 07777);
    // Holds the first failure; each later step runs or reports only while it is still 0.
    int err = 0;
    // write may take only part of the text, so the loop goes on from `done`. An interrupted call
    // is repeated, and a write of zero bytes, which sets no errno, becomes EIO instead of looping
    // forever.
    for (std::size_t done = 0; done < text.size() && err == 0;) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    // The data must reach the disc before the rename; otherwise a crash could leave the target's
    // name on a file whose content was never stored.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    // The descriptor is closed even after a failure, but its own error does not replace an earlier
    // one.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0)
        ::unlink(tmp.c_str());
    return err;
}

int get_path_type(std::string path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        log_error("get_path_type()", "Failed to stat the path '" + path + "'");
        return UNKNOWNTYPE;
    }
    if (S_ISREG(st.st_mode)) {
        log_verbose(CDB_VERBOSE_LOW, "Path '" + path + "' is a file");
        return FILETYPE;
    }
    if (S_ISDIR(st.st_mode)) {
        log_verbose(CDB_VERBOSE_LOW, "Path '" + path + "' is a directory");
        return DIRTYPE;
    }
    log_error("get_path_type()", "Path '" + path + "' is an unknown type");
    return UNKNOWNTYPE;
}

int touch_file(std::string filename)
{
    struct stat st;
    if (::stat(filename.c_str(), &st) != 0) {
        log_error("touch_file()", "Failed to stat() file");
        return CDB_FILE_TOUCH;
    }
    struct utimbuf tb;
    // utime sets both times together, so the access time is passed back to keep it, in whole
    // seconds.
    tb.actime = st.st_atime;
    tb.modtime = std::time(nullptr);
    if (::utime(filename.c_str(), &tb) != 0) {
        log_error("touch_file()", "Failed to update modification time for " + filename);
        return CDB_FILE_TOUCH;
    }
    return CDB_OK;
}

std::string strip_addr(std::string addrStr, bool machine_mode)
{
    return filter_str(addrStr, machine_mode ? '%' : '"');
}

std::string process_addr(std::string addrStr, bool machine_mode, bool single_process)
{
    if (addrStr.empty())
        return addrStr;
    // Removes marks from an earlier pass, so that an address already written as a name is not
    // marked twice.
    if (single_process)
        addrStr = strip_addr(addrStr, machine_mode);
    bool hostname = false;
    if (addrStr.size() > 1 && addrStr[0] == '@') {
        addrStr.erase(0, 1);
        hostname = true;
    }
    if (!hostname) {
        int version = -1;
        validate_ipaddr_version(addrStr, &version);
        if (version == 4 || version == 6)
            return addrStr;
    }
    if (machine_mode)
        return "%" + addrStr;
    return "\"" + addrStr + "\"";
}

int validate_ipaddr_version(std::string ipaddr, int *version)
{
    log_verbose(CDB_VERBOSE_MED, "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=");
    log_verbose(CDB_VERBOSE_MED, "Attempting to validate the IP family of IP address " + ipaddr);
    log_verbose(CDB_VERBOSE_HIGH, "[" + ipaddr + "] Calling getaddrinfo() with AI_NUMERICHOST flag");
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Makes getaddrinfo only parse the text: no name lookup takes place, and a host name fails
    // instead of being resolved.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *res = nullptr;
    int v = -1;
    int rc;
    int gai = ::getaddrinfo(ipaddr.c_str(), nullptr, &hints, &res);
    if (gai != 0) {
        log_verbose(CDB_VERBOSE_MED, "[" + ipaddr + "] invalid IP address - could be a hostname");
        log_verbose(CDB_VERBOSE_HIGH, "[" + ipaddr + "] Response from getaddrinfo(): " + gai_strerror(gai));
        rc = CDB_GETADDRINFO;
    } else {
        int fam = res->ai_family;
        ::freeaddrinfo(res);
        if (fam == AF_INET) {
            v = 4;
            log_verbose(CDB_VERBOSE_MED, "[" + ipaddr + "] address family: IPv4");
            rc = CDB_OK;
        } else if (fam == AF_INET6) {
            v = 6;
            log_verbose(CDB_VERBOSE_MED, "[" + ipaddr + "] address family: IPv6");
            rc = CDB_OK;
        } else {
            log_verbose(CDB_VERBOSE_LOW, ipaddr + " is an is unknown address format " + std::to_string(fam));
            rc = CDB_ADDRFAMILY;
        }
    }
    if (version)
        *version = v;
    else
        log_verbose(CDB_VERBOSE_MED, "NULL passed to version pointer - discarding address version");
    return rc;
}

std::string replace_substr(std::string str, std::string findStr, std::string substr)
{
    // An empty search text is found at every position, so the loop below would not end.
    if (findStr.empty())
        return str;
    size_t pos = 0;
    while ((pos = str.find(findStr, pos)) != std::string::npos) {
        str.replace(pos, findStr.size(), substr);
        // Steps over the inserted text. Replacing "a" with "aa" in "aa" gives "aaaa"; searching
        // from the old position would match the new text again and again.
        pos += substr.size();
    }
    return str;
}

bool is_alnumscore_string(const std::string &str)
{
    for (char c : str)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// For "add node x" and position 4 the result is "node"; a position that is itself on a blank gives
// "".
std::string substr_word(std::string str, size_t pos)
{
    if (pos >= str.size())
        return "";
    size_t b = str.find(' ', pos);
    if (b == std::string::npos)
        return str.substr(pos);
    return str.substr(pos, b - pos);
}

}  // namespace qzmcdb
