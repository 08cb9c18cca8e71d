"""The test hosts behave as separate nodes, with real processes."""

import os
import signal
import textwrap

import pytest

from harness import INSTALL_ROOT, PLATFORM_DIR, Cluster, WaitTimeout, wait_for

PY = "/usr/bin/python3"

# Binds TCP and UDP on the port the service name resolves to, on every
# address, then answers each TCP client and each datagram with its host name.
SERVER = textwrap.dedent("""
    import selectors, socket
    port = socket.getservbyname("qzm-5", "tcp")
    assert port == socket.getservbyname("qzm-5", "udp")
    tcp = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    tcp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    tcp.bind(("::", port)); tcp.listen()
    udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    udp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    udp.bind(("::", port))
    print("bound", port, flush=True)
    sel = selectors.DefaultSelector()
    sel.register(tcp, selectors.EVENT_READ); sel.register(udp, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is tcp:
                conn, _ = tcp.accept(); conn.sendall(socket.gethostname().encode()); conn.close()
            else:
                data, peer = udp.recvfrom(2048)
                print("got", data.decode(), flush=True)
                udp.sendto(socket.gethostname().encode(), peer)
""")

TCP_ASK = ("import socket,sys; s=socket.create_connection((sys.argv[1], 1195), 5); "
           "print(s.recv(100).decode())")
UDP_SEND = ("import socket,sys; s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else "
            "socket.AF_INET, socket.SOCK_DGRAM); s.sendto(sys.argv[2].encode(), (sys.argv[1], 1195))")


# A connection to a port nobody listens on: refused means the peer's
# kernel answered, a timeout means nothing got through.
PROBE = textwrap.dedent("""
    import socket, sys
    try:
        socket.create_connection((sys.argv[1], 9), 1)
    except ConnectionRefusedError:
        print("reached")
    except OSError as e:
        print("unreached", e)
""")


def reachable(host, address):
    return host.run([PY, "-c", PROBE, address]).stdout.startswith("reached")


def start_servers(cluster):
    servers = [host.start([PY, "-c", SERVER], name="server") for host in cluster]
    for server in servers:
        wait_for(lambda: "bound 1195" in server.stdout() or not server.running(), 5,
                 what="server bound")
        assert server.running(), server.stderr()
    return servers


def send(host, address, text):
    host.run([PY, "-c", UDP_SEND, address, text])


def received(server):
    return [line[4:] for line in server.stdout().splitlines() if line.startswith("got ")]


@pytest.mark.nodes(3)
def test_each_host_binds_port_1195_and_answers_with_its_own_name(cluster):
    start_servers(cluster)
    for asker in cluster:
        for target in cluster:
            for address in (target.ipv4, target.ipv6):
                answer = asker.run([PY, "-c", TCP_ASK, address]).stdout.strip()
                assert answer == target.name, (asker.name, address)


@pytest.mark.parametrize("folder", [INSTALL_ROOT + "/etc", INSTALL_ROOT + "/log",
                                    "/var/run", "/run", "/tmp", PLATFORM_DIR])
def test_each_host_has_its_own_fixed_folders(cluster, folder):
    node1, node2 = cluster
    for host in cluster:
        host.run(["sh", "-c", 'hostname > "$1/whoami"', "-", folder])
    for host in cluster:
        assert host.read(folder + "/whoami") == host.name + "\n"
        assert host.run(["cat", folder + "/whoami"]).stdout == host.name + "\n"
    assert not os.path.exists(folder + "/whoami")   # the machine's tree is untouched
    assert node1.path(folder) != node2.path(folder)


def test_files_written_to_all_hosts_are_separate_copies(cluster):
    node1, node2 = cluster
    cluster.write_all(INSTALL_ROOT + "/etc/passwd", "root:secret\n", mode=0o600)
    stats = [os.lstat(host.path(INSTALL_ROOT + "/etc/passwd")) for host in cluster]
    for st in stats:
        assert (oct(st.st_mode), st.st_nlink) == (oct(0o100600), 1)
    assert stats[0].st_ino != stats[1].st_ino
    node1.run(["sh", "-c", "echo changed > %s/etc/passwd" % INSTALL_ROOT])
    assert node2.read(INSTALL_ROOT + "/etc/passwd") == "root:secret\n"


