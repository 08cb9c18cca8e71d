"""The configuration writer and reader as whole qzmcdb runs: the 64-service,
32-node cluster against the golden files, a round trip in silence, the
reader's single transaction and located errors, values that come back
unchanged, and a database the writer cannot read."""

import os
import re
import signal
import sqlite3
import subprocess
import time

import pytest

from cluster_commands import build, cluster_commands
from unreadable_db import unreadable

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(os.path.dirname(HERE), "golden")
BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(os.path.dirname(os.path.dirname(HERE)), "..", "build")
QZMCDB = os.path.join(BUILD, "bin", "qzmcdb")


def qzmcdb(db, *argv, cwd=None):
    return subprocess.run([QZMCDB, "-t", db] + list(argv), cwd=cwd, capture_output=True, text=True)


def body(text):
    """The text without its "# Created" line, which holds the time."""
    return "".join(l for l in text.splitlines(True) if not l.startswith("# Created "))


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    work = tmp_path_factory.mktemp("cluster")
    db = str(work / "cluster.db")
    build(QZMCDB, db, cluster_commands(), cwd=str(work))
    return db


@pytest.mark.parametrize("argv,golden", [([], "cluster_64x32_tags.cfg"), (["-y"], "cluster_64x32_primary.cfg")])
def test_sixty_four_services_match_the_golden_file(cluster, argv, golden):
    p = qzmcdb(cluster, *argv, "config-preview")
    assert p.returncode == 0, p.stderr
    with open(os.path.join(GOLDEN, golden)) as f:
        assert body(p.stdout) == body(f.read())


def test_round_trip_of_sixty_four_services_is_silent(cluster, tmp_path):
    cfg, back = str(tmp_path / "config"), str(tmp_path / "back.db")
    assert qzmcdb(cluster, "config-make", cfg).returncode == 0
    p = qzmcdb(back, "file-to-db", cfg)
    assert p.returncode == 0 and "Error" not in p.stderr, p.stderr
    # Tag numbers are row ids and the services' priorities are not in the
    # file: the same lines, maybe in another order of the services.
    tags = re.compile(r"\bT\d+\b")
    again = qzmcdb(back, "config-preview").stdout
    with open(cfg) as f:
        assert sorted(tags.sub("T#", body(again)).splitlines()) == sorted(tags.sub("T#", body(f.read())).splitlines())


def test_reader_names_file_and_line_of_each_failure(tmp_path):
    cfg, db = tmp_path / "bad.cfg", str(tmp_path / "b.db")
    cfg.write_text("CLUSTER_NAME fine\nPOLL_TIME fast\n\nMACHINE %n1\n NET_4 %n2\n"
                   "MACHINE %n2\n NET_4 %n1\nSERVICE web 10.0.0.5 \"d\"\n SERVER %n1\n  IPDEV_ADDRESS_4 10.0.0.9\n"
                   "HEARTBEAT_TIMEOUT 11\n")
    p = qzmcdb(db, "file-to-db", str(cfg))
    assert p.returncode == 1, p.stderr
    assert "%s:2: not stored: POLL_TIME fast" % cfg in p.stderr
    assert "%s:10: not stored:   IPDEV_ADDRESS_4 10.0.0.9" % cfg in p.stderr
    assert p.stderr.count("not stored") == 2, p.stderr
    assert qzmcdb(db, "gg-name").stdout.strip() == "fine"
    assert qzmcdb(db, "gg-hto").stdout.strip() == "11"


# A service-level IPDEVICE is the device of every server of the service
# that names none of its own: the daemon runs the service's address there.
SERVICE_LEVEL_DEVICE = """CLUSTER_NAME c1
IPDEVICE_MONITOR 3,2
MACHINE %n1
 NET_4 %n2
MACHINE %n2
 NET_4 %n1
SERVICE web 10.0.0.5 / 24 "w"
 IPDEVICE none
 SERVER %n1
 SERVER %n2
SERVICE db 10.0.0.6 / 24 "d"
 IPDEVICE e0
 SERVER %n1
  IPDEVICE e1
 SERVER %n2
"""


def test_service_level_ipdevice_is_every_servers_device(tmp_path):
    cfg, db = tmp_path / "svc.cfg", str(tmp_path / "s.db")
    cfg.write_text(SERVICE_LEVEL_DEVICE)
    p = qzmcdb(db, "file-to-db", str(cfg))
    assert (p.returncode, p.stderr) == (0, ""), p.stderr
    rows = sqlite3.connect(db).execute(
        "SELECT service_name, server_name, vip, netmask, ipdevice, is_primary FROM vips ORDER BY service_name, "
        "server_name").fetchall()
    assert rows == [("db", "n1", "10.0.0.6", "24", "e1", 1), ("db", "n2", "10.0.0.6", "24", "e0", 1),
                    ("web", "n1", "10.0.0.5", "24", "none", 1), ("web", "n2", "10.0.0.5", "24", "none", 1)]
    # Written back, "none" is still no device: no monitor tag watches an
    # interface of that name, in either form of the file.
    primary = qzmcdb(db, "-y", "config-preview")
    assert primary.returncode == 0, primary.stderr
    assert 'SERVICE web 10.0.0.5 / 24 "w"\n SERVER %n1\n  IPDEVICE "none"\n SERVER %n2\n  IPDEVICE "none"\n' \
        in primary.stdout, primary.stdout
    plain = qzmcdb(db, "config-preview")
    assert plain.returncode == 0, plain.stderr
    assert ' SERVER %n1\n  EXTRA_IPDEVICE "none"\n   IPDEV_ADDRESS_4 10.0.0.5 / 24\n  IPDEVICE "NONE"\n' \
        in plain.stdout, plain.stdout
    for text in (primary.stdout, plain.stdout):
        assert all("MONITOR_TAG" not in l for l in text.splitlines() if '"none"' in l), text
    # The daemon takes no monitor tag on a service-level IPDEVICE: the line
    # is refused with its place, the rest stored.
    cfg.write_text(SERVICE_LEVEL_DEVICE.replace(" IPDEVICE e0\n", " IPDEVICE e0 MONITOR_TAG T9\n"))
    p = qzmcdb(str(tmp_path / "t.db"), "file-to-db", str(cfg))
    assert p.returncode == 1, p.stderr
    assert "Default IPDEVICE definitions may not have MONITOR_TAGs" in p.stderr
    assert "%s:12: not stored:  IPDEVICE e0 MONITOR_TAG T9" % cfg in p.stderr, p.stderr


