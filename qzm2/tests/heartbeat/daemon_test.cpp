// The heartbeats inside the daemon, on a parsed configuration: datagrams
// taken in from configured and foreign addresses, the sender check on a
// multi-network and an asymmetric configuration, links and machines coming
// up at a poll, a peer lost with its instances, and a peer restart.
#include "heartbeat_daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "children.h"
#include "config_read.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "daemon_seams.h"
#include "heartbeat_cipher.h"
#include "heartbeat_net.h"
#include "peer_states.h"
#include "service_state.h"
#include "shared_segment.h"

// The daemon's limiter of drop and decipher lines (heartbeat_daemon.cpp).
extern net_drop_limiter net_drops;

namespace {

// node1 is this host.  node2 reaches node1 over two networks, the second
// being this host's loopback network that no line names node2's address on
// (an asymmetric file); node3 sends through a relay agent.
const char *const config_text =
    "CLUSTER_NAME hbunit\n"
    "POLL_TIME 1\n"
    "MACHINE node1 10.0.0.1\n"
    "NET node2\n"
    "NET node3\n"
    "NET node4\n"
    "MACHINE node2 10.0.0.2\n"
    "NET node1\n"
    "NET node1 127.0.0.1\n"
    "MACHINE node3 10.0.0.3\n"
    "NET node1 VIA 10.9.0.9\n"
    "MACHINE node4 10.0.0.4\n"
    "NET node1\n"
    "SERVICE svc2 10.0.0.100 / 24 \"test\"\n"
    "INITIMEOUT 5\nRUNTIMEOUT 5\n"
    "SERVER node1\nIPDEVICE none\n"
    "SERVER node2\nIPDEVICE none\n"
    "SERVICE svc3 10.0.0.101 / 24 \"test\"\n"
    "INITIMEOUT 5\nRUNTIMEOUT 5\n"
    "SERVER node1\nIPDEVICE none\n"
    "SERVER node3\nIPDEVICE none\n"
    "SERVICE svc4 10.0.0.102 / 24 \"test\"\n"
    "INITIMEOUT 5\nRUNTIMEOUT 5\n"
    "SERVER node1\nIPDEVICE none\n"
    "SERVER node4\nIPDEVICE none\n";

bool parsed = false;

void parse_once()
{
    if (parsed)
        return;
    config.hostname = "node1";
    char path[] = "/tmp/qzm2-hb-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, config_text, strlen(config_text)), static_cast<ssize_t>(strlen(config_text)));
    close(fd);
    testing::internal::CaptureStderr();
    int r = get_config_info(path, 0, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    unlink(path);
    ASSERT_EQ(r, 0) << err;
    testing::internal::CaptureStderr();
    init_net_heartbeats();
    make_heartbeat_cipher_keystring();
    testing::internal::GetCapturedStderr();
    parsed = true;
}

st_machine *machine(const char *name)
{
    return find_machine(name);
}

// The heartbeat of `from`'s section that goes to node1.
heartbeat *towards_node1(const char *from, size_t nth = 0)
{
    size_t seen = 0;
    for (net_heartbeat *h : machine(from)->net_beat)
        if (h->remote_name == "node1" && seen++ == nth)
            return h;
    return nullptr;
}

// The daemon's clocks, set by the test for as long as it lives.
struct test_clocks {
    static inline time_t wall = 0, mono = 0;
    decltype(daemon_clocks) saved = daemon_clocks;
    test_clocks()
    {
        daemon_clocks = [](time_t *w, time_t *m) {
            *w = wall;
            *m = mono;
        };
    }
    ~test_clocks() { daemon_clocks = saved; }
};

// The clocks of a daemon that runs: `seconds` pass with a poll at the end of
// each POLL_TIME (a daemon that skipped polls would listen afresh, and give
// its links a whole time-out from then).
void poll_through(time_t &wall, time_t &mono, long seconds)
{
    for (long passed = 0; passed < seconds; passed += config.poll_time) {
        wall += config.poll_time;
        mono += config.poll_time;
        process_heartbeats();
    }
}

// Every instance of the sending machine in `state` (running by default).
std::vector<unsigned char> datagram(const char *host, heartbeat *h, int64_t seq, bool halt = false,
                                    uint16_t crc = config.config_file_crc, unsigned state = running)
{
    status_block b;
    std::memset(&b, 0, sizeof b);
    std::vector<hb_service_record> recs;
    for (st_instance *i : h->source_machine()->instances) {
        hb_service_record r{};
        r.status_word = hb_service_record::make_word(i->status.inumber(), 1, state, true, true);
        recs.push_back(r);
    }
    fill_status_block(&b, host, seq, crc, halt, recs.data(), static_cast<unsigned>(recs.size()));
    std::vector<unsigned char> d(6 + packed_block_max);
    int packed = pack_heartbeat(d.data() + 6, &b, 1);
    d.resize(static_cast<size_t>(net_datagram_seal(d.data(), packed, static_cast<unsigned>(h->id))));
    return d;
}

// From the heartbeat port, where a peer's daemon sends from, unless `port`
// says otherwise.
void deliver(const std::vector<unsigned char> &d, const char *from, int port = 1195)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, from, &a.sin_addr);
    net_heartbeat_intake(d.data(), d.size(), reinterpret_cast<sockaddr *>(&a), sizeof a, AF_INET);
}

