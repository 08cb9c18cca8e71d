"""The cluster-wide COMSTAR objects saved and re-created, on three test
hosts each with rpcbind, the cluster monitor and lunward_rpc: backup-globals
leaves the same six owner-only save files on every node (a 255-byte CHAP
secret included), destroy-globals and restore-globals give a node back the
configuration it had, and create-globals without save files fails."""

import json
import os
import stat
import sys

import pytest

from harness import INSTALL_ROOT, Cluster, wait_for
from harness.rpcbind import registered, start_rpcbind

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import config_text, install, start_daemon, wait_all_up  # noqa: E402

PROGRAM = 0x30000050
SERVER = INSTALL_ROOT + "/bin/lunward_rpc"
LUNWARD = INSTALL_ROOT + "/bin/lunward"
SAVE_DIR = INSTALL_ROOT + "/etc/.sync"
SAVE_FILES = ["comstar_target_groups.save", "comstar_host_groups.save", "comstar_target_portal_groups.save",
              "comstar_iscsi_defaults.save", "comstar_iscsi_targets.save", "comstar_iscsi_initiators.save"]

TARGET = "iqn.2026-01.com.example:globals.t1"
INITIATOR = "iqn.2026-01.com.example:globals.i1"
SECRET = "".join(chr(ord("a") + i % 26) for i in range(255))


@pytest.fixture(scope="module")
def nodes():
    cluster = Cluster(3).start()
    try:
        install(cluster, config_text(nodes=3))
        for host in cluster:
            start_rpcbind(host)
            host.start([SERVER], name="lunward_rpc")
            wait_for(lambda h=host: registered(h, PROGRAM, "tcp"), 20, what="lunward_rpc on %s" % host.name)
            start_daemon(host)
        wait_all_up(cluster)
        yield cluster
    finally:
        cluster.teardown()


def lunward(host, *args, timeout=120):
    return host.run([LUNWARD] + list(args), check=False, timeout=timeout)


def ok(host, *args):
    r = lunward(host, *args)
    assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr)
    return r


def list_all(host):
    return json.loads(ok(host, "list-all").stdout)


def comparable(document):
    """list-all without what differs between runs: the meta-data block."""
    return {k: v for k, v in document.items() if k != "MetaData"}


def test_backup_destroy_restore_create(nodes):
    node1, node2, node3 = nodes["node1"], nodes["node2"], nodes["node3"]

    # The cluster-wide objects, made on every node from node1.
    ok(node1, "create-tpg", "5", "127.0.0.1:3260")
    ok(node1, "create-target", "-n", TARGET, "-t", "5", "-a", "chap", "-u", "tuser", "-s", SECRET)
    ok(node1, "create-initiator", "-u", "iuser", "-s", SECRET[:40], INITIATOR)
    ok(node1, "modify-defaults", "-l", "cluster-alias", "-i", "enable", "-I", "192.0.2.1,192.0.2.2")
    ok(node1, "create-hg", "hosts1")
    ok(node1, "add-hg-member", "-g", "hosts1", INITIATOR)
    ok(node1, "create-tg", "targets1")
    ok(node1, "add-tg-member", "-g", "targets1", TARGET)
    before = {host.name: comparable(list_all(host)) for host in nodes}
    assert before["node1"]["Targets"] and before["node1"]["Initiators"]

    ok(node1, "backup-globals")
    contents = {}
    for host in nodes:
        for name in SAVE_FILES:
            path = SAVE_DIR + "/" + name
            assert host.exists(path), (host.name, name)
            mode = stat.S_IMODE(os.stat(host.path(path)).st_mode)
            assert mode == 0o600, (host.name, name, oct(mode))
            contents.setdefault(name, set()).add(host.read(path))
    assert all(len(versions) == 1 for versions in contents.values()), contents
    saved = {name: next(iter(versions)) for name, versions in contents.items()}
    targets = saved["comstar_iscsi_targets.save"]
    assert "target=" + TARGET in targets and "tpg=5" in targets
    assert "chaps=<none>" not in targets
    assert not [f for f in os.listdir(nodes["node2"].path(SAVE_DIR)) if f not in SAVE_FILES]

    # Destroyed on node2 alone, then re-created there from its own copies.
    ok(node2, "destroy-globals")
    empty = comparable(list_all(node2))
    assert not empty["Targets"] and not empty["HostGroups"] and not empty["TargetGroups"]
    assert comparable(list_all(node1)) == before["node1"]
    ok(node2, "restore-globals")
    assert comparable(list_all(node2)) == before["node2"]

    # The secrets came back as they were: a backup from node2 writes the
    # same files as the one from node1.
    ok(node2, "backup-globals")
    for name in SAVE_FILES:
        assert node2.read(SAVE_DIR + "/" + name) == saved[name], name

    # Without save files create-globals removes everything and says it failed.
    node3.run(["rm", "-rf", SAVE_DIR])
    r = lunward(node3, "create-globals")
    assert r.returncode != 0, (r.stdout, r.stderr)
    left = comparable(list_all(node3))
    assert not left["Targets"] and not left["HostGroups"]
