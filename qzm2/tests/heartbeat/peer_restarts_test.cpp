// A peer's daemon restarted, and restarted again soon after, as this node's
// heartbeat intake sees it on each medium (network datagrams, the disc slot,
// the serial line) through the daemon's own objects, one poll at a time: the
// peer's new run is taken in by link and machine as soon as the sequence
// check takes it, whatever the numbers its previous run ended with, and while
// the peer is taken for lost but its daemon is heard, its blocks refused,
// no service may start here.
#include "heartbeat_daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "children.h"
#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat_disc.h"
#include "heartbeat_net.h"
#include "heartbeat_serial.h"
#include "peer_states.h"
#include "service_state.h"

namespace {

// node1 is this host; node2 sends to it on all three media.
const char *const config_text =
    "CLUSTER_NAME hbrestart\n"
    "POLL_TIME 1\n"
    "MACHINE node1 10.0.0.1\n"
    "NET node2\n"
    "DISC node2 /tmp/qzm2-no-such-disc:0:8:0\n"
    "SERIAL node2 \"/tmp/qzm2-no-such-line\"\n"
    "MACHINE node2 10.0.0.2\n"
    "NET node1\n"
    "DISC node1 /tmp/qzm2-no-such-disc:8:0:0\n"
    "SERIAL node1 \"/tmp/qzm2-no-such-line\"\n"
    "SERVICE web 10.0.0.100 / 24 \"test\"\n"
    "INITIMEOUT 3\nRUNTIMEOUT 3\n"
    "SERVER node1\nIPDEVICE none\n"
    "SERVER node2\nIPDEVICE none\n";

time_t wall_clock = 2000000000, mono_clock = 50000;

void test_clocks(time_t *wall, time_t *mono)
{
    *wall = wall_clock;
    *mono = mono_clock;
}

enum medium { net, disc, serial };
const char *const medium_name[] = {"net", "disc", "serial"};

struct Peer {
    st_machine *node2 = nullptr;
    heartbeat *link[3] = {};             // node2 -> node1 on each medium
    disc_slot slot{};                    // where node1's disc child puts node2's area
    int line[2] = {-1, -1};              // node2's end of the serial line writes into [1]

    void set_up()
    {
        config.hostname = "node1";
        char path[] = "/tmp/qzm2-restart-test-XXXXXX";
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
        testing::internal::GetCapturedStderr();
        daemon_clocks = test_clocks;
        node2 = find_machine("node2");
        ASSERT_NE(node2, nullptr);
        link[net] = node2->net_beat.at(0);
        link[disc] = node2->disc_beat.at(0);
        link[serial] = node2->serial_beat.at(0);
        attach_disc_heartbeat_slot(config.machine->disc_beat.at(0), &slot);
        prepare_heartbeat_writer_records();
        ASSERT_EQ(pipe2(line, O_NONBLOCK), 0);
        config.machine->serial_beat.at(0)->serport = line[0];
    }

    // node2's block numbered seq, sent on one medium: from the heartbeat
    // port (the daemon's) or, for the network, from another one.  A peer on
    // another file sends its CRC, and numbers its heartbeats by that file:
    // `named` is the heartbeat its disc area and serial frames then name
    // (null: the link's own).  Every record in `state`.
    void send(medium m, int64_t seq, int port = 1195, uint16_t crc = config.config_file_crc,
              unsigned state = running, const heartbeat *named = nullptr)
    {
        status_block b;
        std::memset(&b, 0, sizeof b);
        std::vector<hb_service_record> records;
        for (st_instance *i : node2->instances) {
            hb_service_record r{};
            r.status_word = hb_service_record::make_word(i->status.inumber(), 1, state, true, true);
            records.push_back(r);
        }
        fill_status_block(&b, "node2", seq, crc, false, records.data(), static_cast<unsigned>(records.size()));
        const heartbeat *h = m != net && named != nullptr ? named : link[m];
        if (m == net) {
            std::vector<unsigned char> d(6 + packed_block_max);
            int packed = pack_heartbeat(d.data() + 6, &b, 1);
            d.resize(static_cast<size_t>(net_datagram_seal(d.data(), packed, static_cast<unsigned>(h->id))));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, "10.0.0.2", &a.sin_addr);
            net_heartbeat_intake(d.data(), d.size(), reinterpret_cast<sockaddr *>(&a), sizeof a, AF_INET);
        } else if (m == disc) {
            // The area as node2 writes it, read back into the slot whole.
            b.heartbeat_id = static_cast<uint16_t>(h->id);
            slot.block = b;
        } else {
            unsigned char frame[serial_frame_max];
            int n = serial_build_frame(static_cast<unsigned>(h->id), &b, frame);
            ASSERT_EQ(write(line[1], frame, static_cast<size_t>(n)), n);
        }
    }

