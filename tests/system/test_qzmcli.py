"""qzmcli on test hosts against real daemons: the switches and help, the
status report of a healthy cluster, with a node down and with nodes whose
configurations differ, the listings, the service actions with their
credentials, and the pid-file commands with a stale pid file."""

import os
import re
import signal
import subprocess
import sys

import pytest

from harness import INSTALL_ROOT, wait_for

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import (PASSWORD, USER, address, config_text, install, raw_records, start_daemon,  # noqa: E402
                      wait_all_up)

CLI = INSTALL_ROOT + "/bin/qzmcli"
AUTH = ["-u", USER, "-p", PASSWORD]
RED, PLAIN = "\033[31m", "\033[39m"
SEP = " - - - - - - - - - - - - - - - - - - - -\n"
USAGE = "qzmcli: [switches] [command] [<parameters>]\n\ncommands:\n"
STATUS_HELP = (" status [host]\n\n\tstatus          show a status summary for a cluster\n"
               "\tstat            show a status summary for a cluster\n")

SERVICES = [
    ("web", "10.195.0.100", "web front", [
        ("node1", "EXTRA_IPDEVICE eth1\nIPDEV_ADDRESS 10.196.0.5 / 16\nIPDEV_ADDRESS 10.197.0.5 / 24\n"),
        "node2"]),
    ("db", "10.195.0.101", "data base", ["node2"]),
]


def err(text):
    """An error line as the client shows it on a terminal."""
    return RED + "Error: " + text + "\n" + PLAIN


def cli(host, *args, stdin=None, timeout=60):
    r = host.run([CLI] + list(args), input=stdin, timeout=timeout, check=False)
    # Without a log folder the client API warns once; the hosts have one.
    return r.returncode, r.stdout, r.stderr


def seed_states(cluster, services, states=None):
    """Instance state files (mode, state, unblocked): every instance starts
    stopped in manual mode, whatever the daemon would decide for an instance
    it knows nothing about, unless states[(machine, service)] says otherwise."""
    for name, _, _, servers in services:
        for server in servers:
            machine = server if isinstance(server, str) else server[0]
            state = (states or {}).get((machine, name), "0 1 1")
            cluster[machine].write(INSTALL_ROOT + "/etc/state.%s/%s" % (machine, name), state + "\n")


def start_cluster(cluster, services=SERVICES, configs=None, links_up=True, states=None):
    text = config_text(nodes=len(cluster), services=services)
    install(cluster, text)
    for host in cluster:
        if configs and host.name in configs:
            host.write(INSTALL_ROOT + "/etc/config", configs[host.name])
    seed_states(cluster, services, states)
    for host in cluster:
        start_daemon(host)
    if links_up:
        wait_all_up(cluster)
    return text


def check_cases(host, cases):
    for args, rc, out, error in cases:
        got = cli(host, *args)
        assert got[0] == rc, (args, got)
        if out is not None:
            assert (re.fullmatch(out.pattern, got[1]) if isinstance(out, re.Pattern) else got[1] == out), (args, got)
        if error is not None:
            assert got[2] == error, (args, got)


def test_switches_and_help_without_a_daemon(cluster):
    node1 = cluster["node1"]
    install(cluster, config_text(nodes=2))
    refused = cli(node1, "status")
    check_cases(node1, [
        ([], 10, None, err("no command supplied")),
        (["-H", "status"], 0, STATUS_HELP, ""),
        (["-H", "isblocked"], 15, "", err("cannot find command 'isblocked'")),
        (["-f"], 16, None, ""),
        (["-T", "abc", "status"], 11, "", err("error reading timeout")),
        (["-A", "5", "status"], 5, "", err("invalid IP address preference entered")),
        (["-V"], 17, re.compile(r" qzmcli release    : 4\.3\.1\n qzmcli build date : \w{3} [ \d]\d \d{4} "
                                r"\d\d:\d\d:\d\d\ncan't get version info for qzm-5 - check that qzmmon is "
                                r"running on this node\n"), ""),
        (["isrunning"], 18, "", ""),
        (["-v", "isrunning"], 18, "Cannot Talk to QZM, qzmmon may not be running\n", ""),
        (["-L", "isrunning"], 14, "", err("This command does not support the host flag")),
        (["isrunning", "now"], 14, "", err("this command does not accept arguments")),
        # Every command that talks to a daemon checks the connection first.
        (["bogus"], refused[0], "", refused[2]),
        (["-q", "status"], refused[0], "", ""),
    ])
    assert refused[0] != 0 and refused[1] == ""
    assert refused[2].endswith(err("Cannot talk to QZM on node 127.0.0.1 - Please check that QZM is running and "
                                   "accessible on this node")), refused

    rc, out, error = cli(node1)
    assert out.startswith(USAGE) and "\nswitches:\n\t-a = specify maximum attempts" in out
    rc, out, error = cli(node1, "-x", "status")
    assert (rc, error) == (16, "qzmcli: invalid option -- 'x'\n".replace("qzmcli", CLI)) and out.startswith(USAGE)
    rc, out, error = cli(node1, "-E")
    lines = out.splitlines()
    assert rc == 0 and lines[0] == "Error codes list:" and len(lines) == 91
    assert lines[1] == "\t0\t:= OK" and lines[-1].startswith("\t89\t:= ")
    rc, out, error = cli(node1, "-H", "all")
    assert rc == 0 and out.count("\n=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n\n") == 32


