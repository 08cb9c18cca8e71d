"""Services on test hosts: the first server starts a service after the
initial countdown (argument vector, environment, log file), the heir takes it
over from a peer that was killed, cut off or halted, and the script exit
codes. Scripts and the notifier are the harness's recording stubs."""

import json
import os
import re
import shutil
import signal
import time

import pytest

from harness import INSTALL_ROOT, wait_for
from services_helpers import SOURCE, config_text, set_instance, start, state_of, wait_state, wait_line, two_up, starts


def test_first_server_starts_with_arguments_environment_and_log(cluster):
    text = config_text(node1_server="IPDEVICE none\nSETENV POOL_NAME \"tank one\"\n")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1, node2 = cluster["node1"], cluster["node2"]
    exec1, exec2 = node1.stub("qzmexec"), node2.stub("qzmexec")
    exec1.exit_code(0, command="start", output="pool imported\n")
    exec1.record_env("QZM_*", "POOL_NAME")
    for host in (node1, node2):
        set_instance(host)
    _, d2 = start(node1), start(node2)
    call = exec1.wait_calls(1, 30)[0]
    assert re.fullmatch(r"(24|255\.255\.255\.0)", call["argv"][6]), call
    assert call["argv"][:6] == ["start", "svc1", "none", "10.195.0.100", "1", "-"], call
    assert call["argv"][7:] == ["inet"], call
    env = call["env"]
    assert env["QZM_PRIMARY_SERVER"] == "node1"
    assert env["QZM_MACHINE_NAME"] == "node1"
    assert env["QZM_INSTALLDIR"] == INSTALL_ROOT
    assert "QZM_LAST_ACTIVE_SERVER" not in env
    assert env["POOL_NAME"] == "tank one"
    wait_state(node1, "running")
    log = wait_for(lambda: node1.exists(INSTALL_ROOT + "/log/node1.svc1.start.log")
                   and "pool imported" in node1.read(INSTALL_ROOT + "/log/node1.svc1.start.log")
                   and node1.read(INSTALL_ROOT + "/log/node1.svc1.start.log"), 10, what="start log")
    # The header, then everything the script wrote (the runner's own debug
    # line about the exec included, as it goes to the same output).
    assert re.match(r"Service svc1 start log capture file created at \w{3} \w{3} [ \d]\d [\d:]{8} \d{4}\n\n",
                    log), log
    assert log.endswith("pool imported\n"), log
    # The other host saw it start and stays stopped.
    wait_line(d2, r"node1\.svc1 \S+ -> (starting|running)/")
    assert starts(exec2) == []
    assert state_of(node2) == "stopped"


@pytest.mark.parametrize("fault", ["kill", "cut"])
def test_heir_takes_over_after_run_timeout(cluster, fault):
    node1, node2, d1, d2 = two_up(cluster, config_text(timeouts=(8, 12)))
    exec2 = node2.stub("qzmexec")
    wait_state(node1, "running")
    wait_line(d2, r"node1\.svc1 \S+ -> running/")
    mark = len(d2.stderr())
    faulted = time.monotonic()
    if fault == "kill":
        node1.kill_all(signal.SIGKILL)
    else:
        cluster.cut(node1)
    wait_line(d2, r"Lost contact with node1", 20, mark)
    lost_at = time.monotonic()
    call = exec2.wait_calls(1, 40, match=lambda c: c["argv"][:1] == ["start"])[0]
    started_at = time.monotonic()
    # After the peer is lost: the full run timeout (12 s), never lowered to
    # HEARTBEAT_TIMEOUT because node1's machine is down.
    # (Not before it; the upper bound only guards against a countdown that
    # is far too long, as polls run late on a loaded machine.)
    assert 11.0 <= started_at - lost_at <= 25.0, (started_at - lost_at, faulted)
    assert call["env"]["QZM_LAST_ACTIVE_SERVER"] == "node1"
    assert call["env"]["QZM_CURRENT_STATE"] == "lost"
    tail = d2.stderr()[mark:]
    counts = [int(n) for n in re.findall(r"Service svc1 not running, start in (\d+) seconds", tail)]
    assert counts and counts[0] == 12, counts
    assert all(n % 10 == 0 for n in counts[1:]), counts
    wait_state(node2, "running")
    if fault == "cut":
        cluster.restore(node1)