# A file the daemon runs, read back: (service block after TWO_NODES, what
# the -y file then holds, or the number of the line refused). Every form
# of an address line the daemon takes (INET4 and INET6 in either case, a
# netmask with or without '/') comes back as the daemon read it; a line
# the database cannot keep as the daemon reads it (settings of one server,
# which the database keeps for the whole service) is refused with its line.
TWO_NODES = "CLUSTER_NAME c1\nMACHINE %n1\n NET_4 %n2\nMACHINE %n2\n NET_4 %n1\n"
SERVERS = " SERVER %n1\n  IPDEVICE e0\n SERVER %n2\n  IPDEVICE e0\n"
READ_AS_THE_DAEMON_READS = [
    ('SERVICE web INET6 fd00::5 / 64 "w"\n' + SERVERS, 'SERVICE web inet6 fd00::5 / 64 "w"\n'),
    ('SERVICE web inet6 INET6 fd00::5 / 64 "w"\n' + SERVERS, 'SERVICE web inet6 fd00::5 / 64 "w"\n'),
    ('SERVICE web INET4 10.0.0.5 / 24 "w"\n' + SERVERS, 'SERVICE web 10.0.0.5 / 24 "w"\n'),
    ('SERVICE web inet4 10.0.0.5 "w"\n' + SERVERS, 'SERVICE web 10.0.0.5 "w"\n'),
    ('SERVICE web 10.0.0.5 24 "w"\n' + SERVERS, 'SERVICE web 10.0.0.5 / 24 "w"\n'),
    ('SERVICE web 10.0.0.5 0x18 w\n' + SERVERS, 'SERVICE web 10.0.0.5 / 24 "w"\n'),
    ('SERVICE web 10.0.0.5 255.255.255.0 "w"\n' + SERVERS, 'SERVICE web 10.0.0.5 / 255.255.255.0 "w"\n'),
    ('SERVICE web 10.0.0.5 / 24 "w"\n SERVER %n1\n  IPDEVICE e0\n  EXTRA_IPDEVICE e1\n   IPDEV_ADDRESS_4 10.0.1.5 24\n'
     '   IPDEV_ADDRESS INET6 fd00::9 / 64\n   IPDEV_ADDRESS_4 INET4 10.0.1.6\n   IPDEV_ADDRESS_6 inet6 fd00::a\n'
     '   IPDEV_ADDRESS inet4 10.0.1.7 255.255.0.0\n SERVER %n2\n  IPDEVICE e0\n',
     '  EXTRA_IPDEVICE "e1"\n   IPDEV_ADDRESS_4 10.0.1.5 / 24\n   IPDEV_ADDRESS_4 10.0.1.6\n'
     '   IPDEV_ADDRESS_4 10.0.1.7 / 255.255.0.0\n   IPDEV_ADDRESS_6 fd00::9 / 64\n   IPDEV_ADDRESS_6 fd00::a\n'),
    ('SERVICE web 10.0.0.5 / 24 "w"\n SERVER %n1\n  IPDEVICE e0\n  SETENV MODE fast\n SERVER %n2\n  IPDEVICE e0\n', 9),
    ('SERVICE web 10.0.0.5 / 24 "w"\n SERVER %n1\n  IPDEVICE e0\n SERVER %n2\n  INITIMEOUT 20\n  IPDEVICE e0\n', 10),
    ('SERVICE web 10.0.0.5 / 24 "w"\n SERVER %n1\n  RUNTIMEOUT 9\n  IPDEVICE e0\n SERVER %n2\n  IPDEVICE e0\n', 8),
    ('SERVICE web 10.0.0.5 / 24 "w"\n SERVER %n1\n  MOUNT_POINT /web\n  IPDEVICE e0\n SERVER %n2\n  IPDEVICE e0\n', 8),
    # an additional pool is its pool and GUID in one value: one word alone
    # is no pool, and no line is dropped in silence
    ('SERVICE web 10.0.0.5 / 24 "w"\n SETENV ADDITIONAL_ZPOOL_1 "p1"\n' + SERVERS, 7),
    # a variable set to the empty text is set all the same
    ('SERVICE web 10.0.0.5 / 24 "w"\n SETENV EMPTY ""\n' + SERVERS, ' SETENV EMPTY ""\n'),
    # settings of the service stay the service's
    ('SERVICE web 10.0.0.5 / 24 "w"\n SETENV MODE fast\n INITIMEOUT 20\n' + SERVERS,
     'SERVICE web 10.0.0.5 / 24 "w"\n INITIMEOUT 20\n SETENV MODE "fast"\n'),
]


@pytest.mark.parametrize("block,written", READ_AS_THE_DAEMON_READS, ids=range(len(READ_AS_THE_DAEMON_READS)))
def test_a_file_the_daemon_runs_comes_back_as_it_runs(tmp_path, block, written):
    cfg, db = tmp_path / "run.cfg", str(tmp_path / "r.db")
    cfg.write_text(TWO_NODES + block)
    p = qzmcdb(db, "file-to-db", str(cfg))
    if isinstance(written, int):
        assert p.returncode == 1, p.stderr
        line = block.splitlines()[written - 1 - TWO_NODES.count("\n")]
        assert "%s:%d: not stored: %s\n" % (cfg, written, line) in p.stderr, p.stderr
        return
    assert (p.returncode, p.stderr) == (0, ""), p.stderr
    made = qzmcdb(db, "-y", "config-preview")
    assert made.returncode == 0, made.stderr
    assert written in made.stdout, made.stdout


# A disc heartbeat's tag clause as the daemon reads it: TAG or SERVICE, the
# service's name, and an optional ':' and text that it drops.
DISC_TAGS = ["TAG web", "SERVICE web", 'TAG web:"disc one"', 'TAG web : "disc one"', "SERVICE web:x"]


