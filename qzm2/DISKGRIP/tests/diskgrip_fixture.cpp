/*
 * Builds a scratch tree in which two nodes share the same simulated discs, and runs the tool
 * against it. SetUp must succeed first, since every other path hangs off root. A run starts a
 * child for one node, waits for it and only then reads its output file back, so two runs of a node
 * follow one another and overwrite that file.
 */
#include "diskgrip_fixture.h"

#include "diskgrip_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

void DiskgripTest::SetUp()
{
    char dir[] = "/tmp/diskgrip-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root = dir;
    etc = root + "/etc";
    mkdir(etc.c_str(), 0755);
    for (const char *node : {"A", "B"}) {
        std::string platform = root + "/platform-" + node;
        mkdir(platform.c_str(), 0755);
        // Each node needs a different initiator name, or the two could not contend for a disc.
        write(platform + "/initiator", std::string("node") + node + "\n");
        mkdir((root + "/etc-" + node).c_str(), 0755);
    }
}

void DiskgripTest::TearDown()
{
    std::filesystem::remove_all(root);
}

std::string DiskgripTest::disc(const std::string &name, const std::string &state, size_t size)
{
    std::string path = root + "/" + name + ".img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    // Without a seed no state file is written, and the tool starts from a bare disc image.
    if (!state.empty())
        write(path + ".mhd", state);
    return path;
}

std::string DiskgripTest::read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void DiskgripTest::write(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

std::string DiskgripTest::state_of(const std::string &disc_path)
{
    return read(disc_path + ".mhd");
}

std::string DiskgripTest::node_key(const std::string &node)
{
    std::string bytes = read(root + "/etc-" + node + "/.scsi_key");
    std::string hex;
    char two[3];
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
        // The cast keeps a byte such as 0x80 from being sign-extended and printed as ffffff80,
        // which would be cut to "ff" in this buffer.
        snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
        hex += two;
    }
    return hex;
}

tool_run DiskgripTest::run(const std::string &node, const std::vector<std::string> &args)
{
    std::string out_path = root + "/out-" + node;
    auto start = std::chrono::steady_clock::now();
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = diskgrip_start_child(root + "/platform-" + node, root + "/etc-" + node, args, fd);
    close(fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    tool_run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by a signal gives a negative number, such as -11 for SIGSEGV, which no exit
    // status can equal.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    r.out = read(out_path);
    return r;
}
