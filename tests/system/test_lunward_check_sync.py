"""check-sync on test hosts that each serve the target sync program.

Three hosts: a host group with two members that only node1 has is six
changes (its creation and both members on node2 and on node3), shown per
node in text and JSON; `-m` makes it on both, after which nothing differs;
secrets that only node1 holds are masked in the report and still reach the
others; a node whose server is gone stops the check with EHOSTDOWN, and
one that dies during the merge fails that node alone.
Two hosts: a target alias that differs is a conflict, settled by -mL or
-mR."""

import errno
import json
import re

import pytest

from harness import INSTALL_ROOT, wait_for
from harness.platform_state import NodePlatform
from synchosts import start_server, sync_cluster

LUNWARD = INSTALL_ROOT + "/bin/lunward"
MASK = "************"
MEMBERS = ["iqn.2026-01.com.example:host.a", "iqn.2026-01.com.example:host.b"]
TARGET = "iqn.2026-01.com.example:sync.t1"


def lunward(host, *args):
    return host.run([LUNWARD] + list(args), check=False, timeout=300)


def ok(host, *args):
    r = lunward(host, *args)
    assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr)
    return r


def differs(host, *args):
    """A check-sync run that finds the nodes differ: it exits 11 (EAGAIN),
    so that a script can tell it from nodes in sync."""
    r = lunward(host, *args)
    assert r.returncode == errno.EAGAIN, (args, r.returncode, r.stdout, r.stderr)
    return r


def pairs(document):
    """The JSON document with every object as a list of (key, value) pairs,
    so that a key given twice (a group with two new members) stays twice."""
    return json.loads(document, object_pairs_hook=list)


def member(obj, *path):
    """The value under the keys of `path` in a pairs document (the first of
    a repeated key)."""
    for key in path:
        obj = next(v for k, v in obj if k == key)
    return obj


def report(host, *args):
    """check-sync -j on the host, parsed; the meta-data block comes first
    inside each node's object."""
    r = differs(host, "-j", "check-sync", *args)
    return r.stdout, pairs(r.stdout[r.stdout.index("{"):])


def changes(host):
    r = lunward(host, "check-sync")
    line = next(l for l in r.stdout.splitlines() if l.startswith("Total of "))
    count = int(line.split()[2])
    assert r.returncode == (errno.EAGAIN if count else 0), (count, r.returncode, r.stdout, r.stderr)
    return count


def host_groups(host):
    rows = NodePlatform(host).query(
        "SELECT g.name, m.member FROM stmf_group g LEFT JOIN stmf_group_member m "
        "ON m.kind = g.kind AND m.group_name = g.name WHERE g.kind = 'host' ORDER BY g.name, m.member")
    return rows


# ---- three hosts ----------------------------------------------------------

@pytest.fixture(scope="module")
def three():
    with sync_cluster(3) as made:
        yield made


@pytest.fixture
def nodes(three):
    """The three hosts, each test starting and leaving them alike."""
    cluster, servers = three
    assert changes(cluster["node1"]) == 0
    yield cluster
    ok(cluster["node1"], "check-sync", "-m")


def test_group_on_one_node_is_made_on_the_others(nodes):
    node1, node2, node3 = nodes["node1"], nodes["node2"], nodes["node3"]
    NodePlatform(node1).host_group("hg1", MEMBERS)

    r = differs(node1, "check-sync")
    assert "Total of 6 changes required." in r.stdout, r.stdout
    for name in ("node2", "node3"):
        assert "CREATE   HostGroup \033[34mhg1\033[0m on node \033[37m%s\033[0m with all members." % name in r.stdout
        for m in MEMBERS:
            assert ("ADD      HostGroup member \033[32m%s\033[0m to group \033[34mhg1\033[0m on node \033[37m%s\033[0m"
                    % (m, name)) in r.stdout
    assert "on node \033[37mnode1" not in r.stdout

    _, doc = report(node1)
    for name in ("node2", "node3"):
        group = member(doc, "Nodes", name, "HostGroup")
        assert member(group, "Create") == ["hg1"]
        assert member(group, "Add") == [("hg1", MEMBERS[0]), ("hg1", MEMBERS[1])]
    assert member(doc, "Nodes", "node1", "HostGroup") == []
    assert member(doc, "Conflicts", "Targets") == []

    # Nothing changed yet; the merge makes the group on both others.
    assert host_groups(node2) == []
    r = ok(node1, "check-sync", "-m")
    assert "Total of 6 changes required." in r.stdout
    expected = [("hg1", m) for m in MEMBERS]
    for host in (node1, node2, node3):
        assert host_groups(host) == expected, host.name
    assert changes(node1) == 0
    ok(node1, "delete-hg", "hg1")


