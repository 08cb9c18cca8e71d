// The request client: payload members as the words give them (always valid
// JSON), the builders' entries and statuses per request word, the contact
// markers of machine events, and secrets kept out of the event log.
#include "lunward/lib/event_queue.h"
#include "lunward/sysevent/command_line.h"
#include "lunward/sysevent/payload.h"
#include "lunward/sysevent/request.h"
#include "temp_root.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened reads as an empty string, so a check for missing text would pass on
// it; pair such a check with one for text that must be there.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each word is parsed alone into an empty string, so the expected member is the whole output, and
// an empty member means that the word adds nothing.
TEST(Payload, PairsAndEnvironmentMembers)
{
    struct Case {
        const char *word;
        const char *member;  // what the word adds to the payload
    } cases[] = {
        {"msg=\"a=b\"", ", \"msg\":\"a=b\""},                 // a quoted value is written as given
        {"\"a=b\"=c", ", \"a=b\":\"c\""},                     // '=' inside quotes does not end the name
        {"it's=it's", ", \"it's\":\"its\""},                  // single quotes are dropped from the value only
        {"m=two\nlines", ", \"m\":\"two lines\""},            // newlines become blanks
        {"m=say \"hi\"", ", \"m\":\"say \\\"hi\\\"\""},       // an inner quote is escaped
        {"m=\"a\"b\"", ", \"m\":\"\\\"a\\\"b\\\"\""},         // quoted at both ends but no JSON string
        {"m=\"bad\\q\"", ", \"m\":\"\\\"bad\\\\q\\\"\""},     // a broken escape is no JSON string either
        {"m=back\\slash", ", \"m\":\"back\\\\slash\""},
        {"m=\x01", ", \"m\":\"\\u0001\""},
        {"m=\xff", ", \"m\":\"\\u00ff\""},                    // a stray byte still decodes
        {"noequals", ""},
        {"env:count=5", ""},                                  // environment words are not pairs
    };
    for (const auto &c : cases) {
        // The parser takes writable char pointers, so the literal is copied into a string that
        // lives until the call is over.
        std::string word = c.word;
        char *argv[] = {word.data()};
        std::string out;
        QZEventMan_parse_event_args(1, argv, 0, &out, nullptr);
        EXPECT_EQ(out, c.member) << c.word;
    }

    // These members carry no leading comma, since the environment object starts empty, while the
    // pairs above follow the two log members. A value that is a JSON number or true stays bare;
    // anything else is quoted. So -1.5e3 is written as it is, but 01 (leading zero) and 1e (no
    // exponent digits) become strings. A word with no name or no value adds nothing.
    struct Env {
        const char *word;
        const char *member;
    } envs[] = {
        {"env:count=5", "\"count\":5"},
        {"env:path=/a=b", "\"path\":\"/a\""},  // the value ends at the next '='
        {"ENV:flag=true", "\"flag\":true"},
        {"env:n=-1.5e3", "\"n\":-1.5e3"},
        {"env:n=1e", "\"n\":\"1e\""},
        {"env:n=01", "\"n\":\"01\""},
        {"env:s=\"x\"", "\"s\":\"x\""},
        {"env:s=}{", "\"s\":\"}{\""},
        {"env:q\"=1", "\"q\\\"\":1"},
        {"env:novalue=", ""},
        {"env:=5", ""},
    };
    for (const auto &e : envs) {
        std::string word = e.word;
        char *argv[] = {word.data()};
        std::string out;
        QZEventMan_parse_event_environment_args(1, argv, 0, &out);
        EXPECT_EQ(out, e.member) << e.word;
    }
}

