"""The ZFS module as the management back end loads it: the pool snapshot on
fixture pools, the pool tests, the binding's names and errors, the SCSI
inquiry on a simulated disc, and memory over repeated snapshots."""

import ctypes
import errno
import os
import subprocess
import sys

import pytest

from conftest import BUILD

# Each pool's vdev_list as guids with the usage the walk gives it: data vdevs
# depth first, then log vdevs with their discs, then cache, then spares.
ORDER = {
    "tank": [(110, "MIRROR"), (111, "DATA"), (112, "DATA"), (120, "LOG"), (121, "DATA"), (122, "DATA"),
             (130, "CACHE"), (140, "SPARE")],
    "wide": [(210, "RAIDZ"), (211, "FILE"), (212, "FILE")],
    "mend": [(310, "REPLACING"), (311, "DATA"), (312, "DATA")],
}
STATES = {7: "ONLINE", 6: "DEGRADED", 5: "FAULTED", 4: "UNAVAIL"}
# Error counts (read, write, checksum) where the fixture's statistics carry any.
ERRORS = {111: ("17", "1.20K", "0")}


def vdevs_of(description):
    """Every vdev of a fixture pool by guid."""
    found = {}

    def walk(nv):
        found[nv["guid"]] = nv
        for child in nv.get("children", []):
            walk(child)
    tree = description["vdev_tree"]
    walk(tree)
    for key in ("l2cache", "spares"):
        for nv in tree.get(key, []):
            found[nv["guid"]] = nv
    return found


def chain(first):
    while first is not None:
        yield first
        first = first.next


def snapshot(zfslib):
    data = zfslib.new_zpool_iter_data()
    zfslib.qzm_zpool_init(data)
    return data


def test_walk_gives_every_pool_in_order(node, fixture_pools, zfslib):
    for description in fixture_pools.values():
        node.pool(description)
    data = snapshot(zfslib)
    try:
        pools = {p.vdev_root.name: p for p in chain(data.qzm_zpool_head)}
        assert sorted(pools) == sorted(ORDER)
        tank_root = pools["tank"].vdev_root
        assert (tank_root.usage_string(), tank_root.type, tank_root.state) == ("ROOT", "root", "ONLINE")
        assert (tank_root.mountpoint, tank_root.failmode) == ("/export/tank", "continue")
        # The pool default; no top dataset, so no mount point.
        assert (pools["wide"].vdev_root.failmode, pools["wide"].vdev_root.mountpoint) == ("wait", None)
        for name, expected in ORDER.items():
            by_guid = vdevs_of(fixture_pools[name])
            listed = list(chain(pools[name].vdev_list))
            assert [(int(v.guid_string(), 16), v.usage_string()) for v in listed] == expected, name
            for v in listed:
                nv = by_guid[int(v.guid_string(), 16)]
                stats = nv.get("vdev_stats")
                assert (v.type, v.path, v.devid) == (nv["type"], nv.get("path"), nv.get("devid"))
                assert v.state == (STATES[stats[1]] if stats else None)
                assert (v.read_errors, v.write_errors, v.checksum_errors) == \
                    ERRORS.get(nv["guid"], ("0", "0", "0"))
                assert v.status == fixture_pools[name]["status"]
                assert (v.mountpoint, v.failmode, v.s3_access) == (None, None, None)
        # The spare's statistics carry errors, yet a spare reads "0".
        assert vdevs_of(fixture_pools["tank"])[140]["vdev_stats"][20:] == [5, 6, 7]
    finally:
        zfslib.qzm_zpool_fini(data)


def test_pools_without_tree_are_skipped(node, zfslib, capfd):
    node.pool({"name": "bare", "datasets": {"bare": {"type": "filesystem"}}})
    data = snapshot(zfslib)
    assert data.qzm_zpool_head is None
    zfslib.qzm_zpool_fini(data)
    assert "config: The configuration cannot be determined." in capfd.readouterr().out


def test_no_pools_and_failing_library(node, zfslib, capfd):
    data = snapshot(zfslib)
    assert data.qzm_zpool_head is None
    zfslib.qzm_zpool_fini(data)
    node.pool({"name": "tank", "vdev_tree": {"type": "root", "guid": 1, "children": []}})
    node.fault("libzfs_init", errno.EACCES, count=3)
    data = snapshot(zfslib)
    assert data.qzm_zpool_head is None and data.zfs_lib_handle is None
    zfslib.qzm_zpool_fini(data)
    assert zfslib.is_zpool_imported("tank") == 0
    assert zfslib.is_zpool_resilvering("tank") == 0
    err = capfd.readouterr().err
    for who in ("qzm_zpool_init", "is_zpool_imported", "is_zpool_resilvering"):
        assert "%s(): ERROR: libzfs_init() failed: %s\n" % (who, os.strerror(errno.EACCES)) in err
    assert zfslib.is_zpool_imported("tank") == 1   # the fault is used up


