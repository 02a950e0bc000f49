#!/usr/bin/env python3
"""The tree's installer package under Wine's msiexec: installation, upgrade and removal.

The tests run in the order of their names, through one life of the package in the test prefix:

1. a silent installation of the tree's package without ALLOWED_SENDERS: the files under
   Program Files, the service VostrelSrv running with "-t:10 -p:5769", the event source with its
   two values, the firewall rule (from any address) and the recovery as Wine shows them; the
   agent starts with the shipped Vostrel.conf, on port 7006, so this step holds the lock that
   every test using that port takes. Its list names nobody, so a command from 127.0.0.5 is not
   answered OK, neither now nor after the Wine session has been booted again (a reboot: the
   service starts by itself). The administrator's two files are then replaced (a free port, a
   script that writes a marker file) and the service restarted;
2. a plain shutdown command answered "OK" by the installed agent, which runs the script;
3. removal, then an installation of an older version (built here from the same folder), which
   finds the edited files and keeps them; the configuration is edited again, and the tree's
   package replaces the older one with ALLOWED_SENDERS given, keeps the configuration as edited
   and limits the firewall rule to the given list;
4. the older package refused while the newer one is installed;
5. removal while the agent runs: no service, no event source, no programs, the firewall rule
   deleted; the administrator's files stay, as the README says;
6. on a clean machine, an installation with ALLOWED_SENDERS=127.0.0.2: the list in the new
   Vostrel.conf, the agent running at once, 127.0.0.2's command answered OK and 127.0.0.5's
   refused; then an ALLOWED_SENDERS that the agent could not read fails the installation.

Wine has no firewall and its netsh only traces its arguments ("fixme:netsh"), which the tests
read from msiexec's error stream. Wine's service manager takes the recovery actions without
keeping them and refuses the flag for stops with an exit code; its trace of the call is in the
session log.

Runs under CTest with the Wine session of the wine.prefix_setup fixture:

    msi_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import dist, options, simcard  # noqa: E402
from harness.wine_unit_run import WINE_DEBUG_CHANNELS  # noqa: E402
from harness.constants import (ERROR_SERVICE_DOES_NOT_EXIST, ID_CMD_OK, ID_START,  # noqa: E402
                               ID_WARNING_LINE, SERVICE_NAME, SERVICE_RUNNING, SERVICE_STOPPED)
from harness.test_support import exclusive, free_port, wait_until  # noqa: E402
from harness.wine import service_recovery  # noqa: E402

SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE_NAME
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
PROGRAMS = ("Vostrel.exe", "Vostrelcmd.exe", "tools.exe", "Skarvel.exe", "uninstall.exe",
            "shutdown.exe", "README.txt")
ADMINISTRATOR_FILES = ("Vostrel.conf", "doshutdown.bat", "Vostrel.keys", "Vostrelcmd.keys")
MARKER_FILE = "msi-shutdown-marker.txt"
# An older version than any the project will have.
OLDER_PROJECT_VERSION = "0.0.0.1"
CARD = "127.0.0.2"
STRANGER = "127.0.0.5"
REFUSED = "Command from %s refused: the address is not among ALLOWED_SENDERS= in Vostrel.conf"
# The shipped Vostrel.conf has its empty list on line 15.
NOBODY = ("Vostrel.conf line 15: no valid entry: shutdown commands from every address would be "
          "refused")
# Wine's netsh traces its arguments; the rule's name, program and protocol as the package asks.
NETSH = re.compile(r'fixme:netsh:wmain stub: L"[^"]*netsh\.exe" L"advfirewall" L"firewall" '
                   r'(L"(?:add|delete)" L"rule" .*)$', re.M)



def msi_properties(package):
    lines = subprocess.run(["msiinfo", "export", package, "Property"], check=True,
                           capture_output=True, text=True, timeout=60).stdout.splitlines()
    return dict(line.split("\t", 1) for line in lines[3:])


def msi_platform(package):
    info = subprocess.run(["msiinfo", "suminfo", package], check=True, capture_output=True,
                          text=True, timeout=60).stdout
    template = re.search(r"^Template: (\S+);", info, re.M).group(1)
    return {"Intel": "x86", "x64": "x64"}[template]


def windows_path(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def service_gone(wine):
    return wine.svcctl("query", SERVICE_NAME).get("error") == ERROR_SERVICE_DOES_NOT_EXIST


class PackageLifeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.log = cls.wine.session_log()
        if not cls.log.exists():
            raise unittest.SkipTest("no session log; run under CTest (wine.prefix_setup fixture)")
        tree = os.path.dirname(cls.options.bin_dir)
        cls.package = os.path.join(tree, "package", "Vostrel.msi")
        if not os.path.exists(cls.package):
            raise AssertionError("no installer package %s: is wixl installed?" % cls.package)
        cls.scratch = tempfile.TemporaryDirectory(dir=tree)
        cls.msi_log = os.path.join(cls.scratch.name, "msiexec.log")
        cls.product_code = msi_properties(cls.package)["ProductCode"]
        cls.older_package = None
        cls.older_code = None
        cls.remove_leftovers()

    @classmethod
    def tearDownClass(cls):
        cls.remove_leftovers()
        cls.scratch.cleanup()

    @classmethod
    def remove_leftovers(cls):
        """Removes whatever an earlier, interrupted run left: both products, the service, the
        event source and the folder."""
        for code in (cls.product_code, cls.older_code):
            if code and cls.wine.reg_query(UNINSTALL_KEY + code) is not None:
                cls.wine.run(["msiexec", "/x", code, "/qn"], timeout=120)
        cls.wine.remove_service()
        wait_until(lambda: service_gone(cls.wine), 15)
        cls.wine.run(["reg", "delete", SOURCE_KEY, "/f"])
        # The administrator's files outlive a removal, and a new installation would keep them.
        for program_files in ("Program Files", "Program Files (x86)"):
            shutil.rmtree(cls.wine.drive_c(program_files, "Vostrel"), ignore_errors=True)

    def msiexec(self, *arguments):
        """Runs msiexec silently with a verbose log; returns (Wine's exit status, seconds). The
        firewall changes that the package made are kept in self.netsh, as netsh's arguments."""
        started = time.monotonic()
        # netsh traces its arguments on its fixme channel. Wine's memory set-up errors stay on as
        # in every other program run, so that a loader that failed before msiexec ran is seen
        # and given its one retry.
        environment = dict(os.environ, WINEDEBUG=WINE_DEBUG_CHANNELS + ",fixme+netsh")
        completed = self.wine.run(["msiexec"] + list(arguments) +
                                  ["/qn", "/l*v", windows_path(self.msi_log)], timeout=300,
                                  env=environment)
        self.netsh = NETSH.findall(completed.stderr.decode("utf-8", "replace"))
        return completed.returncode, time.monotonic() - started

    def assert_msiexec(self, *arguments):
        status, seconds = self.msiexec(*arguments)
        if status != 0:
            self.fail("msiexec %s: status %d\n%s" % (" ".join(arguments), status,
                                                      self.msi_log_text()[-4000:]))
        return seconds

    def msi_log_text(self):
        with open(self.msi_log, "rb") as log:
            data = log.read()
        # Wine writes the verbose log in UTF-16 on some versions and in bytes on others.
        return data.decode("utf-16" if data[:2] == b"\xff\xfe" else "utf-8", "replace")

    def assert_firewall_rule(self, remote_addresses):
        """The installation deleted the agent's rule of an earlier one and then added it for the
        agent's program on TCP, from the addresses or (None) from any. An upgrade's removal of
        the older version deletes the rule first, too."""
        # Wine shows each argument in quotes, with its backslashes doubled.
        agent = (self.folder_windows + "\\Vostrel.exe").replace("\\", "\\\\")
        rule = 'L"name=Vostrel agent" L"dir=in"'
        expected = ['L"delete" L"rule" %s L"program=%s"' % (rule, agent),
                    'L"add" L"rule" %s L"action=allow" L"program=%s" L"protocol=TCP" '
                    'L"enable=yes" L"profile=any"' % (rule, agent)
                    + ('' if remote_addresses is None else ' L"remoteip=%s"' % remote_addresses)]
        self.assertEqual(self.netsh[-2:], expected, self.netsh)
        print("\nfirewall rule as netsh got it: %s" % self.netsh[-1])

    def assert_refused(self, port, source):
        """A command from the source is not answered OK: closed unread, with a warning event
        that says why (the first refusal of the source in its minute)."""
        since = self.log.size()
        try:
            reply = simcard.send_shutdown("127.0.0.1", port, secure=False, source=source)
        except ConnectionResetError:
            reply = b""
        self.assertEqual(reply, b"")
        self.log.wait_for(since, ID_WARNING_LINE, REFUSED % source)

    def installed(self, name):
        return os.path.join(self.folder, name)

    def read(self, name):
        with open(self.installed(name), "rb") as installed:
            return installed.read()

    def wait_until_removed(self):
        # After a removal the service stays STOP_PENDING for about 2 s under Wine.
        self.assertTrue(wait_until(lambda: service_gone(self.wine), 15),
                        self.wine.svcctl("query", SERVICE_NAME))

    def restart_service(self):
        since = self.log.size()
        self.wine.svcctl("control", SERVICE_NAME, 1)
        self.assertEqual(self.wine.svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 15000)["ok"], 1)
        self.assertEqual(self.wine.svcctl("start", SERVICE_NAME)["ok"], 1)
        self.assertEqual(self.wine.svcctl("wait", SERVICE_NAME, SERVICE_RUNNING, 15000)["ok"], 1)
        return since

    def configure(self, port):
        """The administrator's edits: the agent's port and a script that only writes a line."""
        with open(self.installed("Vostrel.conf"), "wb") as conf:
            conf.write(b"# edited by the administrator\r\nPORT=%d\r\n" % port)
        with open(self.installed("doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho shutdown>> " + MARKER_FILE.encode() + b"\r\n")

    def marker_lines(self):
        try:
            with open(self.installed(MARKER_FILE), "rb") as marker:
                return len(marker.read().splitlines())
        except FileNotFoundError:
            return 0

    def assert_answers(self, port, source=CARD):
        before = self.marker_lines()
        since = self.log.size()
        reply = simcard.send_shutdown("127.0.0.1", port, secure=False, source=source)
        self.assertEqual(reply, b"OK\0")
        self.log.wait_for(since, ID_CMD_OK, source)
        self.assertTrue(wait_until(lambda: self.marker_lines() == before + 1, 10),
                        "the shutdown script ran %d times" % (self.marker_lines() - before))

    def test_1_silent_installation_sets_up_what_tools_install_does(self):
        cls = type(self)
        with exclusive("card-command-port"):
            since = self.log.size()
            seconds = self.assert_msiexec("/i", windows_path(self.package))
            print("\ninstallation of %s (%d bytes): %.1f s"
                  % (os.path.basename(self.package), os.path.getsize(self.package), seconds))
            self.assertEqual(self.wine.svcctl("query", SERVICE_NAME)["state"], SERVICE_RUNNING)

            service = self.wine.reg_query(SERVICE_KEY)
            # Windows Installer quotes the program's path; Wine's leaves it bare, and its
            # service manager still finds the program behind the blank.
            match = re.match(r'^"?(C:\\[^"]*\\Vostrel\.exe)"? -t:10 -p:5769$',
                             service["ImagePath"][1])
            self.assertIsNotNone(match, service["ImagePath"])
            agent = match.group(1)
            self.assertRegex(agent, r"^C:\\Program Files( \(x86\))?\\Vostrel\\Vostrel\.exe$")
            self.assertEqual(service["Start"], ("REG_DWORD", "0x2"))
            self.assertEqual(service["Type"], ("REG_DWORD", "0x10"))
            self.assertEqual(service["ErrorControl"], ("REG_DWORD", "0x1"))
            self.assertEqual(service["ObjectName"], ("REG_SZ", "LocalSystem"))
            self.assertEqual(service["DisplayName"], ("REG_SZ", SERVICE_NAME))
            self.assertEqual(self.wine.reg_query(SOURCE_KEY),
                             {"EventMessageFile": ("REG_EXPAND_SZ", agent),
                              "TypesSupported": ("REG_DWORD", "0x7")})
            self.assertIsNotNone(self.wine.reg_query(UNINSTALL_KEY + self.product_code))

            cls.folder = self.wine.drive_c(*agent[3:].split("\\")[:-1])
            cls.folder_windows = agent[:-len("\\Vostrel.exe")]
            self.assertEqual(sorted(os.listdir(self.folder)),
                             sorted(PROGRAMS + ADMINISTRATOR_FILES))
            # The files as the distribution folder that the package was made from holds them
            # (the key tables there have Windows line ends, unlike the tree's shared copies).
            laid_out = os.path.join(os.path.dirname(self.options.bin_dir), "package", "Vostrel")
            for name in ("Vostrel.exe", "tools.exe", "Vostrel.keys", "Vostrel.conf",
                         "doshutdown.bat", "README.txt"):
                with open(os.path.join(laid_out, name), "rb") as shipped:
                    self.assertEqual(self.read(name), shipped.read(), name)
            # The agent started with the shipped configuration, which names no sender: it
            # says so in the event log, and refuses everyone.
            events = self.log.wait_for(since, ID_START, "7006", timeout=15)
            self.assertIn((ID_WARNING_LINE, NOBODY), [(e["id"], e["text"]) for e in events])
            self.assertIn(b"\r\nALLOWED_SENDERS=\r\n", self.read("Vostrel.conf"))
            self.assert_refused(7006, STRANGER)
            self.assert_firewall_rule(None)
            self.assert_recovery_set(since)

            # A reboot: the service starts by itself, and still refuses.
            since = self.log.size()
            self.wine.restart_session()
            self.assertEqual(self.wine.svcctl("wait", SERVICE_NAME, SERVICE_RUNNING,
                                              30000)["ok"], 1)
            self.log.wait_for(since, ID_START, "7006", timeout=30)
            self.assert_refused(7006, STRANGER)

            # Before the port is given back: the administrator's edits, and a restart.
            cls.port = free_port()
            self.configure(self.port)
            since = self.restart_service()
            self.log.wait_for(since, ID_START, str(self.port), timeout=15)

    def assert_recovery_set(self, since):
        """Restart after a minute twice, then nothing, counted again after a day, also for a
        stop with an exit code; Wine's service manager keeps none of it and shows the call's
        reset period in its trace."""
        recovery = service_recovery(self.wine, self.log, since)
        self.assertIsNotNone(recovery, "the recovery was not set")
        self.assertEqual(recovery["reset"], 86400)
        self.assertIn(recovery["actions"], (None, [(1, 60000), (1, 60000), (0, 0)]))
        self.assertIn(recovery["non_crash"], (None, 1))

    def test_2_installed_agent_answers_a_plain_shutdown_command(self):
        self.assert_answers(self.port)

    def test_3_upgrade_from_an_older_version_keeps_the_edited_files(self):
        cls = type(self)
        cls.older_package = dist.build_msi().build(
            os.path.join(os.path.dirname(self.options.bin_dir), "package", "Vostrel"),
            OLDER_PROJECT_VERSION, msi_platform(self.package),
            os.path.join(self.scratch.name, "Vostrel-older.msi"))
        older = msi_properties(self.older_package)
        cls.older_code = older["ProductCode"]
        newer = msi_properties(self.package)
        self.assertLess(tuple(map(int, older["ProductVersion"].split("."))),
                        tuple(map(int, newer["ProductVersion"].split("."))))
        self.assertNotEqual(self.older_code, self.product_code)

        self.assert_msiexec("/x", windows_path(self.package))
        self.wait_until_removed()
        # The older version finds the edited files and keeps them, so its agent starts on the
        # administrator's port: the shipped port 7006 is never needed here.
        edited = self.read("Vostrel.conf")
        since = self.log.size()
        self.assert_msiexec("/i", windows_path(self.older_package))
        self.assertEqual(self.read("Vostrel.conf"), edited)
        self.log.wait_for(since, ID_START, str(self.port), timeout=15)

        cls.port = free_port()
        self.configure(self.port)
        edited = self.read("Vostrel.conf")
        script = self.read("doshutdown.bat")
        # Wine's msiexec does not wait for a service to stop before deleting it, so it could
        # not install the service again while the old agent still ran; Windows Installer
        # waits. The older agent is stopped first here.
        self.wine.svcctl("control", SERVICE_NAME, 1)
        self.assertEqual(self.wine.svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 15000)["ok"], 1)
        since = self.log.size()
        # The list given to the upgrade limits the firewall rule, but the administrator's
        # Vostrel.conf is not written.
        self.assert_msiexec("/i", windows_path(self.package), "ALLOWED_SENDERS=127.0.0.9")

        self.assertEqual(self.read("Vostrel.conf"), edited)
        self.assert_firewall_rule("127.0.0.9")
        self.assertEqual(self.read("doshutdown.bat"), script)
        self.assertIsNone(self.wine.reg_query(UNINSTALL_KEY + self.older_code),
                          "older version remains")
        self.assertIsNotNone(self.wine.reg_query(UNINSTALL_KEY + self.product_code))
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME)["state"], SERVICE_RUNNING)
        self.log.wait_for(since, ID_START, str(self.port), timeout=15)
        self.assert_answers(self.port)

    def test_4_older_version_is_refused_over_a_newer_one(self):
        status, _ = self.msiexec("/i", windows_path(self.older_package))
        self.assertNotEqual(status, 0)
        self.assertIsNone(self.wine.reg_query(UNINSTALL_KEY + self.older_code))
        self.assertIsNotNone(self.wine.reg_query(UNINSTALL_KEY + self.product_code))
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME)["state"], SERVICE_RUNNING)

    def test_5_removal_stops_and_deletes_the_service_and_the_event_source(self):
        self.assertEqual(self.wine.svcctl("query", SERVICE_NAME)["state"], SERVICE_RUNNING)
        self.assert_msiexec("/x", windows_path(self.package))
        self.wait_until_removed()
        self.assertIsNone(self.wine.reg_query(SOURCE_KEY))
        self.assertIsNone(self.wine.reg_query(UNINSTALL_KEY + self.product_code))
        self.assertEqual(len(self.netsh), 1, self.netsh)
        self.assertTrue(self.netsh[0].startswith('L"delete" L"rule" L"name=Vostrel agent"'),
                        self.netsh)
        left = set(os.listdir(self.folder))
        # The administrator's files stay. Wine's msiexec removes the agent's program while the
        # agent still runs, which Wine refuses; Windows Installer waits for the stop first.
        self.assertLessEqual(set(ADMINISTRATOR_FILES) | {MARKER_FILE}, left)
        self.assertLessEqual(left - set(ADMINISTRATOR_FILES) - {MARKER_FILE}, {"Vostrel.exe"})


    def test_6_with_the_cards_addresses_the_agent_serves_them_at_once(self):
        # A clean machine: the administrator's files of the earlier tests are gone too.
        shutil.rmtree(self.folder, ignore_errors=True)
        with exclusive("card-command-port"):
            since = self.log.size()
            self.assert_msiexec("/i", windows_path(self.package), "ALLOWED_SENDERS=%s" % CARD)
            self.addCleanup(self.remove_leftovers)
            self.assertEqual(self.wine.svcctl("query", SERVICE_NAME)["state"], SERVICE_RUNNING)
            conf = self.read("Vostrel.conf")
            self.assertIn(b"\r\nALLOWED_SENDERS=%s\r\n" % CARD.encode(), conf)
            self.assertNotIn(b"\r\nALLOWED_SENDERS=\r\n", conf)
            self.assert_firewall_rule(CARD)
            events = self.log.wait_for(since, ID_START, "7006", timeout=15)
            self.assertNotIn(NOBODY, [e["text"] for e in events])
            # The script is read at each command: it only counts here.
            with open(self.installed("doshutdown.bat"), "wb") as script:
                script.write(b"@echo off\r\necho shutdown>> " + MARKER_FILE.encode() + b"\r\n")
            self.assert_answers(7006, CARD)
            self.assert_refused(7006, STRANGER)
            self.assertEqual(self.marker_lines(), 1)
            self.assert_msiexec("/x", windows_path(self.package))
            self.wait_until_removed()

    def test_7_a_list_that_the_agent_could_not_read_fails_the_installation(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        status, _ = self.msiexec("/i", windows_path(self.package),
                                 "ALLOWED_SENDERS=192.0.2.10 card2")
        self.assertNotEqual(status, 0)
        self.assertIsNone(self.wine.reg_query(UNINSTALL_KEY + self.product_code))
        self.assertTrue(service_gone(self.wine))


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
