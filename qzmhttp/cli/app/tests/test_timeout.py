"""A server that accepts a request and never answers: a GET ends after its
30 s time-out. Alone in its file, so the wait overlaps the other suites."""

import time


def test_get_to_a_silent_server_ends_after_30_seconds(session, rest):
    rest.silent = True
    start = time.monotonic()
    r = session("cluster", "info", timeout=120)
    elapsed = time.monotonic() - start
    assert r.returncode == 1 and r.out == ""
    assert "GET %scluster: " % rest.url in r.err and "timed out" in r.err
    assert len(rest.requests) == 1
    # The lower bound carries the check; the upper one leaves room for a
    # loaded machine.
    assert 29.5 <= elapsed < 60
