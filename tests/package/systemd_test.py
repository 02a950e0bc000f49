#!/usr/bin/env python3
"""The Debian package under a real systemd, driven as an administrator drives it.

A Debian bookworm root is made once per build folder with debootstrap (systemd, dbus), copied for
the run, and booted with systemd-nspawn in a private network namespace. The package built from
this tree is installed there with dpkg, and the test walks what an administrator does:
enable --now, a real command (the script runs once), the journal's priorities, pause and
continue while a long script runs, the stop time, restarts right after a start, a port taken
by another program, SIGKILL and the restart, SIGHUP, the redundant mode's card switch-off
senders, an upgrade, remove, purge and reinstall.

Commands run inside the container through nsenter; the simulated cards are this host's Python,
entered into the container's network namespace only.

    systemd_test.py --build-dir <build>/native --source-dir <repository>

Exits 77 (skipped), with the reason, where the host does not allow this: not root, a tool
missing, no Debian mirror reachable, or a container that does not boot.
"""

import argparse
import glob
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.test_support import build_debian_package, missing_tools, process_status  # noqa: E402

ARGS = None
SKIPPED = 77
TOOLS = ("debootstrap", "systemd-nspawn", "nsenter", "dpkg-deb")
SUITE = "bookworm"
AGENT_PORT = 7006
CARD1 = "127.0.0.2"
CARD2 = "127.0.0.3"
UNIT = "vostrel.service"
# The agent's exit status when its listener could not bind (100 + the failed step, 3).
EXIT_BIND_FAILED = "103"

# A harmless shutdown script: it notes each run, sleeps as long as /root/script-sleep says, and
# notes its end.
SCRIPT = """#!/bin/sh
date +%s.%N >> /root/script-runs
id -u > /root/script-uid
readlink /proc/self/ns/mnt > /root/script-mount-namespace
sleep "$(cat /root/script-sleep 2>/dev/null || echo 0)"
echo finished >> /root/script-ends
"""
# The agent's line when its privileged helper is gone.
HELPER_LOST = "the privileged helper has ended"

# Run with the host's Python inside the container's network namespace: sends the plain shutdown
# command from a card's address and prints the reply, or the error.
CLIENT = r"""
import socket, sys
source, port = sys.argv[1], int(sys.argv[2])
try:
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as c:
        c.sendall(b"NPS00010001\0")
        reply = b""
        while True:
            data = c.recv(64)
            if not data:
                break
            reply += data
    print(repr(reply))
except OSError as error:
    print(type(error).__name__)
"""

# Run with the host's Python inside the container's network namespace: two UPS cards that take
# card commands on port 7006 of 127.0.0.2 and 127.0.0.3, decoded with the key file given. Each
# command is announced as a line of JSON, and its reply held back until a line comes on standard
# input (30 s at most), so that the test can look at the sender meanwhile.
CARDS = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
from harness import simcard
released = threading.Semaphore(0)
def holder(host):
    def hold(entry):
        print(json.dumps({"card": host, "verdict": entry["verdict"],
                          "digit": entry["command_digit"], "delay": entry["delay_text"],
                          "restore": entry["restore_minutes"]}), flush=True)
        released.acquire(timeout=30)
    return hold
cards = [simcard.CardReceiver(host, 7006, sys.argv[2], on_command=holder(host)).start()
         for host in ("127.0.0.2", "127.0.0.3")]
print("listening", flush=True)
for line in sys.stdin:
    released.release()
for card in cards:
    released.release()
    card.stop()
"""
# The agent's port while the cards take theirs.
REDUNDANT_AGENT_PORT = 7007
TESTS_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# Holds the agent's port, listening, until its standard input closes.
HOLDER = r"""
import socket, sys
holder = socket.socket()
# The agent's last connections may wait in TIME_WAIT on the port.
holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
holder.bind(("0.0.0.0", int(sys.argv[1])))
holder.listen(1)
print("held", flush=True)
sys.stdin.read()
"""


def run(command, timeout=300, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **options)


def debian_mirror():
    """The Debian mirror this machine's apt uses."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as sources:
            text = sources.read()
        for stanza in text.split("\n\n"):
            uris = re.search(r"(?m)^URIs:\s*(\S+)", stanza)
            suites = re.search(r"(?m)^Suites:\s*(.*)$", stanza)
            if uris and suites and SUITE in suites.group(1).split():
                return uris.group(1)
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as sources:
            for line in sources:
                fields = line.split()
                if len(fields) >= 3 and fields[0] == "deb" and fields[2] == SUITE:
                    return fields[1]
    return "http://deb.debian.org/debian"


