"""vnqli's refusals before anything is sent (missing options, bad lists,
questions answered no), the user commands fed through a pipe, and the
parser's answers to bad input."""

import pytest

from conftest import PRINTED_DEFAULT, ordered, resolve


# argv, message, whether the command's help comes first.
REFUSED = [
    (["cluster", "create"], "name and nodes are both required.", True),
    (["cluster", "create", "--name", "a", "--nodes", "x,y", "--nethbs", "x:y,z"],
     'nethbs element "z" is not a pair of nodes A:B', True),
    (["property", "add", "--name", "k"], "name and value are both required", True),
    (["property", "modify", "--value", "v", "-y"], "name and value are both required", True),
    (["property", "get"], "name is required", True),
    (["property", "remove", "-y"], "name is required", True),
    (["docker", "add"], "container argument is required", True),
    (["heartbeat", "create"], "Heartbeat type is incorrect.", True),
    (["heartbeat", "create", "--type", "serial"], "Heartbeat type is incorrect.", True),
    (["heartbeat", "create", "--type", "disc"], "Disc heartbeats need a device ID.", True),
    (["heartbeat", "create", "--type", "net", "--nodes", "nodea#addr1,nodeb"], "nodes argument has invalid syntax.", True),
    (["heartbeat", "create", "--type", "net", "--nodes", "nodea"], "nodes argument has invalid syntax.", True),
    (["heartbeat", "create", "--type", "net", "--nodes", "a,b,c"], "nodes argument has invalid syntax.", True),
    (["heartbeat", "create", "--type", "net", "--nodes", "a#1#2,b#3#4"], "nodes argument has invalid syntax.", True),
    (["heartbeat", "delete"], "linkid is required.", True),
    (["node", "add", "--node", "c", "--hbs", "a:b"], "Incorrect syntax in hbs", True),
    (["node", "add", "--node", "c", "--hbs", "a:b:c:d"], "Incorrect syntax in hbs", True),
    (["node", "add", "--node", "c", "--hbs", "a:b:c,"], "Incorrect syntax in hbs", True),
    (["node", "replace", "--old", "a"], "oldnode and newnode are both required", True),
    (["node", "replace", "--old", "a", "--new", "b", "--privatehbs", "p1", "-y"],
     "Incorrect syntax in privatehbs", False),
    (["service", "move", "--name", "s"], "Both name and dest are required.", True),
    (["service", "info"], "name is required", True),
    (["service", "remove"], "name is required", True),
    (["service", "pools", "info"], "name is required", True),
    (["service", "vips", "info"], "name is required", True),
    (["service", "pools", "add", "--name", "s", "--pool", "p"], "name, pool and guid are required.", True),
    (["service", "pools", "remove", "--name", "s"], "name and pool are both required", True),
    (["service", "vips", "remove", "--name", "s"], "name and vip are both required", True),
    (["service", "create", "--name", "s"], "name and guid are both required.", True),
    (["service", "create", "--name", "s", "--guid", "g", "--vipname", "v", "--vipip", "1.2.3.4"],
     "Error in the VIP arguments", True),
    (["service", "create", "-n", "s", "-g", "g", "-v", "v", "-i", "1.2.3.4", "-c", "a:e0,b:e1"],
     "Syntax error in vipnics", False),
    (["service", "vips", "create", "--name", "s", "--vipname", "v"],
     "service name, vip name, IP address and NICs are required.", True),
    (["zfs", "create"], "name is required", True),
    (["zfs", "destroy"], "dataset is required", True),
    (["zfs", "rollback"], "dataset is required", True),
    (["zfs", "snapshot", "destroy"], "dataset is required", True),
    (["zfs", "snapshot", "create", "-d", "tank"], "Both dataset and name are required", True),
    (["zpool", "create", "--name", "tank"], "Both name and devs are required", True),
    (["zpool", "destroy"], "pool is required", True),
    (["zpool", "export"], "<pool name> is mandatory", False),
    (["zpool", "import", "a", "b"], "Invalid number of arguments", False),
    # A path segment of dots would make the server see another resource.
    (["node", "remove", "--node", "..", "-y"], '".." cannot name a resource in the request path', False),
    (["property", "get", "--name", "."], '"." cannot name a resource in the request path', False),
] + [(["node", cmd, "-y"] if cmd in ("allauto", "allmanual", "allstop", "evacuate", "offline", "online", "remove")
      else ["node", cmd], "node is required", True)
     for cmd in ("address", "allauto", "allmanual", "allstop", "backup", "backuplist", "discs",
                 "evacuate", "interfaces", "offline", "online", "remove", "add")] \
  + [(["service", cmd, "--name", "s"], "Both name and node are required.", True)
     for cmd in ("auto", "manual", "repair", "start", "stop")]