def status_pattern(nodes, online, services_block, heartbeats, up, errors="No errors detected\n\n"):
    """The whole report, with the parts that change from run to run (times,
    sequence numbers, states) as patterns."""
    hosts = "".join(r"\n %s \(%s\) UP\n QZM-5 release \S+ \(built on \S+\)\n" % (n, re.escape(address(int(n[-1]))))
                    if n in online else r"\n %s \(%s\) not responding\n" % (n, re.escape(address(int(n[-1]))))
                    for n in nodes)
    return re.compile(
        r"Contacted 127\.0\.0\.1\n Found cluster \"apitest\", CRC = 0x[0-9a-f]+, ID = <none>\n" + re.escape(SEP)
        + r"Hosts:\n" + hosts + r"\n %d nodes configured, %d online\.\n" % (len(nodes), len(online))
        + re.escape(SEP) + r"Services:\n" + services_block + re.escape(SEP) + r"Heartbeats:\n\n"
        + "".join(heartbeats)
        + r"%d cluster heartbeats configured, %d up, %d down\n" % (len(heartbeats), up, len(heartbeats) - up)
        + re.escape(SEP) + r"\nErrors:\n" + errors)


def link(n, src, dst, state=r"Up, last heartbeat #\d+ \w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \w+"):
    """A net link line as node1 (the contacted node) shows it."""
    dst_ip = re.escape(address(int(dst[-1])))
    via = r"\(via %s\) " % dst_ip
    where = "" if dst == "node1" else r"\[%s\]: " % dst_ip
    return r" %02d net %s -> %s %s%s%s\n" % (n, src, dst, via, where, state)