std::vector<unsigned char> envelope(const std::vector<unsigned char> &plain, const char *key, uint16_t clear_crc,
                                    unsigned char salt_byte)
{
    const unsigned char salt[cipher_salt_size] = {1, 2, 3, 4, 5, 6, 7, salt_byte};
    std::vector<unsigned char> e(envelope_buffer_size);
    int n = encipher_heartbeat(plain.data(), static_cast<int>(plain.size()), e.data(), static_cast<int>(e.size()),
                               key, salt, clear_crc);
    e.resize(static_cast<size_t>(n));
    return e;
}

int64_t block_seq(heartbeat *h)
{
    return h->status ? h->status->sequence_num : -1;
}

} // namespace

TEST(heartbeat_daemon, sender_check_on_multi_network_asymmetric_and_relayed_peers)
{
    parse_once();
    heartbeat *n2a = towards_node1("node2", 0), *n2b = towards_node1("node2", 1);
    heartbeat *n3 = towards_node1("node3"), *n4 = towards_node1("node4");
    ASSERT_TRUE(n2a && n2b && n3 && n4);
    struct Case {
        const char *what;
        heartbeat *h;
        const char *from;
        bool taken;
    };
    // Sequence numbers 1, 2, 3 pass the window of a fresh link.
    std::vector<Case> cases = {
        {"node2 on its machine address", n2a, "10.0.0.2", true},
        // node2's line to 127.0.0.1 leaves from node2's address on that
        // network, which no line of the file names: a live peer, taken.
        {"node2 on the network it sends to", n2b, "127.0.0.2", true},
        {"node2's line from another network", n2b, "10.1.0.2", false},
        {"node3 through its relay agent", n3, "10.9.0.9", true},
        {"node3 on its own address", n3, "10.0.0.3", true},
        {"node4 claiming node2's heartbeat", n2a, "10.0.0.4", false},
        {"a stranger", n4, "172.16.0.1", false},
    };
    int64_t seq = 1;
    for (const Case &c : cases) {
        int64_t before = block_seq(c.h);
        c.h->last_heartbeat_sequence_number = seq - 1;
        deliver(datagram("nodeX", c.h, seq), c.from);
        EXPECT_EQ(block_seq(c.h) == seq, c.taken) << c.what << " (before " << before << ")";
        ++seq;
    }
}

