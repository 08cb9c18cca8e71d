// Fuzz target: the settings file reader on arbitrary text, and the
// positional scan on arbitrary word lists, checked against the parser
// itself: the words the scan calls positional are exactly those the parser
// leaves as non-options (plus the negative numbers it never sees).
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/cdb_cli_internal.h"

using namespace qzmcdb;

// The first byte of an input picks the check and the rest is its data. The settings check writes
// the data to one file, reused for the whole process, and reads it back; only a crash counts
// there. The scan check cuts the data into words and aborts when get_args_list and getopt_long
// disagree on the positional ones.
static std::string settings_path()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/qzmcdb-fuzz-settings-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path = tmpl;
        // Registered after path is constructed, so it runs before path is destroyed and can still
        // read the name.
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

static void fuzz_settings(const uint8_t *data, size_t size)
{
    std::string path = settings_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    CDB_CLI c;
    c.read_settings_file(path);
}

static void fuzz_scan(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"qzmcdb"};
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n' || data[i] == '\0') {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    words.push_back(cur);
    // Pointers are taken only once words is complete, since a push_back could move the strings.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    int argc = static_cast<int>(argv.size());

    CDB_CLI c;
    std::vector<char *> scanned = c.get_args_list(argc, argv.data(), optionStr);

    std::vector<char *> kept = c.filter_argv(argv.data(), argc);
    int n = static_cast<int>(kept.size());
    kept.push_back(nullptr);
    std::vector<option> opts = cdb_cli_long_options(c);
    // With glibc, 0 rather than 1 makes getopt_long drop the state left by the previous input.
    optind = 0;
    opterr = 0;
    while (getopt_long(n, kept.data(), optionStr, opts.data(), nullptr) != -1) {
    }
    // getopt_long has moved the non-options to the end of kept, from optind on. The sets hold
    // addresses, not text, so in "-t x x" the value of -t and the positional x stay apart.
    std::set<char *> nonOptions(kept.begin() + optind, kept.begin() + n);
    std::set<char *> seen(kept.begin(), kept.begin() + n);
    std::vector<char *> expected{argv[0]};
    // Words that filter_argv dropped are not in seen and count as positional; argv gives the
    // order.
    for (int i = 1; i < argc; i++)
        if (seen.count(argv[i]) == 0 || nonOptions.count(argv[i]) != 0)
            expected.push_back(argv[i]);
    if (scanned != expected)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzz_settings(data + 1, size - 1);
    else
        fuzz_scan(data + 1, size - 1);
    return 0;
}
