// Device-id stand-in backed by a mapping file in the platform state folder.
#include "platform_devid.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Translates between discs and id texts in both directions, first from the devids file and then
// from the names in /dev/disk/by-id. An open descriptor is matched by comparing stats, so the path
// it was opened by does not matter; an id is compared as text and answered with a path. The devids
// file is read afresh for each lookup, so an edit shows at the next call.
const char *const default_state_dir = "/var/lib/qzm-platform";
const char *const by_id_dir = "/dev/disk/by-id";

struct mapping {
    std::string id;
    std::string path;
};

std::vector<mapping> read_mappings()
{
    std::vector<mapping> out;
    std::ifstream in(std::string(platform_state_dir()) + "/devids");
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        size_t blank = line.find_first_of(" \t", start);
        if (blank == std::string::npos)
            continue;
        size_t path_start = line.find_first_not_of(" \t", blank);
        if (path_start == std::string::npos)
            continue;
        size_t path_end = line.find_last_not_of(" \t\r");
        // Blanks inside the path are kept and those around it dropped: "id1  /dev/dsk/a b " gives
        // "id1" and "/dev/dsk/a b".
        out.push_back({line.substr(start, blank - start), line.substr(path_start, path_end - path_start + 1)});
    }
    return out;
}

// Two stats name the same disc: the same device node, or the same file.
bool same_disc(const struct stat &a, const struct stat &b)
{
    bool a_dev = S_ISBLK(a.st_mode) || S_ISCHR(a.st_mode);
    bool b_dev = S_ISBLK(b.st_mode) || S_ISCHR(b.st_mode);
    // One device can have several nodes, each with its own inode, so two device nodes are compared
    // by device number; otherwise both must be the same inode on the same file system.
    if (a_dev && b_dev)
        return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool valid_id(const char *text)
{
    if (text == nullptr || *text == '\0')
        return false;
    size_t n = 0;
    // 1024 characters pass and one more fails. Where char is signed, bytes from 0x80 up are
    // negative and are refused along with blanks.
    for (const char *p = text; *p; ++p, ++n)
        if (*p <= ' ' || *p == 0x7f || n >= 1024)
            return false;
    return true;
}

int give(const std::string &s, char **out)
{
    *out = strdup(s.c_str());
    if (*out == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

bool under(const std::string &path, const char *dir)
{
    size_t n = strlen(dir);
    // With dir "/dev/dsk", "/dev/dsk/c0" passes, while "/dev/dsk" itself and "/dev/dsk2/c0" fail.
    // dir must come without a trailing slash.
    return path.compare(0, n, dir) == 0 && path.size() > n && path[n] == '/';
}

}  // namespace

extern "C" const char *platform_state_dir(void)
{
    const char *dir = getenv("QZM_PLATFORM_DIR");
    return dir != nullptr && *dir != '\0' ? dir : default_state_dir;
}

extern "C" int platform_devid_of_fd(int fd, char **id_text)
{
    struct stat target;
    if (fstat(fd, &target) != 0)
        return -1;
    for (const auto &m : read_mappings()) {
        struct stat st;
        // A mapping whose path cannot be read is passed over; among several that match, the first
        // in the file wins.
        if (stat(m.path.c_str(), &st) == 0 && same_disc(st, target))
            return give(m.id, id_text);
    }
    if (DIR *d = opendir(by_id_dir)) {
        std::string found;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            struct stat st;
            std::string path = std::string(by_id_dir) + "/" + e->d_name;
            if (stat(path.c_str(), &st) == 0 && same_disc(st, target)) {
                // Several names point at one disc: take the smallest, so the
                // answer does not depend on the directory's order.
                if (found.empty() || found > e->d_name)
                    found = e->d_name;
            }
        }
        closedir(d);
        if (!found.empty())
            return give(found, id_text);
    }
    errno = ENOENT;
    return -1;
}

extern "C" int platform_devid_to_path(const char *id_text, const char *search_dir, char **path)
{
    if (!valid_id(id_text)) {
        errno = EINVAL;
        return -1;
    }
    for (const auto &m : read_mappings())
        if (m.id == id_text && under(m.path, search_dir))
            return give(m.path, path);
    // An entry name of the by-id folder holds no slash, so an id with one is not looked up there.
    if (strchr(id_text, '/') == nullptr) {
        std::string link = std::string(by_id_dir) + "/" + id_text;
        char resolved[PATH_MAX];
        if (realpath(link.c_str(), resolved) != nullptr)
            return give(resolved, path);
    }
    errno = ENOENT;
    return -1;
}