TEST(heartbeat_daemon, links_and_machines_at_each_poll)
{
    parse_once();
    heartbeat *h = towards_node1("node4");
    st_machine *m4 = machine("node4");
    // Nothing yet: never seen.
    process_heartbeats();
    EXPECT_EQ(m4->mstate, never_seen);
    EXPECT_EQ(machine("node1")->mstate, up);

    h->last_heartbeat_sequence_number = -1;
    deliver(datagram("node4", h, 1), "10.0.0.4");
    process_heartbeats();
    EXPECT_EQ(h->state, up);
    EXPECT_EQ(m4->mstate, up);
    EXPECT_EQ(m4->net_heartbeats_up, 1);

    // The same number again brings nothing new; the next one keeps it up.
    deliver(datagram("node4", h, 1), "10.0.0.4");
    process_heartbeats();
    EXPECT_EQ(m4->mstate, up);
    deliver(datagram("node4", h, 2), "10.0.0.4");
    process_heartbeats();
    EXPECT_EQ(m4->this_sequence_num, 2);

    // No new block for more than HEARTBEAT_TIMEOUT (6 s): the link goes down
    // and with its last link the machine; its instances become lost.
    h->update_mono -= config.heartbeat_timeout + 1;
    process_heartbeats();
    EXPECT_EQ(h->state, down);
    EXPECT_EQ(m4->mstate, down);
    for (st_instance *i : m4->instances)
        EXPECT_EQ(i->status.state(), lost);

    // The next number after the last is a delayed datagram; the one after
    // brings the link and the machine back.
    deliver(datagram("node4", h, 3), "10.0.0.4");
    process_heartbeats();
    EXPECT_EQ(h->state, down);
    deliver(datagram("node4", h, 4), "10.0.0.4");
    process_heartbeats();
    EXPECT_EQ(h->state, up);
    EXPECT_EQ(m4->mstate, up);
}

TEST(heartbeat_daemon, halting_peer_leaves_halted_instances)
{
    parse_once();
    heartbeat *h = towards_node1("node3");
    st_machine *m3 = machine("node3");
    h->last_heartbeat_sequence_number = 99;
    deliver(datagram("node3", h, 100, true), "10.0.0.3");
    process_heartbeats();
    ASSERT_EQ(m3->mstate, up);
    // Without the peer-service intake the halt flag is not taken from the
    // block; set it as that intake does.
    m3->server_halt_flag = 1;
    h->update_mono -= config.heartbeat_timeout + 1;
    process_heartbeats();
    EXPECT_EQ(m3->mstate, down);
    for (st_instance *i : m3->instances)
        EXPECT_EQ(i->status.state(), halted);
}

TEST(heartbeat_daemon, status_line_and_keystring)
{
    parse_once();
    heartbeat *h = towards_node1("node2");
    char buf[64];
    char *end = heartbeat_print_status(h, buf, buf + sizeof buf);
    EXPECT_EQ(std::string(buf, end), "H " + std::to_string(h->id) + " " +
                                         (h->state == up ? "Up" : h->state == down ? "Down" : "Unavailable") + " " +
                                         std::to_string(h->sequence_num) + " " + std::to_string(h->update_time) + "\n");
    char tiny[8];
    EXPECT_EQ(heartbeat_print_status(h, tiny, tiny + sizeof tiny), tiny + sizeof tiny);
    EXPECT_FALSE(config.heartbeat_cipher_keystring.empty());
}

// The intake as the daemon runs it, both clocks read at each poll: a step
// of the wall clock either way right after the last block neither times
// the live link out nor keeps it up once its time-out has passed.
TEST(heartbeat_daemon, a_clock_step_either_way_leaves_the_link_time_out_as_it_was)
{
    test_clocks clocks;
    time_t &wall = test_clocks::wall, &mono = test_clocks::mono;
    parse_once();
    heartbeat *h = towards_node1("node2", 0);
    st_machine *m2 = machine("node2");
    // node2's other line, taken in by an earlier test at the real clocks,
    // would keep the machine up whatever this link does.
    for (heartbeat *other : m2->net_beat)
        if (other != h && other->remote_name == "node1")
            other->state = down;
    int64_t seq = 500;
    for (time_t step : {-3600, 3600}) {
        wall = 2000000000;
        mono = 9000;
        h->last_heartbeat_sequence_number = seq - 1;
        deliver(datagram("node2", h, seq), "10.0.0.2");
        process_heartbeats();
        ASSERT_EQ(h->state, up) << step;
        ASSERT_EQ(m2->mstate, up) << step;
        wall += step;
        poll_through(wall, mono, config.heartbeat_timeout);
        EXPECT_EQ(h->state, up) << step;
        EXPECT_EQ(m2->mstate, up) << step;
        wall += 1;
        mono += 1;
        process_heartbeats();
        EXPECT_EQ(h->state, down) << step;
        EXPECT_EQ(m2->mstate, down) << step;
        seq += 10;
    }
}

