#!/usr/bin/env python3
"""Redundant mode of `Vostrel.exe` under Wine's service manager: the agent starts
`Vostrelcmd.exe` to tell two simulated UPS cards on Linux loopback (127.0.0.2 and 127.0.0.3)
to switch off (tests/harness/redundancy_cases.py).

    redundancy_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, redundancy_cases  # noqa: E402
from harness.agents import WineServiceAgent  # noqa: E402
from harness.constants import ID_WARNING_LINE  # noqa: E402


class WineRedundancyTest(redundancy_cases.RedundancyCases, unittest.TestCase):
    @property
    def bin_dir(self):
        return self.options.bin_dir

    def start_agent(self, configuration_lines):
        self.wine_agent = WineServiceAgent(self.wine, "Vostrel Redundancy Test")
        self.addCleanup(self.wine_agent.remove)
        return self.wine_agent.install(configuration_lines, ["-t:10", "-p:5769"],
                                       with_sender=True)

    def agent_events(self):
        return self.wine_agent.events()

    def script_runs(self):
        return self.wine_agent.script_runs()

    def warning_lines(self):
        # The service's error stream reaches no log that a test can read, as on Windows; each
        # warning line is also a warning event with the line as its text.
        return [text for event_id, text in self.wine_agent.events() if event_id == ID_WARNING_LINE]


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
