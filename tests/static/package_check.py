#!/usr/bin/env python3
"""The Windows distribution folder as "cmake --install" lays it out from a Windows build tree.

    package_check.py --cmake CMAKE --build-dir BUILD --source-dir SOURCE [unittest options]

The folder must hold exactly the six programs, the two key tables as shipped, README.txt and the
samples of Vostrel.conf and doshutdown.bat with Windows line ends; the sample script must call the
shutdown utility that lies beside it.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAMS = {"Vostrel.exe", "Vostrelcmd.exe", "tools.exe", "Skarvel.exe", "uninstall.exe",
            "shutdown.exe"}
SHIPPED = {"Vostrel.keys": "dist", "Vostrelcmd.keys": "dist",
           "Vostrel.conf": "dist/windows", "doshutdown.bat": "dist/windows",
           "README.txt": "dist/windows"}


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

    def test_folder_holds_the_programs_and_the_shipped_files(self):
        self.assertEqual(set(os.listdir(self.folder)), PROGRAMS | set(SHIPPED))
        for name, source in SHIPPED.items():
            with self.subTest(file=name):
                with open(os.path.join(OPTIONS.source_dir, source, name), "rb") as original:
                    self.assertEqual(self.read(name), original.read())
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertEqual(self.read(name)[:2], b"MZ")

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
        self.assertEqual(settings, ["PORT=7006"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--cmake", "--build-dir", "--source-dir"):
        parser.add_argument(option, required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
