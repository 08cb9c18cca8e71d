// Heartbeat links as configured: construction, the disc block check and the
// diagnostic descriptions the configuration checks print.
#include "heartbeat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "heartbeat_disc.h"
#include "qzmlib/state_names.h"

// Builds the three kinds of heartbeat link from configured values, checks the block layout of disc
// links and prints a link for diagnostics. The base part keeps the source machine and the peer's
// name; the peer itself is looked up by name when first asked for. Constructors settle derived
// values at once, such as default ports, aligned block numbers and source ids, so checks and dumps
// work on the final numbers. Status blocks, receive buffers and via addresses belong to the link
// and are released with it.
heartbeat::heartbeat(st_machine *source, const char *destination_name)
    : source_machine_pointer(source), remote_name(destination_name != nullptr ? destination_name : "")
{
}

heartbeat::~heartbeat()
{
    // Released with free, so whoever sets the block must allocate it with malloc or calloc. Null
    // is fine for a link that never got one.
    free(status);
}

st_machine *heartbeat::dest_machine()
{
    // A failed lookup is not remembered: the next call searches again, so a link may be built
    // before its peer exists. A machine once found is kept.
    if (dest_machine_pointer == nullptr)
        dest_machine_pointer = find_machine(remote_name.c_str());
    return dest_machine_pointer;
}

static const char *machine_name_of(st_machine *machine)
{
    return machine != nullptr ? machine->name.c_str() : "<Null>";
}

// ---- network ----

net_heartbeat::net_heartbeat(st_machine *source, const char *destination_name, int family,
                             const char *destination_text, int port, Ipaddress *via)
    : heartbeat(source, destination_name), address_family(family), via_address(via),
      remote_netname(destination_text != nullptr ? destination_text : ""),
      remote_netname_given(destination_text != nullptr)
{
    // Port 0 selects the configured default. Both address structures get the same port in network
    // byte order, whichever family the link uses; the addresses themselves stay zero here.
    int actual_port = port != 0 ? port : static_cast<int>(config.netbeat_dest_port);
    memset(&sin, 0, sizeof sin);
    memset(&saddr6, 0, sizeof saddr6);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(actual_port));
    saddr6.sin6_family = AF_INET6;
    saddr6.sin6_port = htons(static_cast<uint16_t>(actual_port));
}

net_heartbeat::~net_heartbeat()
{
    delete via_address;
}

void net_heartbeat::dump(FILE *stream)
{
    fprintf(stream, "Net_heartbeat (ID=%d) from %s to %s state = %s\n", id, machine_name_of(source_machine()),
            remote_name.c_str(), heartbeat_state_name(state));
    fprintf(stream, "\t sent to %s:%d", nullstring(remote_netname_given || !remote_netname.empty()
                                                        ? remote_netname.c_str() : nullptr),
            ntohs(sin.sin_port));
    if (via_address != nullptr)
        fprintf(stream, " via %s:%d", via_address->ustring(), via_address->port());
    fprintf(stream, "\n\n");
}

// ---- disc ----

disc_heartbeat::disc_heartbeat(st_machine *source, const char *destination_name, const char *read_device,
                               const st_value_items &backoff, int64_t read_block, const char *write_device,
                               int64_t write_block, int64_t check_block)
    : heartbeat(source, destination_name), dsk_r(read_device), dsk_w(write_device), dsk_r_block(read_block),
      dsk_w_block(write_block), disc_write_check_block(static_cast<int>(check_block))
{
    state = disc_check;
    std::copy(backoff.disc_backoff, backoff.disc_backoff + 3, io_backoff);
    // Only these exact pairs move: read 6 and write 0 become 8 and 0, while 6 and 20 stay. With
    // 512-byte blocks, 6 starts at byte 3072 and 8 at 4096. This must come before the lines below,
    // which copy the block numbers into the info records and the source id.
    if (opt.adjust_for_4k_discs) {
        // Move the one pair of classic positions onto a 4 KiB boundary.
        if (dsk_r_block == 6 && dsk_w_block == 0) {
            dsk_r_block = 8;
            debug(0, "Disc %s heartbeat %s offset 6 changed to 8 for 4K alignment", dsk_r.c_str(), "read");
        } else if (dsk_r_block == 0 && dsk_w_block == 6) {
            dsk_w_block = 8;
            debug(0, "Disc %s heartbeat %s offset 6 changed to 8 for 4K alignment", dsk_w.c_str(), "write");
        } else if (dsk_r_block == 518 && dsk_w_block == 512) {
            dsk_r_block = 520;
            debug(0, "Disc %s heartbeat %s offset 518 changed to 520 for 4K alignment", dsk_r.c_str(), "read");
        } else if (dsk_r_block == 512 && dsk_w_block == 518) {
            dsk_w_block = 520;
            debug(0, "Disc %s heartbeat %s offset 518 changed to 520 for 4K alignment", dsk_w.c_str(), "write");
        }
    }
    read_info.read_or_write = "read";
    read_info.config_device_name = dsk_r;
    read_info.config_block_offset = dsk_r_block;
    write_info.read_or_write = "write";
    write_info.config_device_name = dsk_w;
    write_info.config_block_offset = dsk_w_block;
    source_id_string = dsk_r + ":" + std::to_string(dsk_r_block);
}

