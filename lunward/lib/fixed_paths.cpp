/*
 * Puts a process-wide root, empty until set, in front of fixed paths, with one lock guarding reads
 * and changes.
 */
#include "lunward/lib/fixed_paths.h"

#include <mutex>

namespace {
std::mutex root_lock;
std::string path_root;
}  // namespace

std::string lunward_path(const char *fixed)
{
    std::lock_guard<std::mutex> guard(root_lock);
    return path_root + fixed;
}

void lunward_set_path_root(const char *root)
{
    std::lock_guard<std::mutex> guard(root_lock);
    path_root = root != nullptr ? root : "";
}
