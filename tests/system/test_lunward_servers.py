"""The target sync tool against lunward_rpc on two test hosts (the other
tool tests of these sub-commands talk to a canned server): delete-hg of a
group a view on node2 uses is refused, and its JSON stays JSON whatever the
group is called; a group name over 255 characters is refused before it can
reach the group of its first 255; a name that is not UTF-8 still lists as
JSON; create-target reaches both frameworks and a portal group name with a
comma is refused; list-initiator of an unknown name exits 2; a caller the
servers refuse gets EACCES, not "server down", from every sub-command; a
value that the frameworks store and that is not UTF-8 is refused and kills
no server; a portal another group holds makes no second group; list-lu and
list-view of many LUs come back whole as JSON; a replay of create-tpg
with another portal adds it; a sync event the full queue cannot take is
said; a node whose server is down is named, not silently left out."""

import errno
import json

import pytest

from harness import INSTALL_ROOT
from harness.platform_state import NodePlatform
from synchosts import start_server, sync_cluster
from test_lunward_check_sync import lunward, ok

LUNWARD = INSTALL_ROOT + "/bin/lunward"   # for runs the helpers do not make (raw bytes, another user)
EEXIST, EINVAL, ENOENT, EACCES = errno.EEXIST, errno.EINVAL, errno.ENOENT, errno.EACCES
TARGET = "iqn.2026-01.com.example:servers.t1"
# Not UTF-8: the byte 0xff, as the command line passes it (Python's
# surrogate escape gives the process the raw byte).
BAD_BYTE_NAME = "bad\udcffbyte"


SERVERS = {}


@pytest.fixture(scope="module")
def two():
    with sync_cluster(2) as (cluster, servers):
        SERVERS.update(servers)
        yield cluster


@pytest.fixture
def nodes(two):
    """Both hosts; every group, unit and view made by a test goes again."""
    yield two
    for host in two:
        NodePlatform(host).change([("DELETE FROM %s" % table, ())
                                   for table in ("view", "lu_prop", "lu", "stmf_group_member", "stmf_group")])


def groups(host):
    return sorted(name for (name,) in NodePlatform(host).query("SELECT name FROM stmf_group WHERE kind = 'host'"))


def group_count(host):
    return NodePlatform(host).query("SELECT count(*) FROM stmf_group WHERE kind = 'host'")[0][0]


def raw(name):
    """A name that is not UTF-8 as the bytes a program gets (and the
    framework stores); any other name as it is."""
    encoded = name.encode("utf-8", "surrogateescape")
    return name if encoded.decode("utf-8", "replace") == name else encoded


def unit_with_view(host, number, host_group, lun=3):
    """A unit on a file of the host's own with a view to the host group;
    its GUID."""
    path = "%s/lu%d" % (INSTALL_ROOT, number)
    host.run(["truncate", "-s", "1M", path])
    node = NodePlatform(host)
    guid = node.create_lu(path)
    node.view(guid, 0, lun, host_group=raw(host_group))
    return guid


@pytest.mark.parametrize("name", ["hg1", 'hg "quoted" a\\b', BAD_BYTE_NAME])
def test_delete_hg_of_a_group_a_view_uses_is_refused_as_json(nodes, name):
    node1, node2 = nodes["node1"], nodes["node2"]
    ok(node1, "create-hg", name)
    guid = unit_with_view(node2, 1, name)
    r = node1.run([LUNWARD, "-j", "delete-hg", name], check=False, timeout=120)
    assert r.returncode == EEXIST, (r.stdout, r.stderr)
    document = json.loads(r.stdout)
    assert set(document) == {"node1", "node2"}
    error = document["node2"]["Error"]
    assert error.startswith("delete-hg: group ") and "[%s:0] cannot delete!" % guid in error
    for host in nodes:
        assert group_count(host) == 1, host.name


