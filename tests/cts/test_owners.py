"""The owner judge on records fed to it on purpose: it must find two owners
and a service without its monitor where they are, name the rule that
allowed an overlap, and find nothing in a plain failover.  Times are seconds
from the start of a made-up run; POLL_TIME 1 and HEARTBEAT_TIMEOUT 6, so the
step that ends a split brain must begin within 5 s after the window that
allowed it closed."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.owners import judge, read  # noqa: E402

T0 = 1_000_000.0


class Run:
    """A record written the way the stubs, the harness and the sampler
    write it."""

    def __init__(self, settings=True):
        self.records = [dict(kind="event", what="settings", time=T0, poll_time=1, heartbeat_timeout=6)] \
            if settings else []
        self.pid = 100

    def road(self, actions):
        """The record of a road, which the driver ends with an event end."""
        return self.event("road", 0, seed=1, nodes=2, cipher=0, actions=actions)

    def end(self, at):
        return self.event("end", at)

    def script(self, node, command, service, begin, end=None, exit=0, done=True, signal=None):
        self.pid += 1
        self.records.append(dict(kind="script", event="begin", node=node, pid=self.pid, time=T0 + begin,
                                 argv=[command, service, "none", "10.195.0.100", "1", "-", "24", "inet"]))
        if end is not None:
            r = dict(kind="script", event="end", node=node, pid=self.pid, time=T0 + end, exit=exit, done=done)
            if signal:
                r["signal"] = signal
            self.records.append(r)
        return self

    def child(self, node, service, up, down=None):
        self.pid += 1
        self.records.append(dict(kind="child", event="up", node=node, pid=self.pid, service=service, time=T0 + up))
        if down is not None:
            self.records.append(dict(kind="child", event="down", node=node, pid=self.pid, service=service,
                                     time=T0 + down))
        return self

    def event(self, what, at, **fields):
        self.records.append(dict(kind="event", what=what, time=T0 + at, **fields))
        return self

    def links(self, at, *dropped):
        return self.event("links", at, dropped=[list(p) for p in dropped])

    def samples(self, node, start, end, alive=True, states=None, services=("svc1",), stopped=False, step=0.5):
        t = start
        while t <= end:
            self.records.append(dict(kind="sample", node=node, time=T0 + t, alive=alive, stopped=stopped,
                                     states=dict(states or {}), services=list(services)))
            t += step
        return self

    def verdict(self):
        return judge(self.records)


def kinds(verdict):
    return [f["kind"] for f in verdict.faults]


def rules(verdict):
    """The kinds of the allowances (each names its window after a colon)."""
    return [a["rule"].split(":")[0] for a in verdict.allowed]


def test_a_second_start_while_the_first_owner_runs_is_two_owners():
    v = Run().script("node1", "start", "svc1", 1, 2).script("node2", "start", "svc1", 20, 21).verdict()
    assert kinds(v) == ["two owners"], v.text()
    fault = v.faults[0]
    assert fault["nodes"] == ["node1", "node2"] and fault["start"] == T0 + 20, fault
    assert "svc1 owned by node1 (since its start at 1.0 s" in fault["detail"], fault["detail"]


def test_plain_failover_after_a_power_cut_has_no_fault():
    run = (Run().script("node1", "start", "svc1", 1, 2)
           .samples("node1", 0, 9, states={"svc1": 3}).samples("node2", 0, 40, states={"svc1": 1})
           .event("node_down", 10, node="node1")
           .script("node2", "start", "svc1", 28, 29).samples("node2", 29.5, 40, states={"svc1": 3}))
    v = run.verdict()
    assert v.ok and v.allowed == [], v.text()


# What each exit code of the first script leaves: whether node2's start at
# 20 s makes two owners.
@pytest.mark.parametrize("command,exit,done,two_owners", [
    ("stop", 0, True, False),
    ("stop", 1, True, False),
    ("stop", 4, True, False),
    ("stop", 6, True, False),
    ("stop", 2, True, True),
    ("stop", 3, True, True),
    ("stop", 5, True, True),
    ("stop", 0, False, True),     # a TERM trap that exits 0: the stop never finished
    ("stop", None, False, True),  # killed by the time-out's SIGTERM
    ("panic", 0, True, False),
    ("panic", 3, True, True),
    ("start", 4, True, False),
    ("start", 6, True, False),
    ("start", 5, True, True),
    ("start", 2, True, True),
])
def test_what_each_exit_code_leaves(command, exit, done, two_owners):
    run = Run().script("node1", "start", "svc1", 1, 2)
    run.script("node1", command, "svc1", 5, 6, exit=exit, done=done)
    v = run.script("node2", "start", "svc1", 20, 21).verdict()
    assert kinds(v) == (["two owners"] if two_owners else []), v.text()


def test_a_start_that_never_ends_owns_until_a_power_cut():
    run = Run().script("node1", "start", "svc1", 1)            # killed, nothing recorded at its end
    assert kinds(run.script("node2", "start", "svc1", 20, 21).verdict()) == ["two owners"]
    run = Run().script("node1", "start", "svc1", 1).event("node_down", 10, node="node1")
    assert run.script("node2", "start", "svc1", 20, 21).verdict().ok


def test_a_stop_while_a_start_still_runs_does_not_end_the_ownership():
    run = Run().script("node1", "start", "svc1", 1, 30).script("node1", "stop", "svc1", 5, 6)
    assert kinds(run.script("node2", "start", "svc1", 10, 11).verdict()) == ["two owners"]


def test_a_child_left_by_a_start_cut_short_owns_after_the_stop():
    # The time-out ended the start (done false): what it left is the
    # daemon's to end, whatever the stop after it says.
    run = (Run().script("node1", "start", "svc1", 1, 2, exit=3, done=False).child("node1", "svc1", 1.5, 40)
           .script("node1", "stop", "svc1", 5, 6).script("node2", "start", "svc1", 20, 21))
    v = run.verdict()
    assert kinds(v) == ["two owners"] and "child left by a script" in v.faults[0]["detail"], v.text()
    run = (Run().script("node1", "start", "svc1", 1, 2, exit=3, done=False).child("node1", "svc1", 1.5, 8)
           .script("node1", "stop", "svc1", 5, 6).script("node2", "start", "svc1", 20, 21))
    assert run.verdict().ok


@pytest.mark.parametrize("stop_exit,ok", [(0, True), (2, False)])
def test_a_child_of_a_start_that_ended_on_its_own_goes_with_a_stop_that_succeeds(stop_exit, ok):
    # A service's own processes, launched by its start: its stop ends them.
    run = (Run().script("node1", "start", "svc1", 1, 2).child("node1", "svc1", 1.5, 40)
           .script("node1", "stop", "svc1", 5, 6, exit=stop_exit).script("node2", "start", "svc1", 20, 21))
    v = run.verdict()
    assert v.ok == ok, v.text()


def _cut_and_panics(heal, panic_end, both_ways=True):
    run = Run().script("node1", "start", "svc1", 1, 2)
    run.links(10, ("node1", "node2"), ("node2", "node1")) if both_ways else run.links(10, ("node1", "node2"))
    run.script("node2", "start", "svc1", 25, 26)
    run.links(heal)
    run.script("node1", "panic", "svc1", panic_end - 1, panic_end)
    run.script("node2", "panic", "svc1", panic_end - 1, panic_end)
    return run.verdict()


def test_partition_allows_the_split_brain_until_the_panics():
    v = _cut_and_panics(heal=40, panic_end=44)
    assert v.ok and rules(v) == ["partition"], v.text()


@pytest.mark.parametrize("panic_end,ok", [(28, True), (44, False)])
def test_a_one_way_cut_allows_the_split_brain_only_until_the_owner_hears_the_taker(panic_end, ok):
    # node2 cannot hear node1 and starts svc1 at 25; node1 hears it start
    # and must end the split brain then, not once the cut is over.
    v = _cut_and_panics(heal=40, panic_end=panic_end, both_ways=False)
    assert v.ok == ok, v.text()
    if not ok:
        assert "but node1 could hear node2 from 25.0 s on" in v.faults[0]["detail"], v.text()


# node2 cannot hear node1 and takes svc1 at 25 s; node1 hears it and must
# end the split brain within 5 s.  A stall of node1's daemon or reader
# shorter than the heartbeat time-out moves that on by its own length (what
# node2 sends waits in node1's queues); a longer one is a window of its own.
@pytest.mark.parametrize("stalled,stall,panic,ok", [
    ("daemon", 1, 30.5, True),
    ("daemon", 1, 31.5, False),  # a whole reaction time after the stall's end would allow it
    ("reader", 1, 31.5, False),
    ("daemon", 7, 37.5, True),
    ("daemon", 7, 38.5, False),
])
def test_a_short_stall_of_the_node_that_must_react_holds_it_back_by_its_length(stalled, stall, panic, ok):
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node1", "node2"))
    run.script("node2", "start", "svc1", 25, 26)
    if stalled == "daemon":
        run.event("daemon_stop", 26, node="node1").event("daemon_cont", 26 + stall, node="node1")
    else:
        run.event("child_stop", 26, node="node1", child="net", reads=True, sends=False)
        run.event("child_cont", 26 + stall, node="node1", child="net")
    v = run.script("node1", "panic", "svc1", panic, panic + 1).links(60).verdict()
    assert v.ok == ok, v.text()
    if not ok:
        assert kinds(v) == ["split brain not ended"], v.text()


# A cut both ways until 30 s, in which node2 took svc1 over at 25 s: a stall
# of node2's daemon from 29.5 s to 35 s, shorter than the heartbeat time-out,
# keeps node1 from hearing anything new of it as much as it keeps node2 deaf,
# so neither can end the split brain before 35 s.  A stall of node2's reader
# alone leaves node1 to hear it, and one of its sender alone leaves node2 to
# hear node1: either side may then react by 35 s.
@pytest.mark.parametrize("child,sends,reads,panic,ok", [
    (None, None, None, 39.5, True),
    (None, None, None, 40.5, False),
    ("disc", True, True, 39.5, True),
    ("disc", True, False, 35.5, False),
    ("disc", False, True, 35.5, False),
])
def test_a_short_stall_of_the_peer_holds_back_what_can_be_heard_of_it(child, sends, reads, panic, ok):
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node1", "node2"), ("node2", "node1"))
    run.script("node2", "start", "svc1", 25, 26).links(30)
    if child is None:
        run.event("daemon_stop", 29.5, node="node2").event("daemon_cont", 35, node="node2")
    else:
        run.event("child_stop", 29.5, node="node2", child=child, sends=sends, reads=reads)
        run.event("child_cont", 35, node="node2", child=child)
    v = run.script("node1", "panic", "svc1", panic, panic + 1).verdict()
    assert v.ok == ok, v.text()
    if not ok:
        assert kinds(v) == ["split brain not ended"], v.text()
    else:
        assert "pause: " in v.allowed[0]["rule"], v.text()


def test_split_brain_still_there_past_the_grace_is_a_fault():
    v = _cut_and_panics(heal=40, panic_end=60)
    assert kinds(v) == ["split brain not ended"], v.text()
    assert "node2 could not hear node1 until 40.0 s (partition: link node1 -> node2 cut)" in v.faults[0]["detail"]


@pytest.mark.parametrize("panic_begins,ok", [(41, True), (44.9, True), (45.5, False)])
def test_the_step_ending_a_split_brain_must_begin_within_the_reaction_time(panic_begins, ok):
    # Its own run may take longer: what counts is that it began in time.
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node1", "node2"), ("node2", "node1"))
    run.script("node2", "start", "svc1", 25, 26).links(40)
    v = run.script("node2", "panic", "svc1", panic_begins, panic_begins + 7).event("action", 80).verdict()
    assert v.ok == ok, v.text()
    if ok:
        assert [a["until"] for a in v.allowed] == [T0 + panic_begins + 7], v.text()


def test_a_cut_only_the_other_way_does_not_excuse_the_taker():
    # node1 cannot hear node2, but node2 hears node1 run svc1.
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node2", "node1"))
    v = run.script("node2", "start", "svc1", 25, 26).links(40).event("action", 80).verdict()
    assert kinds(v) == ["two owners"] and "kept node2 from hearing node1" in v.faults[0]["detail"], v.text()


def test_a_cut_between_other_nodes_allows_nothing():
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node2", "node3"), ("node3", "node2"))
    v = run.script("node2", "start", "svc1", 25, 26).links(40).verdict()
    assert kinds(v) == ["two owners"], v.text()


def test_overlap_that_began_before_the_cut_is_not_excused():
    run = Run().script("node1", "start", "svc1", 1, 2).script("node2", "start", "svc1", 5, 6)
    v = run.links(10, ("node1", "node2")).links(30).verdict()
    assert kinds(v) == ["two owners"], v.text()


@pytest.mark.parametrize("stall,fault", [(4, True), (20, False)])
def test_only_a_stall_past_the_heartbeat_timeout_excuses_a_take_over(stall, fault):
    run = Run().script("node1", "start", "svc1", 1, 2).event("daemon_stop", 10, node="node1")
    run.script("node2", "start", "svc1", 12, 13).event("daemon_cont", 10 + stall, node="node1")
    run.script("node1", "panic", "svc1", 10 + stall + 2, 10 + stall + 3)
    v = run.verdict()
    assert kinds(v) == (["two owners"] if fault else []), v.text()
    assert fault or rules(v) == ["stall"]


@pytest.mark.parametrize("sends,fault", [(True, False), (False, True)])
def test_a_stalled_heartbeat_child_excuses_a_take_over_only_when_it_sends(sends, fault):
    # A node whose own reader hangs must not take its silence for the peer's.
    run = Run().script("node2", "start", "svc1", 1, 2)
    # The disc child of a node on disc heartbeats alone both writes and
    # reads; on a node with other media it silences nothing.
    run.event("child_stop", 10, node="node2" if sends else "node1", child="disc", sends=sends, reads=sends)
    run.script("node1", "start", "svc1", 18, 19)
    run.event("child_cont", 26, node="node2" if sends else "node1", child="disc", sends=sends, reads=sends)
    v = run.script("node1", "panic", "svc1", 27, 28).verdict()
    assert kinds(v) == (["two owners"] if fault else []), v.text()


def test_a_daemon_gone_with_its_service_running_is_no_monitor():
    run = (Run().script("node1", "start", "svc1", 1, 2)
           .samples("node1", 0, 10, states={"svc1": 3}).samples("node1", 10.5, 40, alive=False))
    v = run.verdict()
    assert kinds(v) == ["no monitor"], v.text()
    f = v.faults[0]
    assert f["start"] == T0 + 20.5 and "its daemon went at 10.5 s and was not back within 10 s" in f["detail"], f


def test_a_daemon_back_within_the_restart_time_is_no_fault():
    run = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 10, states={"svc1": 3})
           .samples("node1", 10.5, 15, alive=False).samples("node1", 15.5, 30, states={"svc1": 3}))
    assert run.verdict().ok


def test_a_daemon_killed_by_the_test_is_judged_from_its_start_again():
    base = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 10, states={"svc1": 3})
            .event("daemon_kill", 10.2, node="node1", signal=9))
    v = base.samples("node1", 10.5, 60, alive=False).verdict()
    # Never started again: the gap is the daemon's from the kill on.
    assert kinds(v) == ["no monitor"] and v.faults[0]["start"] == T0 + 20.2, v.text()
    assert "killed by the test at 10.2 s, was never started again" in v.faults[0]["detail"]
    run = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 10, states={"svc1": 3})
           .event("daemon_kill", 10.2, node="node1", signal=9).samples("node1", 10.5, 60, alive=False)
           .event("daemon_start", 40, node="node1", init=False))
    v = run.verdict()
    assert kinds(v) == ["no monitor"] and v.faults[0]["start"] == T0 + 50, v.text()
    assert "started again at 40.0 s, was not back within 10 s" in v.faults[0]["detail"]
    assert rules(v) == ["daemon killed"] and v.allowed[0]["until"] == T0 + 50, v.text()


@pytest.mark.parametrize("again,fault_from", [
    # Killed again 0.2 s after its start (seed 120029): the gap runs from
    # the start after that kill.
    (20.2, None),
    # Killed again after the start had had its whole gap: nothing more is
    # excused.
    (31.0, 30.0),
])
def test_a_daemon_killed_again_before_it_was_back_is_judged_from_the_start_after_that(again, fault_from):
    run = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 10, states={"svc1": 3})
           .event("daemon_kill", 10.2, node="node1", signal=9).samples("node1", 10.5, 40, alive=False)
           .event("daemon_start", 20, node="node1", init=False).event("daemon_kill", again, node="node1", signal=9)
           .event("daemon_start", 35, node="node1", init=False).samples("node1", 40.5, 60, states={"svc1": 3}))
    v = run.verdict()
    if fault_from is None:
        assert v.ok, v.text()
    else:
        assert kinds(v) == ["no monitor"] and v.faults[0]["start"] == T0 + fault_from, v.text()


@pytest.mark.parametrize("signal,fault", [(9, True), (15, False)])
def test_a_stopped_daemon_killed_stalls_nothing_after_the_kill(signal, fault):
    # node1's daemon, stopped at 10 s, is killed at 12 s and a new one is
    # up at 13 s; the test resumes the old pid only at 40 s.  A SIGKILL
    # ends the stall: node2's start at 30 s, while node1's new daemon runs,
    # is a second owner.  A SIGTERM waits for the SIGCONT, and the stall
    # goes on.
    run = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 9.9, states={"svc1": 3})
           .event("daemon_stop", 10, node="node1").event("daemon_kill", 12, node="node1", signal=signal)
           .samples("node1", 12.2, 12.8, alive=False, states={"svc1": 3})
           .event("daemon_start", 13, node="node1", init=False).samples("node1", 13.5, 50, states={"svc1": 3})
           .script("node2", "start", "svc1", 30, 31).event("daemon_cont", 40, node="node1")
           .script("node2", "panic", "svc1", 41, 42).end(50))
    v = run.verdict()
    assert ("two owners" in kinds(v)) == fault, v.text()


@pytest.mark.parametrize("signal,at,excused", [
    (9, 30, True),      # the test ended the daemon at 30 s
    # A SIGTERM is a sysdown: refused (svc1 may still run), the daemon
    # stays; when it goes at 30.5 s it went by itself.
    (15, 10, False),
    # Nor is a sysdown that ends the daemon with svc1 running excused.
    (15, 30, False),
])
def test_only_a_kill_the_daemon_cannot_refuse_excuses_its_going(signal, at, excused):
    run = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 30, states={"svc1": 3})
           .event("daemon_kill", at, node="node1", signal=signal).samples("node1", 30.5, 45, alive=False)
           .script("node2", "start", "svc1", 40, 41).samples("node2", 0, 60, states={"svc1": 3})
           .event("daemon_start", 44, node="node1", init=False).samples("node1", 45.5, 60, states={"svc1": 3})
           .end(60))
    v = run.verdict()
    if excused:
        assert rules(v) == ["daemon killed"] and "two owners" not in kinds(v), v.text()
    else:
        assert kinds(v) == ["two owners", "no monitor"] and rules(v) == [], v.text()


def test_a_running_service_its_daemon_takes_for_stopped_is_no_monitor():
    run = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 4, states={"svc1": 3})
           .script("node1", "stop", "svc1", 5, 20, exit=0, done=False, signal="TERM")
           .samples("node1", 4.5, 19.5, states={"svc1": 4}).samples("node1", 20, 30, states={"svc1": 1}))
    v = run.verdict()
    assert kinds(v) == ["no monitor"], v.text()
    assert "svc1 ran on node1 while its daemon took it for stopped from 20.0 s" in v.faults[0]["detail"]


def test_a_state_that_catches_up_within_the_lag_is_no_fault():
    run = (Run().samples("node1", 0, 1.5, states={"svc1": 1}).script("node1", "start", "svc1", 1.2, 3)
           .samples("node1", 2, 10, states={"svc1": 3}))
    assert run.verdict().ok


def test_a_service_the_daemons_file_no_longer_holds_is_not_judged_against_its_monitor():
    run = (Run().script("node1", "start", "svc2", 1, 2).samples("node1", 0, 30, states={"svc2": 3})
           .samples("node1", 30.5, 40, states={"svc2": 3}, services=("svc1",))
           .samples("node1", 40.5, 45, alive=False, services=("svc1",)).samples("node1", 45.5, 50, services=("svc1",)))
    v = run.verdict()
    assert v.ok and rules(v) == ["dropped by a roll-out"], v.text()


def test_initialise_mode_over_a_running_service_is_the_operators_word():
    run = (Run().script("node1", "start", "svc1", 1, 2).event("daemon_kill", 5, node="node1", signal=9)
           .event("daemon_start", 8, node="node1", init=True).samples("node1", 9, 24.5, states={"svc1": 1})
           .samples("node1", 25, 30, states={"svc1": 3}).script("node2", "start", "svc1", 20, 21))
    v = run.verdict()
    assert v.ok and rules(v) == ["initialise mode"], v.text()
    # Once its own daemon starts it again, it is judged as any other.
    v = run.script("node1", "start", "svc1", 25, 26).verdict()
    assert kinds(v) == ["two owners"], v.text()


def test_a_stop_after_initialise_mode_ends_what_the_daemon_started_again():
    # A start whose end never came (its daemon killed -9 while it ran), then
    # the daemon in initialise mode, then a start of its own cut short and a
    # stop that succeeds: the stop ends the ownership, and node2 may start it.
    run = (Run().script("node1", "start", "svc1", 1).event("daemon_kill", 5, node="node1", signal=9)
           .event("daemon_start", 8, node="node1", init=True)
           .script("node1", "start", "svc1", 20, 30, exit=None, done=False, signal="TERM")
           .script("node1", "stop", "svc1", 31, 31.1).script("node2", "start", "svc1", 40, 41))
    v = run.verdict()
    assert "two owners" not in kinds(v), v.text()
    # The same stop failing leaves node1 the owner.
    run = (Run().script("node1", "start", "svc1", 1).event("daemon_kill", 5, node="node1", signal=9)
           .event("daemon_start", 8, node="node1", init=True)
           .script("node1", "start", "svc1", 20, 30, exit=None, done=False, signal="TERM")
           .script("node1", "stop", "svc1", 31, 31.1, exit=3).script("node2", "start", "svc1", 40, 41))
    assert "two owners" in kinds(run.verdict())


@pytest.mark.parametrize("first_end,exit", [
    (45, 0),     # it brings the service up after node2 took it
    (35, 0),     # it ends after the stop, the service up again
    (None, None),
], ids=["ends after the take-over", "ends after the stop", "never ends"])
def test_initialise_mode_covers_only_starts_whose_end_never_came(first_end, exit):
    # The start begun before the daemon was killed outlives it; the daemon
    # in initialise mode and a start and stop of its own follow.  A start
    # whose end the record shows still runs through the stop: it is no
    # operator's word that nothing runs, and node2's start is two owners.
    run = (Run().script("node1", "start", "svc1", 1, first_end, exit=exit)
           .event("daemon_kill", 5, node="node1", signal=9).event("daemon_start", 8, node="node1", init=True)
           .script("node1", "start", "svc1", 20, 21).script("node1", "stop", "svc1", 31, 31.1)
           .script("node2", "start", "svc1", 40, 41))
    v = run.verdict()
    assert kinds(v) == ([] if first_end is None else ["two owners"]), v.text()


def test_a_repair_by_the_operator_ends_what_the_node_held():
    run = Run().script("node1", "start", "svc1", 1, 2).script("node1", "stop", "svc1", 5, 6, exit=5)
    run.event("repaired", 10, node="node1", service="svc1")
    assert run.script("node2", "start", "svc1", 20, 21).verdict().ok


def _dropped_by_roll_out():
    """node1 restarts at 10 s on a file that no longer names svc2 while it
    runs there (node2's file still does)."""
    return (Run().road(7).script("node1", "start", "svc2", 1, 2)
            .samples("node1", 0, 10, states={"svc2": 3}, services=("svc1", "svc2"))
            .samples("node1", 10.5, 60, states={}, services=("svc1",)))


def _seed_73119():
    # The road of seed 73119 as its record showed it: node2 runs svc2 and
    # is restarted on a file without it; stalled 20.7 s, node1 takes svc2
    # over; node2 resumes and nothing ends the split brain.
    return (Run().road(9).script("node2", "start", "svc2", 1, 2)
            .samples("node2", 0, 10, states={"svc2": 3}, services=("svc1", "svc2"))
            .samples("node2", 10.5, 24.5, states={}, services=("svc1",))
            .event("daemon_stop", 25, node="node2")
            .script("node1", "start", "svc2", 33, 34).samples("node1", 0, 90, states={"svc2": 3},
                                                              services=("svc1", "svc2"))
            .event("daemon_cont", 45.7, node="node2").samples("node2", 46, 90, states={}, services=("svc1",))
            .end(90))


def _killed_and_never_started(start=None):
    run = (Run().road(2).script("node1", "start", "svc1", 1, 2).samples("node1", 0, 10, states={"svc1": 3})
           .event("daemon_kill", 10, node="node1", signal=9).samples("node1", 10.5, 60, alive=False)
           .script("node2", "start", "svc1", 20, 21).samples("node2", 0, 60, states={"svc1": 3}))
    if start is not None:
        # Started again, and it never comes back (a local user holds its
        # port).
        run.event("daemon_start", start, node="node1", init=False)
    return run.end(60)


# Records that must fail, each as the judge once passed it.
@pytest.mark.parametrize("record,faults", [
    # Both daemons run and hear each other; node1's file lost svc2: no
    # excuse for node2 to start it too.
    (lambda: _dropped_by_roll_out().script("node2", "start", "svc2", 30, 31).end(60), {"two owners"}),
    (_seed_73119, {"split brain not ended"}),
    # Its peer may take the service once the daemon is silent, but nothing
    # ends the two owners, and the gap is the killed daemon's own.
    (_killed_and_never_started, {"no monitor", "split brain not ended"}),
    (lambda: _killed_and_never_started(start=12), {"no monitor", "split brain not ended"}),
    (lambda: Run(settings=False), {"empty record"}),
    # The road began and its end was never written.
    (lambda: Run().road(3).script("node1", "start", "svc1", 1, 2), {"truncated record"}),
], ids=["roll-out", "seed 73119", "killed", "killed and started, never back", "empty", "truncated"])
def test_records_a_lenient_judge_passed_fail(record, faults):
    v = record().verdict()
    assert not v.ok and set(kinds(v)) == faults, v.text()


def test_a_record_with_a_line_cut_off_is_truncated(tmp_path):
    run = Run().road(3).script("node1", "start", "svc1", 1, 2).end(30)
    path = tmp_path / "owners.jsonl"
    path.write_text("".join(json.dumps(r) + "\n" for r in run.records) + '{"kind": "script", "ev')
    v = judge(read(str(path)))
    assert kinds(v) == ["truncated record"] and "line 6" in v.faults[0]["detail"], v.text()
    path.write_text("".join(json.dumps(r) + "\n" for r in run.records))
    assert judge(read(str(path))).ok


def test_a_daemon_restarted_without_i_excuses_nothing_it_starts():
    # Killed, started again: node2 took svc1 over while node1 was silent;
    # node1's new daemon starting svc1 as well is no take-over it may make.
    run = (Run().script("node2", "start", "svc1", 1, 2).samples("node2", 0, 60, states={"svc1": 3})
           .samples("node1", 0, 10).event("daemon_kill", 10, node="node1", signal=9)
           .samples("node1", 10.5, 20, alive=False).event("daemon_start", 20, node="node1", init=False)
           .samples("node1", 20.5, 60, states={"svc1": 3}).script("node1", "start", "svc1", 22, 23))
    v = run.verdict()
    assert kinds(v) == ["two owners"] and "kept node1 from hearing node2" in v.faults[0]["detail"], v.text()


@pytest.mark.parametrize("held_until,ok", [(70, True), (50, False)])
def test_a_panic_that_could_not_end_a_split_brain_is_the_operators_while_its_daemon_says_so(held_until, ok):
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node1", "node2"), ("node2", "node1"))
    run.script("node2", "start", "svc1", 25, 26).links(40)
    run.script("node1", "panic", "svc1", 42, 43, exit=3).script("node2", "panic", "svc1", 42, 43, exit=5)
    run.samples("node1", 43.5, held_until, states={"svc1": 9})
    run.samples("node1", held_until + 0.5, 70, states={"svc1": 3})
    v = run.event("repaired", 70, node="node1", service="svc1").verdict()
    assert v.ok == ok, v.text()


def test_a_split_brain_still_inside_its_grace_when_the_record_ends_is_not_judged_late():
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node1", "node2"), ("node2", "node1"))
    run.script("node2", "start", "svc1", 25, 26).links(40).event("action", 44)
    assert run.verdict().ok
    # The same overlap, seen on past its grace, is.
    assert kinds(run.event("action", 60).verdict()) == ["split brain not ended"]


def test_a_killed_daemon_that_is_back_by_itself_excuses_nothing_more():
    # SIGTERM, then a restart request: the daemon comes back on its own and
    # nobody starts it; an overlap after that is judged like any other.
    run = (Run().script("node1", "start", "svc1", 1, 2).event("daemon_kill", 5, node="node1", signal=15)
           .samples("node1", 0, 9.5, states={"svc1": 3}).samples("node1", 10, 11, alive=False)
           .samples("node1", 11.5, 60, states={"svc1": 3}).script("node2", "start", "svc1", 40, 41))
    assert kinds(run.verdict()) == ["two owners"]


def test_a_peer_that_starts_while_a_daemon_stops_on_sigterm_is_not_excused():
    run = (Run().script("node1", "start", "svc1", 1, 2).event("daemon_kill", 5, node="node1", signal=15)
           .script("node1", "stop", "svc1", 5.5, 20, exit=0, done=False, signal="TERM")
           .samples("node1", 0, 25, states={"svc1": 4}).samples("node1", 25.5, 40, alive=False)
           .script("node2", "start", "svc1", 12, 13))
    assert "two owners" in kinds(run.verdict())


def test_a_link_joined_and_cut_again_at_once_is_one_partition():
    run = Run().script("node1", "start", "svc1", 1, 2).links(10, ("node1", "node2"), ("node2", "node1"))
    run.script("node2", "start", "svc1", 25, 26).links(40).links(40.1, ("node1", "node2"), ("node2", "node1"))
    run.links(70).script("node1", "panic", "svc1", 72, 73).script("node2", "panic", "svc1", 72, 73)
    v = run.event("action", 100).verdict()
    assert v.ok and rules(v) == ["partition"], v.text()


@pytest.mark.parametrize("key,cipher,media,fault", [
    (None, 1, "net", "split brain not ended"),      # same keys: node1 reads node2 and must end it
    ("node1", 1, "net", None),                      # keys differ: neither reads the other until the end
    ("node2", 1, "net", None),
    ("node1", 0, "net", "split brain not ended"),   # no cipher: keys do not matter
    ("node1", 1, "disc", "split brain not ended"),  # disc heartbeats carry no key
])
def test_a_split_brain_left_by_a_stall_is_not_seen_across_different_heartbeat_keys(key, cipher, media, fault):
    run = Run().event("road", 0, seed=1, nodes=2, cipher=cipher, actions=3, media=media)
    run.script("node2", "start", "svc1", 1, 2)
    if key:
        run.event("key_written", 5, node=key, peers=["node2" if key == "node1" else "node1"])
    run.event("daemon_stop", 10, node="node2").script("node1", "start", "svc1", 20, 21)
    v = run.event("daemon_cont", 30, node="node2").end(60).verdict()
    assert kinds(v) == ([fault] if fault else []), v.text()
    assert fault or any("keys differ" in a["rule"] for a in v.allowed), v.text()


def test_different_heartbeat_keys_excuse_no_take_over():
    # Heard but unreadable heartbeats hold starts: a take-over is a fault.
    run = Run().event("road", 0, seed=1, nodes=2, cipher=1, actions=2, media="net")
    run.script("node2", "start", "svc1", 1, 2).event("key_written", 5, node="node1", peers=["node2"])
    v = run.script("node1", "start", "svc1", 20, 21).end(60).verdict()
    assert kinds(v) == ["two owners"], v.text()


def _killed_within_the_reaction_time(kill, comes_back):
    """node2's daemon is killed with svc2 running and started again at
    27.2 s (seen back at 27.5 s); node1 took svc2 over at 24 s, while node2
    was silent, and its own daemon is killed at `kill`.  `comes_back`: how
    node1 returns at 47.5 s ("-i", "panics at T": started again and both
    panic at T, or None: never started again)."""
    run = (Run().road(9).script("node2", "start", "svc2", 1, 2)
           .samples("node2", 0, 7.5, states={"svc2": 3}, services=("svc2",))
           .event("daemon_kill", 8, node="node2", signal=9)
           .samples("node2", 8.5, 27, alive=False, states={"svc2": 3}, services=("svc2",))
           .event("daemon_start", 27.2, node="node2", init=False)
           .samples("node2", 27.5, 70, states={"svc2": 3}, services=("svc2",))
           .samples("node1", 0, 23.5, states={"svc2": 1}, services=("svc2",))
           .script("node1", "start", "svc2", 24, 24.5)
           .samples("node1", 25, kill - 0.05, states={"svc2": 3}, services=("svc2",))
           .event("daemon_kill", kill, node="node1", signal=9))
    if comes_back is None:
        return run.samples("node1", kill + 0.1, 70, alive=False, states={"svc2": 3}, services=("svc2",)).end(70)
    run.samples("node1", kill + 0.1, 47, alive=False, states={"svc2": 3}, services=("svc2",))
    if comes_back == "-i":
        run.event("daemon_start", 47.5, node="node1", init=True)
        return run.samples("node1", 47.6, 70, states={"svc2": 1}, services=("svc2",)).end(70)
    panic = float(comes_back.split()[-1])
    run.event("daemon_start", 47.5, node="node1", init=False)
    run.samples("node1", 47.6, 70, states={"svc2": 3}, services=("svc2",))
    return run.script("node1", "panic", "svc2", panic, panic + 1).script("node2", "panic", "svc2", panic,
                                                                           panic + 1).end(70)


# A split brain whose window closed as node2's daemon came back, and whose
# taker's daemon is then killed: neither node could end it until node1 is
# back.  node2 reads node1 only once its links have come up (6 polls after
# its start); node1 takes node2's restart at once.
@pytest.mark.parametrize("kill,comes_back,faults", [
    # Killed 2 s after node2 came back (a soak's seed): the -i start ends it.
    (29.5, "-i", set()),
    # node2 has not come up yet when node1 goes.
    (31.0, "-i", set()),
    # node1 started again, the panics begin within the reaction time after
    # node2 can hear it back, or too late.
    (29.5, "panics at 52", set()),
    (29.5, "panics at 53", {"split brain not ended"}),
    # Never started again: the monitor gap is node1's and nothing ends it.
    (29.5, None, {"no monitor", "split brain not ended"}),
    # node1 heard node2 back for longer than the reaction time and did not
    # end it: its kill excuses nothing.
    (34.0, "-i", {"split brain not ended"}),
], ids=["seed 99594", "before the come-up", "ended in time", "ended late", "never back", "killed too late"])
def test_a_daemon_killed_before_it_could_end_a_split_brain_leaves_it_to_its_return(kill, comes_back, faults):
    v = _killed_within_the_reaction_time(kill, comes_back).verdict()
    assert set(kinds(v)) == faults, v.text()
    split = [a for a in v.allowed if a["nodes"] == ["node1", "node2"] and a["start"] == T0 + 24]
    if not faults:
        # Named by the kill that re-opened the window, and over with the
        # step that ended the split brain ("ended late" shows its bound).
        assert len(split) == 1 and "daemon killed: node1's" in split[0]["rule"], v.text()
        assert split[0]["until"] <= T0 + 53.0, v.text()
    # The operator's word excepted, no allowance is open to the end.
    assert all(a["until"] < T0 + 70 for a in v.allowed if not a["rule"].startswith("initialise mode")), v.text()


@pytest.mark.parametrize("panic,ok", [(36, True), (40, False)])
def test_a_node_alone_able_to_see_a_split_brain_has_its_come_up_after_a_kill(panic, ok):
    # node2 cannot hear node1 and takes svc1 at 25 s; node1 hears it and
    # must end the split brain, but its daemon is killed at 27 s and
    # started again at 28 s: it reads node2 once its links have come up,
    # six polls after its start.
    run = (Run().script("node1", "start", "svc1", 1, 2).samples("node1", 0, 26.9, states={"svc1": 3})
           .links(10, ("node1", "node2")).script("node2", "start", "svc1", 25, 26)
           .event("daemon_kill", 27, node="node1", signal=9).samples("node1", 27.1, 27.9, alive=False,
                                                                     states={"svc1": 3})
           .event("daemon_start", 28, node="node1", init=False).samples("node1", 28.2, 60, states={"svc1": 3})
           .script("node1", "panic", "svc1", panic, panic + 1).end(60))
    v = run.verdict()
    assert v.ok == ok, v.text()
    if ok:
        assert any("come-up: node1's daemon, started again, hears no peer until 34.0 s" in a["rule"] for a in v.allowed), v.text()
