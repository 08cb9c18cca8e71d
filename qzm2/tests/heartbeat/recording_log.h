// A log sink for the heartbeat tests: keeps every line it is given as
// "D<level> text", "U<severity> text" or "E text", and asks for debug lines up
// to Level.
#pragma once

#include <string>
#include <vector>

#include "heartbeat_links.h"

template <int Level>
struct RecordingLog : hb_log_sink {
    std::vector<std::string> lines;
    bool debug_wanted(int l) const override { return l <= Level; }
    void debug(int l, const std::string &t) override { lines.push_back("D" + std::to_string(l) + " " + t); }
    void user(int s, const std::string &t) override { lines.push_back("U" + std::to_string(s) + " " + t); }
    void event(const std::string &t) override { lines.push_back("E " + t); }
    bool has(const std::string &needle) const { return count(needle) > 0; }
    int count(const std::string &needle) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.find(needle) != std::string::npos;
        return n;
    }
};
