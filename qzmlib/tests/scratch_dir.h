// Scratch folders of the qzmlib tests: each under one root per test process,
// which goes with the process, so that repeated runs leave nothing in /tmp.
#ifndef QZMLIB_TESTS_SCRATCH_DIR_H
#define QZMLIB_TESTS_SCRATCH_DIR_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// A fresh folder "<stem>.XXXXXX" under the process's root; empty on failure.
inline std::string scratch_dir(const char *stem)
{
    static struct root_t {
        std::string path;
        pid_t owner = getpid();
        root_t()
        {
            char pattern[] = "/tmp/qzmlib-tests.XXXXXX";
            if (mkdtemp(pattern) != nullptr)
                path = pattern;
        }
        ~root_t()
        {
            // A forked child that returns through exit() must not take the
            // parent's folders away.
            std::error_code ec;
            if (!path.empty() && getpid() == owner)
                std::filesystem::remove_all(path, ec);
        }
    } root;
    if (root.path.empty())
        return std::string();
    std::string pattern = root.path + "/" + stem + ".XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

#endif
