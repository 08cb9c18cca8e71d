// Numbers of configuration lines as the daemon reads them, for the reader
// of configuration files and the import of old databases.
//
// Kept apart from the other helpers: it links the daemon's scanner, which
// programs that use the helpers alone must not pull in.
#include <climits>
#include <string>
#include <vector>

#include "config_check_mode.h"
#include "qzmdb/CDB_Utils.h"

namespace qzmcdb {

bool config_int(const std::string &word, int *value)
{
    // The daemon's own scanner decides, so a spelling means here what it
    // means to the daemon: one reader of numbers, not two that drift.
    long long number = 0;
    if (!config_integer_word(word, &number) || number < INT_MIN || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// Converts exactly `count` comma-separated fields, or gives {}.
static std::vector<int> comma_ints(const std::string &s, size_t count)
{
    std::vector<std::string> f = tokenizer(s, ',');
    if (f.size() != count)
        return {};
    std::vector<int> out;
    for (const auto &x : f) {
        int v = 0;
        if (!config_int(x, &v))
            return {};
        out.push_back(v);
    }
    return out;
}

std::vector<int> get_disc_hb_backoff_ints(std::string s)
{
    return comma_ints(s, 3);
}

std::vector<int> get_monitor_ints(std::string s)
{
    return comma_ints(s, 2);
}

}  // namespace qzmcdb
