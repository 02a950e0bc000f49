#!/usr/bin/env python3
"""The installer's folder and what it tells, under Wine's service manager and registry.

- From a folder of 244 characters, the longest that leaves every file's path below 260,
  `tools install` registers the agent by its full path and the agent runs from it.
- From a folder whose path is longer than 260 characters, which Wine's service manager cannot
  start a program from, `tools install` refuses and changes nothing.
- From a folder whose name the ANSI code page cannot spell, `tools install` refuses and changes
  nothing; the agent's check and the sender say that they cannot find their folder.
- With the agent's port taken by another program, `tools install` prints its usual lines and
  then one line on standard error with the service's exit codes.

In every case the key files of the folder that the tools are started from stay as they were.

    install_folder_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import shutil
import socket
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, simcard  # noqa: E402
from harness.constants import (ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_NAME,  # noqa: E402
                               SERVICE_RUNNING, SERVICE_STOPPED)
from harness.test_support import free_port, wait_until  # noqa: E402

SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE_NAME
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel"
PROGRAMS = ("tools.exe", "uninstall.exe", "Vostrel.exe", "Vostrelcmd.exe")
KEY_FILES = ("Vostrel.keys", "Vostrelcmd.keys")

# Wine's service manager refuses the recovery flag for stops with an exit code (87).
INSTALLED = ("Install VostrelSrv...\n"
             "Key file Vostrel.keys limited to SYSTEM and Administrators.\n"
             "Key file Vostrelcmd.keys limited to SYSTEM and Administrators.\n"
             "Service was installed.\n"
             "Service START...."
             "ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)\n\nERROR:87\n")
# The configuration sets only the port: the installer says last that it names no sender.
OPEN_TO_ALL = ("Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are accepted from any "
               "address\n")
# Five levels of 56 characters below drive C: "C:\\" and each level with its separator make 288.
LONG_FOLDER_PARTS = ["Vostrel long folder %d " % level + "x" * 34 for level in range(1, 6)]
# Four levels that make a folder of 244 characters with its separators.
LONGEST_FOLDER_PARTS = ["Vostrel longest %d " % level + "y" * (width - 18)
                        for level, width in ((1, 60), (2, 60), (3, 60), (4, 57))]
# Armenian letters, which neither code page 1252 nor 932 can spell.
UNSPELLABLE_FOLDER = "Vostrel \u054e\u0578\u057d\u057f\u0580\u0565\u056c"
# The folder the tools are started from, with key files of its own.
WORKING_FOLDER = "Vostrel working folder"
# Wine gives programs code page 1252 under this locale; the host's own locale decides nothing.
LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def run_wine(wine, arguments, timeout=90, cwd=None):
    return wine.run(arguments, timeout=timeout, cwd=cwd, env=dict(os.environ, **LOCALE))


def reg_value(wine, key, name):
    """The data of one registry value as `reg query` shows it, or None."""
    completed = run_wine(wine, ["reg", "query", key, "/v", name])
    for line in completed.stdout.decode("utf-8", "replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[2]
    return None


def remove_leftovers(wine):
    """Stops and deletes the service and its event source if a test left them behind."""
    if wine.svcctl("query", SERVICE_NAME).get("error") != ERROR_SERVICE_DOES_NOT_EXIST:
        wine.remove_service()
        wait_until(lambda: wine.svcctl("query", SERVICE_NAME).get("error")
                   == ERROR_SERVICE_DOES_NOT_EXIST, 15, interval=0.5)
    run_wine(wine, ["reg", "delete", SOURCE_KEY, "/f"])


def file_state(path):
    """What a run could change of a file: its content and its mode (Wine widens the mode of a
    file whose rights it limits)."""
    with open(path, "rb") as opened:
        return opened.read(), stat.S_IMODE(os.stat(path).st_mode)


class FolderCase(unittest.TestCase):
    """A folder of programs under the prefix's drive C, and a working folder with key files of
    its own that no run may change."""

    folder_parts = None

    @classmethod
    def setUpClass(cls):
        if not cls.wine.session_log().exists():
            raise unittest.SkipTest("no Wine session; run under CTest (wine.prefix_setup fixture)")
        remove_leftovers(cls.wine)
        drive_c = cls.wine.drive_c()
        cls.top = os.path.join(drive_c, cls.folder_parts[0])
        cls.working = os.path.join(drive_c, WORKING_FOLDER)
        for folder in (cls.top, cls.working):
            shutil.rmtree(folder, ignore_errors=True)
        cls.folder = os.path.join(drive_c, *cls.folder_parts)
        cls.folder_windows = "C:\\" + "\\".join(cls.folder_parts) + "\\"
        os.makedirs(cls.folder)
        os.makedirs(cls.working)
        for name in PROGRAMS + KEY_FILES:
            shutil.copy(os.path.join(cls.options.bin_dir, name), cls.folder)
        for name in KEY_FILES:
            shutil.copy(os.path.join(cls.options.bin_dir, name), cls.working)
            os.chmod(os.path.join(cls.working, name), 0o600)
        cls.port = free_port()
        with open(os.path.join(cls.folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\n" % cls.port)
        with open(os.path.join(cls.folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\n")
        cls.working_keys = {name: file_state(os.path.join(cls.working, name))
                            for name in KEY_FILES}

    @classmethod
    def tearDownClass(cls):
        remove_leftovers(cls.wine)
        for folder in (getattr(cls, "top", None), getattr(cls, "working", None)):
            if folder:
                shutil.rmtree(folder, ignore_errors=True)

    def run_program(self, program, *arguments):
        """Runs one program of the folder from the working folder; returns (standard output
        with CR LF as LF, standard error likewise, exit status as Linux sees it)."""
        completed = run_wine(self.wine, [os.path.join(self.folder, program)] + list(arguments),
                             cwd=self.working)
        return (completed.stdout.replace(b"\r\n", b"\n").decode("ascii", "replace"),
                completed.stderr.replace(b"\r\n", b"\n").decode("ascii", "replace"),
                completed.returncode)

    def assert_working_keys_untouched(self):
        for name in KEY_FILES:
            self.assertEqual(file_state(os.path.join(self.working, name)),
                             self.working_keys[name], name)


class LongestFolderTest(FolderCase):
    """A folder of 244 characters, the longest from which the agent can run: its longest file,
    Vostrelcmd.keys, has a path of 259 characters."""
    folder_parts = LONGEST_FOLDER_PARTS

    def test_install_registers_the_full_path_and_the_agent_runs(self):
        self.assertEqual(len(self.folder_windows), 244)
        self.assertEqual(self.run_program("tools.exe", "install"), (INSTALLED, OPEN_TO_ALL, 0))
        agent = self.folder_windows + "Vostrel.exe"
        self.assertEqual(reg_value(self.wine, SERVICE_KEY, "ImagePath"),
                         '"%s" -t:10 -p:5769' % agent)
        self.assertEqual(reg_value(self.wine, SOURCE_KEY, "EventMessageFile"), agent)
        running = self.wine.svcctl("wait", SERVICE_NAME, SERVICE_RUNNING, 15000)
        self.assertEqual(running.get("ok"), 1)
        # The agent read its configuration from the folder (it listens on that port) and
        # starts its script there.
        reply = wait_until(lambda: self.try_command(), 15, interval=0.25)
        self.assertEqual(reply, b"OK\0")
        self.assert_working_keys_untouched()

        stdout, stderr, status = self.run_program("uninstall.exe", "remove")
        self.assertEqual(status, 0, stdout + stderr)
        self.assertTrue(wait_until(lambda: self.wine.svcctl("query", SERVICE_NAME).get("error")
                                   == ERROR_SERVICE_DOES_NOT_EXIST, 15, interval=0.5))

    def try_command(self):
        return simcard.try_shutdown("127.0.0.1", self.port, source="127.0.0.3")


class LongFolderTest(FolderCase):
    """A folder of 288 characters: Wine's service manager, like Windows's, cannot start a
    program by a path of 260 characters or more (StartService fails with 2, file not found)."""
    folder_parts = LONG_FOLDER_PARTS

    def test_install_refuses_and_changes_nothing(self):
        self.assertEqual(len(self.folder_windows), 288)
        own_keys = {name: file_state(os.path.join(self.folder, name)) for name in KEY_FILES}
        stdout, stderr, status = self.run_program("tools.exe", "install")
        self.assertEqual((stdout, status), ("", 1))
        self.assertEqual(stderr, "tools: the folder %s is 288 characters long; Windows starts "
                                 "the agent and opens its files only from a folder of at most "
                                 "244 characters (move it to a shorter path); nothing was "
                                 "installed\n" % self.folder_windows)
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME).get("error"),
                         ERROR_SERVICE_DOES_NOT_EXIST)
        self.assertIsNone(reg_value(self.wine, SOURCE_KEY, "EventMessageFile"))
        self.assert_working_keys_untouched()
        for name in KEY_FILES:
            self.assertEqual(file_state(os.path.join(self.folder, name)), own_keys[name], name)


class UnspellableFolderTest(FolderCase):
    folder_parts = [UNSPELLABLE_FOLDER]

    def test_install_refuses_and_changes_nothing(self):
        stdout, stderr, status = self.run_program("tools.exe", "install")
        self.assertEqual((stdout, status), ("", 1))
        self.assertRegex(stderr, r"^tools: cannot determine the folder that holds tools\.exe "
                                 r"\(.*\); nothing was installed\n$")
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME).get("error"),
                         ERROR_SERVICE_DOES_NOT_EXIST)
        self.assertIsNone(reg_value(self.wine, SOURCE_KEY, "EventMessageFile"))
        self.assert_working_keys_untouched()
        # The removers do not need the folder.
        stdout, stderr, status = self.run_program("uninstall.exe", "remove")
        self.assertEqual(status, 0)
        self.assertIn("ERR ID:1060", stdout)

    def test_check_and_sender_do_not_read_the_working_folder(self):
        stdout, _, status = self.run_program("Vostrel.exe", "-check")
        self.assertEqual(status, 1, stdout)
        self.assertIn("Program folder: (unknown)\n", stdout)
        self.assertIn("the agent would not start", stdout)
        # A card command needs the sender's key table; the working folder's is not taken.
        stdout, stderr, status = self.run_program("Vostrelcmd.exe", "-i", "127.0.0.1", "-c")
        self.assertEqual((stdout, status), ("", 255))
        self.assertIn("cannot be determined", stderr)


class TakenPortTest(FolderCase):
    folder_parts = ["Vostrel taken port"]

    def test_install_tells_that_the_service_stopped_at_once(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", self.port))
            holder.listen(1)
            stdout, stderr, status = self.run_program("tools.exe", "install")
        self.assertEqual((stdout, status), (INSTALLED, 0))
        self.assertEqual(stderr,
                         "VostrelSrv stopped at once (exit code 1066, service-specific code "
                         "0x10000003); see the System event log (source Vostrel) and run "
                         "\"Vostrel.exe -check\".\n" + OPEN_TO_ALL)
        query = self.wine.svcctl("query", SERVICE_NAME)
        self.assertEqual((query.get("state"), query.get("win32_exit"), query.get("specific_exit")),
                         (SERVICE_STOPPED, 1066, 0x10000003))
        self.assert_working_keys_untouched()


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
