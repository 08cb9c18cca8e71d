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
