// Device tree snapshot from the platform folder, and device-control requests
// on the node's own /devices folder.
#include "platform_devinfo.h"

#include "platform_devid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Parses the devinfo file into nodes with their minors, hands out snapshots of a subtree, and
// answers device resets sent to a control node. di_init reads the file, keeps the nodes at or
// below the requested path and returns the first; the walk and di_fini reach the rest through that
// node's owner. Nodes, minors and the names returned from them live until di_fini, while
// di_devfs_path gives a separate copy. devctl_ioctl needs no snapshot: it works out the control
// node from the descriptor's path and reads the tree file again.
struct di_minor {
    std::string name, nodetype;
    di_node *node = nullptr;
};

struct snapshot;

struct di_node {
    std::string path, driver;
    int instance = -1;
    // Held by pointer so that a minor's address stays the same when the vector grows or the node
    // changes hands.
    std::vector<std::unique_ptr<di_minor>> minors;
    // Null until di_init has chosen the nodes of the snapshot; di_walk_minor and di_fini depend on
    // it.
    snapshot *owner = nullptr;
};

// A snapshot owns its nodes; its first node is the root that di_init gives.
struct snapshot {
    std::vector<std::unique_ptr<di_node>> nodes;
};

namespace {

std::string tree_file()
{
    return std::string(platform_state_dir()) + "/devinfo";
}

bool within(const std::string &path, const std::string &top)
{
    if (top == "/")
        return true;
    // Once the prefix matches and the paths differ, path is the longer one, and the next character
    // must be a slash: "/scsi_vhci" contains "/scsi_vhci/disk@g5000" but not "/scsi_vhci2".
    return path == top || (path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// Reads the tree file: false (errno EINVAL) on a malformed line.
bool read_tree(std::vector<std::unique_ptr<di_node>> &out)
{
    std::ifstream in(tree_file());
    std::string line;
    // A file that cannot be opened yields no lines, so it reads as an empty tree and not as an
    // error.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string path;
        if (!(words >> path) || path[0] == '#')
            continue;
        auto node = std::make_unique<di_node>();
        node->path = path;
        std::string instance;
        char *end = nullptr;
        // The comma expression stores the instance and then tests that strtol used up the whole
        // word: "3" passes, "one" and "3x" are malformed. It runs only when both words were read.
        if (path[0] != '/' || !(words >> node->driver >> instance) ||
            (node->instance = static_cast<int>(strtol(instance.c_str(), &end, 10)), *end != '\0')) {
            errno = EINVAL;
            return false;
        }
        std::string minor;
        while (words >> minor) {
            // The first '=' splits the word, and neither side may be empty:
            // "devctl=ddi_ctl:devctl" gives the name "devctl" and the type "ddi_ctl:devctl".
            size_t eq = minor.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == minor.size()) {
                errno = EINVAL;
                return false;
            }
            auto m = std::make_unique<di_minor>();
            m->name = minor.substr(0, eq);
            m->nodetype = minor.substr(eq + 1);
            // The pointer stays good when the node is moved into the list below, since only its
            // unique_ptr moves.
            m->node = node.get();
            node->minors.push_back(std::move(m));
        }
        out.push_back(std::move(node));
    }
    return true;
}

}  // namespace

extern "C" di_node_t di_init(const char *phys_path, unsigned int)
{
    if (phys_path == nullptr || phys_path[0] != '/') {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    std::vector<std::unique_ptr<di_node>> all;
    // The file is parsed whole before the subtree is picked, so a malformed line fails the call
    // even when it lies outside phys_path.
    if (!read_tree(all))
        return DI_NODE_NIL;
    auto snap = new (std::nothrow) snapshot;
    if (snap == nullptr) {
        errno = ENOMEM;
        return DI_NODE_NIL;
    }
    std::string top = phys_path;
    // "/scsi_vhci/" is taken as "/scsi_vhci"; a lone "/" keeps its slash.
    if (top.size() > 1 && top.back() == '/')
        top.pop_back();
    // The root needs no line in the file, so asking for "/" succeeds with an empty tree as well.
    if (top == "/") {
        auto root = std::make_unique<di_node>();
        root->path = "/";
        root->driver = "rootnex";
        root->instance = 0;
        snap->nodes.push_back(std::move(root));
    }
    for (auto &node : all) {
        if (!within(node->path, top))
            continue;
        if (node->path == top)
            snap->nodes.insert(snap->nodes.begin(), std::move(node));
        else
            snap->nodes.push_back(std::move(node));
    }
    // The node asked for must itself be listed. A line for "/scsi_vhci/disk@g5000" alone does not
    // make "/scsi_vhci" exist.
    if (snap->nodes.empty() || snap->nodes.front()->path != top) {
        delete snap;
        errno = ENXIO;
        return DI_NODE_NIL;
    }
    for (auto &node : snap->nodes)
        node->owner = snap;
    return snap->nodes.front().get();
}

extern "C" void di_fini(di_node_t root)
{
    if (root != DI_NODE_NIL)
        delete root->owner;
}

extern "C" int di_walk_minor(di_node_t root, const char *minor_type, unsigned int, void *arg,
                             int (*walker)(di_node_t, di_minor_t, void *))
{
    if (root == DI_NODE_NIL || walker == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The walk covers the owner's full list, whichever of its nodes is passed as root. A walker
    // that stops it early still counts as success.
    for (auto &node : root->owner->nodes)
        for (auto &minor : node->minors)
            if (minor_type == nullptr || minor->nodetype == minor_type)
                if (walker(node.get(), minor.get(), arg) == DI_WALK_TERMINATE)
                    return 0;
    return 0;
}

extern "C" char *di_devfs_path(di_node_t node)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return nullptr;
    }
    // The root's devfs path is empty, so "/devices" + path names it.
    return strdup(node->path == "/" ? "" : node->path.c_str());
}