def test_secrets_only_node1_holds_are_masked_and_still_merged(nodes):
    node1 = nodes["node1"]
    chap = "chap-secret-of-node1"
    radius = "radius-secret-of-node1"
    ok(node1, "create-target", "-n", TARGET)
    # Set on this node alone (global -l).
    ok(node1, "-l", "modify-target", "-s", chap, TARGET)
    ok(node1, "-l", "modify-defaults", "-d", radius)
    try:
        text, doc = report(node1)
        assert chap not in text and radius not in text
        for name in ("node2", "node3"):
            assert member(doc, "Nodes", name, "Targets", "Set", TARGET, "Chapsecret") == MASK
            assert member(doc, "Nodes", name, "Defaults", "Set", "RadiusSecret") == MASK
        r = differs(node1, "check-sync")
        assert chap not in r.stdout and radius not in r.stdout
        assert "\033[37mCHAPSECRET\033[0m from \033[34m%s\033[0m to \033[34m%s\033[0m" % (MASK, MASK) in r.stdout
        assert "Default radius secret from \033[34m%s\033[0m to \033[34m%s\033[0m" % (MASK, MASK) in r.stdout

        # The stored forms are compared: once merged, they are equal.
        ok(node1, "check-sync", "-m")
        assert changes(node1) == 0
    finally:
        ok(node1, "delete-target", TARGET)


def test_a_node_without_its_server_stops_the_check(three, nodes):
    _, servers = three
    node1, node3 = nodes["node1"], nodes["node3"]
    servers["node3"].kill()
    try:
        NodePlatform(node1).host_group("hg-down", MEMBERS[:1])
        for args in ([], ["-m"]):
            r = lunward(node1, "check-sync", *args)
            assert r.returncode == errno.EHOSTDOWN, (args, r.returncode, r.stdout, r.stderr)
            assert "Some servers are reported as down - cannot perform sync check" in r.stdout
        # Nothing was made on the node that answers.
        assert host_groups(nodes["node2"]) == []
    finally:
        NodePlatform(node1).change([("DELETE FROM stmf_group_member WHERE group_name = 'hg-down'", ()),
                                    ("DELETE FROM stmf_group WHERE name = 'hg-down'", ())])
        servers["node3"] = start_server(node3)
        wait_for(lambda: lunward(node1, "check-sync").returncode == 0, 60, what="node3's server back")


