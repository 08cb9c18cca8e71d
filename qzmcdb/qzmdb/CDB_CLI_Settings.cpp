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

#include <filesystem>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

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

// `path` made absolute so that it names, from any folder, the file this run
// opens. The kernel takes "<link>/.." as the parent of the link's target,
// which a lexical "a/link/.." -> "a" is not: the part up to the last ".."
// is resolved as the kernel resolves it, the rest kept as written (a link
// there still names whatever it names when a later run opens it).
std::string absolute_as_opened(const std::string &path, std::error_code &ec)
{
    namespace fs = std::filesystem;
    fs::path whole = fs::absolute(path, ec);
    if (ec)
        return "";
    std::vector<fs::path> parts(whole.begin(), whole.end());
    size_t after = 0;  // the parts after the last ".."
    for (size_t i = 0; i < parts.size(); i++)
        if (parts[i] == "..")
            after = i + 1;
    fs::path head, tail;
    for (size_t i = 0; i < parts.size(); i++)
        (i < after ? head : tail) /= parts[i];
    if (after > 0) {
        head = fs::weakly_canonical(head, ec);
        if (ec)
            return "";
    }
    return (head / tail).lexically_normal().string();
}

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
    // The settings serve runs from any folder: a path relative to this
    // one would name another (new, empty) database from the next folder.
    std::error_code ec;
    std::string stored = absolute_as_opened(dbPathStr, ec);
    if (ec || stored.empty()) {
        errno = ec ? ec.value() : ENOENT;
        return write_failed("cannot make the database path absolute: ", CDB_FILE_OPEN);
    }
    // The file is read a line at a time and each line split at its blanks:
    // a blank would cut the path there (and a later run from any folder
    // would make a new database of the first part), a line break would end
    // the line and start a setting of its own. Refused, the file stays as
    // it was.
    if (stored.find_first_of(" \n") != std::string::npos) {
        log_error("CDB_CLI::write_settings_file()",
                  "The database path '" + stored + "' cannot be saved in the settings file: it holds a blank or a "
                  "line break");
        return CDB_INVALIDCHAR;
    }
    // As an ordinary create would leave it: the file holds no secret.
    bool made = false;
    int err = replace_file_text(path, "DATABASE_PATH " + stored + "\n", 0666, &made);
    if (err == 0)
        return CDB_OK;
    errno = err;
    int rc = made ? write_failed("file did not close successfully ", CDB_FILE_CLOSE)
                  : write_failed("failed to open file for writing: ", CDB_FILE_OPEN);
    return rc;
}

}  // namespace qzmcdb
