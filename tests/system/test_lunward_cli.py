"""The sync tool `lunward` on three test hosts, each with rpcbind, the
cluster monitor and lunward_rpc.  First the front end as an operator meets
it (argv in; stdout, stderr and status out): suggestions for unknown words,
refusals that end the run before any node is called, help, the settings
file, and secrets that never reach the log.  Then changes made from node1
that must appear on every node, the JSON report, and a node whose server is
gone."""

import json
import os
import sys

import pytest

from harness import INSTALL_ROOT, Cluster, wait_for
from harness.platform_state import NodePlatform
from harness.rpcbind import registered, start_rpcbind

sys.path.insert(0, os.path.join(os.environ.get("QZM_SOURCE_DIR")
                                or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "qzmapi", "tests", "system"))

from apihosts import config_text, install, start_daemon, wait_all_up  # noqa: E402

PROGRAM = 0x30000050
LUNWARD = INSTALL_ROOT + "/bin/lunward"
SERVER = INSTALL_ROOT + "/bin/lunward_rpc"
LOG = INSTALL_ROOT + "/log/lunward/lunward.log"
SETTINGS = INSTALL_ROOT + "/etc/.lunward-config.save"
EINVAL, EBADF, ETIMEDOUT = 22, 9, 110
GUID = "600144F0000000000000000000000001"
SECRET = "Sesame-Open-4242"


def start_server(host):
    process = host.start([SERVER], name="lunward_rpc")
    wait_for(lambda: registered(host, PROGRAM, "tcp"), 20, what="lunward_rpc on %s" % host.name)
    return process


@pytest.fixture(scope="module")
def nodes():
    cluster = Cluster(3).start()
    try:
        install(cluster, config_text(nodes=3))
        servers = {}
        for host in cluster:
            start_rpcbind(host)
            servers[host.name] = start_server(host)
            start_daemon(host)
        wait_all_up(cluster)
        cluster.servers = servers
        yield cluster
    finally:
        cluster.teardown()


