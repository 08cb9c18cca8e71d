// A node's fixed folders under a temporary root, so that pid files, markers
// and the queue of a test are its own.
#ifndef LUNWARD_SYSEVENT_TESTS_TEMP_ROOT_H
#define LUNWARD_SYSEVENT_TESTS_TEMP_ROOT_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lunward/lib/event_log.h"
#include "lunward/lib/fixed_paths.h"

class TempRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qzmsysevent_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/event-queue",
                                "/opt/VNQ/QZM-5/log", "/tmp", "/var", "/var/run"})
            mkdir((root + dir).c_str(), 0755);
        lunward_set_path_root(root.c_str());
        QZEventMan_closelog();
    }
    void TearDown() override
    {
        QZEventMan_closelog();
        lunward_set_path_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string at(const char *fixed) const { return root + fixed; }
    std::string root;
};

#endif
