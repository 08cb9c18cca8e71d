// A size-rotated log file: when the next line would take the file past its
// limit, the file is renamed with the UTC time of the rotation and a new one
// begins; only the newest rotated files are kept.
#ifndef QZMHTTP_ROTATING_LOG_H
#define QZMHTTP_ROTATING_LOG_H

#include <cstdint>
#include <mutex>
#include <string>

namespace qzm5 {

class RotatingLog {
  public:
    // path: the live file ("<dir>/<base>.<ext>"); rotated files are named
    // "<base>-YYYY-MM-DDTHH-MM-SS.mmm.<ext>" beside it.
    RotatingLog(std::string path, uint64_t max_bytes, unsigned max_rotated);
    ~RotatingLog();
    // Opens (creating 0644) for appending. False with errno on failure.
    bool open();
    // One line "YYYY/MM/DD HH:MM:SS <source>:<line>: <message>\n" (local time).
    void write(const char *source_file, int source_line, const std::string &message);

  private:
    void rotate();
    std::string rotated_name() const;
    void prune() const;

    std::string path_, dir_, base_, ext_;
    uint64_t max_bytes_;
    unsigned max_rotated_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::mutex lock_;
};

}  // namespace qzm5

#endif
