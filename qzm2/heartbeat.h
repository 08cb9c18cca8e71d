// Heartbeat links as the configuration defines them: the `heartbeat` base
// and its three kinds (network, disc, serial) with the fields a heartbeat
// line fills. Every link has a cluster-wide id (machines in file order; per
// machine its net, then disc, then serial lines), the same on every node.
//
// This file holds what the configuration makes and checks; sending,
// receiving and link states belong to the heartbeat transports.
#ifndef QZM2_HEARTBEAT_H
#define QZM2_HEARTBEAT_H

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "heartbeat_links.h"  // hb_sequence_memory
#include "model.h"

struct status_block;  // the 1576-byte heartbeat message

class heartbeat {
public:
    heartbeat(st_machine *source, const char *destination_name);
    heartbeat(const heartbeat &) = delete;
    heartbeat &operator=(const heartbeat &) = delete;

    // The state the link shows, from the state the common rules computed.
    virtual heartbeat_state override_heartbeat_state(heartbeat_state s) { return s; }
    // "net", "net6", "disc" or "serial".
    virtual const char *hb_type_name() const = 0;
    // Diagnostics on a stream (the description the configuration checks print).
    virtual void dump(FILE *stream) = 0;
    virtual ~heartbeat();

    // The destination machine, looked up by remote_name on first use; null
    // while no machine of that name exists.
    st_machine *dest_machine();
    st_machine *source_machine() const { return source_machine_pointer; }
    const char *source_id() const { return source_id_string.c_str(); }

    int64_t last_heartbeat_sequence_number = -1;
    // Numbers refused outside the sequence window and when a block was last
    // accepted: a restarted peer is taken in through them.
    hb_sequence_memory sequence_memory;
    int64_t last_delayed_heartbeat_reported = 0;
    st_machine *source_machine_pointer;
    st_machine *dest_machine_pointer = nullptr;
    heartbeat_state state = never_seen;
    int64_t sequence_num = 0;
    bool new_data_this_poll = false;
    std::string source_id_string;
    status_block *status = nullptr;  // incoming links only; owned (zero-filled storage)
    // The status block is a restarted peer's that the sequence check took in
    // and the link rule has not taken yet (see hb_link_view).
    bool block_restarted = false;
    time_t update_time = 0;  // wall clock, shown in the H line
    time_t update_mono = 0;  // monotonic, for the link's time-out
    std::string remote_name;
    int id = -1;
};

class net_heartbeat : public heartbeat {
public:
    // port 0 means the daemon's UDP port; via may be null (owned).
    net_heartbeat(st_machine *source, const char *destination_name, int family,
                  const char *destination_text, int port, Ipaddress *via);
    ~net_heartbeat() override;
    const char *hb_type_name() const override { return address_family == AF_INET6 ? hb_type_net6 : hb_type; }
    void dump(FILE *stream) override;

    static constexpr const char *hb_type = "net";
    static constexpr const char *hb_type_net6 = "net6";
    int address_family;
    int sockfd = -1;
    Ipaddress *via_address;
    sockaddr_in sin;
    sockaddr_in6 saddr6;
    // The destination as configured; empty until the checks give it the
    // peer's address when the line named none.
    std::string remote_netname;
    bool remote_netname_given;
};

// DISC_HB_BACKOFF: first back-off, multiplier, limit.
struct st_value_items {
    int disc_backoff[3];
};

struct Disc_heartbeat_info {
    const char *read_or_write = "";
    std::string config_device_name;
    int64_t config_block_offset = 0;
    int open_fail_log_limit = 0;
};

class disc_heartbeat : public heartbeat {
public:
    disc_heartbeat(st_machine *source, const char *destination_name, const char *read_device,
                   const st_value_items &backoff, int64_t read_block, const char *write_device,
                   int64_t write_block, int64_t check_block);
    const char *hb_type_name() const override { return hb_type; }
    heartbeat_state override_heartbeat_state(heartbeat_state s) override;
    void dump(FILE *stream) override;
    // Null when the read, write and check blocks lie at least 8 blocks
    // apart, else the error text.
    const char *check_parameters();

    static constexpr const char *hb_type = "disc";
    static const int disc_io_size = 4096;
    static const int min_block_distance = 8;
    Disc_heartbeat_info read_info, write_info;
    std::string dsk_r, dsk_w;
    int64_t dsk_r_block, dsk_w_block;
    int dsk_r_fd = -1, dsk_w_fd = -1;
    int disc_write_check_block;
    int disc_write_check_ok = 0;
    void *disc_read_shm = nullptr;  // the 4096-byte slot in the segment
    int io_backoff[3];
};

class serial_heartbeat : public heartbeat {
public:
    serial_heartbeat(st_machine *source, const char *destination_name, const char *device);
    ~serial_heartbeat() override;
    const char *hb_type_name() const override { return hb_type; }
    void dump(FILE *stream) override;
    // Stores a receive buffer (owned, zero-filled, read_buffsize bytes).
    void init(unsigned char *buffer, size_t size);

    static constexpr const char *hb_type = "serial";
    static const size_t receive_buffer_size = 3160;
    std::string device_name;
    int serport = -1;
    unsigned char *read_buff = nullptr;
    size_t read_buffsize = 0;
    size_t read_bytes = 0;
};

#endif
