#!/usr/bin/env python3
"""Runs one GoogleTest program under Wine and judges the run by what the program itself reports.

    wine_unit_run.py --results-dir DIR --name NAME -- LOADER... PROGRAM.exe [ARGS...]

The exit status that reaches us is the Wine loader's. The loader can die at the Unix level
while it tears down a process whose main has already returned: killed by SIGSEGV, or by
SIGKILL when another of its threads faults over and over inside Wine's own code until the
process is killed. CTest then reports "Exception: SegFault" or another exception for a program
that passed every test. A fault inside the Windows program never looks like that: Wine turns
it into an exception, and an unhandled one ends the process with the exception code as its
exit status.

So the program writes GoogleTest's XML report (DIR/NAME.xml) and, through the suite's test main
(tests/helpers/unit_test_main.cpp), an end marker (DIR/NAME.end) with the status its main
returns and the number of tests that ran. A run passes when the report is complete and shows
every test passed, the marker says main returned 0 after as many tests as the report holds, and
either the exit status is 0 or the loader was killed by a signal after that point; the latter
is reported on standard error as "loader crash after a passing run" and added to
DIR/loader-crashes.log. Everything else fails, with the reason on standard error: a failed
test, a missing or cut report, a missing marker, a non-zero status from main, or a non-zero
exit status that the program could have caused.

One failure of Wine's loader comes before the program's first instruction, with the line
"failed to map the shared user data" (see the measured Wine notes): the program never ran, and
neither report nor marker exists. Such a run, and only such a run, is started once more; the
retry is said on standard error and added to DIR/loader-crashes.log as well.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import xml.etree.ElementTree as ElementTree

# The passing runs after which the loader crashed, and the runs started once more because the
# loader failed before the program ran, one line each, kept for test.sh to show.
CRASH_LOG = "loader-crashes.log"
# The line of the rare failure of Wine's loader (Debian's Wine has no preloader) before the
# program's first instruction.
LOADER_NEVER_STARTED = "failed to map the shared user data"
# Wine's own messages off, but for the errors of its memory set-up, which that failure is: the
# line must reach the output to be told apart from a failure of the program.
WINE_DEBUG_CHANNELS = "-all,err+virtual"
MARKER_PATTERN = re.compile(r"status=(-?\d+) tests=(\d+)\s*\Z")
# The last line that GoogleTest prints when every test passed; what follows is Wine's.
PASSED_SUMMARY = re.compile(r"^\[  PASSED  \] \d+ tests?\.\s*$", re.MULTILINE)


class Verdict:
    def __init__(self, passed, message):
        self.passed, self.message = passed, message

    def __repr__(self):
        return "Verdict(%s, %r)" % ("passed" if self.passed else "failed", self.message)


def report_problem(xml_text):
    """(problem, number of tests run) for the text of a GoogleTest XML report; problem is None
    when the report is complete and every test in it passed or was skipped."""
    if xml_text is None:
        return "no XML report was written", 0
    try:
        root = ElementTree.fromstring(xml_text)
    except ElementTree.ParseError as error:
        return "the XML report is cut or malformed (%s)" % error, 0
    if root.tag != "testsuites":
        return "the XML report has no <testsuites> element", 0
    try:
        totals = {key: int(root.get(key, "")) for key in ("tests", "failures", "errors")}
    except ValueError:
        return "the XML report lacks its tests, failures or errors count", 0
    run = 0
    failed = []
    for suite in root.iter("testsuite"):
        cases = suite.findall("testcase")
        if suite.get("tests") != str(len(cases)):
            return ("the XML report's suite %s counts %s tests but holds %d"
                    % (suite.get("name"), suite.get("tests"), len(cases)), 0)
        for case in cases:
            if case.get("status") != "run":
                continue  # disabled tests are listed but not run
            run += 1
            if case.find("failure") is not None or case.find("error") is not None or \
                    case.get("result") not in ("completed", "skipped"):
                failed.append("%s.%s" % (case.get("classname"), case.get("name")))
    if failed:
        return "tests failed: " + ", ".join(failed), run
    if totals["failures"] or totals["errors"]:
        return ("the XML report counts %d failures and %d errors"
                % (totals["failures"], totals["errors"]), run)
    if run == 0:
        return "the XML report holds no test that ran", run
    return None, run


def status_text(status):
    if status < 0:
        try:
            return "killed by %s" % signal.Signals(-status).name
        except ValueError:
            return "killed by signal %d" % -status
    return "exit status %d" % status


def classify(status, xml_text, marker_text, output=""):
    """The verdict on a run: status as subprocess reports it (negative: killed by that signal),
    the texts of the XML report and of the end marker (None where the file is missing) and the
    run's output."""
    problem, run = report_problem(xml_text)
    if problem is not None:
        return Verdict(False, "%s; %s" % (problem, status_text(status)))
    marker = MARKER_PATTERN.match(marker_text or "")
    if marker is None:
        return Verdict(False, "the test program's main did not finish (no end marker); %s"
                       % status_text(status))
    main_status, main_tests = int(marker.group(1)), int(marker.group(2))
    if main_status != 0:
        return Verdict(False, "the test program's main returned %d; %s"
                       % (main_status, status_text(status)))
    if main_tests != run:
        return Verdict(False, "%d tests ran but the XML report holds %d; %s"
                       % (main_tests, run, status_text(status)))
    if status == 0:
        return Verdict(True, "%d tests passed" % run)
    if status < 0:
        summaries = list(PASSED_SUMMARY.finditer(output))
        after = output[summaries[-1].end():] if summaries else output
        after = " | ".join(line.strip() for line in after.strip().splitlines()[-10:])
        return Verdict(True, "loader crash after a passing run: Wine's loader was %s after the "
                       "test program's main had returned 0 with all %d tests passed; Wine's "
                       "output after the program's: %s"
                       % (status_text(status), run, after or "(none)"))
    # An unhandled exception in the program's own exit path (static destructors, the C
    # runtime's exit) also ends in a non-zero status after main has returned.
    return Verdict(False, "the test program's main returned 0 with all %d tests passed, but the "
                   "process ended with %s: a fault after main returned"
                   % (run, status_text(status)))