def test_hosts_run_the_built_programs_and_cannot_change_them(tmp_path):
    build_bin = tmp_path / "bin"
    build_bin.mkdir()
    (build_bin / "qzmtool").write_text("#!/bin/sh\necho tool on $(hostname)\n")
    (build_bin / "qzmexec").write_text("#!/bin/sh\necho built, not the stub\n")
    for program in build_bin.iterdir():
        program.chmod(0o755)
    with Cluster(2, build_dir=str(tmp_path)) as cluster:
        for host in cluster:
            assert host.run([INSTALL_ROOT + "/bin/qzmtool"]).stdout == "tool on %s\n" % host.name
            listing = host.run(["ls", INSTALL_ROOT + "/bin"]).stdout.split()
            assert listing == ["event_notifier", "qzmexec", "qzmtool", "reconfigure", "report_injector",
                               "stmfproxy.sh"]
            refused = host.run(["sh", "-c", "echo x > %s/bin/qzmtool" % INSTALL_ROOT], check=False)
            assert refused.returncode != 0 and "Read-only" in refused.stderr
            host.run([INSTALL_ROOT + "/bin/qzmexec", "start", "svc1"])
            assert len(host.stub("qzmexec").calls()) == 1
    assert (build_bin / "qzmtool").read_text().startswith("#!/bin/sh")


def test_udp_datagram_crosses_until_the_link_is_cut(cluster):
    node1, node2 = cluster
    server = start_servers(cluster)[1]
    for address in (node2.ipv4, node2.ipv6):
        send(node1, address, "before-" + address)
        wait_for(lambda: "before-" + address in received(server), 5, what="datagram")

    def carrier():
        return node2.run(["cat", "/sys/class/net/eth0/carrier"], check=False).stdout.strip()

    assert node2.run(["ls", "/sys/class/net"]).stdout.split() == ["eth0", "lo"]
    cluster.cut(node2)
    wait_for(lambda: carrier() == "0", 5, what="carrier lost")  # as a pulled cable shows
    assert not reachable(node1, node2.ipv4)
    send(node1, node2.ipv4, "while-cut")
    cluster.restore(node2)
    wait_for(lambda: carrier() == "1", 5, what="carrier back")
    # Ordered proof that nothing got through while cut: the datagram sent
    # after the restore arrives, the one sent before it never does.
    wait_for(lambda: send(node1, node2.ipv4, "after") or "after" in received(server), 5,
             what="datagram after restore")
    assert "while-cut" not in received(server)


@pytest.mark.nodes(3)
def test_partition_separates_groups_and_heal_joins_them(cluster):
    node1, node2, node3 = cluster
    servers = start_servers(cluster)
    # Known neighbours first: a datagram to an unresolved address would wait
    # in the sender's neighbour queue and arrive after the heal.
    send(node1, node2.ipv4, "warm")
    wait_for(lambda: "warm" in received(servers[1]), 5, what="datagram before partition")
    cluster.partition([node1], [node2, node3])
    send(node1, node2.ipv4, "across")
    send(node2, node3.ipv4, "inside")
    wait_for(lambda: "inside" in received(servers[2]), 5, what="datagram inside a group")
    cluster.heal()
    wait_for(lambda: send(node1, node2.ipv4, "healed") or "healed" in received(servers[1]), 5,
             what="datagram after heal")
    assert "across" not in received(servers[1])


def test_separate_ipc_namespaces_each_create_key_6969(cluster):
    create = textwrap.dedent("""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        for key in (6969, 1195):
            ident = libc.shmget(key, 4096, 0o1000 | 0o2000 | 0o600)   # IPC_CREAT|IPC_EXCL
            assert ident >= 0, ctypes.get_errno()
        print("created")
    """)
    for host in cluster:
        assert host.run([PY, "-c", create]).stdout == "created\n"
    with open("/proc/sysvipc/shm") as f:
        machine_keys = [int(line.split()[0]) for line in f.readlines()[1:]]
    assert 6969 not in machine_keys and 1195 not in machine_keys


SERIAL_READ = ("import os,sys; fd=os.open(sys.argv[1], os.O_RDWR|os.O_NOCTTY); print('open', flush=True); "
               "data=b''\nwhile len(data) < int(sys.argv[2]): data += os.read(fd, 100)\nprint(data.decode())")
SERIAL_WRITE = "import os,sys; fd=os.open(sys.argv[1], os.O_RDWR|os.O_NOCTTY); os.write(fd, sys.argv[2].encode())"


