# demo: two cluster nodes on this machine (test hosts)
# Each node is a set of Linux namespaces with its own host name, address,
# install root and processes; the step shows them, sends a datagram from one
# to the other on port 1195, cuts the link, and removes everything it made.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QZM_BUILD_DIR=$(realpath "${BUILD:-build}")
exec timeout 110 /usr/bin/python3 - <<'PY'
import signal, sys
sys.path.insert(0, "tests")
# Overrunning its time, the step still removes what it made.
signal.signal(signal.SIGTERM, lambda *_: sys.exit("demo step: out of time"))
from harness import INSTALL_ROOT, Cluster, wait_for

LISTEN = ("import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
          "s.bind(('', socket.getservbyname('qzm-5', 'udp'))); print('listening', flush=True)\n"
          "while True: print('received:', s.recv(100).decode(), flush=True)")
SEND = ("import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
        ".sendto(sys.argv[2].encode(), (sys.argv[1], 1195))")

with Cluster(2) as cluster:
    node1, node2 = cluster
    for host in cluster:
        name = host.run(["hostname"]).stdout.strip()
        addresses = host.run(["ip", "-br", "addr", "show", "eth0"]).stdout.split()[2:]
        programs = host.run(["ls", INSTALL_ROOT + "/bin"]).stdout.split()
        print("%s: host name %s, addresses %s" % (host.name, name, " ".join(addresses)))
        print("   %s/bin: %s" % (INSTALL_ROOT, " ".join(programs)))
    listener = node2.start(["/usr/bin/python3", "-c", LISTEN], name="listener")
    wait_for(lambda: "listening" in listener.stdout(), 10, what="listener")

    def arrived(text):
        return "received: " + text in listener.stdout()

    node1.run(["/usr/bin/python3", "-c", SEND, node2.ipv4, "hello from node1"])
    wait_for(lambda: arrived("hello from node1"), 10, what="datagram")
    print("node1 -> node2 udp/1195: 'hello from node1' arrived")
    cluster.cut(node2)
    node1.run(["/usr/bin/python3", "-c", SEND, node2.ipv4, "sent while cut"])
    print("link of node2 cut; node1 sends 'sent while cut'")
    cluster.restore(node2)
    wait_for(lambda: node1.run(["/usr/bin/python3", "-c", SEND, node2.ipv4, "after restore"])
             and arrived("after restore"), 10, what="datagram after restore")
    print("link restored; 'after restore' arrived, 'sent while cut' %s"
          % ("arrived (wrong)" if arrived("sent while cut") else "never did"))
print("both nodes removed")
PY