def read_or_none(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            return stream.read()
    except FileNotFoundError:
        return None


def windows_relative(path):
    """The path relative to the working directory, which the Windows program shares; a Unix
    absolute path would not name the same file there."""
    return os.path.relpath(path).replace("/", "\\")


def never_started(output, xml_text, marker_text):
    """Whether a run ended in Wine's loader before the program's first instruction: the
    loader's own line, and neither the report nor the end marker that the program writes."""
    return LOADER_NEVER_STARTED in output and xml_text is None and marker_text is None


def run_once(command, environment):
    """Runs the program once, passing its output on as it comes; (status, output)."""
    process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    captured = []

    def copy_output():
        # Passed on as it comes, so that a run that CTest times out still shows its output.
        while True:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                return
            captured.append(chunk)
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()

    copier = threading.Thread(target=copy_output, daemon=True)
    copier.start()
    status = process.wait()
    # A Wine process that the program started may hold the pipe open; do not wait for it.
    copier.join(timeout=5)
    return status, b"".join(captured).decode("utf-8", errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results-dir", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("command", nargs="+", help="the loader and the program, after --")
    options = parser.parse_args()

    os.makedirs(options.results_dir, exist_ok=True)
    xml_path = os.path.join(options.results_dir, options.name + ".xml")
    marker_path = os.path.join(options.results_dir, options.name + ".end")
    # A report or marker left from an earlier run must not stand in for this run's.
    for path in (xml_path, marker_path):
        if os.path.exists(path):
            os.remove(path)

    environment = dict(os.environ, VOSTREL_TEST_END_FILE=windows_relative(marker_path))
    command = options.command + ["--gtest_output=xml:" + windows_relative(xml_path)]
    for attempt in (1, 2):
        status, output = run_once(command, environment)
        xml_text, marker_text = read_or_none(xml_path), read_or_none(marker_path)
        if attempt == 1 and never_started(output, xml_text, marker_text):
            # The one failure of Wine's loader that comes before the program's first
            # instruction: the program never ran, so it is started once more, and said so.
            message = "the Wine loader failed before the program ran (%s): started once more" % (
                LOADER_NEVER_STARTED)
            print(message, file=sys.stderr)
            with open(os.path.join(options.results_dir, CRASH_LOG), "a") as log:
                log.write("%s: %s\n" % (options.name, message))
            continue
        break
    verdict = classify(status, xml_text, marker_text, output)
    if verdict.passed:
        if status != 0:
            print(verdict.message, file=sys.stderr)
            # CTest shows no output of a passing test; test.sh shows this file's lines.
            with open(os.path.join(options.results_dir, CRASH_LOG), "a") as log:
                log.write("%s: %s\n" % (options.name, verdict.message))
        return 0
    print("unit test run failed: " + verdict.message, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
