"""Small helpers shared by the system tests, the Wine tests, the benchmark and the demonstration."""

import os
import re
import socket
import time

# A line of a sanitizer's report on a program's error stream. A program killed at the end of a
# test would otherwise take such a report with it unnoticed, so the tests look for these lines.
SANITIZER_REPORT = re.compile(r"AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:")


def free_port():
    """A TCP port that nothing listens on now, on any local address (as the agent listens)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def free_udp_port(*hosts):
    """A UDP port that nothing uses now on any of the given local addresses, so that simulated
    cards on several addresses can share it."""
    for _ in range(50):
        sockets = []
        try:
            for host in hosts:
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets.append(udp)
                udp.bind((host, sockets[0].getsockname()[1] if len(sockets) > 1 else 0))
            return sockets[0].getsockname()[1]
        except OSError:
            continue
        finally:
            for udp in sockets:
                udp.close()
    raise RuntimeError("no UDP port free on all of %s" % (hosts,))


class exclusive:
    """Holds a lock shared by every test process on this machine, for tests that need a fixed
    port (the cards' command port 7006): concurrent runs wait for each other, within timeout
    seconds."""

    def __init__(self, name, timeout=300):
        import tempfile
        self.path = os.path.join(tempfile.gettempdir(), "vostrel-test-%s.lock" % name)
        self.timeout = timeout
        self.file = None

    def __enter__(self):
        import fcntl
        self.file = open(self.path, "a")
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    self.file.close()
                    raise TimeoutError("another test run holds %s" % self.path)
                time.sleep(0.2)

    def __exit__(self, *exc):
        self.file.close()


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns a true value or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def process_status(pid):
    """/proc/PID/status of this host's process PID as a dict of its fields."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def build_debian_package(source_dir, build_dir, out_dir):
    """Builds the Debian package from a native build tree with scripts/package-deb.sh; returns
    the .deb's path, or raises AssertionError with the script's error output."""
    import subprocess
    built = subprocess.run([os.path.join(source_dir, "scripts", "package-deb.sh"), build_dir,
                            out_dir], capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL)
    if built.returncode != 0:
        raise AssertionError("package-deb.sh failed:\n" + built.stderr)
    return built.stdout.strip().splitlines()[-1]


def missing_tools(tools):
    """The programs among tools that are not on PATH."""
    import shutil
    return [tool for tool in tools if shutil.which(tool) is None]


class NotifySocket:
    """systemd's notification socket, as a test end that collects what the agent reports."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.socket.settimeout(0.05)
        self.messages = []

    def receive_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if any(text in message for message in self.messages):
                return True
            if time.monotonic() >= deadline:
                return False
            try:
                self.messages.append(self.socket.recv(4096).decode())
            except socket.timeout:
                pass

    def close(self):
        self.socket.close()
