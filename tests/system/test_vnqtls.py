"""The allowed-host check service under clients that misbehave: idle and
trickling connections beside a real check, a burst's listen queue, and
requests that are not a GET, each asked over raw sockets inside a test
host."""

import json
import re

import pytest

from harness import INSTALL_ROOT, wait_for

BIN = INSTALL_ROOT + "/bin/"


def start_vnqtls(host, argv_prefix=()):
    service = host.start(list(argv_prefix) + [BIN + "vnqtls"])
    wait_for(lambda: "VNQ TLS server is running on port 8331" in host.log("vnqtls.log"), 15,
             what="vnqtls serving")
    return service


# Holds 300 idle connections and 80 that trickle a header line each second,
# then asks one check on a new connection; prints how long the answer took
# and how long each kind of held connection stayed open.
CROWD = r"""
import json, socket, time
def connect():
    s = socket.create_connection(("127.0.0.1", 8331), timeout=60)
    s.setblocking(False)
    return s
idle = [connect() for _ in range(300)]
trickling = [connect() for _ in range(80)]
for s in trickling:
    s.send(b"GET /?domain=node1 HTTP/1.1\r\n")
start = time.monotonic()
c = socket.create_connection(("127.0.0.1", 8331), timeout=60)
c.sendall(b"GET /?domain=NODE1 HTTP/1.1\r\nHost: x\r\n\r\n")
answer = b""
while not answer.endswith(b"OK"):
    part = c.recv(4096)
    if not part:
        break
    answer += part
answered = time.monotonic() - start
def closed(s):
    try:
        while True:
            if s.recv(4096) == b"":
                return True
    except BlockingIOError:
        return False
    except ConnectionError:
        return True
open_since = {"idle": idle, "trickling": trickling}
lasted = {}
last_line = time.monotonic()
while open_since and time.monotonic() - start < 40:
    if time.monotonic() - last_line >= 1:
        last_line = time.monotonic()
        for s in open_since.get("trickling", []):
            try:
                s.send(b"X-Slow: 1\r\n")
            except OSError:
                pass
    for kind in list(open_since):
        open_since[kind] = [s for s in open_since[kind] if not closed(s)]
        if not open_since[kind]:
            lasted[kind] = time.monotonic() - start
            del open_since[kind]
    time.sleep(0.05)
print(json.dumps({"answer": answer.decode(), "answered": answered, "lasted": lasted}))
"""


# With 256 descriptors the service holds fewer connections than the crowd
# opens: the oldest give way to the new ones.
@pytest.mark.parametrize("descriptors", [None, 256])
def test_a_check_is_answered_at_once_beside_idle_and_trickling_clients(cluster, descriptors):
    node1 = cluster["node1"]
    service = start_vnqtls(node1, ["prlimit", "--nofile=%d:%d" % (descriptors, descriptors)] if descriptors else [])
    # The listen queue is as long as the system allows: a burst waits in
    # it instead of being dropped and retried a second or more later.
    somaxconn = int(node1.run(["cat", "/proc/sys/net/core/somaxconn"]).stdout)
    listening = node1.run(["ss", "-Hltn", "sport = :8331"]).stdout.split()
    assert int(listening[2]) == somaxconn, listening
    got = json.loads(node1.run(["/usr/bin/python3", "-c", CROWD], timeout=90).stdout)
    assert got["answer"].startswith("HTTP/1.1 200 OK\r\n") and got["answer"].endswith("\r\n\r\nOK")
    # A held connection used to keep a server thread for the 5 s read
    # time-out and more; the answer must not wait for any of them (the
    # bound is well under that and leaves room for a loaded machine).
    assert got["answered"] < 3.0, got
    # Idle and trickling clients are sent away within the 5 s given to a
    # whole request (the bound leaves room for a loaded machine).
    assert set(got["lasted"]) == {"idle", "trickling"}, got
    assert all(seconds < 20 for seconds in got["lasted"].values()), got
    service.kill()


# Sends each raw request on a connection of its own and reads the answer
# (status line, headers, Content-Length bytes); then asks a check on the
# same connection where the first request kept it open.
RAW = r"""
import json, socket, sys
def answer(f):
    status = f.readline().decode()
    headers = {}
    while True:
        line = f.readline().decode()
        if line in ("\r\n", ""):
            break
        name, value = line.split(":", 1)
        headers[name.lower()] = value.strip()
    body = f.read(int(headers.get("content-length", "0"))).decode()
    return status.split(" ")[1] if status else "", body, headers.get("connection", "")
out = []
for raw in json.loads(sys.stdin.read()):
    s = socket.create_connection(("127.0.0.1", 8331), timeout=20)
    s.sendall(raw.encode("latin-1"))
    f = s.makefile("rb")
    first = answer(f)
    then = None
    if first[2] != "close":
        s.sendall(b"GET /?domain=node1 HTTP/1.1\r\n\r\n")
        then = answer(f)[:2]
    out.append([first[0], first[1], then])
    s.close()
print(json.dumps(out))
"""


def test_every_request_but_a_get_is_answered_404_with_an_empty_body(cluster):
    node1 = cluster["node1"]
    service = start_vnqtls(node1)
    check = "/?domain=node1"
    cases = [
        # (request, stays open for a check afterwards)
        ("POST %s HTTP/1.1\r\n\r\n" % check, True),
        ("POST %s HTTP/1.1\r\nContent-Length: 0\r\n\r\n" % check, True),
        ("POST %s HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"a\": true}" % check, True),
        ("POST %s HTTP/1.1\r\nX-HTTP-Method-Override: GET\r\n\r\n" % check, True),
        ("PUT %s HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi" % check, True),
        ("DELETE %s HTTP/1.1\r\n\r\n" % check, True),
        ("TRACE %s HTTP/1.1\r\n\r\n" % check, True),
        ("OPTIONS * HTTP/1.1\r\n\r\n", True),
        ("FOO %s HTTP/1.1\r\n\r\n" % check, True),
        ("HEAD %s HTTP/1.1\r\n\r\n" % check, True),
        ("get %s HTTP/1.1\r\n\r\n" % check, True),
        ("POST %s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n" % check, False),
        ("GET %s HTTP/1.0\r\n\r\n" % "/?domain=", False),
        ("not a request at all\r\n\r\n", False),
        ("GET / HTTP/1.1\r\n" + "X: %s\r\n" % ("y" * 9000) + "\r\n", False),
    ]
    out = node1.run(["/usr/bin/python3", "-c", RAW], input=json.dumps([c for c, _ in cases]), timeout=60)
    for (request, stays_open), (status, body, then) in zip(cases, json.loads(out.stdout)):
        assert (status, body) == ("404", ""), request
        assert then == (["200", "OK"] if stays_open else None), request
    # Only the checks that followed were answered as checks.
    allowed = re.findall(r"^.*: Domain is allowed: node1$", node1.log("vnqtls.log"), re.M)
    assert len(allowed) == sum(1 for _, stays_open in cases if stays_open)
    service.kill()
