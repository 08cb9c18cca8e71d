"""Configuration update through the client API against real daemons on test
hosts: lock, new file, commit and a hot or cold restart replace etc/config
and restart the daemon through bin/reconfigure (the new daemon then reports
the new file); commit and back-out leave the old file in place; and a second
owner is refused while another process holds the lock."""

import os
import subprocess
import sys

from harness import INSTALL_ROOT, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import (PASSWORD, USER, address, config_text, install, probe, raw_records,  # noqa: E402
                      start_daemon, wait_all_up, wait_instance)

SERVER_LINES = "INITIMEOUT 3\nRUNTIMEOUT 3\n"
SERVICES = [("web", "10.195.0.100", "web front", [("node1", SERVER_LINES), ("node2", SERVER_LINES)])]
CONFIG = INSTALL_ROOT + "/etc/config"
NEW_FILE = "/tmp/new-config"
RUNNING = 3


def update(host, target, text, mode):
    host.write(NEW_FILE, text)
    rc, values, r = probe(host, "config", target, USER, PASSWORD, NEW_FILE, mode)
    return values, r


def test_hot_update_replaces_the_file_and_restarts_through_reconfigure(cluster):
    old = config_text(nodes=2, services=SERVICES)
    install(cluster, old)
    node1, node2 = cluster["node1"], cluster["node2"]
    reconfigure = node1.stub("reconfigure")
    reconfigure.exec_after(INSTALL_ROOT + "/bin/qzmmon")
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    # A running service keeps running through a hot restart.
    rc, v, r = probe(node2, "action", "auto", "web", "node1", USER, PASSWORD, 5)
    assert rc == 0, r.stdout + r.stderr
    wait_instance(node2, address(1), 0, state=RUNNING)

    # Commit then back out: the old file stays in force, nothing restarts.
    changed = config_text(nodes=2, services=SERVICES, name="abandoned")
    v, r = update(node2, "node1", changed, "rollback")
    assert [v["lock"], v["new"], v["commit"], v["rollback"], v["unlock"]] == \
        ["|a", "|a %d bytes written to %s.new|" % (len(changed), CONFIG), "|a", "|a", "|a"], r.stdout + r.stderr
    assert node1.read(CONFIG) == old
    assert reconfigure.calls() == []

    new = config_text(nodes=2, services=SERVICES, name="updated")
    v, r = update(node2, "node1", new, "hot")
    assert [v["lock.code"], v["new.code"], v["commit.code"], v["restart.code"]] == ["0", "0", "0", "0"], \
        r.stdout + r.stderr
    assert len(reconfigure.wait_calls(1, timeout=15)) == 1
    assert node1.read(CONFIG) == new
    assert node1.read(INSTALL_ROOT + "/etc/config.old.0") == old
    # The daemon that bin/reconfigure brought up reads the new file.
    def cluster_name():
        # While the daemon replaces itself nothing listens on the port yet.
        try:
            return raw_records(node2, address(1), "C")["C"][0][1]
        except subprocess.CalledProcessError:
            return None
    wait_for(lambda: cluster_name() == "updated", 20, what="node1 restarted on the new file")
    rc, v, r = probe(node2, "views", "node1")
    assert v["cluster.name"] == "updated" and int(v["cluster.size"]) == len(new), r.stdout
    assert not [c for c in node1.stub("qzmexec").calls() if c["argv"][0] == "stop"]


def test_cold_update_stops_the_services_first(cluster):
    old = config_text(nodes=2, services=SERVICES)
    install(cluster, old)
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    start_daemon(node2)
    wait_all_up(cluster)
    rc, v, r = probe(node2, "action", "auto", "web", "node1", USER, PASSWORD, 5)
    assert rc == 0, r.stdout + r.stderr
    wait_instance(node2, address(1), 0, state=RUNNING)
    new = config_text(nodes=2, services=SERVICES, name="updated")
    v, r = update(node2, "node1", new, "cold")
    assert [v["lock.code"], v["new.code"], v["commit.code"], v["restart.code"]] == ["0", "0", "0", "0"], \
        r.stdout + r.stderr
    (call,) = node1.stub("reconfigure").wait_calls(1, timeout=30)
    stops = [c for c in node1.stub("qzmexec").calls() if c["argv"][:2] == ["stop", "web"]]
    assert len(stops) == 1 and stops[0]["time"] <= call["time"], (stops, call)
    assert node1.read(CONFIG) == new


def test_second_owner_is_refused_while_the_lock_is_held(cluster):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    rc, v, r = probe(node2, "lock", "node1", USER, PASSWORD, 30)
    assert v["lock"] == "|a", r.stdout + r.stderr
    before = node1.read(CONFIG)
    # Another process of the same user on the same host is another owner.
    v, r = update(node2, "node1", config_text(nodes=2, services=SERVICES, name="second"), "hot")
    assert v["lock.code"] == "28" and v["lock"].startswith("|m"), r.stdout + r.stderr
    assert "new" not in v and node1.read(CONFIG) == before
    # Meanwhile the daemon refuses service actions (reply p) but answers info.
    rc, v, r = probe(node2, "action", "manual", "web", "node1", USER, PASSWORD, 1)
    assert rc == 19, r.stdout + r.stderr
    assert raw_records(node2, address(1), "C")["C"][0][1] == "apitest"
    assert node1.stub("reconfigure").calls() == []