def test_status_and_listings_of_a_healthy_cluster(cluster):
    start_cluster(cluster)
    node1, node2 = cluster["node1"], cluster["node2"]
    services = (r" \[00\] web - \"web front\"\n"
                r"      node1 : stopped manual unblocked\n"
                r"        Configured vip\(s\) : 10\.195\.0\.100, 10\.196\.0\.5, 10\.197\.0\.5\n\n"
                r"      node2 : stopped manual unblocked\n"
                r"        Configured vip\(s\) : 10\.195\.0\.100\n\n\n"
                r" \[01\] db - \"data base\"\n"
                r"      node2 : stopped manual unblocked\n"
                r"        Configured vip\(s\) : 10\.195\.0\.101\n\n\n"
                r" 2 services configured\n   3 service instances stopped\n   0 service instances running\n")
    # Both links were seen Up; a slow machine may miss a beat, so any state is
    # accepted and the summary must count the Up ones.
    any_state = r"\w+, last heartbeat #\d+ \w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \w+"
    links = [link(0, "node1", "node2", any_state), link(1, "node2", "node1", any_state)]
    rc, out, error = cli(node1, "status")
    assert (rc, error) == (0, "")
    up = len(re.findall(r"^ \d\d net .* Up, last heartbeat #", out, re.M))
    assert status_pattern(["node1", "node2"], ["node1", "node2"], services, links, up).fullmatch(out), out

    pid1 = node1.read_pid_file()
    # The IP devices as the daemons report them (the listings print those).
    web1, web2, db2 = (raw_records(node1, address(n), "T")["T"][s][f] for n, s, f in ((1, 0, 7), (2, 0, 11), (2, 1, 7)))
    check_cases(node1, [
        (["-q", "status"], 0, "", ""),
        (["status", "a", "b"], 14, "", err("Invalid number of args provided")),
        (["-v", "isrunning"], 0, "qzmmon is running, pid=%d\n" % pid1, ""),
        (["isrunning"], 0, "", ""),
        (["nodes"], 0, "node1 *\nnode2\n", ""),
        (["-v", "nodes"], 0, "node1 [10.195.0.1] *\nnode2 [10.195.0.2]\n", ""),
        (["-v", "nodes", "node2"], 0, "node1 [10.195.0.1]\nnode2 [10.195.0.2] *\n", ""),
        (["heartbeats"], 0, "node1 : net=1 disc=0 serial=0\nnode2 : net=1 disc=0 serial=0\n", ""),
        (["-v", "heartbeats"], 0, "node1 : net=1 disc=0 serial=0\n\tnode1\tnet\t10.195.0.2\n"
                                  "node2 : net=1 disc=0 serial=0\n\tnode2\tnet\t10.195.0.1\n", ""),
        (["heartbeats", "node1"], 0, "node1 : net=1 disc=0 serial=0\n", ""),
        (["heartbeats", "node9"], 87, "", err("node9 - unknown cluster host")),
        (["list"], 0, "web : -\n\n", ""),
        (["list", "", "db"], 84, "unknown service\n", ""),
        (["list", "node9"], 87, "error: unknown host provided\n", ""),
        (["-v", "list"], 0,
         "node1:\n web    stopped          manual    \tunblocked\t10.195.0.100\t%s\t20  20\n"
         "node2:\n web    stopped          manual    \tunblocked\t10.195.0.100\t%s\t20  20\n"
         " db     stopped          manual    \tunblocked\t10.195.0.101\t%s\t20  20\n" % (web1, web2, db2), ""),
        (["modes"], 0, "\nHost node1 is online at 10.195.0.1\n"
                       "Service web is stopped manual on machine node1 at 10.195.0.1\n"
                       "\nHost node2 is online at 10.195.0.2\n"
                       "Service web is stopped manual on machine node2 at 10.195.0.2\n"
                       "Service db is stopped manual on machine node2 at 10.195.0.2\n", ""),
        (["interfaces"], 0, "node1      0    eth1         inet   10.196.0.5   255.255.0.0     \n"
                            "                             inet   10.197.0.5   255.255.255.0   \n", ""),
        (["-v", "interfaces", "node1"], 0,
         "node1:\n web        stopped        manual  unblocked   10.195.0.100 %-12s 20    20  \n" % web1
         + " " * 47 + "10.196.0.5 eth1      \n" + " " * 47 + "10.197.0.5 eth1      \n", ""),
        (["-v", "interfaces", "", "db"], 84,
         "node1:\n db - cannot find service\nnode2:\n db         stopped        manual  unblocked   "
         "10.195.0.101 %-12s 20    20  \n" % db2, ""),
        (["-L", "list"], 8, "", err("this command is not supported in local only mode")),
        (["-L", "interfaces"], 8, "", err("this command is not supported in local only mode")),
        (["-L", "heartbeats"], 8, "", err("this command is not supported in local only mode")),
        (["-L", "locate", "web"], 8, "", err("this command is not supported in local only mode")),
        (["-L", "clusters"], 8, "", err("this command is not supported in local only mode")),
        (["vname"], 0, "", ""),
        (["-F", "10.195.0.100", "vname"], 0, "stopped\n", ""),
        (["-F", "10.9.9.9", "vname"], 0, "cannot run here\n", ""),
        (["locate", "web"], 84, "-\n", None),
        (["isblocked", "web", "node1"], 0, "web is unblocked on node1\n", ""),
        (["isblocked", "nosuch", "node1"], 84, "Unable to obtain block status for unknown service 'nosuch'\n",
         None),
        (["-H", "status"], 0, STATUS_HELP, ""),
        (["bogus"], 15, None, err("could not find command 'bogus'")),
    ])
    # Discovery over UDP, with the subnet's broadcast address.
    rc, out, error = cli(node1, "clusters", "10.195.0.255")
    assert (rc, error) == (0, "") and "\nC apitest 2 2 " in out and " Found 1 configured cluster(s)\n" in out, out
    rc, out, error = cli(node1, "findclusters", "10.195.0.255")
    assert rc == 0 and out.startswith("\n !!!WARNING: 'findclusters' command deprecated - use 'clusters' or "
                                      "'bootstrap' command instead!!!\n\n") and "Found 1 configured" in out, out
    rc, out, error = cli(node1, "bootstrap", "10.195.0.255")
    assert rc == 0 and " Found 0 bootstrap node(s)\n" in out, out
    assert cli(node1, "clusters", "a", "b") == (14, "", err("Invalid number of args provided"))

    rc, out, error = cli(node1, "-V")
    assert rc == 0 and re.search(r"\n- - - - - - - - - - - - - - - - - - - - -\n qzm-5 release     : \S+\n"
                                 r" qzm-5 build date  : \S+\n$", out), out

    # Local-only mode on node2: its own node, instances and incoming links.
    rc, out, error = cli(node2, "-L", "status")
    assert rc == 0, error
    assert "\n node2 (10.195.0.2) UP\n" in out and "node1 (" not in out
    assert "\n 2 nodes configured, 1 contacted\n" in out
    assert "      node2 : stopped manual unblocked\n" in out and "node1 :" not in out
    # node2 is the contacted node there: no address after its own name.
    found = re.search(r"\n 00 net node1 -> node2 \(via 10\.195\.0\.2\) (\w+), last heartbeat #\d+ .*\n"
                      r"2 cluster heartbeats configured, \n1 heartbeats configured for node2, (\d) up, (\d) down\n", out)
    assert found, out
    assert int(found.group(2)) == (found.group(1) == "Up") and int(found.group(3)) == 2 - int(found.group(2))


