#!/usr/bin/env python3
"""The agent's network operations on Linux sockets, through the net_check helper: the
output-source query against Debian's snmpd and against peers that answer badly on purpose, and
the reachability probe (tests/harness/net_cases.py).

    net_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import net_cases, options  # noqa: E402


class NativeNetCheck:
    def net_check(self, *arguments):
        # The helper is built beside the unit tests.
        helper = os.path.join(os.path.dirname(self.options.bin_dir), "tests", "net_check")
        return [helper] + [str(argument) for argument in arguments]


class SnmpdTest(NativeNetCheck, net_cases.SnmpdCases, unittest.TestCase):
    pass


class AnswerTest(NativeNetCheck, net_cases.AnswerCases, unittest.TestCase):
    pass


class ProbeTest(NativeNetCheck, net_cases.ProbeCases, unittest.TestCase):
    pass


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
