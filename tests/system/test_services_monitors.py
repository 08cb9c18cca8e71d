"""Services on test hosts, continued: a healed partition (split brain, panic
scripts, the reboot with etc/.vcnt), the bad-CRC start gate and the
monitors (interface, RUN expression, relay agent)."""

import re
import signal
import time

from harness import INSTALL_ROOT, wait_for
from services_helpers import config_text, set_instance, start, wait_state, wait_line, two_up, starts


def test_healed_partition_split_brain_vcnt_reboots_the_host_that_kept_it(cluster):
    # etc/.vcnt is looked for at start-up. node1 starts the service; node2
    # takes it over from a lost peer during the partition and is spared.
    for host in cluster:
        host.write(INSTALL_ROOT + "/etc/.vcnt", "")
    node1, node2, d1, d2 = two_up(cluster, config_text(timeouts=(8, 4)))
    exec1, exec2 = node1.stub("qzmexec"), node2.stub("qzmexec")
    wait_line(d1, r"Panic host: enabled")
    wait_state(node1, "running")
    wait_line(d2, r"node1\.svc1 \S+ -> running/")
    cluster.partition([node1], [node2])
    exec2.wait_calls(1, 40, match=lambda c: c["argv"][:1] == ["start"])
    wait_state(node2, "running")
    mark1, mark2 = len(d1.stderr()), len(d2.stderr())
    cluster.heal()
    # node1 kept the service through the partition: it reboots at once, its
    # host ends, and it runs no panic script. node2 took it over from a lost
    # peer and is spared (it may or may not see node1's block before node1
    # goes; when it does it says node1 should panic).
    wait_line(d1, r"Service svc1 \w+ on node2, and running on node1", 30, mark1)
    wait_line(d1, r"running uadmin\(1,1,0\) to panic this host", 20, mark1)
    assert d1.wait(20) is not None
    assert not [c for c in exec1.calls() if c["argv"][:1] == ["panic"]]
    assert d2.running()
    assert "to panic this host" not in d2.stderr()
    if re.search(r"Service svc1 \w+ on node1, and \w+ on node2", d2.stderr()[mark2:]):
        assert "Remote host node1 should panic" in d2.stderr()[mark2:]


def test_healed_partition_without_vcnt_both_panic(cluster):
    node1, node2, d1, d2 = two_up(cluster, config_text(timeouts=(8, 4)))
    exec1, exec2 = node1.stub("qzmexec"), node2.stub("qzmexec")
    wait_state(node1, "running")
    wait_line(d2, r"node1\.svc1 \S+ -> running/")
    cluster.partition([node1], [node2])
    exec2.wait_calls(1, 40, match=lambda c: c["argv"][:1] == ["start"])
    wait_state(node2, "running")
    cluster.heal()
    for d, peer in ((d1, "node2"), (d2, "node1")):
        wait_line(d, r"Service svc1 \w+ on %s, and \w+ on node\d" % peer, 30)
    exec1.wait_calls(1, 20, match=lambda c: c["argv"][:1] == ["panic"])
    exec2.wait_calls(1, 20, match=lambda c: c["argv"][:1] == ["panic"])
    wait_state(node1, "panicked")
    wait_state(node2, "panicked")
    assert node1.find("qzmmon") and node2.find("qzmmon")


def test_bad_crc_gate_holds_starts_with_events(cluster):
    text = config_text(timeouts=(4, 4))
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.write(INSTALL_ROOT + "/etc/config", text)
    node2.write(INSTALL_ROOT + "/etc/config", text + "# one comment more\n")
    set_instance(node1)
    set_instance(node2, mode=0)
    notify1 = node1.stub("report_injector")
    exec1 = node1.stub("qzmexec")
    d1, d2 = start(node1), start(node2)
    wait_line(d1, r"Bad config CRC in heartbeat\(s\) - service startups disabled")
    notify1.wait_calls(1, 20, match=lambda c: c["argv"][1:] == ["QZM_BAD_HEARTBEAT_CRC", "block=blocked"])
    wait_line(d1, r'Bad config CRC in \S+ heartbeat from .* \("node2"\)')
    # The peer goes away: three polls later starts are allowed again, and
    # only then does the countdown run.
    d2.stop()
    stopped_at = time.time()
    wait_line(d1, r"No recent bad heartbeat CRC - service startups enabled", 20)
    notify1.wait_calls(1, 20, match=lambda c: c["argv"][1:] == ["QZM_BAD_HEARTBEAT_CRC", "block=unblocked"])
    call = exec1.wait_calls(1, 30, match=lambda c: c["argv"][:1] == ["start"])[0]
    assert call["time"] > stopped_at
    assert len(starts(exec1)) == 1


