// The device tree from the platform folder and the device reset request.
#include "platform_devinfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the tree snapshot and the reset request against a fresh temporary folder for each test,
// with QZM_PLATFORM_DIR pointing at it. A test writes its tree file through the fixture, walks it
// with collect, which notes one line per minor in a seen record, and compares the lines. The reset
// test also builds a devices folder there, whose files stand for control nodes and children. The
// variable must be set before a call reads the platform folder.
class DevinfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char dir[] = "/tmp/devinfo-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        setenv("QZM_PLATFORM_DIR", root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QZM_PLATFORM_DIR");
        std::filesystem::remove_all(root);
    }
    // Each call replaces the former tree, and the temporary stream is closed by the end of the
    // statement, so the next di_init reads the full text.
    void tree(const std::string &text) { std::ofstream(root + "/devinfo") << text; }
    std::string root;
};

struct seen {
    std::vector<std::string> lines;
    // Path at which collect ends the walk. Left empty it equals only the root's path, and the
    // built-in root has no minors to visit.
    std::string stop_at;
};

int collect(di_node_t node, di_minor_t minor, void *arg)
{
    seen *s = static_cast<seen *>(arg);
    char *path = di_devfs_path(node);
    s->lines.push_back(std::string(path) + " " + di_driver_name(node) + " " + std::to_string(di_instance(node)) +
                       " " + di_minor_name(minor));
    // The line is noted before this test, so the node that stops the walk is counted; the path is
    // compared before it is freed.
    bool stop = s->stop_at == path;
    di_devfs_path_free(path);
    return stop ? DI_WALK_TERMINATE : DI_WALK_CONTINUE;
}

TEST_F(DevinfoTest, WalksTheControlNodesOfTheTree)
{
    tree("# nodes\n"
         "/pci@0,0/pci8086,2f02@1/mpt_sas@0 mpt_sas 0 devctl=ddi_ctl:devctl\n"
         "/pci@0,0/pci8086,2f02@1/mpt_sas@0/iport@f mpt_sas 1 devctl=ddi_ctl:devctl\n"
         "/scsi_vhci scsi_vhci 0 devctl=ddi_ctl:devctl\n"
         "/scsi_vhci/disk@g5000 sd 3 a=ddi_block:channel\n");
    di_node_t root_node = di_init("/", DINFOSUBTREE | DINFOMINOR);
    ASSERT_NE(root_node, DI_NODE_NIL);
    seen all;
    // Three of the four nodes qualify: the disk's minor has the type ddi_block:channel and is
    // filtered out.
    ASSERT_EQ(di_walk_minor(root_node, DDI_NT_NEXUS, 0, &all, collect), 0);
    EXPECT_EQ(all.lines, (std::vector<std::string>{"/pci@0,0/pci8086,2f02@1/mpt_sas@0 mpt_sas 0 devctl",
                                                   "/pci@0,0/pci8086,2f02@1/mpt_sas@0/iport@f mpt_sas 1 devctl",
                                                   "/scsi_vhci scsi_vhci 0 devctl"}));
    seen first;
    first.stop_at = "/pci@0,0/pci8086,2f02@1/mpt_sas@0";
    di_walk_minor(root_node, DDI_NT_NEXUS, 0, &first, collect);
    // The first node in the file is also the stopping one, so its line is the only one.
    EXPECT_EQ(first.lines.size(), 1u);
    char *path = di_devfs_path(root_node);
    EXPECT_STREQ(path, "");
    di_devfs_path_free(path);
    di_fini(root_node);

    di_node_t sub = di_init("/scsi_vhci", DINFOSUBTREE | DINFOMINOR);
    ASSERT_NE(sub, DI_NODE_NIL);
    seen everything;
    // Without a type the disk's minor is reported too, and the two pci nodes lie outside this
    // subtree.
    di_walk_minor(sub, nullptr, 0, &everything, collect);
    EXPECT_EQ(everything.lines, (std::vector<std::string>{"/scsi_vhci scsi_vhci 0 devctl", "/scsi_vhci/disk@g5000 sd 3 a"}));
    di_fini(sub);
    EXPECT_EQ(di_init("/nowhere", 0), DI_NODE_NIL);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(DevinfoTest, MissingTreeHasItsRootAloneAndAMalformedOneFails)
{
    // No tree file has been written yet, so this root is the built-in one, without minors.
    di_node_t root_node = di_init("/", 0);
    ASSERT_NE(root_node, DI_NODE_NIL);
    seen none;
    di_walk_minor(root_node, DDI_NT_NEXUS, 0, &none, collect);
    EXPECT_TRUE(none.lines.empty());
    di_fini(root_node);
    // In turn: no instance, a minor without '=', a path that does not start with a slash, and an
    // instance that is no number.
    for (const char *bad : {"/scsi_vhci scsi_vhci\n", "/x drv 1 minor-without-type\n", "relative drv 0\n",
                            "/x drv one\n"}) {
        tree(bad);
        EXPECT_EQ(di_init("/", 0), DI_NODE_NIL) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
}

TEST_F(DevinfoTest, DeviceResetThroughTheControlNode)
{
    tree("/scsi_vhci scsi_vhci 0 devctl=ddi_ctl:devctl\n/scsi_vhci/disk@gknown sd 1\n");
    std::string devices = root + "/devices";
    std::filesystem::create_directories(devices + "/scsi_vhci");
    // An ordinary file will do as a control node, because the descriptor is recognised by its path
    // and the tree's entry for it.
    std::ofstream(devices + "/scsi_vhci:devctl").close();
    // The entry carries a minor suffix, so the first reset below succeeds through the part before
    // the colon.
    std::ofstream(devices + "/scsi_vhci/disk@g5000:a,raw").close();
    std::ofstream(devices + "/plain").close();
    int fd = open((devices + "/scsi_vhci:devctl").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Folds the result into one value, 0 or the errno, so that each case is a single comparison.
    auto reset = [&](int on, const char *node, const char *unit) {
        uint32_t out = 7;
        devctl_iocdata d = {DEVCTL_DEVICE_RESET, 0, &out, nullptr, 0, const_cast<char *>(node),
                            const_cast<char *>(unit)};
        errno = 0;
        return devctl_ioctl(on, DEVCTL_DEVICE_RESET, &d) == 0 ? 0 : errno;
    };
    EXPECT_EQ(reset(fd, "disk", "g5000"), 0);
    EXPECT_EQ(reset(fd, "disk", "gknown"), 0) << "a child the tree lists";
    EXPECT_EQ(reset(fd, "disk", "g9999"), ENXIO);
    EXPECT_EQ(reset(fd, nullptr, "g5000"), EINVAL);
    // Refused for its slash, before a child is looked for.
    EXPECT_EQ(reset(fd, "disk", "../x"), EINVAL);
    int plain = open((devices + "/plain").c_str(), O_RDWR);
    // The file lies under devices, but its name has no colon and so no minor.
    EXPECT_EQ(reset(plain, "disk", "g5000"), ENOTTY);
    close(plain);
    close(fd);
    std::ifstream log(root + "/device-resets");
    std::stringstream text;
    text << log.rdbuf();
    // Only the two resets that succeeded are recorded, in the order they were made.
    EXPECT_EQ(text.str(), "/scsi_vhci/disk@g5000\n/scsi_vhci/disk@gknown\n");
}

}  // namespace
