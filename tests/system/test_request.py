"""The request protocol of the daemon on test hosts, driven by the tests' own
protocol client (tests/proto/qzmproto.py) from inside a host: the greeting
and its salt, the authentication line, the limits, the action letters per
instance state, the update lock and the whole configuration update with its
generations and restart, the info records, fifty-one idle clients, and log
requests under a low descriptor limit."""

import json
import os
import re
import subprocess
import sys

from harness import INSTALL_ROOT, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PROTO = os.path.join(SOURCE, "tests", "proto", "qzmproto.py")
sys.path.insert(0, os.path.dirname(PROTO))

import qzmproto  # noqa: E402

QZMMON = INSTALL_ROOT + "/bin/qzmmon"
NODE1 = "10.195.0.1"
USER, PASSWORD = "admin", "request test pw"
KEY = "qzmapi/QZMActions_4242!tester@node2"

# One service per row, so that every request meets its own instance in the
# state the row needs (states restored from the instance state files).
ACTION_TABLE = [
    ("B", "running", "a"), ("B", "stopped", "g"), ("B", "panicked", "g"),
    ("F", "running", "a"), ("F", "halted", "g"),
    ("G", "running", "a"), ("G", "stopped", "c"), ("G", "halted", "b"), ("G", "broken_safe", "b"),
    ("K", "running", "a"), ("K", "stopped", "a"), ("K", "panicked", "w"),
    ("H", "stopped", "a"), ("I", "stopped", "a"), ("@AQ", "stopped", "a"),
    ("W", "stopped", "a"), ("X", "halted", "a"),
    ("U", "running", "j"), ("U", "stopped", "j"), ("U", "panicked", "a"), ("U", "broken_safe", "a"),
    ("U", "broken_site_safe", "a"), ("U", "broken_unsafe", "a"),
    ("[", "panicked", "a"), ("[", "broken_unsafe", "a"), ("[", "broken_safe", "j"), ("[", "running", "j"),
]
STATE_NUMBER = {"stopped": 1, "running": 3, "halted": 6, "panicked": 8, "broken_unsafe": 9,
                "broken_safe": 10, "broken_site_safe": 14}


def config_text(services=1, poll_time=1, name="requesttest"):
    text = ("CLUSTER_NAME %s\nCLUSTER_DESCRIPTION \"request tests\"\nPOLL_TIME %d\n"
            "MACHINE node1 10.195.0.1\nNET node2\n"
            "MACHINE node2 10.195.0.2\nNET node1\n") % (name, poll_time)
    for n in range(services):
        text += ("SERVICE svc%d 10.195.1.%d / 24 \"service %d\"\nINITIMEOUT 20\nRUNTIMEOUT 20\n"
                 "SERVER node1\nIPDEVICE eth0\nSERVER node2\nIPDEVICE eth0\n") % (n, 1 + n, n)
    return text


def install(cluster, config):
    cluster.write_all(INSTALL_ROOT + "/etc/config", config)
    build = os.environ.get("QZM_BUILD_DIR", os.path.join(SOURCE, "build"))
    helper = os.path.join(build, "tests", "qzm2_request_passwd_entry")
    for host in cluster:
        # Keyed as that host's daemon keys the cipher (its own key file, if any).
        key = host.path(INSTALL_ROOT + "/etc/.passwd_key")
        entry = subprocess.run([helper, USER, PASSWORD, key], check=True, capture_output=True, text=True).stdout
        host.write(INSTALL_ROOT + "/etc/passwd", entry, mode=0o600)


def start_daemon(host, args=(), open_files=None):
    argv = [QZMMON] + list(args)
    if open_files:
        argv = ["/bin/sh", "-c", 'ulimit -n %d && exec "$@"' % open_files, "sh"] + argv
    launcher = host.start(argv, name="qzmmon")
    assert launcher.wait(15) == 0, launcher.stderr()
    wait_for(host.read_pid_file, 10, what="pid file")
    wait_for(lambda: "Starting main heartbeat loop" in launcher.stderr(), 10, what="poll loop")
    return launcher


