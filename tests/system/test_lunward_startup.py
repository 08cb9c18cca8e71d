"""The target sync tool's start-up on two test hosts, each with its own
rpcbind, cluster monitor and the test server standing in for the sync
server: in a cluster it connects to every node; with the monitor stopped it
falls back to this host and the ALUA peer named in ALUA.cfg, and marks both
as the pair."""

import os
import shutil
import signal
import sys

import pytest

from harness import INSTALL_ROOT, Cluster, wait_for
from harness.rpcbind import registered, start_rpcbind

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import config_text, install, start_daemon, wait_all_up  # noqa: E402

PROGRAM = 0x30000050
PROBE = INSTALL_ROOT + "/bin/lunward_probe"
SERVER = INSTALL_ROOT + "/bin/lunward_test_server"
ALUA_CFG = INSTALL_ROOT + "/etc/ALUA.cfg"


@pytest.fixture(scope="module")
def cluster():
    made = Cluster(2).start()
    try:
        install(made, config_text(nodes=2))
        for host in made:
            for tool in ("lunward_probe", "lunward_test_server"):
                shutil.copy(os.path.join(made.build_dir, "tests", tool), host.path(INSTALL_ROOT + "/bin/" + tool))
            start_rpcbind(host)
            host.start([SERVER], name="lunward_test_server")
            wait_for(lambda h=host: registered(h, PROGRAM, "tcp"), 10, what="test server on %s" % host.name)
            start_daemon(host)
        wait_all_up(made)
        yield made
    finally:
        made.teardown()


def init(host):
    r = host.run([PROBE, "init"], check=False, timeout=60)
    connections = {}
    for line in r.stdout.splitlines():
        words = line.split()
        if words[:1] == ["connection"]:
            connections[words[1]] = dict(w.split("=", 1) for w in words[2:])
    return r.returncode, connections, r


def test_cluster_connects_every_node(cluster):
    rc, connections, r = init(cluster["node1"])
    assert rc == 0, (r.stdout, r.stderr)
    assert sorted(connections) == ["node1", "node2"]
    assert connections["node1"]["local"] == "1" and connections["node2"]["local"] == "0"
    assert all(c["alua"] == "0" and c["error"] == "-" for c in connections.values())
    assert "rpc_enabled=1" in r.stdout


def test_without_monitor_this_host_and_the_alua_peer(cluster):
    node1 = cluster["node1"]
    for pid in node1.find("qzmmon"):
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not node1.find("qzmmon"), 10, what="qzmmon of node1 to end")

    rc, connections, r = init(node1)
    assert rc == 0, (r.stdout, r.stderr)
    assert list(connections) == ["127.0.0.1"]

    node1.write(ALUA_CFG, "PROXYHOST=node1\nNODEID=0\nREMOTE=node2\n")
    try:
        rc, connections, r = init(node1)
        assert rc == 0, (r.stdout, r.stderr)
        assert list(connections) == ["127.0.0.1", "node2"]
        assert connections["127.0.0.1"]["local"] == "1"
        assert connections["127.0.0.1"]["alua"] == connections["node2"]["alua"] == "1"
        assert "rpc_enabled=1" in r.stdout

        # A peer that cannot be reached: the start-up says so with 4.
        node1.write(ALUA_CFG, "PROXYHOST=node1\nNODEID=0\nREMOTE=node9\n")
        rc, connections, r = init(node1)
        assert rc == 4, (r.stdout, r.stderr)
        assert list(connections) == ["127.0.0.1"]
    finally:
        node1.run(["rm", "-f", ALUA_CFG])
