"""The switch: a network namespace of its own holding the bridge that links
the hosts.  Nothing in it routes anywhere else, so test traffic cannot leave
the namespaces the run made.

Each host has a veth pair: `eth0` inside the host, `p-<name>` on the bridge.
Cutting a link sets the bridge side down; a partition moves the groups'
ports onto bridges of their own.
"""

import os
import subprocess

from . import paths, procs
from .errors import HarnessError
from .waiting import wait_for

BRIDGE = "br0"

# A hardware address no interface has: frames sent to it are lost on the
# bridge without an error to the sender, as on a broken wire.
NOWHERE = "02:00:00:00:00:00"


def neighbour_drop_commands(receiver, drop):
    """`ip` commands, for a sender's namespace, that make what it sends to
    `receiver` go nowhere (drop) or find the receiver again."""
    if drop:
        return ["neigh replace %s lladdr %s nud permanent dev %s" % (address, NOWHERE, receiver.interface)
                for address in (receiver.ipv4, receiver.ipv6)]
    return ["neigh del %s dev %s" % (address, receiver.interface) for address in (receiver.ipv4, receiver.ipv6)]


class Switch:
    def __init__(self):
        self._process = None
        self.pid = None
        self._extra_bridges = []
        self._moved = {}        # host name -> (host, extra bridge its port sits on)

    def start(self):
        own = procs.namespace_id(os.getpid(), "net")
        self._process = procs.spawn(["unshare", "--net", "--", "sleep", "infinity"],
                                    stdin=subprocess.DEVNULL)
        self.pid = self._process.pid

        def moved():
            if self._process.poll() is not None:
                raise HarnessError("the switch namespace was refused (status %s)"
                                   % self._process.returncode)
            ns = procs.namespace_id(self.pid, "net")
            return ns is not None and ns != own and procs.comm(self.pid) == "sleep"
        wait_for(moved, 5.0, interval=0.002, what="the switch namespace")
        self.ip_batch(["link set lo up",
                       "link add %s type bridge mcast_snooping 0" % BRIDGE,
                       "link set %s up" % BRIDGE])

    def ip_batch(self, commands, target=None):
        """Runs `ip` commands in the switch's (or target pid's) network
        namespace; any refusal raises with ip's message."""
        pid = self.pid if target is None else target
        result = subprocess.run(["nsenter", "-t", str(pid), "--net", "--", "ip", "-batch", "-"],
                                input="\n".join(commands) + "\n", capture_output=True,
                                text=True, timeout=30)
        if result.returncode != 0:
            raise HarnessError("ip refused in namespace of pid %d: %s\ncommands:\n%s"
                               % (pid, result.stderr.strip(), "\n".join(commands)))

    def attach(self, hosts):
        """Links every host to the bridge and gives it its addresses."""
        commands = []
        for host in hosts:
            bridge = self._moved.get(host.name, (None, BRIDGE))[1]   # a rebooted host
            commands += ["link add %s type veth peer name %s netns %d"
                         % (host.switch_port, host.interface, host.init_pid),
                         "link set %s master %s up" % (host.switch_port, bridge)]
        self.ip_batch(commands)
        for host in hosts:
            self.ip_batch(["link set lo up",
                           "addr add %s/%d dev %s" % (host.ipv4, paths.IPV4_PREFIXLEN, host.interface),
                           "addr add %s/%d dev %s nodad" % (host.ipv6, paths.IPV6_PREFIXLEN,
                                                           host.interface),
                           "link set %s up" % host.interface], target=host.init_pid)

    def has_port(self, host):
        """Whether the host's bridge-side interface exists; it goes away
        (a little after) the host's network namespace ends."""
        result = subprocess.run(["nsenter", "-t", str(self.pid), "--net", "--", "ip", "link",
                                 "show", "dev", host.switch_port], capture_output=True)
        return result.returncode == 0

    def set_link(self, host, up):
        self.ip_batch(["link set %s %s" % (host.switch_port, "up" if up else "down")])

    def partition(self, groups):
        """Each group after the first gets a bridge of its own; hosts in no
        group stay with the first."""
        self.heal()
        commands = []
        for number, group in enumerate(groups[1:], start=1):
            bridge = "br%d" % number
            commands += ["link add %s type bridge mcast_snooping 0" % bridge,
                         "link set %s up" % bridge]
            commands += ["link set %s master %s" % (h.switch_port, bridge) for h in group]
            self._extra_bridges.append(bridge)
            self._moved.update({h.name: (h, bridge) for h in group})
        self.ip_batch(commands)

    def heal(self):
        """Puts every port back on the first bridge (a crashed host's port
        is gone with it)."""
        if not self._extra_bridges:
            return
        commands = ["link set %s master %s" % (h.switch_port, BRIDGE)
                    for h, _ in self._moved.values() if h.alive()]
        commands += ["link del %s" % b for b in self._extra_bridges]
        self._extra_bridges = []
        self._moved = {}
        self.ip_batch(commands)

    def stop(self):
        if self._process is not None:
            self._process.kill()
            self._process.wait()
            self._process = None
