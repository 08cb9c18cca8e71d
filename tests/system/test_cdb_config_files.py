"""The configuration files the cluster database writes, judged by the
daemon's own parser (qzmmon -c) on a test host.

The files are the writer's golden files (qzmcdb/tests/golden), which the
writer's unit test compares line by line with what it generates; here each
one must parse without a single error. The host's hosts file names every
node the files use, since the parser resolves MACHINE and SERVER names.
"""

import os

import pytest

from harness import INSTALL_ROOT, Cluster
from harness import paths

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
GOLDEN = os.path.join(paths.source_dir(), "qzmcdb", "tests", "golden")
NODES = ("node1", "node2", "node3")


def golden_files():
    return sorted(f for f in os.listdir(GOLDEN) if f.endswith(".cfg"))


@pytest.fixture(scope="module")
def host():
    hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
    hosts += "".join("%s%d\t%s\n" % (paths.IPV4_PREFIX, n + 1, name) for n, name in enumerate(NODES))
    with Cluster(1, etc_files={"/etc/hosts": hosts}) as cluster:
        yield cluster["node1"]


def test_golden_files_are_there():
    assert len(golden_files()) >= 8


@pytest.mark.parametrize("name", golden_files())
def test_daemon_parser_accepts_written_file(host, name):
    with open(os.path.join(GOLDEN, name)) as f:
        text = f.read()
    path = INSTALL_ROOT + "/etc/written-" + name
    host.write(path, text)
    r = host.run([QZMMON, "-c", path], check=False)
    assert r.returncode == 0, r.stderr
    assert "parse error" not in r.stderr, r.stderr
