#!/usr/bin/env python3
"""System tests of the agent's first moments on Linux: control signals that arrive while it
starts. A stop must always end the agent; a pause must never keep shutdown commands from being
answered; no signal may end the process by its default action once the program runs.

    agent_startup_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, simcard  # noqa: E402
from harness.agents import AGENT_HOST, CARD1, AgentTestCase  # noqa: E402
from harness.constants import EVENT_CMD_OK, EVENT_STOP  # noqa: E402
from harness.test_support import NotifySocket, exclusive, wait_until  # noqa: E402

# The agent's stop hint: the service promises to be gone this long after a stop request.
STOP_HINT = 5.0
SIGUSR1_BIT = 1 << (signal.SIGUSR1 - 1)
REFUSED_PAUSE = "<4>SIGUSR1 (pause) ignored: the service accepts no control while it starts"


def wait_for_exec(agent, timeout=5.0):
    """Waits until the agent's process runs the agent's program (the fork is past its exec)."""
    program = os.path.join(agent.folder, "vostrel")

    def replaced():
        try:
            return os.readlink("/proc/%d/exe" % agent.process.pid) == program
        except OSError:
            return False
    return wait_until(replaced, timeout, interval=0.0002)


def control_signals_held(agent):
    """Whether the agent's main thread holds the control signals back: blocked, or waited for
    in sigtimedwait(), which takes them out of the blocked set while it waits."""
    pid = agent.process.pid
    try:
        with open("/proc/%d/wchan" % pid) as wchan:
            if "sigtimedwait" in wchan.read():
                return True
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & SIGUSR1_BIT != 0
    except OSError:
        pass
    return False


def command_when_listening(agent, timeout):
    """Sends the plain shutdown command as soon as the agent listens. Returns the reply and the
    seconds from the accepted connect to the reply."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
            connection.settimeout(5.0)
            connection.bind((CARD1, 0))
            try:
                connection.connect((AGENT_HOST, agent.port))
            except ConnectionRefusedError:
                time.sleep(0.01)
                continue
            connected = time.monotonic()
            connection.sendall(b"NPS00010001\0")
            try:
                reply = simcard._read_until_closed(connection, connected + 5.0)
            except socket.timeout:
                reply = None  # no answer within 5 s
            return reply, time.monotonic() - connected
    return None, None


