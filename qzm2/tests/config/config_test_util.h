// Helpers for the configuration tests: parse a text as a configuration file
// and keep what the parser wrote on standard error.
#ifndef QZM2_TESTS_CONFIG_TEST_UTIL_H
#define QZM2_TESTS_CONFIG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "config_read.h"

struct parse_outcome {
    int result;
    std::string messages;
};

// Parses `text` as the file "t.conf" with this host named `host`, into
// ordinary memory. `checks` runs the whole of get_config_info's work.
inline parse_outcome parse_text(const std::string &text, const char *host = "node1", bool checks = false)
{
    config.hostname = host;
    config.product = "QZM-5";
    char path[] = "/tmp/qzm2-config-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *file = fdopen(fd, "w");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    testing::internal::CaptureStderr();
    int result;
    if (checks) {
        result = get_config_info(path, 0, nullptr);
    } else {
        result = read_config_file(path, 0, nullptr);
    }
    std::string messages = testing::internal::GetCapturedStderr();
    unlink(path);
    // Name the file the same in every message.
    for (size_t at; (at = messages.find(path)) != std::string::npos;)
        messages.replace(at, strlen(path), "t.conf");
    return {result, messages};
}

// Two machines with a heartbeat each way: the smallest file with services.
inline std::string two_machines(const std::string &globals = "")
{
    return globals +
           "MACHINE node1 10.0.0.1\n"
           "NET node2\n"
           "MACHINE node2 10.0.0.2\n"
           "NET node1\n";
}

#endif
