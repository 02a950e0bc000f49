#!/usr/bin/env python3
"""System tests of the Linux agent's two processes: started as root, the agent goes on as the
unprivileged network side (the process the tests started, which listens), and a helper that it
forked keeps root and starts the shutdown script, and in redundant mode the command sender, which
runs as the network side's user with the key file handed to it. Started as another user, it runs
in one process.

Each process is read from /proc/PID/status: its user, its capability sets and NoNewPrivs. The
tests that start the agent as root are skipped for any other user.

    privilege_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, redundancy_cases, simcard  # noqa: E402
from harness.agents import AGENT_HOST, CARD1, EVENT_TIMEOUT, AgentTestCase  # noqa: E402
from harness.constants import ID_CMD_OK, ID_DRILL_OK, ID_SCRIPT_END  # noqa: E402
from harness.test_support import process_status, wait_until  # noqa: E402

# The script notes who it runs as and with which rights, then waits as long as script-sleep
# says before it notes its end.
SCRIPT = """\
id -u > id.txt
grep -E '^(Uid|CapEff|NoNewPrivs):' /proc/self/status > status.txt
echo $$ > script.pid
sleep "$(cat script-sleep 2>/dev/null || echo 0)"
echo finished > finished
"""
# The drill script notes who runs it, with which rights, and which process started it.
DRILL_SCRIPT = """\
id -u > drill-id.txt
echo $PPID > drill-parent.txt
grep -E '^(Uid|CapEff):' /proc/self/status > drill-status.txt
"""
HELPER_LOST = ("<3>Vostrel: the privileged helper has ended (the channel closed); the agent ends, "
               "so that the service manager starts it again")
ONE_PROCESS = ("<4>Vostrel runs as user nobody, not as root: in one process, and the shutdown "
               "script runs with this user's rights")
CAP_SETPCAP = 8


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if process_status(int(entry)).get("PPid") == str(pid):
                found.append(int(entry))
        except OSError:
            pass
    return found


def uids(fields):
    return set(fields["Uid"].split())


def network_user():
    """The user the network side runs as on this machine: vostrel where it exists."""
    try:
        return pwd.getpwnam("vostrel")
    except KeyError:
        return pwd.getpwnam("nobody")


class RootTestCase(AgentTestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the agent splits only when started as root")
        super().setUp()

    def start_agent(self, conf_lines=(), arguments=(), folder_name="agent"):
        agent = self.agent(script=False, conf_lines=conf_lines, folder_name=folder_name)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write(SCRIPT)
        agent.start(arguments=arguments)
        return agent

    def helper_of(self, agent):
        helpers = [pid for pid in children_of(agent.process.pid)
                   if os.readlink("/proc/%d/exe" % pid) == agent.path("vostrel")]
        self.assertEqual(len(helpers), 1, "one helper, forked by the network side")
        return helpers[0]


class SplitTest(RootTestCase):
    def test_each_side_has_its_own_rights_and_the_script_runs_as_root(self):
        agent = self.start_agent()
        user = network_user()
        network = process_status(agent.process.pid)
        self.assertEqual(uids(network), {str(user.pw_uid)}, network["Uid"])
        self.assertEqual(set(network["Gid"].split()), {str(user.pw_gid)}, network["Gid"])
        self.assertEqual(network["Groups"], "")
        for capabilities in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
            self.assertEqual(int(network[capabilities], 16), 0, capabilities)
        self.assertEqual(network["NoNewPrivs"], "1")
        # The bounding set is emptied where the agent may change it, as under systemd.
        own = process_status(os.getpid())
        if int(own["CapBnd"], 16) & (1 << CAP_SETPCAP):
            self.assertEqual(int(network["CapBnd"], 16), 0)
        if user.pw_name == "nobody":
            self.assertIn("<4>The user vostrel does not exist: the network side runs as nobody "
                          "instead; create the system user vostrel for it (the Debian package "
                          "does)", agent.lines())

        helper = process_status(self.helper_of(agent))
        self.assertEqual(uids(helper), {"0"})
        self.assertEqual(helper["CapEff"], own["CapEff"])
        self.assertEqual(helper["NoNewPrivs"], own["NoNewPrivs"])

        # The network side holds sockets, the standard streams and nothing else: no file.
        held = [os.readlink("/proc/%d/fd/%s" % (agent.process.pid, fd))
                for fd in os.listdir("/proc/%d/fd" % agent.process.pid) if int(fd) > 2]
        self.assertTrue(held)
        self.assertEqual([target for target in held if not target.startswith("socket:")], [])

        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("finished")), EVENT_TIMEOUT))
        self.assertEqual(agent.read("id.txt").strip(), "0")
        self.assertIn("CapEff:\t" + own["CapEff"], agent.read("status.txt"))

    def test_a_drill_runs_the_drill_script_through_the_helper_as_root(self):
        agent = self.start_agent()
        with open(agent.path("dodrill.sh"), "w") as script:
            script.write(DRILL_SCRIPT)
        completed = subprocess.run(
            [os.path.join(self.bin_dir, "vostrelcmd"), "-i", AGENT_HOST, "-p", str(agent.port),
             "-drill"], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        report = completed.stdout.decode()
        self.assertEqual(completed.returncode, 0, completed)
        self.assertEqual(report.splitlines()[0],
                         "DRILL OK: every step worked; nothing was shut down")
        self.assertRegex(report, r"(?m)^\[drill script\] ok: %s ran: exit code 0, run time "
                                 % agent.path("dodrill.sh"))
        # Started by the helper, as root with the helper's capabilities, although the network
        # side that took the request has neither the user nor the rights.
        own = process_status(os.getpid())
        drill = dict(line.split(":\t", 1) for line in agent.read("drill-status.txt").splitlines())
        self.assertEqual(agent.read("drill-id.txt").strip(), "0")
        self.assertEqual(agent.read("drill-parent.txt").strip(), str(self.helper_of(agent)))
        self.assertEqual(drill["CapEff"], own["CapEff"])
        self.assertNotEqual(uids(process_status(agent.process.pid)), {"0"})
        # The shutdown script did not run.
        self.assertTrue(agent.wait_for_event(ID_DRILL_OK, "127.0.0.1"), agent.stderr_text())
        self.assertFalse(os.path.exists(agent.path("id.txt")), "the shutdown script ran")
        events = agent.events()
        self.assertNotIn(ID_CMD_OK, [event for event, _ in events])
        self.assertTrue(any(event == ID_SCRIPT_END and text.startswith("dodrill.sh, exit code 0,")
                            for event, text in events), agent.stderr_text())

    def test_a_port_below_1024_is_bound_for_the_network_side(self):
        port = None
        for candidate in range(1023, 900, -1):
            with socket.socket() as probe:
                try:
                    probe.bind(("0.0.0.0", candidate))
                except OSError:
                    continue
                port = candidate
                break
        if port is None:
            self.skipTest("no free port below 1024")
        agent = self.agent(script=False, port=port)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write(SCRIPT)
        agent.start()
        self.assertNotEqual(uids(process_status(agent.process.pid)), {"0"})
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, port, source=CARD1), b"OK\0")
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("finished")), EVENT_TIMEOUT))

    def test_the_user_named_on_the_command_line(self):
        agent = self.start_agent(arguments=["-u:nobody"], folder_name="nobody")
        self.assertEqual(uids(process_status(agent.process.pid)), {"65534"})
        self.assertFalse([line for line in agent.lines() if "does not exist" in line])
        agent.stop()

        agent = self.start_agent(arguments=["-u:no-such-user"], folder_name="missing")
        self.assertIn("<4>The user no-such-user does not exist: the network side runs as nobody "
                      "instead; create the system user no-such-user for it (the Debian package "
                      "does)", agent.lines())
        self.assertEqual(uids(process_status(agent.process.pid)), {"65534"})
        agent.stop()

        agent = self.agent(folder_name="root")
        agent.start(wait_for_start=False, arguments=["-u:root"])
        self.assertEqual(agent.wait_exit(10.0), 1)
        self.assertIn("<3>Vostrel: the network side must not run as root, and the user root is "
                      "root or in its group; the agent does not start", agent.lines())


class SwitchOffSenderTest(redundancy_cases.TwoCards, RootTestCase):
    """In redundant mode the helper starts the command sender that tells each card to switch
    off. The sender talks to the card and reads its reply, so it runs as the network side does;
    the key file, which only root may read, is handed to it open."""

    def script_runs(self):
        agent = getattr(self, "agent_process", None)
        return agent.script_runs() if agent is not None else 0

    def sender_view(self, helper, program):
        """What the helper's one child that runs the sender is and holds, read from /proc."""
        senders = [pid for pid in children_of(helper)
                   if os.readlink("/proc/%d/exe" % pid) == program]
        views = []
        for pid in senders:
            held = [os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    for fd in os.listdir("/proc/%d/fd" % pid) if int(fd) > 2]
            with open("/proc/%d/environ" % pid, "rb") as environ:
                variables = environ.read().split(b"\0")
            views.append({"status": process_status(pid), "held": held,
                          "key_variables": [v for v in variables
                                            if v.startswith(b"VOSTRELCMD_KEY_FD=")]})
        return views

    def test_the_sender_runs_as_the_network_side_and_encodes_with_its_keys(self):
        # A silent partner does not feed: card 1's command shuts down, and both cards are told.
        self.card2.snmp.output_source = None
        agent = self.agent_process = self.agent(script=False)
        for name in ("vostrelcmd", "Vostrelcmd.keys"):
            shutil.copy2(os.path.join(self.bin_dir, name), agent.folder)
        os.chmod(agent.path("Vostrelcmd.keys"), 0o600)
        with open(agent.path("Vostrel.conf"), "a") as conf:
            conf.write("\n".join(self.configuration(auto_restart=False)) + "\n")
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write(SCRIPT)
        agent.start()
        helper = self.helper_of(agent)
        # Each card looks at the sender while it holds its reply back.
        seen = {}
        for number, card in ((1, self.card1), (2, self.card2)):
            card.commands.on_command = (
                lambda entry, number=number: seen.setdefault(
                    number, self.sender_view(helper, agent.path("vostrelcmd"))))

        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("finished")), 20.0),
                        agent.stderr_text())
        self.assertEqual(self.card_commands(), (1, 1))
        user = network_user()
        for number in (1, 2):
            with self.subTest(card=number):
                self.assertEqual(len(seen.get(number, [])), 1, "one sender while card %d held "
                                 "its reply: %r" % (number, seen))
                sender = seen[number][0]
                status = sender["status"]
                self.assertEqual(uids(status), {str(user.pw_uid)}, status["Uid"])
                self.assertEqual(set(status["Gid"].split()), {str(user.pw_gid)})
                self.assertEqual(status["Groups"], "")
                for capabilities in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
                    self.assertEqual(int(status[capabilities], 16), 0, capabilities)
                self.assertEqual(status["NoNewPrivs"], "1")
                # Its key file came on descriptor 3 and was closed once read: it talks to the
                # card holding its connection and nothing else.
                self.assertEqual(sender["key_variables"], [b"VOSTRELCMD_KEY_FD=3"])
                self.assertEqual(len(sender["held"]), 1, sender["held"])
                self.assertTrue(sender["held"][0].startswith("socket:"), sender["held"])
        # Both commands were encoded with the sender's table: the cards decoded them.
        for entry in self.card1.commands.received + self.card2.commands.received:
            self.assertEqual(entry["verdict"], 1, entry)
        self.assertEqual([line for line in agent.lines() if "Vostrelcmd" in line], [])
        # The script, as ever, ran as root after both cards were told.
        self.assertEqual(agent.read("id.txt").strip(), "0")


