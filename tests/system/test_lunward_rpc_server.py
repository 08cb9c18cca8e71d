"""The target sync server on three test hosts (each with rpcbind, the
cluster monitor and lunward_rpc) and a fourth host outside the node list:
registration, the unassigned procedures, undecodable arguments, and who may
call what (the fourth host too, while node1's ALUA pair file names it as the
peer); then the server started on descriptor 0 by an acceptor; a name that
is not UTF-8 ends a call and not the server; a large reply reaches a slow
reader whole."""

import struct
import time

import pytest

from harness import INSTALL_ROOT, Cluster, wait_for
from harness.platform_state import NodePlatform

from synchosts import PROBE, PROGRAM, SERVER, address, start_sync_hosts

CLIENT = INSTALL_ROOT + "/bin/rawrpc.py"
ALUA_CFG = INSTALL_ROOT + "/etc/ALUA.cfg"

# A raw ONC RPC caller run inside a host: it chooses its source port and
# transport and prints what the server answered, as words.
# How the raw callers take a privileged source port: the one asked for, or
# the next free one below it, since the host's own RPC clients take reserved
# ports of their own at random.
BIND_PRIVILEGED = r'''
def bind_privileged(s, port):
    for tried in range(port, 599, -1):
        try:
            s.bind(("0.0.0.0", tried))
            return
        except OSError:
            continue
'''

RAW_CLIENT = BIND_PRIVILEGED + r'''
import socket, struct, sys
host, port, proc, proto, src, hexargs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6]
if hexargs.startswith("@"):
    hexargs = open(hexargs[1:]).read().strip()
body = struct.pack(">IIIIIIIIII", 0x1234, 0, 2, 0x30000050, 1, proc, 0, 0, 0, 0) + bytes.fromhex(hexargs)
kind = socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.settimeout(20)
if src == 0:
    s.bind(("0.0.0.0", 0))
else:
    bind_privileged(s, 1023 if src < 0 else src)
s.connect((host, port))
if proto == "tcp":
    data = b""
    need = None
    try:
        s.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
    except (BrokenPipeError, ConnectionResetError):
        print("closed")
        sys.exit(0)
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            break
        data += chunk
        if len(data) >= 4:
            need = (struct.unpack(">I", data[:4])[0] & 0x7fffffff) + 4
            if len(data) >= need:
                break
    if not data:
        print("closed")
        sys.exit(0)
    data = data[4:]
else:
    s.send(body)
    data = s.recv(65536)
xid, mtype, stat = struct.unpack(">III", data[:12])
if stat == 1:
    reject, why = struct.unpack(">II", data[12:20])
    print("denied", reject, why)
else:
    flavor, vlen = struct.unpack(">II", data[12:20])
    off = 20 + ((vlen + 3) // 4) * 4
    accept = struct.unpack(">I", data[off:off + 4])[0]
    print("accepted", accept)
'''

SUCCESS, PROC_UNAVAIL, GARBAGE_ARGS = "accepted 0", "accepted 3", "accepted 4"
SERVERS = {}
AUTH_TOOWEAK = "denied 1 5"


@pytest.fixture(scope="module")
def nodes():
    cluster = Cluster(4).start()
    try:
        SERVERS.update(start_sync_hosts(cluster, 3))
        for host in cluster:
            host.write(CLIENT, RAW_CLIENT, mode=0o755)
        yield cluster
    finally:
        cluster.teardown()


def port_of(host, proto):
    out = host.run(["rpcinfo", "-p", "127.0.0.1"], timeout=10).stdout
    for line in out.splitlines()[1:]:
        w = line.split()
        if len(w) >= 4 and w[0] == str(PROGRAM) and w[2] == proto:
            return int(w[3])
    raise AssertionError("program not registered on %s" % proto)


def request_hex(host):
    return host.run([PROBE, "encode", "request-default"], timeout=10).stdout.strip()


def call(client, server_host, target, proc, proto="tcp", src=0, args=None):
    hexargs = request_hex(client) if args is None else args
    r = client.run(["python3", CLIENT, target, str(port_of(server_host, proto)), str(proc), proto, str(src), hexargs],
                   check=False, timeout=60)
    assert r.returncode == 0, r.stderr
    return " ".join(r.stdout.split()[:3])