@pytest.mark.parametrize("step", [-30, 30])
def test_heir_countdown_holds_its_length_across_a_clock_step(cluster, step):
    # node2's wall clock is stepped by `step` seconds as its countdown starts
    # (a preloaded clock that reads its offset from a file): the start still
    # comes the run timeout after the peer was lost, and the countdown lines
    # keep to multiples of ten.
    build = os.environ.get("QZM_BUILD_DIR", os.path.join(SOURCE, "build"))
    cluster.write_all(INSTALL_ROOT + "/etc/config", config_text(timeouts=(8, 12)))
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        set_instance(host)
    shutil.copy(os.path.join(build, "tests", "clockshift.so"), node2.path("/tmp/clockshift.so"))
    node2.write("/tmp/clock_offset", "0\n")
    start(node1)
    d2 = start(node2, env={"LD_PRELOAD": "/tmp/clockshift.so", "QZM_CLOCK_OFFSET_FILE": "/tmp/clock_offset"})
    exec2 = node2.stub("qzmexec")
    wait_state(node1, "running")
    wait_line(d2, r"node1\.svc1 \S+ -> running/")
    mark = len(d2.stderr())
    node1.kill_all(signal.SIGKILL)
    wait_line(d2, r"Lost contact with node1", 20, mark)
    lost_at = time.monotonic()
    wait_line(d2, r"Service svc1 not running, start in 12 seconds", 10, mark)
    node2.write("/tmp/clock_offset", "%d\n" % step)
    exec2.wait_calls(1, 60, match=lambda c: c["argv"][:1] == ["start"])
    started_at = time.monotonic()
    assert 11.0 <= started_at - lost_at <= 25.0, (step, started_at - lost_at)
    counts = [int(n) for n in re.findall(r"Service svc1 not running, start in (\d+) seconds", d2.stderr()[mark:])]
    assert counts and counts[0] == 12 and all(n % 10 == 0 for n in counts[1:]), counts
    wait_state(node2, "running")


def test_halted_peer_service_starts_within_the_poll(cluster):
    build = os.environ.get("QZM_BUILD_DIR", os.path.join(SOURCE, "build"))
    helper = os.path.join(build, "tests", "qzm2_request_passwd_entry")
    node1, node2, d1, d2 = two_up(cluster, config_text(timeouts=(8, 30)), debug=5)
    exec2 = node2.stub("qzmexec")
    for host in (node1, node2):
        # Run inside the host (keyed as its daemon keys the cipher); the build
        # tree may not be visible there, so the helper is copied in.
        shutil.copy(helper, host.path("/tmp/passwd_entry"))
        entry = host.run(["/tmp/passwd_entry", "admin", "pw"]).stdout
        host.write(INSTALL_ROOT + "/etc/passwd", entry, mode=0o600)
    wait_state(node1, "running")
    shutil.copy(os.path.join(SOURCE, "tests", "proto", "qzmproto.py"), node1.path("/tmp/qzmproto.py"))
    proto = "/tmp/qzmproto.py"
    out = node1.run(["/usr/bin/python3", proto, "10.195.0.1"],
                    input=json.dumps([dict(line="JA", user="admin", password="pw")])).stdout
    assert json.loads(out)[0]["error"] is None, out
    wait_line(d1, r"marked server as halting")
    # Two more blocks from node1 reach node2 (they carry the halt flag).
    seen = len(re.findall(r"Using node1's service info", d2.stderr()))
    wait_for(lambda: len(re.findall(r"Using node1's service info", d2.stderr())) >= seen + 2, 10,
             what="blocks with the halt flag")
    node1.kill_all(signal.SIGKILL)
    mark_time = time.monotonic()
    wait_line(d2, r"Lost contact with node1", 20)
    lost_at = time.monotonic()
    exec2.wait_calls(1, 10, match=lambda c: c["argv"][:1] == ["start"])
    # Run timeout 30 s, but the peer halted: within the poll (well below the
    # run timeout even when polls run late).
    assert time.monotonic() - lost_at <= 10.0, (time.monotonic() - lost_at, mark_time)


@pytest.mark.parametrize("code,state", [(0, "running"), (4, "broken_safe"), (5, "broken_unsafe"),
                                        (6, "broken_site_safe")])
def test_start_exit_codes(cluster, code, state):
    text = config_text(timeouts=(4, 4))
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1 = cluster["node1"]
    node1.stub("qzmexec").exit_code(code, command="start")
    set_instance(node1)
    set_instance(cluster["node2"], mode=0)
    start(node1)
    wait_state(node1, state, 30)


def test_always_failing_start_is_retried_then_aborted(cluster):
    text = config_text(global_lines="SCRIPT_TRIES 3\n", timeouts=(4, 4))
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    node1 = cluster["node1"]
    stub = node1.stub("qzmexec")
    stub.exit_code(2, command="start")
    set_instance(node1)
    set_instance(cluster["node2"], mode=0)
    d1 = start(node1)
    # The abort script is the stop word; it succeeds, nothing is mounted:
    # broken_safe.
    wait_state(node1, "broken_safe", 40)
    words = [(c["argv"][0], c["argv"][4]) for c in stub.calls()]
    assert words == [("start", "1"), ("start", "2"), ("start", "3"), ("stop", "1")], words
    assert "Service svc1 start scripts all retries failed - disabling" in d1.stderr()
