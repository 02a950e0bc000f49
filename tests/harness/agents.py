"""The agent as the tests install, start, observe and stop it: a Linux process with its error
stream (NativeAgent), or a service under Wine's service manager with its events in the session
log (WineServiceAgent). Both show their events as (event ID, insertion text or None)."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from . import simcard, vostrel_codec
from .constants import (EVENT_LINE, EVENT_START, ID_START, INSERTION, SERVICE_NAME,
                        SERVICE_RUNNING, SERVICE_STOPPED)
from .test_support import SANITIZER_REPORT, free_port, wait_until

AGENT_HOST = "127.0.0.1"
CARD1 = "127.0.0.2"
CARD2 = "127.0.0.3"

START_TIMEOUT = 15.0  # generous: the sanitizer build starts slowly
EVENT_TIMEOUT = 10.0
OUTPUT_COLLECT_TIMEOUT = 2.0  # after the end, for the last lines still in the pipes

# The script leaves what the tests look at in its working directory: the folder it ran in, its
# /proc stat line (session), its open descriptors and the signal state a command inherits.
SHUTDOWN_SCRIPT = """\
pwd > marker.tmp
cat /proc/$$/stat > stat.txt
ls -l /proc/$$/fd > fds.txt
grep -E '^Sig(Blk|Ign):' /proc/self/status > signals.txt
env > env.txt
mv marker.tmp marker
"""
# A Windows shutdown script that counts its runs, one word a run.
COUNTING_BATCH = b"@echo off\r\necho run>> runs.txt\r\n"


class AgentHost:
    """What the tests do alike with an agent wherever it runs: its folder and port, its events,
    and the runs of a script that counts them in runs.txt."""

    folder = None
    port = None

    def path(self, name):
        return os.path.join(self.folder, name)

    def events(self):
        raise NotImplementedError

    def wait_for_event(self, event_id, text=None, timeout=EVENT_TIMEOUT):
        """Whether an event with the ID (and insertion text) came within the timeout."""
        return wait_until(lambda: any(found == event_id and (text is None or inserted == text)
                                      for found, inserted in self.events()), timeout)

    def script_runs(self):
        try:
            with open(self.path("runs.txt"), "rb") as runs:
                return len(runs.read().split())
        except FileNotFoundError:
            return 0


class NativeAgent(AgentHost):
    """The Linux agent installed in a folder of its own (the program, its key file, Vostrel.conf
    with a free port and a doshutdown.sh that leaves a marker), and once started its process,
    with its error stream collected line by line."""

    def __init__(self, bin_dir, base, folder_name="agent", port=None, script=True,
                 conf_lines=()):
        self.folder = os.path.realpath(os.path.join(base, folder_name))
        os.makedirs(self.folder)
        self.port = port if port is not None else free_port()
        for name in ("vostrel", "Vostrel.keys"):
            shutil.copy2(os.path.join(bin_dir, name), self.folder)
        with open(os.path.join(self.folder, "Vostrel.conf"), "w") as conf:
            conf.write("PORT=%d\n" % self.port)
            for line in conf_lines:
                conf.write(line + "\n")
        if script:
            with open(os.path.join(self.folder, "doshutdown.sh"), "w") as script_file:
                script_file.write(SHUTDOWN_SCRIPT)
        self.process = None
        self.stderr_lines = []
        self.stdout_data = b""
        self._lock = threading.Lock()
        self._readers = []

    def start(self, wait_for_start=True, environment=None, arguments=(), user=None):
        """Starts the agent, as the user (uid, gid) when given, else as the tests run."""
        preexec = None
        if user is not None:
            def preexec():
                os.setgroups([])
                os.setgid(user[1])
                os.setuid(user[0])
        # Started from another folder: the agent must find its files beside itself.
        self.process = subprocess.Popen([os.path.join(self.folder, "vostrel")] + list(arguments),
                                        cwd="/",
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment,
                                        preexec_fn=preexec)
        self._readers = [threading.Thread(target=self._read_stderr, daemon=True),
                         threading.Thread(target=self._read_stdout, daemon=True)]
        for reader in self._readers:
            reader.start()
        if wait_for_start:
            if not self.wait_for_line(EVENT_START % self.port, START_TIMEOUT):
                raise AssertionError("no Start event; error stream:\n" + self.stderr_text())
        return self

    def _read_stderr(self):
        for raw in self.process.stderr:
            with self._lock:
                self.stderr_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _read_stdout(self):
        for raw in self.process.stdout:
            with self._lock:
                self.stdout_data += raw

    def lines(self):
        with self._lock:
            return list(self.stderr_lines)

    def stderr_text(self):
        return "\n".join(self.lines())

    def events(self):
        """The events so far as (event ID, insertion text or None), from lines such as
        "<6>0x40000001 Vostrel CMD OK (from 127.0.0.2)." and "<4>0x80000018 Vostrel STOP."."""
        events = []
        for line in self.lines():
            match = EVENT_LINE.match(line)
            if match:
                insertion = INSERTION.search(match.group(2))
                events.append((int(match.group(1), 16), insertion.group(1) if insertion else None))
        return events

    def sanitizer_reports(self):
        """The lines of a sanitizer's report on the error stream so far."""
        return [line for line in self.lines() if SANITIZER_REPORT.search(line)]

    def wait_for_line(self, line, timeout=EVENT_TIMEOUT):
        return wait_until(lambda: line in self.lines(), timeout)

    def signal(self, signum):
        self.process.send_signal(signum)

    def wait_exit(self, timeout):
        """Waits for the end within the timeout and returns the exit status (None when the
        agent did not end); the agent's last lines are then in lines()."""
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._collect_output()
        return code

    def _collect_output(self):
        # The process has ended, but the reader threads may not yet have read what it wrote
        # last. They end at the pipes' end; a program the agent started may keep the pipes
        # open longer, so the wait is bounded and what was written before the end is read
        # well within it.
        for reader in self._readers:
            reader.join(timeout=OUTPUT_COLLECT_TIMEOUT)

    def stop(self, timeout=10.0):
        """Asks the agent to stop as systemd does and waits for its end within the timeout;
        returns the seconds from the request to the end. The exit status is then in
        self.process.returncode (None when the agent did not end)."""
        requested = time.monotonic()
        if self.process is None:
            return 0.0
        self.signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return time.monotonic() - requested
        seconds = time.monotonic() - requested
        self._collect_output()
        return seconds

    def finish(self):
        """Ends the process if it still runs and collects the rest of its output."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        for reader in self._readers:
            reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()

    def wait_for_script(self, timeout=EVENT_TIMEOUT):
        return wait_until(lambda: os.path.exists(self.path("marker")), timeout)

    def read(self, name):
        with open(self.path(name)) as result:
            return result.read()

    def remove_script_results(self):
        for name in ("marker", "stat.txt", "fds.txt", "signals.txt", "env.txt"):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))


def run_check(folder, as_other_user=False, extra_args=()):
    """Runs `vostrel -check` from another folder; returns (exit code, report text, error
    stream)."""
    preexec = None
    if as_other_user:
        def preexec():
            os.setgid(65534)
            os.setuid(65534)
    completed = subprocess.run([os.path.join(folder, "vostrel"), "-check"] + list(extra_args),
                               cwd="/", capture_output=True, timeout=60, preexec_fn=preexec,
                               stdin=subprocess.DEVNULL)
    return completed.returncode, completed.stdout.decode("utf-8", "replace"), completed.stderr


class AgentTestCase(unittest.TestCase):
    """Tests of Linux agents, each installed in a scratch folder of the test; the runner gives
    the class its options (harness.options.run_native_tests)."""

    options = None

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vostrel-system-")
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.finish()
        shutil.rmtree(self.base, ignore_errors=True)
        # A sanitizer build reports on the error stream; an agent killed at the end of a test
        # would otherwise take such a report with it unnoticed.
        for agent in self.agents:
            self.assertEqual(agent.sanitizer_reports(), [],
                             "sanitizer report:\n" + agent.stderr_text())

    @property
    def bin_dir(self):
        return self.options.bin_dir

    def agent(self, **options):
        agent = NativeAgent(self.bin_dir, self.base, **options)
        self.agents.append(agent)
        return agent

    def assert_line(self, agent, line, timeout=EVENT_TIMEOUT):
        if not agent.wait_for_line(line, timeout):
            self.fail("missing %r; error stream:\n%s" % (line, agent.stderr_text()))

    def secure_card_command(self, agent, code_field, argument_field, source):
        """Sends a card command in secure form, encoded with the sender's table for this
        connection's own port, and returns the reply."""
        table = vostrel_codec.load_key_table(os.path.join(self.bin_dir, "Vostrelcmd.keys"))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
            connection.settimeout(10.0)
            connection.bind((source, 0))
            text = vostrel_codec.encode(table, code_field, argument_field,
                                        connection.getsockname()[1])
            self.assertEqual(len(text), 51)
            connection.connect((AGENT_HOST, agent.port))
            connection.sendall(text.encode("ascii") + b"\0")
            return simcard._read_until_closed(connection, time.monotonic() + 10.0)


