// The fixture of the local operation tests: a fresh platform state folder
// and path root per test, a handle whose request the test fills, a reply,
// and counters of the sync events queued.
#ifndef LUNWARD_TESTS_LOCAL_FIXTURE_H
#define LUNWARD_TESTS_LOCAL_FIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "lunward/lib/event_log.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/handle.h"
#include "platform_test_dir.h"
#include "stmf.h"

class LocalOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 14 characters, so that "<root>/" is as long as the zvol device
        // prefix the LU list cuts from a data file.
        char pattern[] = "/tmp/lw.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/event-queue", "/opt/VNQ/QZM-5/etc",
                                "/opt/VNQ/QZM-5/log", "/opt/VNQ/QZM-5/log/lunward", "/tmp", "/var", "/var/run",
                                "/tank", "/tank2"})
            mkdir((root + dir).c_str(), 0755);
        lunward_set_path_root(root.c_str());
        QZEventMan_closelog();
        handle = lunward_init();
        ASSERT_NE(handle, nullptr);
        request()->options_list.send_pgw_event = TRUE;
        reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    }
    void TearDown() override
    {
        lunward_free_rpc_returned_data(reply);
        lunward_free_view_list(request()->view_entry);
        request()->view_entry = nullptr;
        lunward_free_lunward_rpc_outbound_data(request());
        lunward_handle_free(handle);
        free(handle);
        QZEventMan_closelog();
        lunward_set_path_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    lunward_rpc_outbound_data_t *request() { return handle->lunward_rpc_outbound_data; }
    // The node's host and target groups of these names: a view names groups
    // the node has.
    static void groups(std::initializer_list<const char *> hosts, std::initializer_list<const char *> targets)
    {
        stmfGroupName name{};
        for (const char *host : hosts) {
            snprintf(name, sizeof name, "%s", host);
            ASSERT_EQ(stmfCreateHostGroup(&name), 0) << host;
        }
        for (const char *target : targets) {
            snprintf(name, sizeof name, "%s", target);
            ASSERT_EQ(stmfCreateTargetGroup(&name), 0) << target;
        }
    }
    static void set(char **field, const char *value)
    {
        free(*field);
        *field = lunward_strdup(value);
    }
    // Queued sync events (entry files) so far.
    int events()
    {
        int n = 0;
        DIR *d = opendir((root + "/opt/VNQ/QZM-5/event-queue").c_str());
        while (struct dirent *e = readdir(d))
            n += strncmp(e->d_name, "QZE-", 4) == 0;
        closedir(d);
        return n;
    }
    std::string data_file(const std::string &name)
    {
        std::string path = root + "/" + name;
        std::ofstream(path).close();
        EXPECT_EQ(truncate(path.c_str(), 1 << 20), 0);
        return path;
    }
    // An LU made straight on the framework.
    stmfGuid make_lu(const std::string &file)
    {
        luResource r = nullptr;
        stmfGuid guid{};
        EXPECT_EQ(stmfCreateLuResource(STMF_DISK, &r), 0);
        EXPECT_EQ(stmfSetLuProp(r, STMF_LU_PROP_FILENAME, file.c_str()), 0);
        EXPECT_EQ(stmfCreateLu(r, &guid), 0);
        stmfFreeLuResource(r);
        return guid;
    }
    stmf_view_entry_t *add_record(const char *hg, const char *tg, const char *lun, int index = -1)
    {
        stmf_view_entry_t *v = lunward_malloc_view_entry();
        v->host_group = lunward_strdup(hg);
        v->target_group = lunward_strdup(tg);
        v->lu_number = lunward_strdup(lun);
        v->view_entry_index = index;
        lunward_append_view_entry_list_entry(request(), v);
        return v;
    }
    std::vector<stmfViewEntry> views_of(const stmfGuid &guid)
    {
        stmfGuid g = guid;
        stmfViewEntryList *list = nullptr;
        EXPECT_EQ(stmfGetViewEntryList(&g, &list), 0);
        std::vector<stmfViewEntry> out(list->ve, list->ve + list->cnt);
        stmfFreeMemory(list);
        return out;
    }

    // The request's group list: one group with these members.
    void group(const char *name, std::vector<const char *> members = {})
    {
        lunward_free_group_list(request()->group_list);
        request()->group_list = nullptr;
        group_list_t *g = lunward_malloc_group_list_entry(name, 0);
        for (const char *m : members)
            lunward_append_group_list_member_entry(g, lunward_malloc_group_list_member_entry(m));
        lunward_append_group_list_entry(request(), g);
    }

    qzmplatform::testing::StateDir state;
    std::string root;
    lunward_handle_t *handle = nullptr;
    lunward_rpc_returned_data_t *reply = nullptr;
};

#endif
