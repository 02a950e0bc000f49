#!/usr/bin/env python3
"""Tests of the Wine unit-test runner (wine_unit_run.py): how it judges a run from the exit
status, GoogleTest's XML report and the end marker of the suite's test main, and the runner
itself around a stand-in for the loader that behaves like a passing, failing or crashing run."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from harness import wine_unit_run  # noqa: E402
from harness.wine import Wine  # noqa: E402

# GoogleTest 1.12's report of two passing tests, trimmed to the attributes the runner reads.
PASSING_XML = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" failures="0" disabled="1" errors="0" time="0.2" name="AllTests">
  <testsuite name="ListTest" tests="3" failures="0" disabled="1" skipped="0" errors="0">
    <testcase name="Reads" status="run" result="completed" time="0" classname="ListTest" />
    <testcase name="Skips" status="run" result="skipped" time="0" classname="ListTest">
      <skipped message="not here" />
    </testcase>
    <testcase name="DISABLED_Later" status="notrun" result="suppressed" classname="ListTest" />
  </testsuite>
</testsuites>
"""
FAILING_XML = PASSING_XML.replace(
    'failures="0" disabled="1" errors="0" time', 'failures="1" disabled="1" errors="0" time'
).replace(
    '<testcase name="Reads" status="run" result="completed" time="0" classname="ListTest" />',
    '<testcase name="Reads" status="run" result="completed" time="0" classname="ListTest">\n'
    '      <failure message="Expected equality" type="" />\n    </testcase>')
# A test that never reported: the suite counts it, the report lacks it.
SHORT_XML = PASSING_XML.replace('tests="3" failures="0" disabled="1" skipped', 'tests="4" failures'
                                '="0" disabled="1" skipped')
NO_TESTS_XML = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="0" failures="0" disabled="0" errors="0" time="0" name="AllTests">
</testsuites>
"""
MARKER_PASSED = "status=0 tests=2\n"
MARKER_FAILED = "status=1 tests=2\n"
OUTPUT = ("[==========] 2 tests from 1 test suite ran. (200 ms total)\n"
          "[  PASSED  ] 2 tests.\n"
          "wine: Unhandled page fault on read access to 00000010 at address 7BC5A1B2\n")
SEGV = -signal.SIGSEGV


class ClassifyTest(unittest.TestCase):
    def test_verdicts(self):
        cases = [
            # (name, status, XML, marker, passes, words in the message)
            ("passing run", 0, PASSING_XML, MARKER_PASSED, True, "2 tests passed"),
            ("loader crash after a passing run", SEGV, PASSING_XML, MARKER_PASSED, True,
             "loader crash after a passing run: Wine's loader was killed by SIGSEGV"),
            ("failing test", 1, FAILING_XML, MARKER_FAILED, False, "ListTest.Reads"),
            ("failing test, then a crash", SEGV, FAILING_XML, MARKER_FAILED, False,
             "ListTest.Reads"),
            ("no report", SEGV, None, MARKER_PASSED, False, "no XML report"),
            ("no report, exit 0", 0, None, MARKER_PASSED, False, "no XML report"),
            ("report cut short", SEGV, PASSING_XML[:len(PASSING_XML) // 2], MARKER_PASSED,
             False, "cut or malformed"),
            ("report without its last line", SEGV, PASSING_XML.rsplit("</testsuites>", 1)[0],
             MARKER_PASSED, False, "cut or malformed"),
            ("a test missing from its suite", SEGV, SHORT_XML, MARKER_PASSED, False,
             "counts 4 tests but holds 3"),
            ("fewer tests reported than ran", SEGV, PASSING_XML, "status=0 tests=3\n", False,
             "3 tests ran but the XML report holds 2"),
            ("no test ran", 0, NO_TESTS_XML, "status=0 tests=0\n", False, "no test that ran"),
            ("crash before main returned", SEGV, PASSING_XML, None, False, "no end marker"),
            ("marker cut short", SEGV, PASSING_XML, "status=0 te", False, "no end marker"),
            ("main returned 1 with a passing report", SEGV, PASSING_XML, MARKER_FAILED, False,
             "main returned 1"),
            ("exception code after main returned", 5, PASSING_XML, MARKER_PASSED, False,
             "ended with exit status 5"),
            ("exit 1 with a passing report", 1, PASSING_XML, MARKER_PASSED, False,
             "exit status 1"),
        ]
        for name, status, xml_text, marker, passes, words in cases:
            with self.subTest(name):
                verdict = wine_unit_run.classify(status, xml_text, marker, OUTPUT)
                self.assertEqual(verdict.passed, passes, verdict)
                self.assertIn(words, verdict.message)

    def test_crash_report_quotes_what_wine_printed_after_the_program(self):
        verdict = wine_unit_run.classify(SEGV, PASSING_XML, MARKER_PASSED, OUTPUT)
        self.assertTrue(verdict.message.endswith(
            "output after the program's: wine: Unhandled page fault on read access to 00000010 "
            "at address 7BC5A1B2"), verdict)
        self.assertNotIn("[  PASSED  ]", verdict.message)


# Stands in for "loader program.exe": writes the report and the marker where the runner asks
# (Windows separators, relative to the working directory), prints GoogleTest's summary, then
# ends as its first argument says.
FAKE_PROGRAM = r"""
import os, signal, sys
mode, xml_path = sys.argv[1], None
for argument in sys.argv[2:]:
    if argument.startswith("--gtest_output=xml:"):
        xml_path = argument[len("--gtest_output=xml:"):].replace("\\", "/")
