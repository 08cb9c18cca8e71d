"""Fixtures for the vnqli tests: a fake REST API on the loopback interface
and a private home directory.

vnqli finds its home directory in the account database, not in $HOME, so
each run happens in a mount namespace of its own where the test's folder is
bound over the home directory of the account it runs as (root, or the
caller mapped to root in a user namespace of its own).
"""

import json
import os
import pwd
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_rest import FakeRest, Pki  # noqa: E402

BUILD_DIR = os.environ.get("QZM_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "build"))
VNQLI = os.path.join(BUILD_DIR, "bin", "vnqli")
COOKIE = ("sid", "abc123")
# How the fake API's default answer prints.
PRINTED_DEFAULT = ('{\n  "timeout": 0,\n  "errorMsg": null,\n  "execTime": 0.5,\n'
                   '  "error": false,\n  "output": "ok"\n}\n')


def private_home_prefix(home):
    prefix = ["unshare", "--mount", "--propagation", "private"]
    if os.getuid() != 0:
        prefix += ["--user", "--map-root-user"]
    inner_home = pwd.getpwuid(0).pw_dir
    return prefix + ["/bin/sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"',
                     "sh", str(home), inner_home]


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k.lower() != "proxy"}
    env["LC_ALL"] = "C"
    env.update(extra or {})
    return env


_namespaces_checked = []


def require_namespaces(home):
    if not _namespaces_checked:
        r = subprocess.run(private_home_prefix(home) + ["true"], capture_output=True)
        _namespaces_checked.append(r.returncode == 0)
    if not _namespaces_checked[0]:
        pytest.skip("cannot bind a private home directory here (mount namespaces refused)")


class Runner:
    def __init__(self, home):
        self.home = home

    def argv(self, args):
        return private_home_prefix(self.home) + [VNQLI] + list(args)

    def __call__(self, *args, input=None, env=None, timeout=120):
        data = input.encode() if isinstance(input, str) else input
        r = subprocess.run(self.argv(args), input=data if data is not None else b"",
                           capture_output=True, env=clean_env(env), timeout=timeout)
        r.out = r.stdout.decode("utf-8", "surrogateescape")
        r.err = r.stderr.decode("utf-8", "surrogateescape")
        return r

    def file(self, name):
        return os.path.join(self.home, name)


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    require_namespaces(folder)
    return folder


@pytest.fixture
def rest():
    server = FakeRest()
    yield server
    server.close()


@pytest.fixture
def vnqli(home):
    """Runs vnqli with the private home; no session stored."""
    return Runner(home)


@pytest.fixture
def session(home, rest, vnqli):
    """vnqli logged in to the fake server: base URL and cookie stored."""
    (home / ".vnqliurl").write_text(rest.url)
    (home / ".vnqlicookie").write_text("%s####%s" % COOKIE)
    return vnqli


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return Pki(str(tmp_path_factory.mktemp("pki")))


def ordered(text):
    return json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs))


def resolve(vnqli, argv):
    """The defined command path an argv (with aliases) reaches, read from the
    help's NAME line."""
    words = []
    for w in argv:
        if w.startswith("-"):
            break
        words.append(w)
    r = vnqli(*words, "--help")
    first = r.out.splitlines()[1].split(" - ")[0].split()
    return first[1:]
