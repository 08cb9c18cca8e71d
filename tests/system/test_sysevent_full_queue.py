"""Request clients of the event manager on a test host whose event-queue
folder is a small file system filled to the last block: every request that
has a payload to queue fails with a non-zero status, says on standard error
what failed and why, and leaves neither its payload in /tmp nor a partial
copy in the queue."""

import os

import pytest

from harness import INSTALL_ROOT, Cluster

DAEMON = INSTALL_ROOT + "/bin/qzmsyseventd"
QUEUE = INSTALL_ROOT + "/event-queue"


@pytest.fixture(scope="module")
def full_queue():
    cluster = Cluster(1).start()
    try:
        host = cluster["node1"]
        # No cluster monitor answers here: the node count reads 0, so the
        # requests are queued rather than dropped as on a one-node cluster.
        host.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", QUEUE])
        host.run("head -c 1048576 /dev/zero > %s/fill" % QUEUE, check=False)
        yield host
    finally:
        cluster.teardown()


def queue_names(host):
    return sorted(host.run(["ls", "-A", QUEUE]).stdout.split())


def tmp_payloads(host):
    return [n for n in os.listdir(host.path("/tmp")) if n.startswith("EVT-")]


SYSCONFIG = "/tmp/sysconfig.json"


@pytest.mark.parametrize("words", [
    # The machine-up hook's own payload (the node name), then the event's.
    ["-r", "qzm_publicevent", "-L", "info", "-t", "QZM_MACHINE", "state=up", "remote=node2"],
    ["-r", "qzm_publicevent", "-L", "info", "-t", "QZM_MACHINE", "state=down", "remote=node2"],
    ["-r", "qzm_publicevent", "-L", "info", "-t", "QZM_SERVICE", "service=web"],
    ["-r", "pgw_zpool_import", "-p", "tank", "-S", "imported"],
    ["-r", "pgw_sysconfig", "-f", SYSCONFIG],
], ids=["machine-up", "machine-down", "service", "zpool", "sysconfig"])
def test_a_request_on_a_full_queue_says_what_failed_and_leaves_nothing(full_queue, words):
    host = full_queue
    host.write(SYSCONFIG, '{"PGW_sysconfig_set_param": {"iscsit.isnsServers": "10.0.0.9"}}')
    r = host.run([DAEMON] + words, check=False, timeout=60)
    assert r.returncode == 28, (r.returncode, r.stderr)
    assert tmp_payloads(host) == []
    assert queue_names(host) == ["fill"]
    assert "failed to create queue file for" in r.stderr, r.stderr
    assert "No space left on device" in r.stderr, r.stderr
    if "state=up" in words:
        assert "machine state payload" in r.stderr, r.stderr
