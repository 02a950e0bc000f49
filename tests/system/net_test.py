#!/usr/bin/env python3
"""The agent's network operations on Linux sockets, through the net_check helper: the
output-source query against Debian's snmpd and against peers that answer badly on purpose, and
the reachability probe (tests/harness/net_cases.py).

    net_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import net_cases  # noqa: E402

HELPER = None


class NativeNetCheck:
    def net_check(self, *arguments):
        return [HELPER] + [str(argument) for argument in arguments]


class SnmpdTest(NativeNetCheck, net_cases.SnmpdCases, unittest.TestCase):
    pass


class AnswerTest(NativeNetCheck, net_cases.AnswerCases, unittest.TestCase):
    pass


class ProbeTest(NativeNetCheck, net_cases.ProbeCases, unittest.TestCase):
    pass


def main():
    global HELPER
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    args, rest = parser.parse_known_args()
    # The helper is built beside the unit tests.
    HELPER = os.path.join(os.path.dirname(os.path.abspath(args.bin_dir)), "tests", "net_check")
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
