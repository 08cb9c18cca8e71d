// The -l listing of entries written through the queue writer: which kinds
// show a header on the console, the COMSTAR detail lines, the status and
// node lines by level, and the queue number's padding.
#include "lunward/lib/event_queue.h"
#include "lunward/sysevent/queue_list.h"
#include "temp_root.h"

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

namespace {

// Prints the queue into memory and returns the text. A memstream's pointer and size are valid only
// after a flush or close, so fclose comes before the copy; the buffer is then this function's to
// free.
std::string listing(const qzm_eventq_node_t *queue, int level)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    QZEventMan_print_queue(queue, f, level);
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

class Listing : public TempRoot {};

TEST_F(Listing, ComstarEntryWithMembersAndNodes)
{
    // One string with two names separated by a space; the listing must show them as two member
    // lines.
    char members[] = "iqn.a iqn.b";
    qzm_eventq_node_t *e = QZEventMan_create_comstar_event_node("tg1", "modify", "targetGroup", nullptr, members, "tank");
    // This entry is not written to disk, so its number and file are set by hand. 7 must print as
    // 007, while 1234 in the next test keeps its four digits.
    e->admin.queue_number = 7;
    QZEventMan_add_to_event_node_list(e, &e->admin.nodes_run_on, "node1", B_FALSE);
    QZEventMan_add_to_event_node_list(e, &e->admin.nodes_attempted_run_on, "node2", B_FALSE);
    e->queue_file = strdup("/q/QZE-1");

    const std::string one = listing(e, 1);
    // The bracketed text is not fixed by the test, so it only has to be non-empty.
    EXPECT_TRUE(std::regex_search(one, std::regex(R"(^\[QuINF\]  COMSTAR_EVENT/007 \[[^\]]+\]: '/q/QZE-1'\n)")))
        << one;
    EXPECT_NE(one.find("         Event: modify:targetGroup:tg1\n"
                       "         Delete member 'iqn.a'\n"
                       "         Delete member 'iqn.b'\n"
                       "         Status: New COMSTAR event in queue - awaiting processing.\n\n"),
              std::string::npos)
        << one;
    // Both node lists are filled, yet level 1 leaves them out. Level 2 prints them, with a blank
    // after each name.
    EXPECT_EQ(one.find("Nodes"), std::string::npos);

    const std::string two = listing(e, 2);
    EXPECT_NE(two.find("         Nodes run on: node1 \n         Nodes attempted to run on: node2 \n\n"),
              std::string::npos)
        << two;
    QZEventMan_free_queue_node(e);
}

TEST_F(Listing, ConsoleHeadersByType)
{
    struct Case {
        queue_entry_t type;
        const char *header;  // null: the header goes to the event log only
    } cases[] = {
        {QZEVENT_PGW_sysconfig_sync_in, "PGW_OBJ_SYNC_IN/1234 \\[[^\\]]+\\]: '/q/QZE-2' \n"},
        {QZEVENT_QZM_public_event_sync_out, "QZM_OBJ_SYNC_OUT/1234 \\[[^\\]]+\\]: '/q/QZE-2' \n"},
        {QZEVENT_QZM_public_event_machine_state, "QZM_OBJ_MACHINE_STATE_CHANGED/1234 "},
        {QZEVENT_zpool_cache_sync, nullptr},
        {QZEVENT_device_retire, nullptr},
        {QZEVENT_sync_file, nullptr},
    };
    // The rows share one payload and differ only in type, so any difference in the output comes
    // from the type.
    for (const auto &c : cases) {
        qzm_eventq_node_t *e = QZEventMan_create_pgw_event_sync_node("/q/JSO-2", c.type, nullptr);
        ASSERT_NE(e, nullptr);
        e->admin.queue_number = 1234;
        e->queue_file = strdup("/q/QZE-2");
        QZEventMan_update_queue_reason(e, "waiting");
        const std::string out = listing(e, 1);
        if (c.header != nullptr) {
            EXPECT_TRUE(std::regex_search(out, std::regex(c.header))) << c.type << "\n" << out;
        } else {
            EXPECT_EQ(out, "         Status: waiting\n\n") << c.type;
        }
        bool payload_lines = out.find("         JSON file /q/JSO-2\n         META file unset\n") != std::string::npos;
        // A header does not imply payload lines: the machine state change prints the header
        // without them, the two object syncs print both. The null META path shows as unset.
        EXPECT_EQ(payload_lines, c.header != nullptr && c.type != QZEVENT_QZM_public_event_machine_state) << c.type;
        QZEventMan_free_queue_node(e);
    }
}

TEST_F(Listing, ReadsTheQueueFolder)
{
    char members[] = "";
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(
                  QZEventMan_create_comstar_event_node("hg9", "create", "hostGroup", nullptr, members, "tank")),
              0);
    // Text still buffered in stdout would otherwise end up in the capture.
    fflush(stdout);
    testing::internal::CaptureStdout();
    QZEventMan_list_queue(1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("COMSTAR_EVENT/001"), std::string::npos) << out;
    EXPECT_NE(out.find("Event: create:hostGroup:hg9"), std::string::npos) << out;
    // Only the start of the file name is compared, because the rest is chosen when the entry is
    // written.
    EXPECT_NE(out.find(root + "/opt/VNQ/QZM-5/event-queue/QZE-"), std::string::npos) << out;
}

}  // namespace
