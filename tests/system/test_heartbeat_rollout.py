"""A new configuration rolled out node by node with the heartbeat cipher on:
the nodes on different files cannot share a key, yet each must still see
that the other runs another file, so that the start-up gate holds service
starts until every node runs the same one."""

import re
import time

from harness import INSTALL_ROOT, wait_for
from services_helpers import config_text, set_instance, start, starts, state_of, wait_line, wait_state

ETC = INSTALL_ROOT + "/etc/"
OLD = config_text(global_lines="NET_CIPHER 1\n", timeouts=(8, 12), name="rolltest")
NEW = config_text(global_lines="NET_CIPHER 1\n", timeouts=(8, 13), name="rolltest")
DISABLED = "Bad config CRC in heartbeat(s) - service startups disabled"
ENABLED = "No recent bad heartbeat CRC - service startups enabled"


# Long enough for node2, were the gate open, to take node1 for lost and
# start svc1 twice over: HEARTBEAT_TIMEOUT 6 s, then RUNTIMEOUT 12 s.
HOLD = 2 * (6 + 12)


def test_node_restarted_on_a_new_file_starts_nothing_its_peer_runs(cluster):
    cluster.write_all(ETC + "config", OLD)
    node1, node2 = cluster["node1"], cluster["node2"]
    exec1, exec2 = node1.stub("qzmexec"), node2.stub("qzmexec")
    for host in (node1, node2):
        set_instance(host)
    d1, d2 = start(node1), start(node2)
    wait_state(node1, "running")
    assert starts(exec2) == []

    # The new file committed on both; node2 restarts on it and keeps the
    # one it ran as etc/config.old.0, node1 goes on with the old one.
    cluster.write_all(ETC + "config", NEW)
    d2.stop(20)
    node2.write(ETC + "config.old.0", OLD)
    exec2.clear()
    mark1 = len(d1.stderr())
    d2 = start(node2)
    held_until = time.monotonic() + HOLD
    while time.monotonic() < held_until:
        assert starts(exec2) == [], starts(exec2)
        assert state_of(node1) == "running"
        time.sleep(1)
    # Because each side opened the other's envelopes with the key of the
    # other file, and held its starts.
    assert DISABLED in d2.stderr()
    assert DISABLED in d1.stderr()[mark1:]

    # node1 restarts on the new file too: the gate opens again on node2.
    node1.write(ETC + "config.old.0", OLD)
    mark2 = len(d2.stderr())
    d1.stop(20)
    d1 = start(node1)
    wait_line(d2, re.escape(ENABLED), 20, mark2)
    assert DISABLED not in d1.stderr()
    d1.stop(20)
    d2.stop(20)
