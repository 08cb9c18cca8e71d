"""vnqli's command tree against a fake REST API: what each command sends,
what it refuses before sending, and what the parser does with bad input."""

import pytest

from conftest import COOKIE, PRINTED_DEFAULT, ordered, resolve


POOLS_REPLY = ('{"timeout": 1, "errorMsg": "", "execTime": 0.25, "error": false, "output": '
               '[{"pool": "tank", "guid": "42", "importedNode": "nodea", "extra": 1}]}')
POOLS_PRINTED = ('{\n  "timeout": 1,\n  "errorMsg": "",\n  "execTime": 0.25,\n  "error": false,\n'
                 '  "output": [\n    {\n      "pool": "tank",\n      "guid": "42",\n'
                 '      "importedNode": "nodea"\n    }\n  ]\n}\n')
CLUSTERABLE_REPLY = ('{"timeout": 1, "errorMsg": "", "execTime": 0.25, "error": false, "output": '
                     '[{"pool": "tank", "guid": "42", "importedNode": ""}]}')
CLUSTERABLE_PRINTED = ('{\n  "timeout": 1,\n  "errorMsg": "",\n  "execTime": 0.25,\n'
                       '  "error": false,\n  "output": [\n    {\n      "Pool": "tank",\n'
                       '      "guid": "42",\n      "importedNode": ""\n    }\n  ]\n}\n')

