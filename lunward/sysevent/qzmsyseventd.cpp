// qzmsyseventd: one program, three roles chosen by the command line: a
// one-shot command, the request client, or the daemon.
#include "lunward/sysevent/command_line.h"
#include "lunward/sysevent/daemon.h"
#include "lunward/sysevent/queue_list.h"
#include "lunward/sysevent/request.h"

#include <cstdio>
#include <cstdlib>

// Parses the command line into args and values, and the status then decides: zero or above is
// already the exit code, while a negative one means a role is still to run. A queue listing is
// tried first, then a request to send; with neither, the process becomes the daemon.
int main(int argc, char **argv)
{
    QZEventMan_cmd_line_args_t *args = QZEventMan_alloc_cmd_line_args_t();
    if (args == nullptr) {
        fprintf(stderr, "Failed to allocate memory for command line args!\n");
        return 12;
    }
    QZEventMan_start_values_t values{};
    int status = QZEventMan_parse_command_line(argc, argv, args, &values);
    if (status < 0) {
        if (values.list_count > 0) {
            QZEventMan_list_queue(values.list_count);
            status = 0;
        } else if (args->located_request != QZREQUESTEVENT_undef) {
            args->argc = argc;
            args->argv = argv;
            status = QZEventMan_process_incoming_request(args, argc, argv, values.nodes, values.first_payload);
        } else {
            status = QZEventMan_start_daemon(values.queue_interval);
        }
    }
    // values{} starts zeroed, so when no node list was stored this frees null, which does nothing.
    free(values.nodes);
    QZEventMan_free_cmd_line_args_t(args);
    return status;
}
