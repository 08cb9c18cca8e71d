// Fuzz target: arbitrary request messages through the size limit, the lock
// gate, the authentication check and every handler, on a small model, with
// no network. The message sits at the start of the request buffer; every
// byte after its terminating NUL is a filler without NUL or newline, and the
// buffer ends at an inaccessible page, so a scan that runs past the message
// runs into the guard instead of stopping by luck.
#include <fcntl.h>
#include <netdb.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/hosts.h"
#include "qzmlib/passwd_file.h"
#include "qzmlib/sha1.h"
#include "request.h"
#include "request_config_update.h"
#include "shared_segment.h"

namespace {

const char model_text[] =
    "CLUSTER_NAME fuzz\n"
    "POLL_TIME 2\n"
    "UI_HINT a = b\n"
    "MACHINE node1 10.0.0.1\n"
    "  NET node2 10.0.0.2 VIA 10.0.0.254:1196\n"
    "  DISC node2 /dev/sdb:24,/dev/sdc:32\n"
    "  SERIAL node2 /dev/ttyS0\n"
    "MACHINE node2 10.0.0.2\n"
    "  NET node1\n"
    "SERVICE web 10.0.0.5 24 \"Web\"\n"
    "  IPDEVICE eth0\n"
    "  SETENV A \"b\"\n"
    "  SERVER node1\n"
    "    EXTRA_IPDEVICE eth1\n"
    "    IPDEV_ADDRESS 10.1.0.5 / 16\n"
    "    RUN_MONITOR node2 OR TRUE\n"
    "  SERVER node2\n";

struct hostent *numeric_only(const char *text, int)
{
    const char *end = gethost_numeric(text, nullptr);
    if (end == nullptr || *end != '\0')
        return nullptr;
    return do_gethost(text, 0);
}

char *buffer;  // request_buffer_size bytes, followed by a guard page
shared_config_update_key_info lock_record;
int mailbox = -1;
unsigned char password_bytes[20];
constexpr unsigned long fuzz_salt = 0x12345678ul;

// An input that begins with the byte 0x01 gets a correct authentication
// line after its first line, so the authenticated handlers are reached.
size_t with_authentication(const uint8_t *data, size_t size, char *out)
{
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(data, '\n', size));
    size_t line = nl ? static_cast<size_t>(nl - data) : size;
    SHS_STREAM s;
    shs_stream_init(&s);
    unsigned char salt[4] = {0x12, 0x34, 0x56, 0x78};
    shs_stream_update(&s, salt, 4);
    shs_stream_update(&s, data, static_cast<int>(line));
    shs_stream_update(&s, "admin", 5);
    shs_stream_update(&s, password_bytes, 20);
    shs_stream_final(&s);
    unsigned char digest[20];
    shs_stream_get_digest(&s, digest);
    std::string auth = "\nadmin ";
    char two[3];
    for (unsigned char b : digest) {
        snprintf(two, sizeof two, "%02x", b);
        auth += two;
    }
    auth += "\n";
    size_t n = 0;
    memcpy(out, data, line);
    n += line;
    memcpy(out + n, auth.data(), auth.size());
    n += auth.size();
    size_t rest = nl ? size - line - 1 : 0;
    if (n + rest > request_receive_limit)
        rest = request_receive_limit - n;
    memcpy(out + n, data + line + 1, rest);
    return n + rest;
}
std::string root;

void write_file(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        fputs(text, f);
        fclose(f);
    }
}

}  // namespace

// The model is built once and lives until exit; the local instance records
// sit in the status pool, which the leak checker does not scan, so what they
// point to looks unreferenced at exit.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:get_config_info\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/qzm2-request-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    root = dir;
    atexit([] {
        std::string command = "rm -rf '" + root + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", root.c_str());
    });
    mkdir((root + "/etc").c_str(), 0755);
    write_file(root + "/etc/config", model_text);
    uint32_t words[5];
    hash_password(words, "pw", 2);
    setup_blowfish(0);
    char text[40];
    digest_to_ascii(text, words, 5);
    write_file(root + "/etc/passwd", (std::string("admin:") + text + "\n").c_str());
    copy_and_maybe_swap(password_bytes, words, 5);
    request_install_root = root;
    config_gethost = numeric_only;
    config.hostname = "node1";
    config.machinename = "node1";
    config.default_udp_port = 1195;
    int quiet = open("/dev/null", O_WRONLY);
    int saved = dup(STDERR_FILENO);
    dup2(quiet, STDERR_FILENO);
    int errors = get_config_info((root + "/etc/config").c_str(), 0, nullptr);
    dup2(saved, STDERR_FILENO);
    if (errors != 0)
        abort();
    config.shared_config_update_key = &lock_record;
    mailbox = quiet;
    long page = sysconf(_SC_PAGESIZE);
    size_t pages = (request_buffer_size + page - 1) / page;
    char *area = static_cast<char *>(mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED)
        abort();
    mprotect(area + pages * page, page, PROT_NONE);
    buffer = area + pages * page - request_buffer_size;
    Debugbool = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > request_receive_limit - 60)
        size = request_receive_limit - 60;
    if (size > 0 && data[0] == 0x01)
        size = with_authentication(data + 1, size - 1, buffer);
    else
        memcpy(buffer, data, size);
    memset(buffer + size, 0x5a, request_buffer_size - size);
    // Every run starts from the same daemon state.
    action_word_clear();
    ll_unlock();
    message_queue_purge(-1);  // user messages of earlier runs (M logs one)
    for (st_instance *inst : config.machine->instances)
        inst->request = no_request;
    // Files the @L requests move about.
    write_file(root + "/etc/config", model_text);
    int quiet = open("/dev/null", O_WRONLY);
    int saved = dup(STDERR_FILENO);
    dup2(quiet, STDERR_FILENO);
    serve_request_message(-1, buffer, buffer + request_buffer_size, static_cast<int>(size), fuzz_salt, mailbox);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(quiet);
    return 0;
}
