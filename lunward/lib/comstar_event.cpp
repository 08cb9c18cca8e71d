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
#include "lunward/lib/flog.h"
#include "qzmlib/process.h"

namespace {

// The event was wanted and is not in the queue: the change it stands for
// reaches no other node until someone syncs by hand, so the command says so.
int not_queued(const char *object_type, int error)
{
    if (error <= 0)
        error = EIO;
    QZEventMan_writelog(0, "%s sync event for %s not queued: %s\n", "[EvERR]", object_type, strerror(error));
    char line[256];
    snprintf(line, sizeof line, "sync event for %s not queued: %s", object_type, strerror(error));
    lunward_caller_warning_add(line);
    flog(FLOG_STDERR | FLOG_WRITE, "%s\n", line);
    return -error;
}

}  // namespace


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
        int error = errno;
        QZEventMan_writelog(0, "%s unable to create JSON COMSTAR payload file in %s: %s\n", "[EvINF]", "/tmp",
                            strerror(error));
        return not_queued(object_type, error);
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        int error = errno;
        QZEventMan_writelog(0, "%s unable to open wrapper file %s: %s\n", "[EvINF]", payload.c_str(), strerror(error));
        close(fd);
        unlink(payload.c_str());
        return not_queued(object_type, error);
    }
    long host_id = gethostid();
    fprintf(f, "{\"UUID\": \"%lx\", \"type\": 3, \"worker\": \"qzEventMan\", \"name\": \"%s\", \"args\": {\"objectType\": \"%s\"}}",
            static_cast<unsigned long>(static_cast<uint32_t>(host_id)), "PGW_comstar_sync", object_type);
    bool written = fclose(f) == 0;
    if (!written) {
        int error = errno;
        QZEventMan_writelog(0, "%s unable to open wrapper file %s: %s\n", "[EvINF]", payload.c_str(), strerror(error));
        unlink(payload.c_str());
        return not_queued(object_type, error);
    }
    errno = 0;
    char *queued = QZEventMan_queue_file_arg(payload.c_str(), B_TRUE, B_TRUE);
    int copy_error = errno;
    // The payload in /tmp is gone in every case.
    unlink(payload.c_str());
    if (queued == nullptr) {
        // The copy's own reason (a full queue folder, most likely), not
        // memory, which the copy hardly ever lacks.
        return not_queued(object_type, copy_error);
    }
    int result = 0;
    qzm_eventq_node_t *entry = QZEventMan_create_pgw_event_sync_node(queued, QZEVENT_PGW_public_event_sync_in, nullptr);
    if (entry == nullptr) {
        int error = errno;
        QZEventMan_writelog(0, "%s unable to add public event request to queue: %s\n", "[EvERR]", strerror(error));
        unlink(queued);
        result = not_queued(object_type, error);
    } else {
        QZEventMan_writelog(0,
                            "%s queuing sync event payload {\"UUID\": \"%lx\", \"type\": 3, \"worker\": \"%s\", "
                            "\"name\": \"%s\", \"args\": {\"objectType\": \"%s\"}}\n",
                            "[EvINF]", static_cast<unsigned long>(static_cast<uint32_t>(host_id)), "qzEventMan",
                            "PGW_comstar_sync", object_type);
        errno = 0;
        if (QZEventMan_write_to_on_disc_queue(entry) == 0) {
            QZEventMan_signal_queue_run();
        } else {
            int error = errno;
            unlink(queued);
            result = not_queued(object_type, error);
        }
    }
    free(queued);
    return result;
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
