#!/usr/bin/env python3
"""System tests of the command sender on Linux: the real `vostrelcmd` against simulated UPS
cards on loopback and, when it has been built, the real agent.

    sender_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import sender_cases  # noqa: E402
from harness.test_support import SANITIZER_REPORT, free_port  # noqa: E402

BIN_DIR = None


def make_test_class():
    """The test class, made once the harness is importable."""
    class NativeSender(sender_cases.SenderCases, unittest.TestCase):
        bin_dir = BIN_DIR
        program_name = "vostrelcmd"
        start_slack = 1.0

        def command_for(self, path):
            return [path]

        def environment(self):
            return dict(os.environ)

        def test_key_file_readable_by_others_is_used_with_a_warning(self):
            program = self.install_program(with_keys=True)
            keys = os.path.join(os.path.dirname(program), "Vostrelcmd.keys")
            peer = self.card()
            os.chmod(keys, 0o644)
            run = self.send_to(peer, ["-c"], path=program)
            self.assert_ok(run)
            self.assertIn(b"warning", run.stderr)
            os.chmod(keys, 0o600)
            run = self.send_to(peer, ["-c"], path=program)
            self.assert_ok(run)
            self.assertEqual(run.stderr, b"")
            self.assertEqual([entry["verdict"] for entry in peer.wait_for(2)], [1, 1])

        def test_agent_accepts_the_secure_service_command(self):
            if not os.path.exists(os.path.join(BIN_DIR, "vostrel")):
                self.skipTest("the agent has not been built")
            agent = RunningAgent(self.work)
            self.addCleanup(agent.stop)
            # The agent decodes with the table that matches the sender's and starts its script.
            self.assert_ok(self.run_program(["127.0.0.1", str(agent.port), "-SC"]))
            self.assertTrue(agent.wait_for_marker(), agent.stderr_text())
            # A card command decodes with a good checksum but is no agent command.
            run = self.run_program(["-i", "127.0.0.1", "-p", str(agent.port), "-c"])
            self.assert_ng(run)
            self.assertTrue(agent.wait_for_line("Socket Error (from 127.0.0.1)"),
                            agent.stderr_text())

    NativeSender.__qualname__ = "NativeSender"
    return NativeSender


class RunningAgent:
    """The agent installed in a folder of its own with a free port and a script that leaves a
    marker, its error stream collected line by line."""

    def __init__(self, base):
        self.folder = tempfile.mkdtemp(dir=base)
        self.port = free_port()
        for name in ("vostrel", "Vostrel.keys"):
            shutil.copy2(os.path.join(BIN_DIR, name), self.folder)
        with open(os.path.join(self.folder, "Vostrel.conf"), "w") as conf:
            conf.write("PORT=%d\n" % self.port)
        with open(os.path.join(self.folder, "doshutdown.sh"), "w") as script:
            script.write("touch marker\n")
        self.lines = []
        self.process = subprocess.Popen([os.path.join(self.folder, "vostrel")], cwd="/",
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.wait_for_line("Start (port %d)" % self.port, 15.0):
            self.stop()
            raise AssertionError("the agent did not start:\n" + self.stderr_text())

    def _read(self):
        for raw in self.process.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def stderr_text(self):
        return "\n".join(self.lines)

    def wait_for_line(self, part, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(part in line for line in list(self.lines)):
                return True
            time.sleep(0.05)
        return False

    def wait_for_marker(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(os.path.join(self.folder, "marker")):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.reader.join(timeout=5)
        self.process.stderr.close()
        reports = [line for line in self.lines if SANITIZER_REPORT.search(line)]
        if reports:
            raise AssertionError("sanitizer report:\n" + self.stderr_text())


def main():
    global BIN_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    args, rest = parser.parse_known_args()
    BIN_DIR = os.path.abspath(args.bin_dir)
    test_class = make_test_class()
    globals()["NativeSender"] = test_class
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(test_class)
    if rest:  # names such as NativeSender.test_nothing_listening_ends_in_ng
        suite = unittest.defaultTestLoader.loadTestsFromNames(rest, module=sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
