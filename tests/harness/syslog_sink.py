"""Each host's syslog: one process per cluster receives the datagrams sent
to every host's /dev/log and appends them, one line each, to that host's
file, so tests read what a daemon logged through syslog.

Arguments: pairs of socket path and output file.  Prints "ready" once every
socket is bound.
"""

import os
import selectors
import socket
import sys


def main():
    pairs = list(zip(sys.argv[1::2], sys.argv[2::2]))
    selector = selectors.DefaultSelector()
    for path, output in pairs:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        os.chmod(path, 0o666)
        selector.register(sock, selectors.EVENT_READ, open(output, "ab", buffering=0))
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        for key, _ in selector.select():
            data = key.fileobj.recv(65536)
            key.data.write(data.rstrip(b"\n\0") + b"\n")


if __name__ == "__main__":
    main()