def pristine_root():
    """A minimal bookworm root with systemd, made once per build folder. Returns its path, or
    raises RuntimeError with the reason."""
    folder = os.path.join(ARGS.build_dir, "container")
    root = os.path.join(folder, SUITE)
    stamp = root + ".complete"
    if os.path.exists(stamp):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    made = run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                SUITE, root, debian_mirror()], timeout=900)
    if made.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        raise RuntimeError("debootstrap failed: " + (made.stdout + made.stderr)[-600:])
    open(stamp, "w").close()
    return root


def descendants_pid1(ancestor):
    """The host PID of the process that is PID 1 in its own namespace below ancestor."""
    for status_path in glob.glob("/proc/[0-9]*/status"):
        try:
            with open(status_path) as status:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
        except OSError:
            continue
        nspids = fields.get("NSpid", "").split()
        if len(nspids) < 2 or nspids[-1] != "1":
            continue
        pid = int(nspids[0])
        parent = pid
        for _ in range(10):
            try:
                with open("/proc/%d/stat" % parent) as stat:
                    text = stat.read()
                parent = int(text[text.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                break
            if parent == ancestor:
                return pid
            if parent <= 1:
                break
    return None


class Container:
    """A booted copy of the pristine root."""

    def __init__(self, pristine, work):
        self.root = os.path.join(work, "root")
        copied = run(["cp", "-a", "--reflink=auto", pristine, self.root], timeout=600)
        if copied.returncode != 0:
            raise RuntimeError("copying the root failed: " + copied.stderr)
        self.name = "vostrel-test-%d" % os.getpid()
        self.log = open(os.path.join(work, "nspawn.log"), "w")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", self.root, "-M", self.name, "-b", "--register=no",
             "--keep-unit", "--private-network", "--console=pipe"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.nspawn.poll() is None:
            self.pid = descendants_pid1(self.nspawn.pid)
            if self.pid:
                break
            time.sleep(0.2)
        if not self.pid:
            self.stop()
            raise RuntimeError("systemd-nspawn did not boot the container: " + self.log_text())
        # Until its manager has made its socket, systemctl cannot reach it at all.
        deadline = time.monotonic() + 120
        while True:
            booted = self.run(["systemctl", "is-system-running"], timeout=60)
            state = booted.stdout.strip()
            if state in ("running", "degraded"):
                break
            if time.monotonic() >= deadline or self.nspawn.poll() is not None:
                self.stop()
                raise RuntimeError("the container's systemd did not come up (%s): %s" %
                                   (state, booted.stderr.strip() or self.log_text()))
            time.sleep(0.5)

    def log_text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as log:
            return log.read()[-2000:]

    def enter(self, command, namespaces=("-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w")):
        return ["nsenter", "-t", str(self.pid)] + list(namespaces) + ["--"] + command

    def run(self, command, timeout=120):
        return run(self.enter(command), timeout=timeout)

    def ok(self, command, timeout=120):
        done = self.run(command, timeout)
        if done.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), done.returncode,
                                                           done.stdout, done.stderr))
        return done.stdout

    def network(self, command, **options):
        """Runs a host program in the container's network namespace only."""
        return self.enter(command, namespaces=("-n",))

    def send(self, source=CARD1, port=AGENT_PORT):
        """The agent's reply to the plain shutdown command, as repr text, or the error's name."""
        done = run(self.network([sys.executable, "-c", CLIENT, source, str(port)]), timeout=60)
        return done.stdout.strip() or done.stderr.strip()

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def write(self, inside, text, mode=0o644):
        with open(self.path(inside), "w") as target:
            target.write(text)
        os.chmod(self.path(inside), mode)

    def read(self, inside):
        try:
            with open(self.path(inside)) as source:
                return source.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(timeout=30)
        self.log.close()
        # What nspawn leaves behind on a host whose PID 1 is not systemd: its runtime folder
        # and the container's emptied cgroups (payload, supervisor and what the container's
        # systemd made below them), removed from the leaves up.
        shutil.rmtree("/run/systemd/nspawn", ignore_errors=True)
        for hierarchy in ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"):
            for leftover in ("payload", "supervisor"):
                top = os.path.join(hierarchy, leftover)
                for folder, _, _ in sorted(os.walk(top), key=lambda entry: -len(entry[0])):
                    try:
                        os.rmdir(folder)
                    except OSError:
                        pass


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (debootstrap, systemd-nspawn)"
    missing = missing_tools(TOOLS)
    if missing:
        return "missing tools: " + ", ".join(missing)
    return None


class SystemdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vostrel-systemd-")
        cls.deb = build_debian_package(ARGS.source_dir, ARGS.build_dir,
                                       os.path.join(cls.work, "out"))
        cls.container = ARGS.container

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    # Helpers

    def systemctl(self, *arguments, timeout=120):
        return self.container.run(["systemctl"] + list(arguments), timeout=timeout)

    def state(self):
        return self.systemctl("is-active", UNIT).stdout.strip()

    def show(self, prop):
        return self.systemctl("show", "-p", prop, "--value", UNIT).stdout.strip()

    def journal(self):
        """The unit's journal entries as (priority, message), in order."""
        self.container.run(["journalctl", "--flush"])
        out = self.container.ok(["journalctl", "-u", UNIT, "-o", "json", "--no-pager"])
        entries = []
        for line in out.splitlines():
            entry = json.loads(line)
            message = entry.get("MESSAGE", "")
            if isinstance(message, list):  # not valid UTF-8: journald keeps the bytes
                message = bytes(message).decode("utf-8", "replace")
            entries.append((int(entry.get("PRIORITY", "6")), message))
        return entries

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                self.fail("%s within %s s" % (what, timeout))
            time.sleep(0.2)

    def runs(self):
        return len(self.container.read("/root/script-runs").split())

    def listener(self, port=AGENT_PORT):
        """The host PID of the process that holds the container's listening socket on the
        agent's port, read from the host's /proc: the container's network namespace through its
        PID 1, then the socket's inode among every process's descriptors."""
        inode = None
        with open("/proc/%d/net/tcp" % self.container.pid) as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                    inode = fields[9]
        self.assertIsNotNone(inode, "nothing listens on port %d" % port)
        holders = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                for fd in os.listdir("/proc/%s/fd" % entry):
                    if os.readlink("/proc/%s/fd/%s" % (entry, fd)) == "socket:[%s]" % inode:
                        holders.add(int(entry))
            except OSError:
                continue
        self.assertEqual(len(holders), 1, holders)
        return holders.pop()

    def helper_of(self, network_side):
        """The host PID of the network side's child that runs the agent's program: its helper."""
        program = os.readlink("/proc/%d/exe" % network_side)
        helpers = [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and
                   self.host_status_or_none(int(entry), "PPid") == str(network_side) and
                   os.readlink("/proc/%s/exe" % entry) == program]
        self.assertEqual(len(helpers), 1, helpers)
        return helpers[0]

    def host_status_or_none(self, pid, field):
        try:
            return process_status(pid).get(field)
        except OSError:
            return None

    def container_pid(self, host_pid):
        return process_status(host_pid)["NSpid"].split()[-1]

    def install(self, deb):
        copied = os.path.join(self.container.root, "root", os.path.basename(deb))
        shutil.copy(deb, copied)
        return self.container.ok(["dpkg", "--force-confold", "-i", "/root/" +
                                  os.path.basename(deb)], timeout=300)

    def traces_under_etc_systemd(self):
        found = self.container.ok(["find", "/etc/systemd", "-name", "*vostrel*"])
        return found.split()

    def upgraded_package(self):
        """The same package with a higher version, as an upgrade brings it."""
        unpacked = os.path.join(self.work, "upgrade")
        subprocess.run(["dpkg-deb", "-R", self.deb, unpacked], check=True, timeout=120)
        control = os.path.join(unpacked, "DEBIAN", "control")
        with open(control) as source:
            text = source.read()
        text = re.sub(r"(?m)^Version: (.*)$", r"Version: \1+upgrade1", text)
        with open(control, "w") as target:
            target.write(text)
        upgraded = os.path.join(self.work, "vostrel-upgrade.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", unpacked, upgraded], check=True,
                       capture_output=True, timeout=120)
        return upgraded

    # The walk, in the order an administrator goes; each step relies on the ones before.

    def test_an_administrators_walk(self):
        c = self.container
        self.install(self.deb)
        self.assertEqual(self.systemctl("is-enabled", UNIT).stdout.strip(), "disabled")
        self.assertEqual(self.state(), "inactive")

        c.write("/etc/vostrel/doshutdown.sh", SCRIPT, 0o755)
        c.write("/etc/vostrel/Vostrel.conf", "ALLOWED_SENDERS=%s\n" % CARD1)

        with self.subTest("enable --now, then a real command"):
            self.assertEqual(self.systemctl("enable", "--now", UNIT).returncode, 0)
            # Ready means listening: the command is taken right after the start returns.
            self.assertEqual(c.send(), "b'OK\\x00'")
            self.wait_for(lambda: "finished" in c.read("/root/script-ends"), 20, "no script end")
            self.assertEqual(self.runs(), 1)
            # The status line tells the last command, then how the script it started ended.
            status = self.wait_for(
                lambda: (lambda text: text if "doshutdown.sh ended:" in text else None)(
                    self.systemctl("status", "--no-pager", UNIT).stdout),
                20, "the status line does not tell the script's end")
            self.assertRegex(status, r"Status: \"Listening on port 7006; last command "
                             r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, CMD OK \(from 127\.0\.0\.2\); "
                             r"doshutdown\.sh ended: exit code 0, run time \d+\.\d{3} s\"")

        with self.subTest("the listener runs as vostrel without rights, the script as root"):
            account = c.ok(["getent", "passwd", "vostrel"]).split(":")
            self.assertEqual(account[5:7], ["/nonexistent", "/usr/sbin/nologin\n"])
            network = self.listener()
            self.assertEqual(self.container_pid(network), self.show("MainPID"))
            fields = process_status(network)
            print("listener: Uid %s, CapEff %s, CapPrm %s, CapBnd %s, NoNewPrivs %s" % (
                fields["Uid"], fields["CapEff"], fields["CapPrm"], fields["CapBnd"],
                fields["NoNewPrivs"]))
            self.assertEqual(set(fields["Uid"].split()), {account[2]})
            self.assertEqual(int(fields["CapEff"], 16), 0)
            self.assertEqual(int(fields["CapPrm"], 16), 0)
            self.assertEqual(fields["NoNewPrivs"], "1")
            helper = process_status(self.helper_of(network))
            print("helper: Uid %s, CapEff %s" % (helper["Uid"], helper["CapEff"]))
            self.assertEqual(set(helper["Uid"].split()), {"0"})
            self.assertNotEqual(int(helper["CapEff"], 16), 0)
            self.assertEqual(c.read("/root/script-uid").strip(), "0")
            # The unit's hardening makes no mount namespace: an unmount in the script reaches
            # the whole system.
            self.assertEqual(c.read("/root/script-mount-namespace").strip(),
                             c.ok(["readlink", "/proc/1/ns/mnt"]).strip())
            exposure = self.container.run(["systemd-analyze", "security", "--no-pager", UNIT])
            print("systemd-analyze security: " + exposure.stdout.strip().splitlines()[-1])

        with self.subTest("the journal's priorities"):
            # A refused sender's connection is closed unread, which its unread text makes a
            # reset. The refusal is one warning line; the card's command is an event.
            self.assertIn(c.send(CARD2), ("ConnectionResetError", "b''"))
            self.assertEqual(self.runs(), 1, "a refused sender ran the script")

            def entries():
                journal = self.journal()
                found = {}
                for priority, message in journal:
                    for key, text in (("ok", "Vostrel CMD OK (from 127.0.0.2)."),
                                      ("start", "Vostrel Start (port 7006)."),
                                      ("refused", "Command from 127.0.0.3 refused")):
                        if text in message:
                            found[key] = (priority, message)
                return found if len(found) == 3 else None
            found = self.wait_for(entries, 20, "the journal lacks entries")
            self.assertEqual(found["start"][0], 6, found)
            self.assertEqual(found["ok"][0], 6, found)
            self.assertEqual(found["refused"][0], 4, found)
            for priority, message in found.values():
                self.assertNotRegex(message, r"^<\d>", "the priority prefix was not read")

        with self.subTest("pause and continue while a long script runs"):
            c.write("/root/script-sleep", "4\n")
            c.write("/root/script-ends", "")
            self.assertEqual(c.send(), "b'OK\\x00'")
            self.wait_for(lambda: self.runs() == 2, 10, "the script did not start")
            for form in (["kill", "-s", "SIGUSR1", UNIT], ["kill", "-s", "SIGUSR2", UNIT],
                         ["kill", "--kill-whom=main", "-s", "SIGUSR1", UNIT],
                         ["kill", "--kill-whom=main", "-s", "SIGUSR2", UNIT]):
                self.assertEqual(self.systemctl(*form).returncode, 0, form)
                time.sleep(0.2)
            self.wait_for(lambda: "finished" in c.read("/root/script-ends"), 15,
                          "the running script was ended by a pause or a continue")
            self.assertEqual(self.state(), "active")
            # Each pause and each continue is confirmed in the journal, as information.
            confirmations = self.wait_for(
                lambda: (lambda found: found if len(found) == 4 else None)(
                    [(p, m) for p, m in self.journal()
                     if m.startswith("Paused (SIGUSR1)") or m.startswith("Continued (SIGUSR2)")]),
                20, "the journal does not confirm the pauses and continues")
            self.assertEqual([p for p, _ in confirmations], [6, 6, 6, 6], confirmations)
            c.write("/root/script-sleep", "0\n")

        with self.subTest("stop time"):
            started = time.monotonic()
            self.assertEqual(self.systemctl("stop", UNIT).returncode, 0)
            elapsed = time.monotonic() - started
            self.assertLess(elapsed, 6.0)
            self.assertGreaterEqual(elapsed, 1.5)  # the agent records its stop, then waits 2 s
            self.assertEqual(self.state(), "inactive")
            self.assertEqual(self.show("Result"), "success")

        with self.subTest("restart right after start"):
            for attempt in range(4):
                command = "start" if attempt == 0 else "restart"
                self.assertEqual(self.systemctl(command, UNIT).returncode, 0)
                self.assertEqual(c.send(), "b'OK\\x00'", "try %d" % attempt)

        with self.subTest("a port taken by another program"):
            self.assertEqual(self.systemctl("stop", UNIT).returncode, 0)
            holder = subprocess.Popen(
                c.network([sys.executable, "-c", HOLDER, str(AGENT_PORT)]),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(holder.stdout.readline().strip(), "held")
                started = self.systemctl("start", UNIT)
                self.assertNotEqual(started.returncode, 0, "a start that cannot listen succeeded")
                self.wait_for(lambda: self.systemctl("is-failed", UNIT).stdout.strip() ==
                              "failed", 30, "the unit is not failed")
                self.assertEqual(self.show("ExecMainStatus"), EXIT_BIND_FAILED)
                self.assertIn(UNIT, self.systemctl("list-units", "--failed", "--no-legend",
                                                   "--plain").stdout)
                errors = [(p, m) for p, m in self.journal()
                          if "tcp_listen error for 0.0.0.0, 7006." in m]
                self.assertTrue(errors)
                self.assertEqual(errors[-1][0], 3)
            finally:
                holder.stdin.close()
                holder.wait(timeout=30)
                holder.stdout.close()
            self.systemctl("reset-failed", UNIT)
            self.assertEqual(self.systemctl("start", UNIT).returncode, 0)
            self.assertEqual(c.send(), "b'OK\\x00'")

        with self.subTest("SIGKILL, then the service manager's restart"):
            before = self.show("MainPID")
            old_helper = self.helper_of(self.listener())
            self.assertEqual(self.systemctl("kill", "--kill-whom=main", "-s", "SIGKILL",
                                            UNIT).returncode, 0)
            self.wait_for(lambda: self.state() == "active" and
                          self.show("MainPID") not in ("0", before), 30, "no restart")
            self.assertEqual(c.send(), "b'OK\\x00'")
            # The old network side's helper ended with it.
            self.wait_for(lambda: self.host_status_or_none(old_helper, "State") is None, 10,
                          "the killed agent's helper still runs")

        with self.subTest("the helper killed, then the service manager's restart"):
            # Restarts so far count against the start limit; an administrator's kill is no
            # start of theirs.
            self.systemctl("reset-failed", UNIT)
            before = self.show("MainPID")
            c.write("/root/script-sleep", "3\n")
            c.write("/root/script-ends", "")
            self.assertEqual(c.send(), "b'OK\\x00'")
            os.kill(self.helper_of(self.listener()), signal.SIGKILL)
            self.wait_for(lambda: self.state() == "active" and
                          self.show("MainPID") not in ("0", before), 30, "no restart")
            self.assertEqual(c.send(), "b'OK\\x00'")
            lost = [(p, m) for p, m in self.journal() if HELPER_LOST in m]
            self.assertTrue(lost, "no line about the helper")
            self.assertEqual(lost[-1][0], 3)
            # The script that ran when its helper died went on to its end.
            self.wait_for(lambda: c.read("/root/script-ends").count("finished") >= 2, 20,
                          "a running script was ended with its helper")
            c.write("/root/script-sleep", "0\n")

        with self.subTest("SIGHUP"):
            pid = self.show("MainPID")
            self.assertEqual(self.systemctl("kill", "-s", "SIGHUP", UNIT).returncode, 0)
            self.wait_for(lambda: any("SIGHUP ignored" in m for _, m in self.journal()), 20,
                          "no line about SIGHUP")
            self.assertEqual(self.state(), "active")
            self.assertEqual(self.show("MainPID"), pid, "SIGHUP ended the agent")
            self.assertEqual(c.send(), "b'OK\\x00'")

        with self.subTest("redundant mode: the card switch-off senders run as vostrel"):
            settings = c.read("/etc/vostrel/Vostrel.conf")
            # Card 2 has no SNMP agent: a silent partner does not feed, so card 1's command
            # shuts down, and both cards are told to switch off first, card 1 first.
            c.write("/etc/vostrel/Vostrel.conf", settings + "".join(line + "\n" for line in (
                "PORT=%d" % REDUNDANT_AGENT_PORT, "REDUNDANT=ENABLE",
                "REDUNDANT_UPS1=" + CARD1, "REDUNDANT_UPS2=" + CARD2,
                "SNMP_GET_RETRY=1", "SNMP_GET_TIMEOUT=1", "REDUNDANT_UPS_OFF=ENABLE",
                "REDUNDANT_UPS_OFF_DELAY=1", "UPS_AUTO_RESTART=DISABLE")), 0o600)
            cards = client = None
            try:
                self.assertEqual(self.systemctl("restart", UNIT).returncode, 0)
                account = c.ok(["getent", "passwd", "vostrel"]).split(":")
                sender_program = os.stat(c.path("/usr/lib/vostrel/vostrelcmd"))
                runs_before = self.runs()
                c.write("/root/script-uid", "")
                cards = subprocess.Popen(
                    c.network([sys.executable, "-c", CARDS, TESTS_FOLDER,
                               c.path("/etc/vostrel/Vostrel.keys")]),
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                # The cards' lines, read on a thread of their own so that every wait is bounded.
                lines = queue.Queue()
                threading.Thread(target=lambda: [lines.put(line) for line in cards.stdout],
                                 daemon=True).start()

                def next_line(what):
                    try:
                        return lines.get(timeout=30).strip()
                    except queue.Empty:
                        self.fail("no %s within 30 s" % what)

                self.assertEqual(next_line("start of the cards"), "listening")
                helper = self.helper_of(self.listener(REDUNDANT_AGENT_PORT))
                client = subprocess.Popen(
                    c.network([sys.executable, "-c", CLIENT, CARD1, str(REDUNDANT_AGENT_PORT)]),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
                for card in (CARD1, CARD2):
                    # The card decodes the switch-off that the sender encoded with the shipped
                    # pair of key tables: a shutdown one minute on, without restore.
                    command = json.loads(next_line("switch-off command for " + card))
                    self.assertEqual(command, {"card": card, "verdict": 1, "digit": "1",
                                               "delay": "01", "restore": None})

                    def runs_the_sender(entry):
                        try:
                            return (process_status(int(entry))["PPid"] == str(helper) and
                                    os.path.samestat(os.stat("/proc/%s/exe" % entry),
                                                     sender_program))
                        except OSError:
                            return False
                    senders = [int(entry) for entry in os.listdir("/proc")
                               if entry.isdigit() and runs_the_sender(entry)]
                    self.assertEqual(len(senders), 1, "one sender while %s holds its reply"
                                     % card)
                    fields = process_status(senders[0])
                    print("sender for %s: Uid %s, CapEff %s, NoNewPrivs %s" % (
                        card, fields["Uid"], fields["CapEff"], fields["NoNewPrivs"]))
                    self.assertEqual(set(fields["Uid"].split()), {account[2]})
                    self.assertEqual(set(fields["Gid"].split()), {account[3]})
                    self.assertEqual(int(fields["CapEff"], 16), 0)
                    self.assertEqual(int(fields["CapPrm"], 16), 0)
                    self.assertEqual(fields["NoNewPrivs"], "1")
                    # The key file it was handed is closed once read: beyond its standard
                    # streams it holds only its connection to the card.
                    held = [os.readlink("/proc/%d/fd/%s" % (senders[0], fd))
                            for fd in os.listdir("/proc/%d/fd" % senders[0]) if int(fd) > 2]
                    self.assertEqual(len(held), 1, held)
                    self.assertTrue(held[0].startswith("socket:"), held)
                    cards.stdin.write("\n")
                    cards.stdin.flush()
                self.assertEqual(client.communicate(timeout=60)[0].strip(), "b'OK\\x00'")
                # The script ran after both cards were told, as root as ever.
                self.wait_for(lambda: self.runs() == runs_before + 1 and
                              c.read("/root/script-uid").strip() == "0", 20, "no script run")
            finally:
                if cards is not None:
                    cards.stdin.close()
                    try:
                        cards.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        cards.kill()
                        cards.wait(timeout=30)
                    cards.stdout.close()
                if client is not None:
                    if client.poll() is None:
                        client.kill()
                    client.communicate(timeout=30)
                c.write("/etc/vostrel/Vostrel.conf", settings, 0o600)
                self.assertEqual(self.systemctl("restart", UNIT).returncode, 0)
            self.assertEqual(c.send(), "b'OK\\x00'")

        with self.subTest("an upgrade restarts the running agent and keeps the settings"):
            pid = self.show("MainPID")
            self.install(self.upgraded_package())
            self.assertEqual(self.state(), "active")
            self.assertNotEqual(self.show("MainPID"), pid, "the old agent still runs")
            self.assertEqual(self.systemctl("is-enabled", UNIT).stdout.strip(), "enabled")
            self.assertEqual(c.read("/etc/vostrel/Vostrel.conf"), "ALLOWED_SENDERS=%s\n" % CARD1)
            self.assertEqual(c.send(), "b'OK\\x00'")

        with self.subTest("purge leaves no trace, a reinstall starts disabled"):
            self.assertEqual(c.run(["dpkg", "-P", "vostrel"]).returncode, 0)
            self.assertEqual(self.traces_under_etc_systemd(), [])
            self.assertNotEqual(c.run(["getent", "passwd", "vostrel"]).returncode, 0)
            self.assertNotEqual(c.run(["getent", "group", "vostrel"]).returncode, 0)
            self.assertNotEqual(self.state(), "active")
            self.install(self.deb)
            self.assertEqual(self.systemctl("is-enabled", UNIT).stdout.strip(), "disabled")
            self.assertEqual(self.state(), "inactive")

        with self.subTest("remove keeps the enablement masked, purge then removes it"):
            self.assertEqual(self.systemctl("enable", "--now", UNIT).returncode, 0)
            self.assertEqual(c.run(["dpkg", "-r", "vostrel"]).returncode, 0)
            self.assertEqual(self.state(), "inactive")
            self.assertEqual(c.run(["dpkg", "-P", "vostrel"]).returncode, 0)
            self.assertEqual(self.traces_under_etc_systemd(), [])
            self.assertEqual(c.ok(["find", "/var/lib/systemd", "-name", "*vostrel*"]).split(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.build_dir = os.path.abspath(ARGS.build_dir)
    ARGS.source_dir = os.path.abspath(ARGS.source_dir)
    reason = skip_reason()
    work = tempfile.mkdtemp(prefix="vostrel-container-")
    try:
        if reason is None:
            try:
                started = time.monotonic()
                ARGS.container = Container(pristine_root(), work)
                print("container ready: %.0f s" % (time.monotonic() - started))
            except RuntimeError as error:
                reason = str(error)
        if reason:
            print("skipped: " + reason)
            return SKIPPED
        try:
            started = time.monotonic()
            program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
            print("container walk: %.0f s" % (time.monotonic() - started))
        finally:
            ARGS.container.stop()
        return 0 if program.result.wasSuccessful() else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
