"""diskgrip on test hosts that share simulated discs: persistent
reservations contended by two nodes, SCSI-2 take-ownership, failfast arming,
the host key file, the multipath path reset and the interrupt.  What a disc
holds is read from its state file, never through the tool itself."""

import os
import signal
import time

from harness import INSTALL_ROOT, wait_for
from harness.discs import attach_disc

DISKGRIP = INSTALL_ROOT + "/bin/diskgrip"
KEY_FILE = INSTALL_ROOT + "/etc/.scsi_key"


def grip(host, *args, timeout=60):
    return host.run([DISKGRIP] + list(args), check=False, timeout=timeout)


def key_of(host):
    """The node's key as `xxd -p` shows its key file, with colons."""
    hex_text = host.run(["xxd", "-p", KEY_FILE]).stdout.strip()
    return ":".join(hex_text[i:i + 2] for i in range(0, len(hex_text), 2))


def test_two_nodes_contend_for_a_persistent_reservation(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    disc = attach_disc(cluster)

    first = grip(node1, disc.rdsk, "PGR3_RESERVE")
    assert first.returncode == 0, first.stdout
    second = grip(node2, disc.rdsk, "PGR3_RESERVE")
    assert second.returncode == 2, second.stdout
    state = disc.state()
    assert state["reservation"]["initiator"] == "node1"
    assert list(state["keys"]) == ["node1"], "the loser leaves no registration"

    mine = grip(node1, disc.rdsk, "PGR3_STATUS")
    assert mine.returncode == 7, mine.stdout
    theirs = grip(node2, disc.rdsk, "PGR3_STATUS")
    assert theirs.returncode == 1, theirs.stdout
    holder = key_of(node1)
    assert "Disk reserved by another node - reservation key = [%s]" % holder in theirs.stdout
    assert "\t%s (this node)" % holder in mine.stdout

    take = grip(node2, disc.dsk, "PGR3_TAKE")
    assert take.returncode == 0, take.stdout
    assert grip(node1, disc.rdsk, "PGR3_STATUS").returncode == 1
    state = disc.state()
    assert state["reservation"]["initiator"] == "node2"
    assert "node1" not in state["keys"], "the preempt removed the old holder's key"


def test_nodes_reserving_at_once_leave_exactly_one_holder(cluster):
    disc = attach_disc(cluster)
    for host in cluster:
        host.run([DISKGRIP, "-I"])
    for round_number in range(50):
        disc.reset()
        runs = {host.name: host.start([DISKGRIP, disc.rdsk, "PGR3_RESERVE"],
                                      name="reserve%d" % round_number) for host in cluster}
        codes = {name: run.wait(30) for name, run in runs.items()}
        state = disc.state()
        holder = state["reservation"]["initiator"]
        assert sorted(codes.values()) == [0, 2], (round_number, codes, disc.state_text())
        assert codes[holder] == 0, (round_number, codes, disc.state_text())
        assert list(state["keys"]) == [holder], (round_number, disc.state_text())


def test_scsi2_take_ownership_status_and_quick_take(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    disc = attach_disc(cluster)
    assert grip(node1, disc.rdsk, "TKOWN").returncode == 0
    status = grip(node2, disc.rdsk, "STATUS")
    assert status.returncode == 1
    assert "= 1: Failed, disc is reserved" in status.stdout

    started = time.monotonic()
    quick = grip(node2, disc.rdsk, "QTAKE")
    assert quick.returncode == 0, quick.stdout
    assert "QTAKE->QRESERVE on %s failed, trying TKOWN" % disc.rdsk in quick.stdout
    assert disc.state()["scsi2"] == "node2"
    assert disc.state()["scsi2_delays"] == [0, 600, 9000]
    assert time.monotonic() - started >= 0.6, "the take waits the minimum ownership delay"

    disc.seed("fault TKOWN EIO 100 node1")
    started = time.monotonic()
    retried = grip(node1, "-R", "3", disc.rdsk, "TKOWN")
    elapsed = time.monotonic() - started
    assert retried.returncode == 3, retried.stdout
    assert retried.stdout.count("SCSI-2 retry in effect") == 2
    assert disc.state()["faults"] == [["TKOWN", "EIO", "97", "node1"]], "three attempts"
    assert 2.0 <= elapsed < 30, "one second between attempts"


def test_failfast_armed_on_a_held_disc_and_never_after_a_failed_take(cluster):
    node1, node2 = cluster["node1"], cluster["node2"]
    disc = attach_disc(cluster)
    started = time.monotonic()
    armed = grip(node1, disc.rdsk, "PGR3_RESERVE", "ENFAILFAST", "1000")
    elapsed = time.monotonic() - started
    assert armed.returncode == 0, armed.stdout
    assert disc.state()["failfast"] == {"node1": 1000}
    assert "Sleeping for 1020 ms" in armed.stdout
    assert 1.02 <= elapsed < 15

    refused = grip(node2, disc.rdsk, "TKOWN", "ENFAILFAST", "1000", "-w", "0")
    assert refused.returncode != 0, refused.stdout
    assert disc.state()["failfast"] == {"node1": 1000}, "nothing armed for node2"


def test_host_key_made_once(cluster):
    node1 = cluster["node1"]
    key = node1.path(KEY_FILE)
    # Made with mode 0660 less the umask of whoever runs the tool.
    for umask, mode in (("022", 0o640), ("007", 0o660)):
        if os.path.exists(key):
            os.unlink(key)
        first = node1.run(["/bin/sh", "-c", 'umask %s && exec "$0" -I' % umask, DISKGRIP], check=False)
        assert first.returncode == 0, first.stdout
        assert os.path.getsize(key) == 8
        assert os.stat(key).st_mode & 0o777 == mode, umask
    node1.run(["cp", KEY_FILE, "/tmp/key.first"])
    assert grip(node1, "-I").returncode == 0
    node1.run(["cmp", KEY_FILE, "/tmp/key.first"])


def test_multipath_reset_before_a_take_on_a_devices_path(cluster):
    node1 = cluster["node1"]
    disc = attach_disc(cluster)
    listed = grip(node1, "-l")
    assert "Driver scsi_vhci path: '/devices/scsi_vhci:devctl'" in listed.stderr
    take = grip(node1, "-M", disc.devices_raw, "TKOWN")
    assert take.returncode == 0, take.stdout
    assert "Farspan: issuing DEVCTL_DEVICE_RESET to 'disk@g%s'" % disc.wwn in take.stdout
    assert "Farspan: DEVCTL_DEVICE_RESET ioctl() returned success." in take.stdout
    assert node1.read("/var/lib/qzm-platform/device-resets") == "%s\n" % disc.node
    assert disc.state()["scsi2"] == "node1"


def test_interrupt_tidies_up_and_exits_2(cluster):
    node1 = cluster["node1"]
    disc = attach_disc(cluster)
    run = node1.start([DISKGRIP, "-w", "60000", disc.rdsk, "SCSI_TUR"], name="sleeper")
    wait_for(lambda: "Sleeping for 60000 ms" in run.stdout(), 15, what="the final sleep")
    run.signal(signal.SIGINT)
    assert run.wait(10) == 2
    assert "<CTRL>-C caught - tidying up" in run.stderr()
    assert "diskgrip_tidy_before_exit() returned - exiting 2" in run.stderr()


def test_discs_survive_a_reboot_under_their_device_names(cluster):
    node1 = cluster["node1"]
    disc = attach_disc(cluster)
    assert grip(node1, disc.rdsk, "PGR3_RESERVE").returncode == 0
    cluster.reboot(node1)
    status = grip(node1, disc.rdsk, "PGR3_STATUS")
    assert status.returncode == 7, status.stdout
    ids = node1.read("/var/lib/qzm-platform/devids")
    assert "%s/a,raw %s" % (disc.devid, disc.rdsk) in ids