def test_registered_with_rpcbind_on_tcp_and_udp(nodes):
    node1 = list(nodes)[0]
    out = node1.run(["rpcinfo", "-p", "127.0.0.1"], timeout=10).stdout
    assert "805306448" in out
    r = node1.run(["rpcinfo", "-T", "tcp", "127.0.0.1", str(PROGRAM), "1"], check=False, timeout=20)
    assert r.returncode == 0 and "ready and waiting" in r.stdout


@pytest.mark.parametrize("client_index,proc,proto,src,args,expect", [
    # a node's privileged TCP port may call anything assigned
    (1, 4, "tcp", 700, None, SUCCESS),
    (1, 22, "tcp", 701, None, SUCCESS),
    (0, 22, "tcp", 702, None, SUCCESS),
    # unassigned numbers
    (1, 7, "tcp", 703, None, PROC_UNAVAIL),
    (1, 48, "tcp", 704, None, PROC_UNAVAIL),
    (1, 69, "tcp", 705, None, PROC_UNAVAIL),
    # three bytes cannot be a request
    (1, 4, "tcp", 706, "000000", GARBAGE_ARGS),
    # an unprivileged port or a datagram reaches only the liveness calls
    (1, 22, "tcp", 0, None, AUTH_TOOWEAK),
    (0, 22, "tcp", 0, None, AUTH_TOOWEAK),
    (1, 22, "udp", 707, None, AUTH_TOOWEAK),
    (1, 4, "tcp", 0, None, SUCCESS),
    (1, 3, "udp", 0, None, SUCCESS),
    # a host outside the node list gets nothing but procedure 0
    (3, 4, "tcp", 708, None, AUTH_TOOWEAK),
    (3, 22, "tcp", 709, None, AUTH_TOOWEAK),
    (3, 0, "tcp", 710, "", SUCCESS),
])
def test_who_may_call_what(nodes, client_index, proc, proto, src, args, expect):
    hosts = list(nodes)
    node1 = hosts[0]
    target = "127.0.0.1" if client_index == 0 else address(1)
    assert call(hosts[client_index], node1, target, proc, proto, src, args) == expect


def test_alua_peer_outside_the_node_list(nodes):
    """node4 is no cluster node, but node1's pair file names it as REMOTE:
    node1 serves it as long as the file does, and no other node does."""
    hosts = list(nodes)
    node1, node2, node4 = hosts[0], hosts[1], hosts[3]
    try:
        node1.write(ALUA_CFG, "#\nPROXYHOST=node1\nNODEID=0\nREMOTE=node4\n")
        assert call(node4, node1, address(1), 22, "tcp", 711) == SUCCESS
        assert call(node4, node2, address(2), 22, "tcp", 712) == AUTH_TOOWEAK
        # The peer is held to the same transport rules as a node.
        assert call(node4, node1, address(1), 22, "tcp", 0) == AUTH_TOOWEAK
        # A file without NODEID is no pair configuration.
        node1.write(ALUA_CFG, "PROXYHOST=node1\nREMOTE=node4\n")
        assert call(node4, node1, address(1), 22, "tcp", 713) == AUTH_TOOWEAK
    finally:
        node1.run(["rm", "-f", ALUA_CFG])
    assert call(node4, node1, address(1), 22, "tcp", 714) == AUTH_TOOWEAK


def test_served_from_descriptor_0_and_leaves_when_idle(nodes):
    """An acceptor hands each connection to a new lunward_rpc on
    descriptor 0; once the caller has gone, the server leaves by itself,
    but not before a minute has passed since its last call.  The caller
    makes its second call half a minute in, so a server that counted from
    its start (or ignored the calls) would leave too early."""
    node2 = list(nodes)[1]
    acceptor = r'''
import os, socket, subprocess, sys, time
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", 7123)); l.listen(1)
print("ready", flush=True)
c, _ = l.accept()
p = subprocess.Popen([sys.argv[1]], stdin=c.fileno())
c.close()
print("started", p.pid, flush=True)
code = p.wait()
print("ended", code, time.monotonic(), flush=True)
'''
    node2.write("/tmp/acceptor.py", acceptor)
    proc = node2.start(["python3", "/tmp/acceptor.py", SERVER], name="acceptor")
    wait_for(lambda: "ready" in proc.stdout(), 20, what="acceptor")
    hexargs = request_hex(node2)
    # Each call prints its procedure's status and result, and the time it
    # was sent: the server served it no earlier than that.
    r = node2.run(["python3", "-c", r'''
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", 7123), timeout=60)
def call(xid):
    body = struct.pack(">IIIIIIIIII", xid, 0, 2, 0x30000050, 1, 4, 0, 0, 0, 0) + bytes.fromhex(sys.argv[1])
    sent = time.monotonic()
    s.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
    data = b""
    while len(data) < 4 or len(data) < (struct.unpack(">I", data[:4])[0] & 0x7fffffff) + 4:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    print(struct.unpack(">I", data[12:16])[0], struct.unpack(">I", data[24:28])[0], sent, flush=True)
call(7)
time.sleep(30)
call(8)
s.close()
''', hexargs], check=False, timeout=120)
    assert r.returncode == 0, r.stderr
    calls = [line.split() for line in r.stdout.splitlines()]
    assert [c[:2] for c in calls] == [["0", "0"], ["0", "0"]], r.stdout
    last_call = float(calls[-1][2])
    wait_for(lambda: "ended" in proc.stdout(), 240, what="lunward_rpc leaving when idle")
    ended = proc.stdout().split("ended", 1)[1].split()
    assert ended[0] == "0", proc.stdout()
    # Alive for at least the minute after its last call (the exit is seen
    # no earlier than it happens, the call was sent no later than served).
    assert float(ended[1]) - last_call >= 60, (ended, last_call)


