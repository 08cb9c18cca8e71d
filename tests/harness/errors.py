"""The harness's own failure."""


class HarnessError(RuntimeError):
    """A namespace, mount, network or process operation of the harness was
    refused.  It is never caught to skip a test: the test fails with it."""
