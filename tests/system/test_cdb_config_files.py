"""The configuration files the cluster database writes, judged by the
daemon's own parser (qzmmon -c) on a test host.

The files are the writer's golden files (qzmcdb/tests/golden), which the
writer's unit test compares line by line with what it generates; here each
one must parse without a single error. The host's hosts file names every
node the files use, since the parser resolves MACHINE and SERVER names.

Then a table of databases built through qzmcdb alone with values at the
edges of what the configuration language can hold: whatever config-make
writes must parse; what it cannot write is refused when stored, or stops
config-make with a message that names it (a service that only a later
command completes, such as its node's heartbeats).
"""

import os
import subprocess
import sys
import tempfile

import pytest

from harness import INSTALL_ROOT, Cluster
from harness import paths

sys.path.insert(0, os.path.join(paths.source_dir(), "qzmcdb", "tests", "cli"))
from cluster_commands import worked_example_commands  # noqa: E402

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
QZMCDB = os.path.join(paths.build_dir(), "bin", "qzmcdb")
GOLDEN = os.path.join(paths.source_dir(), "qzmcdb", "tests", "golden")
NODES = tuple("node%d" % n for n in range(32))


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


# The base cluster: the worked example, web on node1 and node2 with mutual
# heartbeats.
BASE = worked_example_commands()


def svc(name, node="node1", vip="10.0.0.60"):
    return [["sa-vip", name, vip, "-i", "e0", "-n", node]]


# (case, commands after BASE, outcome): "written" the file is written with
# every service; "stopped WORDS" config-make fails naming WORDS and writes
# nothing; "refused" the last command is refused when stored.
CASES = [
    ("single node with the FC monitor", [["ga-fcd", "3,2"], ["create", "prop_single_node_cluster", "true"],
                                         ["ha-name", "node1"]], "written"),
    ("nodes named by IPv4 address", [["-p", "ha-net", "10.9.0.1", "10.9.0.2"]]
     + svc("addr", "10.9.0.1") + svc("addr", "10.9.0.2"), "written"),
    ("nodes named by IPv6 address", [["-p", "ha-net", "fd00::1", "fd00::2"]]
     + svc("addr6", "fd00::1") + svc("addr6", "fd00::2"), "written"),
    ("service name with a leading digit", svc("2web"), "refused"),
    ("dotted service name", svc("web.svc"), "refused"),
    ("service name with a leading underscore", svc("_web"), "refused"),
    ("keyword OR as service name", svc("OR"), "refused"),
    ("keyword SERVICE as service name", svc("SERVICE"), "refused"),
    ("address as service name", svc("10.0.0.9"), "refused"),
    ("service name with a blank", svc("we b"), "refused"),
    ("service name with a hash", svc("web#x"), "refused"),
    ("service named like a node", svc("node2"), "refused"),
    ("node named like a service", [["-p", "ha-net", "node1", "web"]], "refused"),
    ("node of a service named like a service", svc("db") + svc("web", "db", "10.0.0.61"), "refused"),
    ("cluster name with a blank and a semicolon", [["gr-name"], ["ga-name", "my cluster;x"]], "refused"),
    ("cluster name that is a keyword", [["gr-name"], ["ga-name", "SERVICE"]], "written"),
    ("cluster name with a leading digit", [["gr-name"], ["ga-name", "2site"]], "written"),
    ("cluster identifier with a blank", [["ga-ident", "a b"]], "refused"),
    ("dotted cluster identifier", [["ga-ident", "east.site"]], "written"),
    ("environment key with a dot", [["sa-env", "web", "A.B", "1"]], "refused"),
    ("environment key that is a keyword", [["sa-env", "web", "TAG", "1"]], "refused"),
    ("cluster description with a quote", [["ga-desc", 'say "hi"']], "refused"),
    ("netmask that is no netmask", [["sa-vip", "web", "10.0.0.70", "-i", "e1", "-n", "node1", "-m", "255.255.255.0x"]],
     "refused"),
    ("netmask as a prefix length", [["sa-vip", "web", "10.0.0.70", "-i", "e1", "-n", "node1", "-m", "24"]], "written"),
    ("environment value with blanks and a tab", [["sa-env", "web", "MODE", "fast\tlane  two"]], "written"),
    ("node with an additional address only", [["sa-vip", "web", "10.0.0.51", "-i", "e1", "-n", "node3"],
                                              ["-p", "ha-net", "node1", "node3"], ["-p", "ha-net", "node2", "node3"]],
     "written"),
    ("heartbeat in one direction only", [["ha-net", "node1", "node3"]] + svc("one", "node1") + svc("one", "node3"),
     "stopped service one left out"),
    ("node without heartbeats", svc("lone", "node5"), "stopped service lone left out"),
    ("disc heartbeat blocks too close", [["ha-disc", "-p", "node1", "node2", "/dev/rdsk/c0t0d0s0:512:514"]],
     "stopped blocks"),
    ("disc heartbeat blocks far enough apart", [["ha-disc", "-p", "node1", "node2", "/dev/rdsk/c0t0d0s0:512:520"]],
     "written"),
    ("disc heartbeat tag that is a keyword", [["ha-disc", "-p", "node1", "node2", "/dev/rdsk/c0t0d0s0:64:128", "OR"]],
     "refused"),
    # Values the language or the daemon's ranges can never hold are refused
    # when stored, so no command leaves the writer a file the daemon refuses.
    ("further address with a blank", [["sa-vip", "web", "we b", "-i", "e1", "-n", "node1"]], "refused"),
    ("further address behind a hash", [["sa-vip", "web", "#10.0.0.9", "-i", "e1", "-n", "node1"]], "refused"),
    ("IPv6 address without -x", [["sa-vip", "web", "fd00::5", "-i", "e1", "-n", "node1"]], "refused"),
    ("address as a bare integer", [["sa-vip", "web", "167772161", "-i", "e1", "-n", "node1"]], "refused"),
    ("IPv6 address with a zone", [["sa-vip", "six", "fe80::1%eth0", "-x", "-i", "e1", "-n", "node1"]], "refused"),
    ("netmask 33", [["sa-vip", "web", "10.0.0.70", "-i", "e1", "-n", "node1", "-m", "33"]], "refused"),
    ("IPv6 prefix length 200", [["sa-vip", "six", "fd00::6", "-x", "-i", "e1", "-n", "node1", "-m", "200"]],
     "refused"),
    ("IPv6 prefix length 128", [["sa-vip", "six", "fd00::6", "-x", "-i", "e1", "-n", "node1", "-m", "128"],
                                ["sa-vip", "six", "fd00::6", "-x", "-i", "e1", "-n", "node2", "-m", "128"]],
     "written"),
    ("FC monitor with no probes", [["ga-fcd", "5,0"]], "refused"),
    ("interface monitor polls 100", [["gr-ipd"], ["ga-ipd", "100,2"]], "refused"),
    ("interface monitor polls in hexadecimal", [["gr-ipd"], ["ga-ipd", "3", "0x10"]], "refused"),
    ("disc backoff out of range", [["ga-bo", "400,8,100"]], "refused"),
    ("disc backoff at its limits", [["ga-bo", "300,20,86400"]], "written"),
    ("timeout with trailing letters", [["sa-it", "web", "12abc"]], "refused"),
    ("node named like a tag", [["-p", "ha-net", "node1", "T1"]], "refused"),
    ("node named TRUE", [["-p", "ha-net", "node1", "TRUE"]], "refused"),
    ("node name with a percent sign", [["-p", "ha-net", "node1", "x%y"]], "refused"),
    ("NOT between two devices", [["sa-vip", "web", "10.0.0.71", "-i", "e1", "-n", "node1"],
                                 ["sa-ipdl", "web", "node1", "e1", "NOT"]], "refused"),
    ("serial heartbeat on a by-path device",
     [["ha-serial", "-p", "node1", "node2", "/dev/serial/by-path/pci-0000:00:16.3-serial"]], "written"),
    ("sixty-four services", [c for n in range(63) for c in svc("s%d" % n)], "written"),
    ("sixty-five services", [c for n in range(64) for c in svc("s%d" % n)], "stopped 64"),
]


