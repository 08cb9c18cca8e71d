"""The wire bytes of the target sync records, checked against an encoder of
its own (RFC 4506 rules, the field order of the definition) for a table of
records, and the decoder's limits on hostile input."""

import struct
import time

import pytest

from probe import probe


class X:
    """A tiny XDR writer."""

    def __init__(self):
        self.b = b""

    def int(self, v):
        self.b += struct.pack(">i", v)
        return self

    def uint(self, v):
        self.b += struct.pack(">I", v)
        return self

    def hyper(self, v):
        self.b += struct.pack(">Q", v)
        return self

    def opaque(self, data):
        self.uint(len(data))
        self.b += data + b"\0" * (-len(data) % 4)
        return self

    def string(self, s=None):
        return self.opaque((s or "").encode())

    def chain(self, nodes, write):
        for node in nodes:
            self.uint(1)
            write(self, node)
        return self.uint(0)

    def optional(self, record, write):
        if record is None:
            return self.uint(0)
        self.uint(1)
        write(self, record)
        return self


def view(x, v):
    guid, hg, tg, lun, index = v
    x.string(guid).string(hg).string(tg).string(lun).int(index).uint(0).uint(0)


def members(x, name):
    x.string(name)


def group(x, g):
    name, tag, count, names = g
    x.string(name).uint(0).int(tag).int(count).chain(names, members)


def request(strings=None, command=0, offset=0, append=0, unloads=0, block=b"", isns=(), props=(), groups=(),
            views=(), names=(), flags=(), alua=("", "", 2, 0), timeout=(0, 0, 0, 5000, 300)):
    strings = strings or {}
    x = X()
    order = ["alias", "alua_node_to_restore_to", "auth_method", "chap_secret", "chap_secret_file", "chap_user"]
    for s in order:
        x.string(strings.get(s))
    x.int(command)
    for s in ["isns", "new_target_node_name", "radius_secret", "radius_secret_file", "radius_server",
              "target_node_name", "initiator_node_name", "tpgs_to_apply", "tpgs_to_remove", "lu_name", "lu_file",
              "size", "checksum_file", "rsync_source_dir", "rsync_source_file", "rsync_new_source_file",
              "rsync_patched_file", "rsync_signature_file", "rsync_delta_file", "rsync_read_filename",
              "device_path", "originating_host"]:
        x.string(strings.get(s))
    x.int(offset).int(append).int(unloads).opaque(block)
    x.chain(isns, lambda x, s: x.string(s))
    x.chain(props, lambda x, p: x.string(p[0]).string(p[1]).int(p[2]))
    x.chain(groups, group)
    x.chain(views, view)
    x.chain(names, lambda x, s: x.string(s))
    for i in range(40):
        x.uint(1 if i in flags else 0)
    x.string(alua[0]).string(alua[1]).uint(alua[2]).uint(alua[3])
    x.uint(timeout[0]).int(timeout[1]).int(timeout[2]).int(timeout[3]).int(timeout[4])
    return x.b


def reply(host="", log="", code=0, sys_enabled=0, sys_node=2, defaults=None, lus=(), block=b"", state=None, targets=()):
    x = X()
    x.string().string().string().string().uint(0).string(host).string(log).string().int(code).string()
    x.string().string().uint(sys_enabled).int(sys_node).uint(0).int(2)
    x.optional(defaults, lambda x, d: [x.string(s) for s in d[:6]] and x.int(d[6]))
    x.uint(0).uint(0)                      # hg_list, initiator_list
    x.chain(lus, lu)
    x.opaque(block)
    x.optional(state, lambda x, s: x.string(s[0]).string(s[1]).string(s[2]).int(s[3]))
    x.chain(targets, target)
    x.uint(0).uint(0).uint(0)              # tg_list, tpg_list, views_list
    return x.b


def lu(x, entry):
    guid, views, count = entry
    for i in range(15):
        x.string(guid if i == 4 else None)
    x.int(-1).int(-1).int(-1).int(count)
    x.chain(views, view)


def target(x, t):
    name, tpgs, sessions = t
    x.string(name)
    for _ in range(9):
        x.string()
    x.int(0).int(0).int(0).uint(1)
    x.chain(tpgs, group)
    x.chain(sessions, lambda x, s: x.string(None).string(s).string(None))


def admin(x, a):
    x.int(1).uint(4294967295).uint(9)
    for flag in (0, 0, 0, 0, 0, 0, 1):
        x.uint(flag)
    x.int(0).int(2).int(1700000000).int(-1).int(3).string("r")
    x.chain(["node1"], lambda x, s: x.string(s))
    x.uint(0)


def queue_entry():
    x = X().int(9).int(-5).hyper(2 ** 64 - 1).string("tank").hyper(2 ** 40 + 5)
    for _ in range(13):
        x.string()
    x.chain(["m1"], lambda x, s: x.string(s))
    admin(x, None)
    return x.uint(0).b          # no next entry


