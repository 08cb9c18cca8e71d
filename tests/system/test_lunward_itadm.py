"""The target sync tool's iSCSI and group sub-commands against the test
server on two hosts: create-target without a name sends one generated name
to every node; delete-hg of a group that a view on node2 uses is refused
before any node is asked; alua-enable names this host as master on both
nodes and refuses a cluster that does not hold this host; alua-enable and
alua-disable exit with the highest code a node gave; alua-state and the
sync requests of an ALUA pair."""

import json
import os
import re
import signal

import pytest

from harness import INSTALL_ROOT, wait_for
from harness.platform_state import NodePlatform
from test_lunward_startup import PROBE, cluster  # noqa: F401  (the two-host fixture)

CALLS = INSTALL_ROOT + "/log/test_server.calls"
VIEWS = INSTALL_ROOT + "/etc/test_server.views"


def calls(host):
    """The procedures the host's test server was asked, as (number, fields)."""
    out = []
    for line in host.run(["cat", CALLS], check=False).stdout.splitlines():
        number, *fields = line.split()
        out.append((int(number), dict(f.split("=", 1) for f in fields)))
    return out


@pytest.fixture
def fresh(cluster):  # noqa: F811
    for host in cluster:
        host.run(["rm", "-f", CALLS, VIEWS])
    yield cluster
    for host in cluster:
        host.run(["rm", "-f", CALLS, VIEWS])


def run(host, *args):
    return host.run([PROBE, "run", *args], check=False, timeout=120)


def test_create_target_without_a_name_sends_one_generated_name(fresh):
    r = run(fresh["node1"], "create-target")
    assert r.returncode == 0, (r.stdout, r.stderr)
    names = [fields["target"] for host in fresh for number, fields in calls(host) if number == 23]
    assert len(names) == 2 and names[0] == names[1], names
    assert re.fullmatch(r"iqn\.[0-9]{4}-[0-9]{2}\.[a-z.]+:02:[0-9a-f-]{36}", names[0])
    assert r.stdout.count("Target %s successfully created" % names[0]) == 2, r.stdout


def test_create_target_present_on_one_node_reports_its_code(fresh):
    node2 = fresh["node2"]
    node2.write(INSTALL_ROOT + "/etc/test_server.rules", "23 17\n")
    try:
        r = run(fresh["node1"], "create-target", "iqn.2010-01.com.example:t1")
    finally:
        node2.run(["rm", "-f", INSTALL_ROOT + "/etc/test_server.rules"])
    assert r.returncode == 17, (r.stdout, r.stderr)
    assert r.stdout.count("Target iqn.2010-01.com.example:t1 successfully created") == 1, r.stdout
    # Both nodes were asked, with the name as given.
    for host in fresh:
        assert [(n, f["target"]) for n, f in calls(host)] == [(23, "iqn.2010-01.com.example:t1")]


def test_delete_hg_of_a_group_a_view_uses_is_refused(fresh):
    fresh["node2"].write(VIEWS, "600144F0000000000000000000000001 hg1 - 3\n")
    r = run(fresh["node1"], "delete-hg", "hg1")
    assert r.returncode == 17, (r.stdout, r.stderr)
    assert ("delete-hg: group hg1 is part of an existing view entry "
            "[600144F0000000000000000000000001:3] cannot delete!") in r.stdout
    # Only the view listings went out; no node was asked to delete.
    for host in fresh:
        assert [number for number, _ in calls(host)] == [38], host.name

    # A group no view uses goes to every node.
    r = run(fresh["node1"], "delete-hg", "hg2")
    assert r.returncode == 0, (r.stdout, r.stderr)
    for host in fresh:
        assert [number for number, _ in calls(host)][-1] == 13


def test_alua_enable_names_this_host_master_on_both_nodes(fresh):
    r = run(fresh["node2"], "alua-enable")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "Enabling ALUA on node1 and node2..." in r.stdout and "ALUA enabled." in r.stdout
    for host in fresh:
        asked = calls(host)
        assert [number for number, _ in asked] == [46, 6], host.name
        assert asked[0][1]["master"] == "node2" and asked[0][1]["remote"] == "node1"


def test_alua_enable_reports_the_failing_node(fresh):
    node2 = fresh["node2"]
    node2.write(INSTALL_ROOT + "/etc/test_server.rules", "46 5\n")
    try:
        r = run(fresh["node1"], "alua-enable")
    finally:
        node2.run(["rm", "-f", INSTALL_ROOT + "/etc/test_server.rules"])
    assert r.returncode == 5, (r.stdout, r.stderr)
    assert "ALUA configuration returned error on node node2" in r.stderr


# Sub-command, the rules each node's server answers by, the exit status (the
# highest code a node gave) and the procedures every node was asked.
ALUA_FANOUT_CASES = [
    pytest.param("alua-disable", {}, 0, [45], id="disable"),
    pytest.param("alua-disable", {"node2": "45 5"}, 5, [45], id="disable-other-node-fails"),
    pytest.param("alua-disable", {"node1": "45 5", "node2": "45 13"}, 13, [45], id="disable-both-fail"),
    pytest.param("alua-enable", {"node1": "46 13", "node2": "46 5"}, 13, [46, 6], id="enable-both-fail"),
    pytest.param("alua-enable", {"node2": "6 5"}, 5, [46, 6], id="enable-proxy-start-fails"),
]


