"""The event manager on two test hosts, each with its cluster monitor and
target sync server: a machine-up request sets the contact marker, queues
payloads that parse as JSON and runs the node recovery on the handler
script; a COMSTAR change made on node1 while node2 is cut stays queued with
node2 as attempted, and leaves the queue once node2 is back."""

import json
import os
import sys

import pytest

from harness import INSTALL_ROOT, PLATFORM_DIR, Cluster, wait_for
from harness.rpcbind import registered, start_rpcbind

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import config_text, install, start_daemon, wait_all_up  # noqa: E402

DAEMON = INSTALL_ROOT + "/bin/qzmsyseventd"
HANDLER = INSTALL_ROOT + "/bin/qzmsysevent_handler.sh"
SERVER = INSTALL_ROOT + "/bin/lunward_rpc"
QUEUE = INSTALL_ROOT + "/event-queue"
CALLS = "/tmp/handler.calls"
PROGRAM = 0x30000050

STUB = """#!/bin/sh
echo "$@" >> %s
exit 0
""" % CALLS


@pytest.fixture(scope="module")
def cluster():
    made = Cluster(2).start()
    try:
        install(made, config_text(nodes=2))
        for host in made:
            os.makedirs(host.path(PLATFORM_DIR + "/sysevent"), exist_ok=True)
            host.write(HANDLER, STUB, mode=0o755)
            start_rpcbind(host)
            host.start([SERVER], name="lunward_rpc")
            wait_for(lambda h=host: registered(h, PROGRAM, "tcp"), 20, what="lunward_rpc on %s" % host.name)
            start_daemon(host)
        wait_all_up(made)
        yield made
    finally:
        made.teardown()


def start_events(host):
    launcher = host.start([DAEMON, "-q", "1"], name="qzmsyseventd")
    assert launcher.wait(60) == 0, launcher.stderr()
    wait_for(lambda: host.exists("/var/run/qzsysevent-srv.pid"), 20, what="queue processor on %s" % host.name)


def stop_events(host):
    host.run([DAEMON, "-k"], check=False, timeout=30)
    wait_for(lambda: not host.find("qzmsyseventd"), 20, what="event manager gone on %s" % host.name)


def listing(host, level=1):
    return host.run([DAEMON] + ["-l"] * level, timeout=30).stdout


def queue_files(host, prefix):
    folder = host.path(QUEUE)
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(prefix))


def test_machine_up_request_marks_the_peer_and_runs_node_recovery(cluster):
    node1 = cluster["node1"]
    r = node1.run([DAEMON, "-r", "qzm_publicevent", "-L", "info", "-t", "QZM_MACHINE", "state=up", "remote=node2",
                   'msg=say "hi"\nthere', "env:count=5"], check=False, timeout=60)
    assert r.returncode == 0, r.stderr
    assert node1.exists(INSTALL_ROOT + "/etc/.gained-contact-node2")
    assert not node1.exists(INSTALL_ROOT + "/etc/.lost-contact-node2")

    # Three payload copies before any queue run: the node name of the
    # machine-state entry, and the cluster event twice (in and out).
    payloads = [open(p).read() for p in queue_files(node1, "JSO-")]
    assert "node2\n" in payloads
    events = [json.loads(p) for p in payloads if p != "node2\n"]
    assert len(events) == 2
    for event in events:
        assert event["name"] == "QZM_event"
        assert event["args"]["remote"] == "node2"
        assert event["args"]["msg"] == 'say "hi" there'
        assert event["environment"] == {"count": 5}
    assert not [n for n in os.listdir(node1.path("/tmp")) if n.startswith("EVT-")]

    start_events(node1)
    try:
        wait_for(lambda: node1.exists(CALLS) and "node-recover node2" in node1.read(CALLS), 60,
                 what="node recovery run")
        # The cluster event copies are taken off the queue (no framework here).
        wait_for(lambda: not queue_files(node1, "QZE-"), 60, what="queue emptied")
        assert node1.read(CALLS).count("node-recover node2") == 1

        down = node1.run([DAEMON, "-r", "qzm_publicevent", "-L", "info", "-t", "QZM_MACHINE", "state=down",
                          "remote=node2"], check=False, timeout=60)
        assert down.returncode == 0, down.stderr
        assert node1.exists(INSTALL_ROOT + "/etc/.lost-contact-node2")
        assert not node1.exists(INSTALL_ROOT + "/etc/.gained-contact-node2")
    finally:
        stop_events(node1)


def test_request_errors_exit_with_their_errno(cluster):
    node1 = cluster["node1"]
    # The machine-down request of the test before may leave its own entries
    # if the processor was stopped first: only new ones would be a fault.
    before = queue_files(node1, "QZE-")
    for words in (["-r", "pgw_comstarevent", "-O", "create", "-T", "targetGroup"],
                  ["-r", "file_sync"],
                  ["-r", "QZM_vip_add_event", "-M", "svc"]):
        r = node1.run([DAEMON] + words, check=False, timeout=60)
        assert r.returncode == 22, (words, r.stderr)
    assert queue_files(node1, "QZE-") == before


def test_comstar_change_waits_for_a_cut_peer(cluster):
    node1 = cluster["node1"]
    start_events(node1)
    try:
        cluster.cut("node2")
        try:
            r = node1.run([DAEMON, "-r", "pgw_comstarevent", "-N", "tg9", "-O", "create", "-T", "targetGroup"],
                          check=False, timeout=60)
            assert r.returncode == 0, r.stderr
            wait_for(lambda: "Remote host(s) are down - operation cannot be applied currently." in listing(node1, 2)
                     and "Nodes attempted to run on: node2 " in listing(node1, 2), 90,
                     what="change held for node2")
            text = listing(node1, 2)
            assert "COMSTAR_EVENT/" in text and "Event: create:targetGroup:tg9" in text
            assert "Nodes run on: node1 " in text
        finally:
            cluster.restore("node2")
        wait_for(lambda: "COMSTAR_EVENT/" not in listing(node1), 120, what="change applied on node2")
        log = node1.read(INSTALL_ROOT + "/log/QZEventMan.log")
        # node2 was called once it was back; node1 was not called again.
        assert log.count("on node1 return code") == 1
        assert "targetGroup:create on node2 return code" in log
    finally:
        stop_events(node1)
