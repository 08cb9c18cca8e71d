"""The judge of a pool's failover road with the target sync on.

Every run of the sync tool on the road (a start's restore, a stop's
backup with removal, an operator's view change with backup) is a step:
{"node", "argv", "exit" (None: it was killed or cut short before it
ended), "before", "after"}, where before and after are the pool's
picture on that node around the step: {"lus": [[guid, data file], ...],
"views": [[guid, host group, target group, lun], ...]} (None for ALL).

What the pool must hold is built from the steps that say they saved:
  - a view change that exits 0 saved its change (what it added and
    what it took away on the node);
  - a stop's backup that exits 0 on a node whose last restore ended
    whole (or which holds the pool from the set-up) saved what the node
    held before it; after a restore that did not end whole it keeps the
    database as it was;
  - a stop on a node that no longer held the pool (held False: its power
    went since its restore) ran no backup and saved nothing;
  - every other step saves nothing, whatever its exit.
At the end, the service stopped cleanly and started on one node, that
node must hold exactly that picture: a unit or view it lacks was lost,
one it holds beyond it was revived.
"""

RESTORE, STOP, CHANGE = "restore", "stop", "change"


def kind(argv):
    """What a step of the sync tool is, by its arguments."""
    if "restore" in argv:
        return RESTORE
    if "backup" in argv:
        return STOP
    if "-b" in argv and ("add-view" in argv or "remove-view" in argv):
        return CHANGE
    return None


def _picture(p):
    p = p or {}
    return ({tuple(lu) for lu in p.get("lus", [])}, {tuple(v) for v in p.get("views", [])})


def expected(initial, steps, first_owner):
    """The picture the saves of the road hold, from the set-up's."""
    lus, views = _picture(initial)
    whole = {first_owner: True}
    for step in steps:
        k = kind(step["argv"])
        if k == RESTORE:
            whole[step["node"]] = step["exit"] == 0
        elif step["exit"] != 0:
            continue
        elif k == STOP and step.get("held") is False:
            whole[step["node"]] = False
        elif k == CHANGE:
            (bl, bv), (al, av) = _picture(step["before"]), _picture(step["after"])
            lus = (lus - (bl - al)) | (al - bl)
            views = (views - (bv - av)) | (av - bv)
        elif k == STOP and whole.get(step["node"], False):
            lus, views = _picture(step["before"])
            # What the node holds after its stop is no picture of the
            # pool: a stop run again there saves nothing new.
            whole[step["node"]] = False
    return lus, views


def _show(item):
    return " ".join("ALL" if x is None else str(x) for x in item)


def judge(initial, first_owner, steps, end):
    """`end`: {"node": the node that runs the pool at the end (None: none
    does), "picture": what it holds, "ok": whether the closing stop and
    start exited 0}.  A list of faults, each a sentence; none: clean."""
    faults = []
    if not end.get("ok") or end.get("node") is None:
        faults.append("the road's end did not stop the service cleanly and start it on one node: %s"
                      % end.get("why", "no owner"))
        return faults
    want_lus, want_views = expected(initial, steps, first_owner)
    have_lus, have_views = _picture(end["picture"])
    on = end["node"]
    for what, want, have in (("unit", want_lus, have_lus), ("view", want_views, have_views)):
        for item in sorted(want - have, key=repr):
            faults.append("%s %s lost: saved, not registered on %s at the end" % (what, _show(item), on))
        for item in sorted(have - want, key=repr):
            faults.append("%s %s revived: registered on %s at the end, not what the last saves held"
                          % (what, _show(item), on))
    return faults
