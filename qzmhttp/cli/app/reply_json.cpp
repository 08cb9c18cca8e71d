// Reply decoding and printing. The printed form is what operators and their
// scripts read, so it is fixed byte for byte: envelope members in one
// order, nested keys sorted, numbers in their shortest form, and the
// characters a web page could mistake for markup escaped.
#include "reply_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vnqli {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts none (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8_length(const std::string &s, size_t i, uint32_t *cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    // The index is checked against the end of the text, so a sequence cut off by the end counts as
    // invalid and is not read past.
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 could only start overlong forms, so leaving them out makes a value
    // check needless here. C3 A9 gives 3 shifted left by 6, plus 29 hex, which is U+00E9.
    if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
        *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
        uint32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, an
        // overlong form, and ED A0 80 to D800, a surrogate. Both are refused.
        if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))
            return 0;
        *cp = v;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        uint32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                     (b(i + 3) & 0x3Fu);
        // The same check for four bytes: F4 90 80 80 has a permitted lead byte but decodes to
        // 110000 hex, just past the last code point.
        if (v < 0x10000 || v > 0x10FFFF)
            return 0;
        *cp = v;
        return 4;
    }
    return 0;
}

const char kReplacement[] = "\xEF\xBF\xBD";

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of a \uXXXX escape at s[i] (the backslash), or -1.
long u_escape(const std::string &s, size_t i)
{
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u')
        return -1;
    long v = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
        int h = hex_value(s[k]);
        if (h < 0)
            return -1;
        v = v * 16 + h;
    }
    return v;
}

// Folds only the letters A to Z, by adding 32 as from 65 to 97. All other bytes, including those
// of non-ASCII text, must be equal.
bool ascii_equal_fold(const std::string &a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The field a member fills: the one whose key equals the member's name,
// else the one whose key equals it ignoring case; -1 for none.
int match_field(const std::string &name, const char *const *keys, int count)
{
    // Two full passes, so that an exact match late in the table wins over a case-insensitive one
    // early in it. "ErrorMsg" fails the first pass and finds "errorMsg" in the second.
    for (int i = 0; i < count; i++)
        if (name == keys[i])
            return i;
    for (int i = 0; i < count; i++)
        if (ascii_equal_fold(name, keys[i]))
            return i;
    return -1;
}

std::string type_name(const json &v)
{
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return "a boolean";
    default: return "a number";
    }
}

// A number is shown by its value and anything else by its kind, so a timeout of -5 reads: cannot
// read reply member "timeout" (-5) as an unsigned integer.
std::string member_error(const std::string &name, const json &v, const char *wanted)
{
    std::string text = v.is_number() ? v.dump() : type_name(v);
    return "cannot read reply member \"" + name + "\" (" + text + ") as " + wanted;
}

// A null succeeds and leaves *out as it was, and the three readers below do the same, so a null
// member keeps its field's earlier value. Negative numbers and fractions are refused: the parser
// does not store -5 or 1.5 as unsigned.
bool read_u64(const std::string &name, const json &v, uint64_t *out, std::string *error)
{
    if (v.is_null())
        return true;
    if (!v.is_number_unsigned()) {
        *error = member_error(name, v, "an unsigned integer");
        return false;
    }
    *out = v.get<uint64_t>();
    return true;
}

// Takes any kind of JSON number, so an execution time sent as the integer 2 is accepted like 2.0.
bool read_double(const std::string &name, const json &v, double *out, std::string *error)
{
    if (v.is_null())
        return true;
    if (!v.is_number()) {
        *error = member_error(name, v, "a number");
        return false;
    }
    *out = v.get<double>();
    return true;
}

bool read_bool(const std::string &name, const json &v, bool *out, std::string *error)
{
    if (v.is_null())
        return true;
    if (!v.is_boolean()) {
        *error = member_error(name, v, "a boolean");
        return false;
    }
    *out = v.get<bool>();
    return true;
}

bool read_text(const std::string &name, const json &v, std::string *out, std::string *error)
{
    if (v.is_null())
        return true;
    if (!v.is_string()) {
        *error = member_error(name, v, "a text");
        return false;
    }
    *out = v.get<std::string>();
    return true;
}