GUID = "600144F0000000000000000000000001"

CASES = {
    "request-default": request(),
    "request-null": request(alua=("", "", 0, 0), timeout=(0, 0, 0, 0, 0)),
    "request-flags": request(flags={0, 7, 28, 39}),
    "request-lists": request(
        strings={"alias": "al", "lu_name": GUID}, command=13, offset=-2, append=1, unloads=7, block=b"abcde",
        isns=["is1", "is2", "is3"], props=[("VID", "VNQ", 3)], groups=[("hg1", 0, 2, ["iqn.a", "iqn.b"])],
        views=[(None, "hg1", None, "12", -1)], alua=("", "", 1, 1), timeout=(1, 250000, 2, 5000, 300)),
    "reply-empty": reply(),
    "reply-lists": reply(
        host="node1", code=32770, sys_enabled=1, sys_node=1,
        defaults=(None, None, None, None, "enabled", None, 2), lus=[(GUID, [(None, None, None, None, 0)], 1)],
        block=b"xyz", state=("online", None, None, -1), targets=[("iqn.t", [("tpg1", 2, 0, [])], ["iqn.i"])]),
    "queue-entry": queue_entry(),
    "admin": (lambda x: (admin(x, None), x.b)[1])(X()),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_bytes_agree(case):
    r = probe("encode", case)
    assert r.returncode == 0, r.stderr
    assert bytes.fromhex(r.stdout.decode().strip()) == CASES[case]


def program_bytes(case):
    r = probe("encode", case)
    assert r.returncode == 0, r.stderr
    return bytes.fromhex(r.stdout.decode().strip())


def test_record_sizes_and_offsets():
    # Sizes and offsets of what the program sends, not of this file's encoder.
    default = program_bytes("request-default")
    assert len(default) == 348
    assert len(program_bytes("request-null")) == 348
    # The 40 flags sit 152 bytes in front of the end (flags, ALUA, time-outs).
    flags = program_bytes("request-flags")[-196:-36]
    assert [i for i in range(40) if flags[4 * i:4 * i + 4] == b"\0\0\0\1"] == [0, 7, 28, 39]
    # Five bytes of data go out as length 5, the bytes and three zero bytes.
    lists = program_bytes("request-lists")
    assert b"\0\0\0\5abcde\0\0\0" in lists
    # An absent list is one FALSE word: an empty data block and then the five
    # absent lists of a default request are six zero words.
    assert default[4 * 32:4 * 38] == b"\0" * 24
    # Three nodes are TRUE node TRUE node TRUE node FALSE.
    three = b"".join(struct.pack(">I", 1) + X().string(s).b for s in ("is1", "is2", "is3"))
    assert three + struct.pack(">I", 0) in lists


def test_long_beyond_32_bits_fails_to_encode():
    assert probe("encode", "request-long-overflow").returncode == 1


@pytest.mark.parametrize("case,kind", [("request-lists", "request"), ("request-default", "request"),
                                       ("reply-lists", "reply"), ("reply-empty", "reply")])
def test_decode_round_trip(case, kind):
    r = probe("decode", kind, input=CASES[case])
    assert r.returncode == 0, r.stderr
    assert bytes.fromhex(r.stdout.decode().strip()) == CASES[case]


def hostile_requests():
    before_lists = request()[:4 * 28 + 4 * 5]           # the strings, the enum and the numbers
    million = X()
    million.b = request()[:4 * 35]                      # up to and with the data block
    node = struct.pack(">I", 1) + X().string("x").b
    million.b += node * 1000000 + struct.pack(">I", 0)
    return {
        "huge string length": struct.pack(">I", 0xFFFFFFFF) + b"abc",
        "string beyond 4096": X().string("a" * 4097).b + request()[4:],
        "data block beyond 16384": before_lists[:4 * 33] + X().opaque(b"z" * 16385).b,
        "huge data block length": before_lists[:4 * 33] + struct.pack(">I", 0xFFFFFFFF),
        "million-node list": million.b,
        "truncated": request()[:-1],
    }


@pytest.mark.parametrize("name", sorted(hostile_requests()))
def test_hostile_request_fails_fast(name):
    data = hostile_requests()[name]
    start = time.monotonic()
    r = probe("decode", "request", input=data)
    assert r.returncode == 1, (name, r.stdout[:80])
    assert time.monotonic() - start < 10


def test_reply_takes_a_long_log_text():
    # A reply carries the whole log of a call: longer than any request text.
    data = reply(host="n", log="L" * 100000)
    r = probe("decode", "reply", input=data)
    assert r.returncode == 0
    assert bytes.fromhex(r.stdout.decode().strip()) == data
