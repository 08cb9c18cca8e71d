// JSON payloads of the event manager.  The layout (member order, blanks,
// the open envelope the arguments are appended to) is what the consumers of
// these files read; only the quoting is ours: operator words are escaped,
// and a value meant "as given" is left bare only when it already is JSON.
#include "lunward/sysevent/payload.h"

#include "lunward/lib/fixed_paths.h"
#include "qzmlib/json_escape.h"
#include "lunward/lib/event_log.h"
#include "qzmlib/strtokq.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Length of the well-formed UTF-8 sequence at p (n bytes left), 0 if none.
size_t utf8_length(const unsigned char *p, size_t n)
{
    // The lead byte sets the length, the payload bits and the smallest code point that may use
    // that length; the continuation bytes then each shift in six more bits.
    unsigned char c = p[0];
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0) {
        len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // A byte from 0x80 to 0xbf is a continuation without a lead, and 0xf8 and above lead
        // nothing.
        return 0;
    }
    // Checked before the loop reads ahead, so a sequence cut off by the end of the text counts as
    // malformed.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        // For E2 82 AC, cp goes from 0x2 to 0x82 and then to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The min test refuses overlong forms: C0 80 has the right shape but decodes to 0, below 0x80.
    // Surrogates and values above 0x10ffff are refused as well.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

// Walks the JSON number grammar once from left to right, and succeeds only if the walk ends
// exactly at the end of the text. So -0.5e+3 passes, while +1, .5 and an empty text fail.
bool is_json_number(const std::string &t)
{
    size_t i = 0, n = t.size();
    if (i < n && t[i] == '-')
        i++;
    if (i >= n)
        return false;
    // A leading zero stands alone as the integer part: for 007 the index stays at 1, no fraction
    // or exponent follows, and the final comparison with 3 fails.
    if (t[i] == '0') {
        i++;
    } else if (t[i] >= '1' && t[i] <= '9') {
        while (i < n && isdigit(static_cast<unsigned char>(t[i])))
            i++;
    } else {
        return false;
    }
    if (i < n && t[i] == '.') {
        size_t start = ++i;
        while (i < n && isdigit(static_cast<unsigned char>(t[i])))
            i++;
        // A point needs at least one digit after it, so "1." is no number.
        if (i == start)
            return false;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < n && (t[i] == '+' || t[i] == '-'))
            i++;
        size_t start = i;
        while (i < n && isdigit(static_cast<unsigned char>(t[i])))
            i++;
        if (i == start)
            return false;
    }
    return i == n;
}

