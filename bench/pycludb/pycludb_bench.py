"""Per-call cost of the cluster database library from Python.

Builds the 32-node, 64-service database of bench/qzmcdb through the module's
facades, times a few facade calls from Python as on-CPU time of this thread
(/proc/thread-self/schedstat, nanoseconds), runs the C++ benchmark for the
same calls, and prints both with the difference: the cost the binding adds
to one call.
"""
import json
import os
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(os.environ.get("QZM_BUILD_DIR", "build"))
sys.path.insert(0, os.path.join(BUILD, "lib"))
import _Pycludb as m  # noqa: E402

NODES, SERVICES = 32, 64


def cpu_ns():
    with open("/proc/thread-self/schedstat") as f:
        return int(f.read().split()[0])


def node(i):
    return f"node{i % NODES}"


def build(db):
    hb, svc, gbl, prop = (m.cvar.qzmdb_heartbeats, m.cvar.qzmdb_services, m.cvar.qzmdb_global,
                          m.cvar.qzmdb_prop)
    for i in range(NODES):
        m.QZMDB_Heartbeats_create_net_heartbeat_pair(hb, db, node(i), node(i + 1), "", f"net{i}")
        m.QZMDB_Heartbeats_create_net_heartbeat_pair(hb, db, node(i), node(i + 1), f"192.168.1.{i + 1}")
        m.QZMDB_Heartbeats_create_serial_heartbeat_pair(hb, db, node(i), node(i + 1), "/dev/term/a")
    for s in range(SERVICES):
        name = f"svc{s}"
        m.QZMDB_Services_create_service_desc(svc, db, name, "bench service")
        for k in range(2):
            m.QZMDB_Services_set_server_priority(svc, db, name, node(s + k), k)
        m.QZMDB_Services_add_vip_to_service(svc, db, name, f"10.1.{s}.1", "e1000g0", node(s))
        m.QZMDB_Services_create_service_guid(svc, db, name, f"1{s}")
        m.QZMDB_Services_create_service_mount_point(svc, db, name, f"/{name}")
        m.QZMDB_Heartbeats_create_disc_heartbeat_pair(hb, db, node(s), node(s + 1), f"/dev/rdsk/c{s}t0d0s0",
                                                      64, 128, name, f"disc{s}")
        for p in range(3):
            m.QZMDB_Prop_create_prop(prop, db, f"prop_{name}_{p}", "value", "bench")
    m.QZMDB_Global_create_cluster_name(gbl, db, "bench")
    m.QZMDB_Global_create_cluster_description(gbl, db, "benchmark cluster")


def read_all_globals(gbl, db):
    return sum(len(getattr(m, "QZMDB_Global_read_" + k)(gbl, db)) for k in (
        "cluster_name", "cluster_description", "cluster_identifier", "disc_hb_backoff", "poll_time",
        "realtime", "event_notify", "ipdevice_monitor", "fcdevice_monitor", "heartbeat_timeout",
        "net_cipher"))


def python_times(db, rounds):
    prop, gbl = m.cvar.qzmdb_prop, m.cvar.qzmdb_global
    calls = {
        "BM_ReadOneProperty": lambda: m.QZMDB_Prop_read_prop(prop, db, "prop_svc42_1"),
        "BM_ListProperties": lambda: m.QZMDB_Prop_list_custom_prop_keys(prop, db, True),
        "BM_ReadAllGlobalSettings": lambda: read_all_globals(gbl, db),
    }
    out = {}
    for name, call in calls.items():
        call()
        start = cpu_ns()
        for _ in range(rounds):
            call()
        out[name] = (cpu_ns() - start) / rounds / 1000.0
    # The binding alone: a call that does next to nothing in the library.
    start = cpu_ns()
    for _ in range(rounds * 100):
        m.inttostring(7)
    out["trivial call (inttostring)"] = (cpu_ns() - start) / (rounds * 100) / 1000.0
    return out


def cpp_times(names):
    exe = os.path.join(BUILD, "bin", "qzmcdb_bench")
    res = subprocess.run([exe, "--benchmark_filter=^(" + "|".join(names) + ")$",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    out = {}
    for b in json.loads(res.stdout)["benchmarks"]:
        scale = {"ns": 0.001, "us": 1.0, "ms": 1000.0}[b["time_unit"]]
        out[b["name"]] = b["cpu_time"] * scale
    return out


def main():
    rounds = int(os.environ.get("PYCLUDB_BENCH_ROUNDS", "200"))
    with tempfile.TemporaryDirectory(prefix="pycludb-bench-") as tmp:
        db = os.path.join(tmp, "cluster.db")
        build(db)
        py = python_times(db, rounds)
    cpp = cpp_times([n for n in py if n.startswith("BM_")])
    print(f"{'call':34} {'python us':>10} {'c++ us':>10} {'overhead us':>12}")
    for name, t in py.items():
        c = cpp.get(name)
        if c is None:
            print(f"{name:34} {t:10.2f} {'-':>10} {'-':>12}")
        else:
            print(f"{name:34} {t:10.2f} {c:10.2f} {t - c:12.2f}")


if __name__ == "__main__":
    main()