TEST(Payload, ClusterEventNotesTheMachineState)
{
    // Pairs and environment words are mixed in one list: the builder sorts them into args and
    // environment, keeping their order within each.
    std::vector<std::string> words = {"state=UP", "remote=node2", "trigger=hb lost", "env:count=5", "env:x=y"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // Starts zeroed, so the flags and pointers checked below can only have been set by the builder
    // from state=, remote= and trigger=.
    state_machine_t state{};
    std::string payload = QZEventMan_cluster_event_payload(0x1a2bUL, "info", "QZM_MACHINE",
                                                           static_cast<int>(argv.size()), argv.data(), 0, &state);
    // The id is written in lower-case hex without a prefix, so 0x1a2b gives 1a2b. The environment
    // members are joined with a comma between them and none in front.
    EXPECT_EQ(payload,
              "{\"UUID\": \"1a2b\", \"type\": 3, \"worker\": \"qzm\", \"name\": \"QZM_event\", \"args\": { "
              "\"logLevel\":\"info\", \"logType\":\"QZM_MACHINE\", \"state\":\"UP\", \"remote\":\"node2\", "
              "\"trigger\":\"hb lost\"}, \"environment\": {\"count\":5, \"x\":\"y\"}}");
    EXPECT_TRUE(state.seen_state_up);
    EXPECT_FALSE(state.seen_state_down);
    EXPECT_STREQ(state.remote, "node2");
    EXPECT_STREQ(state.trigger, "hb lost");
    // After the reset remote is null again, so a state can be used for the next event without the
    // last node's name.
    QZEventMan_reset_event_states(&state);
    EXPECT_EQ(state.remote, nullptr);

    // This payload has no environment object, and its values are escaped like those of the pairs:
    // the quote in v"1 comes out with a backslash.
    EXPECT_EQ(QZEventMan_vip_payload(0xffUL, "QZM_vip_add_event", "svc", "done", "v\"1", "10.0.0.1", "e0", "inet"),
              "{\"UUID\": \"ff\", \"type\": 3, \"worker\": \"qzm\", \"name\": \"QZM_vip_add_event\", \"args\": { "
              "\"service\":\"svc\", \"operation\":\"done\", \"vip_name\":\"v\\\"1\", \"vip_address\":\"10.0.0.1\", "
              "\"vip_interface\":\"e0\", \"vip_iptype\":\"inet\"}}");
}

TEST(Payload, UnquoteWorksInPlace)
{
    char text[] = "it's \\'quoted\\' '";
    // Source and destination may be the same buffer because the text only gets shorter. Bare
    // single quotes go, and an escaped one goes together with its backslash; the blank before the
    // last quote stays.
    QZEventMan_unquote(text, text);
    EXPECT_STREQ(text, "its quoted ");
}

// Runs one request line against the test's own queue folder.
class Requests : public TempRoot {
protected:
    // The base class must run first, since at() needs the root it makes. It does not create etc,
    // where the contact markers are written, so that folder is added here.
    void SetUp() override
    {
        TempRoot::SetUp();
        mkdir(at("/opt/VNQ/QZM-5/etc").c_str(), 0755);
    }
    // Parses and runs one command line as the program would, and returns the request's status.
    // From the parser, -1 means that the request is still to be carried out; another value fails
    // the test and is returned as it is.
    int request(std::initializer_list<const char *> words)
    {
        keep.assign({"qzmsyseventd", "-d"});
        for (const char *w : words)
            keep.emplace_back(w);
        // The pointers are taken only once keep is complete: a growing vector moves its strings,
        // and short ones hold their text inside the string object.
        argv.clear();
        for (auto &w : keep)
            argv.push_back(w.data());
        // The list ends in a null pointer as main's does; argc is taken from keep and so does not
        // count it.
        argv.push_back(nullptr);
        QZEventMan_cmd_line_args_t *args = QZEventMan_alloc_cmd_line_args_t();
        QZEventMan_start_values_t values{};
        int argc = static_cast<int>(keep.size());
        int status = QZEventMan_parse_command_line(argc, argv.data(), args, &values);
        EXPECT_EQ(status, -1);
        if (status == -1)
            status = QZEventMan_process_incoming_request(args, argc, argv.data(), values.nodes, values.first_payload);
        // The caller owns both the node list and the parsed arguments. The list stays null if the
        // parser sets none, which free accepts.
        free(values.nodes);
        QZEventMan_free_cmd_line_args_t(args);
        return status;
    }
    // The queued entries' types, oldest first.
    std::vector<int> types()
    {
        std::vector<int> out;
        qzm_eventq_node_t *queue = nullptr;
        // Reads the queue afresh from the folder. Reading and then freeing the list leaves the
        // entries on disk, so a test can call this and still read the queue again afterwards.
        QZEventMan_read_queue_from_disk(&queue);
        for (qzm_eventq_node_t *e = queue; e != nullptr; e = e->next)
            out.push_back(e->event_type);
        QZEventMan_free_queue(&queue);
        return out;
    }
    // A folder that cannot be opened gives the same empty list as one without a match. The names
    // come in directory order, which is not sorted, so use the result for its count and not for
    // its order.
    std::vector<std::string> files(const std::string &folder, const char *prefix)
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(folder.c_str())) {
            while (struct dirent *ent = readdir(d))
                if (strncmp(ent->d_name, prefix, strlen(prefix)) == 0)
                    out.push_back(folder + "/" + ent->d_name);
            closedir(d);
        }
        return out;
    }
    // Owns the text that argv points into; it must not change while argv is in use.
    std::vector<std::string> keep;
    std::vector<char *> argv;
};