@pytest.mark.parametrize("test,name,answer", [
    ("is_zpool_imported", "tank", 1),
    ("is_zpool_imported", "TANK", 1),
    ("is_zpool_imported", "Mend", 1),
    ("is_zpool_imported", "gone", 0),
    ("is_zpool_imported", "tan", 0),
    ("is_zpool_resilvering", "mend", 1),
    ("is_zpool_resilvering", "MEND", 1),
    ("is_zpool_resilvering", "tank", 0),
    ("is_zpool_resilvering", "gone", 0),
])
def test_pool_tests(node, fixture_pools, zfslib, test, name, answer):
    for description in fixture_pools.values():
        node.pool(description, imported=description["name"] != "gone")
    node.pool(dict(fixture_pools["mend"], name="gone"), imported=False)
    assert getattr(zfslib, test)(name) == answer


NAMES = """qzm_vdev_node_def_vdev_usage_get qzm_vdev_node_def_name_get qzm_vdev_node_def_mountpoint_get
qzm_vdev_node_def_failmode_get qzm_vdev_node_def_s3_access_get qzm_vdev_node_def_type_get
qzm_vdev_node_def_path_get qzm_vdev_node_def_state_get qzm_vdev_node_def_devid_get
qzm_vdev_node_def_read_errors_get qzm_vdev_node_def_write_errors_get qzm_vdev_node_def_checksum_errors_get
qzm_vdev_node_def_guid_get qzm_vdev_node_def_status_get qzm_vdev_node_def_next_get
qzm_vdev_node_def_guid_string qzm_vdev_node_def_usage_string new_qzm_vdev_node_def delete_qzm_vdev_node_def
qzm_vdev_node_def_swigregister qzm_vdev_node_def_swiginit qzm_zpool_node_def_next_get
qzm_zpool_node_def_vdev_root_get qzm_zpool_node_def_vdev_list_get new_qzm_zpool_node_def
delete_qzm_zpool_node_def qzm_zpool_node_def_swigregister qzm_zpool_node_def_swiginit
zpool_iter_data_def_zfs_lib_handle_get zpool_iter_data_def_qzm_zpool_head_get zpool_iter_data_def_dump_nvlist_get
zpool_iter_data_def_test_imported_get zpool_iter_data_def_test_exported_get
zpool_iter_data_def_test_resilvering_get zpool_iter_data_def_is_imported_get zpool_iter_data_def_pool_name_get
new_zpool_iter_data_def delete_zpool_iter_data_def zpool_iter_data_def_swigregister zpool_iter_data_def_swiginit
new_zpool_iter_data qzm_zpool_init qzm_zpool_fini is_zpool_imported is_zpool_resilvering
py_uscsi_info_t_device_type_get py_uscsi_info_t_vendor_get py_uscsi_info_t_product_get
py_uscsi_info_t_revision_get py_uscsi_info_t_serial_no_get py_uscsi_info_t_lbsize_get py_uscsi_info_t_pbsize_get
py_uscsi_info_t_lblocks_get py_uscsi_info_t_errtype_get py_uscsi_info_t_errnum_get new_py_uscsi_info_t
delete_py_uscsi_info_t py_uscsi_info_t_swigregister py_uscsi_info_t_swiginit qzm_uscsi_inquiry""".split()


def test_binding_names_constants_and_errors(node, zfslib):
    import _qzm_python_zfslib as native
    assert native.__file__.endswith(".cpython-%d%d-%s.so" % (sys.version_info[0], sys.version_info[1],
                                                             sys.implementation._multiarch))
    functions = sorted(n for n in dir(native) if callable(getattr(native, n)) and not n.startswith("__")
                       and not isinstance(getattr(native, n), type))
    assert len(NAMES) == 60 and functions == sorted(NAMES)
    assert [getattr(zfslib, "VDEV_USAGE_" + w) for w in ("UNDEF", "DATA", "LOG", "CACHE", "SPARE", "MIRROR",
            "ROOT", "FILE", "REPLACING", "RAIDZ", "MISSING", "HOLE", "SPECIAL")] == list(range(13))
    assert (zfslib.QZM_ZFSLIB_H, zfslib.ZPOOLDMP_NAME, zfslib.S3_STOREID) == \
        (1, "zpooldmp", "com.norlith.pgw:s3storeid")
    with pytest.raises(TypeError, match=r"^in method 'is_zpool_imported', argument 1 of type 'char const \*'$"):
        zfslib.is_zpool_imported(5)
    with pytest.raises(TypeError, match="in method 'qzm_uscsi_inquiry', argument 1 of type 'char const \\*'"):
        zfslib.qzm_uscsi_inquiry(7)
    vdev = zfslib.qzm_vdev_node_def()
    for field in ("name", "vdev_usage", "guid", "next", "status"):
        with pytest.raises(AttributeError):
            setattr(vdev, field, 1)
    assert (vdev.usage_string(), vdev.guid_string(), vdev.name) == ("UNDEF", "0x0000000000000000", None)


