#!/usr/bin/env python3
"""The shutdown utility `shutdown.exe` under Wine, observed through Wine's logged calls.

Wine's relay trace, limited to the calls that matter here, shows each call of the utility into
the system with its arguments: the privilege steps, InitiateSystemShutdownA and MessageBoxA
(whose texts the trace cuts after about 300 characters). Wine's own stub of
InitiateSystemShutdownA logs what it was asked on the advapi fixme channel. Without a display a
message box cannot be created and returns -1 at once, so the usage box ends the run without
anybody closing it.

ExitWindowsEx is never called here: with EWX_FORCE it ends the whole Wine session, tests
included. The exit mode is covered by the unit tests with fakes.

    shutdown_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options  # noqa: E402

DEBUG_KEY = "HKCU\\Software\\Wine\\Debug"
TRACED = ("OpenProcessToken", "LookupPrivilegeValueA", "AdjustTokenPrivileges",
          "InitiateSystemShutdownA", "ExitWindowsEx", "MessageBoxW", "MessageBoxA")
# Forwarded functions show under the DLL that implements them.
RELAY_INCLUDE = ";".join("%s.%s" % (dll, function)
                         for function in TRACED
                         for dll in ("advapi32", "kernelbase", "user32"))
TOKEN_ADJUST_PRIVILEGES = 0x20
TOKEN_QUERY = 0x8

USAGE = ("shutdown 1.0.0.3\n"
         "Usage:shutdown [/S|/R] [/T:nn] [/C]\n"
         "Options:\n"
         "/S      shutdown OS [default].\n"
         "/R      reboot OS.\n"
         "/T:nn   shutdown delay time [sec].\n"
         "/C      force application quit.\n"
         "/L      not used.\n"
         "/Y      not used.\n"
         "\n"
         "Usage:shutdown /EXITWIN [/LOGOFF | /POWEROFF | /REBOOT | /SHUTDOWN] [/EWXFORCE]\n")

CALL = re.compile(r"^[0-9a-f]+:Call [\w.]+\.(\w+)\((.*)\) ret=[0-9a-f]+$")
TEXT = re.compile(r'L?"((?:[^"\\]|\\.)*)"(\.\.\.)?')


def decode_trace_text(text):
    """A string as Wine's trace shows it: \\n and friends, and \\XXXX for other characters."""
    out, index = [], 0
    while index < len(text):
        char = text[index]
        if char != "\\":
            out.append(char)
            index += 1
            continue
        follower = text[index + 1]
        if follower in "nrt":
            out.append({"n": "\n", "r": "\r", "t": "\t"}[follower])
            index += 2
        elif re.match(r"[0-9a-fA-F]{4}", text[index + 1:index + 5]):
            out.append(chr(int(text[index + 1:index + 5], 16)))
            index += 5
        else:
            out.append(follower)
            index += 2
    return "".join(out)


def arguments_of(text):
    """The numeric arguments of a traced call, in order; text arguments as their decoded text."""
    values = []
    for item in re.findall(r'(?:[0-9a-f]+ )?L?"(?:[^"\\]|\\.)*"(?:\.\.\.)?|[^,]+', text):
        quoted = TEXT.search(item)
        if quoted:
            values.append(decode_trace_text(quoted.group(1)))
        else:
            values.append(int(item, 16))
    return values


class ShutdownUtilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        completed = cls.wine.run(["reg", "add", DEBUG_KEY, "/v", "RelayInclude", "/t", "REG_SZ",
                                  "/d", RELAY_INCLUDE, "/f"])
        if completed.returncode != 0:
            raise AssertionError("cannot limit the relay trace: %r" % completed.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.wine.run(["reg", "delete", DEBUG_KEY, "/v", "RelayInclude", "/f"])

    def run_shutdown(self, *arguments):
        """Runs the utility without a display; returns (exit status, [(function, arguments)],
        Wine's own InitiateSystemShutdown lines, seconds taken)."""
        return self.run_program(os.path.join(self.options.bin_dir, "shutdown.exe"), *arguments)

    def run_program(self, program, *arguments):
        """Runs a Windows program without a display and reads the trace of the utility's calls
        from its error stream, which the programs it starts share."""
        environment = dict(os.environ, WINEDEBUG="-all,+relay,fixme+advapi")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            environment.pop(name, None)
        started = time.monotonic()
        completed = subprocess.run(self.wine.command(program, *arguments),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                   env=environment)
        elapsed = time.monotonic() - started
        calls, stubs = [], []
        for line in completed.stderr.decode("utf-8", "replace").splitlines():
            match = CALL.match(line)
            if match and match.group(1) in TRACED:
                calls.append((match.group(1), arguments_of(match.group(2))))
            elif ":fixme:advapi:InitiateSystemShutdownExA " in line:
                stubs.append(line.split("InitiateSystemShutdownExA ", 1)[1])
        return completed.returncode, calls, stubs, elapsed

    def test_usage_box_without_display_returns_at_once(self):
        cases = [[], ["/s"], ["/S", "now"], ["/T:5" + " " * 252]]
        for arguments in cases:
            with self.subTest(arguments=[a[:8] for a in arguments]):
                status, calls, stubs, elapsed = self.run_shutdown(*arguments)
                self.assertEqual(status, 255)  # -1
                self.assertEqual([function for function, _ in calls], ["MessageBoxA"], calls)
                owner, text, caption, style = calls[0][1]
                self.assertEqual((owner, caption, style), (0, "Usage", 0))  # MB_OK
                # The trace holds the first part of the text only.
                self.assertGreater(len(text), 200)
                self.assertTrue(USAGE.startswith(text), text)
                self.assertEqual(stubs, [])
                self.assertLess(elapsed, 10)

    def test_shutdown_requests_with_the_privilege_enabled_around_them(self):
        # (arguments, InitiateSystemShutdownA's delay, force, reboot; Wine's log of them)
        cases = [
            (["/S"], [10, 0, 0], "(null) (null) 10 0 0"),
            (["/R", "/C", "/T:0"], [0, 1, 1], "(null) (null) 0 1 1"),
        ]
        for arguments, expected, logged in cases:
            with self.subTest(arguments=arguments):
                status, calls, stubs, _ = self.run_shutdown(*arguments)
                self.assertEqual(status, 0)
                privilege = ["OpenProcessToken", "LookupPrivilegeValueA", "AdjustTokenPrivileges"]
                self.assertEqual([function for function, _ in calls],
                                 privilege + ["InitiateSystemShutdownA"] + privilege, calls)
                for function, values in calls:
                    if function == "OpenProcessToken":
                        self.assertEqual(values[1], TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY)
                    elif function == "LookupPrivilegeValueA":
                        self.assertEqual(values[:2], [0, "SeShutdownPrivilege"])
                    elif function == "AdjustTokenPrivileges":
                        # One privilege, others untouched, no previous state asked for.
                        self.assertEqual((values[1], values[3:]), (0, [0, 0, 0]))
                    elif function == "InitiateSystemShutdownA":
                        self.assertEqual(values, [0, 0] + expected)  # local computer, no text
                self.assertEqual(len(stubs), 1)
                self.assertTrue(stubs[0].startswith(logged), stubs)


    def test_sample_script_calls_the_utility_beside_it(self):
        # The shipped doshutdown.bat, as the agent would run it, from a folder whose path holds
        # a blank; Wine's cmd runs it and the utility that lies beside it.
        folder = self.wine.drive_c("Vostrel Package Test")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        try:
            shutil.copy(os.path.join(self.options.bin_dir, "shutdown.exe"), folder)
            shutil.copy(os.path.join(self.options.source_dir, "dist", "windows", "doshutdown.bat"),
                        folder)
            status, calls, stubs, _ = self.run_program(
                "cmd", "/c", "C:\\Vostrel Package Test\\doshutdown.bat")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(status, 0)
        shutdown_calls = [values for function, values in calls
                          if function == "InitiateSystemShutdownA"]
        self.assertEqual(shutdown_calls, [[0, 0, 30, 1, 0]])
        self.assertEqual(len(stubs), 1)
        self.assertTrue(stubs[0].startswith("(null) (null) 30 1 0"), stubs)


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