def ask(host, requests, target=NODE1):
    """Runs a list of requests through the protocol client inside `host`."""
    # The client's text goes on the command line: the source tree need not
    # be visible inside the host.
    with open(PROTO) as f:
        source = f.read()
    out = host.run(["/usr/bin/python3", "-c", source, target], input=json.dumps(requests), timeout=120)
    results = json.loads(out.stdout)
    for request, result in zip(requests, results):
        assert result["error"] is None, (request, result)
    return results


def auth(line, **extra):
    return dict(line=line, user=USER, password=PASSWORD, **extra)


def records(reply, letter):
    return [f for f in qzmproto.split_records(reply) if f and f[0] == letter]


def test_greeting_authentication_and_limits(cluster):
    install(cluster, config_text())
    node1, node2 = cluster["node1"], cluster["node2"]
    launcher = start_daemon(node1, ["-d", "9"])
    cases = [
        (dict(line="C"), "a\n"),
        (auth("J"), "a"),
        (auth("J", flip=0), "e"),
        (auth("J", flip=39), "e"),
        (dict(line="J"), "e"),                                     # no authentication line
        (dict(line="J", auth_line="nobody " + "0" * 40), "e"),
        (dict(line="J", user=USER, password=PASSWORD + "x"), "e"),
        (dict(line="E"), "dUnknown request\n"),
        (dict(line="@FD /tmp"), "u Unknown @ request\n"),
        (dict(raw="C" * 1281), ""),                                # dropped without a reply
        (dict(raw="@FD " + "x" * 1277), "u Unknown @ request\n"),  # the same size beginning with @
        (dict(line="C?"), "a\n? ABCFGHILMNOPRSTWY\n"),
        (dict(line="Z QZMCP 2.2"), "d"),                           # handshake without its CR
        (dict(line="Y 0 3 first\nsecond line"), "a"),
        (dict(line="Y 0 80 authpriv emergency"), "a"),             # no facility, nor emerg
    ]
    results = ask(node2, [c for c, _ in cases])
    for (request, expected), result in zip(cases, results):
        assert re.fullmatch(r"[0-9a-f]{8}\n", result["greeting"]), result
        assert result["reply"] == expected, (request, result)
    salts = [int(r["greeting"][:8], 16) for r in results]
    assert all(b == (a + 1) % 2**32 for a, b in zip(salts, salts[1:])), salts
    # The log line of Y is one line; no digest reaches any log even at level 9.
    wait_for(lambda: re.search(r"\]: first second line$", node1.syslog(), re.M), 10, what="Y logged as one line")
    # An unauthenticated number picks the severity only: local0 (the
    # daemon's facility) at crit, not authpriv at emerg.
    forged = wait_for(lambda: re.search(r"^<(\d+)>.*\]:  authpriv emergency$", node1.syslog(), re.M), 10,
                      what="Y with a two-digit number logged")
    assert int(forged.group(1)) == (16 << 3) | 2, forged.group(0)
    text = (launcher.stderr() + node1.syslog()).upper()
    assert "AUTHORISATION SUCCEEDED" in text
    for (request, _), salt in zip(cases, salts):
        if request.get("user") and request.get("password"):
            digest = qzmproto.request_digest(salt, request["line"].encode(), request["user"],
                                             qzmproto.password_digest(request["password"]))
            assert digest[1:30] not in text, "a digest reached the log: %r" % request


