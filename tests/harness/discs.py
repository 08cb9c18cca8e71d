"""Simulated shared discs as the nodes' device tree shows them.

    disc = attach_disc(cluster, "disc0")
    host.run([diskgrip, disc.rdsk, "PGR3_STATUS"])
    disc.state()["reservation"]          # read beside the image, not via a tool
    disc.seed("fault TKOWN EIO 5 *")     # add records under the disc's lock

A disc is one image file under the run's shared folder (the same path in
every host).  Each host sees it as a multipathed disc node
/devices/scsi_vhci/disk@g<wwn>:a,raw (and :a), named by /dev/rdsk/c0t<WWN>d0s0
and /dev/dsk/c0t<WWN>d0s0, with device-id lines in its platform folder's
`devids` and the node in its `devinfo` tree beside the multipath control
node /devices/scsi_vhci:devctl.

The multihost-disc stand-in keeps the disc's reservation state in
"<image>.mhd" and serialises every change with an exclusive lock on
"<image>.mhd.lock"; `seed` takes the same lock.  The format is documented in
platform/mhd/platform_mhd.h.
"""

import fcntl
import os

from . import paths

VHCI = "/scsi_vhci"
VHCI_LINE = "%s scsi_vhci 0 devctl=ddi_ctl:devctl\n" % VHCI


class SharedDisc:
    def __init__(self, image, wwn):
        self.image = image
        self.wwn = wwn
        name = "c0t%sd0" % wwn.upper()
        self.rdsk = "/dev/rdsk/%ss0" % name
        self.dsk = "/dev/dsk/%ss0" % name
        self.node = "%s/disk@g%s" % (VHCI, wwn)
        self.devices_raw = "%s%s:a,raw" % (paths.DEVICES_DIR, self.node)
        self.devices_block = "%s%s:a" % (paths.DEVICES_DIR, self.node)
        self.devid = "id1,sd@n%s" % wwn

    @property
    def state_path(self):
        return self.image + ".mhd"

    def state_text(self):
        try:
            with open(self.state_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def state(self):
        """The disc's state as a dict: generation (int), scsi2 (holder or
        None), keys {initiator: key hex}, reservation {initiator, key, type,
        scope} or None, failfast {initiator: ms}, faults [[request, errno,
        count, initiator, status?]], and the identity records as text."""
        out = {"generation": 0, "scsi2": None, "keys": {}, "reservation": None,
               "failfast": {}, "faults": []}
        for line in self.state_text().splitlines():
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            kind, args = words[0], words[1:]
            if kind == "generation":
                out["generation"] = int(args[0])
            elif kind == "scsi2":
                out["scsi2"] = args[0]
                out["scsi2_delays"] = [int(a) for a in args[1:]]
            elif kind == "key":
                out["keys"][args[0]] = args[1]
            elif kind == "reservation":
                out["reservation"] = {"initiator": args[0], "key": args[1],
                                      "type": int(args[2]), "scope": int(args[3])}
            elif kind == "failfast":
                out["failfast"][args[0]] = int(args[1])
            elif kind == "fault":
                out["faults"].append(args)
            else:
                out[kind] = " ".join(args)
        return out

    def seed(self, *records):
        """Appends records (lines of the state format) under the disc's lock."""
        with open(self.state_path + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            text = self.state_text()
            if text and not text.endswith("\n"):
                text += "\n"
            text += "".join(r.rstrip("\n") + "\n" for r in records)
            temporary = self.state_path + ".seed"
            with open(temporary, "w") as f:
                f.write(text)
            os.rename(temporary, self.state_path)

    def reset(self):
        """Forgets everything the disc keeps (a new disc in the same slot)."""
        with open(self.state_path + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                os.unlink(self.state_path)
            except FileNotFoundError:
                pass


def _append_once(path, line):
    text = ""
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
    if line not in text.splitlines(keepends=True):
        with open(path, "a") as f:
            f.write(line)


def _link(host, in_host_link, target):
    """A /dev link in a host: recorded for its next boots, and made now in
    its running /dev (through its first process's view of its tree)."""
    host.dev_links.append([in_host_link, target])
    if host.alive():
        live = "/proc/%d/root%s" % (host.init_pid, in_host_link)
        os.makedirs(os.path.dirname(live), exist_ok=True)
        if os.path.lexists(live):
            os.unlink(live)
        os.symlink(target, live)


def attach_disc(cluster, name="disc0", size=1 << 20, wwn=None, state=None):
    """Makes a shared disc image and shows it in every host of the cluster
    (before or after they boot).  `state` seeds the disc's own records."""
    index = len([n for n in os.listdir(os.path.join(cluster.run_dir, "shared"))
                 if n.endswith(".img")])
    wwn = wwn or "5000c5%010x" % (0x1000 + index)
    disc = SharedDisc(cluster.shared_disc(name, size), wwn)
    if state:
        disc.seed(*state.splitlines())
    for host in cluster:
        devices = host.path(paths.DEVICES_DIR)
        os.makedirs(devices + VHCI, exist_ok=True)
        open(devices + VHCI + ":devctl", "a").close()
        for node in (disc.devices_raw, disc.devices_block):
            machine = host.path(node)
            if not os.path.lexists(machine):
                os.symlink(disc.image, machine)
        _link(host, disc.rdsk, disc.devices_raw)
        _link(host, disc.dsk, disc.devices_block)
        platform = host.path(paths.PLATFORM_DIR)
        _append_once(os.path.join(platform, "devinfo"), VHCI_LINE)
        _append_once(os.path.join(platform, "devinfo"),
                     "%s sd %d a=ddi_block:channel a,raw=ddi_block:channel\n" % (disc.node, index))
        _append_once(os.path.join(platform, "devids"), "%s/a,raw %s\n" % (disc.devid, disc.rdsk))
        _append_once(os.path.join(platform, "devids"), "%s/a %s\n" % (disc.devid, disc.dsk))
    return disc
