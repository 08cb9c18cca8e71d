"""Recording stubs for the programs the daemon starts but the system does not
contain (`bin/qzmexec`, `bin/reconfigure`, `bin/report_injector`,
`bin/stmfproxy.sh`), and the event notifier the sync tool runs
(`bin/event_notifier`: its words arrive as separate arguments, so a call's
argv is the notifier's level, event name and key=value data as given).

Each host has its own stub of each program; its rules and its record live in
the host's folder on the machine, so a test sets exit codes and reads calls
without entering the host.
"""

import json
import os

from . import paths
from .waiting import wait_for

with open(os.path.join(paths.HERE, "stub_program.py")) as _f:
    _STUB_SOURCE = _f.read()


class Stub:
    """The stub of one program in one host."""

    def __init__(self, host, program):
        self.host = host
        self.program = program
        state = os.path.join(host.dir, "stubs")
        os.makedirs(state, exist_ok=True)
        self.rules_path = os.path.join(state, program + ".rules.json")
        self.records_path = os.path.join(state, program + ".calls.jsonl")
        self._rules = {"rules": [], "env": ["QZM_*"], "exec": None}
        self._save()

    def install(self, bin_dir):
        """Writes the executable into the host's bin folder."""
        target = os.path.join(bin_dir, self.program)
        header = "#!%s -IS\nNAME = %r\nRULES = %r\nRECORDS = %r\n" % (
            paths.PYTHON, self.program, self.rules_path, self.records_path)
        with open(target, "w") as f:
            f.write(header + _STUB_SOURCE)
        os.chmod(target, 0o755)

    def _save(self):
        tmp = self.rules_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self._rules, f)
        os.rename(tmp, self.rules_path)

    def exit_code(self, code, service="*", command="*", delay=0.0, output="", term_exit=None, child=0.0):
        """From now on a call whose command word and service match (shell
        patterns) exits with `code`, after writing `output` to its standard
        output and waiting `delay` seconds.  The rule set last wins.
        `term_exit`: a SIGTERM ends the call with that code (a trap) rather
        than by the signal; `child`: the call leaves a process of its group
        behind for that many seconds."""
        rule = {"service": service, "command": command, "exit": int(code), "delay": float(delay),
                "output": output}
        if term_exit is not None:
            rule["term_exit"] = int(term_exit)
        if child:
            rule["child"] = float(child)
        self._rules["rules"].insert(0, rule)
        self._save()

    def runs(self, argv, service="*", command="*"):
        """A call whose command word and service match (and that no rule
        of exit_code matches) runs `argv` (in the host) and exits with its
        status; clear_rules leaves these."""
        self._rules.setdefault("runs", []).append({"service": service, "command": command, "argv": list(argv)})
        self._save()

    def clear_rules(self):
        """Every call exits 0 again."""
        self._rules["rules"] = []
        self._save()

    def record_outcomes(self, path):
        """Each call also writes its begin and end (exit, and whether its
        step was carried out) to `path`, a file the hosts see at that path
        (the owner record of harness.owners); None turns it off."""
        self._rules["outcomes"] = path
        self._save()

    def record_env(self, *patterns):
        """Names (shell patterns) of the environment variables to record;
        the default is QZM_*."""
        self._rules["env"] = list(patterns)
        self._save()

    def exec_after(self, program):
        """After recording, replace the stub by `program` (an in-host path)
        with the same arguments; None turns it off.  This is how a restart
        helper brings the daemon back."""
        self._rules["exec"] = program
        self._save()

    def calls(self):
        """Every call so far, oldest first: dicts with argv (without the
        program name), env, pid (in-host) and time."""
        try:
            with open(self.records_path) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def wait_calls(self, count=1, timeout=10.0, match=None):
        """Waits until at least `count` calls (those for which match(call) is
        true, when given) were recorded; returns them."""
        def enough():
            found = [c for c in self.calls() if match is None or match(c)]
            return found if len(found) >= count else None
        return wait_for(enough, timeout,
                        what="%d call(s) of %s on %s" % (count, self.program, self.host.name))

    def clear(self):
        try:
            os.unlink(self.records_path)
        except FileNotFoundError:
            pass
