#!/usr/bin/env python3
"""The Windows distribution folder as "cmake --install" lays it out from a Windows build tree.

    package_check.py --cmake CMAKE --build-dir BUILD --source-dir SOURCE [unittest options]

The folder must hold exactly the six programs, the two key tables, the samples of Vostrel.conf
and doshutdown.bat, and README.txt. Every text file in it has Windows line ends. The key tables
hold the shipped entries, and their comments point to nothing outside the folder. The sample
script must call the shutdown utility that lies beside it; the sample configuration shows the
sender list commented out.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

PROGRAMS = {"Vostrel.exe", "Vostrelcmd.exe", "tools.exe", "Skarvel.exe", "uninstall.exe",
            "shutdown.exe"}
SHIPPED = {"Vostrel.conf": "dist/windows", "doshutdown.bat": "dist/windows",
           "README.txt": "dist/windows"}
KEY_FILES = ("Vostrel.keys", "Vostrelcmd.keys")
ENTRY = re.compile(rb"^([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)$")


def entries(text):
    """The key entries of a key table, by the documented format, as (index, modulus, exponent)."""
    lines = [line.strip() for line in text.replace(b"\r\n", b"\n").split(b"\n")]
    return [tuple(int(n) for n in ENTRY.match(line).groups())
            for line in lines if line and not line.startswith(b"#")]


def has_windows_line_ends(text):
    return text.endswith(b"\r\n") and text.count(b"\n") == text.count(b"\r\n")


class PackageLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(dir=OPTIONS.build_dir)
        cls.folder = os.path.join(cls.scratch.name, "Vostrel")
        subprocess.run([OPTIONS.cmake, "--install", OPTIONS.build_dir, "--prefix", cls.folder],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as shipped:
            return shipped.read()

    def source(self, folder, name):
        with open(os.path.join(OPTIONS.source_dir, folder, name), "rb") as original:
            return original.read()

    def test_folder_holds_the_programs_and_the_shipped_files(self):
        self.assertEqual(set(os.listdir(self.folder)), PROGRAMS | set(SHIPPED) | set(KEY_FILES))
        for name, source in SHIPPED.items():
            with self.subTest(file=name):
                with open(os.path.join(OPTIONS.source_dir, source, name), "rb") as original:
                    self.assertEqual(self.read(name), original.read())
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertEqual(self.read(name)[:2], b"MZ")

    def test_every_text_file_has_windows_line_ends(self):
        for name in sorted(set(os.listdir(self.folder)) - PROGRAMS):
            with self.subTest(file=name):
                text = self.read(name)
                self.assertTrue(text.isascii())
                self.assertTrue(has_windows_line_ends(text))

    def test_key_tables_hold_the_shipped_entries_and_point_into_the_folder(self):
        for name in KEY_FILES:
            with self.subTest(file=name):
                shipped, original = self.read(name), self.source("dist", name)
                self.assertEqual(len(entries(shipped)), 5)
                self.assertEqual(entries(shipped), entries(original))
                # The same comments as the Linux package's, but for the pointer to the key
                # tool, which is not in the folder.
                comments = [line for line in shipped.split(b"\r\n") if line.startswith(b"#")]
                self.assertEqual(len(comments), len(re.findall(rb"(?m)^#", original)))
                self.assertNotIn(b"make_keys", shipped)
                for mentioned in re.findall(rb"see ([A-Za-z_.]+\.txt)", shipped):
                    self.assertIn(mentioned.decode(), os.listdir(self.folder))
                self.assertIn(b"README.txt", shipped)

    def test_readme_is_a_windows_quick_start(self):
        readme = self.read("README.txt").decode("ascii")
        for piece in ("msiexec /i Vostrel-<version>.msi /qn", "msiexec /x", "tools install",
                      "Vostrel.conf", "doshutdown.bat", "ALLOWED_SENDERS=", "Vostrel.exe -check",
                      "net stop VostrelSrv", "net pause VostrelSrv", "uninstall remove",
                      "System event log"):
            with self.subTest(piece=piece):
                self.assertIn(piece, readme.replace("\r\n    ", " "))
        self.assertTrue(all(len(line) <= 80 for line in readme.split("\r\n")))

    def test_key_tables_are_readable_by_their_owner_only(self):
        for name in ("Vostrel.keys", "Vostrelcmd.keys"):
            mode = os.stat(os.path.join(self.folder, name)).st_mode & 0o777
            self.assertEqual(mode, 0o600, name)

    def test_samples_have_windows_line_ends_and_the_script_calls_the_utility(self):
        for name in ("Vostrel.conf", "doshutdown.bat"):
            with self.subTest(file=name):
                lines = self.read(name).split(b"\n")
                self.assertEqual(lines[-1], b"", "ends with a line end")
                self.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]))
        commands = [line.strip() for line in self.read("doshutdown.bat").decode().splitlines()
                    if line.strip() and not line.lower().startswith(("rem", "@echo"))]
        self.assertEqual(commands, ['"%~dp0shutdown.exe" /S /C /T:30'])
        settings = [line for line in self.read("Vostrel.conf").decode().splitlines()
                    if line and not line.startswith("#")]
        # The sender list names nobody until the administrator names the cards: the agent
        # takes no command from anyone as shipped.
        self.assertEqual(settings, ["PORT=7006", "ALLOWED_SENDERS="])
        # How to name them is shown, with a list the agent reads, and why the list is empty.
        conf = self.read("Vostrel.conf").decode().splitlines()
        example = [i for i, line in enumerate(conf) if "ALLOWED_SENDERS=" in line
                   and line.startswith("#")]
        self.assertEqual(len(example), 1)
        self.assertRegex(conf[example[0]],
                         r"^# +ALLOWED_SENDERS=\d+(\.\d+){3}(,? +\d+(\.\d+){3})*$")
        self.assertIn("refuses every command", conf[example[0] + 1] + conf[example[0] + 2])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--cmake", "--build-dir", "--source-dir"):
        parser.add_argument(option, required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