class StartUpControlTest(AgentTestCase):
    def test_stop_at_any_moment_of_the_start_up_ends_the_agent(self):
        # Right after the exec, during the dispatcher's start, while the configuration loads
        # and around the listener's set-up. Agents run ten at a time.
        delays = [random.uniform(0.0, 0.003) for _ in range(20)] + \
                 [random.uniform(0.003, 0.7) for _ in range(10)]
        for batch_start in range(0, len(delays), 10):
            started = []
            for index, delay in enumerate(delays[batch_start:batch_start + 10]):
                agent = self.agent(folder_name="stop-%d" % (batch_start + index))
                agent.start(wait_for_start=False)
                self.assertTrue(wait_for_exec(agent), "the agent did not start")
                time.sleep(delay)
                requested = time.monotonic()
                agent.signal(signal.SIGTERM)
                started.append((agent, delay, requested))
            for agent, delay, requested in started:
                with self.subTest(delay_ms=round(delay * 1000, 2)):
                    code = agent.wait_exit(max(0.0, requested + STOP_HINT - time.monotonic()))
                    self.assertIsNotNone(code, "a stop %.2f ms after the start was lost; "
                                         "error stream:\n%s" % (delay * 1000, agent.stderr_text()))
                    # Before the program has blocked the signal, its default action ends it.
                    self.assertIn(code, (0, -signal.SIGTERM))
                    if code == 0 and any("0x40000002" in line for line in agent.lines()):
                        self.assertIn(EVENT_STOP, agent.lines())

    def test_stop_while_the_configuration_read_blocks(self):
        # A FIFO in place of the file: opening it waits for a writer that never comes.
        agent = self.agent(folder_name="fifo")
        os.remove(agent.path("Vostrel.conf"))
        os.mkfifo(agent.path("Vostrel.conf"))
        agent.start(wait_for_start=False)
        time.sleep(0.5)
        requested = time.monotonic()
        agent.signal(signal.SIGTERM)
        code = agent.wait_exit(STOP_HINT)
        self.assertEqual(code, 0, "not stopped within %.0f s; error stream:\n%s"
                         % (STOP_HINT, agent.stderr_text()))
        self.assertLess(time.monotonic() - requested, STOP_HINT)
        self.assertIn(EVENT_STOP, agent.lines())
        self.assertFalse([line for line in agent.lines() if "0x40000002" in line],
                         "the agent started to listen after the stop")

    def test_configuration_that_cannot_be_read_is_reported(self):
        # Each is there but cannot be read: the agent says so once and goes on with the defaults,
        # which listen on the card port 7006 that other tests share.
        for kind in ("folder", "dangling link"):
            with self.subTest(kind=kind), exclusive("card-command-port"):
                agent = self.agent(folder_name=kind.replace(" ", "-"))
                conf = agent.path("Vostrel.conf")
                os.remove(conf)
                if kind == "folder":
                    os.mkdir(conf)
                else:
                    os.symlink(agent.path("missing.conf"), conf)
                agent.start(wait_for_start=False)
                prefix = "<3>%s: " % conf
                self.assertTrue(wait_until(
                    lambda: any(line.startswith(prefix) for line in agent.lines()), 10.0),
                    agent.stderr_text())
                reports = [line for line in agent.lines() if line.startswith(prefix)]
                self.assertEqual(len(reports), 1, reports)
                self.assertTrue(reports[0].endswith("; the default settings stay"), reports[0])
                agent.finish()

    def test_unit_starts_the_agent_with_the_service_options(self):
        # The systemd unit gives the agent the options that the Windows service is registered
        # with; without them the node watch would probe every second instead of every 10.
        with open(os.path.join(self.bin_dir, "vostrel.service")) as unit:
            starts = [line.split("=", 1)[1].split() for line in unit
                      if line.startswith("ExecStart=")]
        self.assertEqual(len(starts), 1, starts)
        self.assertEqual(os.path.basename(starts[0][0]), "vostrel")
        self.assertEqual(starts[0][1:], ["-t:10", "-p:5769"])

    def test_pause_right_after_start_never_holds_off_commands(self):
        for delay in (0.02, 0.05, 0.3):
            for attempt in range(3):
                with self.subTest(delay_ms=int(delay * 1000), attempt=attempt):
                    name = "pause-%d-%d" % (delay * 1000, attempt)
                    notify = NotifySocket(os.path.join(self.base, name + ".notify"))
                    self.addCleanup(notify.close)
                    agent = self.agent(folder_name=name)
                    agent.start(wait_for_start=False,
                                environment=dict(os.environ, NOTIFY_SOCKET=notify.path))
                    self.assertTrue(wait_for_exec(agent))
                    execed = time.monotonic()
                    # Before the program's first instruction has run a signal's default action
                    # still applies; under ThreadSanitizer its runtime alone takes tens of
                    # milliseconds to start before the program holds the signals back.
                    self.assertTrue(wait_until(lambda: control_signals_held(agent), 2.0,
                                               interval=0.0002))
                    time.sleep(max(0.0, execed + delay - time.monotonic()))
                    running_before = notify.receive_until("READY=1", 0)
                    agent.signal(signal.SIGUSR1)
                    paused = notify.receive_until("STATUS=Paused", 2.0)
                    if not paused:
                        # Only a service that was still starting may refuse the pause.
                        self.assertFalse(running_before, notify.messages)
                        self.assertTrue(agent.wait_for_line(REFUSED_PAUSE, 2.0),
                                        agent.stderr_text())
                    reply, elapsed = command_when_listening(agent, 10.0)
                    self.assertEqual(reply, b"OK\0", agent.stderr_text())
                    self.assertLess(elapsed, 1.0)
                    self.assertTrue(agent.wait_for_line(EVENT_CMD_OK % CARD1))
                    if paused:
                        notify.messages.clear()
                        agent.signal(signal.SIGUSR2)
                        self.assertTrue(notify.receive_until("STATUS=Listening on port", 2.0),
                                        notify.messages)
                    self.assertIsNone(agent.process.poll())
                    agent.finish()

    def test_control_signals_are_held_when_main_begins(self):
        # The program holds the control signals back before its own code runs: gdb stops it at
        # the first line of main and reads the blocked set.
        if shutil.which("gdb") is None:
            self.skipTest("gdb is not installed")
        agent = self.agent(folder_name="gdb")
        completed = subprocess.run(
            ["gdb", "-nx", "-batch", "-ex", "break main", "-ex", "run", "-ex", "info proc status",
             "-ex", "kill", agent.path("vostrel")],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120, cwd=agent.folder)
        output = completed.stdout.decode("utf-8", "replace")
        blocked = [line.split()[1] for line in output.splitlines() if line.startswith("SigBlk:")]
        self.assertEqual(len(blocked), 1, output + completed.stderr.decode("utf-8", "replace"))
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2):
            self.assertTrue(int(blocked[0], 16) & (1 << (signum - 1)),
                            "%s is not blocked when main begins" % signum.name)

    def test_control_signals_in_the_first_moments_do_not_end_the_agent(self):
        # As soon as the signals are blocked (before main runs), a pause or a continue must be
        # taken by the agent, not by the signal's default action, which ends the process.
        for attempt in range(10):
            signum = signal.SIGUSR1 if attempt % 2 == 0 else signal.SIGUSR2
            with self.subTest(signal=signum.name, attempt=attempt):
                agent = self.agent(folder_name="early-%d" % attempt)
                agent.start(wait_for_start=False)
                self.assertTrue(wait_for_exec(agent))
                self.assertTrue(wait_until(lambda: control_signals_held(agent), 2.0,
                                           interval=0.0002))
                time.sleep(random.uniform(0.0, 0.003))
                agent.signal(signum)
                reply, _ = command_when_listening(agent, 10.0)
                self.assertEqual(reply, b"OK\0", agent.stderr_text())
                self.assertIsNone(agent.process.poll())
                agent.finish()


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
