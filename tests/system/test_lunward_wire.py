"""The target sync wire on three test hosts, each with its own rpcbind, a
cluster monitor that lists the nodes and the test server standing in for
the sync server: the fan-out calls the local node first and then the
others, the text and JSON reports carry each node's code, and a node whose
server, rpcbind or link is gone is reported with its own code while the
others are still called."""

import json
import os
import shutil
import signal
import subprocess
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
RULES = INSTALL_ROOT + "/etc/test_server.rules"
ETIMEDOUT, EHOSTDOWN, EINVAL = 110, 112, 22
MARKER = "/tmp/lunward.rpc_timeout-node3"


class Node:
    def __init__(self, host):
        self.host = host
        self.rpcbind = None
        self.server = None

    def start_rpcbind(self):
        self.rpcbind = start_rpcbind(self.host)

    def start_server(self):
        self.server = self.host.start([SERVER], name="lunward_test_server")
        wait_for(lambda: registered(self.host, PROGRAM, "tcp") and registered(self.host, PROGRAM, "udp"), 10,
                 what="test server on %s" % self.host.name)


@pytest.fixture(scope="module")
def nodes():
    cluster = Cluster(3).start()
    try:
        install(cluster, config_text(nodes=3))
        made = {}
        for host in cluster:
            for tool in ("lunward_probe", "lunward_test_server"):
                shutil.copy(os.path.join(cluster.build_dir, "tests", tool), host.path(INSTALL_ROOT + "/bin/" + tool))
            node = made[host.name] = Node(host)
            node.start_rpcbind()
            node.start_server()
            start_daemon(host)
        wait_all_up(cluster)
        yield cluster, made
    finally:
        cluster.teardown()


