#!/usr/bin/env python3
"""System tests of the node watch on Linux: the real `vostrel` watching a simulated node on
127.0.0.5 (tests/harness/node_watch_cases.py).

    node_watch_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import node_watch_cases, options  # noqa: E402
from harness.agents import AgentTestCase  # noqa: E402


class NativeNodeWatchTest(node_watch_cases.NodeWatchCases, AgentTestCase):
    # The worker's own stop takes about 2 seconds; the watch must not add to it.
    stop_limit = 3.5

    def start_agent(self, configuration_lines, arguments):
        self.agent_process = self.agent()
        with open(self.agent_process.path("Vostrel.conf"), "a") as conf:
            conf.write("\n".join(configuration_lines) + "\n")
        self.agent_process.start(arguments=arguments)

    def agent_events(self):
        return self.agent_process.events()

    def stop_agent(self):
        seconds = self.agent_process.stop(10.0)
        self.assertEqual(self.agent_process.process.returncode, 0)
        return seconds


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