def test_serial_link_carries_bytes_both_ways(cluster):
    node1, node2 = cluster
    link = cluster.serial_link(node1, node2)
    for writer, reader in ((node1, node2), (node2, node1)):
        text = "from-%s-to-%s" % (writer.name, reader.name)
        listener = reader.start([PY, "-c", SERIAL_READ, link.device(reader), str(len(text))])
        wait_for(lambda: "open" in listener.stdout(), 5, what="reader open")
        writer.run([PY, "-c", SERIAL_WRITE, link.device(writer), text])
        assert listener.wait(5) == 0
        assert listener.stdout().splitlines()[-1] == text


DIRECT_IO = textwrap.dedent("""
    import mmap, os, sys
    path, op, offset = sys.argv[1], sys.argv[2], int(sys.argv[3])
    buf = mmap.mmap(-1, 4096)          # page-aligned, as O_DIRECT needs
    fd = os.open(path, (os.O_RDWR if op == "write" else os.O_RDONLY) | os.O_DIRECT)
    if op == "write":
        buf.write(sys.argv[4].encode().ljust(4096, b"."))
        assert os.pwritev(fd, [buf], offset) == 4096
        os.fsync(fd)
    else:
        assert os.preadv(fd, [buf], offset) == 4096
        print(buf[:].rstrip(b".").decode())
""")


def test_shared_disc_written_in_one_host_is_read_in_another_with_o_direct(cluster):
    node1, node2 = cluster
    disc = cluster.shared_disc("hb", size=1 << 20)
    node1.run([PY, "-c", DIRECT_IO, disc, "write", "8192", "block of node1"])
    assert node2.run([PY, "-c", DIRECT_IO, disc, "read", "8192"]).stdout == "block of node1\n"
    node2.run([PY, "-c", DIRECT_IO, disc, "write", "12288", "block of node2"])
    assert node1.run([PY, "-c", DIRECT_IO, disc, "read", "12288"]).stdout == "block of node2\n"


def test_background_process_capture_and_kill(cluster):
    node1 = cluster[0]
    process = node1.start(["sh", "-c", "echo out; echo err >&2; exec sleep 60"], name="talker")
    wait_for(lambda: process.stdout() == "out\n" and process.stderr() == "err\n", 5,
             what="captured output")
    assert process.ns_pid > 1
    assert node1.find("sleep") == [process.pid]
    process.signal(signal.SIGKILL)
    assert process.wait(5) == -signal.SIGKILL
    with pytest.raises(WaitTimeout):
        wait_for(lambda: False, 0.05, what="nothing")


def test_daemonising_program_keeps_writing_to_its_capture(cluster):
    node1 = cluster[0]
    marker = "/tmp/go"
    # Parent exits at once; the detached child logs to the inherited stderr later.
    launcher = node1.start(["sh", "-c", "(setsid sh -c 'while [ ! -e %s ]; do sleep 0.01; done; "
                            "echo daemon-line >&2; exec sleep 300' &); echo launched >&2" % marker],
                           name="daemon")
    assert launcher.wait(5) == 0
    node1.write(marker, "")
    wait_for(lambda: launcher.stderr() == "launched\ndaemon-line\n", 5, what="daemon's line")
    assert node1.find("sleep")


def test_kill_all_ends_daemonised_processes_but_not_the_host(cluster):
    node1 = cluster[0]
    # The double fork leaves the sleeper as a child of the host's first process.
    node1.run(["sh", "-c", "(setsid sleep 300 > /dev/null 2>&1 &) ; exit 0"])
    wait_for(lambda: node1.find("sleep"), 5, what="daemon")
    node1.kill_all()
    assert node1.processes() == []
    assert node1.run(["hostname"]).stdout == "node1\n"


def test_reboot_keeps_disc_folders_and_empties_memory_ones(cluster):
    node1, node2 = cluster
    assert node1.run(["cat", "/proc/1/cmdline"]).stdout.split("\0")[1] == "-IS"
    kept = {INSTALL_ROOT + "/etc/state": True, PLATFORM_DIR + "/state": True,
            "/var/run/qzmmon.pid": False, "/tmp/qzmmondebug": False}
    for path in kept:
        node1.write(path, "before")
    node1.start(["sleep", "300"])
    cluster.reboot(node1)
    for path, survives in kept.items():
        assert node1.exists(path) == survives, path
    assert node1.processes() == []
    assert node1.run(["hostname"]).stdout == "node1\n"
    assert reachable(node2, node1.ipv4)