@pytest.mark.parametrize("clause", DISC_TAGS)
def test_disc_heartbeat_tag_comes_back_as_the_daemon_reads_it(tmp_path, clause):
    cfg, db = tmp_path / "tag.cfg", str(tmp_path / "t.db")
    cfg.write_text('CLUSTER_NAME c1\nMACHINE %%n1\n NET_4 %%n2\n DISC %%n2 "/dev/x":100:200 %s\nMACHINE %%n2\n'
                   ' NET_4 %%n1\n DISC %%n1 "/dev/x":200:100 %s\nSERVICE web 10.0.0.5 / 24 "w"\n' % (clause, clause)
                   + SERVERS)
    p = qzmcdb(db, "file-to-db", str(cfg))
    assert (p.returncode, p.stderr) == (0, ""), p.stderr
    made = qzmcdb(db, "-y", "config-preview")
    assert made.returncode == 0, made.stderr
    assert ' DISC %n2 "/dev/x":100:200 TAG web\n' in made.stdout and \
        ' DISC %n1 "/dev/x":200:100 TAG web\n' in made.stdout, made.stdout


def test_quoted_values_come_back_unchanged(tmp_path):
    db, cfg, back = str(tmp_path / "a.db"), str(tmp_path / "config"), str(tmp_path / "back.db")
    for argv in (["ga-ipd", "3,2"], ["-p", "ha-net", "node1", "node2"], ["ga-desc", "a\tb  c"],
                 ["sa-vip", "web", "10.0.0.5", "-i", "e 0", "-n", "node1"], ["sa-desc", "web", "x\ty"],
                 ["sa-env", "web", "MODE", "fast\t lane"]):
        assert qzmcdb(db, *argv).returncode == 0, argv
    for argv in ([], ["-y"]):
        assert qzmcdb(db, *argv, "config-make", cfg).returncode == 0
        if os.path.exists(back):
            os.remove(back)
        p = qzmcdb(back, "file-to-db", cfg)
        assert p.returncode == 0, p.stderr
        assert qzmcdb(back, "gg-desc").stdout == "a\tb  c\n"
        rows = sqlite3.connect(back).execute("SELECT ipdevice FROM vips").fetchall()
        assert rows == [("e 0",)]
        assert body(qzmcdb(back, *argv, "config-preview").stdout) == body(open(cfg).read())


