// Fuzz target: the configuration parser and the checks on arbitrary bytes.
// The name service is kept out (only dotted quads resolve), and the parser's
// messages go to /dev/null while sanitizer reports keep the real stderr.
#include <fcntl.h>
#include <netdb.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config.h"
#include "config_read.h"
#include "qzmlib/hosts.h"

// Undefined behaviour ends the run like a crash, so the bounded run fails.
extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

static int input_fd = -1;
static int quiet_fd = -1;
static int real_stderr = -1;
static char input_path[64];

static struct hostent *numeric_only(const char *text, int)
{
    const char *end = gethost_numeric(text, nullptr);
    if (end == nullptr || *end != '\0')
        return nullptr;
    return do_gethost(text, 0);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_fd = memfd_create("qzm2-config-fuzz", 0);
    snprintf(input_path, sizeof input_path, "/proc/self/fd/%d", input_fd);
    quiet_fd = open("/dev/null", O_WRONLY);
    real_stderr = dup(STDERR_FILENO);
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(real_stderr)));
    config_gethost = numeric_only;
    config.hostname = "node1";
    config.default_udp_port = 1195;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    fflush(stderr);
    dup2(quiet_fd, STDERR_FILENO);
    get_config_info(input_path, 0, nullptr);
    // The model lives until the next parse, its local instances in the
    // status pool, which the leak check does not scan: ended here, what is
    // left of an input is a real leak.
    config_release_model();
    fflush(stderr);
    dup2(real_stderr, STDERR_FILENO);
    return 0;
}
