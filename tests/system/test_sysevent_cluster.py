"""The event manager on two test hosts, each with its cluster monitor and
target sync server: a retire event for a multipath disc runs the handler
script once with the disc's path and device id, and the entry stays listed
until the first run after the script ended; a machine-up request sets the
contact marker, queues payloads that parse as JSON and runs the node
recovery on the handler script; a pool cache event and a file sync copy the
file to node2, and while node2 is cut the entry stays, says so once and
completes once node2 is back; a COMSTAR change made on node1 while node2 is
cut stays queued with node2 as attempted, and reaches node2's framework once
it is back; a burst of file syncs shares the processor's runs and copies
each file once."""

import json
import os
import re
import signal
import time

import pytest

from harness import INSTALL_ROOT, PLATFORM_DIR, Cluster, wait_for
from harness.platform_state import NodePlatform
from synchosts import start_sync_hosts

DAEMON = INSTALL_ROOT + "/bin/qzmsyseventd"
HANDLER = INSTALL_ROOT + "/bin/qzmsysevent_handler.sh"
QUEUE = INSTALL_ROOT + "/event-queue"
LOG = INSTALL_ROOT + "/log/QZEventMan.log"
VOLUME_CACHE = INSTALL_ROOT + "/etc/volume-cache"
CALLS = "/tmp/handler.calls"

STUB = """#!/bin/sh
echo "$@" >> %s
exit 0
""" % CALLS


@pytest.fixture(scope="module")
def cluster():
    made = Cluster(2).start()
    try:
        start_sync_hosts(made, 2)
        for host in made:
            os.makedirs(host.path(PLATFORM_DIR + "/sysevent"), exist_ok=True)
            os.makedirs(host.path(VOLUME_CACHE), exist_ok=True)
            host.write(HANDLER, STUB, mode=0o755)
        yield made
    finally:
        made.teardown()


def start_events(host, *options):
    launcher = host.start([DAEMON, "-q", "1"] + list(options), name="qzmsyseventd")
    assert launcher.wait(60) == 0, launcher.stderr()
    wait_for(lambda: host.exists("/var/run/qzsysevent-srv.pid"), 20, what="queue processor on %s" % host.name)


def stop_events(host):
    host.run([DAEMON, "-k"], check=False, timeout=30)
    wait_for(lambda: not host.find("qzmsyseventd"), 20, what="event manager gone on %s" % host.name)


def listing(host, level=1):
    return host.run([DAEMON] + ["-l"] * level, timeout=30).stdout


def post(host, event_class, subclass, attributes):
    """Drops one system event into the node's event folder (written aside, renamed in)."""
    folder = host.path(PLATFORM_DIR + "/sysevent")
    name = "%020d.event" % time.time_ns()
    with open(os.path.join(folder, "." + name), "w") as f:
        json.dump({"class": event_class, "subclass": subclass, "attributes": attributes}, f)
    os.rename(os.path.join(folder, "." + name), os.path.join(folder, name))


def same_file(a_host, a_path, b_host, b_path):
    """cmp of two hosts' files; False while either is missing."""
    try:
        with open(a_host.path(a_path), "rb") as a, open(b_host.path(b_path), "rb") as b:
            return a.read() == b.read()
    except FileNotFoundError:
        return False


def queue_files(host, prefix):
    folder = host.path(QUEUE)
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(prefix))


WWN = "600a0b800029e8b0000004a55f1a3c1d"
RETIRE_CALLS = "/tmp/retire.calls"
RETIRE_GO = "/tmp/retire.go"

# Records its arguments and its pid, then waits for the test to let it end.
WAITING_STUB = """#!/bin/sh
echo "$$ $@" >> %s
while [ ! -e %s ]; do sleep 0.1; done
exit 0
""" % (RETIRE_CALLS, RETIRE_GO)


def whole_disc_minor(host, wwn):
    """Shows a multipath disc's whole-disc minor node in host's device tree,
    with its device id (minor name "wd") in the platform's id list; returns
    the device id the handler gets, without the minor name."""
    node = "/devices/scsi_vhci/disk@g%s:wd" % wwn
    host.write(node, "")
    devid = "id1,sd@n%s" % wwn
    with open(os.path.join(host.path(PLATFORM_DIR), "devids"), "a") as f:
        f.write("%s/wd %s\n" % (devid, node))
    return devid