def run_qzmcdb(db, argv, cwd):
    return subprocess.run([QZMCDB, "-t", db] + argv, cwd=cwd, capture_output=True, text=True)


@pytest.mark.parametrize("case,commands,outcome", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("primary", [False, True], ids=["plain", "primary"])
def test_written_file_passes_the_daemon_parser(host, case, commands, outcome, primary):
    with tempfile.TemporaryDirectory() as work:
        db = os.path.join(work, "cluster.db")
        for i, argv in enumerate(BASE + commands):
            p = run_qzmcdb(db, argv, work)
            if outcome == "refused" and i == len(BASE + commands) - 1:
                assert p.returncode != 0, argv
                break
            # ha-disc exits 1 after storing its pair; what it stored is
            # judged by what config-make makes of it.
            assert p.returncode == 0 or argv[0] == "ha-disc", "%s: %s" % (argv, p.stderr)
        target = os.path.join(work, "config")
        with open(target, "w") as f:
            f.write("previous\n")
        p = run_qzmcdb(db, (["-y"] if primary else []) + ["config-make", target], work)
        with open(target) as f:
            text = f.read()
        if outcome.startswith("stopped"):
            assert p.returncode != 0, text
            assert outcome.split(" ", 1)[1] in p.stderr, p.stderr
            assert text == "previous\n"
            return
        assert p.returncode == 0, p.stderr
        services = [l.split(" ")[1] for l in text.split("\n") if l.startswith("SERVICE ")]
        assert "left out" not in p.stderr, p.stderr
        assert "web" in services
        accepted = "edge-%d-%s.cfg" % (CASES.index((case, commands, outcome)), primary)
        path = INSTALL_ROOT + "/etc/" + accepted
        host.write(path, text)
        r = host.run([QZMMON, "-c", path], check=False)
        assert r.returncode == 0 and "parse error" not in r.stderr, text + r.stderr
