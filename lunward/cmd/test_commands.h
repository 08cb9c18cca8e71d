// The installation checks "test-rpc" (timed TCP and UDP clients to one
// host's server and a version call on each) and "test-harness" (built-in
// cases against the text validators).
#ifndef LUNWARD_CMD_TEST_COMMANDS_H
#define LUNWARD_CMD_TEST_COMMANDS_H

#include <sys/time.h>

#include "lunward/lib/lunward_types.h"

int lunward_test_rpc(lunward_handle_t *handle);  // 0, EINVAL without a host, 11
int test_rpc_connection(lunward_handle_t *handle, const char *transport, const char *program_name,
                        rpcprog_t program, rpcvers_t version);
unsigned long calculate_time_taken(struct timeval before, struct timeval after);
int lunward_test_harness(lunward_handle_t *handle);  // 0 when every case passed, else 1
void lunward_show_OK_result(const char *text);
int lunward_show_ERR_result(const char *text);

#endif