// The daemon's parent did not run for 9 s (stopped, or its machine paused)
// while junk filled its socket: the poll after it finds nothing new from a
// peer that kept sending.  The link stays up for a time-out from then, and
// only a peer still silent after that is lost.
TEST(heartbeat_daemon, a_stalled_daemon_takes_no_quiet_link_for_down_before_it_listened_a_time_out)
{
    test_clocks clocks;
    time_t &wall = test_clocks::wall, &mono = test_clocks::mono;
    parse_once();
    heartbeat *h = towards_node1("node2", 0);
    st_machine *m2 = machine("node2");
    int saved_level = Debugbool;
    Debugbool = 1;
    int64_t seq = 3000;
    wall = 2000000000;
    mono = 40000;
    for (bool peer_heard_again : {true, false}) {
        h->last_heartbeat_sequence_number = seq - 1;
        h->sequence_memory = hb_sequence_memory{};
        deliver(datagram("node2", h, seq), "10.0.0.2");
        poll_through(wall, mono, config.poll_time);
        ASSERT_EQ(h->state, up);
        ASSERT_EQ(m2->mstate, up);
        wall += 9;
        mono += 9;
        testing::internal::CaptureStderr();
        process_heartbeats();
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h->state, up) << peer_heard_again;
        EXPECT_EQ(m2->mstate, up) << peer_heard_again;
        EXPECT_NE(said.find("Heartbeats unread for 9s: no link is taken for down within 6s"), std::string::npos)
            << said;
        if (peer_heard_again)
            deliver(datagram("node2", h, seq + 1), "10.0.0.2");
        poll_through(wall, mono, config.heartbeat_timeout);
        EXPECT_EQ(h->state, up) << peer_heard_again;
        poll_through(wall, mono, config.poll_time);
        EXPECT_EQ(h->state, peer_heard_again ? up : down) << peer_heard_again;
        EXPECT_EQ(m2->mstate, peer_heard_again ? up : down) << peer_heard_again;
        seq += 100;
        poll_through(wall, mono, config.heartbeat_timeout + 1);
    }
    Debugbool = saved_level;
}

// An outsider who captured one enciphered datagram of node2 replays it from
// node2's address, three times between each of node2's own blocks: the
// replayed number is older than the last accepted one and is refused, and
// it must not pull the window back, or node2's next blocks are refused in
// turn and the live peer is declared down.
TEST(heartbeat_daemon, replayed_enciphered_block_leaves_the_link_up)
{
    test_clocks clocks;
    time_t &wall = test_clocks::wall, &mono = test_clocks::mono;
    parse_once();
    config.net_cipher = 1;
    heartbeat *h = towards_node1("node2", 0);
    st_machine *m2 = machine("node2");
    auto enciphered = [&](int64_t seq) {
        return envelope(datagram("node2", h, seq), config.heartbeat_cipher_keystring.c_str(), config.config_file_crc,
                        static_cast<unsigned char>(seq));
    };
    wall = 2000000000;
    mono = 20000;
    h->last_heartbeat_sequence_number = 1015;
    h->sequence_memory = hb_sequence_memory{};
    const std::vector<unsigned char> captured = enciphered(1011);
    deliver(enciphered(1016), "10.0.0.2");
    process_heartbeats();
    ASSERT_EQ(h->state, up);
    ASSERT_EQ(m2->mstate, up);
    // Four heartbeat time-outs of one-second polls.
    for (int64_t seq = 1017; seq < 1017 + 4 * config.heartbeat_timeout; ++seq) {
        for (int i = 0; i < 3; ++i)
            deliver(captured, "10.0.0.2");
        deliver(enciphered(seq), "10.0.0.2");
        ++wall;
        ++mono;
        process_heartbeats();
        EXPECT_EQ(block_seq(h), seq);
        EXPECT_EQ(h->state, up) << seq;
        EXPECT_EQ(m2->mstate, up) << seq;
    }
    config.net_cipher = 0;
}

