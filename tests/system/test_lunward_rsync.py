"""File copy between nodes on three test hosts that each serve the target
sync program, through the sync tool's own command line (`lunward rsync`):
files of several sizes reach both other nodes whole and owner-only, with
nothing left beside them; an unchanged file is only compared; the receiving
node's signature is the classic MD4 one the reference tool writes; a link
planted at the target is not followed; a node that does not answer fails
the copy but not the copy to the others.  Then the drive retire and
unretire requests, which no command sends, reach each node's fault manager
through the probe."""

import errno
import hashlib
import json
import os
import shutil

import pytest

from harness import INSTALL_ROOT, PLATFORM_DIR

from synchosts import PROBE, start_server, sync_cluster

LUNWARD = INSTALL_ROOT + "/bin/lunward"
FOLDER = INSTALL_ROOT + "/etc/copies"
LOG = INSTALL_ROOT + "/log/lunward/lunward.log"
ELOOP = 40


@pytest.fixture(scope="module")
def hosts():
    with sync_cluster(3) as made:
        yield made


def rsync(host, path, remote=None, node=None, trace=False):
    """`lunward [-d] [-n node] rsync path [remote]`; its exit is the copy's result."""
    argv = [LUNWARD] + (["-d"] if trace else []) + (["-n", node] if node else []) + ["rsync", path]
    if remote is not None:
        argv.append(remote)
    return host.run(argv, check=False, timeout=300)


