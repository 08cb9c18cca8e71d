"""The node's small helper programs inside test hosts: the allowed-host check
service asked over HTTP, the interface lister against `ip -j addr`, netsieve
with a netmask file of the test's own, linkpeek watching a link being cut,
and pipecall talking to a real cluster monitor."""

import ipaddress
import json
import re
import time
import urllib.parse

import pytest

from harness import INSTALL_ROOT, Cluster, wait_for

BIN = INSTALL_ROOT + "/bin/"

# Asks the service from inside the host: prints [status, body] per query.
ASK = r"""
import http.client, json, sys, urllib.parse
out = []
for method, query in json.loads(sys.stdin.read()):
    c = http.client.HTTPConnection("127.0.0.1", 8331, timeout=10)
    c.request(method, "/any/path" + query)
    r = c.getresponse()
    out.append([r.status, r.read().decode()])
    c.close()
print(json.dumps(out))
"""


def host_addresses(host):
    return json.loads(host.run(["ip", "-j", "addr"]).stdout)


def test_vnqtls_allows_own_names_and_addresses_only(cluster):
    node1 = cluster["node1"]
    service = node1.start([BIN + "vnqtls"])
    wait_for(lambda: "VNQ TLS server is running on port 8331" in node1.log("vnqtls.log"), 15,
             what="vnqtls serving")
    own = [a["local"] for i in host_addresses(node1) if i["ifname"] != "lo" for a in i["addr_info"]]
    assert any(a.startswith("fe80:") for a in own) and node1.ipv4 in own
    q = lambda value: "?domain=" + urllib.parse.quote(value)
    cases = [
        (("GET", q("NODE1")), [200, "OK"]),
        (("GET", q("NoDe1")), [200, "OK"]),
        (("GET", q("sub.node1")), [404, "Dommain is not allowed: sub.node1"]),
        (("GET", q("127.0.0.1")), [404, "Dommain is not allowed: 127.0.0.1"]),
        (("GET", q("::1")), [404, "Dommain is not allowed: ::1"]),
        (("GET", q("node1") + "&domain=other"), [200, "OK"]),
        (("GET", q("other") + "&domain=node1"), [404, "Dommain is not allowed: other"]),
        # A first value that cannot be decoded is not passed over for the next.
        (("GET", "?domain=%zz&domain=node1"), [404, "Dommain is not allowed: %zz"]),
        (("GET", "?domain=evil;x&domain=node1"), [404, "Dommain is not allowed: evil;x"]),
        (("GET", "?domain="), [404, ""]),
        (("GET", ""), [404, ""]),
        (("POST", q("node1")), [404, ""]),
        (("GET", q("evil\nDomain is allowed: x")), [404, "Dommain is not allowed: evil\nDomain is allowed: x"]),
    ] + [(("GET", q(a.upper())), [200, "OK"]) for a in own]
    out = node1.run(["/usr/bin/python3", "-c", ASK], input=json.dumps([c for c, _ in cases]))
    got = json.loads(out.stdout)
    for (request, want), answer in zip(cases, got):
        assert answer == want, request
    log = node1.log("vnqtls.log")
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d vnqtls\.cpp:\d+: Permitted Hosts: \[node1 ", log, re.M)
    assert "Adding IP as valid: %s" % node1.ipv4 in log
    assert "Domain is allowed: NODE1" in log and "Domain is not allowed: 127.0.0.1" in log
    # A value never forges a log line of its own.
    assert not re.search(r"^Domain is allowed: x", log, re.M)
    assert "Domain is not allowed: evil Domain is allowed: x" in log
    service.kill()


def test_vnqtls_stops_when_its_log_or_port_is_missing(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.run("rmdir %s/log" % INSTALL_ROOT)
    r = node1.run([BIN + "vnqtls"], check=False, timeout=15)
    assert r.returncode == 1 and "vnqtls.log" in r.stderr
    blocker = node2.start(["/usr/bin/python3", "-c",
                           "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',8331)); s.listen(); "
                           "print('bound', flush=True); time.sleep(60)"])
    wait_for(lambda: "bound" in blocker.stdout(), 10, what="port taken")
    r = node2.run([BIN + "vnqtls"], check=False, timeout=15)
    assert r.returncode == 1
    assert "listen tcp 127.0.0.1:8331" in node2.log("vnqtls.log")
    blocker.kill()


def test_addrwisp_matches_ip_addr(cluster):
    node1 = cluster["node1"]
    out = node1.run([BIN + "addrwisp"]).stdout
    records = json.loads(out)
    # Keys in byte order, four blanks a level, flags one a line.
    assert out.startswith('[\n    {\n        "ADDR": ')
    assert list(records[0].keys()) == sorted(records[0].keys())
    assert '            "up",\n' in out
    expected = []
    for i in sorted(host_addresses(node1), key=lambda i: i["ifindex"]):
        for a in i.get("addr_info", []):
            expected.append((i["ifname"], a["local"], str(a["prefixlen"])))
    assert [(r["name"], r["ADDR"], r["cidr"]) for r in records] == expected
    links = {i["ifname"]: i for i in host_addresses(node1)}
    for r in records:
        assert r["NODE"] == "node1"
        net = ipaddress.ip_interface("%s/%s" % (r["ADDR"], r["cidr"])).network
        assert r["netmask"] == net.netmask.packed.hex()
        assert r["version"] == ("IPv4" if net.version == 4 else "IPv6")
        if r["name"] == "lo":
            assert r["hwinfo"] == "" and "loopback" in r["flags"] and r["broadcast"] == ""
        else:
            assert r["hwinfo"] == links[r["name"]]["address"]
            assert r["flags"][:2] == ["up", "broadcast"]
            assert r["broadcast"] == (str(net.broadcast_address) if net.version == 4 else "")


def test_addrwisp_lists_names_that_are_not_utf8(cluster):
    # Names are bytes to the kernel; JSON holds text. Such bytes once ended
    # addrwisp with no output at all: now they are written as U+FFFD and
    # every interface is still listed.
    node1 = cluster["node1"]
    expected = {i["ifname"] for i in host_addresses(node1) if i.get("addr_info")} | {"ft\ufffdv0"}
    odd = b"ft\xe9v0"
    node1.run(["ip", "link", "add", odd, "type", "veth", "peer", "name", "ftpeer0"])
    node1.run(["ip", "addr", "add", "192.0.2.7/24", "dev", odd])
    node1.run(["ip", "link", "set", odd, "up"])
    node1.run(["/usr/bin/python3", "-c", "import socket; socket.sethostname(b'node\\xff1')"])
    records = json.loads(node1.run([BIN + "addrwisp"]).stdout)
    assert ("ft\ufffdv0", "192.0.2.7", "24") in [(r["name"], r["ADDR"], r["cidr"]) for r in records]
    assert {r["name"] for r in records} == expected
    assert {r["NODE"] for r in records} == {"node\ufffd1"}


def test_netsieve_reads_the_netmask_file():
    with Cluster(1, etc_files={"/etc/netmasks": "# test\n10.0.0.0\t255.255.240.0\n172.16.0.0 255.255.255.0\n"}) as c:
        node1 = c["node1"]
        for address, mask in (("10.1.2.3", "255.255.240.0"), ("172.16.200.9", "255.255.255.0"),
                              ("192.168.4.4", "255.255.255.0"), ("11.0.0.1", "255.0.0.0")):
            r = node1.run([BIN + "netsieve", "-a", "-t", "-n", "-b", address])
            net = ipaddress.ip_interface("%s/%s" % (address, mask)).network
            assert r.stdout == "%s %s netmask %s broadcast %s\n" % (
                address, net.network_address, mask, net.broadcast_address)


def test_netsieve_debug_names_both_missing_files(cluster):
    r = cluster["node1"].run([BIN + "netsieve", "-d", "10.1.2.3"])
    assert r.stdout == " netmask 255.0.0.0\n"
    assert r.stderr == ("/etc/inet/netmasks: No such file or directory\n"
                        "/etc/netmasks: No such file or directory\n")


def test_linkpeek_reports_a_cut_link(cluster):
    node1 = cluster["node1"]
    watcher = node1.start([BIN + "linkpeek", "eth0", "lo"])
    first = wait_for(lambda: len(watcher.stdout().splitlines()) >= 2 and watcher.stdout(), 10, what="first lines")
    lines = first.splitlines()
    assert re.fullmatch(r"\d\d:\d\d:\d\d     eth0: 0x[0-9a-f]+ up running", lines[0])
    assert re.fullmatch(r"\d\d:\d\d:\d\d       lo: 0x[0-9a-f]+ up running", lines[1])
    time.sleep(1.5)
    assert len(watcher.stdout().splitlines()) == 2
    cluster.cut(node1)
    third = wait_for(lambda: len(watcher.stdout().splitlines()) >= 3 and watcher.stdout().splitlines()[2], 10,
                     what="change line")
    assert re.fullmatch(r"\d\d:\d\d:\d\d     eth0: 0x[0-9a-f]+ up", third)
    watcher.kill()
    r = node1.run([BIN + "linkpeek", "nosuch0"], check=False)
    assert (r.returncode, r.stderr) == (1, "nosuch0: No such device\n")
    r = node1.run([BIN + "linkpeek"], check=False)
    assert r.returncode == 1 and r.stdout.startswith("Usage: linkpeek <network_interface>...\n")


CONFIG = """\
CLUSTER_NAME toolstest
POLL_TIME 1
MACHINE node1 10.195.0.1
NET node2
MACHINE node2 10.195.0.2
NET node1
"""


def test_pipecall_asks_the_cluster_monitor(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.write_etc("config", CONFIG)
    launcher = node1.start([BIN + "qzmmon"], name="qzmmon")
    assert launcher.wait(15) == 0, launcher.stderr()
    wait_for(node1.read_pid_file, 10, what="pid file")
    # The default port is the monitor's; the reply follows its greeting.
    out = wait_for(lambda: (lambda r: r.returncode == 0 and r.stdout)(
        node2.run([BIN + "pipecall", "node1"], input="C?\n", check=False)), 20, what="reply")
    assert re.fullmatch(r"[0-9a-f]{8}\na\n\? ABCFGHILMNOPRSTWY\n", out), out
