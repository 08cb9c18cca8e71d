# Recording stand-in for a program that lies outside the system (service
# scripts, restart helper, event notifier).  The harness writes NAME, RULES
# and RECORDS above this text when it installs the stub in a host's bin/.
#
# Each run appends one JSON line {"argv", "env", "pid", "time"} to RECORDS,
# then exits with the code of the first rule whose command and service
# patterns match its first and second argument (the script runner's order:
# command word, service name).  When none does, the first "runs" entry
# that matches runs its program and the call exits with its status (a
# signal's as 128 plus its number); else 0.
#
# When the rules name an "outcomes" file (one for the whole cluster, outside
# the hosts), each run also appends there, timed by the machine's monotonic
# clock that every host shares, what an owner checker needs: a
# "begin" line before it acts and an "end" line with its exit, and whether
# its step was carried out ("done": false when a SIGTERM cut it short).  A
# rule's "term_exit" makes a SIGTERM end the run with that code instead of
# the signal (a script's trap), and its "child" leaves a process behind for
# that many seconds, in the script's process group (with "setsid", in a
# session of its own, as a helper that detaches makes itself; with
# "double_fork", as a daemon makes itself: a child that leaves the session
# forks the holder and ends, so that the holder is nobody's child but the
# reaper's), that holds what the script raised: it writes "up" and "down"
# lines of kind "child".

import fcntl
import fnmatch
import json
import os
import signal
import socket
import subprocess
import sys
import time


def append(path, record):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, (json.dumps(record) + "\n").encode())
    finally:
        os.close(fd)


def outcome(outcomes, kind, event, **fields):
    if outcomes:
        record = dict(kind=kind, event=event, node=socket.gethostname(), pid=os.getpid(),
                      time=time.clock_gettime(time.CLOCK_MONOTONIC))
        record.update(fields)
        append(outcomes, record)


def leave_child(outcomes, service, seconds, detach=False, double_fork=False):
    """Forks the child that outlives the script; returns in the script,
    once the child's "up" line is written (it holds the service from its
    fork on)."""
    if double_fork:
        middle = os.fork()
        if middle:
            # The holder's "up" line is written before the middle one ends.
            os.waitpid(middle, 0)
            return
        os.setsid()
        holder = os.fork()
        if holder:
            outcome(outcomes, "child", "up", service=service, pid=holder)
            os._exit(0)
    else:
        child = os.fork()
        if child:
            outcome(outcomes, "child", "up", service=service, pid=child)
            return
        if detach:
            os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)

    def down(*_):
        outcome(outcomes, "child", "down", service=service)
        os._exit(0)
    signal.signal(signal.SIGTERM, down)
    time.sleep(seconds)
    down()


def main():
    try:
        with open(RULES) as f:
            rules = json.load(f)
    except FileNotFoundError:
        rules = {}
    patterns = rules.get("env", ["QZM_*"])
    args = sys.argv[1:]
    record = {
        "argv": args,
        "env": {k: v for k, v in os.environ.items()
                if any(fnmatch.fnmatchcase(k, p) for p in patterns)},
        "pid": os.getpid(),
        "time": time.time(),
    }
    append(RECORDS, record)

    command = args[0] if args else ""
    service = args[1] if len(args) > 1 else ""
    outcomes = rules.get("outcomes")
    rule = next((r for r in rules.get("rules", [])
                 if fnmatch.fnmatchcase(command, r["command"])
                 and fnmatch.fnmatchcase(service, r["service"])), None)
    outcome(outcomes, "script", "begin", program=NAME, argv=args)
    if outcomes or (rule and "term_exit" in rule):
        def cut_short(*_):
            code = rule.get("term_exit") if rule else None
            outcome(outcomes, "script", "end", exit=code, signal="TERM", done=False)
            if code is not None:
                os._exit(code)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)
        signal.signal(signal.SIGTERM, cut_short)
    code = 0
    # A program the script runs when no rule makes it misbehave (as a
    # service's start and stop run the sync tool); its exit is the
    # script's.
    run = None if rule else next((r for r in rules.get("runs", [])
                                  if fnmatch.fnmatchcase(command, r["command"])
                                  and fnmatch.fnmatchcase(service, r["service"])), None)
    if run:
        status = subprocess.call(run["argv"], stdin=subprocess.DEVNULL)
        code = status if status >= 0 else 128 - status
    if rule:
        if rule.get("output"):
            sys.stdout.write(rule["output"])
            sys.stdout.flush()
        if rule.get("child"):
            leave_child(outcomes, service, rule["child"], rule.get("setsid", False), rule.get("double_fork", False))
        if rule.get("delay"):
            time.sleep(rule["delay"])
        code = rule["exit"]
    # Past this point the step is over: a late SIGTERM must not write a
    # second end.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    outcome(outcomes, "script", "end", exit=code, done=True)
    if rules.get("exec"):
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.execv(rules["exec"], [rules["exec"]] + args)
    sys.exit(code)


main()
