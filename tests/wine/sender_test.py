#!/usr/bin/env python3
"""The Windows command sender `Vostrelcmd.exe` under Wine, against simulated UPS cards on Linux
loopback and, when it has been built, the Windows agent running as a service.

Runs under CTest with WINEPREFIX and WINEDEBUG set and the session booted by wine_prefix.sh:

    sender_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P [unittest options]
"""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import sender_cases  # noqa: E402
from harness.test_support import free_port, wine, wine_test_arguments  # noqa: E402

ARGS = None
SERVICE_NAME = "VostrelSrv"
SERVICE_STOPPED = 1
SERVICE_RUNNING = 4
AGENT_FOLDER = "Vostrel Sender Test"


def svcctl(*arguments):
    """Runs the service-manager helper; returns its result line as a dict of strings."""
    completed = subprocess.run(wine(os.path.join(ARGS.tests_dir, "svcctl.exe"), *arguments), capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
    line = (completed.stdout.decode("ascii", "replace").strip().splitlines() or [""])[-1]
    return dict(item.split("=", 1) for item in line.split() if "=" in item)


def remove_service():
    if svcctl("query", SERVICE_NAME).get("error") == "1060":
        return
    svcctl("control", SERVICE_NAME, 1)
    svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 10000)
    svcctl("delete", SERVICE_NAME)


def agent_listens(port):
    # The probe is itself a connection that sends nothing; the agent answers it "CMD_ERROR".
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def make_test_class(sender_cases):
    class WineSender(sender_cases.SenderCases, unittest.TestCase):
        bin_dir = ARGS.bin_dir
        program_name = "Vostrelcmd.exe"
        # A Wine process start costs a fraction of a second with the server up; allow more.
        start_slack = 2.0

        def command_for(self, path):
            return wine(path)

        def environment(self):
            return dict(os.environ)

        def test_agent_accepts_the_secure_service_command(self):
            if not os.path.exists(os.path.join(ARGS.bin_dir, "Vostrel.exe")):
                self.skipTest("the agent has not been built")
            folder = os.path.join(ARGS.wineprefix, "drive_c", AGENT_FOLDER)
            remove_service()
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            self.addCleanup(shutil.rmtree, folder, True)
            for name in ("Vostrel.exe", "Vostrel.keys"):
                shutil.copy(os.path.join(ARGS.bin_dir, name), folder)
            port = free_port()
            with open(os.path.join(folder, "Vostrel.conf"), "wb") as conf:
                conf.write(b"PORT=%d\r\n" % port)
            with open(os.path.join(folder, "doshutdown.bat"), "wb") as script:
                script.write(b"@echo off\r\necho done> marker.txt\r\n")
            created = svcctl("create", SERVICE_NAME, '"C:\\%s\\Vostrel.exe"' % AGENT_FOLDER)
            self.assertEqual(created.get("ok"), "1", created)
            self.addCleanup(remove_service)
            self.assertEqual(svcctl("start", SERVICE_NAME).get("ok"), "1")
            self.assertEqual(svcctl("wait", SERVICE_NAME, SERVICE_RUNNING, 15000).get("ok"), "1")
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

    WineSender.__qualname__ = "WineSender"
    return WineSender


def main():
    global ARGS
    ARGS, rest = wine_test_arguments(__doc__.splitlines()[0])
    test_class = make_test_class(sender_cases)
    globals()["WineSender"] = test_class
    loader = unittest.defaultTestLoader
    suite = (loader.loadTestsFromNames(rest, module=sys.modules[__name__]) if rest
             else loader.loadTestsFromTestCase(test_class))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