marker_path = os.environ["VOSTREL_TEST_END_FILE"].replace("\\", "/")
if mode == "never-started" or (mode == "never-started-once" and
                               not os.path.exists("started-before")):
    # As Wine's loader fails before the program's first instruction.
    open("started-before", "w").close()
    print("err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: "
          "c0000018", file=sys.stderr, flush=True)
    sys.exit(1)
if mode != "no-report":
    with open(xml_path, "w") as report:
        report.write(os.environ["FAKE_XML"])
with open(marker_path, "w") as marker:
    marker.write(os.environ["FAKE_MARKER"])
print("[  PASSED  ] 2 tests.", flush=True)
if mode == "crash":
    os.kill(os.getpid(), signal.SIGSEGV)
sys.exit(int(os.environ["FAKE_STATUS"]))
"""


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vostrel-unit-run-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.program = os.path.join(self.work, "fake_program.py")
        with open(self.program, "w") as stream:
            stream.write(FAKE_PROGRAM)

    def run_runner(self, mode, xml_text=PASSING_XML, marker=MARKER_PASSED, status=0):
        environment = dict(os.environ, FAKE_XML=xml_text, FAKE_MARKER=marker,
                           FAKE_STATUS=str(status))
        return subprocess.run(
            [sys.executable, os.path.join(HERE, "wine_unit_run.py"), "--results-dir",
             "results", "--name", "fake_test", "--", sys.executable, self.program, mode],
            cwd=self.work, env=environment, capture_output=True, text=True, timeout=60)

    def test_runner_exit_status_and_report(self):
        cases = [
            # (name, mode, XML, marker, program's status, runner's status, words on standard
            # error)
            ("crash after a pass", "crash", PASSING_XML, MARKER_PASSED, 0, 0,
             "loader crash after a passing run"),
            ("pass", "exit", PASSING_XML, MARKER_PASSED, 0, 0, ""),
            ("failure", "exit", FAILING_XML, MARKER_FAILED, 1, 1,
             "unit test run failed: tests failed"),
            ("crash after a failure", "crash", FAILING_XML, MARKER_FAILED, 0, 1,
             "unit test run failed: tests failed"),
            ("no report", "no-report", PASSING_XML, MARKER_PASSED, 0, 1, "no XML report"),
        ]
        for name, mode, xml_text, marker, status, expected, words in cases:
            with self.subTest(name):
                run = self.run_runner(mode, xml_text, marker, status)
                self.assertEqual(run.returncode, expected, run)
                self.assertIn("[  PASSED  ] 2 tests.", run.stdout, run)
                if words:
                    self.assertIn(words, run.stderr, run)
                else:
                    self.assertEqual(run.stderr, "", run)
        # Only the passing run that crashed is kept for test.sh to show.
        with open(os.path.join(self.work, "results", "loader-crashes.log")) as log:
            lines = log.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("fake_test: loader crash after a passing run: "),
                        lines)

    def test_a_loader_that_fails_before_the_program_runs_is_started_once_more(self):
        cases = [
            # (mode, runner's status, program runs)
            ("never-started-once", 0, 1),
            ("never-started", 1, 0),
        ]
        for mode, expected, passes in cases:
            with self.subTest(mode):
                marker_file = os.path.join(self.work, "started-before")
                if os.path.exists(marker_file):
                    os.remove(marker_file)
                run = self.run_runner(mode)
                self.assertEqual(run.returncode, expected, run)
                self.assertEqual(run.stderr.count("started once more"), 1, run)
                self.assertEqual(run.stdout.count("[  PASSED  ] 2 tests."), passes, run)
        # A run that failed otherwise is not started again.
        run = self.run_runner("no-report")
        self.assertEqual(run.returncode, 1, run)
        self.assertNotIn("started once more", run.stderr)

    def test_a_program_run_whose_loader_failed_first_is_started_once_more(self):
        # The tests' runs of Windows programs (svcctl, reg, the programs themselves) take the
        # same single retry.
        options = type("Options", (), dict(wine_loader=sys.executable, wineprefix=self.work,
                                           wineserver="wineserver"))()
        wine = Wine(options)
        environment = dict(os.environ, FAKE_XML=PASSING_XML, FAKE_MARKER=MARKER_PASSED,
                           FAKE_STATUS="0", VOSTREL_TEST_END_FILE="end-marker")
        for mode, status, runs in (("never-started-once", 0, 1), ("never-started", 1, 0)):
            with self.subTest(mode):
                marker_file = os.path.join(self.work, "started-before")
                if os.path.exists(marker_file):
                    os.remove(marker_file)
                completed = wine.run([self.program, mode, "--gtest_output=xml:report.xml"],
                                     cwd=self.work, env=environment)
                self.assertEqual(completed.returncode, status, completed)
                self.assertEqual(completed.stdout.count(b"[  PASSED  ] 2 tests."), runs)

    def test_report_from_an_earlier_run_does_not_count(self):
        self.assertEqual(self.run_runner("exit").returncode, 0)
        run = self.run_runner("no-report")
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("no XML report", run.stderr)


if __name__ == "__main__":
    unittest.main()
