// The settings file of the command line: "DATABASE_PATH <path>" names the
// database a run uses when no -t is given.
//
// The file is rewritten whole by -W, through a temporary file in the same
// directory and a rename: a reader (every other qzmcdb run, the back end)
// sees the old line or the new one, never an empty or half-written file.
#include "qzmdb/CDB_CLI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Utils.h"
#include "cdb_log.h"

namespace qzmcdb {

int CDB_CLI::read_settings_file(std::string path)
{
    const std::string trace = "CDB_CLI::read_settings_file()";
    std::ifstream in(path);
    if (!in.is_open()) {
        log_error(trace, "cannot open file " + path);
        return CDB_FILE_OPEN;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.find_first_not_of(' ') == std::string::npos)
            continue;
        std::vector<std::string> words = tokenizer(line, ' ');
        if (words.size() == 1) {
            log_error(trace, "[" + path + "] " + words[0] + " defined with no value");
            continue;
        }
        if (words[0] == "DATABASE_TYPE")
            log_verbose(CDB_VERBOSE_LOW, "DATABASE_TYPE is a deprecated setting");
        else if (words[0] == "DATABASE_PATH")
            dbPathStr = words[1];
    }
    return CDB_OK;
}

namespace {

int write_failed(const std::string &message, int code)
{
    int err = errno;
    log_verbose(CDB_VERBOSE_LOW, "FAILED");
    log_error("CDB_CLI::write_settings_file()", message + std::strerror(err));
    return code;
}

}  // namespace

int CDB_CLI::write_settings_file(std::string path)
{
    if (!dbPathFlag) {
        log_error("CDB_CLI::write_settings_file()", "-t flag not specified");
        return CDB_CLI_NODBPATH;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return write_failed("failed to open file for writing: ", CDB_FILE_OPEN);
    }
    std::string dir = ".";
    std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string tmp = dir + "/.cluster_db.cfg.XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return write_failed("failed to open file for writing: ", CDB_FILE_OPEN);
    // As an ordinary create would leave it: the file holds no secret.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::string text = "DATABASE_PATH " + dbPathStr + "\n";
    int err = 0;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        err = errno != 0 ? errno : EIO;
    else if (::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err == 0)
        return CDB_OK;
    ::unlink(tmp.c_str());
    errno = err;
    int rc = write_failed("file did not close successfully ", CDB_FILE_CLOSE);
    return rc;
}

}  // namespace qzmcdb