def reader_position(pid, path):
    """The offset of process pid in the file path, 0 before it opened it."""
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    return int(f.readline().split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def test_reader_killed_midway_leaves_the_database_as_it_was(tmp_path):
    db, cfg = str(tmp_path / "k.db"), tmp_path / "long.cfg"
    assert qzmcdb(db, "ga-name", "before").returncode == 0
    before = "\n".join(sqlite3.connect(db).iterdump())
    lines = ["CLUSTER_NAME after", "MACHINE %n1", " NET_4 %n2", "MACHINE %n2", " NET_4 %n1",
             'SERVICE web 10.0.0.5 "d"']
    lines += [' SETENV K%d "v"' % n for n in range(300000)]
    cfg.write_text("\n".join(lines) + "\n")
    p = subprocess.Popen([QZMCDB, "-t", db, "file-to-db", str(cfg)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    # Killed once it has read well past the first lines (its position in
    # the file, as the kernel shows it), halfway through the transaction.
    while reader_position(p.pid, str(cfg)) < 32 * 1024:
        assert p.poll() is None, "the reader ended before it was seen at work"
        assert time.monotonic() < deadline
        time.sleep(0.001)
    p.send_signal(signal.SIGKILL)
    p.wait()
    # The name alone proves nothing (the reader never stores a name over a
    # set one): what a kill tears is the rows stored up to it, the
    # heartbeats and the service's environment half inserted. Every table,
    # its rows and the schema are as they were.
    assert qzmcdb(db, "gg-name").stdout.strip() == "before"
    assert "\n".join(sqlite3.connect(db).iterdump()) == before


@pytest.mark.parametrize("kind,cause", [("halved", "not a valid SQLite database"),
                                        ("not a database", "not a valid SQLite database"),
                                        ("damaged page", "Cannot read the database"), ("locked", "locked")])
def test_database_that_cannot_be_read_leaves_the_previous_file(cluster, tmp_path, kind, cause):
    db, cfg = str(tmp_path / "c.db"), str(tmp_path / "config")
    with open(cluster, "rb") as src, open(db, "wb") as dst:
        dst.write(src.read())
    with open(cfg, "w") as f:
        f.write("CLUSTER_NAME previous\n")
    with unreadable(kind, db):
        for argv in (["config-make", cfg], ["config-preview"]):
            p = qzmcdb(db, *argv)
            assert p.returncode != 0
            assert "'%s'" % db in p.stderr and cause in p.stderr, p.stderr
            if argv[0] == "config-preview":
                assert p.stdout == ""
        with open(cfg) as f:
            assert f.read() == "CLUSTER_NAME previous\n"


# --- numbers, values and names at input ----------------------------------

def dump(db):
    """Every row of the database, to show that a refused command wrote
    nothing."""
    if not os.path.exists(db):
        return []
    con = sqlite3.connect(db)
    try:
        return list(con.iterdump())
    finally:
        con.close()


# The cluster every row starts from: web on castor and pollux.
BASE = [["ga-name", "c1"], ["ga-ipd", "3,2"], ["-p", "ha-net", "castor", "pollux"],
        ["sa-vip", "web", "10.0.0.5", "-i", "eth0", "-n", "castor"],
        ["sa-vip", "web", "10.0.0.5", "-i", "eth0", "-n", "pollux"]]


@pytest.fixture(scope="module")
def base_db(tmp_path_factory):
    db = str(tmp_path_factory.mktemp("base") / "base.db")
    for argv in BASE:
        p = qzmcdb(db, *argv)
        assert p.returncode == 0, (argv, p.stderr)
    return db


def fresh(base_db, tmp_path):
    db = str(tmp_path / "c.db")
    with open(base_db, "rb") as src, open(db, "wb") as dst:
        dst.write(src.read())
    return db


# (argv, accepted): every number is one whole decimal word within the range
# the daemon reads; a refused one exits 52 and stores nothing.
NUMBERS = [
    (["ga-ipd", "3", "0x10"], False), (["ga-ipd", "3,2x"], False), (["ga-ipd", "3, 2"], False),
    (["ga-ipd", "+3,2"], False), (["ga-ipd", "100,2"], False), (["ga-ipd", "0,2"], False),
    (["ga-ipd", "2,99999999999999999999"], False), (["ga-ipd", "99,1"], True), (["ga-ipd", "1", "99"], True),
    (["ga-fcd", "5,0"], False), (["ga-fcd", "0,5"], False), (["ga-fcd", "5,2x"], False), (["ga-fcd", "5,1"], True),
    (["ga-bo", "400,8,100"], False), (["ga-bo", "10,2,-1"], False), (["ga-bo", "10,21,60"], False),
    (["ga-bo", "10,0,60"], False), (["ga-bo", "10,2,86401"], False), (["ga-bo", "10", "2", "0x3c"], False),
    (["ga-bo", "300,20,86400"], True), (["ga-bo", "0", "1", "0"], True),
    (["ga-pt", "2s"], False), (["ga-hto", "99999999999999999999"], False),
    (["sa-it", "web", "0x10"], False), (["sa-it", "web", "12abc"], False), (["sa-it", "web", " 12"], False),
    (["sa-it", "web", "12"], True), (["sa-rt", "web", "1e3"], False), (["sa-rt", "web", "30"], True),
    (["pa-svc", "web", "0x3"], False), (["pa-svc", "web", "3.0"], False), (["pa-svc", "web", "3"], True),
    (["pa-svr", "web", "castor", "0x2"], False), (["pa-svr", "web", "castor", "2"], True),
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64x:128"], False),
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:0x80"], False),
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:99999999999"], False),
]


@pytest.mark.parametrize("argv,accepted", NUMBERS, ids=[" ".join(a) for a, _ in NUMBERS])
def test_numbers_are_taken_whole(base_db, tmp_path, argv, accepted):
    db = fresh(base_db, tmp_path)
    if argv[0].startswith("ga-"):
        # A global setting is added where none is stored.
        qzmcdb(db, "gr-" + argv[0][3:])
    before = dump(db)
    p = qzmcdb(db, *argv)
    if accepted:
        assert p.returncode == 0, p.stderr
        assert dump(db) != before
    else:
        assert p.returncode == 52, p.stdout + p.stderr
        assert "integer" in p.stderr or "between" in p.stderr, p.stderr
        assert dump(db) == before


# (argv, code, word of the message): values and names the configuration
# language can never hold are refused when they are stored (None: accepted).
VALUES = [
    # addresses of the family, the further ones of a service too
    (["sa-vip", "web", "we b", "-i", "eth1", "-n", "castor"], 35, "neither"),
    (["sa-vip", "web", "#x", "-i", "eth1", "-n", "castor"], 35, "neither"),
    (["sa-vip", "web", "fd00::5", "-i", "eth1", "-n", "castor"], 35, "-x"),
    (["sa-vip", "web", "167772161", "-i", "eth1", "-n", "castor"], 35, "neither"),
    (["sa-vip", "web", "10.0.0.300", "-i", "eth1", "-n", "castor"], 35, "neither"),
    (["sa-vip", "v6", "fe80::1%eth0", "-x", "-i", "eth1", "-n", "castor"], 35, "IPv6"),
    (["sa-vip", "v6", "10.0.0.9", "-x", "-i", "eth1", "-n", "castor"], 35, "IPv6"),
    (["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor"], None, None),
    (["sa-vip", "web", "db-host.example", "-i", "eth1", "-n", "castor"], None, None),
    (["sa-vip", "v6", "fd00::6", "-x", "-i", "eth1", "-n", "castor", "-m", "64"], None, None),
    # netmasks and prefix lengths
    (["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor", "-m", "33"], 35, "netmask"),
    (["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor", "-m", "24x"], 35, "netmask"),
    (["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor", "-m", "255.255.256.0"], 35, "netmask"),
    (["sa-vip", "v6", "fd00::6", "-x", "-i", "eth1", "-n", "castor", "-m", "200"], 35, "netmask"),
    (["sa-vip", "v6", "fd00::6", "-x", "-i", "eth1", "-n", "castor", "-m", "255.255.255.0"], 35, "netmask"),
    (["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor", "-m", "32"], None, None),
    (["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor", "-m", "255.255.255.0"], None, None),
    (["sa-mask", "web", "33"], 35, "netmask"),
    (["sa-mask", "web", "0"], None, None),
    # node names that collide with the file's monitors or cannot stand behind '%'
    (["-p", "ha-net", "castor", "T1"], 35, "monitor"),
    (["-p", "ha-net", "TRUE", "castor"], 35, "monitor"),
    (["-p", "ha-net", "castor", "FALSE"], 35, "monitor"),
    (["-p", "ha-net", "castor", "_NET_x"], 35, "monitor"),
    (["-p", "ha-net", "castor", "x%y"], 35, "'%'"),
    (["-p", "ha-net", "castor", "a(b"], 35, "parenthesis"),
    (["ha-serial", "-p", "castor", "T12", "/dev/term/a"], 35, "monitor"),
    (["ha-disc", "-p", "castor", "T3", "/dev/rdsk/c0t0d0s0:64:128"], 35, "monitor"),
    (["ha-name", "T1"], 35, "monitor"),
    (["sa-vip", "web", "10.0.0.5", "-i", "eth0", "-n", "T7"], 35, "monitor"),
    (["pa-svr", "web", "TRUE", "1"], 35, "monitor"),
    (["rename-node", "castor", "T2"], 35, "monitor"),
    (["-p", "ha-net", "castor", "t1"], None, None),
    (["-p", "ha-net", "castor", "T1a"], None, None),
    (["-p", "ha-net", "castor", "%helios"], 35, "'%'"),
    # service names: SERVICE takes the name whole, and only a plain name
    # that no node of the cluster has
    (["sa-vip", "w b", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "a service name starts with a letter"),
    (["sa-vip", "w\u00e9b", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "a service name starts with a letter"),
    (["sa-vip", "_web", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "a service name starts with a letter"),
    (["sa-vip", "db#web", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "a service name starts with a letter"),
    (["sa-vip", "2web", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "a service name starts with a letter"),
    (["sa-vip", "OR", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "keyword"),
    (["sa-vip", "web.svc", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "a service name starts with a letter"),
    (["sa-vip", "pollux", "10.0.0.6", "-i", "eth1", "-n", "castor"], 38, "name of a node"),
    (["sa-desc", "w b", "a description"], 35, "a service name starts with a letter"),
    (["sa-mp", "_web", "/mnt"], 35, "a service name starts with a letter"),
    (["sa-azp", "db#web", "pool2"], 35, "a service name starts with a letter"),
    (["pa-svc", "w b", "3"], 35, "a service name starts with a letter"),
    (["sa-env", "2web", "K", "v"], 35, "a service name starts with a letter"),
    (["sa-vip", "web-2_b", "10.0.0.6", "-i", "eth1", "-n", "castor"], None, None),
    # keywords are spelt as the scanner reads them: letter case counts, and
    # inet6 is one in lower case too
    (["sa-vip", "inet6", "10.0.0.6", "-i", "eth1", "-n", "castor"], 35, "keyword"),
    (["sa-vip", "Inet6", "10.0.0.6", "-i", "eth1", "-n", "castor"], None, None),
    (["sa-vip", "service", "10.0.0.6", "-i", "eth1", "-n", "castor"], None, None),
    (["sa-env", "web", "Setenv", "1"], None, None),
    # environment keys: SETENV takes a plain name
    (["sa-env", "web", "MY VAR", "x"], 35, "an environment key starts with a letter"),
    (["sa-env", "web", "A.B", "1"], 35, "an environment key starts with a letter"),
    (["sa-env", "web", "1X", "1"], 35, "an environment key starts with a letter"),
    (["sa-env", "web", "TAG", "1"], 35, "keyword"),
    (["sa-env", "web", "MY_VAR-2", "a b\tc"], None, None),
    # a node named like a service
    (["-p", "ha-net", "castor", "web"], 38, "name of a service"),
    (["ha-serial", "web", "castor", "/dev/term/a"], 38, "name of a service"),
    (["ha-name", "web"], 38, "name of a service"),
    (["rename-node", "pollux", "web"], 38, "name of a service"),
    # the global texts, as the global section writes them
    (["ga-desc", 'a "quoted" word'], 35, "double quote"),
    (["ga-desc", "two\nlines"], 35, "line break"),
    (["ga_en", '/bin/no"tify'], 35, "double quote"),
    (["ga_en", "/bin/no\rtify"], 35, "line break"),
    (["ga-ident", "a b"], 35, "a cluster identifier starts with a letter"),
    (["ga-ident", "4711"], 35, "a cluster identifier starts with a letter"),
    (["ga-ident", "x\ny"], 35, "a cluster identifier starts with a letter"),
    (["ga-desc", "it's a cluster, with\ttabs"], None, None),
    (["ga-ident", "east.site"], None, None),
    (["ga_en", "/opt/my tools/notify"], None, None),
    # a disc heartbeat's tag names a service: "TAG" takes a plain name
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:128", "w b"], 35,
     "a service name starts with a letter"),
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:128", "db#web"], 35,
     "a service name starts with a letter"),
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:128", "OR"], 35, "keyword"),
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:128", "2web"], 35,
     "a service name starts with a letter"),
    (["ha-disc", "-p", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:128", "web"], None, None),
    # NOT takes one operand: it never stands between two devices
    (["sa-ipdl", "web", "castor", "eth0", "NOT"], 51, "Invalid logic operator"),
    (["sa-dipdl", "NOT"], 51, "Invalid logic operator"),
    (["sa-fcdl", "web", "castor", "NOT"], 51, "Invalid logic operator"),
    (["sa-dfcdl", "NOT"], 51, "Invalid logic operator"),
    (["sa-ipdl", "web", "castor", "eth0", "EOR"], None, None),
]


@pytest.mark.parametrize("argv,code,word", VALUES, ids=[" ".join(a) for a, _, _ in VALUES])
def test_values_the_language_cannot_hold_are_refused(base_db, tmp_path, argv, code, word):
    db = fresh(base_db, tmp_path)
    before = dump(db)
    p = qzmcdb(db, *argv)
    if code is None:
        assert p.returncode == 0, p.stderr
        assert dump(db) != before
        return
    assert p.returncode == code, p.stdout + p.stderr
    assert word in p.stderr, p.stderr
    assert dump(db) == before


# The cluster name stands bare, or behind '%' when it is no plain name: a
# blank, quote, apostrophe, parenthesis or line break it cannot hold.
CLUSTER_NAMES = [("my cluster", False), ('a"b', False), ("it's", False), ("a(b)", False), ("tab\there", False),
                 ("two\nlines", False), ("2site", True), ("OR", True), ("east.site", True), ("a;b", True)]


@pytest.mark.parametrize("name,accepted", CLUSTER_NAMES, ids=[repr(n) for n, _ in CLUSTER_NAMES])
def test_cluster_names_are_taken_as_the_file_holds_them(base_db, tmp_path, name, accepted):
    db = fresh(base_db, tmp_path)
    assert qzmcdb(db, "gr-name").returncode == 0
    before = dump(db)
    p = qzmcdb(db, "ga-name", name)
    if not accepted:
        assert p.returncode == 35 and "cannot be written to the configuration file" in p.stderr, p.stderr
        assert dump(db) == before
        return
    assert p.returncode == 0, p.stderr
    made = qzmcdb(db, "config-preview")
    assert made.returncode == 0, made.stderr
    assert "\nCLUSTER_NAME %s\n" % (name if name == "east.site" else "%" + name) in made.stdout


# (commands before, command, code): a service's nodes become MACHINE
# sections, whose names the services share, also while a node has no
# heartbeats yet (the usual order): a node named like a service, its own
# included, or a service named like a node of a service, is refused when it
# is stored (the writer could never write the service), never only later.
SHARED_NAMES = [
    ([], ["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "web"], 38),
    ([["sa-vip", "db", "10.0.0.7", "-i", "e0", "-n", "castor"]], ["sa-vip", "web", "10.0.0.6", "-i", "e1", "-n", "db"],
     38),
    ([["sa-vip", "db", "10.0.0.7", "-i", "e0", "-n", "castor"]], ["pa-svr", "web", "db", "3"], 38),
    ([["sa-vip", "web", "10.0.0.6", "-i", "e1", "-n", "helios"]], ["sa-vip", "helios", "10.0.0.7", "-i", "e0", "-n",
                                                                    "castor"], 38),
    ([["sa-vip", "web", "10.0.0.6", "-i", "e1", "-n", "helios"]], ["sa-desc", "helios", "the helios service"], 38),
    # the usual order still works: the node first, its heartbeats after
    ([["sa-vip", "web", "10.0.0.6", "-i", "e1", "-n", "helios"]], ["-p", "ha-net", "castor", "helios"], 0),
    # letter case tells names apart, as the daemon's names do
    ([["sa-vip", "web", "10.0.0.6", "-i", "e1", "-n", "helios"]], ["sa-vip", "Helios", "10.0.0.7", "-i", "e0", "-n",
                                                                    "castor"], 0),
]


@pytest.mark.parametrize("pre,argv,code", SHARED_NAMES, ids=[" ".join(a) for _, a, _ in SHARED_NAMES])
def test_services_and_their_nodes_never_share_a_name(base_db, tmp_path, pre, argv, code):
    db = fresh(base_db, tmp_path)
    for step in pre:
        assert qzmcdb(db, *step).returncode == 0, step
    before = dump(db)
    p = qzmcdb(db, *argv)
    assert p.returncode == code, p.stderr
    if code:
        assert "machines and services share the names" in p.stderr, p.stderr
        assert dump(db) == before


def test_generated_monitor_names_never_collide(tmp_path):
    db = str(tmp_path / "m.db")
    for argv in (["-p", "ha-net", "db", "db_backup"], ["sa-vip", "backup_web", "10.0.0.7", "-i", "e0", "-n", "db"]):
        assert qzmcdb(db, *argv).returncode == 0, argv
    before = dump(db)
    p = qzmcdb(db, "sa-vip", "web", "10.0.0.8", "-i", "e0", "-n", "db_backup")
    assert p.returncode == 41 and "_NET_db_backup_web" in p.stderr, p.stderr
    assert dump(db) == before
    # The same pair again is no new instance.
    assert qzmcdb(db, "sa-vip", "backup_web", "10.0.0.9", "-i", "e1", "-n", "db").returncode == 0


def test_instance_limit_is_kept_at_input(tmp_path):
    db = str(tmp_path / "i.db")
    assert qzmcdb(db, "sa-vip", "s0", "10.0.0.1", "-i", "e0", "-n", "n0").returncode == 0
    con = sqlite3.connect(db)
    with con:
        for s in range(64):
            con.execute("INSERT OR IGNORE INTO services (name) VALUES (?)", ("s%d" % s,))
            for n in range(32):
                con.execute("INSERT OR IGNORE INTO servers (service_name, server_name) VALUES (?, ?)",
                            ("s%d" % s, "n%d" % n))
    con.close()
    before = dump(db)
    for argv in (["sa-vip", "s1", "10.0.0.2", "-i", "e0", "-n", "n32"], ["pa-svr", "s1", "n32", "1"]):
        p = qzmcdb(db, *argv)
        assert p.returncode == 41 and "Too many service instances" in p.stderr, p.stderr
    assert dump(db) == before
    # An instance that exists is no new one.
    assert qzmcdb(db, "sa-vip", "s1", "10.0.0.2", "-i", "e0", "-n", "n31").returncode == 0


# --- the daemon's own checks judge every text before it is shown or installed

def tagged(db):
    """Two devices of web on castor, so that the file joins their tags."""
    assert qzmcdb(db, "sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor").returncode == 0


# (name, preparation, SQL that stores what no command would store, word of
# the daemon's message): whatever the store holds, config-make and
# config-preview never give a text the daemon refuses.
STORED = [
    ("further address with a blank", tagged, "UPDATE vips SET vip = 'we b' WHERE vip = '10.0.0.6'", "syntax error"),
    ("operator NOT between devices", tagged, "UPDATE vips SET ipdevice_logic = 'NOT'", "syntax error"),
    ("fibre-channel monitor with no probes", None, "UPDATE global SET fc_device = '5,0'", "Unknown monitor"),
    ("interface monitor out of range", None, "UPDATE global SET ip_device = '100,2'", "out of range"),
    ("backoff out of range", None, "UPDATE global SET disc_hb_backoff = '400,8,100'", "out of range"),
    ("node named like a tag", tagged, "UPDATE heartbeats SET destination_node = 'T1' WHERE destination_node = "
     "'pollux'; UPDATE heartbeats SET source_node = 'T1' WHERE source_node = 'pollux'; UPDATE servers SET "
     "server_name = 'T1' WHERE server_name = 'pollux'; UPDATE vips SET server_name = 'T1' WHERE server_name = "
     "'pollux'", "monitor name already in use"),
]


@pytest.mark.parametrize("name,prepare,sql,word", STORED, ids=[s[0] for s in STORED])
@pytest.mark.parametrize("primary", [[], ["-y"]], ids=["tags", "primary"])
def test_text_the_daemon_refuses_is_never_written(base_db, tmp_path, name, prepare, sql, word, primary):
    db = fresh(base_db, tmp_path)
    if prepare:
        prepare(db)
    con = sqlite3.connect(db)
    with con:
        con.executescript(sql)
    con.close()
    cfg = tmp_path / "config"
    cfg.write_bytes(b"previous\n")
    p = qzmcdb(db, *(primary + ["config-make", str(cfg)]))
    preview = qzmcdb(db, *(primary + ["config-preview"]))
    assert p.returncode == 51, p.stderr
    assert word in p.stderr and "generated configuration:" in p.stderr, p.stderr
    assert re.search(r"\n    line \d+: ", p.stderr), p.stderr
    assert cfg.read_bytes() == b"previous\n"
    assert preview.returncode == 51 and preview.stdout == "", preview.stdout
    assert word in preview.stderr


# --- one rule at input: what config-make could not write back as stored is
# refused on every road in (the commands, file-to-db, import-db)

def with_private(db):
    """castor reached by pollux over its private address 192.168.1.1."""
    assert qzmcdb(db, "ha-net", "pollux", "castor", "192.168.1.1").returncode == 0


def with_node1(db):
    assert qzmcdb(db, "-p", "ha-net", "castor", "node1").returncode == 0


# (name, preparation, argv, code, word of the message)
STORED_AS_WRITTEN = [
    ("comment with a line feed", None, ["create-cmt", "one\ntwo"], 35, "line break"),
    ("comment with a carriage return", None, ["create-cmt", "one\rtwo"], 35, "line break"),
    ("comment updated with a line feed", None, ["update-cmt", "one\ntwo"], 35, "line break"),
    ("comment updated with a carriage return", None, ["update-cmt", "one\rtwo"], 35, "line break"),
    ("node named with the prefix", None, ["-p", "ha-net", "castor", "%node3"], 35, "'%'"),
    ("node named by a number", None, ["-p", "ha-net", "castor", "12345"], 35, "reads as a number"),
    ("node renamed with the prefix", None, ["rename-node", "pollux", "%node3"], 35, "'%'"),
    ("node renamed to a number", None, ["rename-node", "pollux", "12345"], 35, "reads as a number"),
    ("via with a blank", None, ["-p", "ha-net", "castor", "helios", "a b"], 35, "a via is"),
    ("via with the prefix", None, ["-p", "ha-net", "castor", "helios", "%x"], 35, "a via is"),
    ("private address renamed to a blank", with_private, ["rename-node", "castor", "helios", "192.168.1.1,a b"],
     35, "a via is"),
    ("private address renamed with the prefix", with_private,
     ["rename-node", "castor", "helios", "192.168.1.1,%x"], 35, "a via is"),
    ("node spelt in other letters", with_node1, ["-p", "ha-net", "pollux", "NODE1"], 38, "write it as node1"),
    ("server spelt in other letters", with_node1, ["sa-vip", "web", "10.0.0.5", "-i", "eth0", "-n", "NODE1"], 38,
     "write it as node1"),
    ("address on the interface NONE", None, ["sa-vip", "web", "10.0.0.6", "-i", "NONE", "-n", "castor"], 35,
     "NONE for no interface"),
    ("pool name with a blank", None, ["sa-azp", "web", "pool two"], 35, "split at blanks"),
]


@pytest.mark.parametrize("name,prepare,argv,code,word", STORED_AS_WRITTEN, ids=[s[0] for s in STORED_AS_WRITTEN])
def test_the_commands_store_only_what_the_writer_writes(base_db, tmp_path, name, prepare, argv, code, word):
    db = fresh(base_db, tmp_path)
    if prepare:
        prepare(db)
    before = dump(db)
    p = qzmcdb(db, *argv)
    assert p.returncode == code, p.stdout + p.stderr
    assert word in p.stderr, p.stderr
    assert dump(db) == before
    # What is stored is still written.
    assert qzmcdb(db, "config-preview").returncode == 0


# (name, lines of the file that the daemon reads but the database could not
# write back as they stand, word of the message)
FILES_REFUSED = [
    ("node named by a number", "MACHINE %12345\n NET_4 %castor\n", "reads as a number"),
    ("destination spelt in other letters", "MACHINE %castor\n NET_4 %node1\nMACHINE %pollux\n NET_4 %NODE1\n",
     "write it as node1"),
    ("via that is a name with a prefix", "MACHINE %castor\n NET_4 %node1 %x\n", "a via is"),
    ("address on the interface NONE",
     'MACHINE %castor\n NET_4 %node1\nSERVICE web "NONE" "NONE"\n SERVER %castor\n  EXTRA_IPDEVICE "NONE"\n'
     '   IPDEV_ADDRESS_4 10.0.0.6\n', "NONE for no interface"),
]


@pytest.mark.parametrize("name,text,word", FILES_REFUSED, ids=[f[0] for f in FILES_REFUSED])
def test_file_to_db_refuses_what_the_writer_could_not_write_back(tmp_path, name, text, word):
    cfg, db = tmp_path / "config", str(tmp_path / "f.db")
    cfg.write_text("CLUSTER_NAME c1\n" + text)
    p = qzmcdb(db, "file-to-db", str(cfg))
    assert p.returncode != 0 and word in p.stderr and "not stored" in p.stderr, p.stderr


# (name, rows of a previous-version database, word of the message)
IMPORTS_REFUSED = [
    ("node named with the prefix", "('NET', 'castor', '%node3', '', '')", "'%'"),
    ("node named by a number", "('NET', 'castor', '12345', '', '')", "reads as a number"),
    ("node spelt in other letters", "('NET', 'castor', 'node1', '', ''), ('NET', 'pollux', 'NODE1', '', '')",
     "write it as node1"),
    ("via with a blank", "('NET', 'castor', 'node1', 'a b', '')", "a via is"),
]


@pytest.mark.parametrize("name,machines,word", IMPORTS_REFUSED, ids=[i[0] for i in IMPORTS_REFUSED])
def test_import_db_refuses_what_the_writer_could_not_write_back(tmp_path, name, machines, word):
    old, db = str(tmp_path / "old.db"), str(tmp_path / "new.db")
    con = sqlite3.connect(old)
    with con:
        con.executescript(
            "CREATE TABLE global (key TEXT, value TEXT);"
            "CREATE TABLE machine (type TEXT, source TEXT, destination TEXT, via TEXT, tag TEXT);"
            "CREATE TABLE service (name TEXT, type TEXT, key TEXT, value TEXT);"
            "CREATE TABLE server (service TEXT, key TEXT, value TEXT, server TEXT, vip TEXT, netmask TEXT);"
            "CREATE TABLE properties (key TEXT, value TEXT, desc TEXT);"
            "INSERT INTO machine VALUES " + machines + ";")
    con.close()
    p = qzmcdb(db, "import-db", old, cwd=str(tmp_path))
    assert p.returncode != 0 and word in p.stderr, p.stdout + p.stderr


# Every kind of value the commands store, each in a form the file holds.
EVERY_KIND = [
    ["ga-name", "c1"], ["ga-desc", "the test cluster"], ["ga-ident", "east.site"], ["ga-bo", "10,2,60"],
    ["ga-pt", "2"], ["ga-rt", "5"], ["ga_en", "/opt/notify"], ["ga-ipd", "3,2"], ["ga-fcd", "5,1"], ["ga-hto", "10"],
    ["create-cmt", "first line\\second line"],
    ["-p", "ha-net", "castor", "pollux"], ["ha-net", "castor", "pollux", "192.168.1.2"],
    ["-p", "-x", "ha-net", "castor", "helios", "fd00::7"],
    ["-p", "ha-serial", "castor", "pollux", "/dev/term/a"],
    ["-p", "ha-disc", "castor", "pollux", "/dev/rdsk/c0t0d0s0:64:128", "web"],
    ["sa-vip", "web", "10.0.0.5", "-i", "eth0", "-n", "castor", "-m", "24"],
    ["sa-vip", "web", "10.0.0.5", "-i", "eth0", "-n", "pollux", "-m", "24"],
    ["sa-vip", "web", "10.0.0.6", "-i", "eth1", "-n", "castor", "-m", "255.255.255.0"],
    ["sa-vip", "web", "web-vip.example", "-i", "eth2", "-n", "pollux"],
    ["sa-ipdl", "web", "castor", "eth1", "OR"],
    ["sa-desc", "web", "the web service"], ["sa-opt", "web", "restart"], ["sa-it", "web", "20"], ["sa-rt", "web", "30"],
    ["sa-mp", "web", "/export/web"], ["sa-env", "web", "MY_VAR", "value"], ["sa-guid", "web", "1234567"],
    ["sa-azp", "web", "pool2", "777", "/pool2"],
    ["sa-vip", "db", "fd00::5", "-x", "-i", "eth0", "-n", "helios", "-m", "64"],
    ["sa-vip", "db", "fd00::5", "-x", "-i", "eth0", "-n", "castor", "-m", "64"],
]


@pytest.mark.parametrize("argv", [[], ["-y"]], ids=["tags", "primary"])
def test_a_generated_file_comes_back_as_the_same_file(tmp_path, argv):
    db, back = str(tmp_path / "every.db"), str(tmp_path / "back.db")
    for step in EVERY_KIND:
        p = qzmcdb(db, *step)
        assert p.returncode == 0, (step, p.stderr)
    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    p = qzmcdb(db, *(argv + ["config-make", first]))
    assert p.returncode == 0, p.stderr
    p = qzmcdb(back, "file-to-db", first)
    assert p.returncode == 0 and "Error" not in p.stderr, p.stderr
    # The header comment is no setting: the reader leaves comment lines.
    assert qzmcdb(back, "create-cmt", "first line\\second line").returncode == 0
    p = qzmcdb(back, *(argv + ["config-make", second]))
    assert p.returncode == 0, p.stderr
    # Monitor tags are numbered by row; all else is the same, line for line.
    tags = re.compile(r"\bT\d+\b")
    with open(first) as a, open(second) as b:
        assert tags.sub("T#", body(b.read())) == tags.sub("T#", body(a.read()))


# (name, commands before, command, code, what stderr says, what it must not)
OPERATOR_MESSAGES = [
    ("run timeout added twice", [["sa-rt", "web", "30"]], ["sa-rt", "web", "40"], 28,
     "has a run timeout already (30): remove it with sr-rt first", None),
    ("initial timeout added twice", [["sa-it", "web", "30"]], ["sa-it", "web", "40"], 28,
     "has an initial timeout already (30): remove it with sr-it first", None),
    ("second mount point", [["sa-mp", "web", "/a"]], ["sa-mp", "web", "/b"], 0,
     "service web now has 2 mount points (/a, /b)", None),
    ("first mount point", [], ["sa-mp", "web", "/a"], 0, None, "mount points"),
    ("rename that moves a node after another", [], ["rename-node", "castor", "zeus"], 0,
     "service web now prefers its nodes in the order pollux, zeus (before the rename: zeus, pollux)", None),
    ("rename that keeps the order", [], ["rename-node", "pollux", "quirinus"], 0, None, "prefers"),
    ("rename of nodes with priorities", [["pa-svr", "web", "castor", "1"], ["pa-svr", "web", "pollux", "2"]],
     ["rename-node", "castor", "zeus"], 0, None, "prefers"),
]


@pytest.mark.parametrize("name,pre,argv,code,says,never", OPERATOR_MESSAGES, ids=[o[0] for o in OPERATOR_MESSAGES])
def test_the_operator_is_told_what_a_command_did_not_do(base_db, tmp_path, name, pre, argv, code, says, never):
    db = fresh(base_db, tmp_path)
    for step in pre:
        assert qzmcdb(db, *step).returncode == 0, step
    p = qzmcdb(db, *argv)
    assert p.returncode == code, p.stderr
    if says:
        assert says in p.stderr, p.stderr
    if never:
        assert never not in p.stderr, p.stderr


# The writer keeps the commands' node rule for names a database holds from
# elsewhere (an older tool, SQL by hand): it names the node, writes nothing.
@pytest.mark.parametrize("name,word", [("%node3", "'%'"), ("12345", "reads as a number")])
def test_the_writer_refuses_a_stored_node_by_the_commands_rule(base_db, tmp_path, name, word):
    db = fresh(base_db, tmp_path)
    con = sqlite3.connect(db)
    with con:
        for table, column in (("heartbeats", "destination_node"), ("heartbeats", "source_node"),
                              ("servers", "server_name"), ("vips", "server_name")):
            con.execute("UPDATE %s SET %s = ? WHERE %s = 'pollux'" % (table, column, column), (name,))
    con.close()
    cfg = tmp_path / "config"
    cfg.write_bytes(b"previous\n")
    p = qzmcdb(db, "config-make", str(cfg))
    assert p.returncode == 35, p.stderr
    assert "The node name '%s' cannot be written" % name in p.stderr and word in p.stderr, p.stderr
    assert cfg.read_bytes() == b"previous\n"