def test_run_monitor_turning_false_stops_the_service(cluster):
    # RUN_MONITOR on the peer's machine variable: false once node2 is lost.
    text = config_text(node1_server="IPDEVICE none\nRUN_MONITOR node2\n", timeouts=(8, 4))
    node1, node2, d1, d2 = two_up(cluster, text)
    exec1 = node1.stub("qzmexec")
    wait_state(node1, "running", 40)
    node2.kill_all(signal.SIGKILL)
    exec1.wait_calls(1, 30, match=lambda c: c["argv"][:1] == ["stop"])
    wait_line(d1, r"svc1 run monitor true->false")
    wait_state(node1, "stopped")
    assert "Service svc1 block state change: unblocked -> run_blocked" in d1.stderr()


def test_interface_monitor_blocks_on_a_downed_veth_with_d_event(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    for host in (node1, node2):
        host.run(["ip", "link", "add", "svc0", "type", "veth", "peer", "name", "svc0p"])
        host.run(["ip", "link", "set", "svc0", "up"])
        host.run(["ip", "link", "set", "svc0p", "up"])
    text = config_text(global_lines="IPDEVICE_MONITOR 3,2\n",
                       node1_server="IPDEVICE svc0\n", node2_server="IPDEVICE svc0\n", timeouts=(8, 4))
    node1, node2, d1, d2 = two_up(cluster, text)
    notify1 = node1.stub("report_injector")
    exec1 = node1.stub("qzmexec")
    wait_state(node1, "running", 40)
    mark = len(d1.stderr())
    node1.run(["ip", "link", "set", "svc0p", "down"])
    down_at = time.monotonic()
    wait_line(d1, r"svc0 network interface state change: running -> blocked", 20, mark)
    # Three down probes, one per poll of 1 s: not at the first one.
    assert 1.5 <= time.monotonic() - down_at <= 20.0
    notify1.wait_calls(1, 20, match=lambda c: c["argv"][1:] == ["QZM_NET_DEVICE", "netdevice=svc0",
                                                                "state=unavailable"])
    wait_line(d1, r"Service svc1 block state change: unblocked -> start_blocked", 10, mark)
    # node2 is runnable, so the START block stops the service here and node2
    # takes it.
    exec1.wait_calls(1, 20, match=lambda c: c["argv"][:1] == ["stop"])
    node2.stub("qzmexec").wait_calls(1, 40, match=lambda c: c["argv"][:1] == ["start"])


RELAY_AGENT = r"""
import socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("0.0.0.0", 5555))
while True:
    data, peer = sock.recvfrom(64)
    mode = open("/tmp/relay-mode").read().strip()
    if mode == "silent" or len(data) < 16 or data[0] != 0x81:
        continue
    reply = bytes([0x82, 1]) + data[2:4] + bytes([0x82, 1]) + data[6:12]
    sock.sendto(reply, peer)
"""

def test_relay_agent_drives_a_relay_monitor(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    text = config_text(global_lines="RELAY_MONITOR agent 10.195.0.2:5555\n",
                       node1_server="IPDEVICE none\nRUN_MONITOR agent\n", timeouts=(8, 4))
    node2.write("/tmp/relay-mode", "answer\n")
    agent = node2.start(["/usr/bin/python3", "-c", RELAY_AGENT], name="agent")
    cluster.write_all(INSTALL_ROOT + "/etc/config", text)
    set_instance(node1)
    set_instance(node2, mode=0)
    d1 = start(node1, debug=4)
    exec1 = node1.stub("qzmexec")
    wait_line(d1, r"Relay monitor agent state change unknown -> true", 20)
    wait_state(node1, "running", 30)
    # A reply that comes from another address is discarded.
    forged = ("import socket, struct\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.sendto(bytes([0x82,1,0,0,0x82,1,0,0]) + struct.pack('!I', 1), ('10.195.0.1', 1195))\n")
    cluster["node1"].run(["/usr/bin/python3", "-c", forged])
    wait_line(d1, r"Discarded bad relay_monitor reply with index 0", 10)
    node2.write("/tmp/relay-mode", "silent\n")
    wait_line(d1, r"Relay monitor agent state change true -> false", 20)
    exec1.wait_calls(1, 20, match=lambda c: c["argv"][:1] == ["stop"])
    wait_state(node1, "stopped")
    agent.kill()


def test_fibre_channel_ports_all_down_hold_the_start_on_that_node(cluster):
    # node1's target ports are all down (its platform state folder says so);
    # node2 has no target ports, which reads as OK. The generated START
    # expression is the fibre-channel variable alone (IPDEVICE none).
    node1, node2 = cluster["node1"], cluster["node2"]
    node1.write("/var/lib/qzm-platform/fc-target-ports",
                "qlt0 offline 2100001b32000001 port0\nqlt0 linkdown 2100001b32000002 port1\n")
    text = config_text(global_lines="FCDEVICE_MONITOR 1,2\n", timeouts=(4, 4))
    exec1 = node1.stub("qzmexec")
    node1, node2, d1, d2 = two_up(cluster, text)
    wait_line(d1, r"fibre channel link failure", 20)
    wait_line(d1, r"Service svc1 block state change: unknown -> start_blocked", 20)
    node2.stub("qzmexec").wait_calls(1, 40, match=lambda c: c["argv"][:1] == ["start"])
    wait_state(node2, "running")
    assert starts(exec1) == []
    # A port comes back: the first good probe publishes OK and node1 is
    # unblocked (the service stays on node2).
    node1.write("/var/lib/qzm-platform/fc-target-ports", "qlt0 online 2100001b32000001 port0\n")
    wait_line(d1, r"fibre channel link OK", 20)
    wait_line(d1, r"Service svc1 block state change: start_blocked -> unblocked", 20)


def test_an_operators_block_holds_against_a_healthy_interface_monitor(cluster):
    # IPDEVICE svc0 gives each instance a START monitor on a healthy
    # interface. The operator blocks node2's instance: the monitor finding
    # its interface well must not lift that block, poll after poll, and when
    # node1 is lost node2 must not start the service.
    for host in (cluster["node1"], cluster["node2"]):
        host.run(["ip", "link", "add", "svc0", "type", "veth", "peer", "name", "svc0p"])
        host.run(["ip", "link", "set", "svc0", "up"])
        host.run(["ip", "link", "set", "svc0p", "up"])
    text = config_text(global_lines="IPDEVICE_MONITOR 3,2\n",
                       node1_server="IPDEVICE svc0\n", node2_server="IPDEVICE svc0\n", timeouts=(8, 4))
    node1, node2, d1, d2 = two_up(cluster, text, debug=6)
    exec2 = node2.stub("qzmexec")
    wait_state(node1, "running", 40)
    wait_line(d2, r"Service svc1 block state change: unknown -> unblocked", 20)
    node2.run([INSTALL_ROOT + "/bin/qzmpasswd", "-s", "-a", "_qzmadmin"], input="admin pw\n")
    node2.run([INSTALL_ROOT + "/bin/qzmcli", "-i", "0", "block", "svc1"])
    mark = len(d2.stderr())
    isblocked = [INSTALL_ROOT + "/bin/qzmcli", "-i", "0", "isblocked", "svc1", "node2"]
    wait_for(lambda: node2.run(isblocked, check=False).stdout == "svc1 is blocked on node2\n", 15, what="block taken")
    # Five more monitor evaluations (one per poll), still blocked.
    wait_for(lambda: len(re.findall(r"Monitor  ?Network_interface/svc0=true", d2.stderr()[mark:])) >= 5, 30,
             what="five polls of node2's monitor")
    assert node2.run(isblocked, check=False).stdout == "svc1 is blocked on node2\n"
    assert node2.read(INSTALL_ROOT + "/etc/state.node2/svc1").split()[2] == "0"

    mark = len(d2.stderr())
    node1.kill_all(signal.SIGKILL)
    wait_line(d2, r"Service svc1 not running, is stopped/automatic/blocked, not starting it\.", 40, mark)
    assert "start in" not in d2.stderr()[mark:]
    assert not starts(exec2)
