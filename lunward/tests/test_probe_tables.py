"""Tables against Python's own implementations and processes: base64
secrets, SHA-1 fed in pieces, the failover lock held by another process,
the meta-data block as JSON and the test-harness verdicts."""

import base64
import fcntl
import hashlib
import json
import os
import re
import tempfile

import pytest

from probe import probe


@pytest.mark.parametrize("secret", [b"s", b"secret12", b"x" * 100, bytes(range(1, 256)), b"\xff" * 300])
def test_base64_secret_against_python(secret):
    r = probe("base64", base64.b64encode(secret).decode())
    assert r.returncode == 0
    assert r.stdout == secret


@pytest.mark.parametrize("size", [0, 1, 55, 56, 63, 64, 65, 127, 128, 1000, 100000])
def test_sha1_in_pieces_against_hashlib(size):
    data = os.urandom(size)
    r = probe("sha1", input=data)
    assert r.stdout.decode().strip() == hashlib.sha1(data).hexdigest()


def test_failover_lock_seen_from_another_process():
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, LUNWARD_TEST_ROOT=root)
        assert probe("lock", "tank", env=env).stdout.decode().strip() == "-1"   # no run folder
        run = os.path.join(root, "opt/VNQ/QZM-5/run")
        os.makedirs(run)
        assert probe("lock", "tank", env=env).stdout.decode().strip() == "F_UNLCK"
        path = os.path.join(run, "lunward-tank.lck")
        assert os.path.getsize(path) == 0
        with open(path, "r+") as holder:
            fcntl.lockf(holder, fcntl.LOCK_EX)
            assert probe("lock", "tank", env=env).stdout.decode().strip() == "F_WRLCK"
            fcntl.lockf(holder, fcntl.LOCK_UN)
            fcntl.lockf(holder, fcntl.LOCK_SH)
            assert probe("lock", "tank", env=env).stdout.decode().strip() == "F_RDLCK"
        assert probe("lock", "tank", env=env).stdout.decode().strip() == "F_UNLCK"


def test_meta_data_block():
    r = probe("meta-data", "json")
    block = json.loads(r.stdout)["MetaData"]
    assert list(block) == ["Vendor", "Support", "JSONVersion", "Provider", "ProviderLong", "ProviderVersion",
                           "ProviderVCSID", "ProviderBuildDate", "ProviderBuildShortDate"]
    assert block["ProviderVersion"] == "3.0.0"
    assert re.fullmatch(r"[0-9a-f]{40}", block["ProviderVCSID"])
    assert re.fullmatch(r"\w+day \d\d \w+ \d{4} \d\d:\d\d:\d\d UTC", block["ProviderBuildDate"])
    assert '    "MetaData": {\n        "Vendor":                 "' in r.stdout.decode()
    text = probe("meta-data").stdout.decode()
    assert text.splitlines()[5] == 'ProviderVersion:        "3.0.0"'


def test_harness_verdicts():
    r = probe("test-harness")
    if r.returncode == 2:
        pytest.skip("test commands not built (no STMF stand-in)")
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert out.count("\033[32mOK") == 24
    assert "ERR" not in out
    assert out.endswith("\nOverall test result: \033[32mSUCCESS!\033[0m\n")
