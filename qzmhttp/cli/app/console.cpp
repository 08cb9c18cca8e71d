// What vnqli says and asks at the terminal: the dated stop line, prompts,
// lines and secrets read from standard input, the confirmation question,
// and the printed reply.
//
// Standard input is read one byte at a time: a password read and a line
// read may follow each other on the same descriptor, and nothing typed
// ahead may vanish into a buffer the other one does not see.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "vnqli.h"

namespace vnqli {

void warn(const std::string &message)
{
    std::cout.flush();
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::cerr << stamp << " " << message << std::endl;
}

void stop(const std::string &message)
{
    warn(message);
    std::exit(1);
}

void stop_with_help(const Context &c, const std::string &message)
{
    c.show_help();
    stop(message);
}

void require(const Context &c, bool condition, const std::string &message)
{
    if (!condition)
        stop_with_help(c, message);
}

void confirm_unless_yes(const Context &c, const std::string &question)
{
    if (!c.on("yestoall"))
        ask_for_confirmation(question);
}

void prompt(const std::string &text)
{
    std::cout << text;
    std::cout.flush();
}

namespace {

// Reads up to and including a line feed. Returns 1 with a line feed, 0 at
// end of input, -1 on an error (errno kept); *line holds what was read.
int read_raw_line(std::string *line)
{
    line->clear();
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        line->push_back(c);
        if (c == '\n')
            return 1;
    }
}

}  // namespace

bool read_line(std::string *line)
{
    int r = read_raw_line(line);
    return r == 1 || !line->empty();
}

std::string trim(const std::string &s)
{
    static const char space[] = " \t\n\r\v\f";
    size_t b = s.find_first_not_of(space);
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

bool read_secret(const std::string &question, std::string *line)
{
    line->clear();
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        prompt(question);
        return false;
    }
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    // Echo goes off before the question shows, so nothing typed in answer
    // to it can appear; what was typed ahead is kept.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        prompt(question);
        return false;
    }
    prompt(question);
    int r = read_raw_line(line);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (!line->empty() && line->back() == '\n')
        line->pop_back();
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return r == 1 || (r == 0 && !line->empty());
}

void ask_for_confirmation(const std::string &question)
{
    for (;;) {
        prompt(question + " [y/n]: ");
        std::string line;
        int r = read_raw_line(&line);
        if (r < 0)
            stop(std::strerror(errno));
        if (r == 0)
            stop("EOF");
        std::string answer = trim(line);
        for (char &ch : answer)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (answer == "y" || answer == "yes")
            return;
        if (answer == "n" || answer == "no")
            stop("User cancelled the operation");
    }
}

void print_decoded(const GenericInterfaceResponse &r)
{
    std::cout << render_interface_response(r) << "\n";
    std::cout.flush();
    // A reply that reports an error is a failed command for whoever checks
    // the exit status, even though it is printed like any other.
    if (r.Error)
        std::exit(1);
}

void print_reply(const std::string &bytes)
{
    GenericInterfaceResponse r;
    std::string error;
    if (!decode_interface_response(bytes, &r, &error))
        stop(error);
    print_decoded(r);
}

std::vector<std::string> split(const std::string &s, const std::string &sep)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

json body_of(std::initializer_list<std::pair<const char *, std::string>> members)
{
    json body = json::object();
    for (const auto &m : members)
        body[m.first] = m.second;
    return body;
}

}  // namespace vnqli
