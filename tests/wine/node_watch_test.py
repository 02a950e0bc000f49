#!/usr/bin/env python3
"""The node watch of `Vostrel.exe` under Wine's service manager, watching a simulated node on
Linux loopback (tests/harness/node_watch_cases.py).

    node_watch_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import node_watch_cases, options  # noqa: E402
from harness.agents import WineServiceAgent  # noqa: E402


class WineNodeWatchTest(node_watch_cases.NodeWatchCases, unittest.TestCase):
    # The worker's own stop takes about 2 seconds, and Wine's process starts add to it.
    stop_limit = 4.5

    def start_agent(self, configuration_lines, arguments):
        self.wine_agent = WineServiceAgent(self.wine, "Vostrel Node Watch Test")
        self.addCleanup(self.wine_agent.remove)
        self.wine_agent.install(configuration_lines, arguments)

    def agent_events(self):
        return self.wine_agent.events()

    def stop_agent(self):
        return self.wine_agent.stop()


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
