"""The looking sub-commands of the sync tool on two test hosts, each with
rpcbind, the cluster monitor and lunward_rpc: get-lu and get-zvol across the
nodes (the first node in connection order that knows the zvol answers),
dump of every node's configuration, meta-data, and the -Q option that keeps
a run out of the log file."""

import json
import os

import pytest

from harness import INSTALL_ROOT, Cluster
from harness.platform_state import NodePlatform, Pool

from synchosts import start_sync_hosts

LUNWARD = INSTALL_ROOT + "/bin/lunward"
LOG = INSTALL_ROOT + "/log/lunward/lunward.log"
POOL = "lwinfotank"
SECTIONS = ["State", "Defaults", "HostGroups", "TargetGroups", "TargetPortalGroups", "Targets", "Initiators",
            "LogicalUnits"]
META_KEYS = ["Vendor", "Support", "JSONVersion", "Provider", "ProviderLong", "ProviderVersion", "ProviderVCSID",
             "ProviderBuildDate", "ProviderBuildShortDate"]


@pytest.fixture(scope="module")
def nodes():
    cluster = Cluster(2).start()
    try:
        start_sync_hosts(cluster, 2)
        node1, node2 = cluster["node1"], cluster["node2"]
        # One pool name on both nodes, each node with its own copy: vol1
        # is backed by an LU on both, vol2 on node2 alone.
        Pool(cluster, POOL, volumes={"vol1": 8 << 20}, folder_name=POOL + "-a").import_on(node1)
        Pool(cluster, POOL, volumes={"vol1": 8 << 20, "vol2": 8 << 20}, folder_name=POOL + "-b").import_on(node2)
        cluster.guids = {
            ("node1", "vol1"): NodePlatform(node1).create_lu("/dev/zvol/rdsk/%s/vol1" % POOL),
            ("node2", "vol1"): NodePlatform(node2).create_lu("/dev/zvol/rdsk/%s/vol1" % POOL),
            ("node2", "vol2"): NodePlatform(node2).create_lu("/dev/zvol/rdsk/%s/vol2" % POOL),
        }
        yield cluster
    finally:
        cluster.teardown()


def lunward(host, *args):
    r = host.run([LUNWARD] + list(args), check=False, timeout=120)
    assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr)
    return r.stdout


def test_get_lu_and_get_zvol(nodes):
    node1 = nodes["node1"]
    guid = nodes.guids
    vol1, vol2 = POOL + "/vol1", POOL + "/vol2"
    dev1, dev2 = "/dev/zvol/rdsk/" + vol1, "/dev/zvol/rdsk/" + vol2
    cases = [
        # argv, text output, JSON output
        (["get-lu", vol1], "%s: %s\n" % (vol1, guid["node1", "vol1"]), {vol1: [guid["node1", "vol1"]]}),
        (["get-lu", vol2], "%s: %s\n" % (vol2, guid["node2", "vol2"]), {vol2: [guid["node2", "vol2"]]}),
        (["get-lu", POOL + "/none"], "", {POOL + "/none": []}),
        # the argument is what follows the device folder, exactly
        (["get-lu", dev1], "", {dev1: []}),
        (["get-zvol", guid["node2", "vol1"]], "%s: %s\n" % (guid["node2", "vol1"], dev1),
         {guid["node2", "vol1"]: [dev1]}),
        (["get-zvol", guid["node2", "vol2"]], "%s: %s\n" % (guid["node2", "vol2"], dev2),
         {guid["node2", "vol2"]: [dev2]}),
        (["get-zvol", "600144F0" + "0" * 24], "", {"600144F0" + "0" * 24: []}),
    ]
    for argv, text, document in cases:
        assert lunward(node1, *argv) == text, argv
        assert json.loads(lunward(node1, "-j", *argv)) == document, argv
    # A GUID is compared with its case.
    lower = guid["node2", "vol2"].lower()
    if lower != guid["node2", "vol2"]:
        assert lunward(node1, "get-zvol", lower) == ""


def test_dump(nodes):
    node1 = nodes["node1"]
    document = json.loads(lunward(node1, "-j", "dump"))
    assert list(document) == SECTIONS
    for section in SECTIONS:
        entries = document[section]
        assert [list(entry) for entry in entries] == [["node1"], ["node2"]], section
    units = json.dumps(document["LogicalUnits"])
    assert all(g in units for g in nodes.guids.values())

    text = lunward(node1, "dump")
    headers = [line for line in text.splitlines() if line.startswith("*** ")]
    assert headers == ["*** %s ***" % s for s in SECTIONS]
    assert text.startswith("*** State ***\n")
    assert nodes.guids["node2", "vol2"] in text.split("*** LogicalUnits ***")[1]


def test_meta_data(nodes):
    node1 = nodes["node1"]
    block = json.loads(lunward(node1, "-j", "meta-data"))
    assert list(block) == ["MetaData"]
    assert list(block["MetaData"]) == META_KEYS
    assert block["MetaData"]["Provider"] == "lunward" and block["MetaData"]["ProviderVersion"] == "3.0.0"
    lines = lunward(node1, "meta-data").splitlines()
    assert [line.split(":")[0] for line in lines] == META_KEYS
    assert lines[3] == 'Provider:               "lunward"'


def log_size(host):
    try:
        return os.path.getsize(host.path(LOG))
    except FileNotFoundError:
        return 0


def test_no_logging_option_keeps_the_log_file_untouched(nodes):
    node1 = nodes["node1"]
    before = log_size(node1)
    out = lunward(node1, "-Q", "get-lu", POOL + "/vol1")
    assert out == "%s: %s\n" % (POOL + "/vol1", nodes.guids["node1", "vol1"])
    assert log_size(node1) == before
    lunward(node1, "--no-logging", "meta-data")
    assert log_size(node1) == before
    lunward(node1, "meta-data")
    assert log_size(node1) > before
