"""The pool roads reach every action of their class often enough, each
seed draws the same road, and a road written out reads back whole.  Roads
are drawn, not run."""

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
