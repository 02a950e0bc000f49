#!/usr/bin/env python3
"""Static checks of a Windows tree's installer package, read with msitools without running it.

    msi_check.py --msi PACKAGE --platform x86|x64 --version A.B.C.D --cmake CMAKE
                 --build-dir BUILD [unittest options]

The package must install what "tools install" sets up: the distribution folder under Program
Files (compared file by file with the folder that "cmake --install" lays out from the same tree),
the service VostrelSrv for automatic start as LocalSystem with "-t:10 -p:5769", started at the
end of an installation and stopped and deleted at removal, the event source with its two values
and types, and the custom actions that run the installed tools as LocalSystem: "tools keys"
between the files and the service start, the sender list into a new Vostrel.conf, the firewall
rule (with its rollback and its removal) and the service's recovery. The administrator's files
survive upgrades and removal; an older version is removed before the new one is installed.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest
import uuid

UPGRADE_CODE = "{B6BE4D39-103B-4713-8FFF-F9DEFDFC407B}"
PROGRAMS = ("Vostrel.exe", "Vostrelcmd.exe", "tools.exe", "Skarvel.exe", "uninstall.exe",
            "shutdown.exe")
ADMINISTRATOR_FILES = ("Vostrel.conf", "doshutdown.bat", "Vostrel.keys", "Vostrelcmd.keys")
SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel"
HKLM = 2

# Component attributes, ServiceControl events and custom action types of Windows Installer.
COMPONENT_PERMANENT = 0x10
COMPONENT_NEVER_OVERWRITE = 0x80
COMPONENT_64BIT = 0x100
START_ON_INSTALL, STOP_ON_INSTALL, DELETE_ON_INSTALL = 0x1, 0x2, 0x8
START_ON_UNINSTALL, STOP_ON_UNINSTALL, DELETE_ON_UNINSTALL = 0x10, 0x20, 0x80
ACTION_EXE_FROM_INSTALLED_FILE = 18
ACTION_CONTINUE = 0x40
ACTION_ROLLBACK = 0x100
ACTION_DEFERRED = 0x400
ACTION_NO_IMPERSONATE = 0x800
UPGRADE_ONLY_DETECT = 0x2
SERVICE_OWN_PROCESS = 0x10
SERVICE_AUTO_START = 2
SERVICE_ERROR_NORMAL = 1
# Summary information word count: compressed files; per-user packages set "no elevation".
WORD_COUNT_COMPRESSED = 0x2
WORD_COUNT_NO_ELEVATION = 0x8


def msiinfo(*arguments):
    return subprocess.run(["msiinfo"] + list(arguments), check=True, capture_output=True,
                          text=True, timeout=60).stdout


def table(name):
    """A table's rows as dicts by column name, read from "msiinfo export" (header, types, key
    line, then one tab-separated row per line)."""
    lines = msiinfo("export", OPTIONS.msi, name).splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def summary():
    fields = {}
    for line in msiinfo("suminfo", OPTIONS.msi).splitlines():
        name, _, value = line.partition(": ")
        fields[name] = value
    return fields


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = {row["FileName"]: row for row in table("File")}
        cls.components = {row["Component"]: row for row in table("Component")}
        cls.sequence = {row["Action"]: row for row in table("InstallExecuteSequence")}

    def component_of(self, file_name):
        return self.files[file_name]["Component_"]

    def test_product_properties_and_summary(self):
        properties = {row["Property"]: row["Value"] for row in table("Property")}
        major, minor, patch, tweak = (int(field) for field in OPTIONS.version.split("."))
        # Windows Installer compares only three fields; the last two of the project's
        # version share the third, so that each project version is a later package version.
        self.assertEqual(properties["ProductVersion"],
                         "%d.%d.%d" % (major, minor, patch * 1000 + tweak))
        self.assertEqual(properties["ProductName"], "Vostrel")
        self.assertEqual(properties["Manufacturer"], "Vostrel")
        self.assertEqual(properties["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(properties["ALLUSERS"], "1")
        self.assertEqual(uuid.UUID(properties["ProductCode"]).version, 5)
        self.assertNotEqual(properties["ProductCode"].upper(), UPGRADE_CODE)

        info = summary()
        self.assertEqual(info["Template"], {"x86": "Intel;1033", "x64": "x64;1033"}[OPTIONS.platform])
        word_count = int(info["Source"].split()[0])
        self.assertTrue(word_count & WORD_COUNT_COMPRESSED)
        self.assertFalse(word_count & WORD_COUNT_NO_ELEVATION, "per-machine, elevated")

    def test_files_are_exactly_the_distribution_folder(self):
        with tempfile.TemporaryDirectory(dir=OPTIONS.build_dir) as scratch:
            folder = os.path.join(scratch, "Vostrel")
            subprocess.run([OPTIONS.cmake, "--install", OPTIONS.build_dir, "--prefix", folder],
                           check=True, stdout=subprocess.DEVNULL, timeout=120)
            shipped = sorted(os.listdir(folder))
            self.assertEqual(sorted(self.files), shipped)
            for name in PROGRAMS + ADMINISTRATOR_FILES + ("README.txt",):
                self.assertIn(name, shipped)
            # The files the package carries, byte for byte, as msiextract unpacks them.
            extracted = os.path.join(scratch, "extracted")
            subprocess.run(["msiextract", "-C", extracted, OPTIONS.msi], check=True,
                           stdout=subprocess.DEVNULL, timeout=120)
            unpacked = {}
            for directory, _, names in os.walk(extracted):
                for name in names:
                    unpacked[name] = os.path.join(directory, name)
            self.assertEqual(sorted(unpacked), shipped)
            for name in shipped:
                with self.subTest(file=name):
                    with open(os.path.join(folder, name), "rb") as original, \
                            open(unpacked[name], "rb") as packed:
                        self.assertEqual(packed.read(), original.read())
                    self.assertEqual(int(self.files[name]["FileSize"]),
                                     os.path.getsize(unpacked[name]))
            # Every file lies in the product's own folder under Program Files.
            install_dirs = {row["Directory_"] for row in self.components.values()}
            self.assertEqual(install_dirs, {"INSTALLDIR"})
            directories = {row["Directory"]: row for row in table("Directory")}
            self.assertEqual(directories["INSTALLDIR"]["DefaultDir"], "Vostrel")
            self.assertEqual(directories["INSTALLDIR"]["Directory_Parent"],
                             {"x86": "ProgramFilesFolder", "x64": "ProgramFiles64Folder"}
                             [OPTIONS.platform])

    def test_administrator_files_are_kept_and_programs_replaced(self):
        wide = COMPONENT_64BIT if OPTIONS.platform == "x64" else 0
        for name, row in self.files.items():
            with self.subTest(file=name):
                component = self.components[row["Component_"]]
                # One file per component, as its key path, so each is judged by itself.
                self.assertEqual(component["KeyPath"], row["File"])
                attributes = int(component["Attributes"])
                self.assertEqual(attributes & COMPONENT_64BIT, wide)
                kept = COMPONENT_PERMANENT | COMPONENT_NEVER_OVERWRITE
                self.assertEqual(attributes & kept, kept if name in ADMINISTRATOR_FILES else 0)
        self.assertEqual(len(self.components), len(self.files))

    def test_service_is_installed_like_tools_install_does(self):
        (service,) = table("ServiceInstall")
        self.assertEqual(service["Name"], "VostrelSrv")
        self.assertEqual(service["DisplayName"], "VostrelSrv")
        self.assertEqual(int(service["ServiceType"]), SERVICE_OWN_PROCESS)
        self.assertEqual(int(service["StartType"]), SERVICE_AUTO_START)
        self.assertEqual(int(service["ErrorControl"]), SERVICE_ERROR_NORMAL)
        # No account and no password: LocalSystem.
        self.assertEqual(service["StartName"], "")
        self.assertEqual(service["Password"], "")
        self.assertEqual(service["Arguments"], "-t:10 -p:5769")
        self.assertEqual(service["Component_"], self.component_of("Vostrel.exe"))

        (control,) = table("ServiceControl")
        self.assertEqual(control["Name"], "VostrelSrv")
        self.assertEqual(control["Component_"], self.component_of("Vostrel.exe"))
        event = int(control["Event"])
        for flag in (START_ON_INSTALL, STOP_ON_UNINSTALL, DELETE_ON_UNINSTALL, STOP_ON_INSTALL):
            self.assertTrue(event & flag, "event 0x%x lacks 0x%x" % (event, flag))
        for flag in (START_ON_UNINSTALL, DELETE_ON_INSTALL):
            self.assertFalse(event & flag, "event 0x%x has 0x%x" % (event, flag))
        self.assertEqual(control["Wait"], "1")

    def test_event_source_values_and_their_types(self):
        rows = {row["Name"]: row for row in table("Registry")}
        self.assertEqual(set(rows), {"EventMessageFile", "TypesSupported"})
        for row in rows.values():
            self.assertEqual(int(row["Root"]), HKLM)
            self.assertEqual(row["Key"], SOURCE_KEY)
            self.assertEqual(row["Component_"], self.component_of("Vostrel.exe"))
        # "#%" makes an expandable string; "[#File]" is the installed file's full path.
        self.assertEqual(rows["EventMessageFile"]["Value"],
                         "#%[#" + self.files["Vostrel.exe"]["File"] + "]")
        self.assertEqual(rows["TypesSupported"]["Value"], "#7")

    def test_the_installed_tools_do_their_steps_as_local_system(self):
        """Each step that the package leaves to the installed tools.exe: its command line, when
        it runs (between what it needs and what needs it), whether its failure fails the
        installation, and the condition it runs under."""
        actions = {row["Action"]: row for row in table("CustomAction")}
        position = {action: int(row["Sequence"]) for action, row in self.sequence.items()}
        installing = 'NOT REMOVE~="ALL"'
        steps = {
            # action: (command, when, after, before, failure fails the installation, condition)
            "LimitKeyFiles": ("keys", ACTION_DEFERRED, "InstallFiles", "StartServices", True,
                              installing),
            # Only into the Vostrel.conf that this installation lays out (action state 3,
            # local), never into the administrator's.
            "WriteSenderList": ('senders "[ALLOWED_SENDERS]"', ACTION_DEFERRED, "InstallFiles",
                                "StartServices", True,
                                'ALLOWED_SENDERS AND $Configuration=3 AND ' + installing),
            # A rule that cannot be added fails the installation. The rollback action comes
            # before the step whose effect it undoes, so that a later failure undoes it.
            "AddFirewallRuleRollback": ("firewall delete", ACTION_DEFERRED | ACTION_ROLLBACK,
                                        "InstallFiles",
                                        "AddFirewallRule", False, installing),
            "AddFirewallRule": ('firewall add "[ALLOWED_SENDERS]"', ACTION_DEFERRED,
                                "WriteSenderList", "StartServices", True, installing),
            # Recovery once the service exists and before it starts; a service manager that
            # refuses it leaves the installation as it is.
            "SetRecoveryActions": ("recovery", ACTION_DEFERRED, "InstallServices",
                                   "StartServices", False, installing),
            # At removal, while tools.exe is still there.
            "RemoveFirewallRule": ("firewall delete", ACTION_DEFERRED, "DeleteServices",
                                   "RemoveFiles", False, 'REMOVE~="ALL"'),
        }
        self.assertEqual(set(actions), set(steps))
        for name, (command, when, after, before, checked, condition) in steps.items():
            with self.subTest(action=name):
                action = actions[name]
                action_type = int(action["Type"])
                self.assertEqual(action_type & 0x3F, ACTION_EXE_FROM_INSTALLED_FILE)
                self.assertEqual(action_type & (ACTION_DEFERRED | ACTION_ROLLBACK), when)
                # As LocalSystem, without the installing user's rights or limits.
                self.assertTrue(action_type & ACTION_NO_IMPERSONATE)
                self.assertEqual(not action_type & ACTION_CONTINUE, checked)
                self.assertEqual(action["Source"], self.files["tools.exe"]["File"])
                self.assertEqual(action["Target"], command)
                self.assertLess(position[after], position[name])
                self.assertLess(position[name], position[before])
                self.assertEqual(re.sub(r"\s+", " ", self.sequence[name]["Condition"]).strip(),
                                 condition)

    def test_the_cards_addresses_are_a_secure_public_property(self):
        properties = {row["Property"]: row["Value"] for row in table("Property")}
        self.assertIn("ALLOWED_SENDERS", properties["SecureCustomProperties"].split(";"))
        # Not set unless the administrator gives it.
        self.assertNotIn("ALLOWED_SENDERS", properties)

    def test_the_shipped_configuration_names_no_sender(self):
        # Installed without the cards' addresses, the agent takes commands from nobody.
        with tempfile.TemporaryDirectory(dir=OPTIONS.build_dir) as scratch:
            subprocess.run(["msiextract", "-C", scratch, OPTIONS.msi], check=True,
                           stdout=subprocess.DEVNULL, timeout=120)
            for directory, _, names in os.walk(scratch):
                if "Vostrel.conf" in names:
                    with open(os.path.join(directory, "Vostrel.conf"), "rb") as conf:
                        lines = conf.read().split(b"\r\n")
                    break
            else:
                self.fail("no Vostrel.conf in the package")
        keys = [line for line in lines if line.startswith(b"ALLOWED_SENDERS=")]
        self.assertEqual(keys, [b"ALLOWED_SENDERS="])

    def test_older_versions_are_removed_first_and_newer_ones_refused(self):
        position = {action: int(row["Sequence"]) for action, row in self.sequence.items()}
        self.assertLess(position["FindRelatedProducts"], position["InstallValidate"])
        self.assertLess(position["InstallValidate"], position["RemoveExistingProducts"])
        self.assertLess(position["RemoveExistingProducts"], position["InstallInitialize"])
        for action in ("InstallServices", "WriteRegistryValues"):
            self.assertLess(position["InstallFiles"], position[action])
            self.assertLess(position[action], position["StartServices"])

        version = {row["Property"]: row["Value"] for row in table("Property")}["ProductVersion"]
        rows = table("Upgrade")
        older = [row for row in rows if row["VersionMax"] == version]
        newer = [row for row in rows if row["VersionMin"] == version]
        self.assertEqual(len(older), 1)
        self.assertEqual(len(newer), 1)
        self.assertEqual({row["UpgradeCode"] for row in rows}, {UPGRADE_CODE})
        self.assertFalse(int(older[0]["Attributes"]) & UPGRADE_ONLY_DETECT)
        self.assertTrue(int(newer[0]["Attributes"]) & UPGRADE_ONLY_DETECT)
        launch = {row["Condition"]: row["Description"] for row in table("LaunchCondition")}
        self.assertIn("NOT " + newer[0]["ActionProperty"], launch)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--msi", "--version", "--cmake", "--build-dir"):
        parser.add_argument(option, required=True)
    parser.add_argument("--platform", required=True, choices=("x86", "x64"))
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
