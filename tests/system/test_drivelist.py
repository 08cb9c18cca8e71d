"""tallyrack and gaugewell on test hosts: pool tables of fixture pools, the
service's drive list file read back by a reader of its own, the disc choice,
a disc heartbeat of a running monitor marking its disc, the exclude file,
the disc test on simulated discs, the site map and its cache, the pool
inventory's questions, lists and tree as JSON, and a table of every option
and exit status of both programs."""

import json
import os
import subprocess
import time

import pytest

from harness import INSTALL_ROOT, Cluster, wait_for
from harness.discs import attach_disc
from harness.platform_state import NodePlatform, Pool
from harness import vdevs
from harness.paths import build_dir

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


def test_service_mode_without_a_monitor_knows_no_machine(cluster):
    """Outside a service script the service's settings come from etc/config,
    which needs the local machine's name: without a monitor there is none."""
    node1 = cluster["node1"]
    node1.write(INSTALL_ROOT + "/etc/config", config())
    r = tr(node1, "-s", "tank", "-f", "/tmp/out")
    assert r.returncode == 64, (r.stdout, r.stderr)
    assert "qzmmon not responding after 20 seconds" in r.stderr
    assert not node1.exists("/tmp/out"), "the half-made drive list is removed"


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
    # The questions and the tree end with 1; the inventory lists fail
    # through their cache step, with its own status.
    for args, status in ((["-i", "tank"], 1), (["-T"], 1), (["-I"], None)):
        failed = gw(node1, *args)
        assert failed.returncode == status if status else failed.returncode != 0, args
        assert "Failed to initialise ZFS library" in failed.stderr


# ---- every option and exit status ------------------------------------------
#
# Two tables per program.  The first holds the command lines that end before
# any pool, disc or file is touched; they run the built programs straight on
# this machine, in a folder of their own that must stay as it was.  The
# second holds each mode's answers on fixture pools and runs inside a test
# host with a running monitor.


USAGE = "Usage:\n      tallyrack -f <filename> -n <n>\n"
NO_TARGET = "Argument error: no file name, pool name or service name given - please specify at least one."
VERSION_TEXT = "Version:             3.0.0\n"


def json_of(check):
    """An output check: the text parses as JSON and `check` holds for it."""
    def holds(text):
        try:
            return bool(check(json.loads(text)))
        except ValueError:
            return False
    holds.__name__ = "json"
    return holds


def version_json(doc):
    return list(doc) == ["Version", "VCS-ID", "ZFS-Build-Version", "ZFS-Kernel-Version", "ZFS-Search-Import",
                         "ZFS-Compatibility", "Built-On", "Build-Date"] and doc["Version"] == "3.0.0"


def check_text(text, want, lack=()):
    """`want`: a fragment, a list of fragments or a predicate; every
    fragment of `lack` must be absent."""
    if callable(want):
        assert want(text), text
    else:
        for fragment in [want] if isinstance(want, str) else want:
            assert fragment in text, (fragment, text)
    for fragment in lack:
        assert fragment not in text, (fragment, text)


