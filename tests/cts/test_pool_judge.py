"""The pool judge on crafted roads: a clean failover, a view added and
saved and a stop on a node without the pool pass; a view lost, a view
revived, a unit lost and a road that did not end cleanly fail."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pool_judge import judge  # noqa: E402

LU = ["G1", "/dev/zvol/rdsk/tank/vol1"]
LU2 = ["G2", "/dev/zvol/rdsk/tank/vol2"]
V1 = ["G1", "hg1", None, 0]
V2 = ["G1", "hg2", "tg1", 1]
V3 = ["G2", "hg1", None, 2]
BOTH = {"lus": [LU, LU2], "views": [V1, V2, V3]}
NONE = {"lus": [], "views": []}


def pic(*views, lus=(LU, LU2)):
    return {"lus": list(lus), "views": list(views)}


def step(node, argv, exit, before=None, after=None):
    return {"node": node, "argv": argv, "exit": exit, "before": before, "after": after}


STOP = ["backup", "-r", "tank"]
RESTORE = ["restore", "tank"]
ADD = ["-b", "tank", "add-view", "-h", "hg3", "-n", "5", "G1"]
REMOVE = ["-b", "tank", "remove-view", "-l", "G1", "1"]
# node1 stops whole, node2 restores whole.
FAILOVER = [step("node1", STOP, 0, BOTH, NONE), step("node2", RESTORE, 0, NONE, BOTH)]


def end(picture, node="node2", ok=True):
    return {"node": node, "picture": picture, "ok": ok, "why": "closing stop exit 11"}


V4 = ["G1", "hg3", None, 5]
CASES = [
    ("clean failover", FAILOVER, end(BOTH), []),
    ("view added and saved on the owner, then failover",
     [step("node1", ADD, 0, BOTH, pic(V1, V2, V3, V4)),
      step("node1", STOP, 0, pic(V1, V2, V3, V4), NONE), step("node2", RESTORE, 0, NONE, pic(V1, V2, V3, V4))],
     end(pic(V1, V2, V3, V4)), []),
    # A restore cut short (exit 11), its stop keeps the database, the next
    # restore brings everything back: clean.
    ("restore cut short, stop keeps the database",
     FAILOVER[:1] + [step("node2", RESTORE, 11, NONE, pic(V1)), step("node2", STOP, 0, pic(V1), NONE),
                     step("node1", RESTORE, 0, NONE, BOTH)],
     end(BOTH, node="node1"), []),
    # The same, but the end lacks what the partial restore missed.
    ("restore cut short, a view lost at the end",
     FAILOVER[:1] + [step("node2", RESTORE, 11, NONE, pic(V1, V3)), step("node2", STOP, 0, pic(V1, V3), NONE),
                     step("node1", RESTORE, 0, NONE, pic(V1, V3))],
     end(pic(V1, V3), node="node1"), ["view G1 hg2 tg1 1 lost: saved, not registered on node1 at the end"]),
    # A removal saved at exit 0, and the view is back after the failover.
    ("removed view revived",
     [step("node1", REMOVE, 0, BOTH, pic(V1, V3)), step("node1", STOP, 0, pic(V1, V3), NONE),
      step("node2", RESTORE, 0, NONE, BOTH)], end(BOTH),
     ["view G1 hg2 tg1 1 revived: registered on node2 at the end, not what the last saves held"]),
    # A change that said it failed saves nothing: the view it made and the
    # stop left out is not lost.
    ("change not saved exits non-zero",
     [step("node1", ADD, 11, BOTH, pic(V1, V2, V3, V4))] + FAILOVER, end(BOTH), []),
    # The stop saved, its script failed after it and ran again: the second
    # backup, on a node that holds nothing of the pool, saves nothing.
    ("stop retried", FAILOVER[:1] + [step("node1", STOP, 0, NONE, NONE), step("node2", RESTORE, 0, NONE, BOTH)],
     end(BOTH), []),
    # node1 lost power after a view made there without a save; the stop
    # there, without the pool, ran no backup: the view is not the pool's.
    ("stop without the pool saves nothing",
     [step("node1", ADD, 11, BOTH, pic(V1, V2, V3, V4)),
      dict(step("node1", STOP, 0, pic(V1, V2, V3, V4), pic(V1, V2, V3, V4)), held=False),
      step("node2", RESTORE, 0, NONE, BOTH)], end(BOTH), []),
    ("unit lost", FAILOVER, end(pic(V1, V2, lus=(LU,))),
     ["unit G2 /dev/zvol/rdsk/tank/vol2 lost: saved, not registered on node2 at the end",
      "view G2 hg1 ALL 2 lost: saved, not registered on node2 at the end"]),
    ("end not clean", FAILOVER, end(BOTH, ok=False),
     ["the road's end did not stop the service cleanly and start it on one node: closing stop exit 11"]),
]


@pytest.mark.parametrize("name, steps, last, faults", CASES, ids=[c[0] for c in CASES])
def test_pool_judge(name, steps, last, faults):
    assert judge(BOTH, "node1", steps, last) == faults
