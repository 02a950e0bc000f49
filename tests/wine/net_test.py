#!/usr/bin/env python3
"""The agent's network operations over Winsock under Wine, through net_check.exe: the
output-source query against Debian's snmpd and against peers that answer badly on purpose, and
the reachability probe (tests/harness/net_cases.py).

    net_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import net_cases, options  # noqa: E402



class WineNetCheck:
    def net_check(self, *arguments):
        return self.wine.command(os.path.join(self.options.tests_dir, "net_check.exe"), *arguments)


class SnmpdTest(WineNetCheck, net_cases.SnmpdCases, unittest.TestCase):
    pass


class AnswerTest(WineNetCheck, net_cases.AnswerCases, unittest.TestCase):
    pass


class ProbeTest(WineNetCheck, net_cases.ProbeCases, unittest.TestCase):
    pass


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
