"""Runs the library's test tool (lunward_probe) from the build tree."""

import os
import subprocess

BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
PROBE = os.path.join(BUILD, "tests", "lunward_probe")


def probe(*args, input=None, env=None, timeout=60):
    data = input.encode() if isinstance(input, str) else input
    return subprocess.run([PROBE] + [str(a) for a in args], input=data, capture_output=True,
                          timeout=timeout, env=env)