// A peer that restarts counts from the start again, below the last number
// accepted from it, after the few seconds of silence a restart takes: its
// first block is refused, and taken once the next one follows, whether the
// link was still up or had gone down meanwhile; a link still up stays up.
TEST(heartbeat_daemon, restarted_peer_is_taken_in_once_its_second_block_follows)
{
    test_clocks clocks;
    time_t &wall = test_clocks::wall, &mono = test_clocks::mono;
    parse_once();
    heartbeat *h = towards_node1("node4");
    st_machine *m4 = machine("node4");
    for (bool down_first : {false, true}) {
        wall = 2000000000;
        mono = 30000;
        h->last_heartbeat_sequence_number = 2999;
        h->sequence_memory = hb_sequence_memory{};
        deliver(datagram("node4", h, 3000), "10.0.0.4");
        process_heartbeats();
        ASSERT_EQ(h->state, up) << down_first;
        // The old daemon's last poll and its replacement's start.
        poll_through(wall, mono, config.poll_time + 2);
        ASSERT_EQ(h->state, up) << down_first;
        if (down_first) {
            poll_through(wall, mono, config.heartbeat_timeout + 1);
            ASSERT_EQ(h->state, down);
        }
        // The restarted peer sends each number twice, once a poll.
        for (int64_t seq = 1; seq <= 3; ++seq) {
            deliver(datagram("node4", h, seq), "10.0.0.4");
            deliver(datagram("node4", h, seq), "10.0.0.4");
            ++wall;
            ++mono;
            process_heartbeats();
            EXPECT_EQ(block_seq(h), seq == 1 ? 3000 : seq) << down_first << " " << seq;
        }
        EXPECT_EQ(h->state, up) << down_first;
        EXPECT_EQ(m4->mstate, up) << down_first;
        EXPECT_EQ(h->last_heartbeat_sequence_number, 3);
    }
}

// After node1 took svc2 over from node2, what reaches it from node2's
// address that it cannot take in (a block with another configuration CRC,
// an envelope that opens under no key here, from node2's daemon port or
// another, under node2's name or sent by node4) ends nothing: anyone able to
// send one datagram from that address could have sent it.
TEST(heartbeat_daemon, what_a_peer_sends_that_cannot_be_read_never_ends_a_service_running_here)
{
    test_clocks clocks;
    time_t &wall = test_clocks::wall, &mono = test_clocks::mono;
    wall = 2000000000;
    mono = 70000;
    static std::vector<std::string> panicked;
    auto saved_runner = service_script_runner;
    service_script_runner = [](st_instance *i, script_request action, int) {
        if (action == panic_script)
            panicked.push_back(i->service->name);
    };
    parse_once();
    st_machine *m2 = machine("node2");
    st_instance *svc2 = nullptr;
    for (st_instance *i : config.machine->instances)
        if (i->service->name == "svc2")
            svc2 = i;
    ASSERT_NE(svc2, nullptr);
    heartbeat *h = towards_node1("node2", 0);
    const uint16_t other_crc = static_cast<uint16_t>(config.config_file_crc ^ 0x5a5a);
    const heartbeat_state saved_state = m2->mstate;
    heartbeat *h4 = towards_node1("node4");
    struct Case {
        const char *what;
        bool cipher;
        int from_port;
        unsigned records = running;  // the state of every record of the block
        bool from_node4 = false;     // on node4's heartbeat, from its address
    };
    const std::vector<Case> cases = {
        {"a block with another CRC", false, 1195},
        {"an envelope that no key here opens", true, 1195},
        {"an envelope from another port", true, 40000},
        {"a block with another CRC and nothing active", false, 1195, stopped},
        {"an envelope no key opens, whatever its records say", true, 1195, stopped},
        {"node4 writing node2's name", false, 1195, running, true},
        {"node4 writing node2's name in an envelope", true, 1195, running, true},
    };
    int64_t seq = 12000;
    for (const Case &c : cases) {
        config.net_cipher = c.cipher;
        m2->mstate = down;
        for (st_instance *i : m2->instances)
            i->status.s_state = lost;
        svc2->status.s_state = stopped;
        testing::internal::CaptureStderr();
        poll_through(wall, mono, 1);
        bad_heartbeats = bad_heartbeats_t{};
        net_drops = net_drop_limiter{};
        // node1 takes svc2 over by its countdown.
        svc2->service->countdown_start = 0;
        for (int i = 0; i < 60 && !idle_service(svc2->service, svc2); ++i)
            poll_through(wall, mono, 1);
        svc2->status.s_state = running;
        panicked.clear();
        std::vector<unsigned char> d = datagram("node2", c.from_node4 ? h4 : h, seq++, false, other_crc, c.records);
        deliver(c.cipher ? envelope(d, "not-the-cluster-key-0123456789abcdef", other_crc, 5) : d,
                c.from_node4 ? "10.0.0.4" : "10.0.0.2", c.from_port);
        poll_through(wall, mono, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(panicked, std::vector<std::string>{}) << c.what << err;
        EXPECT_EQ(err.find("split brain"), std::string::npos) << c.what << "\n" << err;
        EXPECT_EQ(svc2->status.state(), running) << c.what;
        EXPECT_EQ(m2->mstate, down) << c.what;  // heard, not read: no contact
    }
    svc2->status.s_state = unknown;
    m2->mstate = saved_state;
    bad_heartbeats = bad_heartbeats_t{};
    config.net_cipher = 0;
    service_script_runner = saved_runner;
}

// node2 on another file, whose sections come in another order or which
// names node2 otherwise (a machine renamed): its block travels on an id that
// this file gives to another sender.  Told by its name and address, it closes
// the start-up gate, and node2 counts as heard, whatever the id; it is never
// taken in.
TEST(heartbeat_daemon, a_block_of_another_file_holds_starts_as_its_sender_whatever_its_id)
{
    test_clocks clocks;
    test_clocks::wall = 2000000000;
    test_clocks::mono = 80000;
    parse_once();
    st_machine *m2 = machine("node2");
    heartbeat *h2 = towards_node1("node2", 0), *h3 = towards_node1("node3");
    const uint16_t other_crc = static_cast<uint16_t>(config.config_file_crc ^ 0x5a5a);
    const long saved_sequence = config.sequence_num;
    struct Case {
        const char *what;
        heartbeat *on;     // the id the block travels on
        const char *name;  // the name it carries
    };
    const std::vector<Case> cases = {
        {"node2's id", h2, "node2"},
        {"node3's id here", h3, "node2"},
        {"a name this file does not hold", h3, "node9"},
    };
    for (const Case &c : cases) {
        bad_heartbeats = bad_heartbeats_t{};
        net_drops = net_drop_limiter{};
        config.sequence_num = 400;
        m2->heard_refused_mono = -1;
        const int64_t stored2 = block_seq(h2), stored3 = block_seq(h3);
        testing::internal::CaptureStderr();
        deliver(datagram(c.name, c.on, 500, false, other_crc), "10.0.0.2");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bad_heartbeats.last_bad_heartbeat_serial_number, 400) << c.what << err;
        EXPECT_EQ(m2->heard_refused_mono, test_clocks::mono) << c.what;
        EXPECT_EQ(err.find("not an address of"), std::string::npos) << c.what << err;
        EXPECT_EQ(block_seq(h2), stored2) << c.what;
        EXPECT_EQ(block_seq(h3), stored3) << c.what;
    }
    m2->heard_refused_mono = -1;
    bad_heartbeats = bad_heartbeats_t{};
    config.sequence_num = saved_sequence;
}