// Gives the decoders a root whose members they can walk. Valid JSON of another kind, such as [],
// fails here with its kind named in the error.
bool parse_object(const std::string &bytes, json *root, std::string *error)
{
    if (!json_parse(bytes, root, error))
        return false;
    if (!root->is_object()) {
        *error = "cannot read the reply (" + type_name(*root) + ") as a JSON object";
        return false;
    }
    return true;
}

// The four members every envelope shares; returns 1 when the member was
// one of them, 0 when not, -1 on a decoding error.
const char *const kEnvelopeKeys[] = {"timeout", "errorMsg", "execTime", "error", "output"};
// These values are indexes into kEnvelopeKeys, as returned by match_field, so both must keep the
// same order.
enum { kTimeout, kErrorMsg, kExecTime, kError, kOutput };

// Renders a value. A generic value (a tree out of a reply's free member)
// prints its object keys sorted and every number as a double; a record's
// own members keep their order and integer kind.
void render(std::string *out, const json &v, int indent, int level, bool generic);

// Two spaces of indent at level 3 start the next line with 6 spaces.
void newline(std::string *out, int indent, int level)
{
    if (indent < 0)
        return;
    out->push_back('\n');
    out->append(static_cast<size_t>(indent * level), ' ');
}

// Recurses once per nesting level; the depth limit in json_parse is what bounds this for parsed
// replies. The level is that of the value itself, so children go one deeper and the closing
// bracket returns to it.
void render(std::string *out, const json &v, int indent, int level, bool generic)
{
    switch (v.type()) {
    case json::value_t::null:
        out->append("null");
        return;
    case json::value_t::boolean:
        out->append(v.get<bool>() ? "true" : "false");
        return;
    case json::value_t::number_unsigned:
        // Going through a double loses digits above 2 to the power 53: 9007199254740993 is printed
        // as 9007199254740992. Record members take the other branch and stay exact.
        if (generic)
            out->append(json_number(v.get<double>()));
        else
            out->append(std::to_string(v.get<uint64_t>()));
        return;
    case json::value_t::number_integer:
        if (generic)
            out->append(json_number(v.get<double>()));
        else
            out->append(std::to_string(v.get<int64_t>()));
        return;
    case json::value_t::number_float:
        out->append(json_number(v.get<double>()));
        return;
    case json::value_t::string:
        json_write_string(out, v.get_ref<const std::string &>());
        return;
    case json::value_t::array: {
        // An empty array stays on one line, as does an empty object; without this case the
        // brackets would end up on separate lines.
        if (v.empty()) {
            out->append("[]");
            return;
        }
        out->push_back('[');
        bool first = true;
        for (const auto &e : v) {
            if (!first)
                out->push_back(',');
            first = false;
            newline(out, indent, level + 1);
            render(out, e, indent, level + 1, generic);
        }
        newline(out, indent, level);
        out->push_back(']');
        return;
    }
    case json::value_t::object: {
        if (v.empty()) {
            out->append("{}");
            return;
        }
        // Holds pointers, so members can be sorted without copying their values. They stay valid
        // because v is not changed during the call.
        std::vector<std::pair<const std::string *, const json *>> members;
        for (auto it = v.begin(); it != v.end(); ++it)
            members.emplace_back(&it.key(), &it.value());
        // Keys are compared as bytes, so upper case sorts before lower case: "B" comes before "a".
        // A record's members skip this and print in the order they were added.
        if (generic)
            std::sort(members.begin(), members.end(),
                      [](const auto &a, const auto &b) { return *a.first < *b.first; });
        out->push_back('{');
        bool first = true;
        for (const auto &m : members) {
            if (!first)
                out->push_back(',');
            first = false;
            newline(out, indent, level + 1);
            json_write_string(out, *m.first);
            out->append(indent < 0 ? ":" : ": ");
            render(out, *m.second, indent, level + 1, generic);
        }
        newline(out, indent, level);
        out->push_back('}');
        return;
    }
    default:
        out->append("null");
        return;
    }
}

}  // namespace

