// The state file of a simulated disc and the lock around it. The state is
// replaced whole by rename, so a test that reads it without the lock never
// sees half of it; the lock lives in a file of its own for that reason (a
// lock on the state file would stay on the old inode after the rename).
#include "mhd_state.h"

#include "platform_devid.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mhd {

namespace {

// Turns line-based text records into a disc_state and back, and keeps that text on disk under a
// lock. disc_session::open locks, starts from defaults and feeds the file through parse_state, one
// parse_record call per line; commit writes what format_state prints and renames it into place.
// The two directions must agree: a known record that format_state prints and parse_record refuses
// makes the next open fail with EIO. commit needs a successful open before it, because open sets
// path_ and takes the lock, which stays held until the session is destroyed.
const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"EIO", EIO},         {"EACCES", EACCES}, {"ENOTSUP", ENOTSUP}, {"ENOTTY", ENOTTY},
    {"EINVAL", EINVAL},   {"ENXIO", ENXIO},   {"EBUSY", EBUSY},     {"ENOENT", ENOENT},
    {"EPERM", EPERM},     {"ETIMEDOUT", ETIMEDOUT}, {"ENODEV", ENODEV}, {"EAGAIN", EAGAIN},
};

// For a value outside the table the result is null; format_state then prints the number, which
// parse_errno reads back.
const char *errno_name(int value)
{
    for (const auto &e : errno_names)
        if (e.value == value)
            return e.name;
    return nullptr;
}