@pytest.mark.parametrize("argv,message,help_first", REFUSED, ids=[" ".join(r[0]) for r in REFUSED])
def test_refused_before_sending(session, rest, argv, message, help_first):
    r = session(*argv)
    assert r.returncode == 1
    assert r.err.endswith(" " + message + "\n")
    assert len(r.err.splitlines()) == 1
    if help_first:
        path = " ".join(resolve(session, argv))
        assert r.out.startswith("NAME:\n   vnqli %s - " % path)
    else:
        assert r.out == ""
    assert rest.requests == []


QUESTION = "Do you really want to remove k1? [y/n]: "


@pytest.mark.parametrize("answers,sent,asked", [
    ("y\n", True, 1),
    (" YES \n", True, 1),
    ("maybe\n\nno\n", False, 3),
    ("n\n", False, 1),
    ("", False, 1),
])
def test_confirmation(session, rest, answers, sent, asked):
    r = session("property", "remove", "--name", "k1", input=answers)
    assert r.out.count(QUESTION) == asked
    assert len(rest.requests) == (1 if sent else 0)
    assert r.returncode == (0 if sent else 1)
    if not sent:
        assert r.err.endswith("User cancelled the operation\n" if answers else "EOF\n")


@pytest.mark.parametrize("argv,question", [
    (["cluster", "destroy"], "Do you really want to destroy the cluster?"),
    (["cluster", "stopall"], "Do you really want to stop all cluster services?"),
    (["service", "stopall"], "Do you really want to stop all cluster services?"),
    (["property", "modify", "--name", "k", "--value", "v"], "Do you really want to modify k?"),
    (["node", "allauto", "-n", "a"], "Do you really want to set all services in automatic mode on node a?"),
    (["node", "allmanual", "-n", "a"], "Do you really want to set all services in manual mode on node a?"),
    (["node", "allstop", "-n", "a"], "Do you really want to stop all services on node a?"),
    (["node", "evacuate", "-n", "a"], "Do you really want to evacuate node a?"),
    (["node", "offline", "-n", "a"], "Do you really want to offline node a?"),
    (["node", "online", "-n", "a"], "Do you really want to enable node a?"),
    (["node", "remove", "-n", "a"], "Do you really want to remove node a?"),
    (["node", "replace", "--old", "a", "--new", "b", "--privatehbs", "bad"],
     "Do you really want to replace a with b?"),
    (["service", "remove", "--name", "s", "--keeppool", "--keepvip"],
     "Do you really want to remove s from cluster control?"),
])
def test_questions_are_asked_and_a_no_sends_nothing(session, rest, argv, question):
    r = session(*argv, input="no\n")
    assert r.out == question + " [y/n]: "
    assert r.err.endswith("User cancelled the operation\n")
    assert (r.returncode, rest.requests) == (1, [])


def test_service_remove_always_asks_and_sends_its_switches(session, rest):
    r = session("service", "remove", "--name", "s", "--keeppool", "--keepvip", input="y\n")
    assert r.returncode == 0
    assert ordered(rest.requests[0].body) == ordered('{"leavePoolImported": true, "leaveVips": true}')
    r = session("service", "remove", "--name", "s", "-y")
    assert r.returncode == 1 and "option provided but not defined: -y" in r.out