class EitherSideEndsTest(RootTestCase):
    """When one side dies the other ends, so that the service manager starts the agent again;
    a running script goes on in either case."""

    def start_long_script(self):
        agent = self.start_agent()
        with open(agent.path("script-sleep"), "w") as sleep:
            sleep.write("2\n")
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("script.pid")),
                                   EVENT_TIMEOUT))
        return agent

    def test_killing_the_helper_ends_the_network_side(self):
        agent = self.start_long_script()
        os.kill(self.helper_of(agent), signal.SIGKILL)
        self.assertEqual(agent.wait_exit(10.0), 1)
        self.assertIn(HELPER_LOST, agent.lines())
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("finished")), 10.0),
                        "the running script was ended with the helper")

    def test_killing_the_network_side_ends_the_helper(self):
        agent = self.start_long_script()
        helper = self.helper_of(agent)
        agent.process.kill()
        agent.wait_exit(10.0)
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d/exe" % helper) or
                                   process_status(helper).get("State", "").startswith("Z"), 10.0),
                        "the helper outlived the network side")
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("finished")), 10.0),
                        "the running script was ended with the network side")


class OneProcessTest(AgentTestCase):
    def test_started_as_another_user_the_agent_runs_in_one_process(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to start the agent as another user")
        nobody = pwd.getpwnam("nobody")
        agent = self.agent(script=False)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write(SCRIPT)
        for path in (self.base, agent.folder):
            os.chmod(path, 0o755)
        for name in os.listdir(agent.folder) + [""]:
            os.chown(agent.path(name), nobody.pw_uid, nobody.pw_gid)
        agent.start(user=(nobody.pw_uid, nobody.pw_gid))
        self.assertIn(ONE_PROCESS, agent.lines())
        self.assertEqual(children_of(agent.process.pid), [])
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("finished")), EVENT_TIMEOUT))
        self.assertEqual(agent.read("id.txt").strip(), str(nobody.pw_uid))


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
