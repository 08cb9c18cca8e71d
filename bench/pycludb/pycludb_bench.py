"""Per-call cost of the cluster database library from Python.

Builds the 32-node, 64-service database of bench/qzmcdb through the module's
facades, times a few facade calls from Python as on-CPU time of this thread
(CLOCK_THREAD_CPUTIME_ID through time.thread_time_ns, nanoseconds; wall time
through time.perf_counter_ns beside it), each over enough calls to fill at
least half a second, runs the C++ benchmark for the same calls, and prints
both with the difference: the cost the binding adds to one call. The run's
on-CPU total from /proc/thread-self/schedstat (brought up to date at
scheduler events only, so good for totals) checks the sum of the timings.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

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


def timed(call, min_ns):
    """Per-call on-CPU and wall time (ns) of `call`, the median of five
    batches, each batch sized to last at least min_ns of CPU time."""
    call()
    batch = 1
    while True:
        start = time.thread_time_ns()
        for _ in range(batch):
            call()
        if time.thread_time_ns() - start >= min_ns // 5:
            break
        batch *= 2
    cpu, wall = [], []
    for _ in range(5):
        c0, w0 = time.thread_time_ns(), time.perf_counter_ns()
        for _ in range(batch):
            call()
        cpu.append((time.thread_time_ns() - c0) / batch)
        wall.append((time.perf_counter_ns() - w0) / batch)
    return statistics.median(cpu), statistics.median(wall), batch * 5


def python_times(db, min_ns):
    prop, gbl = m.cvar.qzmdb_prop, m.cvar.qzmdb_global
    calls = {
        "BM_ReadOneProperty": lambda: m.QZMDB_Prop_read_prop(prop, db, "prop_svc42_1"),
        "BM_ListProperties": lambda: m.QZMDB_Prop_list_custom_prop_keys(prop, db, True),
        "BM_ReadAllGlobalSettings": lambda: read_all_globals(gbl, db),
        # The binding alone: a call that does next to nothing in the library.
        "trivial call (inttostring)": lambda: m.inttostring(7),
        # The interpreter's own cost of a lambda call, for scale.
        "empty Python call": lambda: None,
    }
    out = {}
    for name, call in calls.items():
        out[name] = timed(call, min_ns)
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
    min_ns = int(float(os.environ.get("PYCLUDB_BENCH_SECONDS", "0.5")) * 1e9)
    with tempfile.TemporaryDirectory(prefix="pycludb-bench-") as tmp:
        db = os.path.join(tmp, "cluster.db")
        build(db)
        run_start, thread_start = cpu_ns(), time.thread_time_ns()
        py = python_times(db, min_ns)
        run_cpu, thread_cpu = cpu_ns() - run_start, time.thread_time_ns() - thread_start
    cpp = cpp_times([n for n in py if n.startswith("BM_")])
    print(f"{'call':30} {'calls':>8} {'py cpu us':>10} {'py wall us':>11} {'c++ cpu us':>11} {'overhead us':>12}")
    for name, (cpu, wall, calls) in py.items():
        c = cpp.get(name)
        tail = f"{'-':>11} {'-':>12}" if c is None else f"{c:11.2f} {cpu / 1000 - c:12.2f}"
        print(f"{name:30} {calls:8d} {cpu / 1000:10.2f} {wall / 1000:11.2f} {tail}")
    print(f"on-CPU time of the timing run: schedstat {run_cpu / 1e6:.1f} ms, thread clock {thread_cpu / 1e6:.1f} ms")


if __name__ == "__main__":
    main()