# argv ({f} is a file path in the run's folder), status, stdout holds, stderr
# holds, stderr lacks.
TALLYRACK_REFUSALS = [
    (["-h"], 0, "", ["Usage:\n", "\nOptions:\n      -a\n", "      -V\n          Print version information",
                     "Run time usage:"], []),
    (["-V"], 0, VERSION_TEXT, "", []),
    (["-j", "-V"], 0, json_of(version_json), "", []),
    (["-V", "-j"], 0, VERSION_TEXT, "", []),        # -j after -V comes too late
    (["-V", "-Z"], 0, VERSION_TEXT, "", ["Unrecognised"]),   # nothing after -V is read
    (["-r", "x"], 0, "", "This option is only available under Linux or BSD.\n", []),
    (["-D"], 1, "", "Geom dump only implemented for FreeBSD\n", []),
    (["-w", "x"], 1, "", "-w option not supported on this architecture\n", []),
    (["-H", "maybe", "-p", "tank"], 1, "",
     ["\nOptions:\n", "\nMissing option to -H, need 'suggest' or 'suggest-full'\n"], []),
    (["-Z"], 2, "", ["Unrecognised argument to tallyrack", USAGE], []),
    (["-f"], 2, "", ["Unrecognised argument to tallyrack", USAGE], []),      # argument missing
    (["-f", "{f}", "stray"], 2, "", ["Unrecognised argument to tallyrack", USAGE], []),
    ([], 2, "", ["\033[0;31mTRK_ERROR " + NO_TARGET, USAGE], ["Options:"]),
    (["-P"], 2, "", "] TRK_ERROR " + NO_TARGET, ["\033["]),
    (["-a", "-m", "-u", "-d", "-n", "1"], 2, "", NO_TARGET, ["Unrecognised"]),
    (["-H", "suggest"], 2, "", NO_TARGET, []),      # -H needs a pool; no file either
    (["-v", "-n", "1"], 2, "", ["Command: ", " -v -n 1\n", NO_TARGET], []),
    (["-f", "{f}", "-p", "tank"], 2, "", ["Argument error: -f cannot be used with -p, or -g options", USAGE], []),
    (["-f", "{f}", "-g", "42"], 2, "", "Argument error: -f cannot be used with -p, or -g options", []),
    (["-s", "svc", "-p", "tank"], 2, "", ["Argument error! -p and -g options cannot be used with -s option!", USAGE],
     []),
    # the file check comes first; the file to write is not made
    (["-s", "svc", "-f", "{f}", "-p", "tank"], 2, "", "Argument error: -f cannot be used with -p, or -g options", []),
    (["-s", "svc", "-g", "42"], 2, "", "Argument error! -p and -g options cannot be used with -s option!", []),
    (["-n", "5", "-t", "3", "-f", "{f}"], 2, "", ["-n and -t flags cannot be used together", USAGE], []),
    (["-t", "3", "-n", "5", "-f", "{f}"], 2, "", ["-n and -t flags cannot be used together", USAGE], []),
    (["-n", "2a", "-f", "{f}"], 2, "", ["-n flag must be followed by an int.", USAGE], []),
    (["-n", "", "-f", "{f}"], 2, "", "-n flag must be followed by an int.", []),
    (["-n", "99999999999", "-f", "{f}"], 2, "", "-n flag must be followed by an int.", []),
    (["-t", "3,x", "-f", "{f}"], 2, "", ["-t flag must be followed by an int.", USAGE], []),
    (["-t", ",3", "-f", "{f}"], 2, "", "-t flag must be followed by an int.", []),
    (["-t", "1,2,", "-f", "{f}"], 2, "", "-t flag must be followed by an int.", []),
    (["-n", "0", "-f", "{f}"], 2, "", "max_disks set to 0 - nothing to do. Exiting...", ["Usage:"]),
    (["-t", "0,2", "-f", "{f}"], 2, "", "max_disks set to 0 - nothing to do. Exiting...", ["Usage:"]),
    (["-L", "-R", "-f", "{f}"], 2, "",
     ["Argument error! Cannot filter remote and local at the same time.", USAGE], []),
]

GAUGEWELL_HELP = ("\nOptions:\n\n      -e <pool>\n          Is <pool> exported on this machine.\n"
                  "      -E\n          Print a list of exported pools and their vdev details.\n")

GAUGEWELL_REFUSALS = [
    (["-h"], 0, GAUGEWELL_HELP, "", []),
    (["-V"], 0, VERSION_TEXT, "", []),
    (["-V", "-j"], 0, json_of(version_json), "", []),   # read after every option
    (["-V", "-i", "tank"], 0, VERSION_TEXT, "", []),
    (["-e"], 1, GAUGEWELL_HELP, "", []),               # argument missing
    (["-Q"], 1, GAUGEWELL_HELP, "", []),
    (["tank"], 1, GAUGEWELL_HELP, "Unrecognised argument 'tank'", []),   # a pool without -i or -e
    (["-t", "soon"], 1, "", "-t needs a number of seconds", []),
    (["-t", "-5", "-I"], 1, "", "-t needs a number of seconds", []),
]