TEST_F(Requests, StatusAndEntriesPerRequest)
{
    // Lies directly under the root, outside the node's fixed folders, so it is never counted among
    // the queue or /tmp files.
    std::string payload = root + "/payload.json";
    // Status 22 is EINVAL, given when a word that the request needs is missing, and such a row
    // queues nothing. Status 0 does not promise an entry: a qzm_publicevent without pairs or
    // without -L succeeds with an empty queue, while a full one queues two entries, 11 and then
    // 10. With -a, pgw_publicevent gives type 8 instead of 7.
    struct Case {
        std::vector<std::string> words;
        bool write_payload;
        int status;
        std::vector<int> types;
    } cases[] = {
        {{"-r", "PGW_ComstarEvent", "-N", "tg1", "-O", "modify", "-T", "targetGroup", "-R", "a b"}, false, 0, {9}},
        {{"-r", "pgw_comstarevent", "-O", "create", "-T", "targetGroup"}, false, 22, {}},
        {{"-r", "pgw_comstarevent", "-N", "tg1", "-T", "targetGroup"}, false, 22, {}},
        {{"-r", "file_sync", "-s", "/etc/a"}, false, 0, {21}},
        {{"-r", "file_sync"}, false, 22, {}},
        {{"-r", "QZM_vip_add_event", "-M", "s", "-U", "v", "-A", "10.0.0.1", "-Y", "e0", "-y", "inet", "-S", "up"},
         false, 0, {22}},
        {{"-r", "QZM_vip_remove_event", "-M", "s", "-U", "v", "-A", "10.0.0.1", "-Y", "e0", "-S", "up"}, false, 22, {}},
        {{"-r", "QZM_vip_modify_event", "-i", "-M", "s", "-U", "v", "-A", "a", "-Y", "e0", "-y", "inet", "-S", "up"},
         false, 0, {}},
        {{"-r", "pgw_zpool_export", "-p", "tank", "-S", "done"}, false, 0, {17}},
        {{"-r", "pgw_zpool_import", "-p", "tank"}, false, 22, {}},
        {{"-r", "pgw_S3event", "-f", payload}, true, 0, {}},
        {{"-r", "pgw_sysconfig", "-f", payload}, true, 0, {5}},
        {{"-r", "pgw_sysconfig"}, false, 22, {}},
        {{"-r", "pgw_publicevent", "-a", "-f", payload}, true, 0, {8}},
        {{"-r", "pgw_publicevent", "-f", payload}, true, 0, {7}},
        {{"-r", "qzm_publicevent", "-L", "info", "-t", "QZM_SERVICE", "service=s1"}, false, 0, {11, 10}},
        {{"-r", "qzm_publicevent", "-L", "info", "-t", "QZM_SERVICE"}, false, 0, {}},
        {{"-r", "qzm_publicevent", "-t", "QZM_SERVICE", "a=b"}, false, 0, {}},
    };
    // The queue folder is emptied at the end of each round, so the types found are those of this
    // row alone.
    for (const auto &c : cases) {
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        // Written anew for each row that needs it, because the request before has removed it.
        if (c.write_payload)
            std::ofstream(payload) << "{\"name\": \"x\"}";
        // The same steps as request(), spelled out because a row keeps its words in a vector,
        // which cannot be passed as an initializer_list.
        keep.assign({"qzmsyseventd", "-d"});
        keep.insert(keep.end(), c.words.begin(), c.words.end());
        argv.clear();
        for (auto &w : keep)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        QZEventMan_cmd_line_args_t *args = QZEventMan_alloc_cmd_line_args_t();
        QZEventMan_start_values_t values{};
        int argc = static_cast<int>(keep.size());
        ASSERT_EQ(QZEventMan_parse_command_line(argc, argv.data(), args, &values), -1) << line;
        int status = QZEventMan_process_incoming_request(args, argc, argv.data(), values.nodes, values.first_payload);
        free(values.nodes);
        QZEventMan_free_cmd_line_args_t(args);
        EXPECT_EQ(status, c.status) << line;
        EXPECT_EQ(types(), c.types) << line;
        if (c.write_payload) {
            EXPECT_NE(access(payload.c_str(), F_OK), 0) << line << ": the --file file is used up";
        }
        // Every payload copy belongs to an entry: nothing half-made stays.
        if (c.types.empty()) {
            EXPECT_TRUE(files(at("/opt/VNQ/QZM-5/event-queue"), "JSO-").empty()) << line;
        }
        (void)!system(("rm -f '" + at("/opt/VNQ/QZM-5/event-queue") + "'/*").c_str());
    }
    // Immediate delivery leaves its payload in /tmp on purpose, and only it did.
    EXPECT_EQ(files(at("/tmp"), "EVT-").size(), 1u);
}

