"""How vnqli prints replies: the envelope against a reference rendering made
here with Python's json module, plain error texts, replies that do not
decode, and the two typed pool listings."""

import decimal
import json
import math

import pytest


def go_number(x):
    """Shortest round-trip digits; plain notation from 1e-6 up to below 1e21."""
    x = float(x)
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    sign, digits, exponent = decimal.Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exponent += 1
    text = "".join(map(str, digits))
    point = len(text) + exponent  # digits before the decimal point
    out = "-" if sign else ""
    if abs(x) < 1e-6 or abs(x) >= 1e21:
        e = point - 1
        mantissa = text[0] + ("." + text[1:] if len(text) > 1 else "")
        return out + mantissa + ("e-%d" % -e if e < 0 else "e+%02d" % e)
    if point <= 0:
        return out + "0." + "0" * -point + text
    if point >= len(text):
        return out + text + "0" * (point - len(text))
    return out + text[:point] + "." + text[point:]


def go_string(s):
    s = "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)
    text = json.dumps(s, ensure_ascii=False)
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text


def reference(value, level=0, generic=True):
    pad = "  " * (level + 1)
    end = "  " * level
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, int) and not generic:
        return str(value)
    if isinstance(value, (int, float)):
        return go_number(value)
    if isinstance(value, str):
        return go_string(value)
    if isinstance(value, list):
        if not value:
            return "[]"
        return "[\n" + ",\n".join(pad + reference(v, level + 1, generic) for v in value) + "\n" + end + "]"
    if not value:
        return "{}"
    keys = sorted(value, key=lambda k: k.encode()) if generic else list(value)
    return "{\n" + ",\n".join(pad + go_string(k) + ": " + reference(value[k], level + 1, generic)
                              for k in keys) + "\n" + end + "}"


def reference_envelope(reply_bytes):
    data = json.loads(reply_bytes.decode("utf-8", "replace"))
    fields = {"timeout": 0, "errormsg": None, "exectime": 0, "error": False, "output": None}
    for key, value in data.items():
        if key.lower() in fields and value is not None or key.lower() in ("errormsg", "output"):
            fields[key.lower()] = value
    return ("{\n  \"timeout\": %d,\n  \"errorMsg\": %s,\n  \"execTime\": %s,\n  \"error\": %s,\n"
            "  \"output\": %s\n}\n" % (fields["timeout"], reference(fields["errormsg"], 1),
                                       go_number(fields["exectime"]),
                                       "true" if fields["error"] else "false",
                                       reference(fields["output"], 1)))


CORPUS = [
    b'{"timeout": 5, "extra": 1}',
    b'{"output": {"b": 1, "a": 2}}',
    b'{"output": [5, 1e21, 1e-7, 0.1, 1e20, 123456789012345678901234, 1.5e-6, 1e-6, 0.000001234,'
    b' -0.0, 12345678901234567891, 2.5, 1e300, 5e-324, 100, -17, 3.14159, 1.7976931348623157e308,'
    b' 9007199254740993, 0.30000000000000004, 1e-10, 123e18, 999999999999999999999]}',
    b'{"execTime": 1e21, "timeout": 18446744073709551615, "errorMsg": "x"}',
    b'{"execTime": 0.0000001, "output": 1e-7}',
    '{"errorMsg": "a<b>&c \u2028 \u2029 \\" \\\\ \\n\\t\\r\\b\\f\\u0001\\u001f\x7f \u00e9 \U0001F600",'
    ' "output": {"z": {"y": [], "x": {}}, "A": null, "a": true, "m": false}}'.encode(),
    b'{"TIMEOUT": 7, "ExecTime": 2, "OUTPUT": "x", "ErrorMSG": ["e", 1]}',
    b'{"output": {"\xc3\xa9": 1, "z": 2, "Z": 3, "_": 4, "<k>": 5, "": 6}}',
    b'{"output": "bad \xff byte \xc0 and lone \\ud800 surrogate \\udc00 and pair \\ud83d\\ude00"}',
    b'{"output": [[[]], [{}], {"deep": {"deeper": [1, {"b": null, "a": [true]}]}}]}',
    b'{"errorMsg": null, "output": null, "timeout": null, "execTime": null, "error": null}',
    b'  {"timeout": 1, "timeout": 2, "Timeout": 3}  \n',
    b'{}',
]


