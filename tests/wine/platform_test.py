#!/usr/bin/env python3
"""The Windows platform layer under Wine, through the platform_check helper: argument quoting of
started programs, process waits, sockets on loopback, detached threads and console encoding.

    platform_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P
"""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options  # noqa: E402



class PlatformTest(unittest.TestCase):
    def test_platform_checks_pass(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        completed = subprocess.run(
            self.wine.command(os.path.join(self.options.tests_dir, "platform_check.exe"), "run",
                              port),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        output = completed.stdout.decode("utf-8", "replace")
        failures = [line for line in output.splitlines() if line.startswith("FAIL")]
        self.assertEqual(failures, [])
        self.assertEqual(completed.returncode, 0, output)
        self.assertIn("0 failures", output)


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