@pytest.mark.parametrize("command, rules, code, asked", ALUA_FANOUT_CASES)
def test_alua_pair_commands_exit_with_the_highest_node_code(fresh, command, rules, code, asked):
    for name, rule in rules.items():
        fresh[name].write(INSTALL_ROOT + "/etc/test_server.rules", rule + "\n")
    try:
        r = run(fresh["node1"], command)
    finally:
        for host in fresh:
            host.run(["rm", "-f", INSTALL_ROOT + "/etc/test_server.rules"])
    assert r.returncode == code, (r.stdout, r.stderr)
    for host in fresh:
        assert [number for number, _ in calls(host)] == asked, host.name
    if command == "alua-disable":
        assert r.stdout.splitlines() == ["Disabling ALUA on all nodes - please wait...", "ALUA has been disabled."]


# The name this host goes by for one run, the exit status and the master
# named to the nodes (None: no node is asked).  Host names compare without
# case, and the master is the node list's spelling.
ALUA_ENABLE_HOST_CASES = [
    ("elsewhere", 22, None),
    ("NODE1", 0, "node1"),
]


@pytest.mark.parametrize("hostname, code, master", ALUA_ENABLE_HOST_CASES)
def test_alua_enable_needs_this_host_in_the_pair(fresh, hostname, code, master):
    # A UTS namespace of its own renames this host for the one run only.
    r = fresh["node1"].run(["unshare", "--uts", "/bin/sh", "-c", 'hostname "$1" && exec "$2" run alua-enable',
                            "sh", hostname, PROBE], check=False, timeout=120)
    assert r.returncode == code, (r.stdout, r.stderr)
    asked = {host.name: calls(host) for host in fresh}
    if master is None:
        assert ("Unable to locate this host name (%s) in list of cluster nodes - cannot configure ALUA." % hostname
                in r.stderr)
        assert "Enabling ALUA" not in r.stdout and "ALUA enabled." not in r.stdout
        assert all(n not in (46, 6) for host_calls in asked.values() for n, _ in host_calls), asked
    else:
        for name, host_calls in asked.items():
            assert [n for n, _ in host_calls] == [46, 6], name
            assert (host_calls[0][1]["master"], host_calls[0][1]["remote"]) == (master, "node2"), name


@pytest.fixture
def pair(fresh):
    """node1 is the master of an ALUA pair with node2; its kernel ALUA is off."""
    node1 = fresh["node1"]
    node1.write(INSTALL_ROOT + "/etc/ALUA.cfg", "PROXYHOST=node1\nNODEID=0\nREMOTE=node2\n")
    NodePlatform(node1).alua(False)
    yield fresh
    node1.run(["rm", "-f", INSTALL_ROOT + "/etc/ALUA.cfg", INSTALL_ROOT + "/etc/test_server.rules"])
    NodePlatform(node1).alua(False)


def test_alua_state_reports_the_pair_and_repairs_this_node(pair):
    node1 = pair["node1"]
    r = run(node1, "alua-state", "json")
    assert r.returncode == 0, (r.stdout, r.stderr)
    doc = json.loads(r.stdout[r.stdout.index("{"):])
    config = doc["configuration"]
    assert config["enabled"] is True and config["master"] is True
    assert (config["master-host"], config["remote-host"], config["this-host"]) == ("node1", "node2", "node1")
    assert (config["local-host-node-id"], config["remote-host-node-id"]) == (0, 1)
    assert config["remote-host-for-sync"] == "node2"
    # The test server reports ALUA off on both nodes.
    assert doc["nodes"]["node1"] == {"master": True, "system-alua-enabled": False, "system-node-id": -1,
                                     "lunward-alua-enabled": False, "lunward-node-id": -1}
    assert doc["nodes"]["node2"]["master"] is False
    # The tool's start-up switched this node's kernel ALUA on with id 0.
    assert NodePlatform(node1).query("SELECT value FROM setting WHERE name = 'alua.enabled'") == [("1",)]

    pair["node1"].run(["rm", "-f", INSTALL_ROOT + "/etc/ALUA.cfg"])
    r = run(node1, "alua-state")
    assert r.returncode == 0 and "ALUA is disabled" in r.stdout, (r.stdout, r.stderr)


def test_sync_requests_name_the_node_to_restore_to(pair):
    node1, node2 = pair["node1"], pair["node2"]
    r = run(node1, "request-alua-sync")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert [(n, f["restore"]) for n, f in calls(node2) if n == 43] == [(43, "node1")]
    r = run(node1, "push-alua-sync")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert [(n, f["restore"]) for n, f in calls(node1) if n == 43] == [(43, "node2")]

    # The restoring node's failure comes back as 11.
    node2.write(INSTALL_ROOT + "/etc/test_server.rules", "43 5\n")
    assert run(node1, "request-alua-sync").returncode == 11
    # Without a pair there is no node to ask.
    node1.run(["rm", "-f", INSTALL_ROOT + "/etc/ALUA.cfg"])
    assert run(node1, "request-alua-sync").returncode == 2


def test_alua_enable_without_a_two_node_list_changes_nothing(fresh):
    # Last in this file: it stops node1's cluster monitor.
    node1 = fresh["node1"]
    for pid in node1.find("qzmmon"):
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not node1.find("qzmmon"), 10, what="qzmmon of node1 to end")
    r = run(node1, "alua-enable")
    assert r.returncode == 22, (r.stdout, r.stderr)
    assert ("Cluster returned invalid number of nodes (2 required) for ALUA (0) - cannot configure ALUA."
            in r.stdout)
    assert all(n not in (46, 6) for host in fresh for n, _ in calls(host))
