"""tallyrack and gaugewell on test hosts: pool tables of fixture pools, the
service's drive list file read back by a reader of its own, the disc choice,
a disc heartbeat of a running monitor marking its disc, the exclude file,
the disc test on simulated discs, the site map and its cache, and the pool
inventory's questions, lists and tree as JSON."""

import json
import os
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from harness.discs import attach_disc
from harness.platform_state import NodePlatform, Pool
from harness import vdevs

TALLYRACK = INSTALL_ROOT + "/bin/tallyrack"
GAUGEWELL = INSTALL_ROOT + "/bin/gaugewell"
QZMMON = INSTALL_ROOT + "/bin/qzmmon"
EXCLUDE = INSTALL_ROOT + "/etc/.res_drives_exclude"
FARSPAN = INSTALL_ROOT + "/etc/.Farspan"


def config(heartbeat_disc=None, setenv=""):
    node1 = "NET node2\n" + ("DISC node2 %s:0:8:24\n" % heartbeat_disc if heartbeat_disc else "")
    node2 = "NET node1\n" + ("DISC node1 %s:8:0:40\n" % heartbeat_disc if heartbeat_disc else "")
    return ("CLUSTER_NAME drivelist\nPOLL_TIME 1\nMACHINE node1 10.195.0.1\n" + node1
            + "MACHINE node2 10.195.0.2\n" + node2
            + 'SERVICE tank 10.195.0.100 / 24 "pools"\n' + setenv
            + "INITIMEOUT 30\nRUNTIMEOUT 30\nSERVER node1\nIPDEVICE none\nSERVER node2\nIPDEVICE none\n")


def start_monitor(host):
    daemon = host.start([QZMMON, "-n", "-i", "-d", "1"], name="qzmmon")
    wait_for(lambda: "Starting main heartbeat loop" in daemon.stderr(), 20, what="monitor poll loop")
    return daemon


def shared(disc):
    """A vdev leaf for an attached disc, as the pool names it."""
    return vdevs.disk(disc.rdsk[len("/dev/rdsk/"):-2], devid=disc.devid + "/a",
                      phys_path=disc.node + ":a")


def fixture(name):
    """A leaf with an id that no attached disc carries."""
    return vdevs.disk(name, devid="id1,sd@nf%s/a" % name, phys_path="/scsi_vhci/disk@gf%s:a" % name)


def disc_lines(text):
    """The drive list's disc lines as the service scripts read them: comment
    lines dropped, columns split at white space."""
    out = []
    for line in text.splitlines():
        line = line.split("#", 1)[0]
        if line.strip():
            out.append(line.split())
    return out


def tr(host, *args, env=None, timeout=90):
    return host.run([TALLYRACK] + list(args), check=False, timeout=timeout, env=env)


def test_pool_table_drive_list_choice_and_heartbeat_disc(cluster):
    node1 = cluster["node1"]
    a, b, c, hb = (attach_disc(cluster, "d%d" % i) for i in range(4))
    tank_tree = vdevs.root(
        data=[vdevs.mirror(shared(a), shared(b)),
              vdevs.raidz(2, *(fixture("c2t%dd0" % i) for i in range(4))),
              vdevs.disk("nodev"),
              # the heartbeat disc under another name: found by its devid
              vdevs.disk("c7t7d7", devid=hb.devid + "/a", phys_path=hb.node + ":a")],
        logs=[vdevs.mirror(fixture("c4t0d0"), fixture("c4t1d0"))],
        cache=[fixture("c5t0d0")], spares=[fixture("c6t0d0")])
    Pool(cluster, "tank", vdev_tree=tank_tree, guid=11).import_on(node1)
    Pool(cluster, "pool2", vdev_tree=vdevs.root(data=[shared(c)]), guid=22).import_on(node1)
    cluster.write_all(INSTALL_ROOT + "/etc/config",
                      config(hb.rdsk, setenv='SETENV ADDITIONAL_ZPOOL_1 "pool2"\n'))
    daemon = start_monitor(node1)

    table = tr(node1, "-p", "tank")
    assert table.returncode == 0, table.stderr
    rows = {r[0]: r for r in disc_lines(table.stdout)}
    expect = {  # name: type, parent, redundancy
        a.rdsk[10:-2]: ("DATA", "mirror-0", "1"), "c2t0d0": ("DATA", "raidz2-1", "2"),
        "c7t7d7": ("DISK_HB", "tank", "0"), "c4t0d0": ("LOG", "mirror-4", "1"),
        "c5t0d0": ("CACHE", "tank", "0"), "c6t0d0": ("SPARE", "tank", "0")}
    for name, (kind, parent, redundancy) in expect.items():
        assert (rows[name][5], rows[name][7], rows[name][8]) == (kind, parent, redundancy), rows[name]
    assert rows[a.rdsk[10:-2]][2] == a.devid + "/a,raw"
    assert rows[a.rdsk[10:-2]][3] == "/devices" + a.node + ":a,raw"
    assert rows["nodev"][2:4] == ["-", "-"] and rows["nodev"][5] == "UNKNOWN", rows["nodev"]
    assert [r[0] for r in disc_lines(table.stdout)][-2:] == ["c5t0d0", "c6t0d0"], "cache, then spares, last"

    node1.write(EXCLUDE, "c7t7d7\n")   # the legacy form: bare names
    excluded = tr(node1, "-p", "tank")
    assert {r[0]: r[5] for r in disc_lines(excluded.stdout)}["c7t7d7"] == "EXCLUDE", excluded.stdout
    node1.run(["rm", "-f", EXCLUDE])

    listing = INSTALL_ROOT + "/etc/.res_drives.tank"
    made = tr(node1, "-s", "tank", "-f", listing)
    assert made.returncode == 0, made.stderr
    text = node1.read(listing)
    assert text.startswith("#" * 51 + "\n")
    assert "# Automatically generated file - please do not edit!\n" in text
    assert "#\n# Drives for main pool [tank]\n#\n" in text
    assert "#\n# Drives for ADDITIONAL_ZPOOL_1 [pool2]\n#\n" in text
    lines = disc_lines(text)
    assert all(len(r) == 9 for r in lines), lines
    assert [r[6] for r in lines] == ["tank"] * 12 + ["pool2"]
    assert lines[-1][0] == c.rdsk[10:-2] and lines[-1][2] == c.devid + "/a,raw"
    assert not [n for n in node1.run(["ls", "-a", INSTALL_ROOT + "/etc"]).stdout.split() if ".tmp" in n]

    chosen = tr(node1, "-f", listing, "-n", "1")
    assert chosen.returncode == 0, chosen.stderr
    assert chosen.stdout.split() == [a.rdsk, b.rdsk, c.rdsk]
    tested = tr(node1, "-P", "-f", listing, "-t", "1,2,50")
    assert tested.returncode == 0, tested.stderr
    daemon.stop()


