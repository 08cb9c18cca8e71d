"""Fixtures for system tests on test hosts (see tests/harness).

    def test_something(cluster):            # two hosts, node1 and node2
        ...
    @pytest.mark.nodes(3)
    def test_three(cluster): ...

When a test fails, the hosts' folders are kept under pytest's temporary
folder and the tail of every captured output, log and stub record is printed
with the failure.  With QZM_JUDGE_OWNERS=1 in the environment, a test that
passed is judged by its cluster's owner record too (harness.owners): a
service with two owners is then an error of the test.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import Cluster  # noqa: E402
from harness.owners import judge  # noqa: E402

SYSTEM_DIR = os.path.dirname(os.path.abspath(__file__))


def pytest_configure(config):
    config.addinivalue_line("markers", "system: runs on test hosts (needs root)")
    config.addinivalue_line("markers", "nodes(n): hosts in the cluster fixture (1-8, default 2)")


def pytest_collection_modifyitems(items):
    for item in items:
        if str(item.fspath).startswith(SYSTEM_DIR + os.sep):
            item.add_marker(pytest.mark.system)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def cluster(request, tmp_path_factory):
    marker = request.node.get_closest_marker("nodes")
    hosts = Cluster(marker.args[0] if marker else 2).start()
    verdict = None
    try:
        yield hosts
        if os.environ.get("QZM_JUDGE_OWNERS") == "1":
            verdict = judge(hosts.owners.records())
    finally:
        failed = any(getattr(request.node, "report_" + when, None) is not None
                     and getattr(request.node, "report_" + when).failed
                     for when in ("setup", "call"))
        try:
            if failed:
                kept = tmp_path_factory.mktemp("hosts")
                print("\n=== test hosts of %s (folders kept in %s)\n%s"
                      % (request.node.nodeid, kept, hosts.collect_logs(str(kept))))
        finally:
            hosts.teardown()
    if verdict is not None and not verdict.ok:
        pytest.fail("owner record of %s:\n%s\n%s" % (request.node.nodeid, verdict.timeline(), verdict.text()))