def test_a_group_name_over_255_characters_is_refused(nodes):
    node1, node2 = nodes["node1"], nodes["node2"]
    kept = "L" * 255
    ok(node1, "create-hg", kept)
    unit_with_view(node2, 1, kept)
    for args in (["delete-hg", "L" * 300], ["create-hg", "L" * 256], ["add-hg-member", "-g", "L" * 300, "iqn.x"]):
        r = lunward(node1, *args)
        assert r.returncode == EINVAL, (args[0], r.stdout, r.stderr)
        assert "host group name longer than 255 characters" in r.stderr
    for host in nodes:
        assert groups(host) == [kept], host.name


def test_a_name_that_is_not_utf8_lists_as_json(nodes):
    node1 = nodes["node1"]
    ok(node1, "create-hg", BAD_BYTE_NAME)
    ok(node1, "create-hg", "caf\u00e9")
    r = node1.run([LUNWARD, "-j", "list-hg"], check=False, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    listed = json.dumps(json.loads(r.stdout), ensure_ascii=False)
    # The stray byte comes as the character of its value; UTF-8 as it is.
    assert "bad\u00ffbyte" in listed and "caf\u00e9" in listed


def test_create_target_reaches_both_frameworks_and_portal_groups_take_no_comma(nodes):
    node1 = nodes["node1"]
    r = lunward(node1, "create-tpg", "tpg,1", "10.0.0.1")
    assert r.returncode == EINVAL and "portal group name must not contain ','" in r.stderr, r.stderr
    ok(node1, "create-target", "-n", TARGET)
    try:
        for host in nodes:
            config = NodePlatform(host).dump()["iscsi_config"][0]["config"]
            assert TARGET in [t["name"] for t in config["targets"]], host.name
        listed = json.loads(ok(node1, "-j", "list-target", TARGET).stdout)
        assert TARGET in json.dumps(listed)
    finally:
        ok(node1, "delete-target", TARGET)


def test_list_of_an_unknown_name_exits_2(nodes):
    node1 = nodes["node1"]
    for command in ("list-initiator", "list-target"):
        r = lunward(node1, command, "iqn.2026-01.com.example:nobody")
        assert r.returncode == ENOENT, (command, r.stdout, r.stderr)


# Every sub-command run by a caller the servers refuse ends with the
# refusal's code and says why, listings and check-sync included.
REFUSED_RUNS = [
    ["delete-hg", "hg-kept"],
    ["create-hg", "hg-new"],
    ["list-hg"],
    ["list-lu"],
    ["list-target"],
    ["check-sync"],
    ["check-sync", "-m"],
    ["dump"],
    ["list-all", "tank"],
    ["list-all", "-v", "tank"],
    ["get-lu", "tank/vol1"],
    ["rsync", "/tmp/refused.txt"],
    ["list-state"],
    ["list-view", "-l", "600144F0000000000000000000000001"],
    ["list-defaults"],
    ["list-initiator"],
    ["list-tpg"],
]


@pytest.mark.parametrize("args", REFUSED_RUNS, ids=[" ".join(a) for a in REFUSED_RUNS])
def test_a_refused_caller_gets_eacces(nodes, args):
    node1 = nodes["node1"]
    ok(node1, "create-hg", "hg-kept")
    node1.write("/tmp/refused.txt", "text\n", mode=0o644)
    r = node1.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LUNWARD] + args,
                  check=False, timeout=120)
    assert r.returncode == EACCES, (r.stdout, r.stderr)
    assert "RPC: Authentication error" in r.stdout + r.stderr, (r.stdout, r.stderr)
    for host in nodes:
        assert groups(host) == ["hg-kept"], host.name


