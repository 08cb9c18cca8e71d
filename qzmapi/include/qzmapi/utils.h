// Text and number helpers shared by the API classes and the command-line
// client. Stateless.
#pragma once

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace qzmUtils {

// True when stat() succeeds on name, whatever its type.
bool fileExists(const std::string &name);
// A new NUL-terminated copy of str; the caller releases it with delete[].
char *stringToChar(const std::string &str);
// Local time of tin (now when 0) as "%a %Y-%m-%d %H:%M:%S %Z".
std::string getTimeStr(time_t tin);
// input padded with blanks to minSize (on the right when alignLeft); never cut.
std::string formatStr(const std::string &input, int minSize, bool alignLeft);
std::string formatInt(int input, int minSize, bool alignLeft);
// Appends the tokens of str to tok; every character of del separates tokens;
// a double-quoted group holding a delimiter is one token, quotes included.
void tokenizer(const std::string &str, std::vector<std::string> &tok, const std::string &del);
// The non-empty lines of str, newlines dropped.
std::vector<std::string> newlineDel(const std::string &str);
// A decimal int as stream extraction reads it; -1 when none can be read or
// it does not fit (logged at debug level 1 and above).
int stringToInt(const std::string &str);
// Decimal text of num, zero-filled on the left to padding characters.
std::string intToString(int num, unsigned padding);
// intToString(num, 0) as a new array; the caller releases it with delete[].
char *intToChar(int num);
// Level-3 trace of the creation (or destruction) of an API object.
void printClassMsg(std::string name, bool destruct);
bool isNotDigit(char c);
std::string lowerStr(const std::string &s);
bool vectorHasValue(const std::string &value, const std::vector<std::string> &v);

// The elements joined with ", ", for trace lines.
template <typename T> std::string vectostr(const std::vector<T> &v)
{
    std::ostringstream os;
    for (size_t i = 0; i < v.size(); i++) {
        if (i > 0)
            os << ", ";
        os << v[i];
    }
    return os.str();
}

} // namespace qzmUtils
