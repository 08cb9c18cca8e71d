// A scratch node for diskgrip tests: an etc folder, simulated discs, and one
// platform folder per node name so that two nodes contend for the discs in
// one process tree. Every run of the tool happens in a child process (the
// tool may exit at once, and its debug level lives for the process), with
// its standard output captured.
#ifndef DISKGRIP_TEST_FIXTURE_H
#define DISKGRIP_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct tool_run {
    int status = -1;
    std::string out;
    double seconds = 0;
};

class DiskgripTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh simulated disc (its state file seeded with `state` when given).
    std::string disc(const std::string &name, const std::string &state = "", size_t size = 1 << 20);
    // Runs diskgrip as `node` ("A" or "B") with these arguments.
    tool_run run(const std::string &node, const std::vector<std::string> &args);
    std::string state_of(const std::string &disc_path);
    std::string read(const std::string &path);
    void write(const std::string &path, const std::string &text);
    std::string node_key(const std::string &node);  // 16 hex digits of its key file

    std::string root, etc;
};

bool contains(const std::string &text, const std::string &part);

#endif