# Every text that the nodes' frameworks store as given, not UTF-8: refused
# before any node is asked (a clear message, EINVAL), nothing changes, and
# both servers still serve.  The raw byte 0xff reaches the tool as typed.
BAD = "\udcff"
GUID = "600144F0000000000000000000000001"
NOT_UTF8 = [
    ("portal group name", ["create-tpg", "tpg" + BAD, "10.0.0.5"]),
    ("portal address", ["create-tpg", "tpg-ok", "10.0.0.5" + BAD]),
    ("target name", ["create-target", "-n", "iqn.2026-01.com.example:t" + BAD]),
    ("alias", ["create-target", "-n", TARGET, "-l", "al" + BAD + "ias"]),
    ("CHAP user name", ["create-target", "-n", TARGET, "-u", "us" + BAD + "er"]),
    ("portal group name", ["create-target", "-n", TARGET, "-t", "tpg" + BAD]),
    ("alias", ["-l", "modify-target", "-l", "a" + BAD, TARGET]),
    ("initiator name", ["create-initiator", "iqn.2026-01.com.example:h" + BAD]),
    ("CHAP user name", ["create-initiator", "-u", "us" + BAD + "er", "iqn.2026-01.com.example:h1"]),
    ("alias", ["modify-defaults", "-l", "no" + BAD + "de"]),
    ("RADIUS server", ["modify-defaults", "-r", "10.0.0.9" + BAD]),
    ("iSNS server", ["modify-defaults", "-I", "10.0.0.8" + BAD]),
    ("alias", ["-l", "modify-lu", "-p", "alias=a" + BAD + "b", GUID]),
    ("vid", ["-l", "modify-lu", "-p", "vid=v" + BAD, GUID]),
    ("pid", ["-l", "modify-lu", "-p", "pid=p" + BAD, GUID]),
    ("serial", ["-l", "modify-lu", "-p", "serial=s" + BAD, GUID]),
    ("mgmt-url", ["-l", "modify-lu", "-p", "mgmt-url=http://x/" + BAD, GUID]),
    ("alias", ["create-lu", "-p", "alias=a" + BAD, INSTALL_ROOT + "/lu-new"]),
]


def stored(host):
    state = NodePlatform(host).dump()
    return state.get("iscsi_config"), state.get("lu_prop"), state.get("lu")


@pytest.mark.parametrize("field, args", NOT_UTF8, ids=["%s: %s" % (f, a[0] if a[0] != "-l" else a[1])
                                                       for f, a in NOT_UTF8])
def test_a_value_that_is_not_utf8_is_refused_and_kills_no_server(nodes, field, args):
    node1 = nodes["node1"]
    before = {host.name: stored(host) for host in nodes}
    r = lunward(node1, *args)
    assert r.returncode == EINVAL, (r.returncode, r.stdout, r.stderr)
    assert ("%s is not valid UTF-8" % field).lower() in r.stderr.lower(), r.stderr
    for host in nodes:
        assert stored(host) == before[host.name], host.name
    ok(node1, "list-tpg")
    ok(nodes["node2"], "list-tpg")


def tpg_names(host):
    configs = NodePlatform(host).dump().get("iscsi_config", [])
    return sorted(g["name"] for g in configs[0]["config"].get("tpgs", [])) if configs else []


def test_a_portal_another_group_holds_is_no_new_group(nodes):
    """A portal belongs to one group of a node: a second group asking for it
    is refused on the console with the group, portal and holder, and no node
    changes; the same request again (a replay) is done; a group of the name
    without that portal is refused too."""
    node1 = nodes["node1"]
    ok(node1, "create-tpg", "tpgok", "10.99.77.1")
    try:
        r = lunward(node1, "create-tpg", "tpgtwo", "10.99.77.1")
        assert r.returncode == EEXIST, (r.stdout, r.stderr)
        assert "portal 10.99.77.1:3260 is held by target portal group 'tpgok' on node1 - 'tpgtwo' not created" \
            in r.stderr, r.stderr
        assert "successfully created" not in r.stdout, r.stdout
        ok(node1, "create-tpg", "tpgok", "10.99.77.1:3260")
        r = lunward(node1, "create-tpg", "tpgok", "10.99.77.2")
        assert r.returncode == EEXIST, (r.stdout, r.stderr)
        assert "target portal group 'tpgok' exists on node1 without portal 10.99.77.2" in r.stderr, r.stderr
        for host in nodes:
            assert tpg_names(host) == ["tpgok"], host.name
    finally:
        ok(node1, "delete-tpg", "tpgok")


