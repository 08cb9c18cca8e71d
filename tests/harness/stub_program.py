# Recording stand-in for a program that lies outside the system (service
# scripts, restart helper, event notifier).  The harness writes NAME, RULES
# and RECORDS above this text when it installs the stub in a host's bin/.
#
# Each run appends one JSON line {"argv", "env", "pid", "time"} to RECORDS,
# then exits with the code of the first rule whose command and service
# patterns match its first and second argument (the script runner's order:
# command word, service name); 0 when none does.

import fcntl
import fnmatch
import json
import os
import sys
import time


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
    fd = os.open(RECORDS, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, (json.dumps(record) + "\n").encode())
    finally:
        os.close(fd)

    command = args[0] if args else ""
    service = args[1] if len(args) > 1 else ""
    code = 0
    for rule in rules.get("rules", []):
        if (fnmatch.fnmatchcase(command, rule["command"])
                and fnmatch.fnmatchcase(service, rule["service"])):
            if rule.get("output"):
                sys.stdout.write(rule["output"])
                sys.stdout.flush()
            if rule.get("delay"):
                time.sleep(rule["delay"])
            code = rule["exit"]
            break
    if rules.get("exec"):
        os.execv(rules["exec"], [rules["exec"]] + args)
    sys.exit(code)


main()
