#!/usr/bin/env python3
"""Builds the Windows Installer package of a distribution folder with wixl (Debian's msitools).

    build_msi.py --folder DIR [--lay-out-from BUILD [--cmake CMAKE]] --version 2.0.0.3
                 --platform x86|x64 --output Vostrel-2.0.0.3.msi

The folder is the distribution folder that "cmake --install" lays out from a Windows tree; with
--lay-out-from it is first emptied and laid out from that build tree. x86 is the shipped package;
x64 is the twin of the win64 tree, built only for the tests.

Windows Installer compares only the first three fields of a product version, so the project's
four-field version A.B.C.D becomes the package's A.B.(C*1000+D): 2.0.0.3 is 2.0.3, and every
later project version, its last field included, is a later package version. The product code is
derived from the upgrade code, the platform and that version, so a rebuild of one version is
the same product and a new version is a new one, which the MajorUpgrade rows then replace.

wixl takes several WiX attributes without acting on them (most with the warning "has no
property named"). Their effect is set here in the built tables with msibuild instead:
- the administrator's four files (Vostrel.conf, doshutdown.bat, both key files) are permanent
  and never overwritten: an upgrade, a repair and a reinstallation keep them as edited, and a
  removal leaves them;
- the event source's message file is an expandable string ("#%" in the Registry table; wixl
  writes Type="expandable" as a plain string) and its key has no trailing backslash;
- RemoveExistingProducts runs right after InstallValidate (wixl puts it after InstallFinalize):
  the old version, its service and its programs are removed first, and the new one is then
  installed as on a clean machine, without relying on file-replacement rules for the programs;
- the rollback action of the firewall rule runs in the script as a rollback (wixl takes
  Execute="rollback" without acting on it);
- ALLOWED_SENDERS is a secure public property, so that it reaches the installation's elevated
  process also when msiexec was started without elevation.
Any other warning of wixl fails the build, so that no attribute of the .wxs is dropped unseen.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

WXS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Vostrel.wxs")
UPGRADE_CODE = uuid.UUID("B6BE4D39-103B-4713-8FFF-F9DEFDFC407B")
# Components whose files the administrator edits or replaces.
ADMINISTRATOR_COMPONENTS = ("Configuration", "ShutdownScript", "AgentKeys", "SenderKeys")
COMPONENT_64BIT = 0x100
COMPONENT_PERMANENT = 0x10
COMPONENT_NEVER_OVERWRITE = 0x80
EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel"
# InstallValidate is 1400 and InstallInitialize 1500 in the standard sequence.
REMOVE_EXISTING_PRODUCTS_SEQUENCE = 1401
PLATFORMS = ("x86", "x64")
# Custom actions that undo a step when a later one fails. wixl writes Execute="rollback" as an
# action that runs at once, in the installation's first phase, before any file is in place;
# its type is set here: an executable of the installed files (18), in the script (0x400) as a
# rollback (0x100), as LocalSystem (0x800), its status ignored (0x40).
ROLLBACK_ACTIONS = ("AddFirewallRuleRollback",)
ROLLBACK_ACTION_TYPE = 18 | 0x40 | 0x100 | 0x400 | 0x800
# wixl's own secure properties, and the one that the administrator gives on msiexec's command
# line.
SECURE_PROPERTIES = ("WIX_DOWNGRADE_DETECTED", "WIX_UPGRADE_DETECTED", "ALLOWED_SENDERS")


def package_version(project_version):
    """The three-field product version of a four-field project version."""
    fields = [int(field) for field in project_version.split(".")]
    if len(fields) != 4 or min(fields) < 0:
        raise ValueError("project version %r is not A.B.C.D" % project_version)
    major, minor, patch, tweak = fields
    build = patch * 1000 + tweak
    if major > 255 or minor > 255 or tweak > 999 or build > 65535:
        raise ValueError("project version %r does not fit a package version" % project_version)
    return "%d.%d.%d" % (major, minor, build)


def product_code(platform, version):
    return str(uuid.uuid5(UPGRADE_CODE, "Vostrel %s %s" % (platform, version))).upper()


def build(folder, project_version, platform, output, wixl="wixl", msibuild="msibuild"):
    if platform not in PLATFORMS:
        raise ValueError("platform must be one of %s" % (PLATFORMS,))
    version = package_version(project_version)
    output = os.path.abspath(output)
    folder = os.path.abspath(folder)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(output)) as scratch:
        built = os.path.join(scratch, "package.msi")
        defines = {"Platform": platform,
                   "ProductVersion": version, "ProjectVersion": project_version,
                   "ProductCode": product_code(platform, version)}
        command = [wixl, "-a", platform, "-o", built]
        for name, value in defines.items():
            command += ["-D", "%s=%s" % (name, value)]
        # wixl looks up the files by their names relative to its working folder only.
        completed = subprocess.run(command + [WXS], capture_output=True, text=True,
                                   cwd=folder)
        if completed.returncode != 0 or "WARNING" in completed.stderr:
            raise RuntimeError("wixl failed (status %d):\n%s"
                               % (completed.returncode, completed.stderr))

        attributes = COMPONENT_PERMANENT | COMPONENT_NEVER_OVERWRITE
        if platform == "x64":
            attributes |= COMPONENT_64BIT
        kept = " OR ".join("`Component` = '%s'" % name for name in ADMINISTRATOR_COMPONENTS)
        queries = [
            "UPDATE `Component` SET `Attributes` = %d WHERE %s" % (attributes, kept),
            "UPDATE `Registry` SET `Value` = '#%[#Vostrel.exe]' "
            "WHERE `Name` = 'EventMessageFile'",
            "UPDATE `Registry` SET `Key` = '%s' WHERE `Component_` = 'Agent'" % EVENT_SOURCE_KEY,
            "UPDATE `InstallExecuteSequence` SET `Sequence` = %d "
            "WHERE `Action` = 'RemoveExistingProducts'" % REMOVE_EXISTING_PRODUCTS_SEQUENCE,
            # A public property reaches the installation's own (elevated) process only when it
            # is among the secure ones, whoever starts msiexec.
            "UPDATE `Property` SET `Value` = '%s' WHERE `Property` = 'SecureCustomProperties'"
            % ";".join(SECURE_PROPERTIES),
        ]
        queries += ["UPDATE `CustomAction` SET `Type` = %d WHERE `Action` = '%s'"
                    % (ROLLBACK_ACTION_TYPE, action) for action in ROLLBACK_ACTIONS]
        for query in queries:
            subprocess.run([msibuild, built, "-q", query], check=True)
        # Replaced in one step, so that a build that fails leaves no half-made package.
        os.replace(built, output)
    return output


def lay_out(folder, build_dir, cmake="cmake"):
    """Lays out the distribution folder from a build tree, as scripts/package.sh does."""
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([cmake, "--install", build_dir, "--prefix", folder], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--lay-out-from", metavar="BUILD",
                        help="lay the folder out from this build tree first")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--version", required=True, help="the project's version, A.B.C.D")
    parser.add_argument("--platform", required=True, choices=PLATFORMS)
    parser.add_argument("--output", required=True)
    parser.add_argument("--wixl", default=shutil.which("wixl") or "wixl")
    parser.add_argument("--msibuild", default=shutil.which("msibuild") or "msibuild")
    options = parser.parse_args()
    try:
        if options.lay_out_from:
            lay_out(options.folder, options.lay_out_from, options.cmake)
        build(options.folder, options.version, options.platform, options.output,
              options.wixl, options.msibuild)
    except (RuntimeError, ValueError, subprocess.CalledProcessError) as error:
        print("build_msi.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
