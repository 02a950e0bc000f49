#!/usr/bin/env python3
"""Authenticode signing of the programs and the installer package by scripts/sign.sh, the step
that scripts/package.sh runs.

    signing_test.py --sign-script scripts/sign.sh --program tools.exe --msi Vostrel.msi

A throwaway certificate authority and a code-signing certificate under it are made with
openssl in a temporary folder; the key is protected by a passphrase. Copies of a program and of
the package are signed and "osslsigncode verify" accepts them with that authority as its only
trust anchor, and refuses them with another one. The passphrase, given as a file or in the
environment, never appears on a command line or in the output. Without a certificate the
script signs nothing and says so in one line. Nothing here needs the network: no time-stamping
server is asked, and a given one is passed on to osslsigncode (seen through a wrapper).
"""

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

PASSPHRASE = "throwaway passphrase 7Qx"
ENVIRONMENT_NAMES = ("VOSTREL_SIGN_CERT", "VOSTREL_SIGN_KEY", "VOSTREL_SIGN_PASS_FILE",
                     "VOSTREL_SIGN_PASSWORD", "VOSTREL_SIGN_TIMESTAMP")

# Records every osslsigncode command line, then runs the real program.
WRAPPER = """#!/bin/sh
printf '%%s\\n' "$*" >> "%(log)s"
exec "%(real)s" "$@"
"""


