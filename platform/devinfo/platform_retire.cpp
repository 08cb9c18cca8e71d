// The retired set: rewritten whole through a temporary file under a lock, so
// two callers never lose each other's change and a reader never sees half.
#include "platform_retire.h"

#include "platform_devid.h"
#include "platform_devinfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Keeps the set of retired devices as a text file that both public calls edit through change. A
// call checks the device against the tree, takes the lock, reads the set, adds or removes one path
// and renames a complete new file over the old one. Errors come back as errno values, with the
// caller's callbacks told when they are set.
std::string state_file(const char *name) { return std::string(platform_state_dir()) + "/" + name; }

bool in_tree(const char *devpath)
{
    // A malformed tree file gives no node either, so the caller then sees ENXIO.
    di_node_t node = di_init(devpath, DINFOSUBTREE);
    if (node == DI_NODE_NIL)
        return false;
    di_fini(node);
    return true;
}

int change(char *devpath, di_retire_t *dp, bool retire)
{
    if (dp == nullptr || devpath == nullptr || devpath[0] != '/')
        return EINVAL;
    const char *verb = retire ? "retire" : "unretire";
    if (dp->rt_debug)
        dp->rt_debug(dp->rt_hdl, "%s: checking %s\n", verb, devpath);
    if (!in_tree(devpath)) {
        if (dp->rt_abort)
            dp->rt_abort(dp->rt_hdl, "%s: %s is not in the device tree\n", verb, devpath);
        return ENXIO;
    }
    // The lock has a file of its own because the rename replaces "retired": a lock on that would
    // stay with the old file.
    int lock = open(state_file("retired.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        if (dp->rt_abort)
            dp->rt_abort(dp->rt_hdl, "%s: cannot lock the retire store\n", verb);
        return EIO;
    }
    std::vector<std::string> retired;
    {
        std::ifstream in(state_file("retired"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                retired.push_back(line);
    }
    auto at = std::find(retired.begin(), retired.end(), devpath);
    bool present = at != retired.end();
    int result = 0;
    // A device already in the wanted state needs no write: unretiring an absent one compares false
    // with false and returns 0.
    if (present != retire) {
        if (retire)
            retired.push_back(devpath);
        else
            retired.erase(at);
        std::string temp = state_file("retired.tmp");
        FILE *out = fopen(temp.c_str(), "w");
        bool ok = out != nullptr;
        // ok goes first in each step, so a failed fopen never passes a null stream on.
        for (const auto &p : retired)
            ok = ok && fprintf(out, "%s\n", p.c_str()) > 0;
        // The data must reach the disc before the rename makes it the current set.
        ok = ok && fflush(out) == 0 && fsync(fileno(out)) == 0;
        if (out != nullptr)
            ok = fclose(out) == 0 && ok;
        if (!ok || rename(temp.c_str(), state_file("retired").c_str()) != 0) {
            // The old set is still in place after a failure; only the temporary file goes.
            unlink(temp.c_str());
            if (dp->rt_abort)
                dp->rt_abort(dp->rt_hdl, "%s: cannot write the retire store\n", verb);
            result = EIO;
        }
    } else if (dp->rt_debug) {
        dp->rt_debug(dp->rt_hdl, "%s: %s is %s already\n", verb, devpath, retire ? "retired" : "not retired");
    }
    // Closing the descriptor releases the lock, so it comes after the rename.
    close(lock);
    return result;
}

}  // namespace

int di_retire_device(char *devpath, di_retire_t *dp, int) { return change(devpath, dp, true); }

int di_unretire_device(char *devpath, di_retire_t *dp) { return change(devpath, dp, false); }
