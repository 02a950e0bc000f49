#!/usr/bin/env python3
"""The installation tools under Wine's service manager and registry.

The programs are copied into a folder with a blank in its name under the prefix's drive C, with
the key files, a configuration that moves the agent to a free port and a doshutdown.bat that
appends a line to a marker file. The tests then run, in order: the usage texts; `tools install`
(the service registered with its recovery, running and answering a command; the event source in
the registry; the warning that the configuration names no sender);
a second install (the running agent restarted); `uninstall stop`; `Skarvel x` on the stopped
service; a new install and `uninstall remove` while the agent runs; a second removal. The agent's
events are read from the session log that the Wine fixture collects.

    install_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, simcard  # noqa: E402
from harness.constants import (ERROR_SERVICE_DOES_NOT_EXIST, ID_START, ID_STOP,  # noqa: E402
                               SERVICE_NAME, SERVICE_RUNNING, SERVICE_STOPPED)
from harness.test_support import free_port, wait_until  # noqa: E402
from harness.wine import service_recovery  # noqa: E402

FOLDER = "Vostrel Install Test"
FOLDER_WINDOWS = "C:\\" + FOLDER
AGENT_WINDOWS = FOLDER_WINDOWS + "\\Vostrel.exe"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE_NAME
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel"
MARKER_FILE = "shutdown-marker.txt"
PROGRAMS = ("tools.exe", "Skarvel.exe", "uninstall.exe", "Vostrel.exe")
KEY_FILES = ("Vostrel.keys", "Vostrelcmd.keys")

# Wine's service manager takes the recovery actions (without keeping them) but refuses the flag
# that counts a stop with an exit code as a failure; the installer says so and goes on.
RECOVERY_FLAG_REFUSED = ("ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)\n"
                         "\n"
                         "ERROR:87\n")
INSTALLED = ("Install VostrelSrv...\n"
             "Key file Vostrel.keys limited to SYSTEM and Administrators.\n"
             "Key file Vostrelcmd.keys limited to SYSTEM and Administrators.\n"
             "Service was installed.\n"
             "Service START...." + RECOVERY_FLAG_REFUSED)
# The configuration names no sender: after its described output the installer says so.
OPEN_TO_ALL = ("Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are accepted from any "
               "address\n")
KEY_DELETE_ERROR = "Key削除エラー\n"


def remove_leftovers(wine):
    """Stops and deletes the service and its event source if a test left them behind."""
    wine.remove_service()
    wine.run(["reg", "delete", SOURCE_KEY, "/f"])


class InstallToolsTest(unittest.TestCase):
    """One folder of programs, driven through installation and removal; the tests run in the
    order of their names and each builds on the state the one before left."""

    @classmethod
    def setUpClass(cls):
        cls.log = cls.wine.session_log()
        if not cls.log.exists():
            raise unittest.SkipTest("no session log; run under CTest (wine.prefix_setup fixture)")
        remove_leftovers(cls.wine)
        cls.folder = cls.wine.drive_c(FOLDER)
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        for name in PROGRAMS + KEY_FILES:
            shutil.copy(os.path.join(cls.options.bin_dir, name), cls.folder)
        cls.port = free_port()
        with open(os.path.join(cls.folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\n" % cls.port)
        with open(os.path.join(cls.folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho shutdown>> " + MARKER_FILE.encode() + b"\r\n")

    @classmethod
    def tearDownClass(cls):
        remove_leftovers(cls.wine)
        shutil.rmtree(getattr(cls, "folder", ""), ignore_errors=True)

    def run_tool(self, program, *arguments):
        """Runs one tool from its folder; returns (standard output with CR LF as LF, standard
        error decoded from code page 932, exit status)."""
        completed = self.wine.run([os.path.join(self.folder, program)] + list(arguments),
                                  cwd=self.folder)
        return (completed.stdout.replace(b"\r\n", b"\n").decode("ascii"),
                completed.stderr.replace(b"\r\n", b"\n").decode("cp932"),
                completed.returncode)

    def marker_count(self):
        try:
            with open(os.path.join(self.folder, MARKER_FILE), "rb") as marker:
                return len(marker.read().splitlines())
        except FileNotFoundError:
            return 0

    def assert_agent_answers(self):
        """The agent listens on its configured port and runs the script for a command."""
        before = self.marker_count()
        running = self.wine.svcctl("wait", SERVICE_NAME, SERVICE_RUNNING, 15000)
        self.assertEqual(running.get("ok"), 1)
        reply = wait_until(lambda: self.try_command(), 15, interval=0.25)
        self.assertEqual(reply, b"OK\0")
        self.assertTrue(wait_until(lambda: self.marker_count() > before, 10))

    def try_command(self):
        return simcard.try_shutdown("127.0.0.1", self.port, source="127.0.0.3")

    def assert_removed(self):
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME).get("error"),
                         ERROR_SERVICE_DOES_NOT_EXIST)
        self.assertIsNone(self.wine.reg_query(SOURCE_KEY))

    def test_1_usage_texts(self):
        tools_usage = ("USAGE:\n"
                       "    tools [install]\n"
                       "    tools remove\n"
                       "      install---------Install a service.(adds it to the registry).\n"
                       "      remove----------Remove a service.(from the registry).\n")
        skarvel_usage = ("USAGE:\n"
                         "    Skarvel <service_name>\n"
                         "      service_name----------service name\n")
        uninstall_usage = ("USAGE:\n"
                           "    uninstall /s\n"
                           "      remove----------Remove a service.(from the registry).\n")
        cases = [
            ("tools.exe", [], tools_usage),
            ("tools.exe", ["Install"], tools_usage),
            ("tools.exe", ["remove"], tools_usage),
            ("tools.exe", ["install", "x"], tools_usage),
            ("Skarvel.exe", [], skarvel_usage),
            ("Skarvel.exe", ["a", "b"], skarvel_usage),
            ("uninstall.exe", [], uninstall_usage),
            ("uninstall.exe", ["STOP"], uninstall_usage),
            ("uninstall.exe", ["/s"], uninstall_usage),
        ]
        for program, arguments, usage in cases:
            with self.subTest(program=program, arguments=arguments):
                # -1 reaches Linux as 255.
                self.assertEqual(self.run_tool(program, *arguments), (usage, "", 255))
        self.assert_removed()

    def test_2_install_registers_and_starts_the_agent(self):
        since = self.log.size()
        self.assertEqual(self.run_tool("tools.exe", "install"), (INSTALLED, OPEN_TO_ALL, 0))
        self.assert_agent_answers()
        # The recovery as the service manager shows it: restart after a minute twice, then
        # nothing, counted again after a day (Wine's shows only the reset period).
        recovery = service_recovery(self.wine, self.log, since)
        self.assertIsNotNone(recovery, "the recovery was not set")
        self.assertEqual(recovery["reset"], 86400)
        self.assertIn(recovery["actions"], (None, [(1, 60000), (1, 60000), (0, 0)]))

        service = self.wine.reg_query(SERVICE_KEY)
        # Wine stores the command line as REG_SZ, Windows as REG_EXPAND_SZ.
        self.assertEqual(service["ImagePath"][1], '"%s" -t:10 -p:5769' % AGENT_WINDOWS)
        self.assertEqual(service["Start"], ("REG_DWORD", "0x2"))  # automatic
        self.assertEqual(service["Type"], ("REG_DWORD", "0x10"))  # own process
        self.assertEqual(service["ErrorControl"], ("REG_DWORD", "0x1"))  # normal
        self.assertEqual(service["ObjectName"][1], "LocalSystem")
        self.assertEqual(service["DisplayName"][1], SERVICE_NAME)
        self.assertEqual(self.wine.reg_query(SOURCE_KEY),
                         {"EventMessageFile": ("REG_EXPAND_SZ", AGENT_WINDOWS),
                          "TypesSupported": ("REG_DWORD", "0x7")})

    def test_3_second_install_restarts_the_running_agent(self):
        since = self.log.size()
        self.assertEqual(self.run_tool("tools.exe", "install"),
                         ("Install VostrelSrv...\n"
                          "Key file Vostrel.keys limited to SYSTEM and Administrators.\n"
                          "Key file Vostrelcmd.keys limited to SYSTEM and Administrators.\n"
                          "ERROR in CreateService\n"
                          "\n"
                          "ERROR:1073\n"
                          "Service was allredy installed.\n" + RECOVERY_FLAG_REFUSED,
                          OPEN_TO_ALL, 0))
        self.assert_agent_answers()
        # The old agent recorded its stop, the new one its start, in that order.
        expected = [(ID_STOP, None), (ID_START, str(self.port))]

        def stop_and_start():
            seen = [event for event in self.log.id_texts(since) if event[0] in (ID_STOP, ID_START)]
            return seen if seen == expected else None
        self.assertEqual(wait_until(stop_and_start, 10), expected,
                         "events since the install: %s" % self.log.id_texts(since))

    def test_4_uninstall_stop_only_stops(self):
        self.assertEqual(self.run_tool("uninstall.exe", "stop"),
                         ("Stop VostrelSrv...\nStop VostrelSrv...\n", "", 0))
        stopped = self.wine.svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 15000)
        self.assertEqual(stopped.get("ok"), 1)
        self.assertEqual(self.wine.reg_query(SERVICE_KEY)["Start"], ("REG_DWORD", "0x2"))
        self.assertIn("TypesSupported", self.wine.reg_query(SOURCE_KEY))

    def test_5_skarvel_removes_the_stopped_service(self):
        self.assertEqual(self.run_tool("Skarvel.exe", "x"),
                         ("Stop Service...\nVostrelSrv was deleted.\nEnd...", "", 0))
        self.assert_removed()

    def test_6_uninstall_remove_removes_the_running_agent(self):
        # A missing key file is reported, and the installation goes on.
        os.remove(os.path.join(self.folder, "Vostrelcmd.keys"))
        self.assertEqual(self.run_tool("tools.exe", "install"),
                         (INSTALLED.replace(
                             "Key file Vostrelcmd.keys limited to SYSTEM and Administrators.\n",
                             "Key file Vostrelcmd.keys not found.\n"), OPEN_TO_ALL, 0))
        self.assert_agent_answers()

        self.assertEqual(self.run_tool("uninstall.exe", "remove"),
                         ("Rmove VostrelSrv...\nStop VostrelSrv...\n"
                          "VostrelSrv was deleted.\nEnd...", "", 0))
        # The manager removes the service once the agent has stopped (about 2.5 s).
        gone = wait_until(lambda: self.wine.svcctl("query", SERVICE_NAME).get("error")
                          == ERROR_SERVICE_DOES_NOT_EXIST, 15, interval=0.5)
        self.assertTrue(gone)
        self.assert_removed()
        self.assertIsNone(self.try_command())

    def test_7_second_removal_reports_what_is_missing(self):
        missing = "ERROR in OpenService\n\nERR ID:1060\n"
        self.assertEqual(self.run_tool("Skarvel.exe", "x"),
                         ("Stop Service...\n" + missing, KEY_DELETE_ERROR, 0))
        self.assertEqual(self.run_tool("uninstall.exe", "remove"),
                         ("Rmove VostrelSrv...\n" + missing, KEY_DELETE_ERROR, 0))


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