extern "C" void di_devfs_path_free(char *path)
{
    free(path);
}

extern "C" char *di_driver_name(di_node_t node)
{
    return node == DI_NODE_NIL ? nullptr : node->driver.data();
}

extern "C" int di_instance(di_node_t node)
{
    return node == DI_NODE_NIL ? -1 : node->instance;
}

extern "C" char *di_minor_name(di_minor_t minor)
{
    return minor == DI_MINOR_NIL ? nullptr : minor->name.data();
}

extern "C" char *di_minor_nodetype(di_minor_t minor)
{
    return minor == DI_MINOR_NIL ? nullptr : minor->nodetype.data();
}

namespace {

// The devfs path of the control node open on fd and the machine folder that
// stands for /devices: ".../devices/scsi_vhci:devctl" gives "/scsi_vhci".
bool control_node(int fd, std::string &devfs_path, std::string &devices_dir)
{
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    std::string path = target;
    // The last "/devices/" counts, as the folder may lie deep in another path:
    // "/tmp/t/devices/scsi_vhci:devctl" splits into "/tmp/t/devices" and "/scsi_vhci:devctl".
    size_t at = path.rfind("/devices/");
    if (at == std::string::npos)
        return false;
    devices_dir = path.substr(0, at + 8);
    std::string rest = path.substr(at + 8);
    size_t colon = rest.rfind(':');
    // The colon must stand in the last component, or it does not introduce a minor name.
    if (colon == std::string::npos || rest.find('/', colon) != std::string::npos)
        return false;
    devfs_path = rest.substr(0, colon);
    std::string minor = rest.substr(colon + 1);
    std::vector<std::unique_ptr<di_node>> all;
    if (!read_tree(all))
        return false;
    // The file's name is not enough: the tree must list this minor on this node with the nexus
    // type.
    for (auto &node : all)
        if (node->path == devfs_path)
            for (auto &m : node->minors)
                if (m->name == minor && m->nodetype == DDI_NT_NEXUS)
                    return true;
    return false;
}

bool child_exists(const std::string &devices_dir, const std::string &parent, const std::string &child)
{
    std::string folder = devices_dir + (parent == "/" ? "" : parent);
    if (DIR *d = opendir(folder.c_str())) {
        bool found = false;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // For the child "disk@g5000" both "disk@g5000" and "disk@g5000:a,raw" match, but
            // "disk@g50001" does not.
            if (name == child || (name.compare(0, child.size(), child) == 0 && name[child.size()] == ':'))
                found = true;
        }
        closedir(d);
        if (found)
            return true;
    }
    // The folder had no such entry, or could not be opened; a child that only the tree lists
    // counts too.
    std::vector<std::unique_ptr<di_node>> all;
    if (!read_tree(all))
        return false;
    std::string full = (parent == "/" ? "" : parent) + "/" + child;
    for (auto &node : all)
        if (node->path == full)
            return true;
    return false;
}

}  // namespace

extern "C" int devctl_ioctl(int fd, unsigned long request, struct devctl_iocdata *data)
{
    std::string devfs_path, devices_dir;
    if (request != DEVCTL_DEVICE_RESET || data == nullptr || data->cmd != DEVCTL_DEVICE_RESET ||
        !control_node(fd, devfs_path, devices_dir)) {
        errno = ENOTTY;
        return -1;
    }
    // A slash would make the name reach beyond one path component. The unit address may be empty,
    // which gives a child such as "disk@".
    if (data->c_nodename == nullptr || data->c_unitaddr == nullptr || data->c_nodename[0] == '\0' ||
        strchr(data->c_nodename, '/') != nullptr || strchr(data->c_unitaddr, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string child = std::string(data->c_nodename) + "@" + data->c_unitaddr;
    if (!child_exists(devices_dir, devfs_path, child)) {
        errno = ENXIO;
        return -1;
    }
    std::string record = devfs_path + "/" + child + "\n";
    int log = open((std::string(platform_state_dir()) + "/device-resets").c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (log >= 0) {
        ssize_t written = write(log, record.data(), record.size());
        (void)written;  // the record is for tests; the reset itself happened
        close(log);
    }
    if (data->cpyout_buf != nullptr)
        memset(data->cpyout_buf, 0, 4);
    return 0;
}
