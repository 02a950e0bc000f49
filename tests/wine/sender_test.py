#!/usr/bin/env python3
"""The Windows command sender `Vostrelcmd.exe` under Wine, against simulated UPS cards on Linux
loopback and, when it has been built, the Windows agent running as a service.

Runs under CTest with WINEPREFIX and WINEDEBUG set and the session booted by wine_prefix.sh:

    sender_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P [unittest options]
"""

import os
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, sender_cases  # noqa: E402
from harness.constants import SERVICE_NAME, SERVICE_RUNNING  # noqa: E402
from harness.test_support import free_port  # noqa: E402

AGENT_FOLDER = "Vostrel Sender Test"


def agent_listens(port):
    # The probe is itself a connection that sends nothing; the agent answers it "CMD_ERROR".
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


class WineSender(sender_cases.SenderCases, unittest.TestCase):
    program_name = "Vostrelcmd.exe"
    # A Wine process start costs a fraction of a second with the server up; allow more.
    start_slack = 2.0

    def command_for(self, path):
        return self.wine.command(path)

    def environment(self):
        return dict(os.environ)

    def test_agent_accepts_the_secure_service_command(self):
        if not os.path.exists(os.path.join(self.options.bin_dir, "Vostrel.exe")):
            self.skipTest("the agent has not been built")
        folder = self.wine.drive_c(AGENT_FOLDER)
        self.wine.remove_service()
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(self.options.bin_dir, name), folder)
        port = free_port()
        with open(os.path.join(folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\n" % port)
        with open(os.path.join(folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho done> marker.txt\r\n")
        created = self.wine.svcctl("create", SERVICE_NAME, '"C:\\%s\\Vostrel.exe"' % AGENT_FOLDER)
        self.assertEqual(created.get("ok"), 1, created)
        self.addCleanup(self.wine.remove_service)
        self.assertEqual(self.wine.svcctl("start", SERVICE_NAME).get("ok"), 1)
        running = self.wine.svcctl("wait", SERVICE_NAME, SERVICE_RUNNING, 15000)
        self.assertEqual(running.get("ok"), 1)
        deadline = time.monotonic() + 15
        while not agent_listens(port) and time.monotonic() < deadline:
            time.sleep(0.2)

        self.assert_ok(self.run_program(["127.0.0.1", str(port), "-SC"]))
        marker = os.path.join(folder, "marker.txt")
        deadline = time.monotonic() + 10
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(marker), "the agent did not run its script")
        # A card command decodes with a good checksum but is no agent command.
        self.assert_ng(self.run_program(["-i", "127.0.0.1", "-p", str(port), "-c"]))


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