def test_user_delete(session, rest):
    r = session("user", "delete", input="bob\ny\n")
    assert r.returncode == 0
    assert (rest.requests[0].method, rest.requests[0].path) == ("DELETE", "/users/bob")
    assert ordered(rest.requests[0].body) == ordered('{"username": "bob"}')
    assert r.out == "Enter username: Do you really want to remove user bob? [y/n]: " + PRINTED_DEFAULT


def test_user_delete_refusals(session, rest):
    r = session("user", "delete", input="\n")
    assert r.err.endswith(" username is required\n") and r.returncode == 1
    r = session("user", "delete", input="bob\nn\n")
    assert r.err.endswith(" User cancelled the operation\n") and r.returncode == 1
    assert rest.requests == []
    rest.reply('{"error": true, "errorMsg": "DB returned code 49: constraint"}')
    r = session("user", "delete", input="bob\ny\n")
    assert r.returncode == 1
    assert r.err.endswith(" Cannot remove bob, at least one administrator account is required\n")
    assert "errorMsg" not in r.out
    # An errorMsg that is no text is printed like any reply.
    rest.reply('{"error": false, "errorMsg": {"code": 49}}')
    r = session("user", "delete", input="bob\ny\n")
    assert r.returncode == 0 and '"code": 49' in r.out


# The parser.

def test_no_arguments_and_groups_print_help(vnqli):
    r = vnqli()
    assert r.returncode == 0 and r.out.startswith("NAME:\n   vnqli - QZM-5 command line tool\n")
    order = [line.split()[0].rstrip(",") for line in r.out.split("COMMANDS:\n")[1].split("\n\n")[0].splitlines()]
    assert order == ["login", "logout", "cluster", "docker", "heartbeat", "network", "node",
                     "property", "service", "user", "zfs", "zpool", "help"]
    r = vnqli("cluster")
    assert r.returncode == 0
    assert [line.split()[0].rstrip(",") for line in r.out.split("COMMANDS:\n")[1].splitlines()[:5]] == \
        ["create", "destroy", "info", "stopall", "scsires"]
    assert vnqli("help", "cluster").out == r.out


def test_version(vnqli):
    for flag in ("-v", "--version", "-version"):
        r = vnqli(flag)
        assert r.returncode == 0
        assert r.out.startswith("vnqli version 3.0.0 (") and r.out.endswith(")\n")


@pytest.mark.parametrize("argv,word", [
    (["nosuch"], "nosuch"), (["cluster", "nosuch"], "nosuch"), (["help", "nosuch"], "nosuch"),
    (["service", "vips", "nosuch"], "nosuch"),
])
def test_unknown_command(vnqli, argv, word):
    r = vnqli(*argv)
    assert (r.returncode, r.err) == (3, "No help topic for '%s'\n" % word)


@pytest.mark.parametrize("argv,head", [
    (["cluster", "info", "--bogus"], "Incorrect Usage: option provided but not defined: --bogus\n\nNAME:\n   vnqli cluster info"),
    (["property", "get", "--name"], "Incorrect Usage: option needs a value: --name\n\nNAME:\n   vnqli property get"),
    (["--bogus"], "Incorrect Usage. option provided but not defined: --bogus\n\nNAME:\n   vnqli - "),
    (["cluster", "-x", "info"], "Incorrect Usage. option provided but not defined: -x\n\nNAME:\n   vnqli cluster - "),
])
def test_option_errors_print_usage_and_fail(session, rest, argv, head):
    r = session(*argv)
    assert r.out.startswith(head)
    assert r.returncode == 1
    assert rest.requests == []


def test_help_switch_wins_over_running(session, rest):
    for flag in ("--help", "-help", "-h", "--h"):
        r = session("cluster", "create", flag)
        assert r.returncode == 0
        assert r.out.startswith("NAME:\n   vnqli cluster create - Create a new QZM-5 QZ cluster\n")
        assert "   --nodes, -s value " in r.out and "   --nethbs value " in r.out
    r = session("zpool", "export", "-h")
    assert "USAGE:\n   vnqli zpool export [command options] <pool name>\n" in r.out
    assert rest.requests == []
