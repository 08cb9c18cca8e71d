"""The qzmcdb command lines that build a whole cluster configuration: the
global settings, a ring of network heartbeat pairs over the nodes, and per
service two virtual addresses on neighbouring nodes with their settings,
pool, mount point and priorities. Benchmarks and tests build the same
cluster from here."""


def node(i, nodes):
    return "node%d" % (i % nodes)


def cluster_commands(nodes=32, services=64):
    cmds = [
        ["ga-name", "bench"],
        ["ga-desc", "benchmark cluster"],
        ["ga-ident", "4711"],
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
            ["sa-vip", svc, "10.1.%d.2" % s, "-i", "e1000g0", "-n", b],
            ["sa-desc", svc, "service %d" % s],
            ["sa-it", svc, "60"],
            ["sa-rt", svc, "30"],
            ["sa-guid", svc, str(1000 + s)],
            ["sa-mp", svc, "/pool%d" % s],
            ["pa-svc", svc, str(s % 8)],
            ["pa-svr", svc, b, "1"],
        ]
    return cmds
