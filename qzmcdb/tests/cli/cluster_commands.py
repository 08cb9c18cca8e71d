"""The qzmcdb command lines that build a whole cluster configuration: the
global settings, a ring of network heartbeat pairs over the nodes, and per
service its primary address on two neighbouring nodes and a second address
on the first of them, with its settings, pool, mount point and priorities. Benchmarks and tests build the same
cluster from here."""


def node(i, nodes):
    return "node%d" % (i % nodes)


def cluster_commands(nodes=32, services=64):
    cmds = [
        ["ga-name", "bench"],
        ["ga-desc", "benchmark cluster"],
        ["ga-ident", "bench01"],
        ["ga-pt", "2"],
        ["ga-hto", "11"],
        ["ga-bo", "10,2,60"],
        ["ga-ipd", "3,2"],
    ]
    for i in range(nodes):
        cmds.append(["-p", "ha-net", node(i, nodes), node(i + 1, nodes)])
    for s in range(services):
        svc = "svc%d" % s
        a, b = node(s, nodes), node(s + 1, nodes)
        cmds += [
            ["sa-vip", svc, "10.1.%d.1" % s, "-i", "e1000g0", "-n", a, "-m", "255.255.255.0"],
            ["sa-vip", svc, "10.1.%d.1" % s, "-i", "e1000g0", "-n", b, "-m", "255.255.255.0"],
            ["sa-vip", svc, "10.1.%d.2" % s, "-i", "e1000g1", "-n", a],
            ["sa-desc", svc, "service %d" % s],
            ["sa-it", svc, "60"],
            ["sa-rt", svc, "30"],
            ["sa-guid", svc, str(1000 + s)],
            ["sa-mp", svc, "/pool%d" % s],
            ["pa-svc", svc, str(s % 8)],
            ["pa-svr", svc, b, "1"],
        ]
    return cmds


def worked_example_commands():
    """The service web on node1 and node2 sharing the primary address
    10.0.0.50 on e1000g0, node1 first, with the interface monitor set."""
    return [
        ["ga-name", "example"],
        ["ga-ipd", "3,2"],
        ["-p", "ha-net", "node1", "node2"],
        ["sa-vip", "web", "10.0.0.50", "-i", "e1000g0", "-n", "node1", "-m", "255.255.255.0"],
        ["sa-vip", "web", "10.0.0.50", "-i", "e1000g0", "-n", "node2", "-m", "255.255.255.0"],
        ["sa-desc", "web", "Web"],
        ["sa-it", "web", "20"],
        ["sa-rt", "web", "8"],
        ["pa-svr", "web", "node1", "1"],
    ]


def build(qzmcdb, db, commands, cwd=None):
    """Runs each command line as its own qzmcdb process on `db`; raises on
    the first that fails."""
    import subprocess
    for c in commands:
        p = subprocess.run([qzmcdb, "-t", db] + c, cwd=cwd, capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError("qzmcdb %s: %d %s" % (" ".join(c), p.returncode, p.stderr))


if __name__ == "__main__":
    import argparse
    ap = argparse.ArgumentParser(description="build a cluster database through qzmcdb alone")
    ap.add_argument("qzmcdb")
    ap.add_argument("database")
    ap.add_argument("--example", action="store_true", help="the worked example instead of 64 services on 32 nodes")
    a = ap.parse_args()
    build(a.qzmcdb, a.database, worked_example_commands() if a.example else cluster_commands())
