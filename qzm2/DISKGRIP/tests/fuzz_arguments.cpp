// Any argument vector (NUL-separated words) through the left-to-right walk.
// Runs with its own etc and platform folders, in a working folder that has
// been removed (nothing can be created or opened there, not even by root);
// words with a '/' are dropped, so no drive is ever opened and no file
// written outside the scratch folders. Waiting is skipped.
#include "diskgrip.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

void diskgrip_sleep_ms(uint64_t) {}

static std::string scratch;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/diskgrip-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    scratch = dir;
    mkdir((scratch + "/etc").c_str(), 0755);
    mkdir((scratch + "/platform").c_str(), 0755);
    setenv("QZM_PLATFORM_DIR", (scratch + "/platform").c_str(), 1);
    std::string gone = scratch + "/gone";
    if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0 ||
        !freopen("/dev/null", "w", stdout))
        abort();
    atexit([] { std::filesystem::remove_all(scratch); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    std::vector<std::string> words(1, "diskgrip");
    std::string word;
    for (size_t i = 0; i <= size && words.size() < 64; ++i) {
        if (i == size || data[i] == '\0') {
            if (word.find('/') == std::string::npos)
                words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    static options_t opts;
    std::string etc = scratch + "/etc";
    opts.etc_dir = etc.c_str();
    int status = diskgrip_main(static_cast<int>(words.size()), argv.data(), &opts);
    if (status < 0 || status > 49)
        __builtin_trap();
    return 0;
}