@pytest.mark.parametrize("reply", CORPUS, ids=range(len(CORPUS)))
def test_printed_reply_equals_reference(session, rest, reply):
    rest.reply(reply)
    r = session("cluster", "info")
    assert r.out == reference_envelope(reply)
    assert (r.returncode, r.err) == (0, "")


@pytest.mark.parametrize("body,message", [
    ("404 page not found", "404 page not found"),
    ("500 <html><b>boom</b></html>", "500 htmlbboom/b/html"),
    ('400 "quoted" \\ back\nline & <amp>', '400 "quoted" \\ back\nline & amp'),
    ("50", "50"),
])
def test_plain_error_text_becomes_an_error_envelope(session, rest, body, message):
    rest.reply(body, status=500)
    r = session("cluster", "info")
    assert r.out == ('{\n  "timeout": 0,\n  "errorMsg": %s,\n  "execTime": 0,\n  "error": true,\n'
                     '  "output": ""\n}\n' % go_string(message))
    # Printed, but a reply that reports an error fails the command.
    assert r.returncode == 1 and r.err == ""


def test_error_reply_is_printed_and_fails(session, rest):
    rest.reply('{"error": true, "errorMsg": "no such service"}')
    r = session("service", "info", "--name", "x")
    assert '"errorMsg": "no such service"' in r.out
    assert r.returncode == 1


@pytest.mark.parametrize("body,cause", [
    (b"<html>404</html>", "cannot decode the reply"),
    (b'{"timeout": -1}', '"timeout" (-1) as an unsigned integer'),
    (b'{"timeout": 1.5}', '"timeout" (1.5) as an unsigned integer'),
    (b'{"timeout": "5"}', '"timeout" (a text) as an unsigned integer'),
    (b'{"timeout": 18446744073709551616}', "as an unsigned integer"),
    (b'{"error": "yes"}', '"error" (a text) as a boolean'),
    (b'{"execTime": "1"}', '"execTime" (a text) as a number'),
    (b'{"output": 1e400}', "cannot decode the reply"),
    (b"[]", "as a JSON object"),
    (b'{"output": 1', "cannot decode the reply"),
    (b'{"output": 1} x', "cannot decode the reply"),
    (b"", "cannot decode the reply"),
])
def test_undecodable_reply_stops(session, rest, body, cause):
    rest.reply(body)
    r = session("cluster", "info")
    assert r.out == ""
    assert r.returncode == 1
    assert cause in r.err and len(r.err.splitlines()) == 1


def nested(levels, inner=b"0", open_=b"[", close=b"]", member=b""):
    """An envelope whose output is `levels` arrays (or objects) deep."""
    return b'{"output": ' + (open_ + member) * levels + inner + close * levels + b"}"


@pytest.mark.parametrize("body", [
    nested(50000, b"1", b"{", b"}", b'"a":'),     # once a crash with nothing printed
    nested(2000),                                # once megabytes of blanks
    nested(256),                                 # one level past the limit with the envelope
    b'{"errorMsg": ' + b"[" * 300 + b"]" * 300 + b"}",
], ids=["objects-50000", "arrays-2000", "arrays-256", "errorMsg-300"])
def test_reply_nested_too_deep_stops(session, rest, body):
    rest.reply(body)
    r = session("cluster", "info")
    assert (r.out, r.returncode) == ("", 1)
    assert "cannot decode the reply: nested deeper than 256 levels" in r.err
    assert len(r.err.splitlines()) == 1


def test_reply_at_the_nesting_limit_prints_within_a_bound(session, rest):
    # The deepest reply allowed, with a wide array at its bottom: every line
    # carries the deepest indentation, and still the output stays within a
    # fixed multiple of the reply.
    for body in (nested(255), nested(255, b",".join([b"0"] * 5000)),
                 nested(255, b"1", b"{", b"}", b'"k":'),
                 b'{"output": "' + b"[" * 5000 + b'"}'):
        rest.reply(body)
        r = session("cluster", "info")
        assert (r.returncode, r.err) == (0, ""), body[:40]
        assert r.out == reference_envelope(body)
        assert len(r.out) <= 2 * 256 * len(body)


# Typed pool listings.

def listing(output, **envelope):
    doc = {"timeout": envelope.get("timeout", 0), "errorMsg": envelope.get("errorMsg", ""),
           "execTime": envelope.get("execTime", 0), "error": envelope.get("error", False),
           "output": output}
    return reference(doc, 0, generic=False) + "\n"


