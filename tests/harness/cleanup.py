"""What a run leaves if it is killed, and its removal by the next run.

Every run keeps in its folder the owner (pid and start time of the harness
process) and every long-lived process it started.  The hosts and the switch
die with the harness by themselves (parent-death signals); this module ends
whatever still lives and removes the folders of runs whose owner is gone.
"""

import json
import os
import shutil
import signal
import time

from . import procs


def owner_record():
    pid = os.getpid()
    return {"pid": pid, "start": procs.start_time(pid)}


def _alive(record):
    return procs.start_time(record["pid"]) == record["start"]


def note_process(run_dir, pid):
    """Records a process of the run so that a later run can end it."""
    with open(os.path.join(run_dir, "processes.jsonl"), "a") as f:
        f.write(json.dumps({"pid": pid, "start": procs.start_time(pid)}) + "\n")


def end_processes(run_dir):
    """SIGKILLs every recorded process of the run that is still the same
    process; returns their pids."""
    ended = []
    try:
        with open(os.path.join(run_dir, "processes.jsonl")) as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return ended
    for record in records:
        fd = procs.pidfd(record["pid"])
        if fd is None:
            continue
        try:
            # Checked after the descriptor is open: it then names the process
            # whose start time was read, not a later one with the same pid.
            if record["start"] is not None and _alive(record):
                procs.signal_pidfd(fd, signal.SIGKILL)
                ended.append(record["pid"])
        finally:
            os.close(fd)
    return ended


def _gone_is_fine(function, path, exc_info):
    # A remover of an older harness may still be deleting inside the folder.
    if not issubclass(exc_info[0], FileNotFoundError):
        raise exc_info[1]


def _young(path):
    try:
        return time.time() - os.lstat(path).st_mtime < 60
    except FileNotFoundError:
        return True


def remove_run(root, run_dir):
    """Removes a run's folder: first renamed to a hidden name of this
    process, so that no other run mistakes the half-removed folder for a
    stale one, nor removes it at the same time.  False when another run got
    it first."""
    claimed = os.path.join(root, ".removing-%d-%s" % (os.getpid(),
                                                      os.path.basename(run_dir).lstrip(".")))
    try:
        os.rename(run_dir, claimed)
    except FileNotFoundError:
        return False
    end_processes(claimed)
    shutil.rmtree(claimed, onerror=_gone_is_fine)
    return True


def remove_stale_runs(root):
    """Removes the folders (and ends the processes) of earlier runs under
    `root` whose harness process is dead.  Returns the folders removed."""
    removed = []
    if not os.path.isdir(root):
        return removed
    for entry in sorted(os.listdir(root)):
        run_dir = os.path.join(root, entry)
        if entry.startswith(".") and _young(run_dir):
            continue            # a run being built or being removed
        try:
            with open(os.path.join(run_dir, "owner.json")) as f:
                owner = json.load(f)
        except (FileNotFoundError, NotADirectoryError, json.JSONDecodeError):
            owner = None
        if owner is not None and _alive(owner):
            continue
        if owner is None and _young(run_dir):
            # A run still writing its owner record, or one being removed
            # by its owner right now.
            continue
        if remove_run(root, run_dir):
            removed.append(run_dir)
    return removed
