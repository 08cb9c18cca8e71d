// Network heartbeats: datagram form, the receive path's checks (plain and
// enciphered), the sender check, and sends on real loopback sockets with each
// source-port mode, the relay wrapper and the envelope.
#include "heartbeat_cipher.h"
#include "heartbeat_net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "qzmlib/crc16.h"
#include "recording_log.h"

namespace {

using Log = RecordingLog<8>;  // above 8 the hex dumps go to standard error

sockaddr_in addr4(const char *text, int port = 1195)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 addr6(const char *text, int port = 1195)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// Heartbeats: 0 net from machine 1 ("n2") to us (machine 0, "n1"), 1 net6
// from machine 1, 2 disc from machine 1, 3 net from machine 2 ("n3").
struct Cluster : net_receive_context {
    bool cipher = false;
    std::string key = "KEYSTRING-of-this-configuration-000";
    uint16_t crc = 0x1111;
    net_sender_filter filter;
    net_drop_limiter limiter;
    int64_t clock = 1000;
    int valid_result = 0;  // 0: the block's length in use
    std::vector<unsigned> processed;
    int valid_calls = 0;
    status_block last_valid{};
    uint64_t last_run_stamp = 0;  // the stamp the last checked datagram carried
    unsigned source_port4 = 0;  // the fixed NETBEAT_SOURCE_PORT of this node's file, 0: none
    struct gate_call {
        std::string host, type, source;
        uint16_t crc;
        unsigned sender;
        bool read;
    };
    std::vector<gate_call> gated;

    Cluster()
    {
        filter.allow_text(1, "10.0.0.2");
        filter.allow_text(1, "192.168.5.2");
        filter.allow_text(1, "fd00::2");
        filter.allow_text(2, "10.0.0.3");
    }
    bool net_cipher() const override { return cipher; }
    const char *keystring() const override { return key.empty() ? nullptr : key.c_str(); }
    uint16_t own_config_crc() const override { return crc; }
    unsigned heartbeat_count() const override { return 4; }
    const char *heartbeat_type(unsigned id) const override
    {
        static const char *t[] = {"net", "net6", "disc", "net"};
        return t[id];
    }
    unsigned source_machine(unsigned id) const override { return id == 3 ? 2 : 1; }
    const char *source_machine_name(unsigned id) const override { return id == 3 ? "n3" : "n2"; }
    const net_sender_filter &senders() const override { return filter; }
    unsigned machine_count() const override { return 3; }
    const char *machine_name(unsigned m) const override
    {
        static const char *n[] = {"n1", "n2", "n3"};
        return n[m];
    }
    unsigned own_machine() const override { return 0; }
    bool peer_daemon_port(int family, unsigned port) const override
    {
        return port == 1195 || (family == AF_INET && source_port4 != 0 && port == source_port4);
    }
    void bad_heartbeat(const status_block &b, const char *type, const char *source, unsigned sender,
                       bool read) override
    {
        gated.push_back({std::string(b.hostname, strnlen(b.hostname, sizeof b.hostname)), type, source,
                         b.config_crc, sender, read});
    }
    std::vector<unsigned> alive;  // heard_from_peer_daemon calls
    void heard_from_peer_daemon(unsigned m) override { alive.push_back(m); }
    net_drop_limiter &drop_limiter() override { return limiter; }
    int64_t now() const override { return clock; }
    int valid_heartbeat(unsigned, status_block &b, int size, const hb_source_text &, uint64_t run_stamp) override
    {
        last_valid = b;
        last_run_stamp = run_stamp;
        ++valid_calls;
        return valid_result ? valid_result : size;
    }
    void process_status(unsigned id, const status_block &, int) override { processed.push_back(id); }
    std::vector<unsigned> heard;  // refused_from_peer_daemon calls
    void refused_from_peer_daemon(unsigned id, const status_block &) override { heard.push_back(id); }
    // The peers' runs, by the rule of the links.
    std::map<unsigned, hb_run_memory> runs;
    Log run_lines;
    bool run_current(unsigned m, uint64_t stamp, const char *type, unsigned id, const hb_source_text &source) override
    {
        return hb_run_current(stamp, 0, &runs[m], type, id, source.c_str(), machine_name(m), run_lines);
    }
    bool earlier_run(unsigned m, uint64_t stamp) const override
    {
        auto r = runs.find(m);
        return r != runs.end() && stamp < r->second.stamp;
    }
    bool ports_picked = false;  // this node's file: NETBEAT_SOURCE_PORT -1
    bool peer_ports_picked(int family) const override { return ports_picked && family == AF_INET; }
};

std::vector<unsigned char> datagram(unsigned id, int64_t seq = 7, unsigned services = 0, uint16_t crc = 0x1111,
                                    const char *host = "n2")
{
    status_block b;
    std::memset(&b, 0, sizeof b);
    std::vector<hb_service_record> recs(services);
    for (unsigned i = 0; i < services; ++i)
        recs[i].status_word = hb_service_record::make_word(i, 1, 3, true, true);
    fill_status_block(&b, host, seq, crc, false, recs.data(), services);
    std::vector<unsigned char> d(6 + packed_block_max);
    int packed = pack_heartbeat(d.data() + 6, &b, 1);
    int size = net_datagram_seal(d.data(), packed, id);
    d.resize(static_cast<size_t>(size));
    return d;
}

// The datagram sealed again with a run stamp behind its block.
std::vector<unsigned char> stamped(std::vector<unsigned char> d, uint64_t stamp)
{
    int packed = static_cast<int>(d.size()) - 6;
    d.resize(d.size() + net_run_stamp_size);
    d.resize(static_cast<size_t>(net_datagram_seal(d.data(), packed, (d[4] << 8) | d[5], stamp)));
    return d;
}

std::vector<unsigned char> envelope(const std::vector<unsigned char> &plain, const char *key,
                                    uint16_t crc = 0x1111)
{
    unsigned char salt[8] = {9, 9, 9, 9, 1, 2, 3, 4};
    std::vector<unsigned char> e(envelope_buffer_size);
    int n = encipher_heartbeat(plain.data(), static_cast<int>(plain.size()), e.data(),
                               static_cast<int>(e.size()), key, salt, crc);
    e.resize(static_cast<size_t>(n));
    return e;
}

// An address as the receive path's tables hold it.
template <typename A>
sockaddr_storage st(const A &a)
{
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

int accept(Cluster &c, Log &log, const std::vector<unsigned char> &d, const sockaddr *from,
           int family = AF_INET)
{
    // Exactly the received bytes on the heap: any read past them is a fault
    // a memory checker shows.
    std::vector<unsigned char> copy(d);
    socklen_t len = from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return net_accept_packet(copy.data(), copy.size(), from, len, family, c, log);
}

} // namespace

TEST(heartbeat_net, datagram_of_an_empty_block)
{
    auto d = datagram(5);
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 0x24);
    crc16 crc;
    crc.block(d.data() + 4, 32);
    EXPECT_EQ((d[2] << 8) | d[3], crc.value());
    EXPECT_EQ((d[4] << 8) | d[5], 5);
    EXPECT_EQ(std::memcmp(d.data() + 6, "n2", 3), 0);
    EXPECT_EQ(datagram(0, 1, 64).size(), 244u);
}

