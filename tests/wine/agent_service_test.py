#!/usr/bin/env python3
"""The agent as a Windows service under Wine's service manager.

The agent is installed as "VostrelSrv" from a folder with a blank in its name under the prefix's
drive C, with its key file, a configuration that moves it to a free port and a doshutdown.bat
that appends its working directory to a marker file. The test then drives it from Linux over
loopback (plain and secure shutdown commands, a text that is no command, the sender program),
through pause, continue, interrogate and stop, and reads the agent's events from the session
log that the Wine fixture collects (Wine's event log only traces ReportEventA calls).

Runs under CTest with WINEPREFIX and WINEDEBUG set and the session booted by wine_prefix.sh:

    agent_service_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import simcard  # noqa: E402
from harness.test_support import free_port, wait_until, wine, run_wine_tests  # noqa: E402

SERVICE_NAME = "VostrelSrv"
# The blank checks that the agent quotes its own paths (service command line, script path).
INSTALL_FOLDER = "Vostrel Agent Test"
INSTALL_FOLDER_WINDOWS = "C:\\" + INSTALL_FOLDER
# An unquoted command line "C:\Vostrel Agent Test\doshutdown.bat" would run this program
# instead of the script: Windows tries the blank-separated prefixes with ".exe" first.
DECOY_PROGRAM = "Vostrel Agent.exe"
MARKER_FILE = "shutdown-marker.txt"

SERVICE_STOPPED = 1
SERVICE_STOP_PENDING = 3
SERVICE_RUNNING = 4
SERVICE_PAUSE_PENDING = 6
SERVICE_PAUSED = 7

EVENT_INFORMATION = 4
EVENT_WARNING = 2

ID_CMD_OK = 0x40000001
ID_START = 0x40000002
ID_RECV_START = 0x40000004
ID_CMD_ERROR = 0x80000014
ID_STOP = 0x80000018

ERROR_SERVICE_SPECIFIC_ERROR = 1066
# The listener set-up's code for a failed bind.
LISTEN_BIND_FAILED = 0x10000003

FATAL_MESSAGE = "StartServiceCtrlDispatcherでエラー発生"
ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063

ARGS = None


def run_wine(arguments, timeout=60, cwd=None):
    """Runs one Windows program under Wine and returns the completed process (bytes)."""
    return subprocess.run(wine(*arguments), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, cwd=cwd)


def svcctl(*arguments, timeout=60):
    """Runs the service-manager helper and returns its one result line as a dict of strings."""
    program = os.path.join(ARGS.tests_dir, "svcctl.exe")
    completed = run_wine([program] + [str(a) for a in arguments], timeout=timeout)
    lines = completed.stdout.decode("ascii", "replace").strip().splitlines()
    if not lines:
        raise AssertionError("svcctl %s printed nothing (exit %d, stderr %r)"
                             % (arguments, completed.returncode, completed.stderr[-500:]))
    fields = dict(item.split("=", 1) for item in lines[-1].split() if "=" in item)
    for key in ("ok", "error", "state", "win32_exit", "specific_exit", "checkpoint",
                "wait_hint", "accepted", "elapsed_ms"):
        if key in fields:
            fields[key] = int(fields[key])
    return fields


class SessionLog:
    """The agent's events as Wine traces them in the session log.

    A ReportEventA call shows as
        0150:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x40000002,00000000,0x0001,...)
    (type, category, event ID, string count) and its insertion string, on the trace, warn or
    err channel by event type, as
        0150:trace:eventlog:ReportEventW L"17006"
    Lines of different threads interleave, so the two are joined by the thread number.
    """

    REPORT = re.compile(r"^([0-9a-f]+):fixme:advapi:ReportEventA \([0-9A-Fa-f]+,0x([0-9a-f]+),"
                        r"0x([0-9a-f]+),0x([0-9a-f]+),[0-9A-Fa-f]+,0x([0-9a-f]+),")
    STRING = re.compile(r'^([0-9a-f]+):(?:trace|warn|err):eventlog:ReportEventW L"(.*)"$')

    def __init__(self, path):
        self.path = path

    def size(self):
        return os.path.getsize(self.path)

    def events(self, since=0):
        """The events logged after the byte offset, in order, as dicts."""
        with open(self.path, "rb") as log:
            log.seek(since)
            data = log.read()
        # Only whole lines: a service may be writing the last one right now.
        data = data[:data.rfind(b"\n") + 1]
        events = []
        waiting = {}
        for line in data.decode("utf-8", "replace").splitlines():
            match = self.REPORT.match(line)
            if match:
                thread, event_type, category, event_id, strings = match.groups()
                event = {"type": int(event_type, 16), "category": int(category, 16),
                         "id": int(event_id, 16), "strings": int(strings, 16), "text": None}
                events.append(event)
                if event["strings"] > 0:
                    waiting[thread] = event
                continue
            match = self.STRING.match(line)
            if match and match.group(1) in waiting:
                waiting.pop(match.group(1))["text"] = match.group(2)
        return events

    def wait_for(self, since, event_id, text=None, timeout=10.0):
        """Waits for an event with the ID (and insertion text) after the offset; returns the
        events seen so far, or fails with them."""
        def found():
            seen = self.events(since)
            if any(e["id"] == event_id and (text is None or e["text"] == text) for e in seen):
                return seen
            return None
        seen = wait_until(found, timeout)
        if not seen:
            raise AssertionError("no event 0x%08X %r within %.0f s; seen since then: %s"
                                 % (event_id, text, timeout, self.events(since)))
        return seen


def find_event(events, event_id, text):
    for index, event in enumerate(events):
        if event["id"] == event_id and event["text"] == text:
            return index, event
    raise AssertionError("no event 0x%08X %r in %s" % (event_id, text, events))


class AgentServiceTest(unittest.TestCase):
    """One installed service, driven through its life; the tests run in the order of their
    names and each leaves the service running, except the stop at the end."""

    @classmethod
    def setUpClass(cls):
        cls.log = SessionLog(os.path.join(os.path.dirname(ARGS.wineprefix), "wine-session.log"))
        if not os.path.exists(cls.log.path):
            raise unittest.SkipTest("no session log; run under CTest (wine.prefix_setup fixture)")
        cls.simcard = simcard

        cls.folder = os.path.join(ARGS.wineprefix, "drive_c", INSTALL_FOLDER)
        cls.marker = os.path.join(cls.folder, MARKER_FILE)
        cls.decoy = os.path.join(ARGS.wineprefix, "drive_c", DECOY_PROGRAM)
        remove_service()
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        # Any harmless program will do; this one exits at once without its argument.
        shutil.copy(os.path.join(ARGS.tests_dir, "message_table_check.exe"), cls.decoy)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(ARGS.bin_dir, name), cls.folder)
        cls.port = free_port()
        with open(os.path.join(cls.folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\n" % cls.port)
        with open(os.path.join(cls.folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho %CD%>> " + MARKER_FILE.encode() + b"\r\n")

        since = cls.log.size()
        binary_path = '"%s\\Vostrel.exe" -t:10 -p:5769' % INSTALL_FOLDER_WINDOWS
        created = svcctl("create", SERVICE_NAME, binary_path)
        if created["ok"] != 1:
            raise AssertionError("service not created: %s" % created)
        started = svcctl("start", SERVICE_NAME)
        if started["ok"] != 1:
            raise AssertionError("service not started: %s" % started)
        running = svcctl("wait", SERVICE_NAME, SERVICE_RUNNING, 15000)
        if running["ok"] != 1:
            raise AssertionError("service not running: %s" % running)
        # RUNNING is reported before the worker opens its listener; the Start event follows it.
        cls.log.wait_for(since, ID_START, str(cls.port), timeout=15)

    @classmethod
    def tearDownClass(cls):
        remove_service()
        shutil.rmtree(getattr(cls, "folder", ""), ignore_errors=True)
        if hasattr(cls, "decoy") and os.path.exists(cls.decoy):
            os.remove(cls.decoy)

    def marker_lines(self):
        try:
            with open(self.marker, "rb") as marker:
                return marker.read().decode("ascii", "replace").splitlines()
        except FileNotFoundError:
            return []

    def wait_for_marker_lines(self, count):
        wait_until(lambda: len(self.marker_lines()) >= count, 10)
        lines = self.marker_lines()
        self.assertEqual(len(lines), count, "lines of the shutdown script's runs: %r" % lines)
        # The script runs in the agent's folder (the quoted path with its blank was found).
        self.assertEqual(lines[-1].strip(), INSTALL_FOLDER_WINDOWS)

    def assert_connection_events(self, since, peer, end_id, end_type):
        """Recv Start, then the end event, both with the peer's address."""
        events = self.log.wait_for(since, end_id, peer)
        start_index, start = find_event(events, ID_RECV_START, peer)
        end_index, end = find_event(events, end_id, peer)
        self.assertEqual((start["type"], start["strings"]), (EVENT_INFORMATION, 1))
        self.assertEqual((end["type"], end["strings"]), (end_type, 1))
        self.assertLess(start_index, end_index)

    def send_plain(self, source):
        return self.simcard.send_shutdown("127.0.0.1", self.port, secure=False, source=source)

    def test_1_plain_command_runs_script(self):
        since = self.log.size()
        before = len(self.marker_lines())
        self.assertEqual(self.send_plain("127.0.0.3"), b"OK\0")
        self.wait_for_marker_lines(before + 1)
        self.assert_connection_events(since, "127.0.0.3", ID_CMD_OK, EVENT_INFORMATION)

    def test_2_secure_command_runs_script(self):
        since = self.log.size()
        before = len(self.marker_lines())
        reply = self.simcard.send_shutdown(
            "127.0.0.1", self.port, secure=True,
            keys_path=os.path.join(ARGS.bin_dir, "Vostrelcmd.keys"), source="127.0.0.2")
        self.assertEqual(reply, b"OK\0")
        self.wait_for_marker_lines(before + 1)
        self.assert_connection_events(since, "127.0.0.2", ID_CMD_OK, EVENT_INFORMATION)

    def test_3_other_text_is_refused(self):
        since = self.log.size()
        before = len(self.marker_lines())
        reply = self.simcard.send_raw("127.0.0.1", self.port, b"NPS0001000\0", source="127.0.0.3")
        self.assertEqual(reply, b"CMD_ERROR\0")
        self.assert_connection_events(since, "127.0.0.3", ID_CMD_ERROR, EVENT_WARNING)
        self.assertEqual(len(self.marker_lines()), before)

    def test_4_sender_program_reaches_agent(self):
        # The Windows sender (Winsock 1.0 client) against the Windows agent, plain and secure.
        sender = os.path.join(ARGS.bin_dir, "Vostrelcmd.exe")
        for extra in ([], ["-SC"]):
            with self.subTest(arguments=extra):
                before = len(self.marker_lines())
                completed = run_wine([sender, "127.0.0.1", str(self.port)] + extra,
                                     cwd=ARGS.bin_dir)
                self.assertEqual((completed.stdout, completed.returncode), (b"OK", 0))
                self.wait_for_marker_lines(before + 1)
        # Nothing listens on the port any more once this probe is closed: a refused connect.
        completed = run_wine([sender, "127.0.0.1", str(free_port())], cwd=ARGS.bin_dir)
        self.assertEqual((completed.stdout, completed.returncode), (b"NG", 254))

    def test_5_paused_service_serves_commands(self):
        paused = svcctl("control", SERVICE_NAME, 2)
        self.assertEqual((paused["ok"], paused["state"]), (1, SERVICE_PAUSED), paused)
        self.assertEqual(svcctl("query", SERVICE_NAME)["state"], SERVICE_PAUSED)

        since = self.log.size()
        before = len(self.marker_lines())
        self.assertEqual(self.send_plain("127.0.0.3"), b"OK\0")
        self.wait_for_marker_lines(before + 1)
        self.assert_connection_events(since, "127.0.0.3", ID_CMD_OK, EVENT_INFORMATION)

        # Interrogate, and pause again, report the paused state without changing anything.
        for code in (4, 2):
            with self.subTest(control=code):
                answer = svcctl("control", SERVICE_NAME, code)
                self.assertEqual((answer["ok"], answer["state"]), (1, SERVICE_PAUSED), answer)

        resumed = svcctl("control", SERVICE_NAME, 3)
        self.assertEqual((resumed["ok"], resumed["state"]), (1, SERVICE_RUNNING), resumed)
        # Interrogate, continue while running and a code of the user range repeat the state.
        for code in (4, 3, 200):
            with self.subTest(control=code):
                answer = svcctl("control", SERVICE_NAME, code)
                self.assertEqual((answer["ok"], answer["state"], answer["accepted"]),
                                 (1, SERVICE_RUNNING, 7), answer)

    def test_6_stop_takes_about_two_seconds(self):
        since = self.log.size()
        requested = time.monotonic()
        stopping = svcctl("control", SERVICE_NAME, 1)
        self.assertEqual((stopping["ok"], stopping["state"], stopping["checkpoint"],
                          stopping["wait_hint"]), (1, SERVICE_STOP_PENDING, 1, 5000), stopping)
        stopped = svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 15000)
        elapsed = time.monotonic() - requested
        self.assertEqual((stopped["ok"], stopped["win32_exit"], stopped["specific_exit"]),
                         (1, 0, 0), stopped)
        # The worker sees the request within 500 ms and then waits 2000 ms; the allowance
        # covers Wine's process starts and polling (50 ms) on a loaded machine.
        self.assertGreaterEqual(elapsed, 1.8)
        self.assertLess(elapsed, 4.0)

        events = self.log.wait_for(since, ID_STOP)
        _, stop = find_event(events, ID_STOP, None)
        self.assertEqual((stop["type"], stop["strings"]), (EVENT_WARNING, 0))
        # The listener is closed with the worker.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()

    def test_7_direct_start_is_a_fatal_console_error(self):
        # Not started by the service manager, the dispatcher fails (after about 10 s in Wine).
        completed = run_wine([os.path.join(self.folder, "Vostrel.exe")], timeout=90,
                             cwd=self.folder)
        lines = completed.stdout.replace(b"\r\n", b"\n").split(b"\n")
        self.assertEqual(lines, [FATAL_MESSAGE.encode("cp932"),
                                 b"ERR_ID:%d" % ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, b""])
        self.assertEqual(completed.returncode, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT % 256)

    def test_8_service_is_deleted(self):
        self.assertEqual(svcctl("delete", SERVICE_NAME)["ok"], 1)
        self.assertEqual(svcctl("query", SERVICE_NAME)["error"], 1060)