def openssl(*arguments, cwd):
    subprocess.run(["openssl"] + list(arguments), check=True, cwd=cwd, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(folder, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + "-ca.key",
            "-out", name + "-ca.pem", "-days", "2", "-subj", "/CN=%s test authority" % name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return os.path.join(folder, name + "-ca.pem")


class SigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        folder = cls.folder = cls.scratch.name
        cls.authority = make_authority(folder, "trusted")
        cls.other_authority = make_authority(folder, "other")
        with open(os.path.join(folder, "signing.ext"), "w") as extensions:
            extensions.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                             "extendedKeyUsage=codeSigning\n")
        cls.pass_file = os.path.join(folder, "passphrase")
        with open(cls.pass_file, "w") as secret:
            secret.write(PASSPHRASE)
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-aes-256-cbc", "-pass", "file:" + cls.pass_file, "-out", "signing.key",
                cwd=folder)
        openssl("req", "-new", "-key", "signing.key", "-passin", "file:" + cls.pass_file,
                "-subj", "/CN=Vostrel test signer", "-out", "signing.csr", cwd=folder)
        openssl("x509", "-req", "-in", "signing.csr", "-CA", "trusted-ca.pem",
                "-CAkey", "trusted-ca.key", "-CAcreateserial", "-days", "2",
                "-extfile", "signing.ext", "-out", "signing.pem", cwd=folder)
        cls.cert = os.path.join(folder, "signing.pem")
        cls.key = os.path.join(folder, "signing.key")

        cls.bin = os.path.join(folder, "bin")
        os.makedirs(cls.bin)
        cls.calls = os.path.join(folder, "osslsigncode-calls.txt")
        wrapper = os.path.join(cls.bin, "osslsigncode")
        with open(wrapper, "w") as script:
            script.write(WRAPPER % {"log": cls.calls, "real": shutil.which("osslsigncode")})
        os.chmod(wrapper, stat.S_IRWXU)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.folder)
        self.files = []
        for original in (OPTIONS.program, OPTIONS.msi):
            copy = os.path.join(self.work, os.path.basename(original))
            shutil.copy(original, copy)
            self.files.append(copy)
        if os.path.exists(self.calls):
            os.remove(self.calls)

    def sign(self, arguments=(), environment=None):
        env = {name: value for name, value in os.environ.items()
               if name not in ENVIRONMENT_NAMES}
        env["PATH"] = self.bin + os.pathsep + env.get("PATH", "")
        env.update(environment or {})
        return subprocess.run([OPTIONS.sign_script] + list(arguments) + self.files,
                              capture_output=True, text=True, env=env, timeout=300)

    def verify(self, path, authority):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", authority, "-in", path],
                              capture_output=True, text=True, timeout=120)

    def command_lines(self):
        with open(self.calls) as calls:
            return calls.read()

    def assert_signed_and_verified(self, completed):
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout.splitlines(),
                         ["Signed: " + path for path in self.files])
        for path in self.files:
            with self.subTest(file=os.path.basename(path)):
                accepted = self.verify(path, self.authority)
                self.assertEqual(accepted.returncode, 0, accepted.stdout + accepted.stderr)
                self.assertIn("Signature verification: ok", accepted.stdout)
                refused = self.verify(path, self.other_authority)
                self.assertNotEqual(refused.returncode, 0, refused.stdout)
        # The signed package is still a package that msitools reads.
        tables = subprocess.run(["msiinfo", "export", self.files[1], "Property"],
                                capture_output=True, text=True, timeout=60)
        self.assertIn("ProductName\tVostrel", tables.stdout)
        for text in (completed.stdout, completed.stderr, self.command_lines()):
            self.assertNotIn(PASSPHRASE, text)

    def test_signs_with_the_passphrase_in_a_file_given_as_options(self):
        completed = self.sign(["--cert", self.cert, "--key", self.key,
                               "--pass-file", self.pass_file])
        self.assert_signed_and_verified(completed)
        self.assertIn("-readpass " + self.pass_file, self.command_lines())
        self.assertNotIn("-ts", self.command_lines().split())

    def test_signs_with_the_passphrase_in_the_environment(self):
        completed = self.sign(environment={"VOSTREL_SIGN_CERT": self.cert,
                                           "VOSTREL_SIGN_KEY": self.key,
                                           "VOSTREL_SIGN_PASSWORD": PASSPHRASE})
        self.assert_signed_and_verified(completed)
        self.assertIn("-readpass", self.command_lines().split())

    def test_a_wrong_passphrase_fails_and_leaves_the_files_unsigned(self):
        wrong = os.path.join(self.work, "wrong")
        with open(wrong, "w") as secret:
            secret.write("not the passphrase")
        completed = self.sign(["--cert", self.cert, "--key", self.key, "--pass-file", wrong])
        self.assertNotEqual(completed.returncode, 0)
        for path, original in zip(self.files, (OPTIONS.program, OPTIONS.msi)):
            with open(path, "rb") as after, open(original, "rb") as before:
                self.assertEqual(after.read(), before.read())

    def test_a_time_stamping_server_is_used_only_when_given(self):
        # Nothing listens there: signing fails, after osslsigncode was told the server.
        server = "http://127.0.0.1:9/"
        completed = self.sign(["--cert", self.cert, "--key", self.key,
                               "--pass-file", self.pass_file, "--timestamp", server])
        self.assertIn("-ts " + server, self.command_lines())
        self.assertNotEqual(completed.returncode, 0)

    def test_without_a_certificate_nothing_is_signed_and_one_line_says_so(self):
        completed = self.sign(environment={"VOSTREL_SIGN_KEY": self.key,
                                           "VOSTREL_SIGN_PASSWORD": PASSPHRASE})
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout,
                         "Not signed: no code-signing certificate given "
                         "(--cert or VOSTREL_SIGN_CERT).\n")
        self.assertEqual(completed.stderr, "")
        self.assertFalse(os.path.exists(self.calls), "osslsigncode was run")
        for path, original in zip(self.files, (OPTIONS.program, OPTIONS.msi)):
            with open(path, "rb") as after, open(original, "rb") as before:
                self.assertEqual(after.read(), before.read())
            self.assertNotEqual(self.verify(path, self.authority).returncode, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--sign-script", "--program", "--msi"):
        parser.add_argument(option, required=True)
    OPTIONS, rest = parser.parse_known_args()
    missing = [tool for tool in ("openssl", "osslsigncode", "msiinfo") if not shutil.which(tool)]
    if missing:
        # CTest reports 77 as skipped; scripts/install-deps.sh installs them.
        print("skipped: %s not installed" % ", ".join(missing))
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