// Accepts a text only if its first and last bytes are the quotes and all between them is legal
// inside a JSON string. Control bytes and inner quotes must therefore already be escaped.
bool is_json_string(const std::string &t)
{
    size_t n = t.size();
    if (n < 2 || t[0] != '"' || t[n - 1] != '"')
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(t.data());
    for (size_t i = 1; i < n - 1;) {
        unsigned char c = p[i];
        if (c == '"' || c < 0x20)
            return false;
        if (c == '\\') {
            // The escaped character must lie before the closing quote. In the four bytes "a\" the
            // backslash is at 2 and the next byte, at 3, is that quote, so the text is refused.
            if (i + 1 >= n - 1)
                return false;
            unsigned char e = p[i + 1];
            if (e == 'u') {
                // The last hex digit sits at i + 5 and may be no further than n - 2, the byte
                // before the closing quote.
                if (i + 5 > n - 2)
                    return false;
                for (size_t k = 2; k < 6; k++)
                    if (!isxdigit(p[i + k]))
                        return false;
                i += 6;
            } else if (strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
                // strchr also matches the terminating zero of its list, hence the separate test
                // that keeps a backslash before a zero byte from passing as an escape.
                i += 2;
            } else {
                return false;
            }
            continue;
        }
        size_t len = utf8_length(p + i, n - 1 - i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}


}  // namespace

// Both bytes of a backslash and quote pair are dropped, so a\'b becomes ab; a backslash before
// anything else is copied.
void QZEventMan_unquote(const char *source, char *destination)
{
    // Reads ahead of where it writes, so the two may be the same buffer.
    char *out = destination;
    for (const char *p = source; *p != '\0'; p++) {
        if (*p == '\\' && p[1] == '\'') {
            p++;
            continue;
        }
        if (*p == '\'')
            continue;
        *out++ = *p;
    }
    *out = '\0';
}

// Both pointers must be null or heap memory, so a new state has to be zeroed before its first
// reset. Clearing afterwards makes a second reset harmless, since free accepts null.
void QZEventMan_reset_event_states(state_machine_t *state)
{
    free(state->remote);
    free(state->trigger);
    memset(state, 0, sizeof *state);
}

// Null gives the empty string "", so callers may pass fields that were never set.
std::string QZEventMan_json_string(const char *text)
{
    std::string out = "\"";
    if (text != nullptr) {
        // Valid UTF-8 runs go through the shared writer; a stray byte becomes
        // its \u00XX escape so the document still decodes.
        const auto *p = reinterpret_cast<const unsigned char *>(text);
        size_t n = strlen(text);
        std::string run;
        for (size_t i = 0; i < n;) {
            size_t len = utf8_length(p + i, n - i);
            if (len == 0) {
                // The pending valid run is written before the escape, or the stray byte would
                // appear ahead of the text it follows.
                out += qzm_json_escape(run.c_str());
                run.clear();
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", p[i]);
                out += buf;
                i++;
                continue;
            }
            run.append(text + i, len);
            i += len;
        }
        out += qzm_json_escape(run.c_str());
    }
    return out + "\"";
}

// 42 and true stay bare, whereas 007 and TRUE are not JSON and come out as "007" and "TRUE".
std::string QZEventMan_json_as_given(const std::string &text)
{
    if (text == "true" || text == "false" || text == "null" || is_json_number(text) || is_json_string(text))
        return text;
    return QZEventMan_json_string(text.c_str());
}

// The host id is written in hexadecimal without a prefix, so 255 becomes "ff". No closing brace is
// written: whoever appends the arguments must also close the envelope.
std::string QZEventMan_payload_envelope(unsigned long hostid, const char *worker, const char *name)
{
    char uuid[32];
    snprintf(uuid, sizeof uuid, "%lx", hostid);
    return std::string("{\"UUID\": \"") + uuid + "\", \"type\": 3, \"worker\": " + QZEventMan_json_string(worker) +
           ", \"name\": " + QZEventMan_json_string(name);
}

std::string QZEventMan_vip_payload(unsigned long hostid, const char *event_name, const char *service,
                                   const char *operation, const char *vip_name, const char *vip_address,
                                   const char *vip_interface, const char *vip_iptype)
{
    // Of the two closing braces the first ends args and the second ends the envelope.
    return QZEventMan_payload_envelope(hostid, "qzm", event_name) +
           ", \"args\": { \"service\":" + QZEventMan_json_string(service) +
           ", \"operation\":" + QZEventMan_json_string(operation) +
           ", \"vip_name\":" + QZEventMan_json_string(vip_name) +
           ", \"vip_address\":" + QZEventMan_json_string(vip_address) +
           ", \"vip_interface\":" + QZEventMan_json_string(vip_interface) +
           ", \"vip_iptype\":" + QZEventMan_json_string(vip_iptype) + "}}";
}

std::string QZEventMan_pool_payload(unsigned long hostid, const char *event_name, const char *pool,
                                    const char *operation)
{
    return QZEventMan_payload_envelope(hostid, "qzm", event_name) + ", \"args\": { \"pool\":" +
           QZEventMan_json_string(pool) + ", \"operation\":" + QZEventMan_json_string(operation) + "}}";
}

// Each member is written with a leading comma, so *out must already hold a member of the open
// object. A null state only turns off the noting of state, remote and trigger.
void QZEventMan_parse_event_args(int argc, char *const *argv, int first, std::string *out, state_machine_t *state)
{
    for (int i = first; i < argc; i++) {
        if (argv[i] == nullptr || strncasecmp(argv[i], "env:", 4) == 0)
            continue;
        // The tokenizer works on a copy, which leaves the caller's argv as it was.
        std::string copy = argv[i];
        char *save = nullptr;
        char *name = strtokq_r(copy.data(), "=", &save);
        // Without an "=" outside quotes the word is no pair.
        if (name == nullptr || save == nullptr)
            continue;
        std::string value = save;
        for (char &c : value)
            if (c == '\n')
                c = ' ';
        QZEventMan_unquote(value.data(), value.data());
        // Unquoting in place shortens the text but not the string's recorded size: 'up' still
        // counts four characters until it is cut to two here.
        value.resize(strlen(value.c_str()));
        std::string n = name;
        bool quoted_name = n.size() >= 2 && n.front() == '"' && n.back() == '"';
        *out += ", " + (quoted_name ? QZEventMan_json_as_given(n) : QZEventMan_json_string(name)) + ":";
        // Only a value in double quotes can be written as given, so a plain 5 becomes "5" here,
        // while the same value in an "env:" word stays the number 5.
        bool quoted_value = value.size() >= 2 && value.front() == '"' && value.back() == '"';
        *out += quoted_value ? QZEventMan_json_as_given(value) : QZEventMan_json_string(value.c_str());
        if (state == nullptr)
            continue;
        if (strcasecmp(name, "state") == 0) {
            // The flags are only set here, never cleared, so a state of up and a later one of down
            // leave both set.
            if (strcasecmp(value.c_str(), "up") == 0)
                state->seen_state_up = B_TRUE;
            else if (strcasecmp(value.c_str(), "down") == 0)
                state->seen_state_down = B_TRUE;
        } else if (strcasecmp(name, "remote") == 0) {
            // Freeing the earlier copy lets a repeated pair replace it without a leak; the last
            // one wins.
            free(state->remote);
            state->remote = strdup(value.c_str());
        } else if (strcasecmp(name, "trigger") == 0) {
            free(state->trigger);
            state->trigger = strdup(value.c_str());
        }
    }
}

// Unlike the other parser it writes no comma before its first member, because it fills an object
// that starts out empty.
void QZEventMan_parse_event_environment_args(int argc, char *const *argv, int first, std::string *out)
{
    bool first_member = true;
    // Only at full debug: the log is not opened for lines it would drop.
    const bool trace = QZEventMan_full_logging_enabled(3);
    for (int i = first; i < argc; i++) {
        if (argv[i] == nullptr || strncasecmp(argv[i], "env:", 4) != 0)
            continue;
        if (trace)
            QZEventMan_writelog(3, "%s payload_arg = [%s]\n", "[EvINF]", argv[i]);
        // The prefix test above guarantees the colon, so strchr cannot return null here.
        const char *name = strchr(argv[i], ':') + 1;
        const char *equals = strchr(name, '=');
        // Words without "=" or with nothing before it are skipped, as are empty values further
        // down.
        if (equals == nullptr || equals == name)
            continue;
        std::string key(name, equals - name);
        const char *end = strchr(equals + 1, '=');
        std::string value = end != nullptr ? std::string(equals + 1, end - equals - 1) : std::string(equals + 1);
        if (value.empty())
            continue;
        if (trace)
            QZEventMan_writelog(3, "%s name/value = [%s/%s]\n", "[EvINF]", key.c_str(), value.c_str());
        // The flag follows members written, not words seen; otherwise a skipped first word would
        // leave a comma at the start.
        if (!first_member)
            *out += ", ";
        first_member = false;
        *out += QZEventMan_json_string(key.c_str()) + ":" + QZEventMan_json_as_given(value);
    }
}

std::string QZEventMan_cluster_event_payload(unsigned long hostid, const char *log_level, const char *log_type,
                                             int argc, char *const *argv, int first, state_machine_t *state)
{
    std::string out = QZEventMan_payload_envelope(hostid, "qzm", "QZM_event") + ", \"args\": { \"logLevel\":" +
                      QZEventMan_json_string(log_level) + ", \"logType\":" + QZEventMan_json_string(log_type);
    // The same words are walked twice, first for the plain pairs and then for the "env:" ones. The
    // text between the calls closes args and opens environment, which stays {} when there are no
    // such words.
    QZEventMan_parse_event_args(argc, argv, first, &out, state);
    out += "}, \"environment\": {";
    QZEventMan_parse_event_environment_args(argc, argv, first, &out);
    out += "}}";
    return out;
}

// Leaves no file behind on failure: each error path after mkstemp unlinks the name it made.
char *QZEventMan_write_payload_file(const std::string &text)
{
    std::string path = lunward_path("/tmp") + "/EVT-XXXXXX";
    // mkstemp replaces the six X in place, so path holds the real name from here on.
    int fd = mkstemp(path.data());
    if (fd < 0)
        return nullptr;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the text, hence the loop. A result of 0 sets no errno and
        // could repeat for ever, so it is reported as EIO.
        if (n <= 0) {
            // errno is saved first because close and unlink may overwrite it.
            int saved = n < 0 ? errno : EIO;
            close(fd);
            unlink(path.c_str());
            errno = saved;
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // after this succeeds.
    if (close(fd) != 0) {
        int saved = errno;
        unlink(path.c_str());
        errno = saved;
        return nullptr;
    }
    char *copy = strdup(path.c_str());
    if (copy == nullptr)
        unlink(path.c_str());
    return copy;
}
