"""qzmcli with a running service on real daemons: where it runs (locate,
vname, list, status), and move and quickmove to the other node, sticky (-S)
and plain. The command returns at once, also to a caller that reads its
output through pipes; the move goes on in the background until the service
runs on the target."""

import os
import re
import sys
import time

from harness import INSTALL_ROOT, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import PASSWORD, USER, address, config_text, install, raw_records, start_daemon, wait_all_up  # noqa: E402

CLI = INSTALL_ROOT + "/bin/qzmcli"
AUTH = ["-u", USER, "-p", PASSWORD]
NOTE = ("NB. This command may leave some servers in manual mode.\n"
        "    You must manually switch them back to automatic mode\n"
        "    after the service has moved as required.\n")
SERVICES = [("web", "10.195.0.100", "web front", ["node1", "node2"])]


def cli(host, *args):
    r = host.run([CLI] + list(args), timeout=60, check=False)
    return r.returncode, r.stdout, r.stderr


def where(host):
    return cli(host, "locate", "web")[1]


def instance(host, n):
    """(state, mode) of web on node n, as that node reports it."""
    line = raw_records(host, address(n), "I")["I"][0]
    return int(line[2]), int(line[3])


def test_move_and_quickmove_of_a_running_service(cluster):
    install(cluster, config_text(nodes=2, services=SERVICES))
    node1, node2 = cluster["node1"], cluster["node2"]
    # web automatic on node1 (so it starts there), manual on node2; both stopped.
    node1.write(INSTALL_ROOT + "/etc/state.node1/web", "1 1 1\n")
    node2.write(INSTALL_ROOT + "/etc/state.node2/web", "0 1 1\n")
    for host in cluster:
        start_daemon(host)
    wait_all_up(cluster)
    wait_for(lambda: where(node1) == "node1\n", 60, what="web running on node1")

    assert cli(node1, "-n", "locate", "web") == (0, "10.195.0.1\n", "")
    assert cli(node2, "-s", "web", "locate") == (0, "node1\n", "")
    assert cli(node1, "vname") == (0, "10.195.0.100\n", "")
    assert cli(node1, "-F", "10.195.0.100", "vname") == (0, "running\n", "")
    assert cli(node2, "-F", "10.195.0.100", "vname") == (0, "stopped\n", "")
    assert cli(node2, "vname") == (0, "", "")
    assert cli(node1, "list") == (0, "web : node1\n\n", "")
    assert cli(node1, "list", "node2") == (0, "web : not running\n\n", "")
    rc, out, error = cli(node1, "status")
    assert rc == 0 and "      node1 : running automatic unblocked\n" in out and \
        "   1 service instances stopped\n   1 service instances running\n" in out, out

    # Already where it is asked to go: refused before anything moves.
    rc, out, error = cli(node1, *AUTH, "move", "web", "node1")
    assert rc != 0 and NOTE not in out, (rc, out, error)
    assert where(node1) == "node1\n"

    # Sticky move: node1 ends stopped in node2's former mode (manual), node2
    # running in node1's (automatic). cli() reads the output through pipes:
    # it has it once the command returned, while the move still goes on.
    rc, out, error = cli(node1, *AUTH, "-S", "move", "web", "node2")
    returned = time.monotonic()
    assert (rc, error) == (0, "") and out.endswith(NOTE + "\n"), (out, error)
    wait_for(lambda: not node1.find("qzmcli"), 60, what="the move's background process done")
    assert time.monotonic() - returned > 2, "the command returned only with the move done"
    wait_for(lambda: where(node1) == "node2\n", 60, what="web running on node2")
    wait_for(lambda: instance(node1, 1) == (1, 0) and instance(node1, 2) == (3, 1), 30,
             what="modes exchanged")
    starts = [c["argv"][:2] for c in node2.stub("qzmexec").calls()]
    assert ["start", "web"] in starts, starts

    # Quick move back, from node2's command line, naming the source with -h.
    rc, out, error = cli(node2, *AUTH, "-h", "node2", "quickmove", "node1", "web", "node1")
    assert (rc, error) == (0, ""), (out, error)
    assert out.endswith(NOTE + "\n"), out
    wait_for(lambda: where(node2) == "node1\n", 60, what="web running on node1 again")
    assert instance(node1, 2)[0] == 1