USAGE_WORDS = ["UNDEF", "DATA", "LOG", "CACHE", "SPARE", "MIRROR", "ROOT", "FILE", "REPLACING", "RAIDZ",
               "MISSING", "HOLE", "SPECIAL"]


@pytest.mark.parametrize("usage,word", list(enumerate(USAGE_WORDS)) + [(13, None), (99, None), (-1, None)])
def test_usage_string_of_any_stored_usage(zfslib, usage, word):
    # No setter exists, so the usage is written into the record's memory the
    # way a stale or foreign record could hold it (it is the first field).
    vdev = zfslib.qzm_vdev_node_def()
    ctypes.c_int.from_address(int(vdev.this)).value = usage
    assert (vdev.vdev_usage, vdev.usage_string()) == (usage, word)


def test_guid_is_an_opaque_copy(node, zfslib):
    node.pool({"name": "one", "guid": 31, "vdev_tree": {"type": "root", "guid": 31, "children": [
        {"type": "disk", "guid": 18446744073709551615, "path": "/dev/dsk/c9t0d0s0"}]}})
    data = snapshot(zfslib)
    root = data.qzm_zpool_head.vdev_root
    disc = data.qzm_zpool_head.vdev_list
    guid = root.guid
    assert not isinstance(guid, int)
    assert root.guid_string() == "0x000000000000001f"
    assert disc.guid_string() == "0xffffffffffffffff"
    zfslib.qzm_zpool_fini(data)
    del guid   # its copy outlives the snapshot and is freed on its own


def make_disc(folder, name, identity, size):
    image = os.path.join(folder, name)
    with open(image, "wb") as f:
        f.truncate(size)
    with open(image + ".mhd", "w") as f:
        f.write("".join("%s\n" % line for line in identity))
    return image


def test_inquiry_of_simulated_discs(node, zfslib, tmp_path):
    first = make_disc(str(tmp_path), "d1", ["vendor ATA", "product SLOW DISC", "revision 1.0",
                                              "serial S123", "lbsize 4096", "pbsize 4096"], 8 << 20)
    second = make_disc(str(tmp_path), "d2", ["vendor QZMSIM", "product FAST", "revision 2", "serial X9",
                                               "type 8", "lbsize 512", "pbsize 4096"], 1 << 20)
    info = zfslib.qzm_uscsi_inquiry(first)
    got = (info.device_type, info.vendor, info.product, info.revision, info.serial_no, info.lbsize,
           info.pbsize, info.lblocks, info.errtype, info.errnum)
    assert got == ("Direct Access", "ATA", "SLOW DISC", "1.0", "S123", 4096, 4096, 2048, None, 0)
    zfslib.qzm_uscsi_inquiry(second)
    # One static record: the first answer now shows the second disc.
    assert (info.device_type, info.vendor, info.product, info.serial_no, info.lbsize, info.pbsize,
            info.lblocks) == ("Changer", "QZMSIM", "FAST", "X9", 512, 4096, 2048)


@pytest.mark.parametrize("fault,errtype,error,strings", [
    (None, "open", errno.ENOENT, False),
    ("fault INQUIRY EIO 1 *", "USCSI inquiry ioctl", errno.EIO, False),
    ("fault MEDIAINFO ENXIO 1 *", "ioctl DKIOCGMEDIAINFOEXT", errno.ENXIO, True),
])
def test_inquiry_failures(node, zfslib, tmp_path, fault, errtype, error, strings):
    path = make_disc(str(tmp_path), "d", ["vendor ACME", "type 31"] + ([fault] if fault else []), 1 << 20)
    info = zfslib.qzm_uscsi_inquiry(path if fault else path + ".missing")
    assert (info.errtype, info.errnum, info.lbsize, info.pbsize, info.lblocks) == (errtype, error, 0, 0, 0)
    if strings:
        assert info.vendor == "ACME"
    else:
        assert (info.vendor, info.product, info.revision, info.serial_no) == ("", "", "", "")
    # A type without a name reads None; no inquiry data leaves it empty.
    assert info.device_type == (None if strings else "")