# reboot(2) as the daemon's split-brain reboot calls it; refuses to run
# unless it is in a PID namespace other than the machine's.
REBOOT = textwrap.dedent("""
    import ctypes, os, sys
    assert os.readlink("/proc/self/ns/pid") != sys.argv[1]
    ctypes.CDLL(None, use_errno=True).reboot(0x01234567)     # RB_AUTOBOOT
    print("still here", ctypes.get_errno())
""")


@pytest.mark.nodes(3)
def test_reboot_call_inside_a_host_ends_that_host_only(cluster):
    node1, node2, node3 = cluster
    cluster.partition([node1, node2], [node3])
    node1.run([PY, "-c", REBOOT, os.readlink("/proc/self/ns/pid")], check=False)
    wait_for(lambda: not node1.alive(), 5, what="node1 to end")
    assert node2.alive() and node3.alive()
    cluster.reboot(node1)             # comes back into its side of the partition
    assert reachable(node1, node2.ipv4)
    assert not reachable(node1, node3.ipv4)


def test_each_host_has_its_own_syslog(cluster):
    log = ("import syslog,sys; syslog.openlog('QZM-5', syslog.LOG_PID);"
           "syslog.syslog(syslog.LOG_ALERT, 'E0013: from ' + sys.argv[1])")
    for host in cluster:
        host.run([PY, "-c", log, host.name])
    for host in cluster:
        line = wait_for(lambda: host.syslog(), 5, what="syslog line")
        assert line.startswith("<9>") and line.endswith("E0013: from %s\n" % host.name)


@pytest.mark.parametrize("rules, call, code", [
    ([], ["start", "svc1"], 0),
    ([(3, "*", "start")], ["start", "svc1"], 3),
    ([(3, "*", "start")], ["stop", "svc1"], 0),
    ([(2, "svc2", "*")], ["stop", "svc1"], 0),
    ([(2, "svc2", "*")], ["panic", "svc2"], 2),
    ([(4, "*", "*"), (5, "svc1", "stop")], ["stop", "svc1"], 5),    # last set wins
    ([(5, "svc1", "stop"), (4, "*", "*")], ["stop", "svc1"], 4),
])
def test_stub_exit_codes_per_service_and_command(cluster, rules, call, code):
    node1 = cluster[0]
    stub = node1.stub("qzmexec")
    for exit_code, service, command in rules:
        stub.exit_code(exit_code, service=service, command=command)
    result = node1.run([INSTALL_ROOT + "/bin/qzmexec"] + call + ["eth0"], check=False,
                       env={"QZM_MACHINE_NAME": "node1", "OTHER": "x"})
    assert result.returncode == code
    [record] = stub.calls()
    assert record["argv"] == call + ["eth0"]
    assert record["env"] == {"QZM_MACHINE_NAME": "node1"}


def test_stub_records_chosen_environment_and_can_exec(cluster):
    node1 = cluster[0]
    stub = node1.stub("reconfigure")
    stub.record_env("OTHER")
    stub.exec_after("/bin/echo")
    result = node1.run([INSTALL_ROOT + "/bin/reconfigure", "-f", "-p", "/x"],
                       env={"OTHER": "y", "QZM_X": "z"})
    assert result.stdout == "-f -p /x\n"
    [call] = stub.wait_calls(1)
    assert (call["argv"], call["env"]) == (["-f", "-p", "/x"], {"OTHER": "y"})
    assert node1.stub("report_injector").calls() == []


def test_collected_logs_hold_captures_logs_syslog_and_stub_calls(cluster, tmp_path):
    node1 = cluster[0]
    node1.start(["sh", "-c", "echo to-stderr >&2"], name="talker").wait(5)
    node1.write(INSTALL_ROOT + "/log/node1.svc1.start.log", "script output\n")
    node1.run(["logger", "-t", "QZM-5", "to-syslog"])
    node1.run([INSTALL_ROOT + "/bin/qzmexec", "start", "svc1"])
    wait_for(node1.syslog, 5, what="syslog line")
    report = cluster.collect_logs(str(tmp_path))
    for text in ("to-stderr", "script output", "to-syslog", '"argv": ["start", "svc1"]'):
        assert text in report
    kept = tmp_path / "node1"
    assert (kept / "captures" / "talker.err").read_text() == "to-stderr\n"
    assert not (kept / "root" / "opt" / "bin").exists()
    assert not (kept / "syslog.sock").exists()