# argv, method, path, body (JSON text in the order it must have; None: no
# body at all), and where it differs from the default, (reply, printed).
LEAVES = [
    (["cluster", "create", "--name", "alpha", "--nodes", "nodea,nodeb"],
     "POST", "/cluster", '{"clusterName": "alpha", "nodes": ["nodea", "nodeb"]}'),
    (["cluster", "create", "-n", "alpha", "-s", "nodea,,nodeb", "--force", "--nonetmon", "--serial",
      "--fcmon", "--nethbs", "nodea:nodeb,nodeb:nodec:x,nodea:nodec"],
     "POST", "/cluster",
     '{"clusterName": "alpha", "nodes": ["nodea", "", "nodeb"], "force": true,'
     ' "networkMonitoringEnabled": false, "serialHeartbeatEnabled": true,'
     ' "fcMonitoringEnabled": true, "networkHeartbeats": [["nodea", "nodeb"],'
     ' ["nodeb", "nodec"], ["nodea", "nodec"]]}'),
    (["cluster", "create", "--name", "alpha", "--nodes", "a,b", "--nethbs", "a:b"],
     "POST", "/cluster", '{"clusterName": "alpha", "nodes": ["a", "b"], "networkHeartbeats": [["a", "b"]]}'),
    (["cluster", "destroy", "-y"], "DELETE", "/cluster", '{"request_type": "destroy"}'),
    (["cl", "i"], "GET", "/cluster", None),
    (["cluster", "stopall", "--yestoall"], "POST", "/cluster/services/stopAll", None),
    (["cluster", "sr"], "GET", "/cluster/tools/allScsiRes", None),
    (["property", "add", "--name", "k1", "--value", "v1"], "POST", "/cluster/props",
     '{"value": "v1", "key": "k1"}'),
    (["property", "get", "--name", "a b/c?"], "GET", "/cluster/props/a%20b%2Fc%3F", None),
    (["pr", "l"], "GET", "/cluster/props", None),
    (["pr", "delete", "--name", "k1", "-y"], "DELETE", "/cluster/props/k1", None),
    (["property", "update", "--name", "k1", "--value", "true", "-y"], "PUT", "/cluster/props/k1",
     '{"value": "true"}'),
    (["docker", "a", "--container", "web"], "POST", "/cluster/svc-docker", '{"container": "web"}'),
    (["docker", "find"], "GET", "/virtual/docker", None),
    (["heartbeat", "create", "--type", "DISK", "--devid", "id1"], "POST", "/cluster/heartbeats",
     '{"hbType": "disc", "devid": "id1"}'),
    (["hb", "c", "--type", "Network", "--nodes", "nodea#10.0.0.1,nodeb#10.0.0.2"], "POST",
     "/cluster/heartbeats",
     '{"hbType": "net", "nodeMapping": [{"node": "nodea", "privateAddress": "10.0.0.1"},'
     ' {"node": "nodeb", "privateAddress": "10.0.0.2"}]}'),
    (["hb", "c", "--type", "net", "--nodes", "nodea,nodeb", "--devid", "d"], "POST", "/cluster/heartbeats",
     '{"hbType": "net", "devid": "d", "nodeMapping": [{"node": "nodea", "privateAddress": "nodea"},'
     ' {"node": "nodeb", "privateAddress": "nodeb"}]}'),
    (["heartbeat", "delete", "--linkid", "7"], "DELETE", "/cluster/heartbeats/7", None),
    (["hb", "status"], "GET", "/cluster/heartbeats", None),
    (["network", "addresses"], "GET", "/system/network/addrs", None),
    (["net", "i"], "GET", "/system/network/ifaces", None),
    (["node", "add", "--node", "nodec", "--hbs", "nodec-priv:nodea:nodea-priv,nodec-priv:nodeb:nodeb-priv"],
     "POST", "/cluster/nodes",
     '{"node": "nodec", "hbs": [{"srcPrivateAddress": "nodec-priv", "node": "nodea",'
     ' "dstPrivateAddress": "nodea-priv"}, {"srcPrivateAddress": "nodec-priv", "node": "nodeb",'
     ' "dstPrivateAddress": "nodeb-priv"}]}'),
    (["n", "add", "-n", "nodec"], "POST", "/cluster/nodes", '{"node": "nodec"}'),
    (["node", "address", "-n", "nodea"], "GET", "/cluster/nodes/nodea/network/addrs", None),
    (["node", "allauto", "-n", "nodea", "-y"], "POST", "/cluster/nodes/nodea/allAuto", None),
    (["node", "allmanual", "-n", "nodea", "-y"], "POST", "/cluster/nodes/nodea/allManual", None),
    (["node", "allstop", "-n", "nodea", "-y"], "POST", "/cluster/nodes/nodea/stopAll", None),
    (["node", "backup", "--node", "nodea"], "POST", "/cluster/nodes/nodea/backup", None),
    (["node", "backuplist", "--node", "nodea"], "GET", "/cluster/nodes/nodea/backupList", None),
    (["node", "discover"], "GET", "/cluster/tools/getClusterableNodes", None),
    (["node", "discs", "-node", "nodea"], "GET", "/cluster/nodes/nodea/disks", None),
    (["node", "evacuate", "-n", "nodea", "-y"], "POST", "/cluster/nodes/nodea/evacuate", None),
    (["node", "info"], "GET", "/cluster/nodes", None),
    (["node", "info", "--node", "nodea"], "GET", "/cluster/nodes/nodea", None),
    (["node", "interfaces", "-n", "nodea"], "GET", "/cluster/nodes/nodea/network/ifaces", None),
    (["node", "offline", "-n", "nodea", "-y"], "POST", "/cluster/nodes/nodea/offline", None),
    (["node", "online", "-n", "nodea", "-y"], "POST", "/cluster/nodes/nodea/online", None),
    (["node", "remove", "-n", "nodea", "-y"], "DELETE", "/cluster/nodes/nodea", None),
    (["node", "replace", "--old", "nodea", "--new", "nodeb", "--privatehbs", "p1:q1,p2:q2", "-y"],
     "POST", "/cluster/nodes/nodea/replace", '{"newNode": "nodeb", "privHbts": [["p1", "q1"], ["p2", "q2"]]}'),
    (["node", "replace", "-old", "nodea", "-newnode", "nodeb", "--y"],
     "POST", "/cluster/nodes/nodea/replace", '{"newNode": "nodeb"}'),
    (["service", "auto", "--name", "svc1", "--node", "nodea"], "POST", "/cluster/services/svc1/auto",
     '{"node": "nodea"}'),
    (["service", "create", "--name", "svc1", "--guid", "123"], "POST", "/cluster/services",
     '{"serviceName": "svc1", "poolGUID": "123"}'),
    (["svc", "c", "-n", "svc1", "-g", "123", "--nodes", "nodea,nodeb", "--main", "nodea", "--desc", "d",
      "--panic", "--nodiskgrip", "--live", "--force", "--init", "30", "--runtime", "60",
      "-v", "vip01", "-i", "10.0.0.9", "-m", "24", "-c", "nodea:e0+nodeb:e1", "-6"],
     "POST", "/cluster/services",
     '{"serviceName": "svc1", "poolGUID": "123", "nodes": ["nodea", "nodeb"], "mainNode": "nodea",'
     ' "serviceDescription": "d", "exportReboot": "true", "diskgripEnable": "false", "live": "true",'
     ' "force": "true", "initTimeout": "30", "runTimeout": "60", "vips": [{"vipName": "vip01",'
     ' "ipAddress": "10.0.0.9", "netmask": "24", "IPv6": "true", "nodeMapping": [{"node": "nodea",'
     ' "nic": "e0"}, {"node": "nodeb", "nic": "e1"}]}]}'),
    (["service", "create", "-n", "svc1", "-g", "123", "--vipnetmask", "24"], "POST", "/cluster/services",
     '{"serviceName": "svc1", "poolGUID": "123"}'),
    (["service", "s", "--name", "svc1"], "GET", "/cluster/services/svc1", None),
    (["service", "ia"], "GET", "/cluster/services", None),
    (["service", "manual", "--name", "svc1", "--node", "nodea"], "POST", "/cluster/services/svc1/manual",
     '{"node": "nodea"}'),
    (["service", "move", "--name", "svc1", "--dest", "nodeb"], "POST", "/cluster/services/svc1/move/nodeb",
     '{"node": "nodeb"}'),
    (["svc", "p", "a", "--name", "svc1", "--pool", "p2", "--guid", "77"], "POST",
     "/cluster/services/svc1/additionalPools", '{"poolName": "p2", "poolGUID": "77"}'),
    (["service", "pools", "info", "--name", "svc1"], "GET", "/cluster/services/svc1/additionalPools", None),
    (["service", "pools", "r", "--name", "svc1", "--pool", "p2"], "DELETE",
     "/cluster/services/svc1/additionalPools/p2", "{}"),
    (["service", "repair", "--name", "svc1", "--node", "nodea"], "POST", "/cluster/services/svc1/repair",
     '{"node": "nodea"}'),
    (["service", "start", "--name", "svc1", "--node", "nodea"], "POST", "/cluster/services/svc1/start",
     '{"node": "nodea"}'),
    (["service", "stop", "--name", "svc1", "--node", "nodea"], "POST", "/cluster/services/svc1/stop",
     '{"node": "nodea"}'),
    (["service", "sa", "-y"], "POST", "/cluster/services/stopAll", None),
    (["svc", "v", "c", "-n", "svc1", "-v", "vip02", "-i", "10.0.0.8", "-c", "nodea:e0"], "POST",
     "/cluster/services/svc1/vips",
     '{"vipName": "vip02", "ipAddress": "10.0.0.8", "nodeMapping": [{"node": "nodea", "nic": "e0"}]}'),
    (["service", "vips", "info", "--name", "svc1"], "GET", "/cluster/services/svc1/vips", None),
    (["service", "vips", "remove", "--name", "svc1", "--vip", "vip02"], "DELETE",
     "/cluster/services/svc1/vips/vip02", "{}"),
    (["user", "l"], "GET", "/users", None),
    (["zfs", "create", "--name", "tank/fs", "--parent", "--sparse", "--dedup", "--mountpoint", "/m",
      "--quota", "1G", "--userquota", "u=1G", "--compression", "lz4", "--atime", "off", "--sharenfs", "on"],
     "POST", "/zfs/datasets",
     '{"name": "tank/fs", "parent": "true", "sparse": "true", "dedup": "on", "mountpoint": "/m",'
     ' "quota": "1G", "userquota": "u=1G", "compression": "lz4", "atime": "off", "sharenfs": "on"}'),
    (["zd", "c", "-n", "tank/fs"], "POST", "/zfs/datasets", '{"name": "tank/fs"}'),
    (["zfs", "destroy", "-d", "tank/fs", "-r"], "POST", "/zfs/datasets/destroy",
     '{"dataset": "tank/fs", "recursive": "true"}'),
    (["zfs", "list"], "GET", "/zfs/datasets", None),
    (["zfs", "rollback", "-d", "tank/fs@s1"], "POST", "/zfs/datasets/rollback", '{"dataset": "tank/fs@s1"}'),
    (["zfs", "snapshot", "c", "-d", "tank/fs", "-n", "s1", "-r"], "POST", "/zfs/datasets/snapshot",
     '{"name": "s1", "dataset": "tank/fs", "recursive": "true"}'),
    (["zfs", "snapshot", "l"], "GET", "/zfs/datasets/snapshot", None),
    (["zfs", "snapshot", "d", "-d", "tank/fs@s1"], "DELETE", "/zfs/datasets/snapshot",
     '{"dataset": "tank/fs@s1"}'),
    (["zpool", "create", "--name", "tank", "--devs", "c1,c2-c3,c4"], "POST", "/zfs/pools",
     '{"name": "tank", "mode": "jbod", "devs": "c1,c2-c3,c4"}'),
    (["zp", "c", "--name", "tank", "--mode", "mirror", "--devs", "c1,c2", "--spare", "c5", "--log", "c6",
      "--cache", "c7,c8"], "POST", "/zfs/pools",
     '{"name": "tank", "mode": "mirror", "devs": "c1,c2", "spare": "c5", "log": "c6", "cache": "c7,c8"}'),
    (["zpool", "destroy", "-p", "tank"], "DELETE", "/zfs/pools/tank", "{}"),
    (["zpool", "d", "--pool", "tank", "-f"], "DELETE", "/zfs/pools/tank", '{"force": "true"}'),
    (["zpool", "list"], "GET", "/zfs/pools", None, (POOLS_REPLY, POOLS_PRINTED)),
    (["zpool", "clu"], "GET", "/cluster/tools/getClusterablePools", None,
     (CLUSTERABLE_REPLY, CLUSTERABLE_PRINTED)),
    (["zpool", "export", "tank"], "POST", "/zfs/pools/tank/export", None),
    (["zpool", "import", "tank"], "POST", "/zfs/pools/tank/import", None),
    (["zpool", "lunward-backup", "tank"], "POST", "/zfs/pools/tank/lunwardBackup", None),
    (["zpool", "lunward-remove", "--", "-tank"], "POST", "/zfs/pools/-tank/lunwardRemove", None),
]


