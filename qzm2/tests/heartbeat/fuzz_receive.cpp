// Fuzz target: every byte string a heartbeat receiver can meet, through the
// network receive path (plain and enciphered, cipher on and off) and the
// serial frame decoder.  Nothing may be read past the input, and nothing
// random may pass as a heartbeat.
#include "heartbeat_net.h"
#include "heartbeat_serial.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace {

struct Quiet : hb_log_sink {
    bool debug_wanted(int) const override { return false; }
    void debug(int, const std::string &) override {}
    void user(int, const std::string &) override {}
    void event(const std::string &) override {}
};

struct Context : net_receive_context {
    bool cipher = false;
    net_sender_filter filter;
    net_drop_limiter limiter;
    Context() { filter.allow_text(0, "10.0.0.2"); }
    bool net_cipher() const override { return cipher; }
    const char *keystring() const override { return "fuzzing-key-string-0123456789abcdef"; }
    uint16_t own_config_crc() const override { return 0x1111; }
    unsigned heartbeat_count() const override { return 4; }
    const char *heartbeat_type(unsigned id) const override { return id == 1 ? "net6" : "net"; }
    unsigned source_machine(unsigned) const override { return 0; }
    const char *source_machine_name(unsigned) const override { return "n2"; }
    const net_sender_filter &senders() const override { return filter; }
    // Machine 0 ("n2", at 10.0.0.2) is the peer; machine 1 is this node.
    unsigned machine_count() const override { return 2; }
    const char *machine_name(unsigned m) const override { return m == 0 ? "n2" : "n1"; }
    unsigned own_machine() const override { return 1; }
    bool peer_daemon_port(int, unsigned port) const override { return port == 1195; }
    void bad_heartbeat(const status_block &, const char *, const char *, unsigned, bool) override {}
    net_drop_limiter &drop_limiter() override { return limiter; }
    int64_t now() const override { return 1; }
    int valid_heartbeat(unsigned, status_block &b, int size, const hb_source_text &, uint64_t) override
    {
        return b.service_count() <= 64 ? size : -4;
    }
    void process_status(unsigned, const status_block &, int) override {}
    bool run_current(unsigned, uint64_t, const char *, unsigned, const hb_source_text &) override { return true; }
};

struct Line : serial_receive_context {
    int valid_heartbeat(status_block &, int size, const char *) override { return size; }
    bool from_my_peer(unsigned, std::string *, std::string *) override { return true; }
    void accept_packet(unsigned, const status_block &) override {}
    void names_table(const unsigned char *, size_t) override {}
    const char *this_machine() const override { return "n1"; }
    const char *source_machine() const override { return "n1"; }
    const char *dest_machine() const override { return "n2"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Quiet log;
    Context ctx;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(1195);  // the peer's daemon port: envelopes reach the gate's check too
    inet_pton(AF_INET, "10.0.0.2", &from.sin_addr);
    // An exact-size heap copy, so a read past the input is caught.
    std::vector<unsigned char> copy(data, data + size);
    for (int cipher = 0; cipher < 2; ++cipher) {
        ctx.cipher = cipher != 0;
        net_accept_packet(copy.data(), copy.size(), reinterpret_cast<sockaddr *>(&from), sizeof from, AF_INET, ctx,
                          log);
    }
    status_block block;
    unpack_heartbeat_checked(copy.data(), copy.size(), &block);
    unsigned char buf[serial_receive_buffer_size];
    size_t held = std::min(size, sizeof buf);
    std::memcpy(buf, data, held);
    Line line;
    serial_decode_held("/dev/fuzz", buf, sizeof buf, held, line, log);
    return 0;
}
