"""The randomized cluster test in CI: the fixed seeds' roads on test hosts,
each judged by its owner record; the written roads (written.py), one per
class of fault, less those whose mend is still to come; and two roads that
prove the judge on real daemons: it finds no fault in a plain failover
after a power cut, and finds the two owners of a service started by hand on
a second node.  Every road runs on hosts of its own, all at once (a few
minutes of wall time in all), so this test may run beside the other system
tests."""

import concurrent.futures
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cts import run_one  # noqa: E402
from written import EXPECTED_TO_FAIL_UNTIL_MENDED, OUTSIDE_CI, ROADS as WRITTEN  # noqa: E402

# Seeds whose roads together take a few minutes and pass on today's daemon:
# net, disc and mixed clusters of two and three nodes, a fixed source port,
# roll-outs, power cuts, cuts, restart programs, a restart and a sysdown
# waiting for a stop while a heartbeat sender ends, a start script whose
# helper leaves its run.  97003, 97024 and 97082 fail against a daemon with
# one mend taken out (tests/cts/mutants/: restart_exits_at_once,
# children_during_stop, script_subreaper).
CI_SEEDS = [97003, 97004, 97012, 97020, 97024, 97082]
# Roads at once: more would load a CI machine past what the time-outs of
# the daemons allow.
AT_ONCE = 8

START_BY_HAND = ["/opt/VNQ/QZM-5/bin/qzmexec", "start", "svc1", "none", "10.195.0.101", "1", "-", "24", "inet"]
ROADS = {
    # node1 runs svc1 and loses power; node2, the next server, takes over.
    "failover": {"nodes": 2, "cipher": 0, "actions": [{"do": "powercut", "node": "node1", "after": 35}]},
    # svc1 runs on node1; an operator starts it by hand on node2 as well.
    "by hand": {"nodes": 2, "cipher": 0, "actions": [{"do": "by_hand", "node": "node2", "argv": START_BY_HAND,
                                                      "after": 5}]},
}


CI_WRITTEN = sorted(name for name in WRITTEN if name not in EXPECTED_TO_FAIL_UNTIL_MENDED and name not in OUTSIDE_CI)


@pytest.fixture(scope="module")
def results():
    roads = dict(ROADS)
    roads.update({name: dict(WRITTEN[name], name=name) for name in CI_WRITTEN})
    calls = {name: (lambda road=road: run_one("road", road=road)) for name, road in roads.items()}
    calls.update({seed: (lambda seed=seed: run_one(seed)) for seed in CI_SEEDS})
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        futures = {key: pool.submit(call) for key, call in calls.items()}
        return {key: future.result() for key, future in futures.items()}


def shown(result):
    return "\n".join([result.get("text", "")] + result.get("errors", []) + [
        result.get("verdict", {}).get("timeline", "")])


def test_plain_failover_after_a_power_cut_has_no_fault(results):
    r = results["failover"]
    assert r["ok"] and not r["verdict"]["allowed"], shown(r)
    svc1 = r["verdict"]["owners"]["svc1"]
    # node1 held it until the power cut, node2 holds it at the end.
    assert [end is not None for _, end, _ in svc1["node1"]] == [True], shown(r)
    assert svc1["node2"][-1][1] is None, shown(r)


def test_a_second_owner_started_by_hand_is_found(results):
    r = results["by hand"]
    two = [f for f in r["verdict"]["faults"] if f["kind"] == "two owners"]
    assert [(f["service"], f["nodes"]) for f in two] == [("svc1", ["node1", "node2"])], shown(r)
    # node2's daemon never knew of it either.
    assert any(f["kind"] == "no monitor" and f["nodes"] == ["node2"] for f in r["verdict"]["faults"]), shown(r)


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_ci_seed(results, seed):
    r = results[seed]
    assert r["ok"], "seed %d (replay: scripts/cts --replay %d):\n%s" % (seed, seed, shown(r))


@pytest.mark.parametrize("name", CI_WRITTEN)
def test_written_road(results, name):
    r = results[name]
    assert r["ok"], "written road %r (replay: scripts/cts --written '%s'):\n%s" % (name, name, shown(r))
