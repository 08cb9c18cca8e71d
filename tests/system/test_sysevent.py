"""The event manager on a test host with a cluster monitor: a retire event
posted into the node's event folder runs the handler script once with the
event's path, the listing shows the entry while its script runs and until
the run after it ended, a second start is refused while the daemon lives
(its pid files removed too), a start that cannot write its pid file is
refused, and -k stops both processes; a file in the queue that is no entry is
reported once however often the queue runs, is listed or the daemon
restarts, and goes after seven days unless it cannot (a folder with files
in it), which is said once."""

import json
import os
import sys
import time

import pytest

from harness import INSTALL_ROOT, PLATFORM_DIR, Cluster, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import config_text, install, start_daemon  # noqa: E402

DAEMON = INSTALL_ROOT + "/bin/qzmsyseventd"
HANDLER = INSTALL_ROOT + "/bin/qzmsysevent_handler.sh"
CALLS = "/tmp/handler.calls"
GO = "/tmp/handler.go"

# Records its arguments, then waits for the test to let it end.
STUB = """#!/bin/sh
echo "$@" >> %s
while [ ! -e %s ]; do sleep 0.1; done
exit 0
""" % (CALLS, GO)


def post(host, event_class, subclass, attributes, seq=[0]):
    """Drops one event file into the node's event folder (written aside, renamed in)."""
    seq[0] += 1
    folder = host.path(PLATFORM_DIR + "/sysevent")
    name = "%020d-%06d.event" % (time.time_ns(), seq[0])
    with open(os.path.join(folder, "." + name), "w") as f:
        json.dump({"class": event_class, "subclass": subclass, "attributes": attributes}, f)
    os.rename(os.path.join(folder, "." + name), os.path.join(folder, name))


@pytest.fixture
def node():
    cluster = Cluster(1).start()
    try:
        install(cluster, config_text(nodes=1))
        host = cluster["node1"]
        start_daemon(host)
        os.makedirs(host.path(PLATFORM_DIR + "/sysevent"), exist_ok=True)
        host.write(HANDLER, STUB, mode=0o755)
        yield host
    finally:
        cluster.teardown()


def listing(host):
    return host.run([DAEMON, "-l"], timeout=30).stdout


def test_retire_event_runs_the_handler_once(node):
    launcher = node.start([DAEMON, "-q", "1"], name="qzmsyseventd")
    assert launcher.wait(60) == 0, launcher.stderr()
    wait_for(lambda: node.exists("/var/run/qzsysevent-srv.pid"), 20, what="queue processor")

    again = node.start([DAEMON], name="again")
    assert again.wait(30) == 1
    assert "It appears the main process is already running with PID" in again.stderr()

    path = "/scsi_vhci/disk@g600a0b800029e8b0000004a55f1a3c1d"
    post(node, "EC_dev_status", "ESC_dev_retire", {"phys_path": path, "dev_name": "sd7"})
    wait_for(lambda: node.exists(CALLS), 60, what="handler started")
    # No device id resolves on this node: the script gets the path alone.
    assert node.read(CALLS) == "retire %s\n" % path
    # The entry stays listed while its script runs (its header goes to the log only).
    wait_for(lambda: "Status: running sub-process to service queue entry" in listing(node), 30,
             what="entry listed as running")

    node.write(GO, "")
    wait_for(lambda: "Status:" not in listing(node), 60, what="entry gone after the script ended")
    time.sleep(3)
    assert node.read(CALLS) == "retire %s\n" % path

    stop = node.run([DAEMON, "-k"], check=False, timeout=30)
    assert stop.returncode == 0
    wait_for(lambda: not node.find("qzmsyseventd"), 20, what="both processes gone")
    assert not node.exists("/var/run/qzsysevent.pid")
    assert not node.exists("/var/run/qzsysevent-srv.pid")


# A caller that reads the start's output to its end (a command substitution)
# gets it back once the daemon runs: the daemon keeps none of its streams.
def test_the_start_gives_the_callers_streams_back(node):
    r = node.run(["sh", "-c", 'out=$(%s -q 2 2>&1); echo "rc=$? out=$out"' % DAEMON], check=False, timeout=60)
    assert r.stdout == "rc=0 out=\n", (r.stdout, r.stderr)
    wait_for(lambda: len(node.find("qzmsyseventd")) == 2, 20, what="the listener and the queue processor")
    assert node.run([DAEMON, "-k"], check=False, timeout=30).returncode == 0
    wait_for(lambda: not node.find("qzmsyseventd"), 20, what="both processes gone")


def test_start_without_event_folder_exits_1(node):
    os.rmdir(node.path(PLATFORM_DIR + "/sysevent"))
    launcher = node.start([DAEMON], name="qzmsyseventd")
    assert launcher.wait(60) == 1
    assert "The event manager did not start: its log %s/log/QZEventMan.log says why" % INSTALL_ROOT \
        in launcher.stderr(), launcher.stderr()
    wait_for(lambda: not node.exists("/var/run/qzsysevent.pid"), 20, what="listener gone")
    node.run([DAEMON, "-k"], check=False, timeout=30)


