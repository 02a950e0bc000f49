#!/usr/bin/env python3
"""The agent as a Windows service under Wine's service manager.

The agent is installed as "VostrelSrv" from a folder with a blank in its name under the prefix's
drive C, with its key file, a configuration that moves it to a free port and a doshutdown.bat
that appends its working directory to a marker file. The test then drives it from Linux over
loopback (plain and secure shutdown commands, a text that is no command, the sender program, a
drill through the service, a script that fails), through pause, continue, interrogate and stop,
and reads the agent's events (the scripts' ends among them) from the session log that the Wine
fixture collects (Wine's event log only traces the ReportEvent calls).

Runs under CTest with WINEPREFIX and WINEDEBUG set and the session booted by wine_prefix.sh:

    agent_service_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P
"""

import os
import re
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, simcard  # noqa: E402
from harness.agents import WineServiceAgent  # noqa: E402
from harness.constants import (  # noqa: E402
    ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_SERVICE_SPECIFIC_ERROR, EVENT_ERROR,
    EVENT_INFORMATION, EVENT_WARNING, ID_CMD_ERROR, ID_CMD_OK, ID_DRILL_OK, ID_ERROR_LINE,
    ID_LISTEN_ERROR, ID_RECV_START, ID_SCRIPT_END, ID_SCRIPT_FAILED, ID_START, ID_STOP,
    ID_WARNING_LINE, LISTEN_BIND_FAILED, SERVICE_NAME, SERVICE_PAUSE_PENDING, SERVICE_PAUSED,
    SERVICE_RUNNING, SERVICE_STOP_PENDING,
    SERVICE_STOPPED)
from harness.test_support import exclusive, free_port, wait_until  # noqa: E402
from harness.wine import find_event  # noqa: E402

# The blank checks that the agent quotes its own paths (service command line, script path).
INSTALL_FOLDER = "Vostrel Agent Test"
INSTALL_FOLDER_WINDOWS = "C:\\" + INSTALL_FOLDER
# An unquoted command line "C:\Vostrel Agent Test\doshutdown.bat" would run this program
# instead of the script: Windows tries the blank-separated prefixes with ".exe" first.
DECOY_PROGRAM = "Vostrel Agent.exe"
MARKER_FILE = "shutdown-marker.txt"

FATAL_MESSAGE = "StartServiceCtrlDispatcherでエラー発生"
# The shutdown script of the installation: it appends its working directory to the marker.
MARKER_SCRIPT = b"@echo off\r\necho %CD%>> " + MARKER_FILE.encode() + b"\r\n"
DRILL_RUNS_FILE = "drill-runs.txt"


