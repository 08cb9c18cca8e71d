"""The randomized cluster test, outside CI (scripts/cts is its door).

    scripts/cts -n 20 -j 3              20 seeds from a random first one, 3 at a time
    scripts/cts -t 30m -j 4 --first 500 seeds 500, 501, ... for half an hour
    scripts/cts --replay 517            the road of seed 517 again, all of it
    scripts/cts --replay 517 --prefix 6 its first 6 actions only
    scripts/cts --shrink 517 -j 4       run seed 517 and shrink it if it fails
    scripts/cts --show 517              print the road, run nothing
    scripts/cts --judge FILE            judge a kept owner record
    scripts/cts --written NAME          run a written road (written.py; "all": every one, "ci": CI's)
    scripts/cts --mutant NAME -n 40     the seeds against a build with one mend taken out
                                        (mutants/NAME.patch; --mutant list: the list)
    scripts/cts --pool -n 20 -j 4       the seeds' pool failover roads (pool_roads.py); with
                                        --replay, --show, --shrink as well

Each road runs on test hosts of its own (driver.py, as a process of its
own, so that parallel roads share nothing).  A failing seed is cut down to
the shortest prefix of its actions that still fails with a fault of the same
kind on the same service; as timing can change the outcome, that is the
shortest prefix seen failing.  Every failing seed is printed with that
prefix, its actions and its verdict, and the command exits 1.
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import pool_roads  # noqa: E402
import roads  # noqa: E402
import written  # noqa: E402

DRIVER = os.path.join(HERE, "driver.py")
PYTHON = "/usr/bin/python3"
# The class of the seeds' roads: roads.py's, or with --pool pool_roads.py's.
CLASS = {"generate": roads.generate, "argv": []}


def duration(text):
    m = re.fullmatch(r"(\d+)([smh]?)", text)
    if not m:
        raise argparse.ArgumentTypeError("a duration is a number with s, m or h: %r" % text)
    return int(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def run_one(seed, prefix=None, keep=None, road=None):
    """One road in a process of its own: a seed's, or `road` (a dict as
    roads.load reads); its result (driver.Driver.run)."""
    with tempfile.NamedTemporaryFile(prefix="cts-%s-" % seed, suffix=".json", delete=False) as f:
        out = f.name
    argv = [PYTHON, DRIVER, "--json", out, "--quiet"]
    if road is not None:
        with tempfile.NamedTemporaryFile("w", prefix="cts-road-", suffix=".json", delete=False) as f:
            json.dump(road, f)
            argv += ["--road", f.name]
    else:
        argv += [str(seed)] + CLASS["argv"]
    if prefix is not None:
        argv += ["--prefix", str(prefix)]
    if keep:
        argv += ["--keep", keep]
    try:
        process = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        try:
            with open(out) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"seed": seed, "prefix": prefix, "ok": False, "errors": [
                "the road's process ended with status %d: %s" % (process.returncode, process.stderr[-2000:])],
                "verdict": {"faults": []}, "wall": 0}
    finally:
        os.unlink(out)
        if road is not None:
            os.unlink(argv[argv.index("--road") + 1])


def signature(result):
    """What a failure is, for matching a shorter prefix against it."""
    return {(f["kind"], f["service"]) for f in result.get("verdict", {}).get("faults", [])}


def fails_alike(result, original):
    return bool(signature(result) & signature(original))


class Pool:
    """At most `size` roads at once."""

    def __init__(self, size):
        self.slots = threading.Semaphore(size)
        self.lock = threading.Lock()

    def map(self, calls):
        results = [None] * len(calls)

        def one(i, call):
            try:
                results[i] = call()
            finally:
                self.slots.release()
        threads = []
        for i, call in enumerate(calls):
            self.slots.acquire()
            t = threading.Thread(target=one, args=(i, call))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        return results


def began_after(result):
    """How many of the run's actions had started when its first fault
    began: the later ones cannot have caused it."""
    faults = result.get("verdict", {}).get("faults", [])
    if not faults or not result.get("times"):
        return result["prefix"]
    first = min(f["start"] for f in faults)
    return sum(1 for t in result["times"] if t < first)


def shrink(seed, failed, pool, width, keep, say):
    """The shortest prefix seen failing alike: bisection with `width` probes
    at a time, the first round including the prefix that ends where the
    fault began."""
    low, high, best = 0, failed["prefix"], failed
    bound = began_after(failed)
    while high - low > 1:
        points = {low + (high - low) * (k + 1) // (width + 1) for k in range(width)}
        if low < bound < high:
            points = set(sorted(points)[:width - 1]) | {bound}
        points = sorted(points - {low, high})
        if not points:
            points = [low + 1]
        results = pool.map([lambda p=p: run_one(seed, p, keep) for p in points])
        say("  seed %d: prefixes %s: %s" % (seed, points, ["fails" if fails_alike(r, failed) else "passes"
                                                           for r in results]))
        failing = [(p, r) for p, r in zip(points, results) if fails_alike(r, failed)]
        if failing:
            high, best = failing[0]
            low = max([low] + [p for p, r in zip(points, results) if p < high and not fails_alike(r, failed)])
        else:
            low = points[-1]
    return best


def report(result, say, shrunk=True):
    road = CLASS["generate"](result["seed"])
    if shrunk:
        say("FAIL seed %d: shortest failing prefix %d of %d actions (%s)" % (
            result["seed"], result["prefix"], len(road.actions), road.header()))
    else:
        say("FAIL seed %d (not shrunk: its first fault began after action %d of %d; %s)" % (
            result["seed"], began_after(result), len(road.actions), road.header()))
    for line in road.lines(result["prefix"]):
        say("    " + line)
    for line in result.get("text", "").splitlines():
        say("    " + line)
    for e in result.get("errors", []):
        say("    error: " + e)
    if result.get("kept"):
        say("    kept: %s" % result["kept"])
    say("    replay: scripts/cts%s --replay %d --prefix %d" % (
        " --pool" if CLASS["argv"] else "", result["seed"], result["prefix"]))


def main():
    parser = argparse.ArgumentParser(description="Randomized cluster test: seeded roads of operator steps and "
                                     "faults on test hosts, each judged by the owner record.")
    parser.add_argument("-n", type=int, help="run this many seeds")
    parser.add_argument("-t", type=duration, help="start new seeds for this long (e.g. 45m)")
    parser.add_argument("-j", type=int, default=3, help="roads at a time (default 3)")
    parser.add_argument("--first", type=int, help="the first seed (default: drawn, and printed)")
    parser.add_argument("--replay", type=int, metavar="SEED", help="run the road of one seed, and print it")
    parser.add_argument("--prefix", type=int, help="with --replay: only its first K actions")
    parser.add_argument("--show", type=int, metavar="SEED", help="print a seed's road and run nothing")
    parser.add_argument("--judge", metavar="FILE", help="judge an owner record (owners.jsonl)")
    parser.add_argument("--no-shrink", action="store_true", help="report failing seeds as they are")
    parser.add_argument("--shrink", type=int, metavar="SEED", help="run one seed and, when it fails, shrink it")
    parser.add_argument("--keep", metavar="DIR", help="keep every run's owner record here (records/), and the host "
                        "folders of failing runs")
    parser.add_argument("--written", metavar="NAME", help="run a written road (all: every one; ci: those CI runs; "
                        "-j at a time)")
    parser.add_argument("--mutant", metavar="NAME", help="build the tree with one mend taken out (a patch in "
                        "tests/cts/mutants/) and run the seeds against it; list: the mutants")
    parser.add_argument("--pool", action="store_true", help="the seeds' roads are pool failover roads with the "
                        "target sync on (pool_roads.py)")
    args = parser.parse_args()
    if args.pool:
        CLASS.update(generate=pool_roads.generate, argv=["--pool"])

    def say(text):
        print(text, flush=True)

    if args.mutant:
        import mutants
        if args.mutant == "list":
            for name, what in mutants.listing():
                say("%-28s %s" % (name, what))
            return 0
        os.environ["QZM_BUILD_DIR"] = mutants.build(args.mutant, say)
        say("mutant %s: build %s" % (args.mutant, os.environ["QZM_BUILD_DIR"]))
        if args.n is None and args.t is None and args.written is None:
            args.n = 20
    if args.written:
        names = {"all": sorted(written.ROADS),
                 "ci": sorted(set(written.ROADS) - set(written.EXPECTED_TO_FAIL_UNTIL_MENDED)
                              - set(written.OUTSIDE_CI))}.get(
                     args.written, [args.written])
        unknown = [n for n in names if n not in written.ROADS]
        if unknown:
            say("no written road %r; there are: %s" % (unknown[0], ", ".join(sorted(written.ROADS))))
            return 2
        results = Pool(args.j).map([lambda n=n: run_one("road", road=dict(written.ROADS[n], name=n), keep=args.keep)
                                    for n in names])
        failed = 0
        for name, r in zip(names, results):
            failed += not r.get("ok")
            say("%s: %s%s (%.0f s)" % (name, "ok" if r.get("ok") else "FAIL",
                                       " (expected until mended)" if name in written.EXPECTED_TO_FAIL_UNTIL_MENDED
                                       else "", r.get("wall", 0)))
            if not r.get("ok"):
                for line in (r.get("text", "").splitlines() + ["error: " + e for e in r.get("errors", [])]):
                    say("    " + line)
                if r.get("kept"):
                    say("    kept: %s" % r["kept"])
            say("    replay: scripts/cts --written '%s'" % name)
        return 1 if failed else 0
    if args.show is not None:
        road = CLASS["generate"](args.show)
        say(road.header())
        say("\n".join(road.lines()))
        return 0
    if args.judge:
        from harness.owners import judge, read
        verdict = judge(read(args.judge))
        say(verdict.timeline())
        say(verdict.text())
        return 0 if verdict.ok else 1
    if args.replay is not None:
        argv = [PYTHON, DRIVER, str(args.replay)] + CLASS["argv"]
        if args.prefix is not None:
            argv += ["--prefix", str(args.prefix)]
        if args.keep:
            argv += ["--keep", args.keep]
        return subprocess.call(argv)

    if args.shrink is not None:
        result = run_one(args.shrink, keep=args.keep)
        if result.get("ok"):
            say("seed %d: ok" % args.shrink)
            return 0
        if signature(result):
            result = shrink(args.shrink, result, Pool(args.j), args.j, args.keep, say)
        report(result, say)
        return 1

    first = args.first if args.first is not None else random.randrange(1, 1 << 31)
    count = args.n if args.n is not None else (None if args.t else 10)
    deadline = time.monotonic() + args.t if args.t else None
    say("seeds from %d%s, %d at a time" % (first, "" if count is None else " (%d of them)" % count, args.j))
    started = time.monotonic()
    pool_slots = threading.Semaphore(args.j)
    results, lock, threads = [], threading.Lock(), []
    seed = first

    def one(seed):
        try:
            result = run_one(seed, keep=args.keep)
            with lock:
                results.append(result)
                faults = signature(result)
                say("seed %d: %s (%d actions, %.0f s)" % (
                    seed, "ok" if result.get("ok") else "FAIL " + ", ".join(
                        sorted("%s %s" % f for f in faults) or result.get("errors", ["?"])[:1]),
                    result.get("prefix") or 0, result.get("wall", 0)))
        finally:
            pool_slots.release()

    while (count is None or seed < first + count) and (deadline is None or time.monotonic() < deadline):
        pool_slots.acquire()
        if deadline is not None and time.monotonic() >= deadline:
            pool_slots.release()
            break
        t = threading.Thread(target=one, args=(seed,))
        t.start()
        threads.append(t)
        seed += 1
    for t in threads:
        t.join()

    failed = sorted((r for r in results if not r.get("ok")), key=lambda r: r["seed"])
    pool = Pool(args.j)
    shortest = []
    for result in failed:
        if args.no_shrink or not signature(result):
            shortest.append((result, False))
        else:
            say("shrinking seed %d (%d actions)" % (result["seed"], result["prefix"]))
            shortest.append((shrink(result["seed"], result, pool, args.j, args.keep, say), True))
    for result, shrunk in shortest:
        report(result, say, shrunk)
    say("%d runs (seeds %d to %d), %d failing, %.0f s" % (len(results), first, seed - 1, len(failed),
                                                        time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
