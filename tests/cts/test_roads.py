"""The drawn roads reach every class of fault they are meant to, and often
enough at the moments that matter: a generator that seldom reaches a class
leaves the faults of that class to chance.  Roads are drawn, not run."""

import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import roads  # noqa: E402
import written  # noqa: E402

SEEDS = range(1, 301)
RESTARTS = ("LH", "LR")


def classes(road):
    """The classes of fault one road reaches."""
    found = {"media " + road.media}
    if road.source_port:
        found.add("fixed source port")
    acts = road.actions
    for i, a in enumerate(acts):
        do = a["do"]
        if do == "rollout" and a["step"] == "LN":
            found.add("file " + a["file"])
        elif do == "restarter":
            found.add("restart program " + a["shape"])
        elif do == "squat":
            found.add("local user %s port %s" % ("races for" if a["race"] else "holds",
                                                 "1195" if a["port"] == 1195 else "source"))
        elif do == "stall_child":
            found.add("stall of the %s child" % a["child"])
        elif do == "kill_child":
            # While a sysdown or a restart waits for a stop that hangs.
            waiting = any(b["do"] in ("sysdown", "restart") for b in acts[max(0, i - 2):i])
            hanging = any(b["do"] == "script" and b["command"] == "stop" and b["fault"] == "hang"
                          for b in acts[max(0, i - 4):i])
            if waiting and hanging:
                found.add("end of the %s child during a stop's wait" % a["child"])
        elif do in ("key", "forge", "edit", "sysdown", "clock"):
            found.add(do)
        elif do == "script":
            found.add("%s script %s" % (a["command"], a["fault"]))
        elif do == "start" and a["init"]:
            if any(b["do"] == "kill" and b["signal"] == 9 and b["node"] == a["node"] for b in acts[:i]):
                found.add("-i after kill -9")
        if do in ("stall", "cut", "kill", "powercut", "stall_child", "squat"):
            # Between two restarts of a roll-out: a restart before it and
            # one after it, with no unlock between.
            before = [b for b in acts[:i] if b["do"] == "rollout"]
            after = [b for b in acts[i + 1:] if b["do"] == "rollout"]
            if before and before[-1]["step"] in RESTARTS and any(b["step"] in RESTARTS for b in after[:3]):
                found.add("fault between two restarts")
    if road.nodes == 3:
        cuts = collections.Counter((a["a"], a["both"]) for a in acts if a["do"] == "cut")
        if any(n == 2 for n in cuts.values()):
            found.add("one of three cut from both others")
        if any(a["do"] == "cut" and not a["both"] for a in acts):
            found.add("one-way cut of three")
    return found


def test_every_class_is_drawn_often_enough():
    counts = collections.Counter(c for seed in SEEDS for c in classes(roads.generate(seed)))
    wanted = (["media " + m for m in ("net", "disc", "serial", "mixed")]
              + ["file " + f for f in roads.FILES[1:] + roads.DISC_FILES]
              + ["restart program " + s for s in roads.RESTARTERS]
              + ["local user races for port 1195", "local user holds port 1195", "local user races for port source",
                 "stall of the net child", "stall of the disc child", "stall of the serial child",
                 "key", "forge", "edit", "sysdown", "clock", "-i after kill -9", "fault between two restarts",
                 "one of three cut from both others", "one-way cut of three", "fixed source port",
                 "start script detach", "stop script detach", "start script daemonize", "stop script daemonize",
                 "panic script fail", "panic script hang"]
              + ["end of the %s child during a stop's wait" % c for c in ("net", "disc", "serial")])
    rare = {c: counts[c] for c in wanted if counts[c] < 5}
    assert not rare, "classes drawn in fewer than 5 of %d roads: %s" % (len(SEEDS), rare)


def test_a_seed_draws_the_same_road_every_time():
    assert [roads.generate(s).to_json() for s in (7, 8)] == [roads.generate(s).to_json() for s in (7, 8)]


def test_the_roads_expected_to_fail_are_written_roads():
    # A name spelt otherwise would leave its road in CI's list.
    assert set(written.EXPECTED_TO_FAIL_UNTIL_MENDED) <= set(written.ROADS)
