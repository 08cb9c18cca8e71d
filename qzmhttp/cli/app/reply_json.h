// The REST replies as vnqli reads and prints them: the reply envelope, the
// error envelope made of a plain error text, the typed pool listings, and
// the JSON text writer they share. Nothing here does I/O or ends the
// process, so the fuzz targets and unit tests drive it directly.
//
// Every decode_* function returns true and fills its record, or returns
// false with a one-line reason in *error (the "decoder's message" that the
// command stops with).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vnqli {

using json = nlohmann::ordered_json;

// Replies come from outside: bytes that are not UTF-8 become U+FFFD one
// byte at a time, and a \u escape of a lone surrogate becomes \ufffd, so
// that the strict parser reads what a lenient one would have read.
std::string json_sanitise(const std::string &bytes);

// Deepest nesting of arrays and objects a reply may have, the envelope's
// own object counting as the first level.
constexpr size_t kMaxReplyDepth = 256;

// Parses sanitised reply bytes into *out; a reply nested deeper than
// kMaxReplyDepth is refused like one that is not JSON.
bool json_parse(const std::string &bytes, json *out, std::string *error);

// A JSON string literal: quotes, backslashes and control characters
// escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, bytes that are
// not UTF-8 as \ufffd.
void json_write_string(std::string *out, const std::string &text);

// The shortest text that reads back as the same double: plain digits for
// whole numbers below 1e21, exponent form (1e+21, 1e-7) below 1e-6 or from
// 1e21.
std::string json_number(double value);

// The reply envelope. ErrorMsg and Output hold any JSON value.
struct GenericInterfaceResponse {
    uint64_t Timeout = 0;
    json ErrorMsg;  // null unless given
    double ExecTime = 0;
    bool Error = false;
    json Output;
};

// The envelope with its two free members as texts.
struct GenericStringResponse {
    uint64_t Timeout = 0;
    std::string ErrorMsg;
    double ExecTime = 0;
    bool Error = false;
    std::string Output;
};

bool decode_interface_response(const std::string &bytes, GenericInterfaceResponse *out,
                               std::string *error);
bool decode_string_response(const std::string &bytes, GenericStringResponse *out,
                            std::string *error);

// Indented rendering (two blanks a level, nested object keys sorted), no
// final line feed.
std::string render_interface_response(const GenericInterfaceResponse &r);
// Compact rendering: one line, no blanks between tokens.
std::string render_string_response_compact(const GenericStringResponse &r);

// The error envelope for a plain error text from the server: "<" and ">"
// removed, laid out on one line as the peers that look for "\"error\": true"
// expect.
std::string error_envelope(const std::string &text);

// Transport result: a body that begins "40" or "50" is a plain error text
// and becomes an error envelope; any other body passes unchanged.
std::string reply_or_error_envelope(const std::string &body);

// Typed pool listings.
struct ZpoolListProp {
    std::string VALUE, SOURCE, PROPERTY;
};
struct ZpoolListPool {
    std::string Pool, GUID, ImportedNode;
    bool has_props = false;  // false: the list was missing or null
    std::vector<ZpoolListProp> Props;
};
struct FCPPoolDevices {
    std::string Usage, GUID, Name, Devid, Path, Status;
};
struct FCPPool {
    std::string Pool, GUID, ImportedNode;
    bool has_devices = false;
    std::vector<FCPPoolDevices> Devices;
};
template <class Item>
struct ListingResponse {
    uint64_t Timeout = 0;
    std::string ErrorMsg;
    double ExecTime = 0;
    bool Error = false;
    bool has_output = false;
    std::vector<Item> Output;
};
using ZpoolListResp = ListingResponse<ZpoolListPool>;
using FCPResp = ListingResponse<FCPPool>;

// with_props / with_devices choose the record with or without its nested
// list; without it, the reply's list is not read at all.
bool decode_zpool_list(const std::string &bytes, bool with_props, ZpoolListResp *out,
                       std::string *error);
bool decode_clusterable(const std::string &bytes, bool with_devices, FCPResp *out,
                        std::string *error);

// Indented renderings of the records chosen at decoding.
std::string render_zpool_list(const ZpoolListResp &r, bool with_props);
std::string render_clusterable(const FCPResp &r, bool with_devices);

// Login state file contents.
// The cookie file holds name "####" value; false when it has no "####".
bool parse_cookie_file(const std::string &content, std::string *name, std::string *value);
// The base URL file's text with every line feed removed.
std::string parse_url_file(const std::string &content);
// The name and value of a Set-Cookie header's value; false if it has none.
bool parse_set_cookie(const std::string &header_value, std::string *name, std::string *value);

}  // namespace vnqli
