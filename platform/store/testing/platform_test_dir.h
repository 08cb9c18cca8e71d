// A fresh platform state folder for one unit test: QZM_PLATFORM_DIR points at
// a new temporary folder for the test's life, with SQL helpers to seed and
// inspect the node's database as the harness would.
#ifndef PLATFORM_TEST_DIR_H
#define PLATFORM_TEST_DIR_H

#include "platform_store.h"

#include <cstdint>
#include <string>

namespace qzmplatform::testing {

class StateDir {
public:
    StateDir();
    ~StateDir();
    const std::string &path() const { return path_; }
    // A file of the given size inside the folder (sparse); its path.
    std::string file(const std::string &name, int64_t size = 1 << 20) const;
    // Runs SQL on the node's database (seeding); fails the test on error.
    void sql(const std::string &statements) const;
    // The first column of the first row, as text ("" when there is none).
    std::string query(const std::string &select) const;

private:
    std::string path_;
};

}  // namespace qzmplatform::testing

#endif
