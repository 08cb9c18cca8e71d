"""The README's operator's road, as written: every command block of that
section runs, in order, on the test host its first line names ("every
node", "node1", ...), each until it succeeds, for at most a minute (a block
that checks something waits for it that way). A block that copies the file
to the other nodes is carried out by copying it, as scp would."""

import os
import re
import shlex
import time

import pytest

from harness import INSTALL_ROOT, wait_for

SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
HEADING = "## The operator's road"
PATH = INSTALL_ROOT + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"
LIMIT = 60


def road_blocks():
    """(where, script) of each indented block of the section, in order."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    start = text.index(HEADING)
    end = text.find("\n## ", start + len(HEADING))
    blocks, lines = [], None
    for line in text[start:end if end >= 0 else len(text)].split("\n") + [""]:
        if line.startswith("    "):
            lines = (lines or []) + [line[4:]]
        elif lines:
            blocks.append(lines)
            lines = None
    road = []
    for block in blocks:
        assert block[0].startswith("# "), "a block names its node first: %r" % block[0]
        road.append((block[0][2:], "\n".join(block[1:]) + "\n"))
    return road


def hosts_of(cluster, where):
    if where.startswith("every node"):
        return list(cluster)
    return [cluster[re.match(r"node\d+", where).group(0)]]


def copy_as_scp(cluster, source, script):
    """The block's scp lines, carried out by copying the file."""
    for line in script.splitlines():
        words = shlex.split(line)
        assert words[0] == "scp" and len(words) == 3, line
        host, path = words[2].split(":", 1)
        cluster[host].write(path, source.read(words[1]))


def run_until_it_succeeds(host, where, script):
    deadline = time.monotonic() + LIMIT
    while True:
        r = host.run(["/bin/bash", "-euo", "pipefail", "-c", script], check=False, timeout=LIMIT,
                     env={"PATH": PATH})
        if r.returncode == 0:
            return
        if time.monotonic() > deadline:
            pytest.fail("README block for %s failed on %s (exit %d):\n%s\n--- stdout\n%s--- stderr\n%s"
                        % (where, host.name, r.returncode, script, r.stdout, r.stderr))
        time.sleep(1)  # the pace of the retries; the block itself is the check


def instances_in(status):
    """{(service, node): "state mode"} of every instance line of `qzmcli
    status`."""
    found, service = {}, None
    for line in status.splitlines():
        header = re.match(r" \[\s*\d+\] (\S+) - ", line)
        if header:
            service = header.group(1)
            continue
        instance = re.match(r" {6}(\S+) : (\S+) (\S+) \S+$", line)
        if instance and service:
            found[(service, instance.group(1))] = "%s %s" % (instance.group(2), instance.group(3))
    return found


def test_the_road_runs_as_written(cluster):
    road = road_blocks()
    assert len(road) > 10
    for where, script in road:
        hosts = hosts_of(cluster, where)
        if "copied to every other node" in where:
            copy_as_scp(cluster, hosts[0], script)
            continue
        for host in hosts:
            run_until_it_succeeds(host, where, script)
    node1, node2 = cluster["node1"], cluster["node2"]
    # The file the nodes run is the same, and the new service came up
    # stopped and in manual mode where it may run.
    assert node1.read(INSTALL_ROOT + "/etc/config") == node2.read(INSTALL_ROOT + "/etc/config")
    status = node2.run([INSTALL_ROOT + "/bin/qzmcli", "status"], check=False, env={"PATH": PATH})
    db = status.stdout[status.stdout.find('] db - "data base"'):]
    assert db.startswith('] db - "data base"\n      node2 : stopped manual unblocked\n'), \
        status.stdout + status.stderr
    # As the README says of the change procedure: every service came back
    # stopped and manual on every node, where none can start it. (A service
    # left automatic would be stopped only until its heir's countdown ends.)
    expected = {("web", "node1"): "stopped manual", ("web", "node2"): "stopped manual",
                ("db", "node2"): "stopped manual"}

    def every_instance():
        found = instances_in(node2.run([INSTALL_ROOT + "/bin/qzmcli", "status"], check=False,
                                       env={"PATH": PATH}).stdout)
        return found if set(found) >= set(expected) else None
    seen = wait_for(every_instance, LIMIT, interval=0.5, what="every instance in the status")
    assert seen == expected, seen
    # The scripts ran through the operator's bin/qzmexec, whose output the
    # daemon kept in the script's log.
    assert "qzmexec start web" in node2.read(INSTALL_ROOT + "/log/node2.web.start.log")