// Repairs the text before parsing, because the JSON parser refuses invalid UTF-8 and unpaired
// surrogate escapes outright. One walk copies the bytes and tracks whether it is inside a string,
// since escapes have meaning only there.
std::string json_sanitise(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    bool in_string = false;
    size_t i = 0;
    while (i < bytes.size()) {
        uint32_t cp = 0;
        size_t n = utf8_length(bytes, i, &cp);
        // Only one byte is replaced before the scan resumes, so a broken sequence cannot swallow
        // what follows. E2 82 followed by a quote gives two replacement characters, and the quote
        // still ends the string.
        if (n == 0) {
            out.append(kReplacement);
            i++;
            continue;
        }
        char c = bytes[i];
        if (n == 1 && c != '"' && c != '\\') {
            out.push_back(c);
            i++;
            continue;
        }
        // Outside a string only a quote changes the state. A stray backslash is copied unchanged
        // and left for the parser to reject.
        if (!in_string) {
            if (c == '"')
                in_string = true;
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            i++;
            continue;
        }
        if (c != '\\') {
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        long v = u_escape(bytes, i);
        if (v < 0) {
            // Any other escape: copy it whole so an escaped quote does not
            // end the string here.
            out.append(bytes, i, std::min<size_t>(2, bytes.size() - i));
            i += 2;
            continue;
        }
        if (v >= 0xD800 && v <= 0xDBFF) {
            long low = u_escape(bytes, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(bytes, i, 12);
                i += 12;
                continue;
            }
            out.append("\\ufffd");
            i += 6;
            continue;
        }
        // A low surrogate that gets here has no partner, because complete pairs were consumed in
        // the branch above.
        if (v >= 0xDC00 && v <= 0xDFFF) {
            out.append("\\ufffd");
            i += 6;
            continue;
        }
        out.append(bytes, i, 6);
        i += 6;
    }
    return out;
}

namespace {

// Whether no array or object of the JSON text lies deeper than `limit`
// levels (brackets inside strings do not count). Printing recurses once a
// level and indents every line by its level, so a small reply nested many
// thousand levels deep would overrun the stack or print gigabytes; within
// the limit the printed form stays a bounded multiple of the reply.
bool nesting_within(const std::string &text, size_t limit)
{
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that an escaped quote does not end the string and
            // brackets after it are not miscounted.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, [[1]] passes and [[[1]]] fails at its third bracket.
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return true;
}

}  // namespace

bool json_parse(const std::string &bytes, json *out, std::string *error)
{
    // The order matters: the repair comes first, then the depth check on the repaired text, and
    // only then the parser, so an over-deep reply is refused before a tree is built. The parser
    // reports errors by throwing, which becomes a false return; *out is assigned only on success.
    try {
        std::string text = json_sanitise(bytes);
        if (!nesting_within(text, kMaxReplyDepth)) {
            *error = "cannot decode the reply: nested deeper than " + std::to_string(kMaxReplyDepth) + " levels";
            return false;
        }
        *out = json::parse(text);
        return true;
    } catch (const std::exception &e) {
        std::string what = e.what();
        // The library prefixes its own exception id; the reader needs only
        // the cause.
        if (!what.empty() && what[0] == '[') {
            // Cuts a prefix such as "[json.exception.parse_error.101] " up to and including the
            // space after the bracket.
            size_t end = what.find("] ");
            if (end != std::string::npos)
                what.erase(0, end + 2);
        }
        *error = "cannot decode the reply: " + what;
        return false;
    }
}

// Writes the quotes as well as the text. Invalid UTF-8 is replaced instead of reported, so the
// function has no failure case.
void json_write_string(std::string *out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    out->push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '\t': out->append("\\t"); break;
            case '\b': out->append("\\b"); break;
            case '\f': out->append("\\f"); break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out->append("\\u00");
                    out->push_back(hex[c >> 4]);
                    out->push_back(hex[c & 0xF]);
                } else {
                    out->push_back(static_cast<char>(c));
                }
            }
            i++;
            continue;
        }
        uint32_t cp = 0;
        size_t n = utf8_length(text, i, &cp);
        // Each bad byte is replaced by itself, as in json_sanitise, but as an escape.
        if (n == 0) {
            out->append("\\ufffd");
            i++;
            continue;
        }
        // These are the Unicode line and paragraph separators, which JavaScript can take for line
        // ends, so they are escaped although JSON allows them raw.
        if (cp == 0x2028 || cp == 0x2029)
            out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        else
            out->append(text, i, n);
        i += n;
    }
    out->push_back('"');
}