def test_memory_stays_flat_over_snapshots(node, fixture_pools):
    for description in fixture_pools.values():
        node.pool(description)
    script = """
import sys
sys.path.insert(0, sys.argv[1])
import qzm_python_zfslib as z
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
def cycles(n):
    for _ in range(n):
        d = z.new_zpool_iter_data()
        z.qzm_zpool_init(d)
        assert d.qzm_zpool_head.vdev_list.next.name
        z.qzm_zpool_fini(d)
cycles(100)
before = rss()
cycles(1000)
print(rss() - before)
"""
    out = subprocess.run([sys.executable, "-c", script, os.path.join(BUILD, "lib")], check=True,
                         capture_output=True, text=True, timeout=300).stdout
    assert int(out) < 1 << 20, "resident memory grew by %s bytes" % out


# What a careless or hostile caller may do: each step must raise or do
# nothing, never end the interpreter. Each runs in an interpreter of its own
# so that a crash fails only its case.
HOSTILE = {
    "init of None": "expect(TypeError, z.qzm_zpool_init, None)",
    "fini of None": "z.qzm_zpool_fini(None)",
    "getter of None": "expect(TypeError, native.zpool_iter_data_def_qzm_zpool_head_get, None)\n"
                      "expect(TypeError, native.qzm_vdev_node_def_guid_string, None)\n"
                      "expect(TypeError, native.qzm_zpool_node_def_vdev_list_get, None)",
    "pool tests and inquiry of None": "expect(TypeError, z.is_zpool_imported, None)\n"
                                      "expect(TypeError, z.is_zpool_resilvering, None)\n"
                                      "expect(TypeError, z.qzm_uscsi_inquiry, None)",
    "fini of a record Python owns": "d = z.zpool_iter_data_def()\nz.qzm_zpool_init(d)\n"
                                    "z.qzm_zpool_fini(d)\ndel d\ngc.collect()",
    "fini twice": "d = z.new_zpool_iter_data()\nz.qzm_zpool_init(d)\nz.qzm_zpool_fini(d)\n"
                  "z.qzm_zpool_fini(d)",
    "use after fini": "d = z.new_zpool_iter_data()\nz.qzm_zpool_init(d)\nz.qzm_zpool_fini(d)\n"
                      "expect(TypeError, lambda: d.qzm_zpool_head)\n"
                      "expect(TypeError, z.qzm_zpool_init, d)",
    "a node kept past its record's fini": "d = z.new_zpool_iter_data()\nz.qzm_zpool_init(d)\n"
                                          "p = d.qzm_zpool_head\nv = p.vdev_list\nr = p.vdev_root\n"
                                          "z.qzm_zpool_fini(d)\n"
                                          "expect(TypeError, lambda: p.vdev_list)\nexpect(TypeError, lambda: p.next)\n"
                                          "expect(TypeError, lambda: v.name)\nexpect(TypeError, v.guid_string)\n"
                                          "expect(TypeError, lambda: r.path)\nexpect(TypeError, lambda: v.next)",
    "a node kept past the end of its record": "d = z.zpool_iter_data_def()\nz.qzm_zpool_init(d)\n"
                                              "v = d.qzm_zpool_head.vdev_list\ndel d\ngc.collect()\n"
                                              "expect(TypeError, lambda: v.state)",
    # A later snapshot reuses the memory of an earlier one: every object
    # kept from a finished snapshot still raises, however many came after,
    # and the objects of the live snapshot read as usual.
    "nodes kept over many later snapshots": (
        "kept, churn = [], []\n"
        "for cycle in range(150):\n"
        "    d = z.new_zpool_iter_data() if cycle % 2 else z.zpool_iter_data_def()\n"
        "    z.qzm_zpool_init(d)\n"
        "    p = d.qzm_zpool_head\n"
        "    assert p.vdev_root.name and p.vdev_list.next.type\n"
        "    for old in kept:\n"
        "        for read in NODE_READS[type(old).__name__]:\n"
        "            expect(TypeError, read, old)\n"
        "    kept += [p, p.next, p.vdev_root, p.vdev_list, p.vdev_list.next]\n"
        "    churn = [z.qzm_vdev_node_def() for _ in range(cycle % 3)]\n"
        "    z.qzm_zpool_fini(d)\n"
        "    for old in kept:\n"
        "        for read in NODE_READS[type(old).__name__]:\n"
        "            expect(TypeError, read, old)\n"
        "    assert all(n.name is None for n in churn)\n"),
    "destructors called directly": (
        "d = z.new_zpool_iter_data()\nz.qzm_zpool_init(d)\n"
        "v, w, p = d.qzm_zpool_head.vdev_list, d.qzm_zpool_head.vdev_list, d.qzm_zpool_head\n"
        "alone = z.qzm_vdev_node_def()\n"
        "for obj, delete in ((v, native.delete_qzm_vdev_node_def), (p, native.delete_qzm_zpool_node_def),\n"
        "                    (alone, native.delete_qzm_vdev_node_def)):\n"
        "    delete(obj)\n"
        "    expect(TypeError, delete, obj)\n"
        "    for read in NODE_READS[type(obj).__name__]:\n"
        "        expect(TypeError, read, obj)\n"
        "assert w.name == d.qzm_zpool_head.vdev_list.name\n"
        "z.qzm_zpool_fini(d)\n"
        "for _ in range(20):\n"
        "    d = z.new_zpool_iter_data()\n    z.qzm_zpool_init(d)\n    z.qzm_zpool_fini(d)\n"
        "expect(TypeError, lambda: w.name)\n"
        "del v, w, p, alone\ngc.collect()"),
    # The record's own destructor called directly frees it as a fini does:
    # its object is emptied, so nothing reads or frees the record again.
    "record destructor called directly": (
        "d = z.zpool_iter_data_def()\nz.qzm_zpool_init(d)\np = d.qzm_zpool_head\n"
        "native.delete_zpool_iter_data_def(d)\n"
        "expect(TypeError, lambda: d.qzm_zpool_head)\nexpect(TypeError, native.delete_zpool_iter_data_def, d)\n"
        "expect(TypeError, z.qzm_zpool_init, d)\nexpect(TypeError, lambda: p.vdev_list)\n"
        "z.qzm_zpool_fini(d)\ndel d, p\ngc.collect()"),
    "end of a filled record Python owns": "d = z.zpool_iter_data_def()\nz.qzm_zpool_init(d)\n"
                                          "assert d.qzm_zpool_head.vdev_list.name\ndel d\ngc.collect()",
    # The inquiry's record is the library's static one: told to own it, or
    # its destructor called, the object frees nothing, and later inquiries
    # and records Python makes work on.
    "the inquiry record told to own": (
        "for told in ((True,), (False, True), (True, False, True)):\n"
        "    r = z.qzm_uscsi_inquiry('/no/such/disc')\n"
        "    for own in told:\n"
        "        r.thisown = own\n"
        "    del r\n    gc.collect()\n"
        "r = z.qzm_uscsi_inquiry('/no/such/disc')\n"
        "r.this.own(True)\ndel r\ngc.collect()\n"
        "r = z.qzm_uscsi_inquiry('/no/such/disc')\n"
        "assert type(r).__name__ == 'py_uscsi_info_t' and (r.errtype, r.vendor) == ('open', '')\n"
        "made = z.py_uscsi_info_t()\nassert made.errtype is None\ndel made, r\ngc.collect()"),
    "the inquiry record's destructor called": (
        "r = z.qzm_uscsi_inquiry('/no/such/disc')\n"
        "native.delete_py_uscsi_info_t(r)\nnative.delete_py_uscsi_info_t(r)\n"
        "again = z.qzm_uscsi_inquiry('/no/such/disc')\n"
        "assert type(again).__name__ == 'py_uscsi_info_t' and again.errtype == 'open'\n"
        "del r, again\ngc.collect()"),
}


@pytest.mark.parametrize("steps", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_calls_never_end_the_interpreter(node, fixture_pools, steps):
    for description in fixture_pools.values():
        node.pool(description)
    script = """
import gc, sys
sys.path.insert(0, sys.argv[1])
import qzm_python_zfslib as z
import _qzm_python_zfslib as native
NODE_READS = {
    "qzm_zpool_node_def": [lambda n: n.next, lambda n: n.vdev_root, lambda n: n.vdev_list],
    "qzm_vdev_node_def": [lambda n: n.name, lambda n: n.path, lambda n: n.state, lambda n: n.next,
                          lambda n: n.guid, lambda n: n.guid_string(), lambda n: n.usage_string(),
                          lambda n: n.read_errors, lambda n: n.status],
}
def expect(error, function, *args):
    try:
        function(*args)
    except error:
        return
    raise AssertionError("no %s from %r" % (error.__name__, function))
""" + steps + "\nprint('survived')\n"
    r = subprocess.run([sys.executable, "-c", script, os.path.join(BUILD, "lib")], capture_output=True,
                       text=True, timeout=120)
    assert (r.returncode, r.stdout) == (0, "survived\n"), r.stderr