def test_action_letters_per_instance_state(cluster):
    install(cluster, config_text(services=len(ACTION_TABLE)))
    node1, node2 = cluster["node1"], cluster["node2"]
    for n, (_, state, _) in enumerate(ACTION_TABLE):
        node1.write(INSTALL_ROOT + "/etc/state.node1/svc%d" % n, "0 %d 1\n" % STATE_NUMBER[state])
    start_daemon(node1)
    # The instances carry the restored states.
    reply = ask(node2, [dict(line="CI")])[0]["reply"]
    states = {int(f[1]): int(f[2]) for f in records(reply, "I")}
    assert states == {n: STATE_NUMBER[s] for n, (_, s, _) in enumerate(ACTION_TABLE)}, reply
    requests = [auth("%s %d" % (letter, n)) for n, (letter, _, _) in enumerate(ACTION_TABLE)]
    results = ask(node2, requests)
    got = [(letter, state, r["reply"]) for (letter, state, _), r in zip(ACTION_TABLE, results)]
    assert got == ACTION_TABLE
    # Numbers that name no local instance, the time-outs, the credential check.
    more = [
        (auth("H %d" % len(ACTION_TABLE)), "g"), (auth("H -1"), "g"),
        (auth("D 12 0 0"), "a"), (auth("D 12 30"), "d"), (auth("D 12 1 0"), "d"),
        (auth("D 12 32768 0"), "d"), (auth("D 12 40 50"), "a"),
        (auth("a -10 first slot"), "a"), (auth("a 64 x"), "l"),
        (auth("Jz"), "u Unknown req2a command 'Jz'\n"),
    ]
    results = ask(node2, [r for r, _ in more])
    assert [r["reply"] for r in results] == [e for _, e in more]
    reply = ask(node2, [dict(line="CI")])[0]["reply"]
    svc12 = [f for f in records(reply, "I") if f[1] == "12"][0]
    assert svc12[5:7] == ["40", "50"], svc12
    # The parent stores the auxiliary string once that request's child ended.
    wait_for(lambda: ["A", "-10", "first", "slot"] in records(ask(node2, [dict(line="CA")])[0]["reply"], "A"),
             10, what="auxiliary string -10")
    # Halting: every authenticated request is refused with i.
    results = ask(node2, [auth("JA"), auth("J"), dict(line="CF")])
    assert [r["reply"] for r in results[:2]] == ["a", "i"]
    assert records(results[2]["reply"], "F") == [["F", "C=0", "E=0", "R=0", "S=0", "H=1"]]


def test_update_lock_configuration_update_and_restart(cluster):
    old = config_text()
    install(cluster, old)
    node1, node2 = cluster["node1"], cluster["node2"]
    for g in range(11):
        node1.write(INSTALL_ROOT + "/etc/config.old.%d" % g, "generation %d\n" % g)
    start_daemon(node1)
    new = config_text(name="updated")
    crc = "%x" % qzmproto.crc16(new.encode())
    results = ask(node2, [
        auth("@LL " + KEY + " 60"),
        dict(line="T"),
        dict(line="C"),
        auth("J"),
        auth("@LL other-client-key-of-some-length"),
        auth("@LN %s %d %s" % (KEY, len(new), crc), data=new),
        auth("@LC " + KEY),
    ])
    assert [r["reply"] for r in results] == [
        "a", "p@LL locked", "a\n", "p@LL locked", "m tester@node2!admin\n",
        "a %d bytes written to /opt/VNQ/QZM-5/etc/config.new\n" % len(new), "a"]
    assert node1.read(INSTALL_ROOT + "/etc/config") == new
    assert node1.read(INSTALL_ROOT + "/etc/config.active") == old
    reconfigure = node1.stub("reconfigure")
    assert ask(node2, [auth("@LH " + KEY)])[0]["reply"] == "a"
    calls = reconfigure.wait_calls(1, timeout=15)
    assert calls, "no restart through bin/reconfigure"
    assert node1.read(INSTALL_ROOT + "/etc/config.old.0") == old
    for g in range(1, 11):
        assert node1.read(INSTALL_ROOT + "/etc/config.old.%d" % g) == "generation %d\n" % (g - 1)
    assert not node1.exists(INSTALL_ROOT + "/etc/config.old.11")


