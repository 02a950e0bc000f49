#!/usr/bin/env python3
"""`Vostrel.exe -check` started from a prompt under Wine: the report on standard output in code
page 932, exit 0 for a working installation and 1 with the line of each problem, nothing started
or run, and in redundant mode one query of each simulated card and no command
(tests/harness/redundancy_cases.py).

Runs under CTest with the prefix and session that the Wine fixture sets up:

    config_check_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, redundancy_cases  # noqa: E402
from harness.agents import WineServiceAgent  # noqa: E402
from harness.test_support import free_port  # noqa: E402

INSTALL_FOLDER = "Vostrel Check Test"
MARKER_FILE = "shutdown-marker.txt"


class CheckInstallation(unittest.TestCase):
    """An installation folder in the prefix, and the check run on it."""

    def setUp(self):
        super().setUp()
        self.folder = self.wine.drive_c(INSTALL_FOLDER)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.addCleanup(shutil.rmtree, self.folder, True)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(self.options.bin_dir, name), self.folder)
        self.port = free_port()

    def install(self, conf_lines=(), script=True):
        with open(os.path.join(self.folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\n" % self.port)
            for line in conf_lines:
                conf.write(line.encode("ascii") + b"\r\n")
        script_path = os.path.join(self.folder, "doshutdown.bat")
        if script:
            with open(script_path, "wb") as batch:
                batch.write(b"@echo off\r\necho ran> " + MARKER_FILE.encode() + b"\r\n")
        elif os.path.exists(script_path):
            os.remove(script_path)

    def run_check(self):
        # From another folder: the agent finds its files beside itself.
        completed = subprocess.run(self.wine.command(os.path.join(self.folder, "Vostrel.exe"),
                                                     "-check"),
                                   cwd=self.options.tests_dir, capture_output=True, timeout=120,
                                   stdin=subprocess.DEVNULL)
        report = completed.stdout.decode("cp932").replace("\r\n", "\n")
        return completed.returncode, report

    def assert_nothing_ran(self):
        time.sleep(0.3)
        self.assertFalse(os.path.exists(os.path.join(self.folder, MARKER_FILE)),
                         "the check ran the shutdown script")


class CheckFromPromptTest(CheckInstallation):
    def test_clean_installation_gives_0(self):
        # Redundant mode, where the check asks the cards, is WineRedundantCheckTest's.
        self.install(["ALLOWED_SENDERS=127.0.0.2 127.0.0.3"])
        code, report = self.run_check()
        self.assertEqual(code, 0, report)
        self.assertIn("Program folder: C:\\%s\\" % INSTALL_FOLDER, report)
        self.assertRegex(report, r"PORT= +%d +Vostrel.conf line 1\n" % self.port)
        self.assertIn("ok       found, readable and well formed", report)
        self.assertIn("ok       port %d is free" % self.port, report)
        self.assertIn("\nResult: 0 problems", report)
        self.assertNotIn("other users can read the keys", report)
        self.assert_nothing_ran()
        # Rights that let everyone read the keys are a warning; the agent still uses them. The
        # advice is the Windows one: the rights that the installer gives.
        os.chmod(os.path.join(self.folder, "Vostrel.keys"), 0o644)
        code, report = self.run_check()
        self.assertEqual(code, 0, report)
        self.assertIn("warning  other users can read the keys; limit the file to SYSTEM and "
                      "Administrators: run \"tools install\" in the agent's folder, from a prompt "
                      "with administrator rights", report)

    def test_the_check_writes_no_events(self):
        # Run from a prompt, the check reports on standard output only, also what the running
        # agent would write as warning events; Wine traces every ReportEvent call.
        self.install(["SNMP_GET_TIMEOUT=-1"])
        environment = dict(os.environ, WINEDEBUG="fixme+advapi,+eventlog")
        completed = subprocess.run(self.wine.command(os.path.join(self.folder, "Vostrel.exe"),
                                                     "-check"),
                                   cwd=self.options.tests_dir, capture_output=True, timeout=120,
                                   stdin=subprocess.DEVNULL, env=environment)
        report = completed.stdout.decode("cp932")
        self.assertEqual(completed.returncode, 1, report)
        self.assertIn("SNMP_GET_TIMEOUT=-1", report)
        self.assertNotIn(b"ReportEvent", completed.stderr)
        self.assertNotIn(b"RegisterEventSource", completed.stderr)

    def test_each_problem_gives_its_line_and_1(self):
        cases = [
            ("lower-case key", ["port=7999"], True,
             'PROBLEM  line 2 "port=7999": the key is written PORT= in upper case'),
            ("port 0", ["PORT=0"], True,
             'PROBLEM  line 2 "PORT=0": PORT= takes 1 to 65535: the agent ignores 0 and uses the '
             'default 7006'),
            ("missing script", [], False, "PROBLEM  not found: a shutdown command"),
            ("malformed sender entry", ["ALLOWED_SENDERS=127.0.0.2, 10.0.0.0/33"], True,
             'PROBLEM  Vostrel.conf line 2: entry "10.0.0.0/33" is left out'),
        ]
        for name, conf_lines, script, expected in cases:
            with self.subTest(case=name):
                self.install(conf_lines, script=script)
                code, report = self.run_check()
                self.assertEqual(code, 1, report)
                self.assertIn(expected, report)
                self.assert_nothing_ran()

    def test_port_in_use_gives_1(self):
        self.install()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
            blocker.bind(("0.0.0.0", self.port))
            blocker.listen(1)
            code, report = self.run_check()
        self.assertEqual(code, 1, report)
        self.assertIn("PROBLEM  port %d is taken" % self.port, report)

    def test_unreadable_key_file_gives_1(self):
        # Held open without sharing by another program, the file cannot be opened, as it could
        # not by the agent.
        self.install()
        holder = subprocess.Popen(
            self.wine.command(os.path.join(self.options.tests_dir, "hold_file.exe"),
                              "C:\\%s\\Vostrel.keys" % INSTALL_FOLDER),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            code, report = self.run_check()
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
            holder.stdout.close()
        self.assertEqual(code, 1, report)
        self.assertIn("PROBLEM  cannot be read by", report)


class CheckBesideTheServiceTest(unittest.TestCase):
    """The check run beside the running service, as administrators naturally run it."""

    def test_the_services_port_is_a_note(self):
        agent = WineServiceAgent(self.wine, "Vostrel Check Beside")
        self.addCleanup(agent.remove)
        port = agent.install(["ALLOWED_SENDERS=127.0.0.2"])
        completed = subprocess.run(self.wine.command(agent.path("Vostrel.exe"), "-check"),
                                   cwd=self.options.tests_dir, capture_output=True, timeout=120,
                                   stdin=subprocess.DEVNULL)
        report = completed.stdout.decode("cp932").replace("\r\n", "\n")
        self.assertEqual(completed.returncode, 0, report)
        # Wine's table of listening sockets does not name their processes: the running
        # service, which runs this very program, stands in for the holder.
        self.assertRegex(report, r"note     port %d is held by the running agent \(process \d+, "
                                 r"C:\\Vostrel Check Beside\\Vostrel.exe\): it listens as "
                                 r"configured\n" % port)
        self.assertIn("\nResult: 0 problems", report)


class WineRedundantCheckTest(redundancy_cases.RedundantCheckCases, CheckInstallation):
    @property
    def bin_dir(self):
        return self.options.bin_dir

    def check_with(self, configuration_lines):
        self.install(configuration_lines)
        return self.run_check()

    def script_runs(self):
        return 1 if os.path.exists(os.path.join(self.folder, MARKER_FILE)) else 0


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