def test_retire_event_runs_the_handler_once_with_the_device_id(cluster):
    node1 = cluster["node1"]
    devid = whole_disc_minor(node1, WWN)
    node1.write(HANDLER, WAITING_STUB, mode=0o755)
    # Level 3 logs every queue run, level 2 every child collected.
    start_events(node1, "-D", "3")
    processor = None
    try:
        path = "/scsi_vhci/disk@g%s" % WWN
        post(node1, "EC_dev_status", "ESC_dev_retire", {"phys_path": path, "dev_name": "sd7"})
        wait_for(lambda: node1.exists(RETIRE_CALLS), 60, what="handler started")
        stub_pid, args = node1.read(RETIRE_CALLS).rstrip("\n").split(" ", 1)
        assert args == "retire %s %s" % (path, devid)
        wait_for(lambda: "Status: running sub-process to service queue entry" in listing(node1), 30,
                 what="entry listed as running")

        # With the queue processor held, the script ends: the entry is
        # still listed, since only a run can collect the script.
        processor = node1.machine_pid(node1.read_pid_file("/var/run/qzsysevent-srv.pid"))
        os.kill(processor, signal.SIGSTOP)
        node1.write(RETIRE_GO, "")
        wait_for(lambda: node1.machine_pid(int(stub_pid)) is None, 60, what="handler ended")
        assert "Status: running sub-process to service queue entry" in listing(node1)
        ended = len(node1.read(LOG))
        os.kill(processor, signal.SIGCONT)
        processor = None

        wait_for(lambda: "Status:" not in listing(node1), 60, what="entry gone after the script ended")
        # The entry leaves the queue folder before the run writes its last
        # lines: wait for the completion line rather than read the log once.
        completed = "device retire/unretire completed - now move to remote node"
        wait_for(lambda: completed in node1.read(LOG)[ended:], 60, what="completion logged")
        log = node1.read(LOG)
        collected = log.index("waitpid located child (%s)" % stub_pid, ended)
        done = log.index(completed, collected)
        # The first run started after the script ended collects it and
        # then finds the entry complete and removes it.
        runs = r"--------------> Running queue"
        assert len(re.findall(runs, log[ended:collected])) == 1
        assert not re.findall(runs, log[collected:done])
        assert "device '%s' resolves to devid '%s'" % (path, devid) in log
        assert len(node1.read(RETIRE_CALLS).splitlines()) == 1
    finally:
        if processor is not None:
            os.kill(processor, signal.SIGCONT)
        stop_events(node1)
        node1.write(HANDLER, STUB, mode=0o755)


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


MEMBER = "iqn.2010-08.org.example:tgt1"


def target_groups(host):
    """Target groups of a node's framework, each with its members."""
    state = NodePlatform(host).dump()
    return {g["name"]: sorted(m["member"] for m in state["stmf_group_member"]
                              if m["kind"] == "target" and m["group_name"] == g["name"])
            for g in state["stmf_group"] if g["kind"] == "target"}