def tpg_portals(host, name):
    configs = NodePlatform(host).dump().get("iscsi_config", [])
    groups = configs[0]["config"].get("tpgs", []) if configs else []
    return sorted(p for g in groups if g["name"] == name for p in g["portals"])


def test_a_replay_with_another_portal_adds_it_everywhere(nodes):
    """create-tpg again with a portal more (the group made before it was
    added on some node): every node's group gets it, none is skipped."""
    node1 = nodes["node1"]
    ok(node1, "create-tpg", "tpgrep", "10.99.78.1")
    try:
        ok(node1, "create-tpg", "tpgrep", "10.99.78.1", "10.99.78.2")
        for host in nodes:
            assert tpg_portals(host, "tpgrep") == ["10.99.78.1:3260", "10.99.78.2:3260"], host.name
    finally:
        ok(node1, "delete-tpg", "tpgrep")


def test_many_units_list_whole_as_json(nodes):
    node1 = nodes["node1"]
    count = 300
    node1.run(["/bin/sh", "-c", "for i in $(seq %d); do truncate -s 1M %s/many$i; done" % (count, INSTALL_ROOT)])
    node = NodePlatform(node1)
    guids = [node.create_lu("%s/many%d" % (INSTALL_ROOT, i)) for i in range(1, count + 1)]
    for i, guid in enumerate(guids):
        node.view(guid, 0, i, host_group='hg "%d"' % i)
    units = ok(node1, "-j", "list-lu", "-v").stdout
    json.loads(units)
    views = ok(node1, "-j", "list-view", "-v").stdout
    json.loads(views)
    for i, guid in enumerate(guids):
        assert guid in units and guid in views, i
    assert views.count('hg \\"') == count


def test_a_sync_event_a_full_queue_cannot_take_is_said(nodes):
    """add-view queues a sync event on the node it changes: with that
    node's queue folder full, the view is made and the command names the
    node and the event that was not queued, and why."""
    node1 = nodes["node1"]
    queue = INSTALL_ROOT + "/event-queue"
    ok(node1, "create-hg", "hg-ev")
    node1.run(["truncate", "-s", "1M", INSTALL_ROOT + "/lu-ev"])
    guid = NodePlatform(node1).create_lu(INSTALL_ROOT + "/lu-ev")
    node1.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", queue])
    try:
        node1.run("head -c 1048576 /dev/zero > %s/fill" % queue, check=False)
        r = lunward(node1, "add-view", "-h", "hg-ev", guid)
        assert "node1: sync event for view not queued: No space left on device" in r.stderr, (r.stdout, r.stderr)
        assert NodePlatform(node1).query("SELECT count(*) FROM view")[0][0] == 1
        assert sorted(node1.run(["ls", "-A", queue]).stdout.split()) == ["fill"]
    finally:
        node1.run(["umount", queue])


# A node whose server is down when the tool connects is left out of a
# listing: named on standard error (not under -Q, and in JSON as a field of
# its own), and the exit code is not 0.
DOWN_RUNS = [
    ([], ["list-tpg"], True),
    ([], ["list-hg"], True),
    ([], ["dump"], True),
    (["-Q"], ["list-tpg"], False),
    (["-j"], ["list-tpg"], False),
    (["-j"], ["dump"], False),
]


def test_a_node_down_at_connect_is_named_not_left_out(nodes):
    node1, node2 = nodes["node1"], nodes["node2"]
    SERVERS["node2"].kill()
    try:
        for options, args, said in DOWN_RUNS:
            r = lunward(node1, *(options + args))
            assert r.returncode != 0, (options, args, r.stdout, r.stderr)
            assert ("node2: skipped, its server is down" in r.stderr) == said, (options, args, r.stderr)
            if "-j" in options:
                assert '"node2": {' in r.stdout and "Unable to contact remote node" in r.stdout, r.stdout
                json.loads(r.stdout)
    finally:
        SERVERS["node2"] = start_server(node2)