def test_disc_test_on_simulated_discs(cluster):
    node1 = cluster["node1"]
    disc = attach_disc(cluster)
    keep = {"PROP_DEVID_USE_DISK_NAME": "true"}
    node1.write("/tmp/mixed", "c9t9d9  1  -  -  ONLINE  DATA  p  m  0\n%s  2  -  -  ONLINE  DATA  p  m  0\n"
                % disc.rdsk)
    mixed = tr(node1, "-P", "-f", "/tmp/mixed", "-t", "-1,0", env=keep)
    assert mixed.returncode == 0, mixed.stderr
    assert "Failed to open disk /dev/rdsk/c9t9d9s0" in mixed.stderr

    node1.write("/tmp/unknown", "c8t8d8  1  -  -  ONLINE  DATA  p  m  0\nc8t8d9  2  -  -  ONLINE  DATA  p  m  0\n")
    unknown = tr(node1, "-P", "-f", "/tmp/unknown", "-t", "-1,2,10")
    assert unknown.returncode == 32
    assert unknown.stderr.count("Unknown disk") == 2

    node1.write("/tmp/missing", "c9t9d9  1  -  -  ONLINE  DATA  p  m  0\n")
    started = time.monotonic()
    missing = tr(node1, "-P", "-f", "/tmp/missing", "-t", "1,2,50", env=keep)
    assert missing.returncode == 32
    assert "(attempt 3)" in missing.stderr and "(attempt 4)" not in missing.stderr
    assert time.monotonic() - started >= 0.1, "two pauses of 50 ms"


def test_pool_table_without_a_monitor_waits_then_goes_on(cluster):
    node1 = cluster["node1"]
    Pool(cluster, "tank", vdev_tree=vdevs.root(data=[fixture("c1t0d0")])).import_on(node1)
    started = time.monotonic()
    table = tr(node1, "-p", "tank")
    waited = time.monotonic() - started
    assert table.returncode == 0, table.stderr
    assert "qzmmon not responding after 20 seconds" in table.stderr
    assert 15 <= waited <= 80, waited
    assert disc_lines(table.stdout)[0][5] == "DATA"


def test_sites_from_the_map_and_the_shared_cache(cluster):
    node1 = cluster["node1"]
    node1.run(["mkdir", "-p", FARSPAN])
    assert tr(node1, "-S").returncode == 128
    node1.write(FARSPAN + "/chassis_mapping.db", "# comment only\n")
    assert tr(node1, "-S").returncode == 128
    node1.write(FARSPAN + "/chassis_mapping.db",
                "c1t0d0 id1,sd@n1 NODE1\nc1t1d0 id1,sd@n2 node2 extra\nshort id1,sd@n3\n")
    assert tr(node1, "-S").returncode == 0
    listing = "".join("c%d  %d  id1,sd@n%d/a,raw  /devices/x%d  ONLINE  DATA  tank  mirror-0  1\n" % (i, i, i, i)
                      for i in (1, 2))
    node1.write("/tmp/sited", listing)
    keep = {"PROP_DEVID_USE_DISK_NAME": "true"}
    local = tr(node1, "-f", "/tmp/sited", "-L", env=keep)
    remote = tr(node1, "-f", "/tmp/sited", "-R", env=keep)
    assert local.returncode == 0 and remote.returncode == 0, local.stderr + remote.stderr
    assert local.stdout.split() == ["/devices/x1"]
    assert remote.stdout.split() == ["/devices/x2"]
    cache = node1.read(FARSPAN + "/chassis_mapping.cache")
    assert cache.splitlines() == ["id1,sd@n1/a,raw LOCAL", "id1,sd@n2/a,raw REMOTE"]
    assert tr(node1, "-f", "/tmp/sited", "-R", "-L").returncode == 2

    # Many runs at once: the cache stays one consistent file, one line a disc.
    many = "".join("c%d  %d  id1,sd@n%d/a,raw  /devices/x%d  ONLINE  DATA  tank  mirror-0  1\n" % (i, i, i, i)
                   for i in range(10, 30))
    node1.write("/tmp/many", many)
    runs = [node1.start([TALLYRACK, "-f", "/tmp/many", "-L"], name="site%d" % i, env=keep) for i in range(6)]
    for r in runs:
        r.wait(60)
    lines = node1.read(FARSPAN + "/chassis_mapping.cache").splitlines()
    assert sorted(lines) == sorted(set(lines))
    assert len(lines) == 22, lines
    assert not node1.exists(FARSPAN + "/chassis_mapping.cache.lock")