class WineServiceAgent(AgentHost):
    """The agent installed as the service "VostrelSrv" in the Wine test prefix, from a folder of
    its own under drive C; its events are read from the session log."""

    def __init__(self, wine, folder_name):
        self.wine = wine
        self.folder = wine.drive_c(folder_name)
        self.windows_folder = "C:\\" + folder_name
        self.log = wine.session_log()
        self.mark = None
        self.port = None

    def install(self, configuration_lines, arguments=(), with_sender=False,
                script=COUNTING_BATCH):
        """Installs and starts the agent with the configuration lines (after its PORT= line),
        command-line arguments and shutdown script; waits for its Start event and returns its
        port."""
        self.wine.remove_service()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        names = ["Vostrel.exe", "Vostrel.keys"]
        if with_sender:
            names += ["Vostrelcmd.exe", "Vostrelcmd.keys"]
        for name in names:
            shutil.copy(os.path.join(self.wine.options.bin_dir, name), self.folder)
        self.port = free_port()
        lines = ["PORT=%d" % self.port] + list(configuration_lines)
        with open(self.path("Vostrel.conf"), "wb") as conf:
            conf.write("".join(line + "\r\n" for line in lines).encode("ascii"))
        with open(self.path("doshutdown.bat"), "wb") as script_file:
            script_file.write(script)

        self.mark = self.log.size()
        binary_path = " ".join(['"%s\\Vostrel.exe"' % self.windows_folder] + list(arguments))
        for step in (("create", SERVICE_NAME, binary_path), ("start", SERVICE_NAME),
                     ("wait", SERVICE_NAME, SERVICE_RUNNING, 15000)):
            answer = self.wine.svcctl(*step)
            if answer["ok"] != 1:
                raise AssertionError("service %s failed: %s" % (step[0], answer))
        # RUNNING is reported before the worker opens its listener; the Start event follows it.
        self.log.wait_for(self.mark, ID_START, str(self.port), timeout=15)
        return self.port

    def events(self):
        return self.log.id_texts(self.mark)

    def stop(self):
        """Stops the service; returns the seconds from the request to the stopped state."""
        requested = time.monotonic()
        self.wine.svcctl("control", SERVICE_NAME, 1)
        stopped = self.wine.svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 15000)
        if stopped["ok"] != 1:
            raise AssertionError("service did not stop: %s" % stopped)
        return time.monotonic() - requested

    def remove(self):
        self.wine.remove_service()
        shutil.rmtree(self.folder, ignore_errors=True)
