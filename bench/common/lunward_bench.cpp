/*
 * Sets up and clears away the temporary tree a benchmark runs in, makes LUs for it and reads its
 * CPU time. The root has to be made before the first LU, because making it sets the environment
 * variable and path root that later calls depend on.
 */
#include "bench/common/lunward_bench.h"

#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/fixed_paths.h"

std::string bench_make_state_root(const char *pattern, std::initializer_list<const char *> extra)
{
    // mkdtemp fills in the pattern in place, so this works on a copy, which then holds the real
    // folder name.
    std::string root = pattern;
    if (mkdtemp(root.data()) == nullptr)
        return "";
    // mkdir makes one level at a time, so each parent stands before its children.
    for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/log", "/opt/VNQ/QZM-5/log/lunward",
                            "/state", "/tank"})
        mkdir((root + dir).c_str(), 0755);
    for (const char *dir : extra)
        mkdir((root + dir).c_str(), 0755);
    setenv("QZM_PLATFORM_DIR", (root + "/state").c_str(), 1);
    lunward_set_path_root(root.c_str());
    return root;
}

bool bench_remove_state_root(const std::string &root)
{
    std::string cmd = "rm -rf '" + root + "'";
    return system(cmd.c_str()) == 0;
}

bool bench_make_lu(const std::string &file, stmfGuid *guid)
{
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    bool sized = ftruncate(fd, 1 << 20) == 0;
    close(fd);
    if (!sized)
        return false;
    luResource r = nullptr;
    if (stmfCreateLuResource(STMF_DISK, &r) != 0 || stmfSetLuProp(r, STMF_LU_PROP_FILENAME, file.c_str()) != 0 ||
        stmfCreateLu(r, guid) != 0)
        return false;
    stmfFreeLuResource(r);
    return true;
}

double bench_on_cpu_seconds()
{
    std::ifstream in("/proc/self/schedstat");
    // The first field is nanoseconds on CPU; if the file cannot be read, ns stays 0 and so does
    // the result.
    unsigned long long ns = 0;
    in >> ns;
    return ns / 1e9;
}
