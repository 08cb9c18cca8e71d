// Product-name and release overrides. The branding file is tokenised with
// jsmn into a fixed token array so a hostile file cannot make us allocate
// without bound; the override is a convenience, so every failure is silent.
// The tokenizer is a header-only library: this unit compiles it, once.
#include <jsmn.h>

#include "branding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "daemon_paths.h"

namespace {
constexpr off_t branding_max_size = 32768;
// A file that needs more tokens than this makes jsmn_parse return a negative count, so it yields
// no name at all, not a partial search.
constexpr int branding_max_tokens = 512;

// The token's range leaves out the quotes and has no terminator of its own, so the lengths are
// compared first; a key that is only a prefix fails there.
bool token_equals(const char *text, const jsmntok_t &t, const char *key)
{
    size_t len = static_cast<size_t>(t.end - t.start);
    return t.type == JSMN_STRING && std::strlen(key) == len &&
           std::memcmp(text + t.start, key, len) == 0;
}

// jsmn does not decode escapes, so a backslash sequence in the value is copied as written.
char *copy_token(const char *text, const jsmntok_t &t)
{
    return strndup(text + t.start, static_cast<size_t>(t.end - t.start));
}
} // namespace

char *find_token_string(const char *text, const jsmntok_t *tokens, int count, const char *key)
{
    // jsmn gives a key size 1 and puts its value in the next token, while a string value has size
    // 0 and is not mistaken for a key. For {"productName":"X"} the tokens are object, key, value:
    // i = 1 matches and token 2 is copied.
    for (int i = 0; i + 1 < count; ++i) {
        const jsmntok_t &k = tokens[i];
        if (k.type == JSMN_STRING && k.size == 1 && token_equals(text, k, key) &&
            tokens[i + 1].type == JSMN_STRING)
            return copy_token(text, tokens[i + 1]);
    }
    return nullptr;
}

char *read_branding(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        st.st_size > branding_max_size) {
        close(fd);
        return nullptr;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // A read may return less than asked; end of file or an error ends the loop with what has
    // arrived.
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got == 0)
        return nullptr;
    // Drops the zero filler left when the file shrank after fstat.
    text.resize(got);

    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t tokens[branding_max_tokens];
    int count = jsmn_parse(&parser, text.c_str(), text.size(), tokens, branding_max_tokens);
    if (count < 0)
        return nullptr;
    return find_token_string(text.c_str(), tokens, count, "productName");
}

char *get_string_from_file(const char *path)
{
    FILE *f = std::fopen(path, "re");
    if (!f)
        return nullptr;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    if (char *lf = std::strchr(buf, '\n'))
        *lf = '\0';
    if (char *cr = std::strchr(buf, '\r'))
        *cr = '\0';
    // Tests the bytes read, not the text left: a file starting with a line feed gives an empty
    // string, not null.
    if (n == 0)
        return nullptr;
    return strdup(buf);
}

void get_qzmrelease()
{
    char *r = get_string_from_file(QZM_ETC "/.release");
    if (!r)
        r = get_string_from_file(QZM_ETC "/.qzmrelease");
    if (r) {
        config.release_version = r;
        free(r);
    }
}