def test_status_with_a_node_down(cluster):
    start_cluster(cluster)
    node1, node2 = cluster["node1"], cluster["node2"]
    node2.kill_all()
    wait_for(lambda: cli(node1, "-h", address(2), "nodes")[0] != 0, 10, what="node2 silent")
    rc, out, error = cli(node1, "status")
    assert (rc, error) == (0, "")
    services = (r" \[00\] web - \"web front\"\n"
                r"      node1 : stopped manual unblocked\n"
                r"        Configured vip\(s\) : 10\.195\.0\.100, 10\.196\.0\.5, 10\.197\.0\.5\n\n\n"
                r" \[01\] db - \"data base\"\n\n"
                r" 2 services configured\n   1 service instances stopped\n   0 service instances running\n")
    links = [link(0, "node1", "node2", state=r"Down \(no response from node2\)"),
             link(1, "node2", "node1", state=r"\w+, last heartbeat #\d+( .*)?")]
    skipped = re.escape(err("skipping non-responsive node 10.195.0.2"))
    # The incoming link from the dead node may still read Up for a moment.
    up = len(re.findall(r"^ \d\d net .* Up, last heartbeat #", out, re.M))
    pattern = status_pattern(["node1", "node2"], ["node1"], services, links, up,
                             errors=r"[\s\S]*%s[\s\S]*%s[\s\S]*\n" % (skipped, skipped))
    assert pattern.fullmatch(out), out

    # Acting on the dead node fails with the transport's code.
    rc, out, error = cli(node1, *AUTH, "manual", address(2), "web")
    assert rc != 0 and ("Failed to connect to QZM on node 10.195.0.2 : ") in error, (rc, out, error)
    # The listing's status is the client API's last error: the refused connection.
    check_cases(node1, [
        (["modes"], 69, "\nHost node1 is online at 10.195.0.1\n"
                       "Service web is stopped manual on machine node1 at 10.195.0.1\n"
                       "\nHost node2 is offline at 10.195.0.2\n", ""),
    ])