def test_comstar_change_waits_for_a_cut_peer(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    # The change is made on node1 first; its request then asks for the replay.
    NodePlatform(node1).target_group("tg9", [MEMBER])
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
            assert "tg9" not in target_groups(node2)
        finally:
            cluster.restore("node2")
        wait_for(lambda: "COMSTAR_EVENT/" not in listing(node1), 120, what="change applied on node2")
        log = node1.read(INSTALL_ROOT + "/log/QZEventMan.log")
        # node2 was called once it was back; node1 was not called again.
        assert log.count("on node1 return code") == 1
        assert "targetGroup:create on node2 return code" in log
        # The group call made the group; the sync narrowed to it brought its
        # member.  The entry leaves the queue once every node has the group,
        # before that sync has merged the member: wait for it.
        wait_for(lambda: target_groups(node2).get("tg9") == [MEMBER], 60, what="member of tg9 on node2")
    finally:
        stop_events(node1)


def copy_case(cluster, start):
    """One copy to node2 through the queue: `start` queues it on node1 and
    returns (local path, path on node2, its failure line, its recovery line)."""
    node1, node2 = cluster["node1"], cluster["node2"]
    start_events(node1)
    try:
        # With node2 reachable the copy arrives.
        local, remote, failure, recovered = start(node1, b"first content\n" * 100)
        wait_for(lambda: same_file(node1, local, node2, remote), 60, what="copy on node2")
        wait_for(lambda: not queue_files(node1, "QZE-"), 60, what="entry done")

        cluster.cut("node2")
        try:
            local, remote, failure, recovered = start(node1, b"second content\n" * 150)
            wait_for(lambda: failure in node1.read(LOG), 90, what="failure logged")
            # Several more runs (one every 3 s) while node2 stays away: the
            # entry stays and its failure is not logged again.
            time.sleep(10)
            assert queue_files(node1, "QZE-")
            assert node1.read(LOG).count(failure) == 1
            assert not same_file(node1, local, node2, remote)
        finally:
            cluster.restore("node2")
        wait_for(lambda: not queue_files(node1, "QZE-"), 120, what="entry done after node2 came back")
        assert same_file(node1, local, node2, remote)
        assert node1.read(LOG).count(recovered) == 1
    finally:
        stop_events(node1)


def test_pool_cache_event_copies_the_live_cache_to_node2(cluster):
    def start(node1, content):
        live = VOLUME_CACHE + "/tank.cache-live"
        node1.write(live, content)
        post(node1, "EC_zfs", "ESC_ZFS_config_sync", {"pool_name": "tank", "pool_guid": 4242})
        return (live, VOLUME_CACHE + "/tank.cache", "pool 'tank' cache file rsync returned INTR: 4",
                "pool 'tank' remote node recovered - cache rsync successful")
    copy_case(cluster, start)
    # node1 keeps its stable copy too.
    assert same_file(cluster["node1"], VOLUME_CACHE + "/tank.cache-live",
                     cluster["node1"], VOLUME_CACHE + "/tank.cache")


def test_file_sync_copies_the_file_to_node2(cluster):
    def start(node1, content):
        path = INSTALL_ROOT + "/etc/synced.conf"
        node1.write(path, content)
        r = node1.run([DAEMON, "-r", "file_sync", "-s", path], check=False, timeout=60)
        assert r.returncode == 0, r.stderr
        return (path, path, "sync file '%s' returned INTR: 4" % path,
                "pool '%s' remote node recovered - sync file successful" % path)
    copy_case(cluster, start)


def test_a_burst_of_requests_shares_runs_and_copies_each_file_once(cluster):
    """Requests that arrive within one pass of the queue processor are served
    by one run: a burst of file syncs, each waking the processor, makes no
    more runs than the passes it lasts, and every file is copied once."""
    node1, node2 = cluster["node1"], cluster["node2"]
    folder = INSTALL_ROOT + "/etc/burst"
    paths = []
    for i in range(40):
        paths.append("%s/f%d" % (folder, i))
        node1.write(paths[-1], "burst %d\n" % i)
    os.makedirs(node2.path(folder), exist_ok=True)
    start_events(node1, "-D", "3")
    try:
        before = len(node1.read(LOG))
        started = time.monotonic()
        r = node1.run(["/bin/sh", "-c", 'for p in "$@"; do %s -r file_sync -s "$p" || exit 1; done' % DAEMON,
                       "burst"] + paths, check=False, timeout=120)
        assert r.returncode == 0, r.stderr
        passes = time.monotonic() - started
        runs_during = node1.read(LOG)[before:].count("--------------> Running queue")
        # At most one run per whole second of the burst, one for the second
        # it began in and one for a request that came between two passes.
        assert runs_during <= int(passes) + 2, "%d runs in %.1f s" % (runs_during, passes)
        wait_for(lambda: not queue_files(node1, "QZE-"), 120, what="burst done")
        log = node1.read(LOG)[before:]
        for path in paths:
            assert log.count("Syncing local file '%s' " % path) == 1, path
            assert same_file(node1, path, node2, path), path
    finally:
        stop_events(node1)
