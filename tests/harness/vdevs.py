"""Vdev trees of pool descriptions, in the nvlist JSON form that the ZFS
stand-in reads (platform/store/STATE.md):

    tree = vdevs.root(
        data=[vdevs.mirror(vdevs.disk("c1t0d0", devid="id1,sd@n1/a"),
                           vdevs.disk("c1t1d0"))],
        logs=[vdevs.disk("c3t0d0")],
        cache=[vdevs.disk("c4t0d0")], spares=[vdevs.disk("c5t0d0")])
    Pool(cluster, "tank", vdev_tree=tree, guid=1234)

A disc name without '/' is a whole disc under /dev/dsk (slice s0); ids
and GUIDs are given in order unless passed. States are the vdev state codes
(7 healthy, 6 degraded, 5 faulted, 4 cannot open)."""

import itertools

HEALTHY, DEGRADED, FAULTED, CANT_OPEN = 7, 6, 5, 4
_guids = itertools.count(1000)


def _stats(state, aux=0):
    return [0, state, aux]


def disk(name, devid=None, phys_path=None, state=HEALTHY, aux=0, guid=None, stats=True):
    """A leaf; `name` is a cXtYdZ word or an absolute path (a file vdev)."""
    whole = not name.startswith("/")
    v = {"type": "disk" if whole else "file", "guid": guid or next(_guids),
         "path": "/dev/dsk/%ss0" % name if whole else name}
    if whole:
        v["whole_disk"] = 1
    if devid is not None:
        v["devid"] = devid
    if phys_path is not None:
        v["phys_path"] = phys_path
    if stats:
        v["vdev_stats"] = _stats(state, aux)
    return v


def _group(kind, children, state=HEALTHY, **extra):
    v = {"type": kind, "guid": next(_guids), "children": list(children), "vdev_stats": _stats(state)}
    v.update(extra)
    for i, c in enumerate(v["children"]):
        c.setdefault("id", i)
    return v


def mirror(*children, state=HEALTHY):
    return _group("mirror", children, state)


def raidz(parity, *children, state=HEALTHY):
    return _group("raidz", children, state, nparity=parity)


def replacing(*children, state=HEALTHY):
    return _group("replacing", children, state)


def root(data=(), logs=(), cache=(), spares=(), special=(), state=HEALTHY, stats=True):
    top = list(data)
    for v in logs:
        v["is_log"] = 1
        top.append(v)
    for v in special:
        v["alloc_bias"] = "special"
        top.append(v)
    tree = {"type": "root", "id": 0, "guid": next(_guids), "children": top}
    if stats:
        tree["vdev_stats"] = _stats(state)
    for i, c in enumerate(top):
        c["id"] = i
    if cache:
        tree["l2cache"] = list(cache)
    if spares:
        tree["spares"] = list(spares)
    return tree