TEST_F(Requests, MachineEventsSetTheContactMarkers)
{
    std::string gained = at("/opt/VNQ/QZM-5/etc/.gained-contact-node2");
    std::string lost = at("/opt/VNQ/QZM-5/etc/.lost-contact-node2");
    // The type and state are given in lower case here and in mixed case below; both count. The msg
    // value is a valid JSON string apart from its line break, so its escaped quotes are kept,
    // while the apostrophe is dropped and the break becomes a blank.
    ASSERT_EQ(request({"-r", "qzm_publicevent", "-L", "info", "-t", "qzm_machine", "state=up", "remote=node2",
                       "msg=\"it's \\\"up\\\"\nnow\""}),
              0);
    EXPECT_EQ(access(gained.c_str(), F_OK), 0);
    EXPECT_NE(access(lost.c_str(), F_OK), 0);
    // A machine event queues one entry more than the service event above: type 12 comes first and
    // holds just the node's name and a newline.
    EXPECT_EQ(types(), (std::vector<int>{12, 11, 10}));

    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_read_queue_from_disk(&queue);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(slurp(queue->json_file_path), "node2\n");
    std::string event = slurp(queue->next->json_file_path);
    EXPECT_NE(event.find("\"msg\":\"its \\\"up\\\" now\""), std::string::npos) << event;
    // Entries 11 and 10 have files of their own with the same text.
    EXPECT_EQ(slurp(queue->next->next->json_file_path), event);
    QZEventMan_free_queue(&queue);
    // The /tmp payload is gone once both copies are queued.
    EXPECT_TRUE(files(at("/tmp"), "EVT-").empty());

    ASSERT_EQ(request({"-r", "qzm_publicevent", "-L", "info", "-t", "QZM_MACHINE", "state=down", "remote=node2"}), 0);
    // The change to down swaps the markers: the one from the first request is removed and the
    // other is made.
    EXPECT_NE(access(gained.c_str(), F_OK), 0);
    EXPECT_EQ(access(lost.c_str(), F_OK), 0);

    // A name that would leave etc/ makes no marker at all.
    ASSERT_EQ(request({"-r", "qzm_publicevent", "-L", "info", "-t", "QZM_MACHINE", "state=up", "remote=../x"}), 0);
    EXPECT_NE(access(at("/opt/VNQ/QZM-5/.gained-contact-x").c_str(), F_OK), 0);
}

TEST_F(Requests, SysconfigSecretsStayOutOfTheLog)
{
    std::string payload = root + "/sysconfig.json";
    std::ofstream(payload) << "{\"name\": \"PGW_sysconfig_set_param\", \"args\": {\"iscsit.radiusSecret\": "
                              "\"hunter2\", \"iscsit.radiusServer\": \"10.0.0.9\"}}";
    ASSERT_EQ(request({"-r", "pgw_sysconfig", "-f", payload.c_str()}), 0);
    std::string log = slurp(at("/opt/VNQ/QZM-5/log/QZEventMan.log"));
    // The whole log is searched, so the value may not show up in any line. The two checks after it
    // prove that the event was logged at all, with the name kept and the value masked.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_NE(log.find("\"iscsit.radiusSecret\": \"****\""), std::string::npos) << log;
    EXPECT_NE(log.find("sysconfig event lookup, found 'iscsit.radiusServer'"), std::string::npos);
    // The queued copy keeps the value: the consumer needs it.
    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_read_queue_from_disk(&queue);
    ASSERT_NE(queue, nullptr);
    EXPECT_NE(slurp(queue->json_file_path).find("hunter2"), std::string::npos);
    QZEventMan_free_queue(&queue);
}

}  // namespace