@pytest.mark.nodes(3)
def test_status_of_three_nodes_and_a_configuration_mismatch(cluster):
    services = [("web", "10.195.0.100", "web front", ["node1", "node2", "node3"])]
    text = config_text(nodes=3, services=services)
    # node3 runs a file that differs by one comment: another CRC.
    # (Its peers may refuse its heartbeats: the links are not waited for.)
    start_cluster(cluster, services, configs={"node3": text + "# changed on node3\n"}, links_up=False)
    node1 = cluster["node1"]
    crcs = {n: raw_records(node1, address(n), "C")["C"][0][4] for n in (1, 2, 3)}
    assert crcs[1] == crcs[2] != crcs[3]
    rc, out, error = cli(node1, "status")
    assert rc == 51, (out, error)
    # The warning, then the sections: the hosts, every node's instance
    # (node3's found by name in its own file), and the heartbeats of the
    # nodes on the contacted node's file; node3's are named as not read.
    assert out.startswith("Contacted 127.0.0.1\n, broken cluster detected\n\n Found cluster "), out
    assert "\n 3 nodes configured, 3 online.\n" in out, out
    for n in (1, 2, 3):
        assert re.search(r"\n      node%d : \w+ manual unblocked\n" % n, out), out
    assert "cluster heartbeats configured, " in out, out
    errors = out[out.index("\nErrors:\n"):]
    assert "CRC value mismatch detected" in errors and "No errors detected" not in errors, out
    assert error == err("!!! CRITICAL !!!\n A CRC mismatch has been detected within this cluster:\n\n"
                        "  %s : node1[10.195.0.1]\n  %s : node2[10.195.0.2]\n  %s : node3[10.195.0.3]\n\n"
                        " Check the config files are the same on each clustered node\n"
                        % (crcs[1], crcs[2], crcs[3]))
    # Local-only mode compares nothing.
    rc, out, error = cli(node1, "-L", "status")
    assert rc == 0 and "\n 3 nodes configured, 1 contacted\n" in out, (out, error)

    # With node3 gone, the two that answer agree.
    cluster["node3"].kill_all()
    wait_for(lambda: cli(node1, "-h", address(3), "nodes")[0] != 0, 10, what="node3 silent")
    rc, out, error = cli(node1, "status")
    assert rc == 0, (out, error)
    assert "\n node3 (10.195.0.3) not responding\n\n 3 nodes configured, 2 online.\n" in out
    assert "      node1 : stopped manual unblocked\n" in out and "      node2 : stopped manual unblocked\n" in out
    assert "6 cluster heartbeats configured, " in out


def instance(host, target, number):
    for line in raw_records(host, target, "I").get("I", []):
        if line[1] == str(number):
            return line
    return None


def wait_fields(host, target, number, **fields):
    """Waits until the instance's I line holds the fields given (by index)."""
    index = {"state": 2, "mode": 3, "unblocked": 4, "initimeout": 5, "runtimeout": 6}
    want = {index[k]: str(v) for k, v in fields.items()}
    return wait_for(lambda: (lambda line: line if line and all(line[i] == v for i, v in want.items()) else None)(
        instance(host, target, number)), 15, what="%s service %d %s" % (target, number, fields))