    // Long after the case before, and nothing left of what its blocks
    // taught the sequence windows.
    void forget_the_last_case()
    {
        mono_clock += 1000;
        wall_clock += 1000;
        for (heartbeat *h : config.heartbeat) {
            h->last_heartbeat_sequence_number = -1;
            h->sequence_memory = hb_sequence_memory{};
        }
    }

    // node1's disc child reads node2's area at every wake-up, whether or
    // not node2 wrote anything new (unless it stands still), and node1's
    // writers send on every medium (unless the case plays them itself).
    void poll(bool disc_child_reads = true, bool writers_write = true)
    {
        ++wall_clock;
        ++mono_clock;
        ++config.sequence_num;
        if (disc_child_reads)
            slot.read_from_mono = mono_clock;
        if (writers_write)
            for (medium m : {net, disc, serial})
                wrote(m, mono_clock, true);
        process_heartbeats();
    }

    // What node1's writer of medium m publishes of a send step begun at
    // `began`: came back, and taken by the medium when `taken`.
    void wrote(medium m, int64_t began, bool taken)
    {
        if (m == disc) {
            slot.write_done_mono = began;
            if (taken)
                slot.wrote_from_mono = began;
            return;
        }
        heartbeat *own = m == net ? static_cast<heartbeat *>(config.machine->net_beat.at(0))
                                  : static_cast<heartbeat *>(config.machine->serial_beat.at(0));
        hb_writer_record *r = heartbeat_writer_record(own);
        ASSERT_NE(r, nullptr);
        r->done_mono = began;
        if (taken)
            r->wrote_from_mono = began;
    }
};

Peer &peer()
{
    static Peer p;
    static bool ready = false;
    if (!ready) {
        p.set_up();
        ready = true;
    }
    return p;
}

} // namespace

