#!/usr/bin/env python3
"""System tests of the command sender on Linux: the real `vostrelcmd` against simulated UPS
cards on loopback and, when it has been built, the real agent.

    sender_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, sender_cases  # noqa: E402
from harness.agents import NativeAgent  # noqa: E402
from harness.constants import ID_SOCKET_ERROR  # noqa: E402


class NativeSender(sender_cases.SenderCases, unittest.TestCase):
    program_name = "vostrelcmd"
    start_slack = 1.0
    word_end = b"\n"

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
        if not os.path.exists(os.path.join(self.bin_dir, "vostrel")):
            self.skipTest("the agent has not been built")
        agent = NativeAgent(self.bin_dir, self.work)
        # Stopped as systemd stops it, so that a sanitizer's report at the exit is seen.
        self.addCleanup(lambda: self.assertEqual(agent.sanitizer_reports(), [],
                                                 "sanitizer report:\n" + agent.stderr_text()))
        self.addCleanup(agent.finish)
        self.addCleanup(agent.stop)
        agent.start()
        # The agent decodes with the table that matches the sender's and starts its script.
        self.assert_ok(self.run_program(["127.0.0.1", str(agent.port), "-SC"]))
        self.assertTrue(agent.wait_for_script(), agent.stderr_text())
        # A card command decodes with a good checksum but is no agent command.
        run = self.run_program(["-i", "127.0.0.1", "-p", str(agent.port), "-c"])
        self.assert_ng(run)
        self.assertTrue(agent.wait_for_event(ID_SOCKET_ERROR, "127.0.0.1"),
                        agent.stderr_text())


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
