"""The client API's views against real daemons on test hosts: every view
(cluster, nodes, identity, release, extra IP devices, instances, services,
heartbeat configuration and states) gives what the configuration says and
what the daemons themselves report, asked by machine name, by address and
through the local daemon; qzmcli's heartbeat listing, made from them, names
each node once; and the UDP discovery finds one cluster of the right nodes."""

import os
import sys

import pytest

from harness import INSTALL_ROOT, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import (address, config_text, install, probe, raw_records, start_daemon,  # noqa: E402
                      wait_all_up)

SERVICES = [
    ("web", "10.195.0.100", "web front", [
        ("node1", "INITIMEOUT 31\nRUNTIMEOUT 21\nEXTRA_IPDEVICE eth1\n"
                  "IPDEV_ADDRESS 10.196.0.5 / 16\nIPDEV_ADDRESS 10.197.0.5 / 24\n"),
        ("node2", "INITIMEOUT 32\nRUNTIMEOUT 22\n")]),
    ("db", "10.195.0.101", "data base", ["node2", "node3"]),
    ("files", "10.195.0.102", "file shares", ["node3", "node1"]),
]


def three_nodes():
    return config_text(nodes=3, services=SERVICES, extra_global="CLUSTER_IDENT ident.api\nSERIALNUM 7\n")