@pytest.mark.parametrize("row", LEAVES, ids=[" ".join(r[0]) for r in LEAVES])
def test_leaf_command_sends_its_request_and_prints_the_reply(session, rest, row):
    argv, method, path, body = row[:4]
    reply, printed = row[4] if len(row) > 4 else (None, PRINTED_DEFAULT)
    if reply is not None:
        rest.reply(reply)
    r = session(*argv)
    assert (r.returncode, r.err) == (0, "")
    assert r.out == printed
    assert len(rest.requests) == 1
    sent = rest.requests[0]
    assert (sent.method, sent.path) == (method, path)
    if body is None:
        assert sent.body == b""
    else:
        assert ordered(sent.body) == ordered(body)
    assert sent.header("Content-Type") is None
    assert sent.header("Expect") is None
    assert sent.header("Cookie") == "%s=%s" % COOKIE


def test_cluster_description_is_not_sent_and_the_operator_is_told(session, rest):
    r = session("cluster", "create", "--name", "alpha", "--nodes", "nodea,nodeb", "--desc", "lab")
    assert (r.returncode, r.out) == (0, PRINTED_DEFAULT)
    assert r.err.endswith(" Warning: the description is not sent: the REST API keeps no cluster "
                          "description\n")
    assert len(r.err.splitlines()) == 1
    assert ordered(rest.requests[0].body) == ordered('{"clusterName": "alpha", "nodes": ["nodea", "nodeb"]}')
    help_text = session("cluster", "create", "--help").out
    assert "Description of the cluster. Optional argument; not sent" in help_text


