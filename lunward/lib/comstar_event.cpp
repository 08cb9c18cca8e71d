// The COMSTAR sync event: a one-line JSON payload, queued as a type-8
// entry, then the queue processor woken.  The entry is complete (renamed
// into place) before the signal goes out.
#include "lunward/lib/comstar_event.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/fixed_paths.h"
#include "qzmlib/process.h"

int QZEventMan_create_comstar_sync_event(const char *object_type, const char *originating_host,
                                         const char *caller, boolean_t send)
{
    bool origin_set = originating_host != nullptr && originating_host[0] != '\0';
    QZEventMan_writelog(0,
                        "%s QZEventMan_create_comstar_sync_event(): creating event - object type = [%s], "
                        "originating host = [%s], caller = [%s], send event = [%s]\n",
                        "[EvINF]", object_type, origin_set ? originating_host : "*unset; sync to all nodes*",
                        caller, send == B_TRUE ? "yes" : "no");
    if (!send)
        return 1;
    if (origin_set) {
        char host[256];
        if (gethostname(host, sizeof host) != 0)
            strcpy(host, "localhost");
        host[sizeof host - 1] = '\0';
        if (strcasecmp(host, originating_host) == 0) {
            QZEventMan_writelog(0, "%s QZEventMan_create_comstar_sync_event(): event is from originating host - no further action\n",
                                "[EvINF]");
            return 1;
        }
    }
    std::string tmp_dir = lunward_path("/tmp");
    std::string payload = tmp_dir + "/EVT-XXXXXX";
    int fd = mkostemp(payload.data(), O_CLOEXEC);
    if (fd < 0) {
        QZEventMan_writelog(0, "%s unable to create JSON COMSTAR payload file in %s: %s\n", "[EvINF]", "/tmp",
                            strerror(errno));
        return 0;
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        QZEventMan_writelog(0, "%s unable to open wrapper file %s: %s\n", "[EvINF]", payload.c_str(), strerror(errno));
        close(fd);
        unlink(payload.c_str());
        return 0;
    }
    long host_id = gethostid();
    fprintf(f, "{\"UUID\": \"%lx\", \"type\": 3, \"worker\": \"qzEventMan\", \"name\": \"%s\", \"args\": {\"objectType\": \"%s\"}}",
            static_cast<unsigned long>(static_cast<uint32_t>(host_id)), "PGW_comstar_sync", object_type);
    bool written = fclose(f) == 0;
    if (!written) {
        QZEventMan_writelog(0, "%s unable to open wrapper file %s: %s\n", "[EvINF]", payload.c_str(), strerror(errno));
        unlink(payload.c_str());
        return 0;
    }
    char *queued = QZEventMan_queue_file_arg(payload.c_str(), B_TRUE, B_TRUE);
    // The payload in /tmp is gone in every case.
    unlink(payload.c_str());
    if (queued == nullptr) {
        QZEventMan_writelog(0, "%s not enough memory to create temp queue file\n", "[EvERR]");
        return 0;
    }
    qzm_eventq_node_t *entry = QZEventMan_create_pgw_event_sync_node(queued, QZEVENT_PGW_public_event_sync_in, nullptr);
    if (entry == nullptr) {
        QZEventMan_writelog(0, "%s unable to add public event request to queue: %s\n", "[EvERR]", strerror(errno));
        unlink(queued);
    } else {
        QZEventMan_writelog(0,
                            "%s queuing sync event payload {\"UUID\": \"%lx\", \"type\": 3, \"worker\": \"%s\", "
                            "\"name\": \"%s\", \"args\": {\"objectType\": \"%s\"}}\n",
                            "[EvINF]", static_cast<unsigned long>(static_cast<uint32_t>(host_id)), "qzEventMan",
                            "PGW_comstar_sync", object_type);
        if (QZEventMan_write_to_on_disc_queue(entry) == 0)
            QZEventMan_signal_queue_run();
        else
            unlink(queued);
    }
    free(queued);
    return 0;
}

void QZEventMan_signal_queue_run(void)
{
    FILE *f = fopen(lunward_path(QZEVENTMAN_QUEUE_PID_FILE).c_str(), "re");
    if (f == nullptr)
        return;
    int pid = 0;
    if (fscanf(f, "%d", &pid) != 1)
        pid = 0;
    fclose(f);
    if (pid <= 0)
        return;
    // A stale pid file may name any process by now: only the queue
    // processor itself is signalled.
    if (process_program_name(pid) != QZEVENTMAN_QUEUE_PROGRAM)
        return;
    QZEventMan_writelog(0, "%s sending SIGUSR2 to queue process pid %d\n", "[QuINF]", pid);
    kill(pid, SIGUSR2);
}
