"""Teardown leaves the machine as it was, also after a failure or a killed run."""

import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import time

import pytest

from harness import Cluster, HarnessError, wait_for
from harness import cleanup, paths, procs


def ip_netns():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                          check=True).stdout


def mounts():
    with open("/proc/self/mountinfo") as f:
        return f.read()


def gone(records):
    return all(procs.start_time(pid) != start for pid, start in records)


def cluster_processes(cluster):
    """(pid, start time) of every machine process the cluster owns."""
    pids = [cluster.switch.pid]
    for host in cluster:
        pids += [host._unshare.pid, host.init_pid] + [p["pid"] for p in host.processes()]
    pids += [link.pid for link in cluster._serial]
    return [(pid, procs.start_time(pid)) for pid in pids]


def busy_cluster(cluster):
    """Gives every host a daemonised process and a foreground one, and the
    cluster a serial link and a disc."""
    for host in cluster:
        host.run(["sh", "-c", "(setsid sleep 300 > /dev/null 2>&1 &); exit 0"])
        host.start(["sleep", "300"])
        wait_for(lambda: len(host.find("sleep")) == 2, 5, what="sleepers")
    cluster.serial_link(cluster[0], cluster[1])
    cluster.shared_disc()


def test_teardown_leaves_namespaces_mounts_and_processes_as_they_were():
    netns_before, mounts_before = ip_netns(), mounts()
    cluster = Cluster(3).start()
    busy_cluster(cluster)
    owned = cluster_processes(cluster)
    kinds = ("pid", "net", "mnt", "ipc", "uts")
    namespaces = {procs.namespace_id(host.init_pid, kind) for host in cluster for kind in kinds}
    # Held open, the namespaces keep their numbers: another run cannot be
    # given one of them while we look for processes still inside.
    held = [os.open("/proc/%d/ns/%s" % (host.init_pid, kind), os.O_RDONLY)
            for host in cluster for kind in kinds]
    run_dir = cluster.run_dir
    try:
        cluster.teardown()
        assert gone(owned)
        assert not os.path.exists(run_dir)
        assert ip_netns() == netns_before
        assert mounts() == mounts_before
        for pid in procs.all_pids():
            for kind in kinds:
                assert procs.namespace_id(pid, kind) not in namespaces, (pid, procs.comm(pid))
    finally:
        for fd in held:
            os.close(fd)
    cluster.teardown()      # twice is harmless


KILLED_RUN = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    from harness import Cluster
    c = Cluster(2).start()
    for host in c:
        host.run(["sh", "-c", "(setsid sleep 300 > /dev/null 2>&1 &); exit 0"])
    c.serial_link(c[0], c[1])
    print(json.dumps({"run_dir": c.run_dir, "hosts": [h.init_pid for h in c]}), flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def private_root(monkeypatch):
    """A harness folder of this test alone: other runs on the machine clean
    stale folders in the shared one."""
    root = tempfile.mkdtemp(prefix="qzm-harness-test-", dir="/var/tmp")
    monkeypatch.setattr(paths, "HARNESS_ROOT", root)
    yield root
    shutil.rmtree(root)


def test_a_killed_run_dies_with_its_harness_and_the_next_run_cleans_its_folder(private_root):
    netns_before, mounts_before = ip_netns(), mounts()
    tests_dir = os.path.dirname(paths.HERE)
    run = subprocess.Popen([paths.PYTHON, "-c", KILLED_RUN, tests_dir], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True,
                           env={**os.environ, "QZM_HARNESS_DIR": private_root})
    held = []
    try:
        state = json.loads(run.stdout.readline())
        with open(os.path.join(state["run_dir"], "processes.jsonl")) as f:
            owned = [(r["pid"], r["start"]) for r in map(json.loads, f)]
        hosts = [(pid, procs.start_time(pid)) for pid in state["hosts"]]
        namespaces = {procs.namespace_id(pid, "pid") for pid in state["hosts"]}
        # Held open, so no other run is given their numbers meanwhile.
        held = [os.open("/proc/%d/ns/pid" % pid, os.O_RDONLY) for pid in state["hosts"]]
    finally:
        run.kill()
        run.wait()
    try:
        wait_for(lambda: gone(owned + hosts), 5, what="the killed run's processes to die")
        wait_for(lambda: not any(procs.namespace_id(pid, "pid") in namespaces
                                 for pid in procs.all_pids()), 5,
                 what="the killed run's hosts to end")
    finally:
        for fd in held:
            os.close(fd)
    assert os.path.dirname(state["run_dir"]) == private_root
    assert os.path.isdir(state["run_dir"])
    with Cluster(1):
        assert not os.path.exists(state["run_dir"])
    assert os.listdir(private_root) == []
    assert ip_netns() == netns_before
    assert mounts() == mounts_before


class RefusedCluster(Cluster):
    def _shared_etc_files(self):
        files = super()._shared_etc_files()
        files["/etc/services"] = os.path.join(self.run_dir, "missing")
        return files


def test_a_refused_mount_fails_loudly_and_leaves_nothing():
    mine = "%d-" % os.getpid()          # other runs may share the folder
    with pytest.raises(HarnessError, match="refused.*missing"):
        RefusedCluster(2).start()
    assert [e for e in os.listdir(paths.HARNESS_ROOT) if e.lstrip(".").startswith(mine)] == []


def test_two_clusters_at_once_do_not_meet():
    with Cluster(2, prefix="alpha") as alpha, Cluster(2, prefix="beta") as beta:
        for cluster in (alpha, beta):
            cluster[1].start([paths.PYTHON, "-c",
                              "import socket; s=socket.socket(); s.bind(('', 1195)); s.listen();"
                              "c,_=s.accept(); c.sendall(socket.gethostname().encode())"],
                             name="answer")
        for cluster in (alpha, beta):
            ask = ("import socket,time\nfor _ in range(250):\n  try:\n"
                   "    print(socket.create_connection(('%s', 1195)).recv(64).decode()); break\n"
                   "  except ConnectionRefusedError: time.sleep(0.02)" % cluster[1].ipv4)
            assert cluster[0].run([paths.PYTHON, "-c", ask]).stdout.strip() == cluster[1].name


def dead_owner():
    child = subprocess.Popen(["true"])
    child.wait()
    return {"pid": child.pid, "start": 1}


@pytest.mark.parametrize("entry, owner, age, removed", [
    ("1-live", "live", 0, False),
    ("1-live-old", "live", 3600, False),
    ("2-dead", "dead", 0, True),
    ("3-no-owner-young", None, 0, False),       # its owner is removing it right now
    ("3-no-owner-old", None, 3600, True),
    (".4-building", None, 0, False),
    (".4-building-old", None, 3600, True),
    (".removing-5-x", "dead", 0, False),         # another run is removing it
    (".removing-5-x-old", "dead", 3600, True),
])
def test_stale_run_folders(private_root, entry, owner, age, removed):
    folder = os.path.join(private_root, entry)
    os.makedirs(os.path.join(folder, "node1", "root"))
    if owner is not None:
        with open(os.path.join(folder, "owner.json"), "w") as f:
            json.dump(cleanup.owner_record() if owner == "live" else dead_owner(), f)
    then = time.time() - age
    os.utime(folder, (then, then))
    assert cleanup.remove_stale_runs(private_root) == ([folder] if removed else [])
    assert os.listdir(private_root) == ([] if removed else [entry])
