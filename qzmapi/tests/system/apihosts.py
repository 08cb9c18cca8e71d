"""Shared set-up of the client API's system tests (tests/system/test_api*.py):
a cluster configuration for the test hosts, the password file made with
qzmpasswd inside each host, daemons started as an operator starts them, the
API driven through the test tool qzmapi_probe, and the daemons' own records
read over the request protocol with a few lines of socket code that share
nothing with the C++ client."""

import os
import re
import shlex
import shutil

from harness import INSTALL_ROOT, wait_for

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
PROBE = INSTALL_ROOT + "/bin/qzmapi_probe"
USER, PASSWORD = "apitest", "api test pw"


def address(n):
    return "10.195.0.%d" % n


def config_text(nodes=2, name="apitest", services=None, poll_time=1, extra_global="", machine_lines=None):
    """Every node sends a net heartbeat to every other node. services is a
    list of (name, float address, description, [servers]) where a server is
    a machine name or (machine, extra server lines)."""
    text = ("CLUSTER_NAME %s\nCLUSTER_DESCRIPTION \"api tests\"\nPOLL_TIME %d\n" % (name, poll_time)
            + extra_global)
    for n in range(1, nodes + 1):
        text += "MACHINE node%d %s\n" % (n, address(n))
        for peer in range(1, nodes + 1):
            if peer != n:
                text += "NET node%d\n" % peer
        text += (machine_lines or {}).get("node%d" % n, "")
    for svc, floating, desc, servers in services or []:
        text += "SERVICE %s %s / 24 \"%s\"\nINITIMEOUT 20\nRUNTIMEOUT 20\n" % (svc, floating, desc)
        for server in servers:
            machine, lines = (server, "") if isinstance(server, str) else server
            text += "SERVER %s\nIPDEVICE none\n%s" % (machine, lines)
    return text


def install(cluster, config, mode=0):
    """The configuration, a password file (made by qzmpasswd inside the host,
    so it is keyed as that host's daemon reads it) and a saved state of every
    local instance (stopped, unblocked, in the mode given: without one the
    daemon takes the instance for broken) on every host."""
    cluster.write_all(INSTALL_ROOT + "/etc/config", config)
    for host in cluster:
        host.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", USER], input=PASSWORD + "\n")
        # The test tool is built beside the tests, not among the programs
        # that are installed; each host gets a copy in its bin/.
        shutil.copy(os.path.join(cluster.build_dir, "tests", "qzmapi_probe"), host.path(PROBE))
    service = None
    for line in config.splitlines():
        words = line.split()
        if words[:1] == ["SERVICE"]:
            service = words[1]
        elif words[:1] == ["SERVER"] and service:
            cluster[words[1]].write(INSTALL_ROOT + "/etc/state.%s/%s" % (words[1], service), "%d 1 1\n" % mode)


def start_daemon(host):
    """Starts qzmmon as an operator does (it daemonises) and waits for its
    poll loop."""
    launcher = host.start([QZMMON, "-i"], name="qzmmon")
    assert launcher.wait(15) == 0, launcher.stderr()
    wait_for(host.read_pid_file, 10, what="pid file of %s" % host.name)
    wait_for(lambda: "Starting main heartbeat loop" in launcher.stderr(), 10, what="poll loop of %s" % host.name)
    return launcher


def probe(host, *args, timeout=60):
    """Runs the API test tool in host: its exit status and its name=value lines."""
    r = host.run([PROBE] + [str(a) for a in args], timeout=timeout, check=False)
    values = {}
    for line in r.stdout.splitlines():
        name, sep, value = line.partition("=")
        if sep:
            values[name] = value
    return r.returncode, values, r


_RAW_INFO = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], 1195), 5)
greeting = b""
while len(greeting) < 9:
    chunk = s.recv(9 - len(greeting))
    if not chunk:
        break
    greeting += chunk
s.sendall(("C" + sys.argv[2] + "\n").encode())
reply = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
sys.stdout.write(reply.decode("latin-1"))
"""


def raw_records(host, target, letters):
    """The daemon's info records as it sends them, each line split on blanks
    (quoted texts kept whole, with their quotes), grouped by letter."""
    out = host.run(["/usr/bin/python3", "-c", _RAW_INFO, target, letters], timeout=20).stdout
    assert out.startswith("a\n"), out
    records = {}
    for line in out[2:].splitlines():
        if line:
            records.setdefault(line[0], []).append(split_fields(line))
    return records


def split_fields(line):
    lexer = shlex.shlex(line, posix=False)
    lexer.whitespace = " "
    lexer.whitespace_split = True
    lexer.commenters = ""
    return list(lexer)


def peers_up(host, target, count):
    """True when target's daemon reports count incoming links, all Up."""
    h = raw_records(host, target, "H").get("H", [])
    return len(h) == count and all(line[2] == "Up" for line in h)


def wait_all_up(hosts):
    """Waits until every link into each of the hosts (node1..nodeN, all of
    them configured with each other) is up."""
    hosts = list(hosts)
    for host in hosts:
        n = int(host.name[4:])
        wait_for(lambda: peers_up(host, address(n), len(hosts) - 1), 30, what="every link into %s up" % host.name)


def instance_of(records, service_number):
    for line in records.get("I", []):
        if line[1] == str(service_number):
            return line
    return None


def wait_instance(host, target, service_number, state=None, priority=None, timeout=30):
    """Waits until target's instance of the service reports the state
    number and/or mode given."""
    def reached():
        line = instance_of(raw_records(host, target, "I"), service_number)
        return line is not None and (state is None or line[2] == str(state)) \
            and (priority is None or line[3] == str(priority)) and line
    return wait_for(reached, timeout, what="node %s service %d state %s mode %s" % (target, service_number,
                                                                                   state, priority))


def grep(pattern, text):
    return re.search(pattern, text, re.M)