// Plain decimal form for zero and for magnitudes from 1e-6 up to but not including 1e21, exponent
// form outside that range. Infinity and NaN have no JSON form and become null.
std::string json_number(double value)
{
    if (!std::isfinite(value))
        return "null";
    char buf[64];
    // Shortest round-trip digits, then laid out by hand: the library's own
    // fixed form would print every digit of a large number's binary value.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative)
        sci.erase(0, 1);
    // Separates the digits from the exponent: 150 arrives as "1.5e+02" and gives digits "15" and
    // exponent 2. The layouts below use just these two values and the sign.
    size_t e = sci.find('e');
    std::string digits;
    for (size_t k = 0; k < e; k++)
        if (sci[k] != '.')
            digits.push_back(sci[k]);
    int exponent = std::stoi(sci.substr(e + 1));
    double magnitude = std::fabs(value);
    std::string out = negative ? "-" : "";
    // Zero is excluded explicitly, or it would fall under the lower bound and print with an
    // exponent. 1e21 prints as 1e+21 and 0.00000025 as 2.5e-7.
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        int a = std::abs(exponent);
        // Two exponent digits at least for positive exponents (always two
        // or more here); one suffices after a minus.
        if (a < 10 && exponent >= 0)
            out.push_back('0');
        out.append(std::to_string(a));
        return out;
    }
    // The exponent says how many zeros follow the point: 0.015 has digits "15" and exponent -2, so
    // one zero is written before them.
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out.append(digits);
        return out;
    }
    // The number of digits before the point. For 1500, digits "15" and whole 4, two zeros are
    // added; for 12.5, digits "125" and whole 2, the point goes after "12".
    size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out.append(digits);
        out.append(whole - digits.size(), '0');
    } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
    }
    return out;
}

// Fills a local reply and assigns *out only when every member has been read, so a failed decode
// leaves the caller's object alone. Unknown members are ignored and missing ones keep their
// defaults.
bool decode_interface_response(const std::string &bytes, GenericInterfaceResponse *out,
                               std::string *error)
{
    json root;
    if (!parse_object(bytes, &root, error))
        return false;
    GenericInterfaceResponse r;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string &name = it.key();
        json &v = it.value();
        bool ok = true;
        // The free members move out of the parsed tree: a reply may be
        // many megabytes, and is held once.
        switch (match_field(name, kEnvelopeKeys, 5)) {
        case kTimeout: ok = read_u64(name, v, &r.Timeout, error); break;
        case kErrorMsg: r.ErrorMsg = std::move(v); break;
        case kExecTime: ok = read_double(name, v, &r.ExecTime, error); break;
        case kError: ok = read_bool(name, v, &r.Error, error); break;
        case kOutput: r.Output = std::move(v); break;
        default: break;
        }
        if (!ok)
            return false;
    }
    *out = std::move(r);
    return true;
}

// The stricter form of the decoder above: errorMsg and output must be texts or null here, where
// the interface form takes any JSON value.
bool decode_string_response(const std::string &bytes, GenericStringResponse *out,
                            std::string *error)
{
    json root;
    if (!parse_object(bytes, &root, error))
        return false;
    GenericStringResponse r;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string &name = it.key();
        const json &v = it.value();
        bool ok = true;
        switch (match_field(name, kEnvelopeKeys, 5)) {
        case kTimeout: ok = read_u64(name, v, &r.Timeout, error); break;
        case kErrorMsg: ok = read_text(name, v, &r.ErrorMsg, error); break;
        case kExecTime: ok = read_double(name, v, &r.ExecTime, error); break;
        case kError: ok = read_bool(name, v, &r.Error, error); break;
        case kOutput: ok = read_text(name, v, &r.Output, error); break;
        default: break;
        }
        if (!ok)
            return false;
    }
    *out = std::move(r);
    return true;
}

// The envelope is written by hand so that its order does not depend on the reply. The free members
// are rendered at level 1, so their inner lines start with 4 spaces and their closing bracket with
// 2.
std::string render_interface_response(const GenericInterfaceResponse &r)
{
    std::string out = "{\n  \"timeout\": " + std::to_string(r.Timeout) + ",\n  \"errorMsg\": ";
    render(&out, r.ErrorMsg, 2, 1, true);
    out += ",\n  \"execTime\": " + json_number(r.ExecTime);
    out += ",\n  \"error\": ";
    out += r.Error ? "true" : "false";
    out += ",\n  \"output\": ";
    render(&out, r.Output, 2, 1, true);
    out += "\n}";
    return out;
}

