#!/usr/bin/env python3
"""The Debian package: built by scripts/package-deb.sh from the native tree, checked by lintian,
installed with dpkg into a scratch root, its agent run there with -check, its unit verified by
systemd-analyze, and purged again. Nothing outside a temporary folder is touched: the scratch
root has its own dpkg database, and the agent runs chrooted into it inside a private mount
namespace, which ends with the process.

    package_test.py --build-dir <build>/native --source-dir <repository>

Exits 77 (skipped) where the host does not allow this: not root, a tool missing, or no private
mount namespace.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.test_support import build_debian_package, free_port, missing_tools  # noqa: E402

ARGS = None
SKIPPED = 77
TOOLS = ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "lintian", "systemd-analyze", "unshare", "chroot",
         "ldd", "strip")

# Every file the package ships and its mode; links are listed by their target.
FILES = {
    "./usr/lib/vostrel/vostrel": "-rwxr-xr-x",
    "./usr/lib/vostrel/vostrelcmd": "-rwxr-xr-x",
    "./etc/vostrel/Vostrel.conf": "-rw-------",
    "./etc/vostrel/doshutdown.sh": "-rwxr-xr-x",
    "./etc/vostrel/Vostrel.keys": "-rw-------",
    "./etc/vostrel/Vostrelcmd.keys": "-rw-------",
    "./lib/systemd/system/vostrel.service": "-rw-r--r--",
    "./usr/share/man/man8/vostrel.8.gz": "-rw-r--r--",
    "./usr/share/man/man1/vostrelcmd.1.gz": "-rw-r--r--",
    "./usr/share/doc/vostrel/copyright": "-rw-r--r--",
    "./usr/share/doc/vostrel/changelog.gz": "-rw-r--r--",
    "./usr/share/lintian/overrides/vostrel": "-rw-r--r--",
}
LINKS = {
    "./usr/sbin/vostrel": "../lib/vostrel/vostrel",
    "./usr/bin/vostrelcmd": "../lib/vostrel/vostrelcmd",
    "./usr/lib/vostrel/Vostrel.conf": "/etc/vostrel/Vostrel.conf",
    "./usr/lib/vostrel/doshutdown.sh": "/etc/vostrel/doshutdown.sh",
    "./usr/lib/vostrel/Vostrel.keys": "/etc/vostrel/Vostrel.keys",
    "./usr/lib/vostrel/Vostrelcmd.keys": "/etc/vostrel/Vostrelcmd.keys",
    # The administrator's drill script, which the package does not ship.
    "./usr/lib/vostrel/dodrill.sh": "/etc/vostrel/dodrill.sh",
}
CONFFILES = ["/etc/vostrel/Vostrel.conf", "/etc/vostrel/doshutdown.sh",
             "/etc/vostrel/Vostrel.keys", "/etc/vostrel/Vostrelcmd.keys"]


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL, **options)


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (dpkg into a scratch root, chroot)"
    missing = missing_tools(TOOLS)
    if missing:
        return "missing tools: " + ", ".join(missing)
    if run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
        return "this host allows no private mount namespace"
    return None


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vostrel-package-")
        try:
            cls.deb = build_debian_package(ARGS.source_dir, ARGS.build_dir,
                                           os.path.join(cls.work, "out"))
        except AssertionError:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "--field", self.deb, name]).stdout.strip()

    def test_name_fields_contents_and_lintian(self):
        with open(os.path.join(ARGS.source_dir, "CMakeLists.txt")) as lists:
            version = re.search(r"project\(Vostrel VERSION ([0-9.]+)", lists.read()).group(1)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "vostrel_%s_%s.deb" % (version, arch))
        self.assertEqual((self.field("Package"), self.field("Version"),
                          self.field("Architecture")), ("vostrel", version, arch))
        self.assertIn("libc6", self.field("Depends"))
        # postinst adds the network side's user with groupadd and useradd.
        self.assertIn("passwd", self.field("Depends").split(", "))

        listing = {}
        for line in run(["dpkg-deb", "--contents", self.deb]).stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            name, _, target = path.partition(" -> ")
            listing[name] = (mode, target)
        for path, mode in FILES.items():
            self.assertEqual(listing.get(path, (None,))[0], mode, path)
        for path, target in LINKS.items():
            self.assertEqual(listing.get(path), ("lrwxrwxrwx", target), path)

        control = os.path.join(self.work, "control")
        self.assertEqual(run(["dpkg-deb", "--control", self.deb, control]).returncode, 0)
        with open(os.path.join(control, "conffiles")) as conffiles:
            self.assertEqual(conffiles.read().split(), CONFFILES)

        lintian = run(["lintian", "--fail-on", "error", self.deb])
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)
        self.assertNotRegex(lintian.stdout, r"(?m)^E: ")

    def test_install_check_verify_and_purge_in_a_scratch_root(self):
        root = os.path.join(self.work, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, folder))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        # A user database of its own, into which postinst adds the network side's user: the
        # maintainer scripts run outside the scratch root (chrootless) and must not touch the
        # host's.
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc/passwd"), "w") as passwd:
            passwd.write("root:x:0:0:root:/root:/bin/sh\n"
                         "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n")
        with open(os.path.join(root, "etc/group"), "w") as group:
            group.write("root:x:0:\nnogroup:x:65534:\n")
        host_users = run(["getent", "passwd"]).stdout
        host_groups = run(["getent", "group"]).stdout

        # The scratch root's database knows no libc: the dependencies are the host's.
        dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                "--log=/dev/null"]
        installed = run(dpkg + ["--install", self.deb])
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        # The key tables are secrets, and the settings hold the cards' SNMP communities.
        for name in ("Vostrel.keys", "Vostrelcmd.keys", "Vostrel.conf"):
            self.assertEqual(os.stat(os.path.join(root, "etc/vostrel", name)).st_mode & 0o777,
                             0o600, name)
        users = self.entries(root, "passwd")
        self.assertIn("vostrel", users)
        name, _, uid, gid, _, home, shell = users["vostrel"]
        self.assertLess(int(uid), 1000, "not a system user")
        self.assertEqual((self.entries(root, "group")["vostrel"][2], home, shell),
                         (gid, "/nonexistent", "/usr/sbin/nologin"))
        # Installed again (an upgrade), the user is kept as it is.
        reinstalled = run(dpkg + ["--install", self.deb])
        self.assertEqual(reinstalled.returncode, 0, reinstalled.stdout + reinstalled.stderr)
        self.assertEqual(self.entries(root, "passwd")["vostrel"][2], uid)
        self.assertEqual((run(["getent", "passwd"]).stdout, run(["getent", "group"]).stdout),
                         (host_users, host_groups), "the host's users changed")

        # The unit, offline; its dependencies (sysinit.target...) are not in the scratch root.
        verified = run(["systemd-analyze", "verify", "--root=" + root, "--man=no",
                        "--recursive-errors=no", "vostrel.service"])
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        with open(os.path.join(root, "lib/systemd/system/vostrel.service")) as unit:
            exec_start = re.search(r"(?m)^ExecStart=(.*)$", unit.read()).group(1).split()
        self.assertEqual(exec_start, ["/usr/lib/vostrel/vostrel", "-t:10", "-p:5769"])

        # The agent as the unit starts it, with -check, chrooted into the scratch root: the
        # loader, its libraries and /bin/sh are copied in, /proc is bound for the program's
        # own path. An administrator's edit moves the port off anything this host runs.
        self.provide_runtime(root)
        with open(os.path.join(root, "etc/vostrel/Vostrel.conf"), "a") as conf:
            conf.write("PORT=%d\n" % free_port())
        checked = run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       'root=$1; shift; mount --bind /proc "$root/proc" && exec chroot "$root" "$@"',
                       "sh", root,
                       "/usr/sbin/vostrel", "-check"] + exec_start[1:])
        report = checked.stdout
        self.assertEqual(checked.returncode, 0, report + checked.stderr)
        for expected in ("Program folder: /usr/lib/vostrel/",
                         "Configuration file /usr/lib/vostrel/Vostrel.conf\n  ok ",
                         "Key file /usr/lib/vostrel/Vostrel.keys\n  ok       found, readable and "
                         "well formed\n           mode 0600",
                         "Shutdown script /usr/lib/vostrel/doshutdown.sh\n  ok ",
                         "command line\n", "\nResult: 0 problems"):
            self.assertIn(expected, report)

        # An upgrade over an edited Vostrel.conf that an earlier version installed readable by
        # everyone restricts it to root; a mode the administrator chose stays, and so does the
        # edit.
        conf = os.path.join(root, "etc/vostrel/Vostrel.conf")
        for before, after in ((0o644, 0o600), (0o640, 0o640)):
            with self.subTest(mode=oct(before)):
                os.chmod(conf, before)
                upgraded = run(dpkg + ["--install", self.deb])
                self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
                self.assertEqual(os.stat(conf).st_mode & 0o777, after)
                with open(conf) as edited:
                    self.assertRegex(edited.read(), r"(?m)^PORT=\d+$")

        purged = run(dpkg + ["--purge", "vostrel"])
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        left = [path for path in list(FILES) + list(LINKS) + ["./etc/vostrel", "./usr/lib/vostrel"]
                if os.path.lexists(os.path.join(root, path))]
        self.assertEqual(left, [], "left behind by the purge")
        status = run(["dpkg-query", "--admindir=" + admin, "--show", "vostrel"])
        self.assertNotEqual(status.returncode, 0, status.stdout)
        self.assertNotIn("vostrel", self.entries(root, "passwd"))
        self.assertNotIn("vostrel", self.entries(root, "group"))

    @staticmethod
    def entries(root, database):
        """The scratch root's passwd or group file, as fields by name."""
        with open(os.path.join(root, "etc", database)) as source:
            return {line.split(":")[0]: line.rstrip("\n").split(":") for line in source if line}

    def provide_runtime(self, root):
        programs = [os.path.join(root, "usr/lib/vostrel/vostrel"), "/bin/sh"]
        needed = {"/bin/sh"}
        for program in programs:
            needed.update(re.findall(r"(/\S+) \(0x", run(["ldd", program]).stdout))
        for path in needed:
            target = root + path
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.realpath(path), target)
        os.makedirs(os.path.join(root, "proc"), exist_ok=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.build_dir = os.path.abspath(ARGS.build_dir)
    ARGS.source_dir = os.path.abspath(ARGS.source_dir)
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
