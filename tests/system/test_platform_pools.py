"""Pools move between test hosts with their file systems, volumes and the
identities of the logical units on them, while each node's target
configuration stays its own."""

import json

import pytest

from harness import HarnessError
from harness.platform_state import NodePlatform, Pool


def mounts(host):
    return [line.split()[1] for line in host.run(["cat", "/proc/self/mounts"]).stdout.splitlines()]


def present(host, path):
    """Whether the path exists as the host's own processes see it (binds
    made inside a host are not in the harness's map of its folders)."""
    return host.run(["test", "-e", path], check=False).returncode == 0


def sqlite_rows(host, sql):
    """Rows as the sqlite3 program inside the host shows them."""
    return host.run(["sqlite3", "/var/lib/qzm-platform/platform.db", sql]).stdout.split()


def test_a_pool_moves_with_its_units_identity_and_not_with_the_nodes_configuration(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    one, two = NodePlatform(node1), NodePlatform(node2)
    tank = Pool(cluster, "tank", volumes={"vol1": 64 << 20})

    tank.import_on(node1)
    assert "/tank" in mounts(node1)
    assert "/tank" not in mounts(node2)
    assert one.tool("mountpoint", "tank").stdout.strip() == "/tank"
    two_refused = two.tool("mountpoint", "tank", check=False)
    assert two_refused.returncode == 1 and "zfs_open" in two_refused.stderr, "not imported on node2"

    one.host_group("hg1", ["iqn.1991-05.com.example:client"])
    guid = one.create_lu(tank.zvol("vol1"))
    assert one.add_view(guid, host_group="hg1") == (0, 0)
    node1.run(["/bin/sh", "-c", "echo written on node1 > /tank/marker"])

    with pytest.raises(HarnessError, match="busy"):
        tank.export_from(node1)
    one.tool("delete-lu", guid)
    tank.export_from(node1)
    assert "/tank" not in mounts(node1)
    assert not present(node1, "/dev/zvol/rdsk/tank/vol1")
    assert not present(node1, "/tank/marker")

    tank.import_on(node2)
    assert "/tank" in mounts(node2)
    assert node2.run(["cat", "/tank/marker"]).stdout == "written on node1\n", "the file system came along"
    assert present(node2, "/dev/zvol/rdsk/tank/vol1")
    two.tool("volume", "tank/vol1")
    assert two.import_lu(tank.zvol("vol1")) == guid, "the identity travels in the backing store"

    dump1, dump2 = one.dump(), two.dump()
    assert [v["guid"] for v in dump1["view"]] == [guid], "node1 keeps its view under the GUID"
    assert dump2["view"] == [] and dump2["stmf_group"] == [], "node2's configuration is its own"
    assert [g["name"] for g in dump1["stmf_group"]] == ["hg1"]
    assert [p["name"] for p in dump2["pool"]] == ["tank"] and dump1["pool"] == []
    assert sqlite_rows(node2, "SELECT guid FROM lu") == [guid]
    assert sqlite_rows(node1, "SELECT guid FROM lu") == []
    assert sqlite_rows(node1, "SELECT guid || '|' || host_group FROM view") == [guid + "|hg1"]
    assert sqlite_rows(node2, "SELECT count(*) FROM view") == ["0"]
    json.dumps(dump2)   # the dump is plain JSON


def test_a_forced_export_stands_for_a_crash_and_the_next_node_still_imports(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    one, two = NodePlatform(node1), NodePlatform(node2)
    tank = Pool(cluster, "tank", volumes={"vol1": 8 << 20, "sub/vol2": 8 << 20})
    tank.import_on(node1)
    guid = one.create_lu(tank.zvol("sub/vol2"))

    with pytest.raises(HarnessError, match="imported on node1"):
        tank.import_on(node2)
    tank.export_from(node1, force=True)
    assert "/tank" not in mounts(node1)
    assert [row["guid"] for row in one.dump()["lu"]] == [guid], "the crashed node's registration stays"

    tank.import_on(node2)
    assert two.import_lu(tank.zvol("sub/vol2")) == guid
    again = two.tool("import-lu", tank.zvol("sub/vol2"), check=False)
    assert again.returncode == 1 and "errno 114" in again.stderr, "EALREADY for a registered unit"
    refused = two.tool("import-lu", tank.zvol("vol1"), check=False)
    assert refused.returncode == 1, "a volume that holds no unit imports nothing"
    assert [u["guid"] for u in json.loads(two.tool("list").stdout)] == [guid]


@pytest.mark.nodes(1)
def test_seeded_state_is_what_the_stand_ins_answer_inside_the_host(cluster):
    node = NodePlatform(cluster["node1"])
    target = "iqn.2010-08.org.example:t1"
    node.iscsi_target(target, "tpg1", "[fd00:195::1]")
    node.session(target, "iqn.1991-05.com.example:h1", "h1", created=1700000000)
    node.target_port("wwn.5000000000000001", provider="qlt", status=5, protocol=0)
    node.service("svc:/network/iscsi/target:default", "disabled", enables_before_online=2)
    node.transition("target", target, 3)
    node.alua(True, 1)
    node.fault("stmfImportLu", 0x8001, count=1)

    refused = node.tool("import-lu", "/nonexistent", check=False)
    assert "stmfImportLu: 32769" in refused.stderr, "the injected fault answers first"
    assert "stmfImportLu: 33028" in node.tool("import-lu", "/nonexistent", check=False).stderr, \
        "then the call itself (no such data file)"

    state = node.dump()
    ports = {p["ident"]: p for p in state["target_port"]}
    assert ports[target]["status"] == 7 and ports[target]["protocol"] == 5
    assert ports["wwn.5000000000000001"]["provider"] == "qlt"
    config = state["iscsi_config"][0]
    assert config["generation"] == 1
    assert config["config"]["tpgs"] == [{"name": "tpg1", "portals": ["[fd00:195::1]:3260"]}]
    assert config["config"]["targets"][0]["bindings"] == [{"tpg": "tpg1", "tag": 2}]
    assert [s["initiator"] for s in state["session"]] == ["iqn.1991-05.com.example:h1"]
    assert {s["instance"]: s["state"] for s in state["smf"]}["svc:/network/iscsi/target:default"] == "disabled"
    assert state["transition"] == [{"kind": "target", "object": target, "reads": 3, "final_status": None}]
    assert {s["name"]: s["value"] for s in state["setting"]}["alua.node"] == "1"
    assert state["fault"][0]["count"] == 0
    assert state["fmevents"] == []