def test_actions_with_credentials(cluster):
    start_cluster(cluster)
    node1, node2 = cluster["node1"], cluster["node2"]
    ok = "Connecting to 127.0.0.1\nUser/Pass OK\n"

    # A wrong password: nothing is sent after the credential check.
    rc, out, error = cli(node1, "-u", USER, "-p", "wrong", "block", "web")
    assert (rc, out, error) == (19, "Connecting to 127.0.0.1\n",
                                err("[%s@127.0.0.1]: Password Match Failed" % USER))
    assert instance(node1, address(1), 0)[4] == "1"
    assert cli(node1, "-q", "-u", USER, "-p", "wrong", "block", "web") == (19, "", "")

    # The built-in administrator's stored digest: silent with -i 0, no prompt with -u.
    node1.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", "_qzmadmin"], input="admin pw\n")
    assert cli(node1, "-i", "0", "block", "web") == (0, "", "")
    wait_fields(node1, address(1), 0, unblocked=0)
    assert cli(node1, "-u", "_qzmadmin", "unblock", "web") == (0, ok, "")
    wait_fields(node1, address(1), 0, unblocked=1)

    # Prompted credentials.
    rc, out, error = cli(node1, "block", "web", stdin="%s\n%s\n" % (USER, PASSWORD.replace(" ", "")))
    assert rc == 19 and out == "Connecting to 127.0.0.1\nUsername: Please enter password: \n", (out, error)

    # (args, fields of the instance afterwards, node whose credentials are
    # checked: the node acted on, whose password file is its own)
    for args, expect, asked in [
        (["block", "web"], dict(unblocked=0), "127.0.0.1"),
        (["unblock", "web"], dict(unblocked=1), "127.0.0.1"),
        (["auto", "web"], dict(mode=1), "127.0.0.1"),
        (["manual", "web"], dict(mode=0), "127.0.0.1"),
        (["start", "node2", "web"], dict(mode=1), "node2"),
        (["stop", "node2", "web"], dict(mode=0), "node2"),
        (["-s", "web", "automatic", "ignored"], dict(mode=1), "127.0.0.1"),
        (["-s", "web", "timeout", "33", "44"], dict(initimeout=33, runtimeout=44), "127.0.0.1"),
        (["timeout", "node1", "web", "35", "45"], dict(initimeout=35, runtimeout=45), "node1"),
    ]:
        rc, out, error = cli(node1, *AUTH, *args)
        assert (rc, out, error) == (0, "Connecting to %s\nUser/Pass OK\n" % asked, ""), (args, out, error)
        target = address(2) if "node2" in args else address(1)
        wait_fields(node1, target, 0, **expect)
    # The long listing shows an instance's time-outs as its node now holds
    # them, so also those that `timeout` set.
    rc, out, error = cli(node1, "-v", "list", "node1", "web")
    assert rc == 0 and out.rstrip("\n").endswith("\t35  45"), (out, error)

    # Without a service name: every service of the node acted on.
    rc, out, error = cli(node1, *AUTH, "-h", "node2", "block")
    assert (rc, error) == (0, "")
    wait_fields(node1, address(2), 0, unblocked=0)
    wait_fields(node1, address(2), 1, unblocked=0)
    check_cases(node1, [
        (["isblocked", "db", "node2"], 1, "db is blocked on node2\n", ""),
        (["isblocked", "web", "node1"], 0, "web is unblocked on node1\n", ""),
        (["isblocked", "web"], 13, "", err("not enough arguments provided")),
    ])
    assert cli(node1, *AUTH, "-h", "node2", "unblock")[0] == 0
    wait_fields(node1, address(2), 1, unblocked=1)

    # A repair of a service that is not broken is refused, as is a bounce of
    # a stopped service: the daemon's answers become the exit status.
    assert cli(node1, *AUTH, "repair", "web")[0] == 25
    assert cli(node1, *AUTH, "restart", "web")[0] == 24
    # A service the daemon does not know.
    assert cli(node1, *AUTH, "manual", "nosuch")[0] != 0

    # Argument errors come after the credential check.
    assert cli(node1, *AUTH, "stop", "a", "b", "c") == (14, ok, err("Invalid number of args provided"))
    assert cli(node1, *AUTH, "timeout", "33", "44")[0] == 14

    # Messages into the daemon's log, and -l before a command.
    rc, out, error = cli(node1, *AUTH, "msg", "warn", "disk", "almost", "full")
    assert rc == 0 and out.startswith("disk almost full\n" + ok), (out, error)
    wait_for(lambda: re.search(r"\]: disk almost full", node1.syslog()), 10, what="message in syslog")
    # -l: sent at severity 7 (debug, which the daemon may keep out of syslog) before the command.
    assert cli(node1, *AUTH, "-l", "maintenance window", "unblock", "web") == \
        (0, "Connecting to 127.0.0.1\nUser/Pass OK\nY 0 7 maintenance window\n", "")
    assert cli(node1, "msg", "info") == (0, "", "")
    rc, out, error = cli(node1, "msg", "loud", "hello")
    assert rc == 6 and out.startswith(" msg [severity] [message text]\n")
    assert PASSWORD not in node1.syslog() and PASSWORD not in node2.syslog()

    # The moves check their arguments before anything moves; nothing runs yet.
    assert cli(node1, "move", "node2")[:2] == (13, " move [service] [target host]\n"
                                                    " move [source host] [service] [target host]\n")
    assert cli(node1, "quickmove", "a", "b", "c", "d")[0] == 14
    assert cli(node1, *AUTH, "-a", "301", "move", "web", "node2")[0] == 55
    assert cli(node1, *AUTH, "-S", "move", "web", "node2")[0] == 84

    # sysdown stops the daemon it is sent to.
    pid2 = node2.read_pid_file()
    rc, out, error = cli(node1, *AUTH, "sysdown", "node2")
    assert (rc, error) == (0, ""), (out, error)
    wait_for(lambda: not any(p["ns_pid"] == pid2 for p in node2.processes()), 20, what="node2's daemon gone")


