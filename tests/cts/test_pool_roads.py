"""The pool roads reach every action of their class often enough, each
seed draws the same road, and a road written out reads back whole (roads
are drawn, not run); the roads' stop step, run on a platform state of its
own, backs up only where the pool is imported."""

import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pool_roads  # noqa: E402
import roads  # noqa: E402
import written  # noqa: E402

SEEDS = range(1, 201)


def classes(road):
    found = set()
    acts = road.actions
    for i, a in enumerate(acts):
        do = a["do"]
        if do == "slow":
            # Held past a start's time-out (the start comes some 10 s after
            # the move, SCRIPT_TIMEOUT is 10 s).
            held = 0.0
            for b in acts[i:]:
                if b["do"] == "unslow":
                    break
                held += b["after"]
            if held >= 25 and not any(b["do"] == "kill_restore" for b in acts[i:i + 3]):
                found.add("restore cut short by its time-out")
        elif do == "view":
            found.add("view %s on %s" % (a["op"], a["node"]))
        elif do in ("kill", "powercut", "cli"):
            found.add(do if do != "cli" else "move")
        else:
            found.add(do)
    return found


def test_every_pool_action_is_drawn_often_enough():
    counts = collections.Counter(c for seed in SEEDS for c in classes(pool_roads.generate(seed)))
    wanted = ["restore cut short by its time-out", "conflict", "kill_restore", "stop_fails", "move", "kill",
              "powercut"] + ["view %s on %s" % (op, n) for op in ("add", "remove") for n in ("node1", "node2")]
    rare = {c: counts[c] for c in wanted if counts[c] < 5}
    assert not rare, "drawn in fewer than 5 of %d roads: %s" % (len(SEEDS), rare)


def test_a_pool_road_replays_and_reads_back():
    road = pool_roads.generate(11)
    assert road.pool and road.to_json() == pool_roads.generate(11).to_json()
    back = roads.from_dict(road.to_json())
    assert back.pool and back.actions == road.actions
    # Every action reads as a sentence, none as its dict.
    assert not any("{'do'" in line for line in road.lines()), road.lines()


def test_the_roads_outside_ci_are_written_roads():
    # A name spelt otherwise would put its road in CI's list.
    assert set(written.OUTSIDE_CI) <= set(written.ROADS)


def _run_stop(tmp_path, pool_row):
    """The roads' stop step on a node whose platform state is tmp_path's,
    with a sync tool that writes its arguments and fails; its exit, the
    tool's runs and the record's lines."""
    import json
    import sqlite3
    import subprocess

    from harness.platform_state import schema_path

    state = tmp_path / "platform"
    state.mkdir()
    db = sqlite3.connect(str(state / "platform.db"))
    with open(schema_path()) as f:
        db.executescript(f.read())
    if pool_row:
        db.execute("INSERT INTO pool (name, folder) VALUES (?, ?)", ("cts-no-such-pool", str(tmp_path)))
    db.commit()
    db.close()
    step = tmp_path / "poolstep"
    step.write_text(pool_roads.STEP)
    runs = tmp_path / "runs"
    tool = tmp_path / "lunward"
    tool.write_text("#!/bin/sh\necho \"$@\" >> %s\nexit 1\n" % runs)
    tool.chmod(0o755)
    record = tmp_path / "record.jsonl"
    r = subprocess.run(["/usr/bin/python3", str(step), str(record), "stop", "cts-no-such-pool", str(tmp_path),
                        "backup", "-r", "cts-no-such-pool"],
                       env=dict(os.environ, QZM_PLATFORM_DIR=str(state)), capture_output=True, text=True, timeout=60)
    lines = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    return r.returncode, runs.read_text().splitlines() if runs.exists() else [], lines


def test_a_stop_where_the_pool_is_not_imported_succeeds_and_saves_nothing(tmp_path):
    # A node that lost power holds no pool: its stop runs no backup, which
    # could never succeed there, and the record says it saved nothing.
    status, runs, lines = _run_stop(tmp_path, pool_row=False)
    assert (status, runs) == (0, [])
    assert lines[0]["held"] is False and lines[0]["argv"] == ["backup", "-r", "cts-no-such-pool"]
    assert lines[1]["exit"] == 0


def test_a_stop_where_the_pool_is_imported_runs_the_backup(tmp_path):
    # The platform lists the pool here: the backup runs, and its failure
    # fails the stop, so that the daemon runs it again.
    status, runs, lines = _run_stop(tmp_path, pool_row=True)
    assert (status, runs) == (2, ["backup -r cts-no-such-pool"])
    assert "held" not in lines[0] and lines[1]["exit"] == 1
