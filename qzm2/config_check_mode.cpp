// `qzmmon -c`, and the same check of a text for the writers of
// configuration files.
#include "config_check_mode.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "config_grammar.hpp"
#include "config_parse_internal.h"
#include "config_read.h"
#include "daemon_log.h"

int config_check_mode(const char *file)
{
    if (config.hostname.empty()) {
        // Start-up fills the host name first; a caller that did not still
        // gets the local machine recognised.
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) == 0) {
            for (char *p = name; *p != '\0'; p++) {
                if (*p == '.') {
                    *p = '\0';
                    break;
                }
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            config.hostname = name;
            config.real_hostname = name;
        }
    }
    int result = get_config_info(file, 0, nullptr);
    return result != 0 ? 1 : 0;
}

namespace {

const char stand_in_address[] = "192.0.2.1";

// Whether a name resolves is a question for the machine that will run the
// daemon, not for the one that writes the file: every name stands for one
// ordinary address here (from the documentation range, never loopback).
struct hostent *any_name(const char *text, int)
{
    // Digits and dots are an address whatever the machine: one that is no
    // address ("10.0.0.300") fails everywhere.
    in_addr numeric;
    if (strspn(text, "0123456789.") == strlen(text) && inet_pton(AF_INET, text, &numeric) != 1)
        return nullptr;
    static in_addr address;
    static char *addresses[2];
    static char *aliases[1];
    static struct hostent entry;
    inet_pton(AF_INET, stand_in_address, &address);
    addresses[0] = reinterpret_cast<char *>(&address);
    addresses[1] = nullptr;
    aliases[0] = nullptr;
    entry.h_name = const_cast<char *>("checked");
    entry.h_aliases = aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = addresses;
    return &entry;
}

// Reads what the descriptor received, from its start.
std::string read_all(int fd)
{
    std::string text;
    char block[8192];
    off_t offset = 0;
    ssize_t count;
    while ((count = pread(fd, block, sizeof block, offset)) > 0) {
        text.append(block, static_cast<size_t>(count));
        offset += count;
    }
    return text;
}

// The messages without the daemon's "[pid Mon dd hh:mm:ss] " lead, and
// without the lines that only report a clean parse or the stand-in address.
std::string plain_messages(const std::string &captured)
{
    std::string out;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos)
            end = captured.size();
        std::string line = captured.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find("] ");
            if (close != std::string::npos)
                line.erase(0, close + 2);
        }
        static const std::string stand_in = std::string(" using IPv4 address ") + stand_in_address;
        if (line.empty() || line.compare(0, 30, "Configuration file parsed OK, ") == 0 ||
            (line.compare(0, 8, "Machine ") == 0 && line.size() > stand_in.size() &&
             line.compare(line.size() - stand_in.size(), stand_in.size(), stand_in) == 0))
            continue;
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

int config_check_text(const std::string &text, const char *name, std::string *messages)
{
    int input = memfd_create("qzm-config-check", MFD_CLOEXEC);
    int output = memfd_create("qzm-config-check-messages", MFD_CLOEXEC);
    if (input < 0 || output < 0) {
        if (input >= 0)
            close(input);
        if (output >= 0)
            close(output);
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t count = write(input, text.data() + done, text.size() - done);
        if (count <= 0) {
            close(input);
            close(output);
            return -1;
        }
        done += static_cast<size_t>(count);
    }
    FILE *stream = fdopen(input, "r");
    if (stream == nullptr) {
        close(input);
        close(output);
        return -1;
    }
    rewind(stream);

    // The parser and its checks write their messages to standard error;
    // they are caught here, for the caller to show with the lines they name.
    fflush(stderr);
    int saved_stderr = dup(STDERR_FILENO);
    if (saved_stderr < 0 || dup2(output, STDERR_FILENO) < 0) {
        if (saved_stderr >= 0)
            close(saved_stderr);
        fclose(stream);
        close(output);
        return -1;
    }
    std::string saved_hostname = config.hostname, saved_real = config.real_hostname;
    std::string saved_machinename = config.machinename;
    auto saved_gethost = config_gethost;
    auto saved_setup = config_tagged_interface_setup;
    config.hostname.clear();
    config.real_hostname.clear();
    config_gethost = any_name;
    config_tagged_interface_setup = nullptr;
    config_check_local_files = false;

    // Nor does a check leave lines in the system log ("Machine ... using
    // IPv4 address" of the stand-in address would mislead).
    int saved_logmask = setlogmask(LOG_MASK(LOG_EMERG));

    config.sequence_num = 0;
    int result = read_config_stream(stream, name, 0, nullptr);
    if (result == 0)
        result = check_config_info() + process_config_file_info();
    config_release_model();

    setlogmask(saved_logmask);
    config_check_local_files = true;
    config_gethost = saved_gethost;
    config_tagged_interface_setup = saved_setup;
    config.hostname = saved_hostname;
    config.real_hostname = saved_real;
    config.machinename = saved_machinename;
    fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    fclose(stream);
    if (messages != nullptr)
        *messages = plain_messages(read_all(output));
    close(output);
    return result;
}

bool config_integer_word(const std::string &word, long long *value)
{
    if (word.empty() || word.find('\n') != std::string::npos)
        return false;
    FILE *stream = fmemopen(const_cast<char *>(word.data()), word.size(), "r");
    if (stream == nullptr)
        return false;
    int saved_line = line_number;
    config_scan_begin(stream);
    int kind = config_yylex();
    long long number = config_yylval.number;
    int next = kind == S_INT ? config_yylex() : -1;
    config_scan_end();
    line_number = saved_line;
    fclose(stream);
    if (kind != S_INT || next != 0)
        return false;
    *value = number;
    return true;
}
