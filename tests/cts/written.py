"""Roads written out: each drives one class of fault the drawn roads reach
only now and then, at the moment it matters.  `scripts/cts --written NAME`
runs one; test_cts.py runs those neither in EXPECTED_TO_FAIL_UNTIL_MENDED nor
in OUTSIDE_CI."""


def _rollout(node, file, restart="LH", pause=1.0):
    return [{"do": "rollout", "node": node, "step": "LL", "after": 0.5},
            {"do": "rollout", "node": node, "step": "LN", "file": file, "after": 0.5},
            {"do": "rollout", "node": node, "step": "LC", "after": 0.5},
            {"do": "rollout", "node": node, "step": restart, "after": pause}]


def _restart_waiting_for_a_stop():
    """node1's stop of svc1 hangs past its time-out, svc1 is moved, and a
    hot restart of node1 waits for the stop."""
    return [{"do": "script", "node": "node1", "command": "stop", "service": "svc1", "fault": "hang",
             "term_exit": None, "after": 0.2},
            {"do": "cli", "on": "node1", "args": ["move", "svc1", "node2"], "after": 1.0},
            {"do": "restart", "node": "node1", "how": "hot", "after": 1.0}]


def _committed_then_restarted(file, first, second, cipher=0, media="net"):
    """The README's roll-out of `file` on two nodes: locked, sent and
    committed on both, node2 restarted, `first` seconds, node1 restarted,
    `second` seconds."""
    steps = _rollout("node1", file)[:3] + _rollout("node2", file)[:3]
    return {"nodes": 2, "cipher": cipher, "media": media, "actions": steps + [
        {"do": "rollout", "node": "node2", "step": "LH", "after": first},
        {"do": "rollout", "node": "node1", "step": "LH", "after": second}]}


def _unlock(*nodes):
    return [{"do": "rollout", "node": n, "step": "LU", "after": 0.5} for n in nodes]


