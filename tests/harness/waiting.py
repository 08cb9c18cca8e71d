"""Waiting for a condition with a deadline: the only way tests wait."""

import time


class WaitTimeout(AssertionError):
    """The condition did not hold before the deadline."""


def wait_for(condition, timeout=10.0, interval=0.02, what=None):
    """Calls condition() until it returns a true value and returns that value.

    Raises WaitTimeout naming `what` (or the condition) and the last value
    seen when `timeout` seconds pass first.  An exception from condition()
    propagates at once: a broken probe must not look like a slow system.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            name = what or getattr(condition, "__name__", repr(condition))
            raise WaitTimeout("timed out after %.1f s waiting for %s (last value %r)"
                              % (timeout, name, value))
        time.sleep(interval)