def probe(host, *args, timeout=60):
    r = host.run([PROBE] + [str(a) for a in args], check=False, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def field(stderr, name):
    for line in stderr.splitlines():
        if line.startswith(name + ": "):
            return line[len(name) + 2:]
    return None


def rules(cluster, text):
    for host in cluster:
        host.write(RULES, text.get(host.name, ""))


def test_local_node_first_and_each_code_reported(nodes):
    cluster, _ = nodes
    rules(cluster, {"node3": "4 22 node3 refuses\n"})
    rc, out, err = probe(cluster["node2"], "fanout", 4)
    assert rc == EINVAL, (out, err)
    assert field(err, "connections").split() == ["node1", "node2*", "node3"]
    assert field(err, "replies").split() == ["node2", "node1", "node3"]
    assert out == ("node1:\n  procedure 4 done\n\nnode2:\n  procedure 4 done\n\n"
                   "node3:\n  Failed code 22 - Invalid argument\n\n")

    rc, out, err = probe(cluster["node2"], "fanout", 4, "json")
    assert rc == EINVAL
    report = json.loads(out)
    assert list(report) == ["node1", "node2", "node3"]
    assert [report[n]["Code"] for n in report] == ["0", "0", "22"]
    assert report["node1"]["Result"] == "procedure 4 done"
    assert report["node3"]["Error"] == "Invalid argument"

    rc, out, err = probe(cluster["node2"], "fanout", 4, "remote")
    assert field(err, "replies").split() == ["node1", "node3"]
    assert "node2" not in out
    rules(cluster, {})


def test_listing_prints_each_node_and_returns_a_failure(nodes):
    cluster, _ = nodes
    rules(cluster, {})
    rc, out, err = probe(cluster["node1"], "list", 34, "json")
    assert rc == 0, err
    assert json.loads(out) == {n: {"Host": n} for n in ("node1", "node2", "node3")}
    rules(cluster, {"node3": "34 2\n"})
    rc, out, err = probe(cluster["node1"], "list", 34, "json")
    assert rc == 2
    listing = json.loads(out)
    assert listing["node2"] == {"Host": "node2"}
    assert listing["node3"] == {"Error": "Remote node returned non zero exit code: 2 - No such file or directory"}
    rc, out, err = probe(cluster["node1"], "list", 34)
    assert rc == 2
    assert out == ("Host: node1\nHost: node2\n"
                   "Error retrieving host group information from node3 - No such file or directory\n")
    rules(cluster, {})


def test_delete_lu_unknown_elsewhere_is_success(nodes):
    cluster, _ = nodes
    rules(cluster, {"node1": "20 19\n", "node3": "20 19\n"})
    rc, out, _ = probe(cluster["node2"], "fanout", 20, "delete-lu")
    assert rc == 0, out
    # Only the nodes this fan-out called count: the local one alone
    # deleting nothing leaves its 19.
    rules(cluster, {"node2": "20 19\n", "node1": "20 0\n"})
    rc, out, _ = probe(cluster["node2"], "fanout", 20, "delete-lu", "local")
    assert rc == 19, out
    rules(cluster, {})


def test_killed_server_and_killed_rpcbind(nodes):
    cluster, made = nodes
    node3 = made["node3"]
    node3.server.kill()          # its registration stays with rpcbind
    try:
        rc, out, err = probe(cluster["node1"], "fanout", 4, "json")
        assert rc == ETIMEDOUT, (out, err)
        report = json.loads(out)
        assert report["node3"]["Code"] == str(ETIMEDOUT)
        assert report["node3"]["Error"].startswith("Connection failed [")
        assert report["node1"]["Code"] == report["node2"]["Code"] == "0"
        assert field(err, "replies").split() == ["node1", "node2", "node3"]

        node3.rpcbind.kill()
        rc, out, err = probe(cluster["node1"], "fanout", 4)
        assert rc == EHOSTDOWN, (out, err)
        assert "node3:\n  Connection failed [" in out
        assert "node2:\n  procedure 4 done" in out
    finally:
        cluster["node1"].run(["rm", "-f", MARKER])
        if not node3.rpcbind.running():
            node3.start_rpcbind()
        node3.start_server()


def test_cut_link_costs_the_connect_timeout_then_the_reduced_one(nodes):
    cluster, _ = nodes
    node1 = cluster["node1"]
    cluster.cut("node3")
    try:
        rc, out, _ = probe(node1, "connect", "node3", 0, 500000)
        values = dict(line.split("=", 1) for line in out.splitlines())
        assert rc == 1 and int(values["code"]) == EHOSTDOWN
        assert int(values["microseconds"]) < 500000 + 400000
        marker = node1.path(MARKER)
        assert os.stat(marker).st_mode & 0o777 == 0o644
        rc, out, _ = probe(node1, "connect", "node3", 0, 500000)
        values = dict(line.split("=", 1) for line in out.splitlines())
        # The bound leaves room for the local-node question the pass asks the
        # monitor; the full time-out would cost 500000.
        assert rc == 1 and int(values["microseconds"]) < 5000 + 300000
        # The reduced time-out is for the marked node only.
        rc, out, _ = probe(node1, "connect", "node2", 0, 500000)
        assert rc == 0, out
    finally:
        cluster.restore("node3")
    # With a marker life of 0 the marker of an earlier second no longer
    # applies; the success removes it.
    wait_for(lambda: probe(node1, "connect", "node3", 0, 500000, 0)[0] == 0, 20, what="node3 reachable again")
    assert not os.path.exists(node1.path(MARKER))


def test_rpc_meta_data_lists_every_answering_node(nodes):
    cluster, _ = nodes
    rc, out, _ = probe(cluster["node1"], "rpc-meta-data", "json")
    assert rc == 0
    block = json.loads(out)["RPCMetaData"]
    assert [k for k in block if k.startswith("node")] == ["node1", "node2", "node3"]
    assert block["node2"]["RPCVersion"] == "3.0.0"


def test_rpc_test_over_tcp_and_udp(nodes):
    cluster, _ = nodes
    rc, out, err = probe(cluster["node1"], "test-rpc", "node3")
    assert rc == 0, err
    assert err.count("success, local/remote version - 3.0.0/3.0.0") == 2
    cluster["node3"].run(["rpcinfo", "-d", "-T", "udp", str(PROGRAM), "1"])
    try:
        rc, out, err = probe(cluster["node1"], "test-rpc", "node3")
        assert rc == 11, err
        assert "ERROR: Could not remote connect to lunward RPC server node3" in err
    finally:
        cluster["node3"].run(["rpcinfo", "-d", str(PROGRAM), "1"], check=False)
        made = nodes[1]["node3"]
        made.server.kill()
        made.start_server()