def run_here(program, argv, folder, timeout=60):
    """Runs a built program on this machine with a platform state of its own."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C", "QZM_PLATFORM_DIR": str(folder / "platform")}
    argv = [a.replace("{f}", str(folder / "list")) for a in argv]
    return subprocess.run([os.path.join(build_dir(), "bin", program)] + argv, cwd=str(folder), env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("program,argv,status,out,err,lack",
                         [("tallyrack",) + row for row in TALLYRACK_REFUSALS]
                         + [("gaugewell",) + row for row in GAUGEWELL_REFUSALS],
                         ids=["%s %s" % (p, " ".join(r[0]) or "(none)")
                              for p, rows in (("tallyrack", TALLYRACK_REFUSALS), ("gaugewell", GAUGEWELL_REFUSALS))
                              for r in rows])
def test_command_line_refusals_help_and_version(tmp_path, program, argv, status, out, err, lack):
    (tmp_path / "platform").mkdir()
    r = run_here(program, argv, tmp_path)
    assert r.returncode == status, (r.stdout, r.stderr)
    check_text(r.stdout, out)
    check_text(r.stderr, err, lack)
    # nothing was written: no file made, not even the one -f names
    assert sorted(p.name for p in tmp_path.iterdir()) == ["platform"]
    assert not list((tmp_path / "platform").iterdir())


# A drive list that is no regular file: a fifo without a writer once held
# tallyrack for ever in its open, /dev/zero grew it by hundreds of megabytes
# a second. Both are refused at once with the file's name, whatever the mode
# that reads the list.
@pytest.mark.parametrize("mode", [["-n", "1"], ["-t", "1"], []], ids=["-n", "-t", "list"])
def test_tallyrack_reads_only_a_regular_drive_list(tmp_path, mode):
    (tmp_path / "platform").mkdir()
    os.mkfifo(tmp_path / "fifo")
    for path in (str(tmp_path / "fifo"), "/dev/zero"):
        r = run_here("tallyrack", ["-P", "-f", path] + mode, tmp_path, timeout=30)
        assert r.returncode != 0, r.stderr
        assert "TRK_ERROR Open failed on: %s - not a regular file" % path in r.stderr


# The -t delay between test passes is slept in full: counted in usleep's
# 32-bit microseconds, a delay from 4294968 ms on wrapped to almost nothing
# and the retries spread over an hour were spent at once.
def test_tallyrack_sleeps_the_whole_test_delay(tmp_path):
    (tmp_path / "platform").mkdir()
    (tmp_path / "list").write_text("/dev/dsk/c9t9d9s0\n")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C", "QZM_PLATFORM_DIR": str(tmp_path / "platform")}
    with open(tmp_path / "err", "w") as err:
        run = subprocess.Popen([os.path.join(build_dir(), "bin", "tallyrack"), "-P", "-f", str(tmp_path / "list"),
                                "-t", "1,1,4294968"], cwd=str(tmp_path), env=env, stdout=subprocess.DEVNULL,
                               stderr=err)
    try:
        deadline = time.monotonic() + 60
        while "(attempt 1)" not in (tmp_path / "err").read_text():
            assert run.poll() is None and time.monotonic() < deadline, (tmp_path / "err").read_text()
            time.sleep(0.05)
        # The first pass failed; the second is 71 minutes away, not 0.7 ms.
        with pytest.raises(subprocess.TimeoutExpired):
            run.wait(timeout=3)
    finally:
        run.kill()
        run.wait()


@pytest.fixture(scope="module")
def rack():
    """One host with a running monitor, the imported pool tank (two mirrors
    of two discs each, GUID 77), the exported pool far, an attached disc and
    a drive list naming that disc and one that no device carries."""
    cluster = Cluster(1).start()
    try:
        node1 = cluster["node1"]
        disc = attach_disc(cluster)
        NodePlatform(node1).pool_search(Pool.search_dir(cluster))
        Pool(cluster, "tank", vdev_tree=vdevs.root(data=[vdevs.mirror(fixture("c1t0d0"), fixture("c1t1d0")),
                                                         vdevs.mirror(fixture("c2t0d0"), fixture("c2t1d0"))]),
             guid=77).import_on(node1)
        Pool(cluster, "far", vdev_tree=vdevs.root(data=[fixture("c9t0d0")]), guid=8)
        cluster.write_all(INSTALL_ROOT + "/etc/config", config())
        node1.write("/tmp/list", "# reservation drives\n%s  1  %s/a,raw  -  ONLINE  DATA  p  m  0\n"
                                 "c9t9d9  2  id1,sd@nf99/a,raw  -  ONLINE  DATA  p  m  0\n"
                    % (disc.rdsk[len("/dev/rdsk/"):-2], disc.devid))
        node1.write("/tmp/comments", "# nothing but comments\n#\n")
        cluster.disc = disc
        cluster.monitor = start_monitor(node1)
        yield cluster
    finally:
        cluster.teardown()


SUGGESTED = "id1,sd@nfc1t0d0/a,raw\nid1,sd@nfc1t1d0/a,raw\n"


def full_suggestion(text):
    lines = [line.split() for line in text.splitlines()]
    return ([(r[0], r[5]) for r in lines] == [("c1t0d0", "DATA+HB"), ("c1t1d0", "DATA+HB"),
                                               ("c2t0d0", "DATA"), ("c2t1d0", "DATA")])


def pool_table(text):
    return [r[0] for r in disc_lines(text)] == ["c1t0d0", "c1t1d0", "c2t0d0", "c2t1d0"]


# argv ({out} is a new path per row, {rdsk} and {devid} the attached disc's),
# environment, status, stdout holds, stderr holds, whether {out} is left.
TALLYRACK_MODES = [
    # pool mode
    (["-g", "8"], None, 0, lambda s: [r[0] for r in disc_lines(s)] == ["c9t0d0"], "", None),   # exported
    (["-g", "77"], None, 16, "", "Pool 77 does not exist!", None),   # imported: found by name only
    (["-p", "tank", "-g", "77", "-c", "/tmp/no-such-cache"], None, 0, pool_table, "", None),
    (["-p", "nosuch"], None, 16, "", "Pool nosuch does not exist!", None),
    # heartbeat suggestion: both discs of the first mirror
    (["-p", "tank", "-H", "suggest"], None, 0, lambda s: s == SUGGESTED, "", None),
    (["-p", "tank", "-H", "?"], None, 0, lambda s: s == SUGGESTED, "", None),
    (["-p", "tank", "-H", "suggest-full"], None, 0, full_suggestion, "", None),
    (["-p", "tank", "-H", "??"], None, 0, full_suggestion, "", None),
    (["-p", "nosuch", "-H", "suggest"], None, 16, "", "Pool nosuch does not exist!", None),
    # with the site map asked for but missing, no disc has a site to offer
    (["-p", "tank", "-H", "suggest", "-m"], None, 0,
     lambda s: s == "Unable to determine site for disk c1t0d0\n", "", None),
    # service mode
    (["-s", "tank"], None, 0, ["#\n# Drives for main pool [tank]\n#\n", "c2t1d0  "], "", None),
    (["-s", "tank", "-f", "{out}", "-c", "/etc/passwd"], None, 0, "",
     "Cachefile must be a directory when using -s option! Continuing without cachefile", True),
    (["-s", "tank", "-f", "{out}", "-c", "/tmp"], None, 0, "", "Created ", True),
    (["-s", "tank", "-f", "/tmp/no-such-dir/out"], None, 32, "",
     "/tmp/no-such-dir/out: Unable to open file for writing - No such file or directory", None),
    (["-s", "C1_NONE", "-f", "{out}"], None, 0, "", "Did not create {out} - no drives available/found", False),
    (["-s", "nosuch", "-f", "{out}"], None, 16, "", "Pool nosuch does not exist!", False),
    # file mode
    (["-f", "/tmp/list"], None, 0, lambda s: s == "{rdsk}\nunknown\n", "", None),
    (["-f", "/tmp/list", "-u"], None, 0, lambda s: s == "{rdsk}\n", "Suppressed output for 1 unknown disks", None),
    (["-f", "/tmp/list", "-d", "-u"], None, 0,
     lambda s: s == "{rdsk}:{devid}/a,raw\nunknown:id1,sd@nf99/a,raw\n", "", None),
    (["-f", "/tmp/list", "-n", "1"], {"QZM_SERVICE": "tank"}, 0, lambda s: s == "{rdsk}\n", "", None),
    (["-T", "-f", "/tmp/list"], None, 0, lambda s: s == "{rdsk}\nunknown\n",
     ["T Entered ", "trk_print_res_drives_from_file( ", "T Leave   "], None),
    (["-f", "/tmp/list", "-L"], None, 32, "", "site unknown! Cannot accurately produce local or remote lists", None),
    (["-f", "/tmp/no-such-list"], None, 32, "", "No such file: /tmp/no-such-list", None),
    (["-f", "/tmp"], None, 32, "", "/tmp is a directory!", None),
    (["-f", "/tmp/comments"], None, 32, "", "", None),
]


@pytest.mark.parametrize("index", range(len(TALLYRACK_MODES)),
                         ids=[" ".join(r[0]) + (" (%s)" % " ".join(r[1]) if r[1] else "") for r in TALLYRACK_MODES])
def test_tallyrack_modes_on_fixture_pools(rack, index):
    argv, env, status, out, err, left = TALLYRACK_MODES[index]
    node1, disc = rack["node1"], rack.disc
    made = "/tmp/out-%d" % index
    fill = {"{out}": made, "{rdsk}": disc.rdsk, "{devid}": disc.devid}

    def filled(text):
        for key, value in fill.items():
            text = text.replace(key, value)
        return text

    r = tr(node1, *[filled(a) for a in argv], env=env)
    assert r.returncode == status, (r.stdout, r.stderr)
    if callable(out):
        # the predicates name the attached disc by its placeholders
        assert out(r.stdout.replace(disc.rdsk, "{rdsk}").replace(disc.devid, "{devid}")), r.stdout
    else:
        check_text(r.stdout, [filled(f) for f in ([out] if isinstance(out, str) else out)])
    check_text(r.stderr, [filled(f) for f in ([err] if isinstance(err, str) else err)])
    if left is not None:
        assert node1.exists(made) == left


def inventory(*keys):
    """A JSON inventory with the compatibility members, then these lists."""
    return json_of(lambda d: list(d) == ["zpool_search_import", "zfs_kernel_version"] + list(keys))


def pools_in(key, names):
    return json_of(lambda d: [list(p)[0] for p in d[key]] == names)


# argv, status, stdout holds (for JSON: a predicate).
GAUGEWELL_MODES = [
    ([], 0, lambda s: s == ""),                      # neither list asked for
    (["-j"], 0, inventory()),
    (["-E"], 0, ["far\n  guid: 8\n  state: exported\n  version: 5000\n  vdevs:\n    vdev_name: c9t0d0\n"]),
    (["-E", "-j"], 0, inventory("exported")),
    (["-E", "-j", "-x"], 0, pools_in("exported", ["far"])),
    (["-I", "-j"], 0, inventory("imported")),
    (["-I", "-E", "-j"], 0, pools_in("imported", ["tank"])),
    # -f, -n, -x and -t change nothing: every run makes the inventory anew
    (["-I", "-f", "-n", "-x", "-t", "3600"], 0, lambda s: s.startswith("tank\n  guid: 77\n  state: active\n")),
    (["-i", "tank"], 0, json_of(lambda d: d == [{"imported": {"tank": "true"}}])),
    (["-v", "-i", "far"], 0, json_of(lambda d: d == [{"imported": {"far": "false"}}])),
    (["-e", "tank", "-i", "nosuch"], 0,
     json_of(lambda d: d == [{"imported": {"nosuch": "false"}}, {"exported": {"tank": "false"}}])),
    (["-T"], 0, json_of(lambda d: [p["pool_name"] for p in d] == ["tank"] and "zpool_search_import" not in d[0])),
    (["-T", "-j"], 0, json_of(lambda d: d[0]["zpool_search_import"]["major"] == "2")),
    (["-T", "-p", "nosuch"], 0, json_of(lambda d: d == [])),
]


@pytest.mark.parametrize("argv,status,out", GAUGEWELL_MODES, ids=[" ".join(r[0]) or "(none)" for r in GAUGEWELL_MODES])
def test_gaugewell_modes_on_fixture_pools(rack, argv, status, out):
    r = gw(rack["node1"], *argv)
    assert r.returncode == status, (r.stdout, r.stderr)
    check_text(r.stdout, out)


def test_gaugewell_inventory_that_cannot_be_written_fails(rack):
    node1 = rack["node1"]
    cache = INSTALL_ROOT + "/etc/.gaugewell_cache"
    try:
        node1.run(["mkdir", "-p", cache + ".tmp"])
        r = gw(node1, "-I")
        assert r.returncode == 255, (r.stdout, r.stderr)
        assert r.stdout == ""
        assert "Failed to open %s.tmp: 21 - Is a directory" % cache in r.stderr
        assert "Non zero exit code from check file (-1)" in r.stderr
        node1.run(["rmdir", cache + ".tmp"])

        # the finished inventory cannot take the cache's name
        node1.run(["rm", "-f", cache])
        node1.run(["mkdir", "-p", cache + "/in-the-way"])
        r = gw(node1, "-I")
        assert r.returncode != 0, (r.stdout, r.stderr)
        assert r.stdout == ""
        assert "rename of cache file failed" in r.stderr
        assert not node1.exists(cache + ".tmp"), "nothing half-written is left"
    finally:
        node1.run(["rm", "-rf", cache, cache + ".tmp"])
    assert gw(node1, "-I").returncode == 0