// Has the same members in the same order as the indented form, with no spaces or line breaks
// between them. Both texts go through json_write_string, so a line feed in a message appears as \n
// and the reply stays on one line.
std::string render_string_response_compact(const GenericStringResponse &r)
{
    std::string out = "{\"timeout\":" + std::to_string(r.Timeout) + ",\"errorMsg\":";
    json_write_string(&out, r.ErrorMsg);
    out += ",\"execTime\":" + json_number(r.ExecTime);
    out += ",\"error\":";
    out += r.Error ? "true" : "false";
    out += ",\"output\":";
    json_write_string(&out, r.Output);
    out += "}";
    return out;
}

// Angle brackets are dropped, not escaped, so "<b>no</b>" becomes "bno/b". The space in "error":
// true must stay, because the listing commands search for exactly that text before they decode.
std::string error_envelope(const std::string &text)
{
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '<' && c != '>')
            cleaned.push_back(c);
    std::string out = "{\"error\": true, \"errorMsg\":";
    json_write_string(&out, cleaned);
    out += ", \"output\": \"\"}";
    return out;
}

// Recognises a plain-text error by its first two characters, as in "404 page not found"; a JSON
// object starts with "{" and passes through unchanged. An empty or one-character body is also
// returned as it is, since compare accepts a short text.
std::string reply_or_error_envelope(const std::string &body)
{
    if (body.compare(0, 2, "40") == 0 || body.compare(0, 2, "50") == 0)
        return error_envelope(body);
    return body;
}

namespace {

// Typed listings: one decoder per record, each reading the members in the
// reply's order so that a later member of the same field wins.
const char *const kZpoolPoolKeys[] = {"pool", "guid", "importedNode", "props"};
// The order must match the field array in decode_prop, and likewise the device table below must
// match decode_device. In the pool tables the first three keys are texts and the fourth is the
// nested list.
const char *const kZpoolPropKeys[] = {"VALUE", "SOURCE", "PROPERTY"};
const char *const kFcpPoolKeys[] = {"Pool", "guid", "importedNode", "devices"};
const char *const kFcpDeviceKeys[] = {"Usage", "GUID", "Name", "Devid", "Path", "Status"};

// keys and fields are parallel arrays of count entries, so an index found in one selects the
// target in the other. A null record succeeds with its texts untouched, and unknown members are
// skipped.
bool decode_texts(const json &v, const char *const *keys, int count,
                  std::string *const *fields, std::string *error)
{
    if (v.is_null())
        return true;
    if (!v.is_object()) {
        *error = "cannot read " + type_name(v) + " as a listing record";
        return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
        int f = match_field(it.key(), keys, count);
        if (f >= 0 && !read_text(it.key(), it.value(), fields[f], error))
            return false;
    }
    return true;
}

// Keeps null and [] apart through *has, so that rendering can give back the same one. Items are
// collected in a local list, so a bad element leaves the caller's list unchanged. A null element
// still adds an item, since the record decoders accept null.
template <class Item, class ItemDecoder>
bool decode_list(const std::string &name, const json &v, bool *has, std::vector<Item> *items,
                 ItemDecoder decode_item, std::string *error)
{
    if (v.is_null()) {
        *has = false;
        items->clear();
        return true;
    }
    if (!v.is_array()) {
        *error = member_error(name, v, "a list");
        return false;
    }
    std::vector<Item> result;
    for (const auto &e : v) {
        Item item;
        if (!decode_item(e, &item, error))
            return false;
        result.push_back(std::move(item));
    }
    *has = true;
    *items = std::move(result);
    return true;
}

bool decode_prop(const json &v, ZpoolListProp *p, std::string *error)
{
    std::string *fields[] = {&p->VALUE, &p->SOURCE, &p->PROPERTY};
    return decode_texts(v, kZpoolPropKeys, 3, fields, error);
}

bool decode_device(const json &v, FCPPoolDevices *d, std::string *error)
{
    std::string *fields[] = {&d->Usage, &d->GUID, &d->Name, &d->Devid, &d->Path, &d->Status};
    return decode_texts(v, kFcpDeviceKeys, 6, fields, error);
}

// A pool record: three texts and one nested list, read only when the
// record chosen has it.
template <class Pool, class Nested, class NestedDecoder>
bool decode_pool(const json &v, const char *const *keys, bool with_list, Pool *p, bool *has,
                 std::vector<Nested> *list, NestedDecoder decode_nested, std::string *error)
{
    if (v.is_null())
        return true;
    if (!v.is_object()) {
        *error = "cannot read " + type_name(v) + " as a pool record";
        return false;
    }
    // In the order of the first three keys of both pool tables, which is why one template serves
    // both record types.
    std::string *texts[] = {&p->Pool, &p->GUID, &p->ImportedNode};
    for (auto it = v.begin(); it != v.end(); ++it) {
        // Without the list only three keys are offered, so the fourth matches nothing: it is
        // neither decoded nor checked, and a malformed list there cannot fail the command.
        int f = match_field(it.key(), keys, with_list ? 4 : 3);
        bool ok = true;
        if (f >= 0 && f < 3)
            ok = read_text(it.key(), it.value(), texts[f], error);
        else if (f == 3)
            ok = decode_list(it.key(), it.value(), has, list, decode_nested, error);
        if (!ok)
            return false;
    }
    return true;
}

// Walks the envelope as the other decoders do, but reads output as a list of records through
// decode_item. *out is assigned only after the whole reply has been read.
template <class Item, class ItemDecoder>
bool decode_listing(const std::string &bytes, ListingResponse<Item> *out,
                    ItemDecoder decode_item, std::string *error)
{
    json root;
    if (!parse_object(bytes, &root, error))
        return false;
    ListingResponse<Item> r;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string &name = it.key();
        const json &v = it.value();
        bool ok = true;
        switch (match_field(name, kEnvelopeKeys, 5)) {
        case kTimeout: ok = read_u64(name, v, &r.Timeout, error); break;
        case kErrorMsg: ok = read_text(name, v, &r.ErrorMsg, error); break;
        case kExecTime: ok = read_double(name, v, &r.ExecTime, error); break;
        case kError: ok = read_bool(name, v, &r.Error, error); break;
        case kOutput: ok = decode_list(name, v, &r.has_output, &r.Output, decode_item, error); break;
        default: break;
        }
        if (!ok)
            return false;
    }
    *out = std::move(r);
    return true;
}