// Shows the link as disc_check while the stored status block carries the suspend flag, whatever
// the common rules computed. Without a status block the computed state stands.
heartbeat_state disc_heartbeat::override_heartbeat_state(heartbeat_state s)
{
    // The flags word of the block: bit 10 is the reader's suspend flag.
    if (status != nullptr) {
        uint32_t flags;
        memcpy(&flags, reinterpret_cast<const unsigned char *>(status) + 32, sizeof flags);
        if (flags & (1u << 10))
            return disc_check;
    }
    return s;
}

static int64_t block_distance(int64_t a, int64_t b)
{
    // Block numbers come from the file as 64-bit values; the distance of two
    // far-apart ones must not overflow.
    if (a > b)
        std::swap(a, b);
    // After the swap a is the smaller value. Only a negative a can make b - a overflow, and then
    // INT64_MAX + a cannot overflow itself. For a = -1 and b = INT64_MAX the true distance is one
    // too large, so the largest value is returned.
    if (a < 0 && b > INT64_MAX + a)
        return INT64_MAX;
    return b - a;
}

const char *disc_heartbeat::check_parameters()
{
    off_t where;
    const struct {
        int64_t block, area;
    } areas[] = {{dsk_r_block, disc_io_size}, {dsk_w_block, disc_io_size},
                 {disc_write_check_block, disc_check_block_size}};
    for (const auto &a : areas) {
        if (!disc_block_offset(a.block, a.area, &where)) {
            debug(0, "Disc heartbeat block number %" PRId64 " has no byte offset on a disc (%d-byte blocks)", a.block,
                  disc_sector_size);
            return "Disc heartbeat block number out of range";
        }
    }
    int64_t distance = block_distance(dsk_r_block, dsk_w_block);
    // A check block of 0 means none and is left out of the distances. With read 0, write 8 and
    // check 12 the distances are 8, 12 and 4; the smallest, 4, is below 8, so the layout is
    // refused.
    if (disc_write_check_block != 0) {
        distance = std::min(distance, block_distance(disc_write_check_block, dsk_r_block));
        distance = std::min(distance, block_distance(disc_write_check_block, dsk_w_block));
    }
    if (distance < min_block_distance) {
        debug(0, "Disc heartbeat block numbers must differ by at least %d", min_block_distance);
        return "Disc heartbeat block numbers are too close together";
    }
    return nullptr;
}

void disc_heartbeat::dump(FILE *stream)
{
    fprintf(stream, "Disc_heartbeat (ID=%d, shm@0x%lx) from %s to %s, state = %s\n", id,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(disc_read_shm)),
            machine_name_of(source_machine()), remote_name.c_str(), heartbeat_state_name(state));
    fprintf(stream, "\tRead(%d) = %s:%" PRId64 ", Write(%d) = %s:%" PRId64 "\n\n", dsk_r_fd, dsk_r.c_str(),
            dsk_r_block, dsk_w_fd, dsk_w.c_str(), dsk_w_block);
}

// ---- serial ----

serial_heartbeat::serial_heartbeat(st_machine *source, const char *destination_name, const char *device)
    : heartbeat(source, destination_name), device_name(device)
{
    source_id_string = device_name;
}

serial_heartbeat::~serial_heartbeat()
{
    free(read_buff);
}

void serial_heartbeat::init(unsigned char *buffer, size_t size)
{
    // The link takes over the new buffer and frees the one it held, so the caller must not free
    // the buffer later or pass in the one already held. The byte count restarts because it
    // described the old contents.
    free(read_buff);
    read_buff = buffer;
    read_buffsize = size;
    read_bytes = 0;
}

void serial_heartbeat::dump(FILE *stream)
{
    fprintf(stream, "Serial_heartbeat (ID=%d) from %s to %s, state = %s\n", id, machine_name_of(source_machine()),
            remote_name.c_str(), heartbeat_state_name(state));
    fprintf(stream, "\tDevice = %s\n\n", device_name.c_str());
}
