"""Test hosts: several cluster nodes on one machine, each a set of Linux
namespaces, for system tests, benchmarks and the demo."""

from .cluster import Cluster, SerialLink
from .errors import HarnessError
from .host import Host, Process
from .paths import INSTALL_ROOT, PLATFORM_DIR, PORT
from .waiting import WaitTimeout, wait_for

__all__ = ["Cluster", "SerialLink", "HarnessError", "Host", "Process",
           "INSTALL_ROOT", "PLATFORM_DIR", "PORT", "WaitTimeout", "wait_for"]
