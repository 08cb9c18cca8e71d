"""Test hosts that serve the target sync program, as every node of a cluster
does: the first `members` hosts of a cluster each run rpcbind, the cluster
monitor (whose node list tells the server who may call) and lunward_rpc;
every host gets the library's test tool, lunward_probe, in its bin/."""

import contextlib
import os
import shutil
import sys

from harness import INSTALL_ROOT, Cluster, wait_for
from harness.rpcbind import registered, start_rpcbind

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import address, config_text, install, start_daemon, wait_all_up  # noqa: E402,F401

PROGRAM = 0x30000050
SERVER = INSTALL_ROOT + "/bin/lunward_rpc"
PROBE = INSTALL_ROOT + "/bin/lunward_probe"


def start_server(host):
    """Starts lunward_rpc in the host and waits for its registration."""
    process = host.start([SERVER], name="lunward_rpc")
    wait_for(lambda: registered(host, PROGRAM, "tcp"), 20, what="lunward_rpc on %s" % host.name)
    return process


def start_sync_hosts(cluster, members):
    """The cluster configuration lists node1..node<members>; those hosts
    serve, the others (if any) stay outside the node list.  Returns the
    server processes, by host name."""
    install(cluster, config_text(nodes=members))
    for host in cluster:
        shutil.copy(os.path.join(cluster.build_dir, "tests", "lunward_probe"), host.path(PROBE))
    servers = {}
    hosts = list(cluster)[:members]
    for host in hosts:
        start_rpcbind(host)
        servers[host.name] = start_server(host)
        start_daemon(host)
    wait_all_up(hosts)
    return servers


@contextlib.contextmanager
def sync_cluster(size):
    """A started cluster of `size` hosts that all serve (start_sync_hosts):
    yields the cluster and its server processes by host name, and tears the
    cluster down on leaving."""
    cluster = Cluster(size).start()
    try:
        yield cluster, start_sync_hosts(cluster, size)
    finally:
        cluster.teardown()