def outcomes(cluster, kind="script"):
    return [r for r in cluster.owners.records() if r["kind"] == kind]


@pytest.mark.parametrize("rule, term, status, end", [
    ({"code": 3}, False, 3, {"exit": 3, "done": True}),
    ({"code": 0, "delay": 30}, True, -signal.SIGTERM, {"exit": None, "done": False, "signal": "TERM"}),
    ({"code": 5, "delay": 30, "term_exit": 0}, True, 0, {"exit": 0, "done": False, "signal": "TERM"}),
])
def test_stub_writes_each_runs_outcome_to_the_owner_record(cluster, rule, term, status, end):
    node1 = cluster[0]
    node1.stub("qzmexec").exit_code(rule["code"], command="stop", delay=rule.get("delay", 0),
                                   term_exit=rule.get("term_exit"))
    run = node1.start([INSTALL_ROOT + "/bin/qzmexec", "stop", "svc1", "none"], name="stop")
    begin = wait_for(lambda: outcomes(cluster), 10, what="the begin of the run")[0]
    assert (begin["event"], begin["node"], begin["argv"]) == ("begin", "node1", ["stop", "svc1", "none"])
    if term:
        run.signal(signal.SIGTERM)
    assert run.wait(10) == status
    [_, last] = outcomes(cluster)
    assert {k: last.get(k) for k in end} == end and last["pid"] == begin["pid"], last


def test_stub_leaves_a_child_that_holds_the_service_for_its_time(cluster):
    node1 = cluster[0]
    node1.stub("qzmexec").exit_code(0, command="start", child=1.5)
    node1.run([INSTALL_ROOT + "/bin/qzmexec", "start", "svc1"])
    ended = outcomes(cluster)[-1]
    up, down = wait_for(lambda: len(outcomes(cluster, "child")) == 2 and outcomes(cluster, "child"), 10,
                        what="the child's up and down")
    assert (up["event"], up["service"], down["event"], up["pid"]) == ("up", "svc1", "down", down["pid"])
    # The child holds the service before its script is over, and long after.
    assert up["time"] <= ended["time"] < down["time"] - 1.0


@pytest.mark.nodes(3)
def test_one_way_cut_loses_what_one_host_sends_to_another_only(cluster):
    node1, node2, node3 = cluster
    servers = start_servers(cluster)
    for host, to, server in ((node1, node2, 1), (node2, node1, 0)):
        send(host, to.ipv4, "warm")
        wait_for(lambda: "warm" in received(servers[server]), 5, what="datagram before the cut")
    cluster.drop(node1, node2)
    assert cluster.owners.records()[-1]["dropped"] == [["node1", "node2"]]
    for address in (node2.ipv4, node2.ipv6):
        send(node1, address, "lost-" + address)
    send(node2, node1.ipv4, "back")
    send(node1, node3.ipv4, "aside")
    wait_for(lambda: "back" in received(servers[0]) and "aside" in received(servers[2]), 5,
             what="datagrams the cut leaves alone")
    cluster.undrop(node1, node2)
    assert cluster.owners.records()[-1]["dropped"] == []
    wait_for(lambda: send(node1, node2.ipv4, "joined") or "joined" in received(servers[1]), 5,
             what="datagram after the cut")
    assert "lost-" not in received(servers[1])


def test_owner_record_keeps_time_when_a_test_steps_a_nodes_wall_clock(cluster):
    node1 = cluster[0]
    shift = os.path.join(cluster.build_dir, "tests", "clockshift.so")
    node1.write("/tmp/clockshift.so", open(shift, "rb").read(), 0o755)
    node1.write("/tmp/clock_offset", "-600\n")
    cluster.owners.event("action", text="before")
    node1.run([INSTALL_ROOT + "/bin/qzmexec", "start", "svc1"],
              env={"LD_PRELOAD": "/tmp/clockshift.so", "QZM_CLOCK_OFFSET_FILE": "/tmp/clock_offset"})
    cluster.owners.event("action", text="after")
    records = cluster.owners.records()
    assert [r.get("text", r.get("event")) for r in records] == ["before", "begin", "end", "after"], records