// node2 on another configuration file makes its envelopes under a key this
// node does not hold.  From node2's address and the port node2's daemon
// sends from (as this node's NETBEAT_SOURCE_PORT says), naming node2 with
// another CRC, they hold this node's service starts back, with the bad-CRC
// gate's lines naming node2 and both CRCs, and are no contact; from any other
// port (anyone on node2 can send them) they hold nothing back.  A block that
// deciphers with another CRC holds them from any port.
TEST(heartbeat_daemon, envelopes_no_key_opens_hold_starts_only_from_the_peers_daemon_port)
{
    parse_once();
    config.net_cipher = 1;
    heartbeat *h = towards_node1("node2", 0);
    const uint16_t other_crc = static_cast<uint16_t>(config.config_file_crc ^ 0x5a5a);
    const long saved_sequence = config.sequence_num, saved_source_port = config.netbeat_source_port;
    struct Case {
        const char *what;
        long netbeat_source_port;
        int from_port;
        bool held;
    };
    const std::vector<Case> cases = {
        {"from another port", 0, 40000, false},
        {"from the heartbeat port", 0, 1195, true},
        {"NETBEAT_SOURCE_PORT 2000, from it", 2000, 2000, true},
        // The heartbeat port is the peer's daemon's whatever this node's file
        // says of source ports: a peer on another file may name none.
        {"NETBEAT_SOURCE_PORT 2000, from the heartbeat port", 2000, 1195, true},
        {"NETBEAT_SOURCE_PORT 2000, from another port", 2000, 40000, false},
        {"NETBEAT_SOURCE_PORT -3000, from 3000", -3000, 3000, true},
        {"NETBEAT_SOURCE_PORT -1, from the heartbeat port", -1, 1195, true},
        {"NETBEAT_SOURCE_PORT -1, from another port", -1, 40000, false},
    };
    char crcs[64];
    snprintf(crcs, sizeof crcs, "CRC=%x, expected %x", other_crc, config.config_file_crc);
    for (const Case &c : cases) {
        bad_heartbeats = bad_heartbeats_t{};
        net_drops = net_drop_limiter{};
        config.sequence_num = 200;
        config.netbeat_source_port = c.netbeat_source_port;
        const int64_t stored = block_seq(h);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 20; ++i)
            deliver(envelope(datagram("node2", h, 700 + i, false, other_crc), "not-the-cluster-key-0123456789abcdef",
                             other_crc, static_cast<unsigned char>(i)),
                    "10.0.0.2", c.from_port);
        bool allowed = service_startup_ok(nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to decipher net heartbeat from 10.0.0.2:"), std::string::npos) << c.what << err;
        EXPECT_EQ(bad_heartbeats.last_bad_heartbeat_serial_number, c.held ? 200 : 0) << c.what;
        EXPECT_EQ(allowed, !c.held) << c.what;
        EXPECT_EQ(block_seq(h), stored) << c.what;  // nothing taken in: no contact
        const std::string from = "10.0.0.2:" + std::to_string(c.from_port);
        const std::string crit = "Bad config CRC in net heartbeat from " + from + " (\"node2\"), " + crcs;
        EXPECT_EQ(err.find(crit) != std::string::npos, c.held) << c.what << "\n" << err;
        EXPECT_EQ(err.find("ie. the config file on " + from + " is different from /opt/VNQ/QZM-5/etc/config here on node1") !=
                      std::string::npos,
                  c.held)
            << c.what;
        EXPECT_EQ(err.find("Bad config CRC in heartbeat(s) - service startups disabled") != std::string::npos, c.held)
            << c.what;
    }

    bad_heartbeats = bad_heartbeats_t{};
    config.netbeat_source_port = 0;
    testing::internal::CaptureStderr();
    deliver(envelope(datagram("node2", h, 800, false, other_crc), config.heartbeat_cipher_keystring.c_str(),
                     config.config_file_crc, 1),
            "10.0.0.2", 40000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad_heartbeats.last_bad_heartbeat_serial_number, 200) << err;

    bad_heartbeats = bad_heartbeats_t{};
    config.sequence_num = saved_sequence;
    config.netbeat_source_port = saved_source_port;
    config.net_cipher = 0;
}

