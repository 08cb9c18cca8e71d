#!/usr/bin/python3
"""Unplanned failover: kill -9 of the node running a service to the start
script running on its heir.

    bench/failover/failover_bench.py [--trials 10] [--profile default|tight|both]

Two test hosts run qzmmon with one service on both (automatic mode). Each
trial waits until the service runs on one host and the other sees it
running, then kills every process of the running host with SIGKILL and
measures the time to the heir's recorded bin/qzmexec start call. The killed
host's daemon is then started again (it must not start the service: the
heir has it), and the next trial kills the heir, so the service goes back
and forth.

Profiles:
  default  POLL_TIME, HEARTBEAT_TIMEOUT and the service timeouts left to the
           configuration's defaults (POLL_TIME 2, HEARTBEAT_TIMEOUT 11, run
           timeout POLL_TIME + 1 = 3 rounded up to 4).
  tight    the smallest values the configuration accepts: POLL_TIME 1,
           HEARTBEAT_TIMEOUT 1, RUNTIMEOUT 2.
Expected: HEARTBEAT_TIMEOUT + up to one POLL_TIME to declare the peer lost,
plus the run timeout rounded up to POLL_TIME.

Every trial checks that the service never runs on two hosts at once: no
start call on a host while the other runs it. Must run as root.
"""

import argparse
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))

from harness import INSTALL_ROOT, Cluster, wait_for  # noqa: E402

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
PROFILES = {
    "default": "",
    "tight": "POLL_TIME 1\nHEARTBEAT_TIMEOUT 1\n",
}
SERVICE_TIMEOUTS = {"default": "", "tight": "RUNTIMEOUT 2\n"}
STATES = ["unknown", "stopped", "starting", "running", "stopping", "halting", "halted", "panicking",
          "panicked", "broken_unsafe", "broken_safe", "aborting", "lost", "bouncing", "broken_site_safe"]


def config(profile):
    return ("CLUSTER_NAME failover\n" + PROFILES[profile]
            + "MACHINE node1 10.195.0.1\nNET node2\nMACHINE node2 10.195.0.2\nNET node1\n"
            + "SERVICE svc1 10.195.0.100 / 24 \"bench service\"\n" + SERVICE_TIMEOUTS[profile]
            + "SERVER node1\nIPDEVICE none\nSERVER node2\nIPDEVICE none\n")


def state(host):
    try:
        return STATES[int(host.read(INSTALL_ROOT + "/etc/state.%s/svc1" % host.name).split()[1])]
    except (OSError, ValueError, IndexError):
        return "unknown"


def start_daemon(host):
    # Automatic, stopped, unblocked; -i: a killed host comes back stopped.
    host.write(INSTALL_ROOT + "/etc/state.%s/svc1" % host.name, "1 1 1\n")
    return host.start([QZMMON, "-n", "-i", "-d", "1"], name="qzmmon-%d" % time.monotonic_ns())


def starts(stub):
    return [c for c in stub.calls() if c["argv"][:1] == ["start"]]


def run_profile(profile, trials):
    times = []
    with Cluster(2) as cluster:
        cluster.write_all(INSTALL_ROOT + "/etc/config", config(profile))
        hosts = {h.name: h for h in cluster}
        stubs = {name: h.stub("qzmexec") for name, h in hosts.items()}
        daemons = {name: start_daemon(h) for name, h in hosts.items()}
        wait_for(lambda: state(hosts["node1"]) == "running", 90, what="first start on node1")
        running, heir = "node1", "node2"
        for trial in range(trials):
            r, h = hosts[running], hosts[heir]
            # The heir knows the service runs on the other host.
            wait_for(lambda: ("%s.svc1" % running) in daemons[heir].stderr() and
                     daemons[heir].running(), 60, what="heir up")
            wait_for(lambda: "Established contact with %s" % running in daemons[heir].stderr()
                     or "Regained contact with %s" % running in daemons[heir].stderr(), 60, what="contact")
            wait_for(lambda: state(r) == "running" and state(h) == "stopped", 60, what="steady state")
            time.sleep(0.5 + (trial % 4) * 0.37)  # vary the phase of the kill in the poll
            before = len(starts(stubs[heir]))
            if state(h) != "stopped" or before != len([c for c in starts(stubs[heir])]):
                raise SystemExit("trial %d: heir not idle before the kill" % trial)
            killed_at = time.time()
            r.kill_all(signal.SIGKILL)
            call = stubs[heir].wait_calls(before + 1, 120,
                                          match=lambda c: c["argv"][:1] == ["start"])[before]
            elapsed = call["time"] - killed_at
            times.append(elapsed)
            print("  %-7s trial %2d: %s -> %s  %.2f s" % (profile, trial + 1, running, heir, elapsed), flush=True)
            wait_for(lambda: state(h) == "running", 30, what="heir running")
            # The killed host comes back; it must not start the service.
            had = len(starts(stubs[running]))
            daemons[running] = start_daemon(r)
            wait_for(lambda: "Starting main heartbeat loop" in daemons[running].stderr(), 30, what="restart")
            wait_for(lambda: ("%s.svc1" % heir) in daemons[running].stderr(), 60, what="restarted host sees heir")
            if len(starts(stubs[running])) != had:
                raise SystemExit("trial %d: service started on two hosts at once" % trial)
            running, heir = heir, running
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--profile", choices=["default", "tight", "both"], default="both")
    args = parser.parse_args()
    profiles = ["default", "tight"] if args.profile == "both" else [args.profile]
    results = {p: run_profile(p, args.trials) for p in profiles}
    print("\nkill -9 of the running node to the start script on the heir (%d trials each)" % args.trials)
    for profile, times in results.items():
        print("  %-7s min %.2f s  median %.2f s  max %.2f s" % (profile, min(times), statistics.median(times),
                                                                 max(times)))


if __name__ == "__main__":
    main()