// Builds a JSON document and renders it as a record, not as a generic value, so members print in
// the order they are added here and the timeout stays an exact integer. Reordering these
// assignments changes the output.
template <class Item, class ItemToJson>
std::string render_listing(const ListingResponse<Item> &r, ItemToJson to_json)
{
    json doc = json::object();
    doc["timeout"] = r.Timeout;
    doc["errorMsg"] = r.ErrorMsg;
    doc["execTime"] = r.ExecTime;
    doc["error"] = r.Error;
    // A reply without a list prints null, while an empty list prints [].
    if (r.has_output) {
        json list = json::array();
        for (const auto &item : r.Output)
            list.push_back(to_json(item));
        doc["output"] = std::move(list);
    } else {
        doc["output"] = nullptr;
    }
    std::string out;
    render(&out, doc, 2, 0, false);
    return out;
}

// The same distinction for the list nested in a pool record.
template <class Item, class ItemToJson>
json list_or_null(bool has, const std::vector<Item> &items, ItemToJson to_json)
{
    if (!has)
        return nullptr;
    json list = json::array();
    for (const auto &item : items)
        list.push_back(to_json(item));
    return list;
}

}  // namespace

// The lambda binds the props flag, key table and nested fields, so decode_listing needs to know
// only how to decode one item.
bool decode_zpool_list(const std::string &bytes, bool with_props, ZpoolListResp *out,
                       std::string *error)
{
    auto pool = [with_props](const json &v, ZpoolListPool *p, std::string *err) {
        return decode_pool(v, kZpoolPoolKeys, with_props, p, &p->has_props, &p->Props,
                           decode_prop, err);
    };
    return decode_listing(bytes, out, pool, error);
}

// Works like the pool decoder above, with the devices as the nested list.
bool decode_clusterable(const std::string &bytes, bool with_devices, FCPResp *out,
                        std::string *error)
{
    auto pool = [with_devices](const json &v, FCPPool *p, std::string *err) {
        return decode_pool(v, kFcpPoolKeys, with_devices, p, &p->has_devices, &p->Devices,
                           decode_device, err);
    };
    return decode_listing(bytes, out, pool, error);
}

