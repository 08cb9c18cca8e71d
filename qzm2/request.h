// The request child's side of the request protocol on TCP port 1195.
#pragma once

#include <sys/socket.h>

// Serves one request on the connected socket `sock`: greets with the salt
// (8 lower-case hex digits and a newline), reads the request, answers and
// closes. `pipe_fd` is the write end of the mailbox pipe to the parent. The
// caller exits with status 99 afterwards.
void handle_req(int sock, int pipe_fd, unsigned long salt, const struct sockaddr_storage *peer);