def test_info_records_and_configuration_crc(cluster):
    text = config_text(services=2)
    install(cluster, text)
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1)
    reply = ask(node2, [dict(line="CCNWRFBGHISTY?")])[0]["reply"]
    assert reply.startswith("a\n")
    (c,) = records(reply, "C")
    assert len(c) == 13, c
    assert c[1:4] == ["requesttest", "2", "2"]
    assert c[4] == "%x" % qzmproto.crc16(node1.read(INSTALL_ROOT + "/etc/config").encode())
    assert c[5] == "-1" and c[8] == "1" and c[10] == "0" and c[11] == "-" and c[12] == "request tests"
    assert records(reply, "N") == [["N", "node1", NODE1, "inet"], ["N", "node2", "10.195.0.2", "inet"]]
    assert records(reply, "W") == [["W", "node1", "node1", "-", NODE1, "inet"]]
    (r,) = records(reply, "R")
    assert len(r) == 6 and r[4].startswith("p"), r
    (f,) = records(reply, "F")
    assert [x.split("=")[0] for x in f[1:]] == ["C", "E", "R", "S", "H"]
    assert [len(b) for b in records(reply, "B")] == [3, 3]
    assert [g[:5] for g in records(reply, "G")] == [["G", "0", "net", "node1", "node2"],
                                                     ["G", "1", "net", "node2", "node1"]]
    assert all(len(g) == 9 for g in records(reply, "G"))
    assert [h[:2] for h in records(reply, "H")] == [["H", "1"]]
    assert all(len(i) == 12 for i in records(reply, "I")) and len(records(reply, "I")) == 2
    assert [len(s) for s in records(reply, "S")] == [13, 13]
    assert [len(t) for t in records(reply, "T")] == [14, 14]
    assert records(reply, "T")[0][1:6] == ["0", "svc0", "10.195.1.1", "255.255.255.0", "service 0"]


def test_fifty_one_idle_clients(cluster):
    # Children wait POLL_TIME for their request, and only children still
    # waiting count: with a listen backlog of 10, connections beyond it come
    # in with the client's SYN retries, about a dozen a second, so 10 s leaves
    # room to open all 51 before the first child gives up.
    install(cluster, config_text(poll_time=10))
    node1, node2 = cluster["node1"], cluster["node2"]
    launcher = start_daemon(node1)
    peer = start_daemon(node2)

    def node1_up():
        reply = ask(node1, [dict(line="CH")], target="10.195.0.2")[0]["reply"]
        return records(reply, "H") and records(reply, "H")[0][2] == "Up"
    wait_for(node1_up, 40, what="node2 sees node1 up")
    hold = ("import socket, time\n"
            "s = [socket.create_connection(('%s', 1195), 60) for _ in range(51)]\n"
            "time.sleep(10)\n"
            "print(len(s))\n") % NODE1
    assert node2.run(["/usr/bin/python3", "-c", hold], timeout=120).stdout.strip() == "51"
    wait_for(lambda: "blocking client requests" in launcher.stderr(), 20, what="block message")
    wait_for(lambda: "Unblocking client requests" in launcher.stderr(), 30, what="unblock message")
    # The daemon still answers, and the peer never lost it.
    assert ask(node2, [dict(line="C")])[0]["reply"] == "a\n"
    assert node1_up()
    assert "Lost contact with node1" not in peer.stderr() + node2.syslog()


def test_ended_requests_do_not_hold_the_limit(cluster):
    # A long cycle and a steady stream of short requests, one at a time: only
    # one or two children are ever alive, so the block must never come,
    # however many requests one cycle serves.
    install(cluster, config_text(poll_time=10))
    node1, node2 = cluster["node1"], cluster["node2"]
    launcher = start_daemon(node1)
    results = ask(node2, [dict(line="CC")] * 150)
    assert all(r["reply"].startswith("a\n") for r in results)
    assert "blocking client requests" not in launcher.stderr()