// Each case: what the peer sends at each one-second poll (HEARTBEAT_TIMEOUT
// 6 s) after it ran up to 3000; an empty poll is a silence (a restart: the
// old daemon's last poll, its wait, the new one's start; longer for a
// kill -9, whose children hold the segment a while).  Its restarted runs
// count from 2 again.  From the poll given on, the link and the machine
// must hold the peer's last number; whenever the machine is down meanwhile
// (the cases that say so), starts must be held back (or, from another port
// than the daemon's, must not be).
TEST(peer_restarts, a_restart_soon_after_another_is_taken_in_and_holds_starts_while_heard)
{
    using Run = std::vector<std::vector<int64_t>>;
    struct Case {
        const char *what;
        Run polls;
        size_t follows_from;
        int restarts;  // "has been restarted" lines
        bool lost;     // the silences outlast the time-out
        std::vector<medium> media = {net, disc, serial};
        int port = 1195;
        bool held_while_lost = true;
        // The poll at which the peer, lost a while already, is heard again;
        // 0: it was heard when it was lost.
        size_t heard_again_at = 0;
    };
    const std::vector<Case> cases = {
        {"hot restart, then another after the new daemon's first block",
         {{}, {}, {}, {2}, {}, {}, {}, {2}, {3}, {4}}, 8, 1, true},
        {"hot restart, then another once the new run was taken in",
         {{}, {}, {}, {2}, {3}, {4}, {}, {}, {}, {2}, {3}, {4}, {5}}, 10, 2, false},
        {"kill -9 and start, twice",
         {{}, {}, {}, {}, {}, {}, {2}, {}, {}, {}, {}, {}, {}, {2}, {3}, {4}}, 14, 1, true},
        {"hot restart, then kill -9 and start",
         {{}, {}, {}, {2}, {3}, {4}, {}, {}, {}, {}, {}, {}, {2}, {3}, {4}, {5}}, 13, 2, true},
        {"hot restart, then kill -9 and start: the new run comes up to the old one's last number",
         {{}, {}, {}, {2}, {3}, {}, {}, {}, {}, {}, {}, {2}, {3}, {4}, {5}}, 13, 2, true},
        {"the first, its blocks from another port than the daemon's",
         {{}, {}, {}, {2}, {}, {}, {}, {2}, {3}, {4}}, 8, 1, true, {net}, 40000, false},
        {"kill -9, and started long after it was taken for lost",
         {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {2}, {3}, {4}}, 11, 1, true, {net, disc, serial}, 1195, true,
         10},
    };
    Peer &p = peer();
    for (const Case &c : cases) {
        for (medium m : c.media) {
            const std::string what = std::string(c.what) + " (" + medium_name[m] + ")";
            // The peer up on this medium alone, running for long, and
            // nothing left of the case before.
            testing::internal::CaptureStderr();
            p.forget_the_last_case();
            p.poll();
            for (int64_t seq = 2996; seq <= 3000; ++seq) {
                p.send(m, seq, c.port);
                p.poll();
            }
            std::string before = testing::internal::GetCapturedStderr();
            ASSERT_EQ(p.link[m]->state, up) << what << "\n" << before;
            ASSERT_EQ(p.node2->mstate, up) << what << "\n" << before;
            bad_heartbeats = bad_heartbeats_t{};
            testing::internal::CaptureStderr();
            int64_t last = 3000;
            bool lost_seen = false;
            for (size_t i = 0; i < c.polls.size(); ++i) {
                for (int64_t seq : c.polls[i]) {
                    p.send(m, seq, c.port);
                    last = seq;
                }
                p.poll();
                if (i >= c.follows_from) {
                    EXPECT_EQ(p.link[m]->state, up) << what << ", poll " << i;
                    EXPECT_EQ(p.link[m]->sequence_num, last) << what << ", poll " << i;
                    EXPECT_EQ(p.node2->this_sequence_num, last) << what << ", poll " << i;
                    EXPECT_EQ(p.node2->mstate, up) << what << ", poll " << i;
                }
                if (p.node2->mstate == down) {
                    lost_seen = true;
                    // Nothing of node2's heard yet: nothing holds.
                    EXPECT_EQ(service_startup_ok(nullptr), !(c.held_while_lost && i >= c.heard_again_at))
                        << what << ", poll " << i;
                }
            }
            std::string err = testing::internal::GetCapturedStderr();
            size_t restarts = 0;
            for (size_t at = err.find("has been restarted on node2"); at != std::string::npos;
                 at = err.find("has been restarted on node2", at + 1))
                ++restarts;
            EXPECT_EQ(restarts, static_cast<size_t>(c.restarts)) << what << "\n" << err;
            EXPECT_EQ(lost_seen, c.lost) << what;
            // The line that says why starts are held tells whether contact
            // was lost just then or the peer is heard again after it was.
            const bool held = c.lost && c.held_while_lost;
            const struct {
                const char *text;
                bool shown;
            } lines[] = {
                {"Lost contact with node2, but its daemon is heard: its heartbeats are refused as out of sequence, "
                 "service startups held",
                 held && c.heard_again_at == 0},
                {"node2's daemon is heard again; its heartbeats are refused as out of sequence until its restart is "
                 "taken in, service startups held",
                 held && c.heard_again_at > 0},
                {"Lost peer heard - service startups disabled", held},
            };
            for (const auto &line : lines)
                EXPECT_EQ(err.find(line.text) != std::string::npos, line.shown)
                    << what << "\n" << line.text << "\n" << err;
        }
    }
    bad_heartbeats = bad_heartbeats_t{};
}