// The sender's run stamp follows the packed block, inside the size and the
// CRC: 8 bytes big-endian.  A datagram that ends with the block (a peer of
// an earlier release), or with fewer bytes than a stamp behind it, carries
// stamp 0; with the cipher on the stamp travels inside the envelope.
TEST(heartbeat_net, run_stamp_behind_the_packed_block)
{
    const uint64_t stamp = 0x0102030405060708ull;
    auto plain = datagram(0, 7, 2);  // 2 records: 36 packed bytes
    ASSERT_EQ(plain.size(), 42u);
    std::vector<unsigned char> d(plain.begin(), plain.end());
    d.resize(6 + packed_block_max + net_run_stamp_size);
    ASSERT_EQ(net_datagram_seal(d.data(), 36, 0, stamp), 6 + 36 + 8);
    d.resize(50);
    EXPECT_EQ((d[0] << 8) | d[1], 50);
    crc16 crc;
    crc.block(d.data() + 4, 46);
    EXPECT_EQ((d[2] << 8) | d[3], crc.value());
    EXPECT_EQ(std::vector<unsigned char>(d.begin() + 42, d.end()),
              (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::memcmp(d.data(), plain.data(), 4) != 0, true) << "size and CRC cover the stamp";
    EXPECT_EQ(std::memcmp(d.data() + 4, plain.data() + 4, 38), 0) << "id and block are as before";

    auto short_trailer = plain;  // 7 bytes behind the block: no stamp
    short_trailer.insert(short_trailer.end(), 7, 0xEE);
    short_trailer[1] = static_cast<unsigned char>(short_trailer.size());
    {
        crc16 c;
        c.block(short_trailer.data() + 4, short_trailer.size() - 4);
        short_trailer[2] = static_cast<unsigned char>(c.value() >> 8);
        short_trailer[3] = static_cast<unsigned char>(c.value());
    }
    auto beyond_size = plain;  // bytes beyond the size field are no stamp either
    beyond_size.insert(beyond_size.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    sockaddr_in peer = addr4("10.0.0.2");
    const sockaddr *from = reinterpret_cast<sockaddr *>(&peer);
    std::string key = Cluster().key;
    struct Case {
        const char *what;
        std::vector<unsigned char> d;
        bool cipher_on;
        uint64_t stamp;
    };
    std::vector<Case> cases = {
        {"stamped", d, false, stamp},
        {"stamped, enciphered", envelope(d, key.c_str()), true, stamp},
        {"earlier layout", plain, false, 0},
        {"earlier layout, enciphered", envelope(plain, key.c_str()), true, 0},
        {"too few bytes for a stamp", short_trailer, false, 0},
        {"beyond the size", beyond_size, false, 0},
    };
    for (const Case &c : cases) {
        Cluster cl;
        cl.cipher = c.cipher_on;
        cl.last_run_stamp = 99;
        Log log;
        EXPECT_EQ(accept(cl, log, c.d, from), 88) << c.what;
        EXPECT_EQ(cl.last_run_stamp, c.stamp) << c.what;
        EXPECT_EQ(cl.last_valid.sequence_num, 7) << c.what;
    }
}

TEST(heartbeat_net, relay_wrapper_trailer)
{
    unsigned char payload[36] = {1, 2, 3};
    unsigned char out[64];
    sockaddr_in dest = addr4("10.1.2.3", 0x1234);
    ASSERT_EQ(net_relay_wrap(payload, 36, dest, out, sizeof out), 48);
    std::vector<unsigned char> head(out, out + 4), tail(out + 40, out + 48);
    EXPECT_EQ(head, (std::vector<unsigned char>{0x80, 0, 0, 40}));
    EXPECT_EQ(tail, (std::vector<unsigned char>{0, 0, 0x12, 0x34, 10, 1, 2, 3}));
    EXPECT_EQ(net_relay_wrap(payload, 36, dest, out, 47), 0);
}

TEST(heartbeat_net, receive_checks_in_order)
{
    sockaddr_in peer = addr4("10.0.0.2", 40000);
    auto good = datagram(0);
    auto bad_crc = good;
    bad_crc[20] ^= 1;
    auto short_by_one = good;
    short_by_one.pop_back();
    auto tiny_size = good;
    tiny_size[1] = 5;  // a size field below the header
    auto net6_id = datagram(1);
    auto disc_id = datagram(2);
    auto unknown_id = datagram(9);
    auto trailing = good;
    trailing.push_back(0xAB);  // bytes beyond the size are ignored
    auto packed_short = good;  // size claims 35 bytes: the packed block cannot fit
    packed_short.pop_back();
    packed_short[1] = 35;
    {
        crc16 c;
        c.block(packed_short.data() + 4, 31);
        packed_short[2] = static_cast<unsigned char>(c.value() >> 8);
        packed_short[3] = static_cast<unsigned char>(c.value());
    }
    struct Case {
        const char *what;
        std::vector<unsigned char> d;
        bool cipher_on;
        int expect;  // > 0 accepted
        const char *line;
    };
    std::vector<Case> cases = {
        {"good", good, false, 40, ""},
        {"trailing bytes", trailing, false, 40, ""},
        {"21 bytes: silent", std::vector<unsigned char>(good.begin(), good.begin() + 21), false, 0, ""},
        {"CRC", bad_crc, false, 0, "packet CRC error"},
        {"shorter than its size", short_by_one, false, 0, "Packet (Bytes=35) smaller than it's length field(pbytes=36)"},
        {"size below a header", tiny_size, false, 0, "length field too small"},
        {"packed block cut", packed_short, false, 0, "length field too small"},
        {"too big", std::vector<unsigned char>(1583, 0), false, 0, "packet too big"},
        {"net6 id on IPv4", net6_id, false, 0, "Discarding net heartbeat id 1 from 10.0.0.2:40000; not a valid net heartbeat"},
        {"disc id", disc_id, false, 0, "not a valid net heartbeat"},
        {"id out of range", unknown_id, false, 0, "not a valid net heartbeat"},
        {"plain while cipher on", good, true, 0, "packet not enciphered"},
    };
    for (const Case &c : cases) {
        Cluster cl;
        cl.cipher = c.cipher_on;
        Log log;
        EXPECT_EQ(accept(cl, log, c.d, reinterpret_cast<sockaddr *>(&peer)), c.expect) << c.what;
        EXPECT_EQ(cl.processed.size(), c.expect > 0 ? 1u : 0u) << c.what;
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
        if (std::string(c.what) == "21 bytes: silent") {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

TEST(heartbeat_net, accepted_block_carries_the_datagram_id_and_refusals_are_logged)
{
    sockaddr_in peer = addr4("10.0.0.3");
    Cluster cl;
    Log log;
    EXPECT_EQ(accept(cl, log, datagram(3, 77, 2), reinterpret_cast<sockaddr *>(&peer)), 88);
    EXPECT_EQ(cl.last_valid.heartbeat_id, 3);
    EXPECT_EQ(cl.last_valid.sequence_num, 77);
    cl.valid_result = -8;
    EXPECT_EQ(accept(cl, log, datagram(3, 78), reinterpret_cast<sockaddr *>(&peer)), -8);
    EXPECT_TRUE(log.has("D8 Invalid -8 net heartbeat 3 from 10.0.0.3:1195 discarded"));
    EXPECT_EQ(cl.processed, std::vector<unsigned>{3});
}

TEST(heartbeat_net, enciphered_datagrams)
{
    sockaddr_in peer = addr4("10.0.0.2");
    const sockaddr *from = reinterpret_cast<sockaddr *>(&peer);
    auto plain = datagram(0);
    struct Case {
        const char *what;
        std::vector<unsigned char> d;
        bool cipher_on;
        bool accepted;
        const char *line;
        bool gated = false;  // went to the bad-CRC gate by its clear header
    };
    std::string key = Cluster().key;
    auto other_key_same_crc = envelope(plain, "another-key-string-entirely-000000");
    auto other_key_other_crc = envelope(plain, "another-key-string-entirely-000000", 0x2222);
    auto truncated = envelope(plain, key.c_str());
    truncated.resize(truncated.size() - 1);
    auto ragged = envelope(plain, key.c_str());
    ragged.pop_back();
    ragged[3] = static_cast<unsigned char>(ragged.size());  // length field agrees, 77 is no whole block
    // An envelope whose plaintext is not a good datagram: the plain checks
    // run on the deciphered bytes.
    auto bare = envelope(plain, key.c_str());
    bare.resize(30);
    auto bad_inner = plain;
    bad_inner[10] ^= 0x40;
    std::vector<Case> cases = {
        {"cipher on", envelope(plain, key.c_str()), true, true, ""},
        {"cipher off still accepts", envelope(plain, key.c_str()), false, true, ""},
        {"other key, same CRC", other_key_same_crc, true, false, "Failed to decipher net heartbeat from 10.0.0.2:1195 (n2)",
         true},
        {"other key, other CRC", other_key_other_crc, true, false, "Failed to decipher net heartbeat from 10.0.0.2:1195 (n2)",
         true},
        {"shorter than its length", truncated, true, false, "too small (ciphered)"},
        {"ragged ciphertext", ragged, true, false, "cipher blocks"},
        {"inner CRC wrong", envelope(bad_inner, key.c_str()), true, false, "CRC error"},
        {"bare header", bare, true, false, "cipher blocks"},
    };
    for (Case &c : cases) {
        if (std::string(c.what) == "bare header") {
            c.d[2] = 0;
            c.d[3] = 30;
        }
        Cluster cl;
        cl.cipher = c.cipher_on;
        Log log;
        int r = accept(cl, log, c.d, from);
        EXPECT_EQ(r > 0, c.accepted) << c.what;
        // What is refused here never reaches the block's checks; only a
        // peer's envelope on another file reaches the bad-CRC gate.
        EXPECT_EQ(cl.valid_calls, c.accepted ? 1 : 0) << c.what;
        EXPECT_EQ(cl.gated.size(), c.gated ? 1u : 0u) << c.what;
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
    }
    Cluster nokey;
    nokey.key.clear();
    Log log;
    EXPECT_EQ(accept(nokey, log, envelope(plain, key.c_str()), from), 0);
    EXPECT_TRUE(log.has("no key string"));
}

// A peer with another heartbeat key makes its envelopes under a key this
// node does not hold.  Its clear header names it and carries its CRC: from a
// configured address of the machine it names, and from the port that
// machine's daemon sends from, such an envelope closes the bad-CRC gate (and
// is no contact).  From anywhere else it holds nothing back: any user on a
// peer can send one from another port.
TEST(heartbeat_net, envelope_that_no_key_opens_closes_the_gate_only_from_the_peers_daemon)
{
    const char *other_key = "another-key-string-entirely-000000";
    auto naming = [](std::vector<unsigned char> e, const char *name) {
        std::memset(e.data() + 4, 0, 16);
        std::memcpy(e.data() + 4, name, strlen(name));
        return e;
    };
    const auto other_file = envelope(datagram(0), other_key, 0x2222);
    const auto same_crc = envelope(datagram(0), other_key, 0x1111);
    // A wrong key whose text happens to end in valid padding: opened by no
    // key all the same.
    std::vector<unsigned char> lucky;
    for (unsigned n = 0; n < 20000 && lucky.empty(); ++n) {
        unsigned char salt[8] = {7, 7, 7, 7, 0, 0, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        auto plain = datagram(0);
        std::vector<unsigned char> e(envelope_buffer_size), out(envelope_buffer_size);
        e.resize(static_cast<size_t>(encipher_heartbeat(plain.data(), static_cast<int>(plain.size()), e.data(),
                                                        static_cast<int>(e.size()), other_key, salt, 0x2222)));
        int len = 0;
        if (open_envelope(e.data(), e.size(), Cluster().key.c_str(), out.data(), out.size(), &len) == envelope_ok)
            lucky = e;
    }
    ASSERT_FALSE(lucky.empty());
    struct Case {
        const char *what;
        std::vector<unsigned char> d;
        sockaddr_storage from;
        int family;              // of the receiving socket
        const char *gated_type;  // null: not gated
        unsigned source_port4 = 0;
        bool no_key = false;
        bool plain = false;      // a plain datagram: gated only with the cipher on here
    };
    // The clear block of a peer whose file has the cipher off.
    const auto plain_other_file = datagram(0, 7, 0, 0x2222);
    std::vector<Case> cases = {
        {"n2 from its address and daemon port", other_file, st(addr4("10.0.0.2")), AF_INET, "net"},
        {"n2 on its second network", other_file, st(addr4("192.168.5.2")), AF_INET, "net"},
        {"n2 from another port", other_file, st(addr4("10.0.0.2", 40000)), AF_INET, nullptr},
        // The same file under another heartbeat key (etc/.heartbeat_key).
        {"this node's CRC", same_crc, st(addr4("10.0.0.2")), AF_INET, "net"},
        {"this node's CRC from another port", same_crc, st(addr4("10.0.0.2", 40000)), AF_INET, nullptr},
        {"plain, the cipher off on n2's file", plain_other_file, st(addr4("10.0.0.2")), AF_INET, "net", 0, false,
         true},
        {"plain from another port", plain_other_file, st(addr4("10.0.0.2", 40000)), AF_INET, nullptr, 0, false,
         true},
        {"plain from a stranger", plain_other_file, st(addr4("10.9.9.9")), AF_INET, nullptr, 0, false, true},
        {"plain naming n3 from n2's address", datagram(0, 7, 0, 0x2222, "n3"), st(addr4("10.0.0.2")), AF_INET,
         nullptr, 0, false, true},
        {"plain with this node's CRC", datagram(0), st(addr4("10.0.0.2")), AF_INET, nullptr, 0, false, true},
        {"plain with a CRC error", [&] {
             auto d = plain_other_file;
             d.back() ^= 1;
             return d;
         }(), st(addr4("10.0.0.2")), AF_INET, nullptr, 0, false, true},
        {"plain over IPv6", plain_other_file, st(addr6("fd00::2")), AF_INET6, "net6", 0, false, true},
        {"names n3 from n2's address", naming(other_file, "n3"), st(addr4("10.0.0.2")), AF_INET, nullptr},
        {"names n3 from n3's address", naming(other_file, "n3"), st(addr4("10.0.0.3")), AF_INET, "net"},
        {"names this node", naming(other_file, "n1"), st(addr4("10.0.0.2")), AF_INET, nullptr},
        {"a name that only begins with n2", naming(other_file, "n2x"), st(addr4("10.0.0.2")), AF_INET, nullptr},
        {"a stranger naming n2", other_file, st(addr4("10.9.9.9")), AF_INET, nullptr},
        {"n2 over IPv6", other_file, st(addr6("fd00::2")), AF_INET6, "net6"},
        {"n2 as IPv4-mapped", other_file, st(addr6("::ffff:10.0.0.2")), AF_INET6, "net6"},
        // The heartbeat port is the daemon's whatever source port a file
        // names: a peer on another file may name none.
        {"peers send from port 2000: from it", other_file, st(addr4("10.0.0.2", 2000)), AF_INET, "net", 2000},
        {"peers send from port 2000: from 1195", other_file, st(addr4("10.0.0.2")), AF_INET, "net", 2000},
        {"peers send from port 2000: from another", other_file, st(addr4("10.0.0.2", 40000)), AF_INET, nullptr,
         2000},
        {"no key string here", other_file, st(addr4("10.0.0.2")), AF_INET, "net", 0, true},
        {"valid padding by chance", lucky, st(addr4("10.0.0.2")), AF_INET, "net"},
    };
    for (const Case &c : cases) {
        for (bool cipher : {true, false}) {
            if (c.plain && !cipher)
                continue;  // read as any plain datagram: valid_heartbeat's CRC check gates it
            Cluster cl;
            cl.cipher = cipher;
            cl.source_port4 = c.source_port4;
            if (c.no_key)
                cl.key.clear();
            Log log;
            EXPECT_EQ(accept(cl, log, c.d, reinterpret_cast<const sockaddr *>(&c.from), c.family), 0) << c.what;
            EXPECT_EQ(cl.valid_calls, 0) << c.what;
            EXPECT_TRUE(cl.processed.empty()) << c.what;
            ASSERT_EQ(cl.gated.size(), c.gated_type ? 1u : 0u) << c.what << " cipher " << cipher;
            // The key is the cluster's whatever file a node runs: an
            // envelope of a peer that no key opens says that the heartbeat
            // keys differ, which the gate's CRC lines cannot tell.
            EXPECT_EQ(log.has("heartbeat keys (etc/.heartbeat_key) differ"), c.gated_type && !c.plain && !c.no_key)
                << c.what;
            if (c.gated_type) {
                const auto &g = cl.gated[0];
                // Only a header was read, which anyone can write: nobody's word.
                EXPECT_EQ(g.sender, net_no_machine) << c.what;
                EXPECT_FALSE(g.read) << c.what;
                EXPECT_EQ(g.type, c.gated_type) << c.what;
                EXPECT_EQ(g.crc, c.d == same_crc ? 0x1111 : 0x2222) << c.what;
                EXPECT_EQ(g.host, std::string(reinterpret_cast<const char *>(c.d.data() + (c.plain ? 6 : 4)), 2))
                    << c.what;
                EXPECT_EQ(g.source, net_source_text(reinterpret_cast<const sockaddr *>(&c.from),
                                                    c.from.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                                 : sizeof(sockaddr_in)))
                    << c.what;
            }
        }
    }
}

// Who sent a heartbeat.  A block with this node's CRC numbers the heartbeats
// as this file does: the id names the heartbeat and its source machine, whose
// address it must come from.  One with another CRC numbers them by the
// sender's file (machine sections in another order, a machine renamed), so
// the id tells nothing: the name it carries and its address do, and it goes
// to the start-up gate whatever its id, as the machine whose name and address
// agree, or for a name this file does not hold as the one machine its address
// is tied to; from anywhere in the cluster it still holds starts, with a
// CRIT line saying what was heard.  From the daemon port its sender counts
// as heard.  Each row runs in clear and enciphered under the cluster's key.
TEST(heartbeat_net, sender_of_a_block_by_its_crc_name_and_address)
{
    const unsigned none = net_no_machine;
    struct Case {
        const char *what;
        uint16_t crc;
        unsigned id;
        const char *name;
        sockaddr_storage from;
        int result;          // > 0: accepted; hb_bad_crc: to the gate; 0: dropped
        unsigned sender;     // as the gate is told
        bool alive;          // the sender counted as heard
        const char *line;    // a line logged, "" for none asked
    };
    const uint16_t own = 0x1111, other = 0x2222;
    const std::vector<Case> cases = {
        {"same CRC, n2's id, from n2", own, 0, "n2", st(addr4("10.0.0.2")), 40, none, false, ""},
        {"same CRC, n3's id, from n2", own, 3, "n2", st(addr4("10.0.0.2")), 0, none, false,
         "not an address of n3 (heartbeat 3)"},
        {"same CRC, n2's id, a name not held, from n2", own, 0, "n9", st(addr4("10.0.0.2")), 40, none, false, ""},
        {"same CRC, n2's id, from a stranger", own, 0, "n2", st(addr4("10.9.9.9")), 0, none, false,
         "Dropped net heartbeat from 10.9.9.9:1195"},
        {"other CRC, n2's id, from n2", other, 0, "n2", st(addr4("10.0.0.2")), hb_bad_crc, 1, true, ""},
        // What this file numbers otherwise: its sections in another order.
        {"other CRC, n3's id, from n2", other, 3, "n2", st(addr4("10.0.0.2")), hb_bad_crc, 1, true, ""},
        {"other CRC, an id beyond this file's, from n2", other, 9, "n2", st(addr4("10.0.0.2")), hb_bad_crc, 1, true,
         ""},
        {"other CRC, a disc id here, from n2", other, 2, "n2", st(addr4("10.0.0.2")), hb_bad_crc, 1, true, ""},
        {"other CRC, n2's id, from n2 on another port", other, 0, "n2", st(addr4("10.0.0.2", 40000)), hb_bad_crc, 1,
         false, ""},
        {"other CRC, naming n2, from n3", other, 3, "n2", st(addr4("10.0.0.3")), hb_bad_crc, none, false,
         "(\"n2\", CRC=2222) does not come from an address of n2: service startups held"},
        {"other CRC, naming n2, from a stranger", other, 0, "n2", st(addr4("10.9.9.9")), 0, none, false,
         "address of no configured machine"},
        // A machine renamed: the address tells who it is.
        {"other CRC, a name not held, from n2", other, 0, "n9", st(addr4("10.0.0.2")), hb_bad_crc, 1, true,
         "(\"n9\", CRC=2222) names no peer in this configuration; its address is n2's: service startups held"},
        {"other CRC, this node's name, from n2", other, 0, "n1", st(addr4("10.0.0.2")), hb_bad_crc, 1, true,
         "(\"n1\", CRC=2222) names no peer in this configuration; its address is n2's: service startups held"},
        // On a network both reach this node on, the address the file gives
        // tells; another address of it tells no one.
        {"other CRC, a name not held, from n2's address on a shared network", other, 0, "n9",
         st(addr4("192.168.5.2")), hb_bad_crc, 1, true, "its address is n2's: service startups held"},
        {"other CRC, a name not held, from another address of a shared network", other, 0, "n9",
         st(addr4("192.168.5.9")), hb_bad_crc, none, false,
         "(\"n9\", CRC=2222) names no peer in this configuration: service startups held"},
        {"other CRC, a name not held, from a stranger", other, 0, "n9", st(addr4("10.9.9.9")), 0, none, false,
         "address of no configured machine"},
        {"other CRC over IPv6, from n2", other, 1, "n2", st(addr6("fd00::2")), hb_bad_crc, 1, true, ""},
    };
    for (const Case &c : cases) {
        for (bool cipher : {false, true}) {
            Cluster cl;
            cl.cipher = cipher;
            // Both n2 and n3 reach this node on 192.168.5.0/24.
            sockaddr_in net = addr4("192.168.5.0");
            cl.filter.allow_network(1, reinterpret_cast<sockaddr *>(&net), 24);
            cl.filter.allow_network(2, reinterpret_cast<sockaddr *>(&net), 24);
            Log log;
            auto d = datagram(c.id, 7, 0, c.crc, c.name);
            const int family = c.from.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
            int r = accept(cl, log, cipher ? envelope(d, cl.key.c_str(), c.crc) : d,
                           reinterpret_cast<const sockaddr *>(&c.from), family);
            const std::string what = std::string(c.what) + (cipher ? ", enciphered" : ", clear");
            EXPECT_EQ(r, c.result) << what;
            EXPECT_EQ(cl.processed.size(), c.result > 0 ? 1u : 0u) << what;
            EXPECT_EQ(cl.valid_calls, c.result > 0 ? 1 : 0) << what;
            EXPECT_EQ(cl.gated.size(), c.result == hb_bad_crc ? 1u : 0u) << what;
            if (c.result == hb_bad_crc && !cl.gated.empty()) {
                EXPECT_EQ(cl.gated[0].sender, c.sender) << what;
                EXPECT_TRUE(cl.gated[0].read) << what;
                EXPECT_EQ(cl.gated[0].crc, c.crc) << what;
                EXPECT_EQ(cl.gated[0].host, c.name) << what;
            }
            EXPECT_EQ(cl.alive, c.alive ? std::vector<unsigned>{c.sender} : std::vector<unsigned>{}) << what;
            if (*c.line) {
                EXPECT_TRUE(log.has(c.line)) << what;
            }
            // Only a sender whose name and address agree goes without a word
            // of its own (the gate's lines name it).
            EXPECT_EQ(log.has("service startups held"), std::string(c.line).find("startups held") != std::string::npos)
                << what;
        }
    }
}

// A peer's block with another configuration's CRC is read by name as the
// peer's word only from its running daemon: one of an earlier run than the
// newest taken from that peer (by any of its blocks) still holds starts, and
// nothing more.  A block without a stamp keeps today's reading.
TEST(heartbeat_net, block_of_another_configuration_from_an_earlier_run_is_not_read)
{
    sockaddr_in peer = addr4("10.0.0.2");
    const sockaddr *from = reinterpret_cast<sockaddr *>(&peer);
    struct Row {
        const char *what;
        uint64_t stamp;
        bool read;
        bool line;  // the earlier-run line written by this datagram
    };
    const std::vector<Row> rows = {
        {"the running run", 200, true, false},
        {"an earlier run's, sent again", 100, false, true},
        {"another one: named once", 150, false, false},
        {"no stamp once the peer's daemon stamped: an earlier release's", 0, false, false},
        {"the running run again", 200, true, false},
        {"a new run", 300, true, false},
        {"the run before it", 200, false, true},
    };
    for (bool cipher : {false, true}) {
        Cluster cl;
        cl.cipher = cipher;
        for (const Row &r : rows) {
            cl.gated.clear();
            cl.run_lines.lines.clear();
            Log log;
            auto d = datagram(0, 7, 0, 0x2222, "n2");
            if (r.stamp != 0)
                d = stamped(d, r.stamp);
            EXPECT_EQ(accept(cl, log, cipher ? envelope(d, cl.key.c_str(), 0x2222) : d, from), hb_bad_crc) << r.what;
            ASSERT_EQ(cl.gated.size(), 1u) << r.what;
            EXPECT_EQ(cl.gated[0].sender, 1u) << r.what;
            EXPECT_EQ(cl.gated[0].read, r.read) << r.what;
            EXPECT_EQ(cl.run_lines.has("U3 net heartbeat ID=0 from 10.0.0.2:1195: heartbeats of an earlier run of "
                                       "n2's daemon refused"),
                      r.line)
                << r.what;
        }
        EXPECT_EQ(cl.runs[1].stamp, 300u);
    }
}

// A block without a run stamp (a peer of an earlier release) is checked by
// the sequence window alone, beside peers that stamp theirs.  Once a
// machine's daemon has sent a stamp, a block of that machine's without one
// can only be an earlier release's run's, kept and sent again: refused
// before the window (whose numbers it may fall in), heard from the peer's
// daemon and nothing more.  Rows: the stamp n2's running daemon is known
// by (0: none seen), the heartbeat (0: n2's, 3: n3's, which never stamps),
// the source port, whether the block reaches the window, whether n2 or n3
// counts as heard, whether the earlier-run line is written.
TEST(heartbeat_net, block_without_a_stamp_from_a_peer_that_stamps_is_an_earlier_runs)
{
    struct Row {
        const char *what;
        uint64_t n2_stamp;
        unsigned id;
        int port;
        bool checked;
        bool heard;
        bool line;
    };
    const std::vector<Row> rows = {
        {"n2 never stamped: the window decides", 0, 0, 1195, true, false, false},
        {"n2 stamped: refused, heard from its daemon", 200, 0, 1195, false, true, true},
        {"n2 stamped, from another port: refused, not heard", 200, 0, 40000, false, false, true},
        {"n3 beside it never stamped: the window decides", 200, 3, 1195, true, false, false},
    };
    for (bool cipher : {false, true}) {
        for (const Row &r : rows) {
            Cluster cl;
            cl.cipher = cipher;
            if (r.n2_stamp != 0)
                cl.runs[1].stamp = r.n2_stamp;
            Log log;
            sockaddr_in from = addr4(r.id == 3 ? "10.0.0.3" : "10.0.0.2", r.port);
            auto d = datagram(r.id, 7, 1, 0x1111, r.id == 3 ? "n3" : "n2");
            int got = accept(cl, log, cipher ? envelope(d, cl.key.c_str()) : d, reinterpret_cast<sockaddr *>(&from));
            EXPECT_EQ(cl.valid_calls, r.checked ? 1 : 0) << r.what << " cipher " << cipher;
            EXPECT_EQ(got > 0, r.checked) << r.what << " cipher " << cipher;
            if (!r.checked) {
                EXPECT_EQ(got, hb_out_of_sequence) << r.what << " cipher " << cipher;
            }
            EXPECT_EQ(cl.processed.size(), r.checked ? 1u : 0u) << r.what << " cipher " << cipher;
            EXPECT_EQ(cl.alive, r.heard ? std::vector<unsigned>{1} : std::vector<unsigned>{})
                << r.what << " cipher " << cipher;
            EXPECT_EQ(cl.run_lines.has("U3 net heartbeat ID=0 from 10.0.0.2:" + std::to_string(r.port) +
                                       ": heartbeats of an earlier run of n2's daemon refused (run 0, the running "
                                       "one is 200)"),
                      r.line)
                << r.what << " cipher " << cipher;
            EXPECT_EQ(cl.runs[1].stamp, r.n2_stamp) << r.what << " cipher " << cipher;
        }
    }
}

// A block the sequence window refuses tells that its sender's daemon is
// heard only when it comes from that daemon: a configured address of the
// machine the heartbeat starts at and the port its daemon sends from, as
// for an envelope no key opens.  Another refusal tells nothing.
TEST(heartbeat_net, block_refused_out_of_sequence_is_heard_only_from_the_peers_daemon)
{
    struct Case {
        const char *what;
        unsigned id;
        sockaddr_storage from;
        int family;
        int valid_result;
        bool heard;
        unsigned source_port4 = 0;  // this node's fixed NETBEAT_SOURCE_PORT, 0 for none
    };
    const std::vector<Case> cases = {
        {"n2 from its address and daemon port", 0, st(addr4("10.0.0.2")), AF_INET, hb_out_of_sequence, true},
        {"n2 on its second network", 0, st(addr4("192.168.5.2")), AF_INET, hb_out_of_sequence, true},
        {"n2 from another port", 0, st(addr4("10.0.0.2", 40000)), AF_INET, hb_out_of_sequence, false},
        {"n2 over IPv6", 1, st(addr6("fd00::2")), AF_INET6, hb_out_of_sequence, true},
        {"n3's heartbeat from n3", 3, st(addr4("10.0.0.3")), AF_INET, hb_out_of_sequence, true},
        {"source port 2000 here: from it", 0, st(addr4("10.0.0.2", 2000)), AF_INET, hb_out_of_sequence, true,
         2000},
        {"source port 2000 here: from the heartbeat port", 0, st(addr4("10.0.0.2")), AF_INET, hb_out_of_sequence,
         true, 2000},
        {"source port 2000 here: from another port", 0, st(addr4("10.0.0.2", 40000)), AF_INET, hb_out_of_sequence,
         false, 2000},
        {"refused for an unknown instance", 0, st(addr4("10.0.0.2")), AF_INET, hb_bad_instance, false},
        {"accepted", 0, st(addr4("10.0.0.2")), AF_INET, 0, false},
    };
    for (const Case &c : cases) {
        Cluster cl;
        cl.valid_result = c.valid_result;
        cl.source_port4 = c.source_port4;
        Log log;
        accept(cl, log, datagram(c.id), reinterpret_cast<const sockaddr *>(&c.from), c.family);
        EXPECT_EQ(cl.valid_calls, 1) << c.what;
        EXPECT_EQ(cl.heard, c.heard ? std::vector<unsigned>{c.id} : std::vector<unsigned>{}) << c.what;
        EXPECT_EQ(cl.processed.size(), c.valid_result == 0 ? 1u : 0u) << c.what;
    }
}

// A peer's blocks refused as an earlier run's (its daemon's stamp went
// back, or one forged stamp was taken above it) are all this node hears of
// it: where the peers send from ports the kernel picks, they count as heard
// from any port of the peer's addresses, so that it holds start-ups and
// never passes for silent while it runs; from a port a peer's daemon holds
// they count as before, and a block refused for its number alone tells
// nothing from another port.
TEST(heartbeat_net, earlier_run_blocks_from_picked_ports_hold_starts)
{
    struct Case {
        const char *what;
        bool ports_picked;
        uint64_t held;   // the peer's running stamp here
        uint64_t stamp;  // the block's
        sockaddr_storage from;
        bool heard;
    };
    const std::vector<Case> cases = {
        {"earlier run, picked ports, another port", true, 500, 400, st(addr4("10.0.0.2", 40000)), true},
        {"earlier run, picked ports, the heartbeat port", true, 500, 400, st(addr4("10.0.0.2")), true},
        {"earlier run, fixed ports, another port", false, 500, 400, st(addr4("10.0.0.2", 40000)), false},
        {"earlier run, picked ports, not n2's address", true, 500, 400, st(addr4("10.0.0.9", 40000)), false},
        {"running run refused for its number, picked ports", true, 500, 500, st(addr4("10.0.0.2", 40000)), false},
        {"no run held yet, picked ports", true, 0, 400, st(addr4("10.0.0.2", 40000)), false},
    };
    for (const Case &c : cases) {
        Cluster cl;
        cl.valid_result = hb_out_of_sequence;
        cl.ports_picked = c.ports_picked;
        if (c.held != 0)
            cl.runs[1].stamp = c.held;
        Log log;
        accept(cl, log, stamped(datagram(0), c.stamp), reinterpret_cast<const sockaddr *>(&c.from), AF_INET);
        EXPECT_EQ(cl.heard, c.heard ? std::vector<unsigned>{0} : std::vector<unsigned>{}) << c.what;
    }
}

TEST(heartbeat_net, sender_check_multi_network_and_rate_limit)
{
    auto d = datagram(0);  // heartbeat 0 starts at n2
    struct Case {
        const char *what;
        sockaddr_storage from;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"n2 on its machine address", st(addr4("10.0.0.2")), true},
        {"n2 on its second network", st(addr4("192.168.5.2")), true},
        {"n2 as IPv4-mapped on a dual-stack socket", st(addr6("::ffff:10.0.0.2")), true},
        {"n3 claiming n2's heartbeat", st(addr4("10.0.0.3")), false},
        {"a stranger", st(addr4("10.9.9.9")), false},
    };
    for (const Case &c : cases) {
        Cluster cl;
        Log log;
        int r = accept(cl, log, d, reinterpret_cast<const sockaddr *>(&c.from));
        EXPECT_EQ(r > 0, c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_TRUE(log.has("Dropped net heartbeat from")) << c.what;
        }
    }
    // A flood from one stranger: one line per minute, with the count held back.
    Cluster cl;
    Log log;
    sockaddr_in stranger = addr4("10.9.9.9");
    for (int i = 0; i < 50; ++i) {
        cl.clock = 1000 + i;  // one a second
        accept(cl, log, d, reinterpret_cast<sockaddr *>(&stranger));
    }
    EXPECT_EQ(log.count("Dropped net heartbeat from 10.9.9.9"), 1);
    cl.clock = 1061;
    accept(cl, log, d, reinterpret_cast<sockaddr *>(&stranger));
    EXPECT_TRUE(log.has("(49 more since the last report)"));
    // Envelopes from a stranger are not even deciphered.
    Log log2;
    cl.clock = 5000;
    accept(cl, log2, envelope(d, cl.key.c_str()), reinterpret_cast<sockaddr *>(&stranger));
    EXPECT_TRUE(log2.has("address of no configured machine"));
    EXPECT_FALSE(log2.has("Failed to decipher"));
}

// Envelopes that fail to decipher, from a peer's own address (anyone on that
// node can send them): one line a minute, with the count held back, and a
// limit of its own beside the drop lines of strangers.
TEST(heartbeat_net, decipher_failures_are_rate_limited_with_a_count)
{
    sockaddr_in n2 = addr4("10.0.0.2", 40000), stranger = addr4("10.9.9.9");
    auto forged = envelope(datagram(0), "another-key-string-entirely-000000");
    Cluster cl;
    cl.cipher = true;
    Log log;
    accept(cl, log, envelope(datagram(0), cl.key.c_str()), reinterpret_cast<sockaddr *>(&stranger));
    EXPECT_TRUE(log.has("Dropped net heartbeat from 10.9.9.9"));
    for (int i = 0; i < 200; ++i) {
        cl.clock = 1000 + i / 10;  // ten a second
        n2.sin_port = htons(static_cast<uint16_t>(40000 + i));  // a new source port each time counts the same
        EXPECT_EQ(accept(cl, log, forged, reinterpret_cast<sockaddr *>(&n2)), 0);
    }
    EXPECT_EQ(log.count("Failed to decipher net heartbeat from 10.0.0.2:"), 1);
    EXPECT_EQ(cl.valid_calls, 0);
    cl.clock = 1061;
    accept(cl, log, forged, reinterpret_cast<sockaddr *>(&n2));
    EXPECT_EQ(log.count("Failed to decipher net heartbeat from 10.0.0.2:"), 2);
    EXPECT_TRUE(log.has("(199 more since the last report)"));
}

// Strangers from ever new (forged) source addresses: the lines stay bounded
// however many addresses are used, and the flood does not free a peer's
// decipher failures to be logged again within their minute.
TEST(heartbeat_net, drop_lines_stay_bounded_under_forged_source_addresses)
{
    sockaddr_in n2 = addr4("10.0.0.2", 40000);
    auto forged = envelope(datagram(0), "another-key-string-entirely-000000");
    Cluster cl;
    cl.cipher = true;
    Log log;
    accept(cl, log, forged, reinterpret_cast<sockaddr *>(&n2));
    ASSERT_EQ(log.count("Failed to decipher net heartbeat from 10.0.0.2:"), 1);
    for (unsigned i = 0; i < 20000; ++i) {
        cl.clock = 1000 + i / 2000;  // ten seconds of it
        sockaddr_in spoofed{};
        spoofed.sin_family = AF_INET;
        spoofed.sin_port = htons(1195);
        spoofed.sin_addr.s_addr = htonl(0x0b000000u + i);  // 11.0.0.0 on
        accept(cl, log, forged, reinterpret_cast<sockaddr *>(&spoofed));
    }
    EXPECT_GE(log.count("Dropped net heartbeat from"), 1000);  // the table's worth
    EXPECT_LE(log.count("Dropped net heartbeat from"), 1100);
    accept(cl, log, forged, reinterpret_cast<sockaddr *>(&n2));
    EXPECT_EQ(log.count("Failed to decipher net heartbeat from 10.0.0.2:"), 1);
    // A minute on, the table makes room again for those whose period is over.
    cl.clock = 1000 + 61;
    accept(cl, log, forged, reinterpret_cast<sockaddr *>(&n2));
    EXPECT_EQ(log.count("Failed to decipher net heartbeat from 10.0.0.2:"), 2);
}

// Random bytes of every length from every kind of start, through the whole
// receive path: nothing is accepted by chance, nothing is read past the
// received bytes.
TEST(heartbeat_net, garbage_of_every_length_is_refused)
{
    sockaddr_in peer = addr4("10.0.0.2");
    std::mt19937 rng(118);
    Cluster cl;
    int accepted = 0;
    for (size_t len = 0; len <= 2100; ++len) {
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<unsigned char> d(len);
            for (auto &c : d)
                c = static_cast<unsigned char>(rng());
            if (len >= 4 && kind == 1) {  // envelope with a matching length field
                d[0] = 0xC2;
                d[2] = static_cast<unsigned char>(len >> 8);
                d[3] = static_cast<unsigned char>(len);
            }
            if (len >= 6 && kind == 2) {  // plain datagram with a matching size field
                d[0] = static_cast<unsigned char>(len >> 8);
                d[1] = static_cast<unsigned char>(len);
                d[4] = 0;
                d[5] = 0;
            }
            Log log;
            accepted += accept(cl, log, d, reinterpret_cast<sockaddr *>(&peer)) > 0;
        }
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_TRUE(cl.processed.empty());
}

namespace {

struct Receiver {
    int fd;
    int port;
    Receiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = addr4("127.0.0.1", 0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd); }
    std::vector<unsigned char> get(int *from_port = nullptr)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return {};
        std::vector<unsigned char> b(4096);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from_port)
            *from_port = ntohs(from.sin_port);
        return b;
    }
};

} // namespace

TEST(heartbeat_net, sends_by_source_port_mode)
{
    Receiver rx;
    Log log;
    sockaddr_in dest = addr4("127.0.0.1", rx.port);
    auto d = datagram(0);
    int parent_fd = open_heartbeat_socket(AF_INET, 0, log);
    int child_fd = open_heartbeat_socket(AF_INET, 0, log);
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(child_fd, reinterpret_cast<sockaddr *>(&a), &l);
    int child_port = ntohs(a.sin_port);  // still 0 until the first send binds it
    struct Case {
        const char *what;
        long mode;
        int expect_port;  // 0: any
    };
    // A free port for the "bound to -P" mode.
    int probe = open_heartbeat_socket(AF_INET, 0, log);
    sockaddr_in pa = addr4("0.0.0.0", 0);
    bind(probe, reinterpret_cast<sockaddr *>(&pa), sizeof pa);
    l = sizeof pa;
    getsockname(probe, reinterpret_cast<sockaddr *>(&pa), &l);
    int free_port = ntohs(pa.sin_port);
    close(probe);
    std::vector<Case> cases = {
        {"parent socket", 0, 0},
        {"child socket", 1, 0},
        {"one-time socket", -1, 0},
        {"one-time socket on a port", -free_port, free_port},
    };
    for (const Case &c : cases) {
        net_send_params p;
        p.sockfd = parent_fd;
        p.child_fd = child_fd;
        p.source_port_mode = c.mode;
        p.dest4 = &dest;
        net_send_heartbeat(p, d.data(), static_cast<int>(d.size()), log);
        int port = 0;
        EXPECT_EQ(rx.get(&port), d) << c.what;
        if (c.expect_port) {
            EXPECT_EQ(port, c.expect_port) << c.what;
        }
    }
    (void)child_port;
    // With no socket (-1) nothing is sent and nothing fails.
    net_send_params none;
    none.dest4 = &dest;
    net_send_heartbeat(none, d.data(), static_cast<int>(d.size()), log);
    pollfd pf{rx.fd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 100), 0);
    close(parent_fd);
    close(child_fd);
}

TEST(heartbeat_net, relayed_and_enciphered_sends)
{
    Receiver relay;
    Log log;
    sockaddr_in via = addr4("127.0.0.1", relay.port);
    sockaddr_in dest = addr4("10.7.7.7", 1195);
    auto d = datagram(0);
    int fd = open_heartbeat_socket(AF_INET, 0, log);
    unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string key = "KEYSTRING-of-this-configuration-000";

    net_send_params p;
    p.sockfd = fd;
    p.dest4 = &dest;
    p.via = &via;
    net_send_heartbeat(p, d.data(), static_cast<int>(d.size()), log);
    auto w = relay.get();
    ASSERT_EQ(w.size(), d.size() + 12);
    EXPECT_EQ(w[0], 0x80);
    EXPECT_EQ(std::vector<unsigned char>(w.begin() + 4, w.begin() + 4 + static_cast<long>(d.size())), d);
    EXPECT_EQ(std::vector<unsigned char>(w.end() - 8, w.end()),
              (std::vector<unsigned char>{0, 0, 0x04, 0xAB, 10, 7, 7, 7}));

    p.cipher = true;
    p.keystring = key.c_str();
    p.salt = salt;
    p.own_config_crc = 0x1111;
    net_send_heartbeat(p, d.data(), static_cast<int>(d.size()), log);
    w = relay.get();
    ASSERT_EQ(w.size(), 78u + 12);
    EXPECT_EQ(w[4], 0xC2);
    // Cipher on without a key string: nothing leaves, not even in clear.
    net_send_params nokey = p;
    nokey.keystring = "";
    net_send_heartbeat(nokey, d.data(), static_cast<int>(d.size()), log);
    pollfd pf{relay.fd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 200), 0);
    // What the relay forwards opens with the cluster's key.
    Cluster cl;
    Log rlog;
    sockaddr_in peer = addr4("10.0.0.2");
    std::vector<unsigned char> payload(w.begin() + 4, w.end() - 8);
    EXPECT_GT(accept(cl, rlog, payload, reinterpret_cast<sockaddr *>(&peer)), 0);
    close(fd);
}

