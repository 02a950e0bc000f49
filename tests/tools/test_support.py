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


def wine_test_arguments(description):
    """Reads the options that CTest gives every Wine test and points Wine at the test prefix.

    Returns the parsed options and the remaining arguments, which are unittest's.
    """
    import argparse
    import os

    parser = argparse.ArgumentParser(description=description)
    for option in ("--bin-dir", "--tests-dir", "--source-dir", "--wineprefix"):
        parser.add_argument(option, required=True)
    options, rest = parser.parse_known_args()
    options.bin_dir = os.path.abspath(options.bin_dir)
    os.environ["WINEPREFIX"] = options.wineprefix
    os.environ.setdefault("WINEDEBUG", "-all")
    return options, rest