def gw(host, *args):
    return host.run([GAUGEWELL] + list(args), check=False, timeout=60)


def test_inventory_questions_lists_and_tree(cluster):
    node1 = cluster["node1"]
    NodePlatform(node1).pool_search(Pool.search_dir(cluster))
    odd = vdevs.disk('/pools/we"ird\\file')
    Pool(cluster, "tank", vdev_tree=vdevs.root(data=[vdevs.mirror(vdevs.disk("c1t0d0"), odd)],
                                               cache=[vdevs.disk("c5t0d0")]),
         guid=5, properties={"size": 1 << 30}).import_on(node1)
    Pool(cluster, "far", vdev_tree=vdevs.root(data=[vdevs.disk("c8t0d0")]), guid=7, destroyed=True,
         folder_name="far-old")
    Pool(cluster, "far", vdev_tree=vdevs.root(data=[vdevs.disk("c9t0d0")]), guid=8, folder_name="far-new")

    both = gw(node1, "-i", "tank", "-e", "tank")
    assert both.returncode == 0, both.stderr
    assert json.loads(both.stdout) == [{"imported": {"tank": "true"}}, {"exported": {"tank": "false"}}]
    assert json.loads(gw(node1, "-e", "far").stdout) == [{"exported": {"far": "true"}}]

    inventory = gw(node1, "-E", "-I", "-j")
    assert inventory.returncode == 0, inventory.stderr
    doc = json.loads(inventory.stdout)
    assert doc["zpool_search_import"]["version"] == "Version 3: (ZFS 2.1)"
    exported = [list(p.values())[0] for p in doc["exported"]]
    # folder order: far-new, then far-old (destroyed, so without discs)
    assert [(p["name"], p["state"]) for p in exported] == [("far", "exported"), ("far", "destroyed")]
    assert [v["vdev_name"] for v in exported[0]["vdevs"]] == ["c9t0d0"]
    assert exported[1]["vdevs"] == []
    tank = doc["imported"][0]["tank"]
    assert [v["vdev_name"] for v in tank["vdevs"]] == ["c1t0d0", '/pools/we"ird\\file', "c5t0d0"]
    assert [v["type"] for v in tank["vdevs"]] == ["DATA", "DATA", "CACHE"]

    tree = gw(node1, "-T", "-p", "tank")
    assert tree.returncode == 0, tree.stderr
    pools = json.loads(tree.stdout)
    assert len(pools) == 1 and pools[0]["pool_name"] == "tank"
    assert "zpool_search_import" not in pools[0]
    assert pools[0]["zpool_props"]["size"] == {"value": str(1 << 30), "source": "local"}
    assert pools[0]["zpool_props"]["size_human"]["value"] == "1G"
    assert list(pools[0]["data"]) == ["mirror-0"]
    assert [v["parent_vdev"] for v in pools[0]["data"]["mirror-0"]["vdevs"]] == ["mirror-0", "mirror-0"]
    assert pools[0]["cache"]["vdevs"][0]["parent_vdev"] == "cache"

    text = gw(node1, "-I")
    assert text.stdout.startswith("tank\n  guid: 5\n  state: active\n  version: 5000\n  vdevs:\n    vdev_name: c1t0d0\n")

    # Two runs at once, one of each form: each prints its own.
    for _ in range(5):
        plain = node1.start([GAUGEWELL, "-I"], name="gw-text")
        js = node1.start([GAUGEWELL, "-I", "-j"], name="gw-json")
        assert plain.wait(60) == 0 and js.wait(60) == 0
        assert plain.stdout().startswith("tank\n"), plain.stdout()
        json.loads(js.stdout())

    assert gw(node1, "-Z").returncode == 1
    NodePlatform(node1).fault("libzfs_init", 5, count=-1, errno=5)
    for args in (["-i", "tank"], ["-T"], ["-I"]):
        failed = gw(node1, *args)
        assert failed.returncode != 0, args
        assert "Failed to initialise ZFS library" in failed.stderr