@pytest.mark.nodes(3)
def test_views_read_what_the_daemons_report(cluster):
    text = three_nodes()
    install(cluster, text)
    for host in cluster:
        start_daemon(host)
    wait_all_up(cluster)
    node1 = cluster["node1"]

    # Asked by name, by address and (on node1) through the local daemon.
    for target, asked_from in (("node1", "node1"), ("node2", "node1"), (address(3), "node1"),
                               ("127.0.0.1", "node1"), ("node3", "node2")):
        rc, v, r = probe(cluster[asked_from], "views", target)
        assert rc == 0, r.stderr
        me = {"127.0.0.1": "node1", address(3): "node3"}.get(target, target)
        n = int(me[-1])
        raw = raw_records(cluster[asked_from], address(n), "CNWRPISTGH")

        (c,) = raw["C"]
        assert [v["cluster.name"], v["cluster.nodes"], v["cluster.services"], v["cluster.serial"],
                v["cluster.poll"], v["cluster.bootstrap"], v["cluster.ident"]] == \
            ["apitest", "3", "3", "7", "1", "0", "ident.api"]
        assert [v["cluster.crc"], v["cluster.mtime"], v["cluster.size"], v["cluster.startup"]] == \
            [c[4], c[6], c[7], c[9]]
        assert int(v["cluster.size"]) == len(text)

        assert v["node.count"] == "3"
        assert [(v["node[%d].name" % i], v["node[%d].ip" % i], v["node[%d].family" % i]) for i in range(3)] == \
            [("node%d" % i, address(i), "inet") for i in (1, 2, 3)]
        assert v["node.list"] == "node1,node2,node3"
        assert v["node.list_ip"] == ",".join(address(i) for i in (1, 2, 3))
        assert v["node.list_hidelocal"] == ",".join("-" if i == n else "node%d" % i for i in (1, 2, 3))
        assert v["node.list_dynamic"] == "node1,node2,node3"

        assert [v["which.name"], v["which.hostname"], v["which.hostid"], v["which.ip"], v["which.family"]] == \
            [me, me, "-", address(n), "inet"]
        assert v["which.islocal"] == ("1" if asked_from == me else "0")

        (rel,) = raw["R"]
        assert [v["release.version"], v["release.date"], v["release.string"], v["release.patch"],
                v["release.package"]] == rel[1:6]
        assert v["release.string"].startswith('"') and v["release.package"].startswith('"')

        # Extra IP devices: only web on node1 has one, with two addresses.
        assert v["extra.count"] == str(len(raw.get("P", [])))
        assert v["extra.count"] == "1"
        assert [v["extra[0].machine"], v["extra[0].service"], v["extra[0].device"], v["extra[0].size"],
                v["extra[0].types"], v["extra[0].addresses"], v["extra[0].netmasks"]] == \
            ["node1", "0", "eth1", "2", "inet,inet", "10.196.0.5,10.197.0.5", "255.255.0.0,255.255.255.0"]

        # Instances: only the services with a SERVER line for this node.
        mine = [i for i, (_, _, _, servers) in enumerate(SERVICES)
                if me in [s if isinstance(s, str) else s[0] for s in servers]]
        assert v["instance.count"] == str(len(mine)) == str(len(raw["I"]))
        for i, line in enumerate(raw["I"]):
            k = "instance[%d]." % i
            assert [v[k + f] for f in ("service", "statenum", "priority", "unblocked", "initimeout",
                                       "runtimeout", "controlunblocked", "name", "changed", "changes")] == \
                [line[1], line[2], line[3], line[4], line[5], line[6], line[7], line[8], line[10], line[11]]
            assert int(v[k + "service"]) == mine[i]
            assert v[k + "name"] == SERVICES[mine[i]][0]
            assert v[k + "restricted"] == "Unrestricted"
            assert [v[k + "statenum"], v[k + "state"], v[k + "priority"]] == ["1", "stopped", "0"]
        if me == "node1":
            assert [v["instance[0].initimeout"], v["instance[0].runtimeout"]] == ["31", "21"]

        # Services: every service, with one quad per SERVER line.
        assert v["service.count"] == "3"
        assert v["service.list"] == "web,db,files"
        for s, (name, floating, desc, servers) in enumerate(SERVICES):
            k = "service[%d]." % s
            assert [v[k + "number"], v[k + "name"], v[k + "float"], v[k + "netmask"], v[k + "desc"]] == \
                [str(s), name, floating, "255.255.255.0", '"%s"' % desc]
            machines = [x if isinstance(x, str) else x[0] for x in servers]
            assert v[k + "servers"] == str(len(machines))
            assert [v[k + "quad[%d].server" % q] for q in range(len(machines))] == machines
            assert all(v[k + "quad[%d].ipdevice" % q] == "none" for q in range(len(machines)))
            assert v[k + "byname"] == str(s)
            assert v[k + "configured_here"] == ("1" if me in machines else "0")
            assert v[k + "located"] == "-,-"      # nothing runs anywhere
            # Blocked is asked of this node's instance; 81 where it has none.
            assert v[k + "blocked"] == ("0" if me in machines else "81")
        assert [v["service[0].quad[%d].%s" % (q, f)] for q in (0, 1) for f in ("initimeout", "runtimeout")] == \
            ["31", "21", "32", "22"]
        assert v["service.list_running"] == ""

        # Heartbeat configuration: the whole cluster's six net links.
        assert [v["hbconfig.count"], v["hbconfig.net"], v["hbconfig.net4"], v["hbconfig.net6"],
                v["hbconfig.serial"], v["hbconfig.disc"]] == ["6", "6", "6", "0", "0", "0"]
        links = [(v["hbconfig[%d].source" % i], v["hbconfig[%d].dest" % i]) for i in range(6)]
        assert links == [("node1", "node2"), ("node1", "node3"), ("node2", "node1"), ("node2", "node3"),
                         ("node3", "node1"), ("node3", "node2")]
        for i, g in enumerate(raw["G"]):
            k = "hbconfig[%d]." % i
            assert [v[k + "id"], v[k + "type"], v[k + "destaddress"], v[k + "destip"], v[k + "via"],
                    v[k + "viaip"]] == [g[1], "net", g[5], g[6], g[7], g[8]]
            assert v[k + "backoff"] == "-1,-1,-1"
            # The resolved address appears only where this node is the source.
            assert v[k + "destip"] == ("-" if g[3] != me else address(int(g[4][-1])))

        # Heartbeat states: the two links into this node, both up.
        assert [v["heartbeat.count"], v["heartbeat.net"], v["heartbeat.disc"]] == ["2", "2", "0"]
        into = sorted(i for i, (src, dst) in enumerate(links) if dst == me)
        assert sorted(int(v["heartbeat[%d].id" % i]) for i in range(2)) == into
        assert all(v["heartbeat[%d].status" % i] == "Up" for i in range(2))
        assert all(int(v["heartbeat[%d].seq" % i]) > 0 and int(v["heartbeat[%d].updated" % i]) > 0
                   for i in range(2))

    # qzmcli's heartbeat listing: each node once, under its own name, with
    # the links it sends; a node is found by its name as by its address.
    cli = INSTALL_ROOT + "/bin/qzmcli"
    r = node1.run([cli, "heartbeats"], check=False)
    assert (r.returncode, r.stdout, r.stderr) == \
        (0, "".join("node%d : net=2 disc=0 serial=0\n" % n for n in (1, 2, 3)), ""), r
    for node3 in ("node3", address(3)):
        r = node1.run([cli, "-v", "heartbeats", node3], check=False)
        assert (r.returncode, r.stdout, r.stderr) == \
            (0, "node3 : net=2 disc=0 serial=0\n\tnode3\tnet\t%s\n\tnode3\tnet\t%s\n" % (address(1), address(2)),
             ""), r