class AgentServiceTest(unittest.TestCase):
    """One installed service, driven through its life; the tests run in the order of their
    names and each leaves the service running, except the stop at the end."""

    @classmethod
    def setUpClass(cls):
        cls.log = cls.wine.session_log()
        if not cls.log.exists():
            raise unittest.SkipTest("no session log; run under CTest (wine.prefix_setup fixture)")
        cls.simcard = simcard

        cls.agent = WineServiceAgent(cls.wine, INSTALL_FOLDER)
        cls.folder = cls.agent.folder
        cls.marker = os.path.join(cls.folder, MARKER_FILE)
        cls.decoy = cls.wine.drive_c(DECOY_PROGRAM)
        # Any harmless program will do; this one exits at once without its argument.
        shutil.copy(os.path.join(cls.options.tests_dir, "message_table_check.exe"), cls.decoy)
        cls.port = cls.agent.install([], ["-t:10", "-p:5769"], script=MARKER_SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.agent.remove()
        if os.path.exists(cls.decoy):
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

    def script_end(self, since, event_id, script, code):
        """The event that records how the script ended, with its exit code; returns it."""
        pattern = re.compile(r"^%s, exit code %d, run time \d+\.\d{3} s$" % (re.escape(script),
                                                                              code))

        def found():
            for event in self.log.events(since):
                if event["id"] == event_id and pattern.match(event["text"] or ""):
                    return event
            return None
        event = wait_until(found, 15)
        self.assertTrue(event, "no end of %s with exit code %d; events: %s"
                        % (script, code, self.log.events(since)))
        return event

    def test_1_plain_command_runs_script(self):
        since = self.log.size()
        before = len(self.marker_lines())
        self.assertEqual(self.send_plain("127.0.0.3"), b"OK\0")
        self.wait_for_marker_lines(before + 1)
        self.assert_connection_events(since, "127.0.0.3", ID_CMD_OK, EVENT_INFORMATION)
        # The script's end, as an information event with its exit code and run time.
        end = self.script_end(since, ID_SCRIPT_END, "doshutdown.bat", 0)
        self.assertEqual((end["type"], end["strings"]), (EVENT_INFORMATION, 1))

    def test_2_secure_command_runs_script(self):
        since = self.log.size()
        before = len(self.marker_lines())
        reply = self.simcard.send_shutdown(
            "127.0.0.1", self.port, secure=True,
            keys_path=os.path.join(self.options.bin_dir, "Vostrelcmd.keys"), source="127.0.0.2")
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
        sender = os.path.join(self.options.bin_dir, "Vostrelcmd.exe")
        for extra in ([], ["-SC"]):
            with self.subTest(arguments=extra):
                before = len(self.marker_lines())
                completed = self.wine.run([sender, "127.0.0.1", str(self.port)] + extra,
                                          cwd=self.options.bin_dir)
                self.assertEqual((completed.stdout, completed.returncode), (b"OK", 0))
                self.wait_for_marker_lines(before + 1)
        # Nothing listens on the port any more once this probe is closed: a refused connect.
        completed = self.wine.run([sender, "127.0.0.1", str(free_port())],
                                  cwd=self.options.bin_dir)
        self.assertEqual((completed.stdout, completed.returncode), (b"NG", 254))

    def test_4b_drill_through_the_service(self):
        # The drill from the sender on the machine itself: the health check that monitoring
        # can run. The drill script runs once, the shutdown script not at all.
        drill_script = os.path.join(self.folder, "dodrill.bat")
        drill_runs = os.path.join(self.folder, DRILL_RUNS_FILE)
        with open(drill_script, "wb") as script:
            script.write(b"@echo off\r\necho drill>> " + DRILL_RUNS_FILE.encode() + b"\r\n")
        self.addCleanup(os.remove, drill_script)
        since = self.log.size()
        before = len(self.marker_lines())
        sender = os.path.join(self.options.bin_dir, "Vostrelcmd.exe")
        completed = self.wine.run([sender, "-i", "127.0.0.1", "-p", str(self.port), "-drill"],
                                  cwd=self.options.bin_dir, timeout=180)
        report = completed.stdout.replace(b"\r\n", b"\n").decode("ascii", "replace")
        lines = report.splitlines()
        self.assertEqual(completed.returncode, 0, report)
        self.assertEqual(lines[0], "DRILL OK: every step worked; nothing was shut down", report)
        self.assertIn("[shutdown script] ok: %s\\doshutdown.bat is there and could be started "
                      "(the drill does not run it)" % INSTALL_FOLDER_WINDOWS, lines)
        self.assertTrue(any(line.startswith("[drill script] ok: %s\\dodrill.bat ran: exit code "
                                            "0, run time " % INSTALL_FOLDER_WINDOWS)
                            for line in lines), report)
        with open(drill_runs, "rb") as runs:
            self.assertEqual(runs.read().split(), [b"drill"])
        os.remove(drill_runs)
        # The events: the drill script's end, then the verdict with the sender.
        end = self.script_end(since, ID_SCRIPT_END, "dodrill.bat", 0)
        self.assertEqual(end["type"], EVENT_INFORMATION)
        events = self.log.wait_for(since, ID_DRILL_OK, "127.0.0.1")
        _, verdict = find_event(events, ID_DRILL_OK, "127.0.0.1")
        self.assertEqual((verdict["type"], verdict["strings"]), (EVENT_INFORMATION, 1))
        self.assertNotIn(ID_CMD_OK, [event["id"] for event in self.log.events(since)])
        time.sleep(0.5)
        self.assertEqual(len(self.marker_lines()), before, "the drill ran the shutdown script")

    def test_4c_a_failing_script_is_recorded_as_a_warning(self):
        script = os.path.join(self.folder, "doshutdown.bat")
        with open(script, "wb") as failing:
            failing.write(MARKER_SCRIPT + b"exit 3\r\n")
        self.addCleanup(lambda: open(script, "wb").write(MARKER_SCRIPT))
        since = self.log.size()
        before = len(self.marker_lines())
        self.assertEqual(self.send_plain("127.0.0.2"), b"OK\0")
        self.wait_for_marker_lines(before + 1)
        end = self.script_end(since, ID_SCRIPT_FAILED, "doshutdown.bat", 3)
        self.assertEqual((end["type"], end["strings"]), (EVENT_WARNING, 1))

    def test_5_paused_service_serves_commands(self):
        paused = self.wine.svcctl("control", SERVICE_NAME, 2)
        self.assertEqual((paused["ok"], paused["state"]), (1, SERVICE_PAUSED), paused)
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME)["state"], SERVICE_PAUSED)

        since = self.log.size()
        before = len(self.marker_lines())
        self.assertEqual(self.send_plain("127.0.0.3"), b"OK\0")
        self.wait_for_marker_lines(before + 1)
        self.assert_connection_events(since, "127.0.0.3", ID_CMD_OK, EVENT_INFORMATION)

        # Interrogate, and pause again, report the paused state without changing anything.
        for code in (4, 2):
            with self.subTest(control=code):
                answer = self.wine.svcctl("control", SERVICE_NAME, code)
                self.assertEqual((answer["ok"], answer["state"]), (1, SERVICE_PAUSED), answer)

        resumed = self.wine.svcctl("control", SERVICE_NAME, 3)
        self.assertEqual((resumed["ok"], resumed["state"]), (1, SERVICE_RUNNING), resumed)
        # Interrogate, continue while running and a code of the user range repeat the state.
        for code in (4, 3, 200):
            with self.subTest(control=code):
                answer = self.wine.svcctl("control", SERVICE_NAME, code)
                self.assertEqual((answer["ok"], answer["state"], answer["accepted"]),
                                 (1, SERVICE_RUNNING, 7), answer)

    def test_6_stop_takes_about_two_seconds(self):
        since = self.log.size()
        requested = time.monotonic()
        stopping = self.wine.svcctl("control", SERVICE_NAME, 1)
        self.assertEqual((stopping["ok"], stopping["state"], stopping["checkpoint"],
                          stopping["wait_hint"]), (1, SERVICE_STOP_PENDING, 1, 5000), stopping)
        stopped = self.wine.svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 15000)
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
        completed = self.wine.run([os.path.join(self.folder, "Vostrel.exe")], timeout=90,
                                  cwd=self.folder)
        lines = completed.stdout.replace(b"\r\n", b"\n").split(b"\n")
        self.assertEqual(lines, [FATAL_MESSAGE.encode("cp932"),
                                 b"ERR_ID:%d" % ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, b""])
        self.assertEqual(completed.returncode, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT % 256)

    def test_8_service_is_deleted(self):
        self.assertEqual(self.wine.svcctl("delete", SERVICE_NAME)["ok"], 1)
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME)["error"], 1060)