def digest(host, path):
    with open(host.path(path), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mode(host, path):
    return os.lstat(host.path(path)).st_mode & 0o7777


def leftovers(host, folder=FOLDER):
    names = os.listdir(host.path(folder)) if host.exists(folder) else []
    return sorted(n for n in names if n.endswith((".sig", ".delta")) or n.startswith(".new_"))


def log_size(host):
    return os.path.getsize(host.path(LOG)) if host.exists(LOG) else 0


def log_since(host, offset):
    with open(host.path(LOG), errors="replace") as f:
        f.seek(offset)
        return f.read()


@pytest.mark.parametrize("size", [0, 16384, 40000, 64 << 20])
def test_a_new_file_reaches_both_other_nodes(hosts, size):
    cluster, _ = hosts
    node1, node2, node3 = cluster
    path = "%s/file-%d" % (FOLDER, size)
    node1.write(path, os.urandom(size), mode=0o644)
    r = rsync(node1, path)
    assert r.returncode == 0, r.stdout + r.stderr
    for host in (node2, node3):
        assert digest(host, path) == digest(node1, path)
        assert mode(host, path) == 0o600
        # the folder the target was missing from is made for it
        assert os.stat(host.path(FOLDER)).st_mode & 0o777 == 0o755
    for host in cluster:
        assert leftovers(host) == []


def test_an_unchanged_file_is_only_compared_and_a_changed_one_patched(hosts):
    cluster, _ = hosts
    node1, node2, node3 = cluster
    path = FOLDER + "/settled"
    content = bytearray(os.urandom(200000))
    node1.write(path, bytes(content))
    assert rsync(node1, path).returncode == 0
    before = {h.name: os.stat(h.path(path)) for h in (node2, node3)}

    offset = log_size(node1)
    r = rsync(node1, path, trace=True)
    assert r.returncode == 0, r.stderr
    for host in (node2, node3):
        after = os.stat(host.path(path))
        assert (after.st_ino, after.st_mtime_ns) == (before[host.name].st_ino, before[host.name].st_mtime_ns)
    # the nodes ran nothing that writes its own log line: no signature,
    # transfer, rename or tidy
    assert "RPC[node" not in log_since(node1, offset)
    assert r.stderr.count("Local/Remote checksum is") == 2
    assert "Creating remote signature file" not in r.stderr
    # one call per node once the copy starts: the sum
    copy = r.stderr[r.stderr.index("Sync file"):]
    assert copy.count("RPC call returned code") == 2, copy

    content[1000:1100] = os.urandom(100)
    node1.write(path, bytes(content))
    offset = log_size(node1)
    assert rsync(node1, path).returncode == 0
    log = log_since(node1, offset)
    for host in (node2, node3):
        assert digest(host, path) == digest(node1, path)
        assert "RPC[%s->node1] lunward_local_rsync_rename()" % host.name in log
    # a delta of 100 changed bytes travels in one block
    assert log.count("RPC[node2->node1] lunward_local_rsync_put_file()") == 1


def test_the_receiving_nodes_signature_is_the_classic_md4_one(hosts):
    """The signature a node makes of its copy is left on it when the sender
    cannot take it in (a folder planted where the sender keeps its copy);
    it must equal the reference tool's classic MD4 signature with 2048-byte
    blocks and 8-byte sums (this tool's default rolling sum is a newer one,
    hence -R rollsum)."""
    cluster, _ = hosts
    node1, node2, node3 = cluster
    path = FOLDER + "/signed"
    node1.write(path, os.urandom(50000))
    for host in (node2, node3):
        host.write(path, os.urandom(40000 if host is node2 else 2048))
    os.makedirs(node1.path(path + ".sig"))
    try:
        r = rsync(node1, path)
        assert r.returncode == errno.EISDIR, r.stdout + r.stderr
    finally:
        os.rmdir(node1.path(path + ".sig"))
    for host in (node2, node3):
        reference = "/tmp/reference.sig"
        host.run(["rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", path, reference],
                 timeout=60)
        with open(host.path(path + ".sig"), "rb") as made, open(host.path(reference), "rb") as ref:
            signature = made.read()
            assert signature[:4] == b"rs\x01\x36"
            assert signature == ref.read(), host.name
        assert mode(host, path + ".sig") == 0o600
        os.unlink(host.path(path + ".sig"))
        os.unlink(host.path(reference))
    # The next copy goes through and tidies up.
    assert rsync(node1, path).returncode == 0
    for host in cluster:
        assert leftovers(host) == []
    for host in (node2, node3):
        assert digest(host, path) == digest(node1, path)


def test_a_named_node_and_another_remote_path(hosts):
    cluster, _ = hosts
    node1, node2, node3 = cluster
    path, remote = FOLDER + "/to-node3", FOLDER + "/renamed-on-node3"
    node1.write(path, os.urandom(5000))
    r = rsync(node1, path, remote, node="node3")
    assert r.returncode == 0, r.stdout + r.stderr
    assert digest(node3, remote) == digest(node1, path)
    assert not node2.exists(remote) and not node2.exists(path)
    assert not node1.exists(remote)


def test_a_link_at_the_target_is_not_followed(hosts):
    cluster, _ = hosts
    node1, node2, node3 = cluster
    path, victim = FOLDER + "/linked", INSTALL_ROOT + "/etc/victim"
    node2.write(victim, "keep me\n")
    os.makedirs(node2.path(FOLDER), exist_ok=True)
    os.symlink(victim, node2.path(path))
    node1.write(path, "replacement\n")
    r = rsync(node1, path)
    assert r.returncode == ELOOP, r.stdout + r.stderr
    assert node2.read(victim) == "keep me\n"
    assert os.path.islink(node2.path(path))


def test_a_node_that_does_not_answer_fails_the_copy_but_not_the_others(hosts):
    cluster, servers = hosts
    node1, node2, node3 = cluster
    path = FOLDER + "/while-node3-is-down"
    node1.write(path, os.urandom(30000))
    servers["node3"].kill()
    try:
        r = rsync(node1, path)
        assert r.returncode == 4, r.stdout + r.stderr
        assert digest(node2, path) == digest(node1, path)
        assert not node3.exists(path)
        r = rsync(node1, path, node="node3")
        assert r.returncode == 5, r.stdout + r.stderr
    finally:
        servers["node3"] = start_server(node3)
    # node1 remembers the failed connect and would give node3 only a short
    # try for a while
    os.unlink(node1.path("/tmp/lunward.rpc_timeout-node3"))
    assert rsync(node1, path).returncode == 0
    assert digest(node3, path) == digest(node1, path)


def test_a_missing_local_file_is_refused_before_any_call(hosts):
    cluster, _ = hosts
    r = rsync(list(cluster)[0], FOLDER + "/no-such-file")
    assert r.returncode == 2
    assert "Cannot access local file" in r.stderr


def published(host):
    path = PLATFORM_DIR + "/fmevents.jsonl"
    if not host.exists(path):
        return []
    return [json.loads(line) for line in host.read(path).splitlines() if line]


@pytest.mark.parametrize("procedure,subclass", [(50, "retire.device.request"),
                                                (51, "unretire.device.request")])
def test_drive_requests_reach_every_fault_manager(hosts, procedure, subclass):
    """node3 has no log folder: it publishes all the same, without its line."""
    cluster, _ = hosts
    node1, node2, node3 = cluster
    os.makedirs(node2.path(os.path.dirname(LOG)), exist_ok=True)
    if node3.exists(os.path.dirname(LOG)):
        shutil.rmtree(node3.path(os.path.dirname(LOG)))
    device = "/dev/dsk/c0t5000C500A1B2C3D4d0"
    before = {h.name: len(published(h)) for h in cluster}
    r = node1.run([PROBE, "fanout", str(procedure), "device=" + device], check=False, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    for host in cluster:
        events = published(host)[before[host.name]:]
        assert [(e["ruleset"], e["class"], e["subclass"], e["priority"], e["attributes"]) for e in events] == \
            [("solaris-osnet\nereport", "qzm", subclass, "high", {"devicepath": device})]
    line = "qzm.%s: event published successfully for device '%s'\n" % (subclass, device)
    assert line in node1.read(LOG) and line in node2.read(LOG)
    assert not node3.exists(LOG)