@pytest.mark.nodes(3)
def test_views_of_a_node_that_does_not_answer(cluster):
    install(cluster, three_nodes())
    start_daemon(cluster["node1"])
    # Asked from a host with no daemon of its own: every lookup tries the
    # local daemon first, in vain, and still reads node1.
    rc, v, r = probe(cluster["node2"], "views", "node1")
    assert rc == 0, r.stderr
    assert [v["cluster.name"], v["which.name"], v["which.islocal"], v["service.count"], v["instance.count"],
            v["node.list_dynamic"]] == ["apitest", "node1", "0", "3", "2", "node1"]
    rc, v, r = probe(cluster["node1"], "views", "node3")
    assert rc == 0, r.stderr
    # Counts of 0, empty texts, -1 for numbers, empty lists.
    assert [v["cluster.name"], v["cluster.nodes"], v["node.count"], v["instance.count"], v["service.count"],
            v["hbconfig.count"], v["heartbeat.count"], v["node.list"], v["which.islocal"]] == \
        ["", "-1", "0", "0", "0", "0", "0", "", "0"]
    assert v["error"] != "0"
    # The answering node leaves out the peers whose daemons do not answer.
    rc, v, r = probe(cluster["node1"], "views", "node1")
    assert v["node.list_dynamic"] == "node1"
    assert v["node.list"] == "node1,node2,node3"


@pytest.mark.nodes(3)
def test_discovery_finds_one_cluster_of_the_right_nodes(cluster):
    install(cluster, three_nodes())
    for host in cluster:
        start_daemon(host)
    wait_all_up(cluster)
    rc, v, r = probe(cluster["node2"], "discover", "10.195.0.255", 0, 0)
    assert rc == 0, r.stderr
    out = r.stdout
    assert out.startswith("Searching for Clusters... Done\n"), out
    # Three daemons answered, all of one cluster: printed once.
    assert out.count("\nC apitest 3 3 ") == 1, out
    assert [line for line in out.splitlines() if line.startswith("N ")] == \
        ["N node%d %s inet" % (i, address(i)) for i in (1, 2, 3)]
    assert " Found 1 cluster(s)\n" in out
    # Configured clusters only: the same; bootstrap nodes only: none.
    rc, v, r = probe(cluster["node2"], "discover", "10.195.0.255", 2, 1)
    assert " Cluster Name : apitest\n" in r.stdout and " Found 1 configured cluster(s)\n" in r.stdout
    assert "  [2] node3 [%s]" % address(3) in r.stdout
    rc, v, r = probe(cluster["node2"], "discover", "10.195.0.255", 1, 0)
    assert " Found 0 bootstrap node(s)\n" in r.stdout