bool parse_number(const std::string &text, long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, hexadecimal and octal: "0x18" gives 24 and "010" gives 8. errno is
    // cleared first because strtol sets it on overflow but does not reset it on success.
    value = strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool parse_flag(const std::string &text, bool &value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

std::string rest_of_line(std::istringstream &in)
{
    std::string rest;
    // Skips the blanks after the record word but keeps those inside the text. A record with no
    // text yields an empty string, which replaces the default.
    std::getline(in >> std::ws, rest);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.pop_back();
    return rest;
}

// A false result can leave st half updated, as a reservation's key is stored before its type is
// checked, so the state must not be used after a failure.
bool parse_record(const std::string &line, disc_state &st)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<std::string> args;
    // Collects all remaining words and demands at least n; surplus words pass unless the branch
    // checks args.size() itself.
    auto take = [&](size_t n) {
        args.clear();
        std::string a;
        while (in >> a)
            args.push_back(a);
        return args.size() >= n;
    };
    long n = 0;
    if (word == "generation") {
        if (!take(1) || !parse_number(args[0], n) || n < 0 || n > UINT32_MAX)
            return false;
        st.generation = static_cast<uint32_t>(n);
    } else if (word == "scsi2") {
        // Either the holder alone or the holder with all three delays; this also keeps the index i
        // - 1 below within 0 to 2.
        if (!take(1) || (args.size() != 1 && args.size() != 4))
            return false;
        st.scsi2_holder = args[0];
        st.tkown_delays_known = args.size() == 4;
        for (size_t i = 1; i < args.size(); ++i) {
            if (!parse_number(args[i], n) || n < INT_MIN || n > INT_MAX)
                return false;
            st.tkown_delays[i - 1] = static_cast<int>(n);
        }
    } else if (word == "key") {
        registration r;
        if (!take(3) || !parse_key(args[1], r.key) || !parse_flag(args[2], r.aptpl))
            return false;
        r.initiator = args[0];
        st.keys.push_back(r);
    } else if (word == "reservation") {
        long type = 0, scope = 0;
        if (!take(4) || !parse_key(args[1], st.holder_key) || !parse_number(args[2], type) ||
            !parse_number(args[3], scope) || type < 0 || type > 255 || scope < 0 || scope > 15)
            return false;
        st.reserved = true;
        st.holder = args[0];
        st.type = static_cast<int>(type);
        st.scope = static_cast<int>(scope);
    } else if (word == "failfast") {
        if (!take(2) || !parse_number(args[1], n) || n < 0 || n > UINT_MAX)
            return false;
        st.failfast.emplace_back(args[0], static_cast<unsigned>(n));
    } else if (word == "fault") {
        fault f;
        long status = -1;
        // For example "fault RESERVE EIO 2 * 0x18" fails the next two RESERVE requests of any node
        // with EIO and status 24. A count of -1 does not run out, and the status word may be left
        // out.
        if (!take(4) || (f.error = parse_errno(args[1])) <= 0 || !parse_number(args[2], f.count) ||
            f.count < -1 || (args.size() > 4 && (!parse_number(args[4], status) || status < 0 || status > 255)))
            return false;
        f.request = args[0];
        f.initiator = args[3];
        f.status = static_cast<int>(status);
        st.faults.push_back(f);
    } else if (word == "vendor" || word == "product" || word == "revision" || word == "serial" ||
               word == "serial80") {
        // Read as a line rather than through take, so that a product name with blanks inside
        // survives.
        std::string text = rest_of_line(in);
        (word == "vendor"     ? st.vendor
         : word == "product"  ? st.product
         : word == "revision" ? st.revision
         : word == "serial"   ? st.serial
                              : st.serial80) = text;
    } else if (word == "type") {
        if (!take(1) || !parse_number(args[0], n) || n < 0 || n > 31)
            return false;
        st.device_type = static_cast<int>(n);
    } else if (word == "pgr3" || word == "vpd80") {
        if (!take(1) || !parse_flag(args[0], word == "pgr3" ? st.pgr3 : st.vpd80))
            return false;
    } else if (word == "lbsize" || word == "pbsize") {
        // Zero must be refused here: media_info divides the capacity by lbsize.
        if (!take(1) || !parse_number(args[0], n) || n < 1 || n > (1L << 20))
            return false;
        (word == "lbsize" ? st.lbsize : st.pbsize) = static_cast<unsigned>(n);
    } else {
        // Kept so that the next commit writes the record back instead of dropping it; format_state
        // puts such lines at the end, in their old order.
        st.other_lines.push_back(line);
    }
    return true;
}

int write_whole(int fd, const std::string &text)
{
    size_t done = 0;
    // write may take only part of the text, so each round goes on from done; an interrupted call
    // is repeated.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::string key_text(uint64_t key)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
    return buf;
}

bool parse_key(const std::string &text, uint64_t &key)
{
    // Checked before the conversion because strtoull alone would also take signs, leading blanks
    // and "0x". Sixteen hex digits are exactly 64 bits, so the value cannot overflow.
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    key = strtoull(text.c_str(), nullptr, 16);
    return true;
}

int parse_errno(const std::string &text)
{
    for (const auto &e : errno_names)
        if (text == e.name)
            return e.value;
    // A number must lie in 1 to 4095, so that 0 cannot pass for an error; callers treat a result
    // of 0 or less as a refusal.
    long n = 0;
    if (parse_number(text, n) && n > 0 && n < 4096)
        return static_cast<int>(n);
    return -1;
}

std::string format_state(const disc_state &st)
{
    std::ostringstream out;
    out << "# simulated disc; every node's requests change it under the lock\n";
    out << "generation " << st.generation << "\n";
    // Without a holder the record is left out, since parse_record refuses "scsi2" with no
    // argument.
    if (!st.scsi2_holder.empty()) {
        out << "scsi2 " << st.scsi2_holder;
        if (st.tkown_delays_known)
            out << " " << st.tkown_delays[0] << " " << st.tkown_delays[1] << " " << st.tkown_delays[2];
        out << "\n";
    }
    for (const auto &r : st.keys)
        out << "key " << r.initiator << " " << key_text(r.key) << " " << (r.aptpl ? 1 : 0) << "\n";
    if (st.reserved)
        out << "reservation " << st.holder << " " << key_text(st.holder_key) << " " << st.type << " "
            << st.scope << "\n";
    for (const auto &f : st.failfast)
        out << "failfast " << f.first << " " << f.second << "\n";
    for (const auto &f : st.faults) {
        const char *name = errno_name(f.error);
        out << "fault " << f.request << " " << (name ? name : std::to_string(f.error)) << " " << f.count << " "
            << f.initiator;
        if (f.status >= 0) {
            char status[16];
            snprintf(status, sizeof status, "0x%02x", f.status);
            out << " " << status;
        }
        out << "\n";
    }
    out << "vendor " << st.vendor << "\nproduct " << st.product << "\nrevision " << st.revision << "\n";
    // open fills in the derived serial before any commit, so the first commit writes it down and
    // later opens read it from the file.
    if (!st.serial.empty())
        out << "serial " << st.serial << "\n";
    if (!st.serial80.empty())
        out << "serial80 " << st.serial80 << "\n";
    out << "type " << st.device_type << "\npgr3 " << (st.pgr3 ? 1 : 0) << "\nvpd80 " << (st.vpd80 ? 1 : 0)
        << "\nlbsize " << st.lbsize << "\npbsize " << st.pbsize << "\n";
    for (const auto &line : st.other_lines)
        out << line << "\n";
    return out.str();
}

bool parse_state(const std::string &text, disc_state &st, std::string *bad)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Leading blanks are stripped for parse_record, while *bad gets the line as it stood.
        // Counting '\r' as blank makes an empty line with a CR LF ending pass too.
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        if (!parse_record(line.substr(start), st)) {
            if (bad)
                *bad = line;
            return false;
        }
    }
    return true;
}

