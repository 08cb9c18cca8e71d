// Text and number helpers of the client API.
#include "qzmapi/utils.h"
#include "qzmapi/debug.h"

#include <cctype>
#include <cstring>
#include <iomanip>
#include <sys/stat.h>

namespace qzmUtils {

bool fileExists(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

char *stringToChar(const std::string &str)
{
    char *p = new char[str.size() + 1];
    memcpy(p, str.data(), str.size());
    p[str.size()] = '\0';
    return p;
}

std::string getTimeStr(time_t tin)
{
    time_t t = tin == 0 ? time(nullptr) : tin;
    struct tm tmv;
    char buf[1000];
    if (localtime_r(&t, &tmv) == nullptr)
        return "";
    size_t n = strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S %Z", &tmv);
    return std::string(buf, n);
}

std::string formatStr(const std::string &input, int minSize, bool alignLeft)
{
    if (minSize <= 0 || input.size() >= static_cast<size_t>(minSize))
        return input;
    std::string fill(static_cast<size_t>(minSize) - input.size(), ' ');
    return alignLeft ? input + fill : fill + input;
}

std::string formatInt(int input, int minSize, bool alignLeft)
{
    return formatStr(std::to_string(input), minSize, alignLeft);
}

// One pass over text with a table of the delimiter bytes, handing each
// token (start, length) to emit: a reply may be megabytes long, and a search
// of the delimiter set per byte or of the closing quote per token would
// multiply the work.
template <typename Emit>
static void split_tokens(const std::string &str, const bool (&is_del)[256], Emit emit)
{
    const char *text = str.data();
    const size_t size = str.size();
    auto skip_delims = [&](size_t i) {
        while (i < size && is_del[static_cast<unsigned char>(text[i])])
            ++i;
        return i;
    };
    size_t tokStart = skip_delims(0);
    while (tokStart < size) {
        size_t delPos = tokStart;
        while (delPos < size && !is_del[static_cast<unsigned char>(text[delPos])])
            ++delPos;
        // Only a token that begins with a quote and has a delimiter after its
        // start can be a quoted group running past that delimiter.
        if (text[tokStart] == '"' && delPos < size) {
            const void *q = std::memchr(text + tokStart + 1, '"', size - tokStart - 1);
            if (q == nullptr) {
                // An unclosed quote with a delimiter after it: the rest of
                // the text is one token, so the split ends.
                emit(tokStart, size - tokStart);
                return;
            }
            size_t closing = static_cast<size_t>(static_cast<const char *>(q) - text);
            if (closing >= delPos) {
                emit(tokStart, closing - tokStart + 1);
                tokStart = skip_delims(closing + 1);
                continue;
            }
        }
        emit(tokStart, delPos - tokStart);
        tokStart = skip_delims(delPos);
    }
}

void tokenizer(const std::string &str, std::vector<std::string> &tok, const std::string &del)
{
    bool is_del[256] = {};
    for (unsigned char c : del)
        is_del[c] = true;
    // Counted first, so the vector is sized once rather than regrown (and
    // every token moved) a score of times on a long reply.
    size_t count = 0;
    split_tokens(str, is_del, [&](size_t, size_t) { ++count; });
    tok.reserve(tok.size() + count);
    split_tokens(str, is_del, [&](size_t start, size_t length) { tok.emplace_back(str, start, length); });
}

std::vector<std::string> newlineDel(const std::string &str)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= str.size()) {
        size_t nl = str.find('\n', start);
        std::string line = str.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty())
            lines.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

int stringToInt(const std::string &str)
{
    std::istringstream is(str);
    int v;
    if (is >> v)
        return v;
    if (qzm5::qzmDebug.getDebugLevel() >= 1) {
        std::ostringstream s;
        s << "cannot parse integer " << str << std::endl;
        qzm5::qzmDebug.error("strToInt()", s);
    }
    return -1;
}

std::string intToString(int num, unsigned padding)
{
    std::ostringstream os;
    if (padding > 0)
        os << std::setw(static_cast<int>(padding)) << std::setfill('0');
    os << num;
    return os.str();
}

char *intToChar(int num) { return stringToChar(intToString(num, 0)); }

void printClassMsg(std::string name, bool destruct)
{
    if (!name.empty() && name[0] == '~')
        name.erase(0, 1);
    if (qzm5::Debug::getDebugLevel() != 3)
        return;
    std::ostringstream s;
    s << "printClassMsg(): " << (destruct ? "Destroying " : "Creating ") << name << " Class" << std::endl;
    qzm5::qzmDebug.write(s);
}

bool isNotDigit(char c) { return !(c >= '0' && c <= '9'); }

std::string lowerStr(const std::string &s)
{
    std::string r = s;
    for (auto &c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

bool vectorHasValue(const std::string &value, const std::vector<std::string> &v)
{
    for (const auto &e : v)
        if (e == value)
            return true;
    return false;
}

} // namespace qzmUtils
