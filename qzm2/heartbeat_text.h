// Log texts of the heartbeat units: printf-style formatting into a string,
// cut at 1023 bytes like the daemon's own log lines.
#pragma once

#include <string>

std::string heartbeat_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