class PauseAtStartTest(unittest.TestCase):
    """A pause that the service manager delivers the moment the service reports RUNNING, while
    the agent's worker is still starting, must not keep commands from being answered."""

    NAME = "VostrelPauseAtStart"
    FOLDER = "Vostrel Pause Test"

    def setUp(self):
        self.folder = os.path.join(ARGS.wineprefix, "drive_c", self.FOLDER)
        remove_service(self.NAME)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.addCleanup(remove_service, self.NAME)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(ARGS.bin_dir, name), self.folder)
        self.port = free_port()
        with open(os.path.join(self.folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\n" % self.port)
        with open(os.path.join(self.folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho ran> " + MARKER_FILE.encode() + b"\r\n")
        created = svcctl("create", self.NAME, '"C:\\%s\\Vostrel.exe"' % self.FOLDER)
        self.assertEqual(created["ok"], 1, created)

    def test_command_is_answered_when_paused_as_soon_as_running(self):
        paused = svcctl("startpause", self.NAME, 15000)
        self.assertEqual(paused["ok"], 1, paused)
        self.assertIn(paused["state"], (SERVICE_PAUSE_PENDING, SERVICE_PAUSED), paused)
        self.assertEqual(svcctl("wait", self.NAME, SERVICE_PAUSED, 5000)["ok"], 1)

        # The listener opens after the configuration has loaded; retry the connect until then.
        reply = None
        deadline = time.monotonic() + 10
        while reply is None and time.monotonic() < deadline:
            try:
                reply = simcard.send_shutdown("127.0.0.1", self.port, source="127.0.0.2")
            except ConnectionRefusedError:
                time.sleep(0.05)
        self.assertEqual(reply, b"OK\0")
        marker = os.path.join(self.folder, MARKER_FILE)
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 10), "the script did not run")
        self.assertEqual(svcctl("query", self.NAME)["state"], SERVICE_PAUSED)

        resumed = svcctl("control", self.NAME, 3)
        self.assertEqual((resumed["ok"], resumed["state"]), (1, SERVICE_RUNNING), resumed)


class ListenerFailureTest(unittest.TestCase):
    """A service whose port another program holds must end as failed, with the listener's code,
    so that the service manager's recovery actions can run, not as a clean stop."""

    FOLDER = "Vostrel Port Taken"

    def test_taken_port_ends_the_service_with_the_bind_code(self):
        folder = os.path.join(ARGS.wineprefix, "drive_c", self.FOLDER)
        remove_service()
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        self.addCleanup(remove_service)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(ARGS.bin_dir, name), folder)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            with open(os.path.join(folder, "Vostrel.conf"), "wb") as conf:
                conf.write(b"PORT=%d\r\n" % port)
            created = svcctl("create", SERVICE_NAME,
                             '"C:\\%s\\Vostrel.exe" -t:10 -p:5769' % self.FOLDER)
            self.assertEqual(created["ok"], 1, created)
            self.assertEqual(svcctl("start", SERVICE_NAME)["ok"], 1)
            stopped = svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 20000)
        self.assertEqual(stopped["ok"], 1, stopped)
        self.assertEqual((stopped["win32_exit"], stopped["specific_exit"]),
                         (ERROR_SERVICE_SPECIFIC_ERROR, LISTEN_BIND_FAILED), stopped)
        # What an administrator reads with the system's own tool.
        query = run_wine(["sc", "query", SERVICE_NAME])
        text = query.stdout.decode("ascii", "replace")
        self.assertRegex(text, r"WIN32_EXIT_CODE\s*:\s*%d\b" % ERROR_SERVICE_SPECIFIC_ERROR, text)
        self.assertRegex(text, r"SERVICE_EXIT_CODE\s*:\s*%d\b" % LISTEN_BIND_FAILED, text)


class MessageTableTest(unittest.TestCase):
    def test_agent_message_table_matches_event_texts(self):
        completed = run_wine([os.path.join(ARGS.tests_dir, "message_table_check.exe"),
                              os.path.join(ARGS.bin_dir, "Vostrel.exe")])
        output = completed.stdout.decode("ascii", "replace")
        self.assertEqual(completed.returncode, 0, output)
        self.assertIn("checked 17 messages, 0 problems", output)


def remove_service(name=SERVICE_NAME):
    """Stops and deletes a test service if it exists, within bounded waits."""
    if svcctl("query", name).get("error") == 1060:
        return
    svcctl("control", name, 1)
    svcctl("wait", name, SERVICE_STOPPED, 10000)
    svcctl("delete", name)


if __name__ == "__main__":
    run_wine_tests()