def test_debug_and_dump_signal_only_the_daemon(cluster):
    start_cluster(cluster)
    node1 = cluster["node1"]
    pid = node1.read_pid_file()
    pid_file = "/var/run/qzmmon.pid"

    # A stale pid file naming another process: nothing is signalled.
    bystander = node1.start(["sleep", "300"], name="bystander")
    wait_for(lambda: bystander.ns_pid, 5, what="bystander pid")
    node1.write(pid_file, "%d\n" % bystander.ns_pid)
    for args in (["debug"], ["debug", "2"], ["dump"]):
        rc, out, error = cli(node1, *args)
        assert rc == 12, (args, rc, out, error)
        assert "is sleep, not qzmmon" in error, error
    assert bystander.running()
    assert not node1.exists("/tmp/qzmmondebug")
    # A pid file naming no live process, and none at all.
    node1.write(pid_file, "999999\n")
    assert cli(node1, "dump")[0] == 12
    node1.run(["rm", "-f", pid_file])
    assert cli(node1, "debug") == (12, "", err("unable to open pidfile"))
    bystander.stop()

    # The real daemon: dump leaves the marker that turns the signal into a dump.
    node1.write(pid_file, "%d\n" % pid)
    check_cases(node1, [
        (["debug", "0"], 6, "", err("invalid debug value entered - please enter a value between 1 - 7")),
        (["debug", "8"], 6, None, None),
        (["debug", "abc"], 6, None, None),
    ])
    # A symbolic link in /tmp is never followed.
    node1.run(["ln", "-s", "/tmp/elsewhere", "/tmp/qzmmondebug"])
    rc, out, error = cli(node1, "dump")
    assert rc == 48 and error.startswith(RED + "Error: Failed to create the dump file /tmp/qzmmondebug - "), error
    assert not node1.exists("/tmp/elsewhere")
    node1.run(["rm", "-f", "/tmp/qzmmondebug"])
    assert cli(node1, "dump") == (0, "", "")
    wait_for(lambda: node1.exists("/tmp/qzmmon.stat"), 10, what="status dump")
    wait_for(lambda: not node1.exists("/tmp/qzmmondebug"), 10, what="marker removed by the daemon")
    # A user who may not look at root's daemon is refused as the signal
    # would be (7), not told that the daemon is not running (12).
    for args in (["debug"], ["dump"]):
        r = node1.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLI] + args, check=False)
        assert r.returncode == 7, (args, r.returncode, r.stderr)
        assert "Failed to send signal to qzmmon: Operation not permitted" in r.stderr, r.stderr
        assert "not running" not in r.stderr
    # debug: the daemon survives its signals and still answers.
    assert cli(node1, "debug", "2") == (0, "", "")
    assert node1.read_pid_file() == pid
    assert cli(node1, "isrunning") == (0, "", "")


def test_status_names_a_service_that_a_roll_out_left_running_unmonitored(cluster):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "proto"))
    import qzmproto
    from services_helpers import ask

    key = "status-test-key-0123456789"
    web = ("web", "10.195.0.100", "web front", ["node1", "node2"])
    db = ("db", "10.195.0.101", "data base", ["node1"])
    text = config_text(nodes=2, services=[web, db])
    install(cluster, text)
    seed_states(cluster, [web, db], {("node1", "db"): "1 1 1"})
    for host in cluster:
        host.stub("reconfigure").exec_after(INSTALL_ROOT + "/bin/qzmmon")
        start_daemon(host)
    wait_all_up(cluster)
    node1 = cluster["node1"]
    wait_for(lambda: any(line[8] == "db" and line[2] == "3" for line in raw_records(node1, address(1), "I")["I"]),
             30, what="db running on node1")
    # The roll-out drops db while it runs on node1.
    new = config_text(nodes=2, services=[web])
    crc = "%x" % qzmproto.crc16(new.encode())
    auth = lambda line, **extra: dict(line=line, user=USER, password=PASSWORD, **extra)  # noqa: E731
    for n in (1, 2):
        replies = ask(node1, [auth("@LL " + key), auth("@LN %s %d %s" % (key, len(new), crc), data=new),
                              auth("@LC " + key), auth("@LH " + key)], address(n))
        assert replies[0] == "a" and replies[2:] == ["a", "a"], replies

    def on_the_new_file(n):
        try:
            return raw_records(node1, address(n), "C")["C"][0][4] == crc
        except subprocess.CalledProcessError:  # restarting: nothing listens
            return False

    wait_for(lambda: on_the_new_file(1) and on_the_new_file(2), 40, what="both nodes on the new file")
    rc, out, error = cli(node1, "status")
    assert rc == 0, (out, error)
    assert " 1 services configured\n" in out, out
    errors = out[out.index("\nErrors:\n"):]
    assert err("Service db is not in the configuration any more: left running on node1, unmonitored") in errors, out