def rss_kib(process):
    with open("/proc/%d/status" % process.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %s" % process.pid)


def with_groups(host, groups):
    """The default request with `groups` (encoded chain bytes) as its group
    list, written to a file in the host; the argument that names it."""
    default = bytes.fromhex(request_hex(host))
    at = 4 * 35                      # the group list, behind the data block and two lists
    assert default[at:at + 4] == b"\0\0\0\0"
    path = "/tmp/request-%d.hex" % len(groups)
    host.write(path, (default[:at] + groups + default[at + 4:]).hex())
    return "@" + path


def group(members, cut=False):
    """One group node with `members` empty member names; cut short after its
    members when asked."""
    node = struct.pack(">IIIII", 1, 0, 0, 0, members) + struct.pack(">II", 1, 0) * members
    return node if cut else node + struct.pack(">I", 0)


# A request cut short, or over the one budget of a whole request (many
# groups, each under the old per-list cap), is refused; what was decoded is
# released and the server's memory stays where it was.
REFUSED = {
    "cut short": (lambda: group(10000, cut=True), 30),
    "nested lists over the budget": (lambda: b"".join(group(1100) for _ in range(64)) + struct.pack(">I", 0), 10),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_requests_leave_memory_unchanged(nodes, name):
    node1 = nodes["node1"]
    groups, calls = REFUSED[name][0](), REFUSED[name][1]
    args = with_groups(node1, groups)
    server = SERVERS["node1"]
    for _ in range(3):                                  # the allocator's first growth
        assert call(node1, node1, "127.0.0.1", 4, args=args) == GARBAGE_ARGS
    before = rss_kib(server)
    for _ in range(calls):
        assert call(node1, node1, "127.0.0.1", 4, args=args) == GARBAGE_ARGS
    grown = rss_kib(server) - before
    assert grown < 4096, "%s: server grew by %d KiB over %d calls" % (name, grown, calls)
    assert call(node1, node1, "127.0.0.1", 4) == SUCCESS


def test_record_beyond_the_cap_is_refused_before_decoding(nodes):
    node1 = nodes["node1"]
    # 17 MiB of one long list: more than any request may be.
    args = with_groups(node1, group(17 << 17, cut=False))
    assert call(node1, node1, "127.0.0.1", 4, args=args) == "closed"
    assert call(node1, node1, "127.0.0.1", 4) == SUCCESS


def xdr_text(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def tpg_request(name, portal):
    """One portal group with one portal, as the group list of a request."""
    return (struct.pack(">I", 1) + xdr_text(name) + struct.pack(">iii", 0, 0, 1) +
            struct.pack(">I", 1) + xdr_text(portal) + struct.pack(">II", 0, 0))


def test_a_name_that_is_not_utf8_ends_the_call_not_the_server(nodes):
    """A request that no front end checked: create-tpg with a group name
    that is not UTF-8.  The node's store refuses it, the call is answered,
    the server lives on and nothing is stored."""
    node1 = nodes["node1"]
    server = SERVERS["node1"]
    args = with_groups(node1, tpg_request(b"tpg\xff", b"10.0.0.5"))
    assert call(node1, node1, "127.0.0.1", 27, src=-1, args=args) == SUCCESS
    assert server.running(), "lunward_rpc ended"
    assert call(node1, node1, "127.0.0.1", 4) == SUCCESS
    configs = NodePlatform(node1).dump().get("iscsi_config", [])
    names = [g["name"] for g in configs[0]["config"].get("tpgs", [])] if configs else []
    assert not any(n.startswith("tpg") for n in names), names


# A caller that reads its reply slowly, through a small receive buffer and
# only after a pause: the whole record must come, however long the server
# waits for room.
SLOW_READER = BIND_PRIVILEGED + r'''
import socket, struct, sys, time
port, src, hexargs = int(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3]).read().strip()
body = struct.pack(">IIIIIIIIII", 0x4321, 0, 2, 0x30000050, 1, 34, 0, 0, 0, 0) + bytes.fromhex(hexargs)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
bind_privileged(s, src)
s.connect(("127.0.0.1", port))
s.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
time.sleep(float(sys.argv[4]))
s.settimeout(120)
def exactly(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(min(65536, n - len(data)))
        if not chunk:
            return data
        data += chunk
    return data
total, last = 0, False
while not last:
    head = exactly(4)
    if len(head) < 4:
        break
    mark = struct.unpack(">I", head)[0]
    last, size = bool(mark & 0x80000000), mark & 0x7fffffff
    got = exactly(size)
    total += len(got)
    if len(got) < size:
        break
print("whole" if last and len(got) == size else "cut", total)
'''


def test_a_large_reply_reaches_a_slow_reader_whole(nodes):
    node1 = nodes["node1"]
    count = 20000
    node = NodePlatform(node1)
    node.change([("INSERT INTO stmf_group (kind, name) VALUES ('host', ?)", ("hg-slow-%05d" % i,))
                 for i in range(count)])
    # Small send buffers on node1 (its own network namespace), so that the
    # reply cannot wait in the kernel for the reader but only in the server.
    wmem = node1.run(["cat", "/proc/sys/net/ipv4/tcp_wmem"]).stdout.split()
    node1.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 16384"])
    try:
        node1.write("/tmp/slow_reader.py", SLOW_READER)
        node1.write("/tmp/list_hg.hex", request_hex(node1))
        r = node1.run(["python3", "/tmp/slow_reader.py", str(port_of(node1, "tcp")), "1023", "/tmp/list_hg.hex", "4"],
                      check=False, timeout=240)
        assert r.returncode == 0, r.stderr
        verdict, size = r.stdout.split()
        # Every group's name is in the reply (well over any socket buffer).
        assert verdict == "whole" and int(size) > count * len("hg-slow-00000"), r.stdout
        assert SERVERS["node1"].running()
    finally:
        node1.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=" + " ".join(wmem)])
        node.change([("DELETE FROM stmf_group WHERE name LIKE 'hg-slow-%'", ())])


# A local user without privilege calls the liveness procedure over and over
# on one connection and never reads an answer: the server's replies pile up
# in the socket until it takes no more.  It writes "stuck" once its own
# sends have made no progress for two seconds (the server reads no more of
# its calls) or the server closed the connection, then holds it.
NEVER_READS = r'''
import os, select, socket, struct, sys, time
port, hexargs, mark = int(sys.argv[1]), open(sys.argv[2]).read().strip(), sys.argv[3]
body = struct.pack(">IIIIIIIIII", 0, 0, 2, 0x30000050, 1, 4, 0, 0, 0, 0) + bytes.fromhex(hexargs)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
s.setblocking(False)
pending, calls, last = b"", 0, time.monotonic()
while time.monotonic() - last < 2:
    if not pending and calls < 20000:
        calls += 1
        record = struct.pack(">I", calls) + body[4:]
        pending = struct.pack(">I", 0x80000000 | len(record)) + record
    if not pending:
        break
    if select.select([], [s], [], 0.2)[1]:
        try:
            n = s.send(pending)
        except BlockingIOError:
            n = 0
        except OSError:
            break  # the server closed the connection
        if n:
            pending, last = pending[n:], time.monotonic()
with open(mark, "w") as f:
    f.write("stuck %d\n" % calls)
time.sleep(120)
'''


def test_a_caller_that_never_reads_holds_no_server(nodes):
    """The replies to a reader that takes none wait on their own
    connection: from node2 the listing of every node's groups answers at
    once, and the same caller again changes nothing."""
    node1, node2 = nodes["node1"], nodes["node2"]
    wmem = node1.run(["cat", "/proc/sys/net/ipv4/tcp_wmem"]).stdout.split()
    node1.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 16384"])
    node1.write("/tmp/never_reads.py", NEVER_READS, mode=0o644)
    node1.write("/tmp/noop.hex", request_hex(node1), mode=0o644)
    callers = []
    try:
        for round in range(2):
            node1.run(["install", "-d", "-m", "1777", "/tmp/never"])
            node1.run(["rm", "-f", "/tmp/never/%d" % round])
            callers.append(node1.start(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        "python3", "/tmp/never_reads.py", str(port_of(node1, "tcp")),
                                        "/tmp/noop.hex", "/tmp/never/%d" % round], name="never_reads%d" % round))
            wait_for(lambda: node1.run(["cat", "/tmp/never/%d" % round], check=False).stdout.startswith("stuck"),
                     60, what="the caller's sends to stall")
            started = time.monotonic()
            r = node2.run([INSTALL_ROOT + "/bin/lunward", "list-tpg"], check=False, timeout=120)
            took = time.monotonic() - started
            assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
            # The server is stuck a whole minute without the mend; a loaded
            # machine answers well within this.
            assert took < 20, took
        assert SERVERS["node1"].running()
    finally:
        for caller in callers:
            caller.kill()
        node1.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=" + " ".join(wmem)])


# Many connections from a local user without privilege, each filled with
# liveness calls until the server can send it nothing more, one after the
# other; each is then held open and never read.
MANY_NEVER_READ = r'''
import select, socket, struct, sys, time
port, hexargs, count, mark = int(sys.argv[1]), open(sys.argv[2]).read().strip(), int(sys.argv[3]), sys.argv[4]
body = struct.pack(">IIIIIIIIII", 0, 0, 2, 0x30000050, 1, 4, 0, 0, 0, 0) + bytes.fromhex(hexargs)
records = (struct.pack(">I", 0x80000000 | len(body)) + body) * 16
held, closed = [], 0
for i in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    held.append(s)
    pending, last = b"", time.monotonic()
    while time.monotonic() - last < 2:
        pending = pending or records
        if select.select([], [s], [], 0.2)[1]:
            try:
                n = s.send(pending)
            except OSError:
                closed += 1
                break
            if n:
                pending, last = pending[n:], time.monotonic()
with open(mark, "w") as f:
    f.write("held %d closed %d\n" % (len(held), closed))
time.sleep(300)
'''


def test_callers_that_never_read_cannot_take_every_descriptor(nodes):
    """With the server a few descriptors short of its limit, a local user
    without privilege fills connection after connection with calls it
    never reads: the server keeps descriptors for the cluster's callers,
    and a node's listing is answered."""
    node1, node2 = nodes["node1"], nodes["node2"]
    assert call(node1, node1, "127.0.0.1", 4) == SUCCESS
    pid = node1.run(["pgrep", "-x", "lunward_rpc"]).stdout.split()[0]
    limits = node1.run(["prlimit", "--pid", pid, "--nofile", "--raw", "--noheadings", "--output", "SOFT,HARD"])
    soft, hard = limits.stdout.split()
    wmem = node1.run(["cat", "/proc/sys/net/ipv4/tcp_wmem"]).stdout.split()
    node1.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 16384"])
    node1.write("/tmp/many_never_read.py", MANY_NEVER_READ, mode=0o644)
    node1.write("/tmp/noop.hex", request_hex(node1), mode=0o644)
    node1.run(["install", "-d", "-m", "1777", "/tmp/never"])
    node1.run(["rm", "-f", "/tmp/never/many"])
    caller = None
    try:
        in_use = len(node1.run(["ls", "/proc/%s/fd" % pid]).stdout.split())
        node1.run(["prlimit", "--pid", pid, "--nofile=%d:%s" % (in_use + 6, hard)])
        caller = node1.start(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "python3", "/tmp/many_never_read.py", str(port_of(node1, "tcp")),
                              "/tmp/noop.hex", "12", "/tmp/never/many"], name="many_never_read")
        wait_for(lambda: node1.run(["cat", "/tmp/never/many"], check=False).stdout.startswith("held"),
                 120, what="the caller's connections to stall")
        r = node2.run([INSTALL_ROOT + "/bin/lunward", "list-tpg"], check=False, timeout=120)
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr, node1.read("/tmp/never/many"))
        assert SERVERS["node1"].running()
    finally:
        node1.run(["prlimit", "--pid", pid, "--nofile=%s:%s" % (soft, hard)])
        if caller is not None:
            caller.kill()
        node1.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=" + " ".join(wmem)])
