"""Small helpers shared by the system tests, the Wine tests and the demonstration."""

import socket
import time


def free_port():
    """A TCP port that nothing listens on now, on any local address (as the agent listens)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns a true value or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