def test_heartbeat_views_of_network_and_disc_links(cluster):
    disc = cluster.shared_disc()
    lines = {"node1": "DISC_HB_BACKOFF 10,2,300\nDISC node2 %s:0:8:24\n" % disc,
             "node2": "DISC node1 %s:8:0:40\n" % disc}
    install(cluster, config_text(nodes=2, services=SERVICES[:1], machine_lines=lines))
    for host in cluster:
        r = host.run([INSTALL_ROOT + "/bin/qzmmon", "-W"], check=False)
        assert r.returncode == 0, r.stderr
        start_daemon(host)

    def disc_up():
        h = raw_records(cluster["node2"], address(1), "H").get("H", [])
        return len(h) == 2 and all(line[2] == "Up" for line in h)
    wait_for(disc_up, 40, what="net and disc links into node1 up")
    rc, v, r = probe(cluster["node2"], "views", "node1")
    assert rc == 0, r.stderr
    # Ids in configuration order: node1's net and disc, then node2's.
    assert [v["hbconfig.count"], v["hbconfig.net"], v["hbconfig.disc"], v["hbconfig.netlist"],
            v["hbconfig.disclist"]] == ["4", "2", "2", "0,2", "1,3"]
    assert [(v["hbconfig[%d].type" % i], v["hbconfig[%d].source" % i], v["hbconfig[%d].dest" % i])
            for i in range(4)] == [("net", "node1", "node2"), ("disc", "node1", "node2"),
                                   ("net", "node2", "node1"), ("disc", "node2", "node1")]
    g = raw_records(cluster["node2"], address(1), "G")["G"]
    assert g[1][6:9] == ["(10", "2", "300)"]
    assert v["hbconfig[3].backoff"] == ",".join(f.strip("()") for f in g[3][6:9])   # node2: the defaults
    for i in (1, 3):
        assert v["hbconfig[%d].destaddress" % i] == g[i][5] and g[i][5].startswith(disc + ":")
    assert v["hbconfig[1].backoff"] == "10,2,300"
    assert [v["hbconfig[1].destip"], v["hbconfig[1].via"], v["hbconfig[1].viaip"]] == ["", "", ""]
    # Into node1: the net link first, then the disc link, both up.
    assert [v["heartbeat.count"], v["heartbeat.net"], v["heartbeat.disc"], v["heartbeat.netlist"],
            v["heartbeat.disclist"]] == ["2", "1", "1", "0", "1"]
    assert [(v["heartbeat[%d].id" % i], v["heartbeat[%d].status" % i]) for i in range(2)] == \
        [("2", "Up"), ("3", "Up")]


@pytest.mark.nodes(3)
def test_discovery_tells_bootstrap_nodes_from_configured_clusters(cluster):
    # node1 and node2 form a cluster; node3 has no configuration file and
    # runs in bootstrap mode.
    install(cluster, config_text(nodes=2, services=SERVICES[:1]))
    cluster["node3"].run(["rm", "-f", INSTALL_ROOT + "/etc/config"])
    for host in cluster:
        start_daemon(host)
    wait_all_up([cluster["node1"], cluster["node2"]])
    for mode, clusters, found in [(0, ["apitest", "Bootstrap_cluster"], " Found 2 cluster(s)\n"),
                                  (1, ["Bootstrap_cluster"], " Found 1 bootstrap node(s)\n"),
                                  (2, ["apitest"], " Found 1 configured cluster(s)\n")]:
        rc, v, r = probe(cluster["node1"], "discover", "10.195.0.255", mode, 0)
        assert rc == 0 and found in r.stdout, (mode, r.stdout, r.stderr)
        lines = r.stdout.splitlines()
        assert sorted(line.split()[1] for line in lines if line.startswith("C ")) == sorted(clusters), r.stdout
        nodes = [line for line in lines if line.startswith("N ")]
        expected = (["N node%d %s inet" % (i, address(i)) for i in (1, 2)] if "apitest" in clusters else []) + \
            (["N node3 node3 inet"] if "Bootstrap_cluster" in clusters else [])
        assert sorted(nodes) == sorted(expected), r.stdout
