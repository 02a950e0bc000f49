#!/usr/bin/env python3
"""System tests of redundant mode on Linux: the real `vostrel` with `vostrelcmd` beside it,
against two simulated UPS cards on 127.0.0.2 and 127.0.0.3 (tests/harness/redundancy_cases.py),
and `vostrel -check` asking the same cards.

    redundancy_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, redundancy_cases  # noqa: E402
from harness.agents import AgentTestCase, run_check  # noqa: E402
from harness.test_support import wait_until  # noqa: E402

RUN_COUNTING_SCRIPT = "echo run >> runs.txt\n"


class NativeRedundancyTest(redundancy_cases.RedundancyCases, AgentTestCase):
    def start_agent(self, configuration_lines):
        self.agent_process = self.agent(script=False)
        for name in ("vostrelcmd", "Vostrelcmd.keys"):
            shutil.copy2(os.path.join(self.bin_dir, name), self.agent_process.folder)
        with open(self.agent_process.path("Vostrel.conf"), "a") as conf:
            conf.write("\n".join(configuration_lines) + "\n")
        with open(self.agent_process.path("doshutdown.sh"), "w") as script:
            script.write(RUN_COUNTING_SCRIPT)
        self.agent_process.start()
        return self.agent_process.port

    def agent_events(self):
        return self.agent_process.events()

    def warning_lines(self):
        return [line[3:] for line in self.agent_process.lines() if line.startswith("<4>")]

    def test_repeated_queries_of_a_silent_partner_leave_no_descriptors(self):
        # Without a script delay every command from card 1 asks card 2 again.
        self.card2.snmp.output_source = None
        lines = self.configuration(auto_restart=False)
        lines += ["SCRIPT_DELAY_TIME=0", "REDUNDANT_UPS_OFF=DISABLE"]
        self.port = self.start_agent(lines)
        descriptors = os.path.join("/proc", str(self.agent_process.process.pid), "fd")
        before = len(os.listdir(descriptors))
        for attempt in range(1, 6):
            self.assertEqual(self.command(redundancy_cases.CARD1)[0], b"OK\0")
            self.assertTrue(wait_until(lambda: self.script_runs() == attempt, 10))
        self.assertGreaterEqual(len(self.card2.queries()), 5)
        # The last connection thread lets go of its socket once the script has ended.
        self.assertTrue(wait_until(
            lambda: len(os.listdir(descriptors)) == before, 5),
            "descriptors before %d, after %d" % (before, len(os.listdir(descriptors))))

    def script_runs(self):
        return self.agent_process.script_runs()


class NativeRedundantCheckTest(redundancy_cases.RedundantCheckCases, AgentTestCase):
    def check_with(self, configuration_lines):
        self.installed = self.agent(folder_name="agent-%d" % len(self.agents),
                                    conf_lines=configuration_lines)
        code, report, errors = run_check(self.installed.folder)
        self.assertEqual(errors, b"")
        return code, report

    def script_runs(self):
        return sum(1 for agent in self.agents if os.path.exists(agent.path("marker")))


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
