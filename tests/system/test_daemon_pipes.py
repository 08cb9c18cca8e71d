"""The daemon and readers that went away: the notifier child killed while
the daemon stops or runs, and a daemon started with standard error closed.
A monitor that died here would leave its services running while its peers
declare it lost and start them too."""

import os
import re
import signal

from harness import INSTALL_ROOT, wait_for
from harness import procs
from services_helpers import QZMMON, config_text, set_instance, start, wait_line

PID_FILE = "/var/run/qzmmon.pid"
NOTIFIER_STARTED = r"event notification process \(re\)started, pid = (\d+)"


def kill_notifier_while_held(host, daemon, then=()):
    """Stops the daemon, kills its notifier child and waits until it is
    dead (so its pipe has no reader), sends `then` and resumes the daemon:
    the death and those signals fall into one poll cycle."""
    ns_pid = int(wait_line(daemon, NOTIFIER_STARTED).group(1))
    child = host.machine_pid(ns_pid)
    daemon.pause()
    try:
        os.kill(child, signal.SIGKILL)
        wait_for(lambda: procs.is_zombie(child), 10, what="notifier dead")
        for sig in then:
            daemon.signal(sig)
    finally:
        daemon.resume()
    return ns_pid


def test_notifier_killed_then_sysdown_stops_cleanly(cluster):
    # While stopping no slot is forked again, so the shutdown event meets a
    # pipe with no reader: the write fails, and the daemon still stops.
    node1 = cluster["node1"]
    cluster.write_all(INSTALL_ROOT + "/etc/config", config_text())
    set_instance(node1, mode=0)
    daemon = start(node1)
    kill_notifier_while_held(node1, daemon, then=[signal.SIGTERM])
    assert daemon.wait(20) == 0
    err = daemon.stderr()
    assert "NOTICE: QZM-5 sysdown signal (15), received." in err
    assert "ALERT: QZM-5 sysdown: All services stopped, exiting." in err
    assert "error: Broken pipe" in err
    assert not node1.exists(PID_FILE)
    assert "0x00001b39" not in node1.run(["ipcs", "-m"]).stdout


def test_notifier_killed_in_a_cycle_is_forked_again(cluster):
    node1 = cluster["node1"]
    cluster.write_all(INSTALL_ROOT + "/etc/config", config_text())
    set_instance(node1, mode=0)
    notify = node1.stub("report_injector")
    daemon = start(node1)
    is_start = lambda c: c["argv"][1:] == ["QZM_DAEMON", "machine=node1", "state=start"]  # noqa: E731
    notify.wait_calls(1, 20, match=is_start)
    old = kill_notifier_while_held(node1, daemon)
    wait_line(daemon, r"event notification child %d killed with signal 9 SIGKILL" % old)
    wait_for(lambda: [p for p in map(int, re.findall(NOTIFIER_STARTED, daemon.stderr()))
                      if p != old], 15, what="notifier forked again")
    # The new child announces itself like the first.
    notify.wait_calls(2, 20, match=is_start)
    assert daemon.running()
    assert "SIGPIPE" not in daemon.stderr()


def test_closed_standard_error_keeps_log_lines_out_of_files(cluster):
    # Started with descriptor 2 closed, the daemon's next open would take it
    # and every log line would land in that file.
    node1 = cluster["node1"]
    cluster.write_all(INSTALL_ROOT + "/etc/config", config_text())
    set_instance(node1, mode=0)
    launcher = node1.start(["/bin/sh", "-c", "exec %s -i 2>&-" % QZMMON], name="qzmmon")
    assert launcher.wait(15) == 0
    pid = wait_for(node1.read_pid_file, 10, what="pid file")
    wait_for(lambda: "Starting main heartbeat loop" in node1.syslog(), 15, what="poll loop")
    assert node1.read(PID_FILE) == "%d\n" % pid
    assert "] Starting main heartbeat loop" not in node1.syslog()
    os.kill(node1.machine_pid(pid), signal.SIGTERM)
    wait_for(lambda: not node1.find("qzmmon"), 20, what="daemon gone")
