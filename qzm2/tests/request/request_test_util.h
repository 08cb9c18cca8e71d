// A request child without the network: the model of a configuration file
// parsed into ordinary memory, a private install root with a password file,
// a lock record and a mailbox pipe, and helpers that serve one message and
// return the reply as the client would read it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"
#include "request.h"
#include "request_config_update.h"
#include "shared_segment.h"

namespace request_test {

constexpr unsigned long salt = 0x0badcafe;
inline const char *const user = "admin";
inline const char *const password = "s3cret pass";

inline std::string hex(const unsigned char *bytes, size_t n, bool upper = true)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, upper ? "%02X" : "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// The request digest computed with an independent SHA-1 (libcrypto).
inline std::string digest_of(const std::string &line, const std::string &who = user,
                             const std::string &pw = password, unsigned long s = salt)
{
    unsigned char pw_digest[20];
    SHA1(reinterpret_cast<const unsigned char *>(pw.data()), pw.size(), pw_digest);
    std::string data;
    for (int shift = 24; shift >= 0; shift -= 8)
        data += static_cast<char>((s >> shift) & 0xff);
    data += line + who + std::string(reinterpret_cast<char *>(pw_digest), 20);
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    return hex(d, 20);
}

// The message of an authenticated request: line, authentication line, data.
inline std::string authed(const std::string &line, const std::string &data = "")
{
    return line + "\n" + user + " " + digest_of(line) + "\n" + data;
}

// This machine's host name as the daemon takes it (lower case, up to the
// first dot), and a configuration file that names it: one that the
// configuration checks of a commit and a restart accept here.
inline std::string this_host()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string host(name);
    host = host.substr(0, host.find('.'));
    for (char &c : host)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return host;
}

inline std::string config_for_this_host(const std::string &cluster)
{
    return "CLUSTER_NAME " + cluster + "\nPOLL_TIME 2\nMACHINE " + this_host() + " 10.0.0.1\n  NET peer\n" +
           "MACHINE peer 10.0.0.2\n  NET " + this_host() + "\n";
}

// Whether config_for_this_host passes the checks here: a host name that the
// configuration grammar cannot spell (one that begins with a digit, as some
// container names do) names no MACHINE, and no daemon could run here.
inline bool host_can_be_named()
{
    static int known = -1;
    if (known < 0) {
        char path[] = "/tmp/qzm2-host-name-XXXXXX";
        int fd = mkstemp(path);
        std::string text = config_for_this_host("probe"), reason;
        known = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                check_config_for_this_host(path, &reason) == 0;
        if (fd >= 0)
            close(fd);
        unlink(path);
    }
    return known == 1;
}

#define SKIP_UNLESS_HOST_CAN_BE_NAMED()                                                                   \
    do {                                                                                                  \
        if (!host_can_be_named())                                                                         \
            GTEST_SKIP() << "this host's name (" << this_host() << ") cannot name a MACHINE section";     \
    } while (0)

class RequestFixture : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qzm2-request-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        mkdir((root + "/etc").c_str(), 0755);
        request_install_root = root;
        write_file("etc/config", config_text());
        // The password file of this host's cipher key.
        uint32_t words[5];
        hash_password(words, password, static_cast<int>(strlen(password)));
        setup_blowfish(0);
        char text[40];
        digest_to_ascii(text, words, 5);
        write_file("etc/passwd", std::string(user) + ":" + text + "\n");

        config.hostname = "node1";
        config.product = "QZM-5";
        testing::internal::CaptureStderr();
        int result = get_config_info((root + "/etc/config").c_str(), 0, nullptr);
        std::string messages = testing::internal::GetCapturedStderr();
        ASSERT_EQ(result, 0) << messages;
        config.machinename = "node1";
        config.real_hostname = "NODE1";
        config.sequence_num = 100;
        memset(&lock_record, 0, sizeof lock_record);
        config.shared_config_update_key = &lock_record;
        action_word_clear();
        memset(config.aux_strings, 0, sizeof config.aux_strings);
        ASSERT_EQ(pipe(mailbox), 0);
        fcntl(mailbox[0], F_SETFL, O_NONBLOCK);
        request_user = "[unknown]";
        config_check_program = QZMMON_PROGRAM;
    }

    void TearDown() override
    {
        close(mailbox[0]);
        close(mailbox[1]);
        config.shared_config_update_key = nullptr;
        config_release_model();
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root;
        request_install_root = "/opt/VNQ/QZM-5";
    }

    virtual std::string config_text();

    // bin/reconfigure, which a restart needs, as an executable file.
    void make_restart_program()
    {
        mkdir((root + "/bin").c_str(), 0755);
        write_file("bin/reconfigure", "#!/bin/sh\n");
        chmod((root + "/bin/reconfigure").c_str(), 0755);
    }

    void write_file(const std::string &relative, const std::string &text)
    {
        FILE *f = fopen((root + "/" + relative).c_str(), "w");
        ASSERT_NE(f, nullptr) << relative;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    std::string read_file(const std::string &relative)
    {
        FILE *f = fopen((root + "/" + relative).c_str(), "r");
        if (!f)
            return "<missing>";
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
            text.append(chunk, n);
        fclose(f);
        return text;
    }

    bool exists(const std::string &relative)
    {
        struct stat st;
        return lstat((root + "/" + relative).c_str(), &st) == 0;
    }

    // Serves one message; "<dropped>" when the daemon would not answer.
    // `sock` is the connection for handlers that stream or read more.
    std::string serve(const std::string &message, int sock = -1)
    {
        static char buffer[request_buffer_size];
        memset(buffer, 0x5a, sizeof buffer);
        memcpy(buffer, message.data(), message.size());
        int len = serve_request_message(sock, buffer, buffer + sizeof buffer, static_cast<int>(message.size()), salt,
                                        mailbox[1]);
        if (len < 0)
            return "<dropped>";
        return std::string(buffer, static_cast<size_t>(len));
    }

    std::string mailbox_text()
    {
        char text[1024];
        ssize_t n = read(mailbox[0], text, sizeof text);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    }

    st_instance *local(int service) { return config.service[service]->local_instance; }

    std::string root;
    shared_config_update_key_info lock_record;
    int mailbox[2] = {-1, -1};
};

}  // namespace request_test