def test_a_server_dying_during_the_merge_fails_that_node_alone(three, nodes):
    """The merge writes to node3's connection after its server is gone: the
    tool must not die of SIGPIPE but finish node2 and name node3 on the
    console as a server that is down, once (the report's own lines name
    every node anyway)."""
    _, servers = three
    node1, node2, node3 = nodes["node1"], nodes["node2"], nodes["node3"]
    count = 600
    names = ["hg-many-%03d" % i for i in range(count)]
    NodePlatform(node1).change([("INSERT INTO stmf_group (kind, name) VALUES ('host', ?)", (n,)) for n in names])

    def made(host):
        return NodePlatform(host).query("SELECT count(*) FROM stmf_group WHERE name LIKE 'hg-many-%'")[0][0]
    try:
        merge = node1.start([LUNWARD, "check-sync", "-m"], name="merge")
        # Kill node3's server once the merge has begun with it, well before its end.
        wait_for(lambda: made(node3) > 0 or not merge.running(), 120, interval=0.005, what="the merge on node3")
        servers["node3"].kill()
        status = merge.wait(300)
        assert made(node3) < count, "the merge ended before node3's server was killed"
        assert status == errno.ETIMEDOUT, (status, merge.stdout(), merge.stderr())
        down = re.findall(r"^Server is down: (\S+): RPC: ", merge.stderr(), re.M)
        assert down == ["node3"], (merge.stdout(), merge.stderr())
        assert made(node2) == count
    finally:
        for host in (node1, node2, node3):
            NodePlatform(host).change([("DELETE FROM stmf_group WHERE name LIKE 'hg-many-%'", ())])
        servers["node3"] = start_server(node3)
        wait_for(lambda: lunward(node1, "check-sync").returncode == 0, 60, what="node3's server back")


# ---- two hosts -------------------------------------------------------------

@pytest.fixture(scope="module")
def two():
    with sync_cluster(2) as (cluster, _):
        yield cluster


def alias(host):
    config = NodePlatform(host).dump()["iscsi_config"][0]["config"]
    target = next(t for t in config["targets"] if t["name"] == TARGET)
    return target["properties"].get("alias")


@pytest.mark.parametrize("flag, winner", [("-mL", "alias-of-node1"), ("-mR", "alias-of-node2")])
def test_alias_conflict_is_settled_by_the_side_named(two, flag, winner):
    node1, node2 = two["node1"], two["node2"]
    ok(node1, "create-target", "-n", TARGET, "-l", "alias-of-node1")
    ok(node2, "-l", "modify-target", "-l", "alias-of-node2", TARGET)
    try:
        r = differs(node1, "check-sync")
        assert "Total of 1 changes required." in r.stdout
        assert ("CONFLICT Target %s ALIAS differs on nodes: node1(local):'alias-of-node1' VS "
                "node2(remote):'alias-of-node2'" % TARGET) in r.stdout, r.stdout
        assert "require  manual intervention" in r.stdout
        _, doc = report(node1)
        assert member(doc, "Conflicts", "Targets", TARGET, "Alias") == "node1:'alias-of-node1' VS node2:'alias-of-node2'"
        assert member(doc, "Nodes", "node2", "Targets") == []

        # Without a side -m changes nothing, and the nodes still differ.
        differs(node1, "check-sync", "-m")
        assert (alias(node1), alias(node2)) == ("alias-of-node1", "alias-of-node2")

        r = ok(node1, "check-sync", flag)
        assert "CONFLICT" not in r.stdout
        assert (alias(node1), alias(node2)) == (winner, winner)
        assert changes(node1) == 0
    finally:
        ok(node1, "delete-target", TARGET)


def test_a_portal_the_merge_cannot_take_is_named(two):
    """Each node's group holds the portal the other node's group wants: the
    merge ends 17 and names on the console, for each node, the group, the
    portal and the group that holds it there."""
    node1, node2 = two["node1"], two["node2"]
    ok(node1, "-l", "create-tpg", "tpg-a", "10.99.66.1")
    ok(node2, "-l", "create-tpg", "tpg-b", "10.99.66.1")
    try:
        r = lunward(node1, "check-sync", "-m")
        assert r.returncode == 17, (r.returncode, r.stdout, r.stderr)
        for host, group, holder in (("node2", "tpg-a", "tpg-b"), ("node1", "tpg-b", "tpg-a")):
            assert ("%s: create-tpg: portal 10.99.66.1:3260 is held by target portal group '%s' - '%s' not changed"
                    % (host, holder, group)) in r.stderr, r.stderr
    finally:
        ok(node1, "-l", "delete-tpg", "tpg-a")
        ok(node2, "-l", "delete-tpg", "tpg-b")