const fault *take_fault(disc_state &st, const char *request, const std::string &me, bool &changed)
{
    // File order decides between several matches. A fault with count 1 drops to 0 here and still
    // applies; the next request skips it and may find a later match. The returned pointer leads
    // into st.faults, so it holds only until that vector changes.
    for (auto &f : st.faults) {
        if (f.request != request || f.count == 0 || (f.initiator != "*" && f.initiator != me))
            continue;
        if (f.count > 0) {
            --f.count;
            changed = true;
        }
        return &f;
    }
    return nullptr;
}

std::string initiator_name()
{
    // The first word of the file wins over the host name. The name has to be one word, because the
    // state records are split at blanks.
    std::ifstream in(std::string(platform_state_dir()) + "/initiator");
    std::string name;
    if (in >> name)
        return name;
    char host[HOST_NAME_MAX + 1] = "";
    if (gethostname(host, sizeof host) != 0 || host[0] == '\0')
        return "localhost";
    // gethostname may leave a cut name without a terminator.
    host[HOST_NAME_MAX] = '\0';
    return host;
}

disc_session::~disc_session()
{
    if (lock_fd_ >= 0)
        close(lock_fd_);  // releases the lock
}

// Call it once per session, as lock_fd_ holds a single descriptor. On a failure after the lock
// file is open, the destructor still closes it.
int disc_session::open(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOTTY;  // no disc of ours: the request is not one this device knows
        return -1;
    }
    // The descriptor is turned back into a path so that the state and lock files sit beside the
    // disc, where every process that opens the same file meets the same lock. readlink writes no
    // terminator, hence the byte held back.
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    path_ = std::string(target) + ".mhd";
    capacity_bytes = static_cast<uint64_t>(st.st_size);
    lock_fd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (lock_fd_ < 0)
        return -1;
    // Blocks until the other session is gone; a signal only restarts the wait.
    while (flock(lock_fd_, LOCK_EX) != 0)
        if (errno != EINTR)
            return -1;
    char serial[16];
    // The low 36 bits of the inode number as nine digits: inode 0x1234 gives SIM000001234, twelve
    // characters, which just fills the serial field of the standard inquiry.
    snprintf(serial, sizeof serial, "SIM%09llX", static_cast<unsigned long long>(st.st_ino) & 0xFFFFFFFFFULL);
    state = disc_state();
    state.serial = serial;
    std::ifstream in(path_);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        std::string bad;
        if (!parse_state(text.str(), state, &bad)) {
            errno = EIO;  // a disc whose firmware state is garbage answers nothing
            return -1;
        }
    }
    // Done after parsing, so that a serial set in the file also reaches page 0x80 when there is no
    // serial80 record.
    if (state.serial80.empty())
        state.serial80 = state.serial;
    return 0;
}

int disc_session::commit()
{
    std::string temporary = path_ + ".new." + std::to_string(getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    int failed = write_whole(fd, format_state(state)) != 0 || fsync(fd) != 0;
    // Saved at once, since the close and unlink below can overwrite errno; a failing close counts
    // only when nothing failed before it, so the first error is the one reported.
    int err = errno;
    if (close(fd) != 0 && !failed) {
        failed = 1;
        err = errno;
    }
    if (!failed && rename(temporary.c_str(), path_.c_str()) != 0) {
        failed = 1;
        err = errno;
    }
    if (failed) {
        unlink(temporary.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace mhd