// node2 on another configuration file, heard on each medium after node1 took
// web over from it: its blocks cannot be taken in, whatever heartbeat its
// own file makes them name on the disc area and the serial line.  They hold
// node1's starts back and never end the web node1 runs, whatever their
// records say.
TEST(peer_restarts, a_peer_on_another_file_heard_on_any_medium_holds_starts_and_ends_nothing)
{
    Peer &p = peer();
    static std::vector<std::string> panicked;
    auto saved_runner = service_script_runner;
    service_script_runner = [](st_instance *i, script_request action, int) {
        if (action == panic_script)
            panicked.push_back(i->service->name);
    };
    st_instance *web = config.machine->instances.at(0);
    const uint16_t other_crc = static_cast<uint16_t>(config.config_file_crc ^ 0x1234);
    // In node2's file node1's first line may come first: the id of node1's
    // network heartbeat here.
    const heartbeat *renumbered = config.machine->net_beat.at(0);
    int64_t seq = 5000;
    for (medium m : {net, disc, serial}) {
        for (unsigned state : {static_cast<unsigned>(running), static_cast<unsigned>(stopped)}) {
            const std::string what = std::string(medium_name[m]) + (state == running ? "" : ", nothing active");
            testing::internal::CaptureStderr();
            p.poll();
            p.node2->set_machine_state(down);
            for (st_instance *i : p.node2->instances)
                i->status.s_state = lost;
            bad_heartbeats = bad_heartbeats_t{};
            // node1 takes web over by its countdown.
            web->status.s_state = stopped;
            web->service->countdown_start = 0;
            for (int i = 0; i < 60 && !idle_service(web->service, web); ++i)
                p.poll();
            web->status.s_state = running;
            panicked.clear();
            // Two polls: a disc area's first change is only the reader's
            // baseline.
            for (int i = 0; i < 2; ++i) {
                p.send(m, seq++, 1195, other_crc, state, renumbered);
                p.poll();
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(panicked, std::vector<std::string>{}) << what << "\n" << err;
            EXPECT_EQ(err.find("split brain"), std::string::npos) << what << "\n" << err;
            EXPECT_EQ(web->status.state(), running) << what;
            // Heard, not read: held back, no contact.
            EXPECT_FALSE(service_startup_ok(nullptr)) << what;
            EXPECT_EQ(p.node2->mstate, down) << what;
        }
    }
    web->status.s_state = unknown;
    bad_heartbeats = bad_heartbeats_t{};
    service_script_runner = saved_runner;
}

// node1's disc child stands still while node2 goes on writing (and its
// datagrams stop reaching node1): the disc link is held up, node2 stays up,
// and node1's starts are held, until the child reads again.
TEST(peer_restarts, a_disc_reader_that_stands_still_holds_the_link_and_the_starts)
{
    Peer &p = peer();
    testing::internal::CaptureStderr();
    p.forget_the_last_case();
    int64_t seq = 7000;
    for (int i = 0; i < 6; ++i) {
        p.send(disc, ++seq);
        p.send(net, seq);
        p.poll();
    }
    std::string before = testing::internal::GetCapturedStderr();
    ASSERT_EQ(p.link[disc]->state, up) << before;
    ASSERT_EQ(p.node2->mstate, up) << before;
    ASSERT_FALSE(heartbeat_readers_lag());
    testing::internal::CaptureStderr();
    // The child's last read began at the last poll; node2 writes on, unread.
    bool held = false;
    for (int i = 0; i < 20; ++i) {
        p.poll(false);
        held = held || heartbeat_readers_lag();
        EXPECT_EQ(p.link[disc]->state, up) << "poll " << i;
        EXPECT_EQ(p.node2->mstate, up) << "poll " << i;
    }
    EXPECT_TRUE(held);
    EXPECT_TRUE(heartbeat_readers_lag());
    // The child reads again, and finds node2's newest block.
    for (int i = 0; i < 3; ++i) {
        p.send(disc, ++seq);
        p.poll();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(heartbeat_readers_lag()) << err;
    EXPECT_EQ(p.link[disc]->state, up) << err;
    EXPECT_NE(err.find("this node's reader has completed no read for"), std::string::npos) << err;
    EXPECT_EQ(err.find("Lost contact with node2"), std::string::npos) << err;
}

// node2 is up on one medium when node1's daemon stalls 30 s (node2 may have
// been restarted and taken services over meanwhile).  node1 holds node2 up
// on blocks read before the stall: what it knows of node2 is old, and the
// starts of what node2 can run are held, through blocks of node2's new run
// refused as out of sequence, until a block of node2 is read again or its
// link, listened to for a time-out, takes it for lost.
TEST(peer_restarts, a_peer_held_up_across_this_nodes_stall_is_known_again_only_once_read)
{
    struct Case {
        const char *what;
        std::vector<std::vector<int64_t>> polls;  // what node2 sends at each poll after the stall
        std::vector<int64_t> expect;               // heartbeat_peer_silence_provable_at after each
        heartbeat_state last_state;
    };
    const std::vector<Case> cases = {
        {"node2 read again at once", {{}, {3001}, {3002}}, {-1, 0, 0}, up},
        {"node2 restarted: its new run's first block refused, then taken with the next",
         {{}, {2}, {}, {3}, {4}}, {-1, -1, -1, 0, 0}, up},
        {"node2 silent: lost once node1 listened a time-out",
         {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}}, {-1, -1, -1, -1, -1, -1, -1, 0, 0, 0}, down},
    };
    Peer &p = peer();
    for (const Case &c : cases) {
        for (medium m : {net, disc, serial}) {
            const std::string what = std::string(c.what) + " (" + medium_name[m] + ")";
            testing::internal::CaptureStderr();
            p.forget_the_last_case();
            p.poll();
            for (int64_t seq = 2996; seq <= 3000; ++seq) {
                p.send(m, seq);
                p.poll();
            }
            ASSERT_EQ(p.node2->mstate, up) << what;
            EXPECT_EQ(heartbeat_peer_silence_provable_at(p.node2), 0) << what;
            mono_clock += 30;
            wall_clock += 30;
            std::vector<int64_t> seen;
            for (const auto &sends : c.polls) {
                for (int64_t seq : sends)
                    p.send(m, seq);
                p.poll();
                seen.push_back(heartbeat_peer_silence_provable_at(p.node2));
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(seen, c.expect) << what << "\n" << err;
            EXPECT_EQ(p.node2->mstate, c.last_state) << what << "\n" << err;
        }
    }
    bad_heartbeats = bad_heartbeats_t{};
}

// node2 has not been heard since node1's daemon started (it may run web
// and have paused just then): node1 takes it for silent only once it has
// listened to each of its links without a break for a come-up and a
// time-out (6 + 6 s here), whatever the initial timeout left of the
// countdown meanwhile.  Each case: node1 listens long enough, then its
// listening breaks one way at one poll; node2's silence is proven only 12 s
// after that poll.
TEST(peer_restarts, a_peer_not_heard_yet_is_silent_only_once_this_node_listened_unbroken)
{
    struct Case {
        const char *what;
        // Breaks the listening, up to the poll at which that is seen; gives
        // the second from which node1 listens again.
        int64_t (*breaks)(Peer &);
        int unread_polls;  // polls after it at which the disc child has read nothing yet
    };
    const std::vector<Case> cases = {
        {"node1's daemon stalled 30 s",
         [](Peer &p) {
             mono_clock += 30;
             wall_clock += 30;
             p.poll();
             return int64_t{mono_clock};
         },
         0},
        {"node1's disc child ended and forked again, reading only two polls later",
         [](Peer &p) {
             child[c_disc].pid = 4243;
             p.poll(false);
             return int64_t{0};  // from the new child's first read
         },
         2},
        {"a network heartbeat of node2 refused as the first of a run",
         [](Peer &p) {
             // Heard as it arrives, between two polls.
             p.send(net, 5000);
             int64_t heard = mono_clock;
             p.poll();
             return heard;
         },
         0},
        {"a serial heartbeat of node2 refused as the first of a run",
         [](Peer &p) {
             // Read at the poll.
             p.send(serial, 6000);
             p.poll();
             return int64_t{mono_clock};
         },
         0},
    };
    Peer &p = peer();
    // The disc child's pids are made up: the writer watch that ends a child
    // it finds hung must signal none of them.
    auto saved_end = heartbeat_writer_end;
    heartbeat_writer_end = [](pid_t) { return 0; };
    const pid_t saved_pid = child[c_disc].pid;
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        p.forget_the_last_case();
        child[c_disc].pid = 4242;
        p.node2->set_machine_state(never_seen);
        for (int i = 0; i < 14; ++i)
            p.poll();
        int64_t before = heartbeat_peer_silence_provable_at(p.node2);
        int64_t listens_from = c.breaks(p);
        const int64_t broken_at = mono_clock;
        std::vector<int64_t> unread;
        for (int i = 0; i < c.unread_polls; ++i) {
            unread.push_back(heartbeat_peer_silence_provable_at(p.node2));
            p.poll(false);
        }
        if (c.unread_polls > 0)
            listens_from = mono_clock + 1;
        std::vector<int64_t> held;
        for (int i = 0; i < 12; ++i) {
            if (c.unread_polls > 0 || i > 0)
                p.poll();
            held.push_back(heartbeat_peer_silence_provable_at(p.node2));
        }
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(p.node2->mstate, never_seen) << c.what << "\n" << err;
        EXPECT_GE(before, 0) << c.what;
        EXPECT_LE(before, broken_at - 1) << c.what;
        for (int64_t at : unread)
            EXPECT_EQ(at, -1) << c.what;
        for (int64_t at : held)
            EXPECT_EQ(at, listens_from + 12) << c.what << "\n" << err;
        p.poll();
        EXPECT_LE(heartbeat_peer_silence_provable_at(p.node2), mono_clock) << c.what;
    }
    // A peer that was heard has its silence judged by its links alone.
    p.node2->set_machine_state(down);
    EXPECT_EQ(heartbeat_peer_silence_provable_at(p.node2), 0);
    child[c_disc].pid = saved_pid;
    heartbeat_writer_end = saved_end;
}

// This node (node1) runs web, and node2 hears it on one medium alone while
// node1's writer child of that medium stands still (the others closed, or
// for the network, node2's own datagrams coming in: node1's sender alone is
// stopped).  A child that has not come back from a send for more than a
// poll and the wait's slack (3 s here) is ended, to be forked again; once
// no send reached the medium for more than the time-out (6 s) less a poll
// and a second, node2 may take node1 for gone before node1's next poll:
// node1 panics web (CRIT) and holds its starts until a send gets through
// again.  Each poll of a case is one second; what the writer did at it is
// '.' wrote, 'f' came back without writing (a failing disc or line, a send
// the socket refused), '-' nothing; '#' is a second in which the whole
// daemon stood still (no poll, and nothing for its writers to send): the
// writers are not to blame for that, and a peer that took this node over
// meanwhile is the split brain's to meet.  'x' is a poll at which no child
// runs (it was killed and reaped, and the cycle has not forked the next
// yet), 'F' one whose cycle forked a new child, which writes nothing yet:
// what the new child is judged by counts from its fork, not from the last
// write of the one before.
TEST(peer_restarts, an_owner_whose_writes_stand_still_ends_its_writer_then_what_the_peer_can_run)
{
    struct Case {
        medium writer;
        const char *what;
        const char *writes;
        int ended_at;     // the poll at which the child is ended, -1 never
        int panicked_at;  // the first poll at which web is panicked, -1 never
        bool net_carries = false;  // node1's network sender writes, and node2's datagrams come in
        bool peer_dead = false;    // nothing of node2's comes in on the medium under test
    };
    const std::vector<Case> cases = {
        {disc, "writes that come back within the bound", "..--...", -1, -1},
        {disc, "a child that stands still, and the one forked again writes", "..---...", 4, -1},
        {disc, "every child hangs", "..------...", 4, 5},
        {disc, "the child comes back but no block reaches the disc", "..ffffff...", -1, 5},
        {disc, "node2 hears node1 on the network", "..------...", 4, -1, true},
        {serial, "writes that come back within the bound", "..--...", -1, -1},
        {serial, "a child that stands still, and the one forked again writes", "..---...", 4, -1},
        {serial, "every child hangs", "..------...", 4, 5},
        {serial, "the child comes back but the line takes nothing", "..ffffff...", -1, 5},
        {serial, "node2 hears node1 on the network", "..------...", 4, -1, true},
        {serial, "the line to a node2 long dead takes nothing", "........ffffffff...", -1, -1, false, true},
        {net, "sends that come back within the bound", "..--...", -1, -1},
        {net, "a sender that stands still, and the one forked again sends", "..---...", 4, -1},
        {net, "every sender hangs, node2's datagrams still coming in", "..------...", 4, 5},
        {net, "the sender comes back but the socket takes nothing", "..ffffff...", -1, 5},
        {net, "the whole daemon stands still", "..########-...", -1, -1},
        {disc, "the whole daemon stands still", "..########-...", -1, -1},
        {disc, "a child killed, and the one forked a poll later sets up before it writes", "..xF-...", -1, -1},
        {disc, "a child killed, and the one forked a poll later stands still", "..xF----...", 6, 5},
        {serial, "a child killed, and the one forked a poll later sets up before it writes", "..xF-...", -1, -1},
        {serial, "a child killed, and the one forked a poll later stands still", "..xF----...", 6, 5},
        {net, "a sender killed, and the one forked a poll later sets up before it sends", "..xF-...", -1, -1},
        {net, "a sender killed, and the one forked a poll later stands still", "..xF----...", 6, 5},
    };
    Peer &p = peer();
    static std::vector<pid_t> ended;
    static std::vector<std::string> panics;
    auto saved_end = heartbeat_writer_end;
    auto saved_runner = service_script_runner;
    heartbeat_writer_end = [](pid_t pid) {
        ended.push_back(pid);
        return 0;
    };
    service_script_runner = [](st_instance *i, script_request action, int) {
        if (action == panic_script)
            panics.push_back(i->service->name);
    };
    init_child_slots();  // their names, for the lines
    const child_id slot_of[] = {c_net, c_disc, c_serial};
    pid_t saved_pid[3];
    for (medium m : {net, disc, serial})
        saved_pid[m] = child[slot_of[m]].pid;
    serial_heartbeat *line = config.machine->serial_beat.at(0);
    disc_heartbeat *area = config.machine->disc_beat.at(0);
    st_instance *web = config.machine->instances.at(0);
    int64_t seq = 9000;
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        p.forget_the_last_case();
        web->status.s_state = running;
        ended.clear();
        panics.clear();
        // Only the writer under test, and the network where it carries, is
        // open and watched.
        auto open = [&](medium m) { return m == c.writer || (m == net && c.net_carries); };
        for (medium m : {net, disc, serial}) {
            child[slot_of[m]].pid = m == c.writer ? 4242 : 0;
            child[slot_of[m]].forked_mono = 0;  // long before the case
        }
        line->serport = open(serial) ? p.line[0] : -1;
        attach_disc_heartbeat_slot(area, open(disc) ? &p.slot : nullptr);
        int ended_at = -1, panicked_at = -1;
        bool held_while_unheard = true;
        for (int i = 0; c.writes[i] != '\0'; ++i) {
            if (c.writes[i] == '#') {
                ++mono_clock;
                ++wall_clock;
                continue;
            }
            if (c.writes[i] == 'x')
                child[slot_of[c.writer]].pid = 0;
            if (c.writes[i] == 'F')
                child_slot_forked(child[slot_of[c.writer]], 4242);
            ++seq;  // one block of node2's a poll, on each medium that carries it
            if (open(net))
                p.send(net, seq, 1195, config.config_file_crc, stopped);  // web runs here alone
            if (c.writer == serial && !c.peer_dead)
                p.send(serial, seq, 1195, config.config_file_crc, stopped);
            // The send step of the wake-up after the last poll.
            if (c.net_carries)
                p.wrote(net, mono_clock, true);
            if (c.writes[i] == '.' || c.writes[i] == 'f')
                p.wrote(c.writer, mono_clock, c.writes[i] == '.');
            size_t kills = ended.size();
            p.poll(true, false);
            if (ended.size() > kills && ended_at < 0)
                ended_at = i;
            if (!panics.empty() && panicked_at < 0) {
                panicked_at = i;
                held_while_unheard = heartbeat_writes_none_to(p.node2);
            }
        }
        std::string err = testing::internal::GetCapturedStderr();
        std::string what = std::string(medium_name[c.writer]) + ": " + c.what;
        EXPECT_EQ(ended_at, c.ended_at) << what << "\n" << err;
        EXPECT_EQ(panicked_at, c.panicked_at) << what << "\n" << err;
        EXPECT_TRUE(held_while_unheard) << what;
        for (pid_t pid : ended)
            EXPECT_EQ(pid, 4242) << what;
        EXPECT_EQ(err.find("This node's heartbeats towards node2 have reached no medium") != std::string::npos,
                  c.panicked_at >= 0)
            << what << "\n" << err;
        // Writing again, node1 may start what node2 can run.
        EXPECT_FALSE(heartbeat_writes_none_to(p.node2)) << what << "\n" << err;
    }
    web->status.s_state = unknown;
    line->serport = p.line[0];
    attach_disc_heartbeat_slot(area, &p.slot);
    for (medium m : {net, disc, serial})
        child[slot_of[m]].pid = saved_pid[m];
    heartbeat_writer_end = saved_end;
    service_script_runner = saved_runner;
}