// The network sender woken twice for one block (the parent's wake-up can
// land just after the sender has read that block, or two cycles come close
// together): the second wake-up finds the block already sent, which is no
// missed poll and no error.  Only a wait that runs out is one.
TEST(heartbeat_daemon, a_second_wake_up_for_the_block_already_sent_is_no_timeout)
{
    parse_once();
    auto *area = static_cast<shared_status *>(
        mmap(nullptr, sizeof(shared_status), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::memset(static_cast<void *>(area), 0, sizeof *area);
    area->debug_level = 9;
    auto publish = [&](int64_t seq, bool shutdown) {
        status_block b;
        std::memset(&b, 0, sizeof b);
        fill_status_block(&b, "node1", seq, config.config_file_crc, false, nullptr, 0);
        b.set_qzmmon_shutdown(shutdown);
        area->lock.write_locked_data(&area->status, &b, sizeof b);
    };
    publish(1, false);
    char path[] = "/tmp/qzm2-hb-wake-XXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    // The wake-up is blocked from the fork on, as the daemon's children
    // have it: one sent before the sender waits stays pending.
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &old);
    pid_t child = fork();
    if (child == 0) {
        dup2(out, STDERR_FILENO);
        config.poll_time = 30;  // a wait that runs out takes half a minute: none does here
        net_heartbeat_child(area);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GT(child, 0);
    auto log = [&] {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    auto reads = [&](int64_t seq) {
        std::string text = log(), line = "Net tx child read sequence " + std::to_string(seq) + " ";
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    auto wait_reads = [&](int64_t seq, int count) {
        for (int i = 0; i < 600 && reads(seq) < count; ++i)
            usleep(50000);
        return reads(seq) >= count;
    };
    kill(child, SIGUSR2);
    EXPECT_TRUE(wait_reads(1, 1));
    kill(child, SIGUSR2);  // no new block
    EXPECT_TRUE(wait_reads(1, 2));
    publish(2, true);  // the next block, with the shutdown flag: the sender ends
    kill(child, SIGUSR2);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i)
        usleep(50000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the sender did not end on the shutdown flag";
    }
    std::string text = log();
    EXPECT_EQ(text.find("poll signal timeout"), std::string::npos) << text;
    EXPECT_NE(text.find("heartbeat child shutdown exit."), std::string::npos) << text;
    unlink(path);
    close(out);
    munmap(area, sizeof *area);
}

namespace {

// The set-up of this node's network heartbeats in a process of its own (a
// destination that cannot be set up ends the daemon): an explicitly empty
// destination text leaves the IPv4 address unset and goes on.
TEST(heartbeat_daemon_setup, empty_destination_text_leaves_the_address_unset)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            config.hostname = "node1";
            const char *text = "CLUSTER_NAME hbempty\n"
                               "POLL_TIME 1\n"
                               "MACHINE node1 10.0.0.1\n"
                               "NET node2 \"\"\n"
                               "MACHINE node2 10.0.0.2\n"
                               "NET node1\n";
            char path[] = "/tmp/qzm2-hb-empty-XXXXXX";
            int fd = mkstemp(path);
            if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
                _exit(3);
            close(fd);
            int parsed = get_config_info(path, 0, nullptr);
            unlink(path);
            if (parsed != 0)
                _exit(4);
            net_heartbeat *h = config.machine->net_beat.at(0);
            h->sin.sin_addr.s_addr = 0;
            init_net_heartbeats();
            _exit(h->remote_netname.empty() && h->sin.sin_addr.s_addr == 0 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

// Every node derives the one key of the cluster whatever file it runs: a
// node on another file (every roll-out has one) makes its envelopes under the
// key this node holds.  Its block, opened, closes the start-up gate by its
// CRC with the gate's own lines, from whatever port it comes (only a holder
// of the key can make one), and is no contact.
TEST(heartbeat_daemon, a_peer_on_another_file_is_read_under_the_one_key)
{
    parse_once();
    const std::string own = config.heartbeat_cipher_keystring;
    ASSERT_FALSE(own.empty());
    // The key a node running another file derives: another CRC and digest.
    const uint16_t saved_crc = config.config_file_crc;
    unsigned char saved_digest[20];
    std::memcpy(saved_digest, config.config_file_digest, 20);
    const uint16_t other_crc = static_cast<uint16_t>(saved_crc ^ 0x5a5a);
    config.config_file_crc = other_crc;
    config.config_file_digest[0] ^= 0xff;
    testing::internal::CaptureStderr();
    make_heartbeat_cipher_keystring();
    testing::internal::GetCapturedStderr();
    const std::string other_file_key = config.heartbeat_cipher_keystring;
    config.config_file_crc = saved_crc;
    std::memcpy(config.config_file_digest, saved_digest, 20);
    testing::internal::CaptureStderr();
    make_heartbeat_cipher_keystring();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(other_file_key, own);

    config.net_cipher = 1;
    const long saved_sequence = config.sequence_num;
    heartbeat *h = towards_node1("node2", 0);
    const int64_t stored = block_seq(h);
    h->last_heartbeat_sequence_number = 8999;
    bad_heartbeats = bad_heartbeats_t{};
    net_drops = net_drop_limiter{};
    config.sequence_num = 300;
    testing::internal::CaptureStderr();
    deliver(envelope(datagram("node2", h, 9000, false, other_crc), other_file_key.c_str(), other_crc, 3), "10.0.0.2",
            40000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad_heartbeats.last_bad_heartbeat_serial_number, 300) << err;
    char line[128];
    snprintf(line, sizeof line, "Bad config CRC in net heartbeat from 10.0.0.2:40000 (\"node2\"), CRC=%x, expected %x",
             other_crc, saved_crc);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to decipher"), std::string::npos) << err;
    EXPECT_EQ(block_seq(h), stored);  // another file's block is never taken in

    bad_heartbeats = bad_heartbeats_t{};
    config.sequence_num = saved_sequence;
    config.net_cipher = 0;
}