def test_log_requests_in_a_flood_are_answered_truthfully(cluster):
    # One long cycle serves hundreds of short requests from a daemon allowed
    # 64 descriptors. Each request child's pipe must be given back when the
    # child ends, not at the end of the cycle: the parent's descriptors stay
    # as they were, and every log request answered "a" reaches the log.
    install(cluster, config_text(poll_time=20))
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1, open_files=64)
    daemon = node1.machine_pid(node1.read_pid_file())

    def open_descriptors():
        return len(os.listdir("/proc/%d/fd" % daemon))
    assert ask(node2, [dict(line="C")])[0]["reply"] == "a\n"
    before = open_descriptors()
    requests = [dict(line="Y 0 5 flood-mark-%d" % n) if n % 8 == 0 else dict(line="C") for n in range(400)]
    results = ask(node2, requests)
    # The few children still alive hold one pipe each; the ended ones none.
    assert open_descriptors() <= before + 8, (before, open_descriptors())
    marks = ["flood-mark-%d" % n for n, r in enumerate(requests) if r["line"].startswith("Y")]
    replies = [r["reply"] for r, q in zip(results, requests) if q["line"].startswith("Y")]
    # Answered "a" only when taken; with descriptors to spare, all are.
    assert replies == ["a"] * len(marks), replies
    assert all(r["reply"] == "a\n" for r, q in zip(results, requests) if q["line"] == "C")
    wait_for(lambda: all(re.search(r"\]: %s$" % m, node1.syslog(), re.M) for m in marks), 60,
             what="every log line answered a in the log")


def test_log_requests_without_a_mailbox_are_refused(cluster):
    # Idle clients hold request children, each with its pipe, until the
    # parent (allowed 32 descriptors) can make no more: later children run
    # without a mailbox. Their log requests must be refused, never answered
    # "a" and lost, and the failed pipes logged once, not once a request.
    # Idle children wait POLL_TIME for their request: 20 s leaves room on a
    # loaded machine for all of them to be alive when the log requests come.
    install(cluster, config_text(poll_time=20))
    node1, node2 = cluster["node1"], cluster["node2"]
    start_daemon(node1, open_files=32)
    starve = ("import json, socket\n"
              "def greeted():\n"
              "    s = socket.create_connection(('%s', 1195), 30)\n"
              "    got = b''\n"
              "    while len(got) < 9:\n"
              "        chunk = s.recv(9 - len(got))\n"
              "        assert chunk, 'no greeting'\n"
              "        got += chunk\n"
              "    return s\n"
              "idle = [greeted() for _ in range(30)]\n"
              "replies = []\n"
              "for n in range(5):\n"
              "    s = greeted()\n"
              "    s.sendall(b'Y 0 5 starved-mark-%%d\\n' %% n)\n"
              "    data = b''\n"
              "    while True:\n"
              "        chunk = s.recv(4096)\n"
              "        if not chunk:\n"
              "            break\n"
              "        data += chunk\n"
              "    replies.append(data.decode())\n"
              "print(json.dumps(replies))\n") % NODE1
    replies = json.loads(node2.run(["/usr/bin/python3", "-c", starve], timeout=120).stdout)
    assert all(r in ("a", "d No mailbox for this request\n") for r in replies), replies
    assert "d No mailbox for this request\n" in replies, replies
    # Once the idle children are gone the mailbox works again; its line is
    # logged in the same cycle's end as any answered "a" before it.
    wait_for(lambda: ask(node2, [dict(line="Y 0 5 starved-mark-after")])[0]["reply"] == "a", 60,
             what="a log request answered a again")
    marks = ["starved-mark-%d" % n for n, r in enumerate(replies) if r == "a"] + ["starved-mark-after"]
    wait_for(lambda: all(re.search(r"\]: %s$" % m, node1.syslog(), re.M) for m in marks), 60,
             what="every log line answered a in the log")
    refused = ["starved-mark-%d" % n for n, r in enumerate(replies) if r != "a"]
    assert not any(re.search(r"\]: %s$" % m, node1.syslog(), re.M) for m in refused)
    assert len(re.findall(r"Can't create request mailbox pipe: Too many open files \(1 failure since",
                          node1.syslog())) == 1, node1.syslog()
