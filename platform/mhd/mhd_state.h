// The simulated disc's own memory (see platform_mhd.h for the file format)
// and the lock that serialises the requests of every node on one disc.
#ifndef PLATFORM_MHD_STATE_H
#define PLATFORM_MHD_STATE_H

#include <cstdint>
#include <string>
#include <vector>

namespace mhd {

struct registration {
    std::string initiator;
    uint64_t key = 0;  // the first key byte is the most significant
    bool aptpl = false;
};

struct fault {
    std::string request;
    int error = 0;
    long count = 0;  // -1: every request; 0: spent
    std::string initiator;  // "*" for any
    int status = -1;        // user-SCSI status byte, -1 when none given
};

struct disc_state {
    uint32_t generation = 0;
    std::string scsi2_holder;  // empty: no SCSI-2 reservation
    bool tkown_delays_known = false;
    int tkown_delays[3] = {0, 0, 0};
    std::vector<registration> keys;
    bool reserved = false;
    std::string holder;  // initiator holding the persistent reservation
    uint64_t holder_key = 0;
    int type = 0;
    int scope = 0;
    std::vector<std::pair<std::string, unsigned>> failfast;
    std::vector<fault> faults;
    std::string vendor = "QZM-SIM", product = "SIMDISK", revision = "0001";
    std::string serial, serial80;  // default: from the disc file's identity
    int device_type = 0;
    bool pgr3 = true;
    bool vpd80 = true;
    unsigned lbsize = 512, pbsize = 512;
    std::vector<std::string> other_lines;  // records of later layers, kept as they are
};

// Text form and back. parse_state ignores blank and '#' lines and keeps
// unknown records; a malformed known record fails (false, *bad the line).
std::string format_state(const disc_state &state);
bool parse_state(const std::string &text, disc_state &state, std::string *bad);

// One request's hold on a disc: the state file is read under the exclusive
// lock, and commit() replaces it (temporary file, fsync, rename) before the
// lock goes. open() fails with ENOTTY when fd is no regular file.
class disc_session {
public:
    disc_session() = default;
    ~disc_session();
    disc_session(const disc_session &) = delete;
    disc_session &operator=(const disc_session &) = delete;

    int open(int fd);  // 0; -1 with errno
    int commit();      // 0; -1 with errno (the old state stays)
    disc_state state;
    uint64_t capacity_bytes = 0;

private:
    int lock_fd_ = -1;
    std::string path_;
};

// The first live fault for this request name and node, or none; spends one
// of its count (and sets changed when it did).
const fault *take_fault(disc_state &state, const char *request, const std::string &initiator, bool &changed);

// The node this process speaks for.
std::string initiator_name();

// Key text: 16 lower-case hex digits. parse_key accepts exactly that.
std::string key_text(uint64_t key);
bool parse_key(const std::string &text, uint64_t &key);

// errno from a name ("EIO") or a number; -1 when neither.
int parse_errno(const std::string &text);

}  // namespace mhd

#endif
