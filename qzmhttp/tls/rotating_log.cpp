// Size-rotated log writer. Rotation renames rather than copies, so a line is
// never lost or split between two files; the writer serialises lines and
// rotations for the server's handler threads.
#include "rotating_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace qzm5 {

// Appends stamped lines to a live file and moves that file aside when the next line would overflow
// it. write() builds its line first, then takes lock_ and, when needed, has rotate() rename the
// file, open a new one and prune old ones. size_ is a running count that open() sets from the
// file. open() has to succeed before the first write(), which drops its line while fd_ is
// negative.
RotatingLog::RotatingLog(std::string path, uint64_t max_bytes, unsigned max_rotated)
    : path_(std::move(path)), max_bytes_(max_bytes), max_rotated_(max_rotated)
{
    size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The last dot splits the name and stays with ext_: "app.log" gives "app" and ".log".
    size_t dot = name.rfind('.');
    base_ = dot == std::string::npos ? name : name.substr(0, dot);
    ext_ = dot == std::string::npos ? "" : name.substr(dot);
}

RotatingLog::~RotatingLog()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RotatingLog::open()
{
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return false;
    struct stat st;
    // Lines are appended, so what an existing file already holds counts towards the limit.
    size_ = fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

std::string RotatingLog::rotated_name() const
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    char ms[24];
    snprintf(ms, sizeof ms, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
    return dir_ + "/" + base_ + "-" + stamp + ms + ext_;
}

void RotatingLog::prune() const
{
    // The stamp sorts by time, so the names sort oldest first.
    std::vector<std::string> rotated;
    std::string prefix = base_ + "-";
    if (DIR *d = opendir(dir_.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The strict length test leaves at least one character between prefix and extension,
            // so the two cannot overlap. The live file lacks the "-" and never matches.
            if (n.size() > prefix.size() + ext_.size() && n.compare(0, prefix.size(), prefix) == 0 &&
                n.compare(n.size() - ext_.size(), ext_.size(), ext_) == 0)
                rotated.push_back(n);
        }
        closedir(d);
    }
    std::sort(rotated.begin(), rotated.end());
    while (rotated.size() > max_rotated_) {
        unlink((dir_ + "/" + rotated.front()).c_str());
        rotated.erase(rotated.begin());
    }
}

// Runs with lock_ already held by write(); taking it again here would deadlock, as std::mutex is
// not recursive.
void RotatingLog::rotate()
{
    std::string target = rotated_name();
    // Two rotations within one millisecond must not share a name.
    for (int i = 0; i < 50 && access(target.c_str(), F_OK) == 0; ++i) {
        usleep(1000);
        target = rotated_name();
    }
    close(fd_);
    fd_ = -1;
    rename(path_.c_str(), target.c_str());
    open();
    prune();
}

void RotatingLog::write(const char *source_file, int source_line, const std::string &message)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    const char *slash = strrchr(source_file, '/');
    std::string line = std::string(stamp) + " " + (slash ? slash + 1 : source_file) + ":" +
                       std::to_string(source_line) + ": " + message + "\n";
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0)
        return;
    // With a limit of 2048 and 2000 bytes written, a 48-byte line still fits and a 49-byte one
    // rotates. An empty file is never rotated, so a line longer than the limit goes in whole.
    if (size_ > 0 && size_ + line.size() > max_bytes_)
        rotate();
    // Checked again because the reopening inside rotate() can fail.
    if (fd_ < 0)
        return;
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0)
        size_ += static_cast<uint64_t>(n);
}

}  // namespace qzm5