std::string render_zpool_list(const ZpoolListResp &r, bool with_props)
{
    auto prop = [](const ZpoolListProp &p) {
        json o = json::object();
        o["VALUE"] = p.VALUE;
        o["SOURCE"] = p.SOURCE;
        o["PROPERTY"] = p.PROPERTY;
        return o;
    };
    return render_listing(r, [&](const ZpoolListPool &p) {
        json o = json::object();
        // An empty pool name is left out, while guid and importedNode are printed even when empty.
        if (!p.Pool.empty())
            o["pool"] = p.Pool;
        o["guid"] = p.GUID;
        o["importedNode"] = p.ImportedNode;
        // With the flag on, a pool that had no list shows "props": null; with it off, the member
        // does not appear at all.
        if (with_props)
            o["props"] = list_or_null(p.has_props, p.Props, prop);
        return o;
    });
}

// The spellings are part of the printed form: "Pool" is capitalised here but not in the other
// listing, and a device has "GUID" where its pool has "guid". Matching on input ignores case;
// output does not.
std::string render_clusterable(const FCPResp &r, bool with_devices)
{
    auto device = [](const FCPPoolDevices &d) {
        json o = json::object();
        o["Usage"] = d.Usage;
        o["GUID"] = d.GUID;
        o["Name"] = d.Name;
        o["Devid"] = d.Devid;
        o["Path"] = d.Path;
        o["Status"] = d.Status;
        return o;
    };
    return render_listing(r, [&](const FCPPool &p) {
        json o = json::object();
        if (!p.Pool.empty())
            o["Pool"] = p.Pool;
        o["guid"] = p.GUID;
        o["importedNode"] = p.ImportedNode;
        if (with_devices)
            o["devices"] = list_or_null(p.has_devices, p.Devices, device);
        return o;
    });
}

// Reads "name####value" with an optional further "####", after which everything is ignored. For
// "sid####abc####x" the separators are at 3 and 10, so the value is 3 characters from position 7.
// Without the second separator a final line feed belongs to the value and makes the check below
// refuse the pair.
bool parse_cookie_file(const std::string &content, std::string *name, std::string *value)
{
    size_t sep = content.find("####");
    if (sep == std::string::npos)
        return false;
    size_t next = content.find("####", sep + 4);
    std::string n = content.substr(0, sep);
    std::string v = content.substr(sep + 4, next == std::string::npos ? std::string::npos
                                                                      : next - sep - 4);
    // The pair goes into a request header line: a line break or NUL in it
    // would start a header of its own.
    for (const std::string *s : {&n, &v})
        if (s->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return false;
    *name = n;
    *value = v;
    return true;
}

// Removes line feeds wherever they are, so "a\nb" becomes "ab". A carriage return or a space is
// kept.
std::string parse_url_file(const std::string &content)
{
    std::string out;
    out.reserve(content.size());
    for (char c : content)
        if (c != '\n')
            out.push_back(c);
    return out;
}

// Takes the name and value from the part before the first ";" and drops the attributes: sid="a1";
// Path=/ gives sid and a1. The outputs are written only when both parts pass their checks.
bool parse_set_cookie(const std::string &header_value, std::string *name, std::string *value)
{
    std::string pair = header_value.substr(0, header_value.find(';'));
    // Splits at the first "=", so later ones stay in the value: "k=a=b" gives k and a=b.
    size_t eq = pair.find('=');
    if (eq == std::string::npos)
        return false;
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t");
        size_t e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::string n = trim(pair.substr(0, eq));
    std::string v = trim(pair.substr(eq + 1));
    if (n.empty())
        return false;
    static const char separators[] = "()<>@,;:\\\"/[]?={} \t";
    // The range test comes first, which also keeps a NUL from reaching strchr, where it would
    // match the terminator. Any separator, control or non-ASCII byte refuses the whole cookie.
    for (char c : n)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
            std::strchr(separators, c))
            return false;
    // One surrounding pair of quotes is removed before the value is checked, so a quote found
    // afterwards is inside it and is refused. The size test keeps a lone quote from counting as
    // both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    // Spaces and commas are let through in the value, although the name may contain neither.
    for (char c : v) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == ';' || c == '\\')
            return false;
    }
    *name = n;
    *value = v;
    return true;
}

}  // namespace vnqli
