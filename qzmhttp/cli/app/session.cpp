// The login state: the base URL and the session cookie, each in a small
// file of the user's home directory, and the login and logout commands
// that write and remove them.
//
// The home directory comes from the account database for the real user id,
// never from $HOME: a program run through sudo or su must not write root's
// session into another account's files, nor read someone else's.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "vnqli.h"

namespace vnqli {

namespace {

const char kUrlFile[] = ".vnqliurl";
const char kCookieFile[] = ".vnqlicookie";
// Used while no base URL is stored, and offered at the login prompt. The
// stored default names the address, the offered one the host name.
const char kDefaultBaseUrl[] = "https://127.0.0.1:4330/";
const char kDefaultLoginUrl[] = "https://localhost:4330";

bool read_file(const std::string &path, std::string *content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        content->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

std::string one_line(const std::string &text)
{
    std::string out = trim(text);
    for (char &c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

}  // namespace

std::string home_directory()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw;
    struct passwd *found = nullptr;
    uid_t uid = getuid();
    int rc;
    while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        stop("user: lookup userid " + std::to_string(uid) + ": " + std::strerror(rc));
    if (!found)
        stop("user: unknown userid " + std::to_string(uid));
    return pw.pw_dir;
}

std::string base_url()
{
    std::string content;
    if (!read_file(home_directory() + "/" + kUrlFile, &content))
        return kDefaultBaseUrl;
    return parse_url_file(content);
}

bool stored_cookie(std::string *name, std::string *value)
{
    std::string content;
    if (!read_file(home_directory() + "/" + kCookieFile, &content))
        return false;
    return parse_cookie_file(content, name, value);
}

std::string write_state_file(const std::string &name, const std::string &content)
{
    std::string path = home_directory() + "/" + name;
    std::string tmp = path + ".XXXXXX";
    // A fresh file with mode 0600 renamed over the old one: a session
    // never shows through a wider mode an older file may have had, and a
    // crash leaves either the old file or the new one.
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return "open " + path + ": " + std::strerror(errno);
    size_t done = 0;
    int err = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(tmp.c_str());
        return "write " + path + ": " + std::strerror(err);
    }
    return "";
}

void login(const Context &)
{
    prompt(std::string("Enter URL [") + kDefaultLoginUrl + " if empty]: ");
    std::string url;
    read_line(&url);
    for (const char *suffix : {"\r\n", "\n", "/"}) {
        size_t n = std::strlen(suffix);
        if (url.size() >= n && url.compare(url.size() - n, n, suffix) == 0)
            url.erase(url.size() - n);
    }
    if (url.size() < 4 || url.compare(0, 4, "http") != 0)
        url = kDefaultLoginUrl;
    std::string error = write_state_file(kUrlFile, url + "/");
    if (!error.empty())
        stop(error);

    std::string username;
    if (!read_secret("Enter Username: ", &username))
        std::cout << "\nUsername typed: " << username << "\n";
    std::cout << "\n";
    std::string password;
    read_secret("Enter Password: ", &password);
    std::cout << "\n";
    std::cout.flush();

    Request r;
    r.method = "POST";
    r.url = base_url() + "login";
    r.has_body = true;
    r.body = request_body(body_of({{"username", username}, {"password", password}}));
    r.send_cookie = false;
    r.timeout_seconds = 30;
    Result res = perform(r);
    if (!res.ok)
        stop(res.error);
    if (res.body.compare(0, 2, "40") == 0)
        stop("Login refused: " + one_line(res.body));
    std::string name, value;
    if (res.set_cookie.empty() || !parse_set_cookie(res.set_cookie, &name, &value))
        stop("Login failed: the server set no session cookie");
    error = write_state_file(kCookieFile, name + "####" + value);
    if (!error.empty())
        stop(error);
}

void logout(const Context &)
{
    std::string home = home_directory();
    int cookie = unlink((home + "/" + kCookieFile).c_str());
    unlink((home + "/" + kUrlFile).c_str());
    if (cookie != 0)
        stop("No active sessions found. Already logged out.");
}

}  // namespace vnqli
