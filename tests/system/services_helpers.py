"""Shared pieces of the services system tests: the two-node configuration,
the saved instance state, starting daemons and waiting on their lines and
states, and requests through the tests' own protocol client."""

import json
import os
import re

from harness import INSTALL_ROOT, wait_for

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PROTO = os.path.join(SOURCE, "tests", "proto", "qzmproto.py")
with open(PROTO) as _f:
    PROTO_SOURCE = _f.read()
STATE_NAMES = ["unknown", "stopped", "starting", "running", "stopping", "halting", "halted", "panicking",
               "panicked", "broken_unsafe", "broken_safe", "aborting", "lost", "bouncing", "broken_site_safe"]


def config_text(global_lines="", service_lines="", node1_server="IPDEVICE none\n", node2_server="IPDEVICE none\n",
                timeouts=(8, 12), name="svctest"):
    return ("CLUSTER_NAME %s\nPOLL_TIME 1\n" % name + global_lines
            + "MACHINE node1 10.195.0.1\nNET node2\n"
            + "MACHINE node2 10.195.0.2\nNET node1\n"
            + "SERVICE svc1 10.195.0.100 / 24 \"test service\"\n"
            + "INITIMEOUT %d\nRUNTIMEOUT %d\n" % timeouts + service_lines
            + "SERVER node1\n" + node1_server
            + "SERVER node2\n" + node2_server)


def set_instance(host, mode=1, state=1, blocked=False):
    """The saved state of the host's svc1 instance (read with -i: mode and
    blocked flag kept, state stopped)."""
    host.write(INSTALL_ROOT + "/etc/state.%s/svc1" % host.name, "%d %d %d\n" % (mode, state, 0 if blocked else 1))


def start(host, debug=3, args=(), env=None):
    daemon = host.start([QZMMON, "-n", "-i", "-d", str(debug)] + list(args), name="qzmmon", env=env)
    wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 15, what="poll loop on " + host.name)
    return daemon


def state_of(host):
    """The host's svc1 state from its state file (the daemon rewrites it at
    every change)."""
    text = host.read(INSTALL_ROOT + "/etc/state.%s/svc1" % host.name)
    return STATE_NAMES[int(text.split()[1])]


def wait_state(host, state, timeout=30):
    return wait_for(lambda: state_of(host) == state, timeout, what="%s svc1 %s" % (host.name, state))


def wait_line(daemon, pattern, timeout=30, start=0):
    rx = re.compile(pattern, re.M)
    return wait_for(lambda: rx.search(daemon.stderr(), start), timeout, what=pattern)


def two_up(cluster, text, mode=1, debug=3, args=()):
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        set_instance(host, mode)
    d1, d2 = start(node1, debug, args), start(node2, debug, args)
    return node1, node2, d1, d2


def two_up_with_script(cluster, text, script):
    """Both nodes on `text`; node1's qzmexec is the shell script `script`,
    node2's the recording stub."""
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.write(INSTALL_ROOT + "/bin/qzmexec", "#!/bin/sh\n" + script, mode=0o755)
    for host in (node1, node2):
        set_instance(host)
    return node1, node2, start(node1), start(node2)


def starts(stub):
    return [c for c in stub.calls() if c["argv"][:1] == ["start"]]


def ask(host, requests, target=None):
    """Runs the requests (the JSON table of tests/proto/qzmproto.py) through
    the tests' own protocol client inside `host`, to `target` (the host's own
    address unless given); the replies."""
    target = target or "10.195.0.%s" % host.name[4:]
    out = host.run(["/usr/bin/python3", "-c", PROTO_SOURCE, target], input=json.dumps(requests), timeout=120)
    results = json.loads(out.stdout)
    assert all(r["error"] is None for r in results), results
    return [r["reply"] for r in results]