class PauseAtStartTest(unittest.TestCase):
    """A pause that the service manager delivers the moment the service reports RUNNING, while
    the agent's worker is still starting, must not keep commands from being answered."""

    NAME = "VostrelPauseAtStart"
    FOLDER = "Vostrel Pause Test"

    def setUp(self):
        self.folder = self.wine.drive_c(self.FOLDER)
        self.wine.remove_service(self.NAME)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.addCleanup(self.wine.remove_service, self.NAME)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(self.options.bin_dir, name), self.folder)
        self.port = free_port()
        with open(os.path.join(self.folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\n" % self.port)
        with open(os.path.join(self.folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho ran> " + MARKER_FILE.encode() + b"\r\n")
        created = self.wine.svcctl("create", self.NAME, '"C:\\%s\\Vostrel.exe"' % self.FOLDER)
        self.assertEqual(created["ok"], 1, created)

    def test_command_is_answered_when_paused_as_soon_as_running(self):
        paused = self.wine.svcctl("startpause", self.NAME, 15000)
        self.assertEqual(paused["ok"], 1, paused)
        self.assertIn(paused["state"], (SERVICE_PAUSE_PENDING, SERVICE_PAUSED), paused)
        self.assertEqual(self.wine.svcctl("wait", self.NAME, SERVICE_PAUSED, 5000)["ok"], 1)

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
        self.assertEqual(self.wine.svcctl("query", self.NAME)["state"], SERVICE_PAUSED)

        resumed = self.wine.svcctl("control", self.NAME, 3)
        self.assertEqual((resumed["ok"], resumed["state"]), (1, SERVICE_RUNNING), resumed)


class ListenerFailureTest(unittest.TestCase):
    """A service whose port another program holds must end as failed, with the listener's code,
    so that the service manager's recovery actions can run, not as a clean stop."""

    FOLDER = "Vostrel Port Taken"

    def test_taken_port_ends_the_service_with_the_bind_code(self):
        folder = self.wine.drive_c(self.FOLDER)
        self.wine.remove_service()
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        self.addCleanup(self.wine.remove_service)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(self.options.bin_dir, name), folder)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            with open(os.path.join(folder, "Vostrel.conf"), "wb") as conf:
                conf.write(b"PORT=%d\r\n" % port)
            created = self.wine.svcctl("create", SERVICE_NAME,
                                       '"C:\\%s\\Vostrel.exe" -t:10 -p:5769' % self.FOLDER)
            self.assertEqual(created["ok"], 1, created)
            since = self.wine.session_log().size()
            self.assertEqual(self.wine.svcctl("start", SERVICE_NAME)["ok"], 1)
            stopped = self.wine.svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 20000)
        self.assertEqual(stopped["ok"], 1, stopped)
        # The failed step's diagnostic line, in Japanese, is an error event before event 101.
        events = self.wine.session_log().wait_for(since, ID_LISTEN_ERROR, str(port))
        bind_line, bind = find_event(events, ID_ERROR_LINE, "エラー: bindの実行が失敗しました。")
        listen_error, _ = find_event(events, ID_LISTEN_ERROR, str(port))
        self.assertEqual(bind["type"], EVENT_ERROR)
        self.assertLess(bind_line, listen_error)
        self.assertEqual((stopped["win32_exit"], stopped["specific_exit"]),
                         (ERROR_SERVICE_SPECIFIC_ERROR, LISTEN_BIND_FAILED), stopped)
        # What an administrator reads with the system's own tool.
        query = self.wine.run(["sc", "query", SERVICE_NAME])
        text = query.stdout.decode("ascii", "replace")
        self.assertRegex(text, r"WIN32_EXIT_CODE\s*:\s*%d\b" % ERROR_SERVICE_SPECIFIC_ERROR, text)
        self.assertRegex(text, r"SERVICE_EXIT_CODE\s*:\s*%d\b" % LISTEN_BIND_FAILED, text)


class LineEventsTest(unittest.TestCase):
    """A service has no console: each warning and error line of the agent is also an event of
    its type, with the line as its text, so that the administrator reads it in the Event Log."""

    FOLDER = "Vostrel Line Events"

    def line_events(self, events):
        return [(event["type"], event["text"]) for event in events
                if event["id"] in (ID_WARNING_LINE, ID_ERROR_LINE)]

    def test_a_fallback_and_the_open_sender_list_are_warning_events(self):
        agent = WineServiceAgent(self.wine, self.FOLDER)
        self.addCleanup(agent.remove)
        agent.install(["SNMP_GET_TIMEOUT=-1"])
        events = agent.log.events(agent.mark)
        # The configuration's PORT= line comes first, so the key stands on line 2.
        self.assertEqual(self.line_events(events), [
            (EVENT_WARNING, 'Vostrel.conf line 2 "SNMP_GET_TIMEOUT=-1": SNMP_GET_TIMEOUT= takes 1 '
                            "to 2147483 seconds: the agent ignores -1 and uses the default 5 s"),
            (EVENT_WARNING, "Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are "
                            "accepted from any address"),
        ])
        # Written at start, before the Start event, as the lines are.
        start, _ = find_event(events, ID_START, str(agent.port))
        self.assertEqual(self.line_events(events[start:]), [])

    def test_an_unreadable_configuration_is_an_error_event(self):
        folder = self.wine.drive_c(self.FOLDER)
        self.wine.remove_service()
        shutil.rmtree(folder, ignore_errors=True)
        self.addCleanup(shutil.rmtree, folder, True)
        self.addCleanup(self.wine.remove_service)
        # A folder where the file should be: found, but not readable as a file.
        os.makedirs(os.path.join(folder, "Vostrel.conf"))
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(self.options.bin_dir, name), folder)
        # With the default settings the agent listens on the cards' command port.
        with exclusive("card-command-port"):
            since = self.log_size()
            created = self.wine.svcctl("create", SERVICE_NAME, '"C:\\%s\\Vostrel.exe"' % self.FOLDER)
            self.assertEqual(created["ok"], 1, created)
            self.assertEqual(self.wine.svcctl("start", SERVICE_NAME)["ok"], 1)
            events = self.wine.session_log().wait_for(since, ID_START, "7006", timeout=15)
            self.wine.remove_service()
        lines = self.line_events(events)
        self.assertTrue(lines, events)
        error_type, text = lines[0]
        self.assertEqual(error_type, EVENT_ERROR)
        self.assertTrue(text.startswith("C:\\%s\\Vostrel.conf: " % self.FOLDER), text)
        self.assertTrue(text.endswith("; the default settings stay"), text)
        self.assertEqual(lines[1:], [(EVENT_WARNING, "Vostrel.conf: ALLOWED_SENDERS= is not set: "
                                                     "shutdown commands are accepted from any "
                                                     "address")])

    def log_size(self):
        return self.wine.session_log().size()


class MessageTableTest(unittest.TestCase):
    def test_agent_message_table_matches_event_texts(self):
        completed = self.wine.run([os.path.join(self.options.tests_dir, "message_table_check.exe"),
                                   os.path.join(self.options.bin_dir, "Vostrel.exe")])
        output = completed.stdout.decode("ascii", "replace")
        self.assertEqual(completed.returncode, 0, output)
        self.assertIn("checked 24 messages, 0 problems", output)


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
