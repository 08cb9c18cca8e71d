"""The mutants of the randomized test: each patch in this folder takes one
mend out of the daemon (its first paragraph says which).  build() applies
one to a copy of the source tree and builds that copy with ccache into a
build folder of its own, kept between runs (keyed by the tree's commit and
the patch), so that the seeds can run against it (QZM_BUILD_DIR); the share
of seeds that fail against a mutant is the test's power to find that
fault.  The patches are made against the tree they sit in: a merge that
changes the lines they touch needs them made again."""

import hashlib
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
ROOT = os.environ.get("QZM_MUTANT_DIR", "/var/tmp/qzm-mutants")
# What the copy leaves out: builds and the repository's own files.
SKIP = {"build", ".git", ".pytest_cache", "__pycache__"}


def path(name):
    return os.path.join(HERE, name + ".patch")


def listing():
    """(name, what it takes out) of every mutant."""
    out = []
    for entry in sorted(os.listdir(HERE)):
        if entry.endswith(".patch"):
            with open(os.path.join(HERE, entry)) as f:
                out.append((entry[:-len(".patch")], f.read().split("\n\n", 1)[0].replace("\n", " ")))
    return out


def _run(argv, cwd, say):
    # Paths under the mutant's folder (its tree, its build) hash as
    # relative ones, so that every mutant's build shares ccache's objects
    # with the others'.
    env = dict(os.environ, CCACHE_BASEDIR=os.path.dirname(cwd), CCACHE_NOHASHDIR="1")
    r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit("mutant: %s failed (status %d):\n%s" % (" ".join(argv), r.returncode,
                                                                  (r.stdout + r.stderr)[-3000:]))
    return r.stdout


def build(name, say=print):
    """The build folder of the mutant `name`, made if need be."""
    patch = path(name)
    if not os.path.exists(patch):
        raise SystemExit("mutant: no %s (mutants: %s)" % (patch, ", ".join(n for n, _ in listing())))
    with open(patch, "rb") as f:
        text = f.read()
    # What is built: the tree less its tests (which run from this tree),
    # as committed and as changed since.
    outside_tests = [".", ":(exclude)tests"]
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=SOURCE, capture_output=True, text=True).stdout.strip()
    built = subprocess.run(["git", "ls-tree", "-r", "HEAD", "--"] + outside_tests, cwd=SOURCE, capture_output=True,
                           text=True).stdout + subprocess.run(["git", "diff", "HEAD", "--"] + outside_tests,
                                                              cwd=SOURCE, capture_output=True, text=True).stdout
    key = hashlib.sha256(text + built.encode()).hexdigest()[:12]
    folder = os.path.join(ROOT, "%s-%s" % (name, key))
    tree, out = os.path.join(folder, "src"), os.path.join(folder, "build")
    done = os.path.join(folder, "built")
    if os.path.exists(done):
        return out
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    say("mutant %s: copying the tree into %s" % (name, tree))
    shutil.copytree(SOURCE, tree, symlinks=True, ignore=lambda d, names: [n for n in names if n in SKIP])
    _run(["patch", "-p1", "--forward", "--batch", "-i", patch], tree, say)
    say("mutant %s: building (ccache) into %s" % (name, out))
    _run(["cmake", "-S", tree, "-B", out, "-G", "Ninja", "-DCMAKE_C_COMPILER_LAUNCHER=ccache",
          "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"], tree, say)
    _run(["cmake", "--build", out, "-j", "6"], tree, say)
    # The objects are in ccache already, and a mutant's runs need neither
    # them, the static libraries nor the unit tests: a dozen builds with
    # them fill a disc.
    for d, _, names in os.walk(out):
        for n in names:
            if n.endswith((".o", ".a")) or (n.endswith("_test") and os.path.basename(d) == "tests"):
                os.unlink(os.path.join(d, n))
    with open(done, "w") as f:
        f.write(head + "\n")
    return out
