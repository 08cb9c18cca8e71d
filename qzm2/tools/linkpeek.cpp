// linkpeek: watches the flags of the named interfaces once a second and
// prints each change, for operators chasing a flapping link.
#include "platform_netif.h"
#include "qzmlib/find_basename.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Polls the flags of each interface named on the command line and reports the ones that differ
// from the last round. main keeps one record per argument, with the name pointing into argv,
// queries all of them through one datagram socket and hands a changed record to print_change. The
// loop has no normal end: a failed query ends the run with 1.
struct watched {
    const char *name;
    uint64_t flags;
};

void print_change(const watched &w)
{
    char stamp[16];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    printf("%s %8s: 0x%" PRIx64 "%s%s%s%s%s\n", stamp, w.name, w.flags, (w.flags & IFF_UP) ? " up" : "",
           (w.flags & IFF_RUNNING) ? " running" : "", (w.flags & IFF_FAILED) ? " failed" : "",
           (w.flags & IFF_INACTIVE) ? " inactive" : "", (w.flags & IFF_OFFLINE) ? " offline" : "");
    // Needed when stdout is a pipe or a file, where the line would otherwise wait in the stdio
    // buffer.
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *program = find_basename(argv[0]);
    if (argc < 2) {
        printf("Usage: %s <network_interface>...\n", program);
        printf(" Checks interface flags every second and prints any changes.\n");
        printf(" Runs indefinately - use kill to terminate.\n");
        return 1;
    }
    int count = argc - 1;
    // calloc leaves the flags at 0, so the first round prints each interface whose flags are not
    // 0, as a starting state.
    watched *table = static_cast<watched *>(calloc(static_cast<size_t>(count), sizeof(watched)));
    if (table == nullptr) {
        fprintf(stderr, "calloc: %s\n", strerror(errno));
        return 1;
    }
    for (int i = 0; i < count; ++i)
        table[i].name = argv[i + 1];
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        fprintf(stderr, "socket(AF_INET, SOCK_DGRAM, 0): %s\n", strerror(errno));
        return 1;
    }
    for (;;) {
        for (int i = 0; i < count; ++i) {
            struct lifreq request;
            memset(&request, 0, sizeof request);
            snprintf(request.lifr_name, sizeof request.lifr_name, "%s", table[i].name);
            if (lif_ioctl(sock, SIOCGLIFFLAGS, &request) < 0) {
                fprintf(stderr, "%s: %s\n", table[i].name, strerror(errno));
                return 1;
            }
            if (request.lifr_flags != table[i].flags) {
                // Stored before printing, because print_change reads the flags from the record.
                table[i].flags = request.lifr_flags;
                print_change(table[i]);
            }
        }
        sleep(1);
    }
}
