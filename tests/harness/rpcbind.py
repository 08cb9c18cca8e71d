"""An rpcbind of its own in a test host, as a node runs one: in the
foreground (-f), with its registrations kept across a restart (-w), its
socket and state under the host's own /run, so every host's RPC servers
register only there."""

from .waiting import wait_for


def rpcbind_answers(host):
    return host.run(["rpcinfo", "-p", "127.0.0.1"], check=False, timeout=10).returncode == 0


def start_rpcbind(host, timeout=10.0):
    """Starts rpcbind in host and waits until it answers on port 111."""
    process = host.start(["rpcbind", "-f", "-w"], name="rpcbind")
    wait_for(lambda: rpcbind_answers(host) or (not process.running() and _ended(process)), timeout,
             what="rpcbind of %s" % host.name)
    return process


def _ended(process):
    raise RuntimeError("rpcbind ended (status %s): %s" % (process.returncode, process.stderr()))


def registered(host, program, netid=None):
    """True when host's rpcbind lists program (a number) on netid (any when None)."""
    out = host.run(["rpcinfo", "-p", "127.0.0.1"], check=False, timeout=10).stdout
    proto = {"tcp": "tcp", "udp": "udp"}.get(netid)
    for line in out.splitlines()[1:]:
        words = line.split()
        if len(words) >= 4 and words[0] == str(program) and (proto is None or words[2] == proto):
            return True
    return False