POOLS = (b'{"error": false, "execTime": 1.25, "timeout": 3, "output": ['
         b'{"pool": "tank", "guid": "1", "importedNode": "nodea", "props": ['
         b'{"value": "on", "SOURCE": "local", "Property": "dedup", "x": 1}]},'
         b'{"Pool": "", "GUID": "2", "props": null},'
         b'{"pool": "t3", "guid": "3", "importedNode": "", "props": []}]}')


def test_pool_list_without_props(session, rest):
    rest.reply(POOLS)
    r = session("zpool", "list")
    assert r.out == listing([{"pool": "tank", "guid": "1", "importedNode": "nodea"},
                             {"guid": "2", "importedNode": ""},
                             {"pool": "t3", "guid": "3", "importedNode": ""}],
                            timeout=3, execTime=1.25)
    assert r.returncode == 0


def test_pool_list_with_props(session, rest):
    rest.reply(POOLS)
    r = session("zpool", "list", "--props")
    assert r.out == listing([{"pool": "tank", "guid": "1", "importedNode": "nodea",
                              "props": [{"VALUE": "on", "SOURCE": "local", "PROPERTY": "dedup"}]},
                             {"guid": "2", "importedNode": "", "props": None},
                             {"pool": "t3", "guid": "3", "importedNode": "", "props": []}],
                            timeout=3, execTime=1.25)


def test_clusterable_pools(session, rest):
    reply = (b'{"output": [{"pool": "tank", "guid": "1", "importedNode": "a", "devices": ['
             b'{"usage": "data", "GUID": "g", "Name": "c1", "Devid": "id", "Path": "/dev/c1",'
             b' "Status": "ONLINE"}]}]}')
    rest.reply(reply)
    r = session("zpool", "clusterable", "--devices")
    assert r.out == listing([{"Pool": "tank", "guid": "1", "importedNode": "a", "devices": [
        {"Usage": "data", "GUID": "g", "Name": "c1", "Devid": "id", "Path": "/dev/c1",
         "Status": "ONLINE"}]}])
    rest.reply(reply)
    r = session("zpool", "clusterable")
    assert r.out == listing([{"Pool": "tank", "guid": "1", "importedNode": "a"}])
    rest.reply(b'{"output": null}')
    assert session("zpool", "clu").out == listing(None)


@pytest.mark.parametrize("argv", [["zpool", "list"], ["zpool", "clusterable"]])
@pytest.mark.parametrize("reply,printed", [
    (b'{"error": true, "errorMsg": "no <pools>"}',
     '{"timeout":0,"errorMsg":"no \\u003cpools\\u003e","execTime":0,"error":true,"output":""}\n'),
    (b"404 page not found",
     '{"timeout":0,"errorMsg":"404 page not found","execTime":0,"error":true,"output":""}\n'),
])
def test_listing_error_is_printed_compact_and_fails(session, rest, argv, reply, printed):
    rest.reply(reply)
    r = session(*argv)
    assert (r.out, r.returncode) == (printed, 1)


@pytest.mark.parametrize("reply,cause", [
    (b'{"error":true,"errorMsg":"x","output":"oops"}', '"output" (a text) as a list'),
    (b'{"errorMsg": {"a": 1}, "output": []}', '"errorMsg" (an object) as a text'),
    (b'{"output": [{"guid": 5}]}', '"guid" (5) as a text'),
    (b'{"output": [7]}', "as a pool record"),
    (b'{"error": true, "errorMsg": "x", "output": {"a": 1}}', '"output" (an object) as a text'),
])
def test_listing_that_does_not_decode_stops(session, rest, reply, cause):
    rest.reply(reply)
    r = session("zpool", "list")
    assert (r.out, r.returncode) == ("", 1)
    assert cause in r.err


def test_listing_ignores_a_bad_nested_list_it_does_not_print(session, rest):
    rest.reply(b'{"output": [{"pool": "tank", "props": "not a list"}]}')
    r = session("zpool", "list")
    assert r.returncode == 0 and '"pool": "tank"' in r.out


def test_no_cluster_defined_is_printed_as_is(session, rest):
    rest.reply(b'{"error": true, "errorMsg": "No cluster defined"}')
    r = session("zpool", "clusterable")
    assert (r.out, r.returncode) == ('{"error": true, "errorMsg": "No cluster defined"}\n', 0)