ROADS = {
    # node2 is restarted on a file without svc2 while svc2 runs there and
    # node1 stays on the old file; node2 stalls past the time-out, node1
    # takes svc2 over, node2 resumes: one of the two must give svc2 up.
    # (A soak's seed found it: svc2 ran on both nodes to the end.)
    "dropped service then stall": {
        "nodes": 2, "cipher": 0, "actions": _rollout("node2", "removed", pause=8.0) + _unlock("node2") + [
            {"do": "stall", "node": "node2", "after": 21.0},
            {"do": "resume", "node": "node2", "after": 20.0}]},
    # The cipher on, node2 alone restarted on another file; node2 stalls
    # past the time-out, node1 takes svc2 over, node2 resumes: node1,
    # which cannot read node2, must still end the split brain.
    "stall of a node on another file, cipher on": {
        "nodes": 2, "cipher": 1, "actions": _rollout("node2", "timeout", pause=8.0) + _unlock("node2") + [
            {"do": "stall", "node": "node2", "after": 21.0},
            {"do": "resume", "node": "node2", "after": 20.0}]},
    # The README's roll-out of a file whose machine sections come in the
    # other order: node2 restarted first, node1 25 s later.
    "reordered machines": _committed_then_restarted("reordered", 25.0, 15.0, cipher=1),
    # Three nodes, node3 on another file; node1, svc1's owner, hears the
    # others but is not heard by them for 30 s.
    "one-way cut on different files": {
        "nodes": 3, "cipher": 0, "actions": _rollout("node3", "timeout", pause=8.0) + _unlock("node3") + [
            {"do": "cut", "a": "node1", "b": "node2", "both": False, "after": 0.0},
            {"do": "cut", "a": "node1", "b": "node3", "both": False, "after": 30.0},
            {"do": "join", "a": "node1", "b": "node2", "after": 0.0},
            {"do": "join", "a": "node1", "b": "node3", "after": 15.0}]},
    # svc1's owner killed and started twice in quick succession, then hot
    # restarted twice: node2 must take none of its new daemons for gone.
    "restarts in quick succession": {
        "nodes": 2, "cipher": 0, "actions": [
            {"do": "kill", "node": "node1", "signal": 9, "after": 0.3},
            {"do": "start", "node": "node1", "init": False, "after": 1.0},
            {"do": "kill", "node": "node1", "signal": 9, "after": 0.3},
            {"do": "start", "node": "node1", "init": False, "after": 3.0},
            {"do": "restart", "node": "node1", "how": "hot", "after": 0.5},
            {"do": "restart", "node": "node1", "how": "hot", "after": 20.0}]},
    # A restart program that exits 0 and starts no daemon.
    "restart program that exits": {
        "nodes": 2, "cipher": 0, "actions": [
            {"do": "restarter", "node": "node1", "shape": "exits", "after": 0.5},
            {"do": "restart", "node": "node1", "how": "hot", "after": 25.0}]},
    # The README's two lines saved with CRLF under #!/usr/bin/env sh.
    "restart program with crlf through env": {
        "nodes": 2, "cipher": 0, "actions": [
            {"do": "restarter", "node": "node1", "shape": "crlf_env", "after": 0.5},
            {"do": "restart", "node": "node1", "how": "hot", "after": 25.0}]},
    # A restart program that leaves a child holding the sockets; then a
    # kill -9 and a start again.
    "restart program leaves a child": {
        "nodes": 2, "cipher": 0, "actions": [
            {"do": "restarter", "node": "node1", "shape": "leaves_child", "after": 0.5},
            {"do": "restart", "node": "node1", "how": "hot", "after": 8.0},
            {"do": "unspoil", "node": "node1", "after": 0.0},
            {"do": "kill", "node": "node1", "signal": 9, "after": 1.0},
            {"do": "start", "node": "node1", "init": False, "after": 20.0}]},
    # kill -9, and a local user takes port 1195 before the daemon is back.
    "local user races for the port after kill -9": {
        "nodes": 2, "cipher": 0, "actions": [
            {"do": "kill", "node": "node1", "signal": 9, "after": 0.0},
            {"do": "squat", "node": "node1", "port": 1195, "proto": "udp", "seconds": 25, "race": True,
             "after": 1.0},
            {"do": "start", "node": "node1", "init": False, "after": 25.0}]},
    # A hot restart waits for a stop that hangs; meanwhile the file is
    # edited by hand into one the daemon refuses.
    "file edited while a restart waits": {
        "nodes": 2, "cipher": 0, "actions": _restart_waiting_for_a_stop() + [
            {"do": "edit", "node": "node1", "after": 25.0},
            {"do": "mend", "node": "node1", "after": 0.0},
            {"do": "unedit", "node": "node1", "after": 5.0}]},
    # Disc heartbeats only: a roll-out in the README's order moves node1's
    # write block; node2 restarted first.
    "disc block moved by a roll-out": _committed_then_restarted("disc_moved", 15.0, 15.0, media="disc"),
    # Disc heartbeats only: a roll-out in the README's order puts every
    # heartbeat on a new disc whose check blocks nobody wrote.
    "discs changed by a roll-out": _committed_then_restarted("disc_changed", 15.0, 25.0, media="disc"),
    # Disc heartbeats only: node2's disc child alone stops for 16 s.
    "disc child stalled": {
        "nodes": 2, "cipher": 0, "media": "disc", "actions": [
            {"do": "stall_child", "node": "node2", "child": "disc", "after": 16.0},
            {"do": "resume_child", "node": "node2", "child": "disc", "after": 15.0}]},
    # Serial heartbeats only: node1's daemon stalls past the time-out.
    "serial stall": {
        "nodes": 2, "cipher": 0, "media": "serial", "actions": [
            {"do": "stall", "node": "node1", "after": 20.0},
            {"do": "resume", "node": "node1", "after": 15.0}]},
    # Net, disc and serial: node1's net child alone stops; the others carry
    # its heartbeats.
    "mixed net child stalled": {
        "nodes": 2, "cipher": 1, "media": "mixed", "actions": [
            {"do": "stall_child", "node": "node1", "child": "net", "after": 15.0},
            {"do": "resume_child", "node": "node1", "child": "net", "after": 8.0}]},
    # A sysdown while a hot restart waits for a hanging stop.
    "sysdown during a restart's wait": {
        "nodes": 2, "cipher": 0, "actions": _restart_waiting_for_a_stop() + [
            {"do": "sysdown", "node": "node1", "after": 25.0},
            {"do": "mend", "node": "node1", "after": 0.0},
            {"do": "start", "node": "node1", "init": False, "after": 10.0}]},
    # A start that launches a helper in a session of its own and hangs
    # past its time-out; node2 is svc1's next server.
    "detached helper of a start cut short": {
        "nodes": 2, "cipher": 0, "actions": [
            {"do": "script", "node": "node2", "command": "start", "service": "svc1", "fault": "detach",
             "seconds": 40, "after": 0.2},
            {"do": "cli", "on": "node1", "args": ["move", "svc1", "node2"], "after": 30.0},
            {"do": "mend", "node": "node2", "after": 10.0}]},
    # node2 loses power; node1 takes svc2 over; node1 rolls out a new file;
    # node2 comes back with -i on its old one.
    "repaired node back on its old file": {
        "nodes": 2, "cipher": 1, "actions": [{"do": "powercut", "node": "node2", "after": 15.0}]
            + _rollout("node1", "timeout", pause=8.0) + _unlock("node1")
            + [{"do": "start", "node": "node2", "init": True, "after": 20.0}]},
    # A partition heals and node1, which kept svc1 through it while node2
    # took it over, is hot-restarted at once: node2 reads the split brain in
    # the one block node1's old daemon sends after the heal, before the
    # restart's wait and the new daemon's first blocks.
    "hot restart as a partition heals": {
        "nodes": 2, "cipher": 0, "actions": [
            {"do": "cut", "a": "node1", "b": "node2", "both": True, "after": 20.0},
            {"do": "join", "a": "node1", "b": "node2", "after": 0.0},
            {"do": "restart", "node": "node1", "how": "hot", "after": 20.0}]},
    # svc1 holds pool tank (pool_roads.py): its move to node2 finds a volume
    # whose import waits, and the restore is killed there; the start tries
    # again once the volume is back, an operator adds a view on node2, and
    # the stop that moves svc1 back saves, fails after it and runs again.
    "pool restore killed, view added, stop retried": {
        "nodes": 2, "cipher": 0, "pool": True, "actions": [
            {"do": "slow", "after": 0.5},
            {"do": "cli", "on": "node1", "args": ["move", "svc1", "node2"], "after": 0.5},
            {"do": "kill_restore", "node": "node2", "after": 0.5},
            {"do": "unslow", "after": 15.0},
            {"do": "view", "node": "node2", "op": "add", "lu": "vol1", "group": "hg3", "lun": 5, "after": 0.5},
            {"do": "stop_fails", "node": "node2", "after": 0.5},
            {"do": "cli", "on": "node1", "args": ["move", "svc1", "node1"], "after": 20.0}]},
    # node2 counts down to start svc2 when node1 is hot-restarted and node2
    # stalls at once, past the time-out: node1's new daemon, which never
    # heard node2, takes svc2 once it has listened long enough.  Resumed,
    # node2 still holds node1's old run, svc2 stopped there, and refuses
    # the new run's first blocks as out of sequence: it must not start svc2
    # on that.  (A soak's seed found it.)
    "stall right after a peer's hot restart": {
        "nodes": 2, "cipher": 0, "media": "disc", "actions": [
            {"do": "cli", "on": "node2", "args": ["stop", "node2", "svc2"], "after": 4.0},
            {"do": "cli", "on": "node2", "args": ["start", "node2", "svc2"], "after": 6.0},
            {"do": "restart", "node": "node1", "how": "hot", "after": 0.0},
            {"do": "stall", "node": "node2", "after": 22.0},
            {"do": "resume", "node": "node2", "after": 12.0}]},
    # The wall clock of svc1's owner steps back an hour and forward again.
    "clock steps": {
        "nodes": 2, "cipher": 0, "clock": True, "actions": [
            {"do": "clock", "node": "node1", "seconds": -3600, "after": 12.0},
            {"do": "clock", "node": "node1", "seconds": 0, "after": 12.0}]},
}

# Written roads that fail on today's daemon: their mends are being built.
# Each moves into CI's list (test_cts.py runs every other road) once its
# mend lands; the reason names the fault the road shows.
EXPECTED_TO_FAIL_UNTIL_MENDED = {
}

# Written roads that pass but run outside CI, by the time they take.
OUTSIDE_CI = {
    "pool restore killed, view added, stop retried":
        "some 85 s on its own, a third of it the pool's closing move and its judge",
}