def test_one_daemon_per_node_whatever_becomes_of_its_pid_files(node):
    """The pid files only name the daemon: removed, a second start is
    still refused, and the node keeps one listener and one queue
    processor."""
    launcher = node.start([DAEMON, "-q", "1"], name="qzmsyseventd")
    assert launcher.wait(60) == 0, launcher.stderr()
    wait_for(lambda: node.exists("/var/run/qzsysevent-srv.pid"), 20, what="queue processor")
    running = sorted(node.find("qzmsyseventd"))
    assert len(running) == 2, running
    for name in ("qzsysevent.pid", "qzsysevent-srv.pid"):
        os.unlink(node.path("/var/run/" + name))
    again = node.start([DAEMON, "-q", "1"], name="again")
    assert again.wait(30) == 1
    assert "already running" in again.stderr(), again.stderr()
    time.sleep(1)  # a second daemon would have forked by now; none may appear
    assert sorted(node.find("qzmsyseventd")) == running


def test_a_start_whose_pid_file_cannot_be_written_is_refused(node):
    """/var/run full: the listener cannot write its pid file, so nothing
    could stop or signal it; the start fails and leaves no daemon and no
    empty pid file."""
    node.run(["mount", "-t", "tmpfs", "-o", "size=4k,mode=0755", "tmpfs", "/var/run"])
    try:
        node.run("head -c 1048576 /dev/zero > /var/run/fill", check=False)
        launcher = node.start([DAEMON, "-q", "1"], name="qzmsyseventd")
        assert launcher.wait(60) == 1, launcher.stderr()
        wait_for(lambda: not node.find("qzmsyseventd"), 20, what="no daemon left")
        # Asked inside the host: the full /var/run is its own mount.
        left = node.run(["ls", "-A", "/var/run"]).stdout.split()
        assert "qzsysevent.pid" not in left and "qzsysevent-srv.pid" not in left, left
    finally:
        node.run(["umount", "/var/run"])


def test_a_launcher_killed_mid_start_leaves_a_working_daemon(node):
    """The launcher is killed while the listener is still starting (held
    here at opening its log, a pipe nobody reads yet): the listener ends
    its start, and its report to the gone launcher does not end it; an
    event posted afterwards is handled."""
    log = INSTALL_ROOT + "/log/QZEventMan.log"
    node.run(["rm", "-f", log])
    node.run(["mkfifo", "-m", "0644", log])
    node.start([DAEMON, "-q", "1"], name="qzmsyseventd")
    wait_for(lambda: len(node.find("qzmsyseventd")) == 2, 20, what="the listener forked")
    launcher = node.run(["pgrep", "-o", "-x", "qzmsyseventd"]).stdout.strip()
    node.run(["kill", "-9", launcher])
    reader = node.start(["cat", log], name="log_reader")
    wait_for(lambda: "Start complete" in reader.stdout(), 20, what="the listener's start")
    path = "/scsi_vhci/disk@g600a0b800029e8b0000004a55f1a3c2e"
    post(node, "EC_dev_status", "ESC_dev_retire", {"phys_path": path, "dev_name": "sd8"})
    wait_for(lambda: node.exists(CALLS), 60, what="handler started")
    assert node.read(CALLS) == "retire %s\n" % path


QUEUE = INSTALL_ROOT + "/event-queue"
LOG = INSTALL_ROOT + "/log/QZEventMan.log"


def test_a_refused_queue_file_is_reported_once_across_runs_listings_and_restarts(node):
    # A folder under an entry's name, with a file in it, and an entry of an
    # unknown type, both older than an entry's seven days; and an empty one.
    week_ago = time.time() - 8 * 86400
    full = node.path(QUEUE + "/QZE-dir")
    os.makedirs(full)
    with open(os.path.join(full, "inside"), "w") as f:
        f.write("x\n")
    os.makedirs(node.path(QUEUE + "/QZE-emptydir"))
    node.write(QUEUE + "/QZE-bad", "Event-Type:608\n")
    for name in ("QZE-dir", "QZE-emptydir", "QZE-bad"):
        os.utime(node.path(QUEUE + "/" + name), (week_ago, week_ago))

    listing(node)
    listing(node)
    for start in range(2):
        launcher = node.start([DAEMON, "-q", "1", "-D", "3"], name="qzmsyseventd")
        assert launcher.wait(60) == 0, launcher.stderr()
        runs = node.read(LOG).count("Running queue")
        wait_for(lambda: node.read(LOG).count("Running queue") >= runs + 4, 120, what="four queue runs")
        listing(node)
        node.run([DAEMON, "-k"], check=False, timeout=30)
        wait_for(lambda: not node.find("qzmsyseventd"), 20, what="both processes gone")

    log = node.read(LOG)
    for name in ("QZE-dir", "QZE-emptydir", "QZE-bad"):
        assert log.count("refused queue file %s/%s: " % (QUEUE, name)) == 1, (name, log)
    assert log.count("removing queue leftover %s/QZE-emptydir " % QUEUE) == 1
    assert log.count("removing queue leftover %s/QZE-bad " % QUEUE) == 1
    assert log.count("queue leftover %s/QZE-dir " % QUEUE) == 1
    assert "unable to remove queue leftover %s/QZE-dir " % QUEUE in log
    assert os.path.isdir(full)
    assert not node.exists(QUEUE + "/QZE-emptydir") and not node.exists(QUEUE + "/QZE-bad")
