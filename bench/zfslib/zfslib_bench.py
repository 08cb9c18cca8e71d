"""Snapshot cost of the ZFS Python module on a large node.

Seeds a node state of its own with 32 imported pools of 64 discs each (eight
raidz2 groups of eight discs, statistics on every vdev), then times
qzm_zpool_init and qzm_zpool_fini one by one as on-CPU time of this thread
(CLOCK_THREAD_CPUTIME_ID, nanoseconds) and as wall time; the whole run's
on-CPU time from /proc/thread-self/schedstat checks the sum (that file is
brought up to date at scheduler events only, so it serves totals, not single
calls). Reports the heap one snapshot holds and the resident memory left
after every cycle.
"""
import ctypes
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

BUILD = os.path.abspath(os.environ.get("QZM_BUILD_DIR", "build"))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
POOLS, GROUPS, WIDTH = 32, 8, 8


def cpu_ns():
    with open("/proc/thread-self/schedstat") as f:
        return int(f.read().split()[0])


class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                 "fsmblks", "uordblks", "fordblks", "keepcost")]


LIBC = ctypes.CDLL(None)
LIBC.mallinfo2.restype = MallInfo2


def heap_in_use():
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def stats(state):
    return [0, state, 0] + [0] * 17 + [3, 0, 1]


def pool(p):
    guid = 1000000 * (p + 1)
    groups = []
    for g in range(GROUPS):
        discs = [{"type": "disk", "id": d, "guid": guid + 100 * g + d + 1,
                  "path": "/dev/dsk/c%dt%dd%ds0" % (p, g, d), "devid": "id1,sd@n%x%02x%02x/a" % (p, g, d),
                  "vdev_stats": stats(7)} for d in range(WIDTH)]
        groups.append({"type": "raidz", "nparity": 2, "id": g, "guid": guid + 100 * g,
                       "vdev_stats": stats(7), "children": discs})
    name = "pool%02d" % p
    return {"name": name, "guid": guid, "status": 27, "properties": {"failmode": "wait"},
            "datasets": {name: {"type": "filesystem", "mountpoint": "/" + name}},
            "vdev_tree": {"type": "root", "id": 0, "guid": guid, "vdev_stats": stats(7), "children": groups}}


def seed(folder):
    db = os.path.join(folder, "platform.db")
    with open(os.path.join(SOURCE, "platform", "store", "schema.sql")) as f:
        schema = f.read()
    with sqlite3.connect(db) as conn:
        conn.executescript(schema)
        for p in range(POOLS):
            description = pool(p)
            where = os.path.join(folder, "pools", description["name"])
            os.makedirs(where)
            with open(os.path.join(where, "pool.json"), "w") as f:
                json.dump(description, f)
            conn.execute("INSERT INTO pool VALUES (?, ?)", (description["name"], where))


def main():
    rounds = int(os.environ.get("ZFSLIB_BENCH_ROUNDS", "50"))
    with tempfile.TemporaryDirectory(prefix="zfslib-bench-") as tmp:
        os.environ["QZM_PLATFORM_DIR"] = tmp
        seed(tmp)
        sys.path.insert(0, os.path.join(BUILD, "lib"))
        import qzm_python_zfslib as z

        def one():
            data = z.new_zpool_iter_data()
            c0, w0 = time.thread_time_ns(), time.perf_counter_ns()
            z.qzm_zpool_init(data)
            c1, w1 = time.thread_time_ns(), time.perf_counter_ns()
            return data, c1 - c0, w1 - w0

        data, _, _ = one()   # warm the page cache and the allocator
        vdevs = sum(1 for _ in walk(data.qzm_zpool_head))
        z.qzm_zpool_fini(data)
        base, heap = rss(), heap_in_use()
        data, _, _ = one()
        held = heap_in_use() - heap
        z.qzm_zpool_fini(data)

        init_cpu, init_wall, fini_cpu = [], [], []
        run_start = cpu_ns()
        for _ in range(rounds):
            data, cpu, wall = one()
            init_cpu.append(cpu)
            init_wall.append(wall)
            c0 = time.thread_time_ns()
            z.qzm_zpool_fini(data)
            fini_cpu.append(time.thread_time_ns() - c0)
        run_cpu = cpu_ns() - run_start
        left = rss() - base

    ms = 1e6
    print("pools %d, discs per pool %d, records per snapshot %d, rounds %d" % (POOLS, GROUPS * WIDTH, vdevs, rounds))
    print("qzm_zpool_init  cpu  median %8.2f ms  min %8.2f ms  max %8.2f ms" %
          (statistics.median(init_cpu) / ms, min(init_cpu) / ms, max(init_cpu) / ms))
    print("qzm_zpool_init  wall median %8.2f ms  min %8.2f ms" %
          (statistics.median(init_wall) / ms, min(init_wall) / ms))
    print("qzm_zpool_fini  cpu  median %8.1f us" % (statistics.median(fini_cpu) / 1e3))
    print("schedstat on-CPU per init+fini cycle %8.2f ms (sum of the single timings %8.2f ms)" %
          (run_cpu / rounds / ms, (sum(init_cpu) + sum(fini_cpu)) / rounds / ms))
    print("heap held by one snapshot %7.1f KiB; resident memory after %d more cycles %+.1f KiB" %
          (held / 1024, rounds, left / 1024))


def walk(pool):
    while pool is not None:
        yield pool.vdev_root
        vdev = pool.vdev_list
        while vdev is not None:
            yield vdev
            vdev = vdev.next
        pool = pool.next


if __name__ == "__main__":
    main()