def lunward(host, *args, timeout=90):
    r = host.run([LUNWARD] + [str(a) for a in args], check=False, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def log_text(host):
    try:
        with open(host.path(LOG), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def iscsi_targets(host):
    configs = NodePlatform(host).dump().get("iscsi_config", [])
    return {t["name"]: t for t in configs[0]["config"].get("targets", [])} if configs else {}


def groups(host, kind="host"):
    return sorted(r["name"] for r in NodePlatform(host).dump().get("stmf_group", []) if r["kind"] == kind)


# ---- the front end ---------------------------------------------------------

# argv, status, text that stdout holds, text that stderr holds.  Every one of
# these ends before any node is called.
REFUSALS = [
    (["lst-hg"], EINVAL, "", "\nUnknown command: 'lst-hg'\n\nDid you mean:\n list-hg\n list-tg\n"),
    (["Add-View"], EINVAL, "", "Did you mean:\n add-view\n"),
    (["view"], EINVAL, "", "Did you mean:\n add-view\n remove-view\n list-view\n"),
    ([], EINVAL, "", "\nERROR: missing command; use the -h flag for a summary of available commands.\n"),
    (["-q", "list-hg"], EINVAL, "", "use -h for summary help"),
    (["list-hg", "-t"], EINVAL, "", "Use -h for summary help"),
    (["-t"], EINVAL, "", "use -h for summary help"),
    (["-l", "-r", "list-hg"], EINVAL, "", "Cannot combine local and remote only options.\n"),
    (["-r", "-l", "list-hg"], EINVAL, "", "Cannot combine local and remote only options.\n"),
    (["-A", "0", "list-hg"], EINVAL, "", "ERROR: max try limit is invalid: setting is less or equal to zero."),
    (["-c", "-1", "list-hg"], EINVAL, "", "ERROR: thread count is invalid: setting is less or equal to zero."),
    (["-S", "0", "list-hg"], EINVAL, "", "ERROR: sleep time is less than 1 second"),
    (["create-hg", "-g", "G1", "G2"], EINVAL, "", "only one <group> should be specified for that sub command"),
    (["create-hg", "G1", "G2"], EINVAL, "", "create-hg: too many arguments on command line"),
    (["add-hg-member", "iqn.2026-01.com.example:h1"], EINVAL, "", "error: no group name (-g <group>) specified.\n"),
    (["add-hg-member", "-g", "G", "junk"], EINVAL, "", "add-hg-member: invalid group member name 'junk'"),
    (["create-lu", "-p", "colour=red", "/dev/zvol/rdsk/tank/v"], EINVAL, "", "Invalid property: colour\n"),
    (["create-lu", "-p", "blk=1000", "/dev/zvol/rdsk/tank/v"], EINVAL, "", "BLK size (1000) must be between"),
    (["delete-lu"], EINVAL, "", "delete-lu: missing <lu-name> argument."),
    (["remove-view", "-l", GUID], EINVAL, "", "remove-view: missing view entries."),
    (["modify-target", "wwn.5000C50012345678"], EINVAL, "", "invalid target name 'wwn.5000C50012345678'"),
    (["check-sync", "-L", "-R"], EINVAL, "", "cannot specify flags -L and -R together"),
    (["create-target", "-s", "short"], EINVAL, "", "Chap secret must be between 12 and 255 characters"),
    (["create-target", "-S", "/etc"], EBADF, "", "Invalid secret file /etc\n"),
    (["modify-defaults", "-I", "a,b,c,d,e,f,g,h,i"], EINVAL, "", "Too many iSNS servers specified, maximum of 8"),
    (["modify-defaults", "-a", "ldap"], EINVAL, "", 'auth method must be one of "radius | chap | none"'),
    (["update"], EINVAL, "", 'WARNING: The "update" command is deprecated'),
]


@pytest.mark.parametrize("argv,status,out,err", REFUSALS, ids=[" ".join(c[0]) or "(none)" for c in REFUSALS])
def test_refused_before_any_call(nodes, argv, status, out, err):
    node1 = nodes["node1"]
    before = log_text(node1)
    rc, stdout, stderr = lunward(node1, *argv)
    assert rc == status, (stdout, stderr)
    assert out in stdout
    assert err in stderr, stderr
    # No request was processed: the run never reached its sub-command.
    assert "Processing request:" not in log_text(node1)[len(before):]


def test_unknown_word_without_suggestion(nodes):
    rc, stdout, stderr = lunward(nodes["node1"], "zzzzzzzzzzzz")
    assert rc == EINVAL
    assert stderr == "\nUnknown command: 'zzzzzzzzzzzz'\n"


def test_pool_that_is_not_there(nodes):
    """The pool's mount point is looked up before any node is called."""
    node1 = nodes["node1"]
    before = log_text(node1)
    rc, stdout, stderr = lunward(node1, "backup", "nopool")
    assert rc not in (0, EINVAL), (stdout, stderr)
    text = log_text(node1)[len(before):]
    assert "ERROR: Unable to lunward_zpool_init(nopool): errno (" in text
    assert "Processing request:" not in text


def test_option_summary(nodes):
    rc, stdout, stderr = lunward(nodes["node1"], "-h")
    assert rc == 0 and stderr == ""
    lines = stdout.splitlines()
    assert lines[0] == "Usage: lunward [options] <sub-command> [sub-command-options] [<zpool>]"
    assert lines[2] == "Options:"
    assert (" -a [--alt-mapping-dir          ] <dir>      - set alternate path to where .mapping directory "
            "should be saved") in lines
    assert (" -A [--remove-tries             ] <tries>    - set maximum number of attempts when removing views "
            "(default 30)") in lines
    assert (" -u [--rpc-timeout-usec         ] <useconds> - RPC timeout in useconds (default 500000 useconds)"
            in lines)
    assert "    [--help-remove              ]            - description of the remove sub-command" in lines
    assert "    [--help-alua                ]            - description of ALUA configuration" in lines
    topic_rows = [line for line in lines if line.startswith("    [--help-")]
    assert len(topic_rows) == 51
    # -B, -J and -X are not listed.
    assert not any(line.startswith((" -B ", " -J ", " -X ")) for line in lines)
    assert stdout.endswith("EXIT Codes:\n  EINVAL    - invalid argument.\n  ENOMEM    - memory allocation failure.\n"
                           "  ETIMEDOUT - remote RPC server is down/not responding.\n"
                           "  EHOSTDOWN - remote RPC host is down.\n"
                           "  EACCES    - remote RPC server refused the caller (not privileged); every sub-command,\n"
                           "              listings and check-sync included, exits with it.\n"
                           "  ENOENT    - backup -r: pool root not mounted, nothing saved or removed.\n")


def test_every_help_topic_has_a_page(nodes):
    node1 = nodes["node1"]
    rc, summary, _ = lunward(node1, "-h")
    topics = [line.split("[--")[1].split()[0] for line in summary.splitlines() if line.startswith("    [--help-")]
    assert len(topics) == 51
    for topic in topics:
        rc, stdout, stderr = lunward(node1, "--" + topic)
        assert rc == 0 and stderr == "", topic
        assert stdout.startswith("\n\033[1mlunward "), topic
        assert len(stdout.splitlines()) >= 3, topic
    # Two topics print both pages in order; a topic and -v the page, then the meta data.
    rc, both, _ = lunward(node1, "--help-remove", "--help-restore")
    assert rc == 0 and both.index("lunward remove") < both.index("lunward restore")
    rc, with_version, _ = lunward(node1, "--help-remove", "-v")
    assert rc == 0 and with_version.startswith("\n\033[1mlunward remove") and "Version" in with_version


def test_settings_file_written_read_and_removed(nodes):
    node1 = nodes["node1"]
    rc, stdout, _ = lunward(node1, "-T", "20000", "-w")
    assert rc == 0
    assert stdout == "Writing configuration to '%s'...\n" % SETTINGS
    expected = ("#\n# --rpc-reduced-timeout parameter.\nrpc-reduced-timeout=20000\n"
                "#\n# --rpc-reduced-expire parameter.\nrpc-reduced-expire=300\n")
    with open(node1.path(SETTINGS), "rb") as f:
        assert f.read() == expected.encode()
    # The next run starts from the saved value: -w alone writes it again.
    rc, _, _ = lunward(node1, "-E", "7", "-w")
    assert rc == 0
    with open(node1.path(SETTINGS)) as f:
        assert f.read() == expected.replace("=300", "=7")

    rc, stdout, _ = lunward(node1, "-z", "-w")
    assert rc == 0 and stdout == "Configuration file '%s': removed\n" % SETTINGS
    assert not os.path.exists(node1.path(SETTINGS))
    rc, stdout, _ = lunward(node1, "-z")
    assert rc == 0 and stdout == "Configuration file '%s': removed\n" % SETTINGS

    # What cannot be removed is reported with its errno.
    os.makedirs(node1.path(SETTINGS))
    try:
        rc, stdout, _ = lunward(node1, "-z")
        assert rc == 21 and stdout.startswith("Failed to remove configuration file '%s': " % SETTINGS)
    finally:
        os.rmdir(node1.path(SETTINGS))


def test_secrets_never_reach_the_log(nodes):
    node1 = nodes["node1"]
    node1.write("/tmp/secret", SECRET + "\n", mode=0o600)
    runs = [
        [LUNWARD, "-d", "create-target", "-s", SECRET, "-n", "iqn.2026-01.com.example:masked"],
        [LUNWARD, "modify-defaults", "--radius-secret=" + SECRET, "-r", "10.0.0.9"],
        [LUNWARD, "create-initiator", "-S", "/tmp/secret", "iqn.2026-01.com.example:i1"],
        # Through a shell, the parent's own arguments hold the secret too.
        ["/bin/sh", "-c", "%s create-target -s %s -n iqn.2026-01.com.example:masked2; exit 0" % (LUNWARD, SECRET)],
    ]
    for argv in runs:
        r = node1.run(argv, check=False, timeout=90)
        assert SECRET not in r.stderr, argv
    text = log_text(node1)
    assert SECRET not in text
    assert "create-target -s **** -n iqn.2026-01.com.example:masked]" in text
    assert "--radius-secret=****" in text
    assert "Parent executed as:" in text and "create-target -s ****" in text


# ---- changes on every node --------------------------------------------------

def test_create_hg_reaches_every_node(nodes):
    rc, stdout, stderr = lunward(nodes["node1"], "create-hg", "hg-all")
    assert rc == 0, (stdout, stderr)
    for host in nodes:
        assert "hg-all" in groups(host), host.name
    assert stdout.count("Host group created") == 3

    rc, stdout, stderr = lunward(nodes["node2"], "add-hg-member", "-g", "hg-all", "iqn.2026-01.com.example:h1")
    assert rc == 0, (stdout, stderr)
    for host in nodes:
        members = [r["member"] for r in NodePlatform(host).dump().get("stmf_group_member", [])
                   if r["group_name"] == "hg-all"]
        assert members == ["iqn.2026-01.com.example:h1"], host.name

    rc, stdout, stderr = lunward(nodes["node3"], "list-hg", "-v", "hg-all")
    assert rc == 0, (stdout, stderr)
    assert stdout.count("iqn.2026-01.com.example:h1") == 3


def test_create_target_reaches_every_node(nodes):
    name = "iqn.2026-01.com.example:t-all"
    rc, stdout, stderr = lunward(nodes["node1"], "create-target", "-n", name, "-s", SECRET)
    assert rc == 0, (stdout, stderr)
    assert stdout.count("Target %s successfully created" % name) == 3
    made = [iscsi_targets(host).get(name) for host in nodes]
    assert made[0] is not None and made[0]["properties"].get("targetchapsecret")
    assert made[1] == made[0] and made[2] == made[0]

    # Without -n the name is made once, so every node has the same one.
    before = set(iscsi_targets(nodes["node1"]))
    rc, stdout, stderr = lunward(nodes["node1"], "create-target")
    assert rc == 0, (stdout, stderr)
    new = [set(iscsi_targets(host)) - before for host in nodes]
    assert len(new[0]) == 1 and new[1] == new[0] and new[2] == new[0], new


def test_json_report_of_create_hg(nodes):
    rc, stdout, stderr = lunward(nodes["node1"], "-j", "create-hg", "hg-json")
    assert rc == 0, (stdout, stderr)
    report = json.loads(stdout)
    assert sorted(report) == ["node1", "node2", "node3"]
    for node, result in report.items():
        assert result["Code"] == "0", node
        assert result["Error"] == "", node


def test_node_whose_server_is_gone(nodes):
    node3 = nodes["node3"]
    nodes.servers["node3"].kill()
    wait_for(lambda: not node3.find("lunward_rpc"), 10, what="lunward_rpc of node3 to end")
    try:
        rc, stdout, stderr = lunward(nodes["node1"], "create-hg", "hg-down")
        assert rc == ETIMEDOUT, (stdout, stderr)
        assert "Connection failed [" in stdout
        section = stdout[stdout.index("node3"):]
        assert "Connection failed [" in section
        assert "hg-down" in groups(nodes["node1"]) and "hg-down" in groups(nodes["node2"])
        assert "hg-down" not in groups(node3)
    finally:
        nodes.servers["node3"] = start_server(node3)