def test_every_leaf_command_is_in_the_table(vnqli):
    """The table above covers each command the tree defines (login, logout,
    the prompting user commands and service remove, which always asks, have
    tests of their own)."""
    covered = {tuple(resolve(vnqli, row[0])) for row in LEAVES}
    leaves = set()

    def walk(path):
        r = vnqli(*path, "--generate-completion")
        names = [n for n in r.out.split() if n != "help"]
        if names and not names[0].startswith("-"):
            for n in names:
                walk(path + [n])
        else:
            leaves.add(tuple(path))
    walk([])
    missing = leaves - covered - {("login",), ("logout",), ("user", "create"), ("user", "delete"),
                                  ("user", "modify"), ("service", "remove")}
    assert not missing


def test_stored_cookie_is_split_at_its_marks(session, rest, home):
    (home / ".vnqlicookie").write_text("token####v1####rest ignored")
    session("cluster", "info")
    (home / ".vnqlicookie").write_text("no marks here")
    session("cluster", "info")
    assert [q.header("Cookie") for q in rest.requests] == ["token=v1", None]


def test_base_url_file_line_feed_and_default(session, rest, home, vnqli):
    (home / ".vnqliurl").write_text(rest.url + "\n")
    assert session("cluster", "info").returncode == 0
    assert rest.requests[0].path == "/cluster"
    (home / ".vnqliurl").unlink()
    r = vnqli("cluster", "info")
    assert r.returncode == 1
    assert "https://127.0.0.1:4330/cluster" in r.err