TEST(heartbeat_net, sender_filter_networks)
{
    net_sender_filter f;
    sockaddr_in net = addr4("192.168.7.1");
    f.allow_network(1, reinterpret_cast<sockaddr *>(&net), 24);
    sockaddr_in6 net6 = addr6("fd00:1:2:3::1");
    f.allow_network(2, reinterpret_cast<sockaddr *>(&net6), 64);
    sockaddr_in wide = addr4("10.0.0.1");
    f.allow_network(3, reinterpret_cast<sockaddr *>(&wide), 4);  // too wide: the address alone
    struct Case {
        const char *what;
        unsigned machine;
        sockaddr_storage from;
        bool allowed;
    };
    std::vector<Case> cases = {
        {"same /24", 1, st(addr4("192.168.7.200")), true},
        {"next /24", 1, st(addr4("192.168.8.2")), false},
        {"same /24, other machine", 2, st(addr4("192.168.7.200")), false},
        {"same /64", 2, st(addr6("fd00:1:2:3::77")), true},
        {"other /64", 2, st(addr6("fd00:1:2:4::1")), false},
        {"mapped IPv4 in the /24", 1, st(addr6("::ffff:192.168.7.9")), true},
        {"too wide a prefix kept exact", 3, st(addr4("10.0.0.1")), true},
        {"too wide a prefix: neighbour refused", 3, st(addr4("10.0.0.2")), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f.allowed(c.machine, reinterpret_cast<const sockaddr *>(&c.from)), c.allowed) << c.what;
}
