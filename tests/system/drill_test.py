#!/usr/bin/env python3
"""System tests of the drill and of the scripts' ends on Linux: the real `vostrel` on loopback,
asked by the real `vostrelcmd -drill`, and the events that record how each script it started
ended.

    drill_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, simcard  # noqa: E402
from harness.agents import AGENT_HOST, CARD1, AgentTestCase  # noqa: E402
from harness.constants import (EVENT_STOP, ID_CMD_OK, ID_DRILL_NG, ID_DRILL_OK,  # noqa: E402
                               ID_SCRIPT_END, ID_SCRIPT_FAILED, ID_SCRIPT_RUNNING_AT_STOP)
from harness.test_support import wait_until  # noqa: E402

EXIT_NG = 254          # -2 as the host reports it
EXIT_DRILL_FAILED = 1
# A drill script that counts its runs, one word a run.
DRILL_SCRIPT = "echo drill >> drill-runs.txt\nid -u > drill-uid.txt\n"
SCRIPT_END_TEXT = re.compile(r"^(\S+), exit code (\d+), run time (\d+\.\d{3}) s$")


class DrillTest(AgentTestCase):
    def agent_with_drill_script(self, **options):
        agent = self.agent(**options)
        with open(agent.path("dodrill.sh"), "w") as script:
            script.write(DRILL_SCRIPT)
        return agent

    def drill(self, agent, timeout=None):
        """Runs `vostrelcmd -drill` against the agent; returns the completed process."""
        arguments = [os.path.join(self.bin_dir, "vostrelcmd"), "-i", AGENT_HOST,
                     "-p", str(agent.port)]
        if timeout is not None:
            arguments += ["-t", str(timeout)]
        return subprocess.run(arguments + ["-drill"], capture_output=True, timeout=180,
                              stdin=subprocess.DEVNULL)

    def drill_runs(self, agent):
        try:
            with open(agent.path("drill-runs.txt")) as runs:
                return len(runs.read().split())
        except FileNotFoundError:
            return 0

    def test_a_drill_from_an_allowed_sender_walks_the_path_and_shuts_nothing_down(self):
        agent = self.agent_with_drill_script(conf_lines=["ALLOWED_SENDERS=127.0.0.1"]).start()
        started = time.monotonic()
        completed = self.drill(agent)
        elapsed = time.monotonic() - started
        report = completed.stdout.decode()
        self.assertEqual(completed.returncode, 0, completed)
        self.assertEqual(completed.stderr, b"")
        lines = report.splitlines()
        self.assertEqual(lines[0], "DRILL OK: every step worked; nothing was shut down")
        self.assertIn("[sender] ok: 127.0.0.1 is admitted: it is among ALLOWED_SENDERS= "
                      "(127.0.0.1)", lines)
        self.assertIn("[shutdown script] ok: %s is there and could be started (the drill does "
                      "not run it)" % agent.path("doshutdown.sh"), lines)
        self.assertTrue(any(line.startswith("[drill script] ok: %s ran: exit code 0, run time "
                                            % agent.path("dodrill.sh")) for line in lines), report)
        # The drill script ran once; the shutdown script did not run at all.
        self.assertEqual(self.drill_runs(agent), 1)
        # Like the shutdown script it runs with the agent's rights: as root when the agent was
        # started as root, by the privileged side of the split.
        self.assertEqual(agent.read("drill-uid.txt").strip(), str(os.geteuid()))
        time.sleep(0.5)
        self.assertFalse(os.path.exists(agent.path("marker")), "the shutdown script ran")
        self.assertTrue(agent.wait_for_event(ID_DRILL_OK, "127.0.0.1"), agent.stderr_text())
        self.assertNotIn(ID_CMD_OK, [event for event, _ in agent.events()])
        self.assertTrue(any(event == ID_SCRIPT_END and text.startswith("dodrill.sh, exit code 0,")
                            for event, text in agent.events()), agent.stderr_text())
        print("\nplain drill: exit %d in %.2f s, %d report lines, %d drill script run(s)"
              % (completed.returncode, elapsed, len(lines), self.drill_runs(agent)))

    def test_a_sender_outside_the_list_is_refused(self):
        agent = self.agent_with_drill_script(conf_lines=["ALLOWED_SENDERS=127.0.0.2"]).start()
        completed = self.drill(agent)
        self.assertEqual((completed.returncode, completed.stdout), (EXIT_NG, b"NG\n"), completed)
        self.assertRegex(completed.stderr.decode(),
                         r"^Vostrelcmd: 127\.0\.0\.1 port \d+ closed the connection without a "
                         r"reply \(an agent does so to a sender that its ALLOWED_SENDERS= leaves "
                         r"out, or while it is flooded\)\n$")
        self.assertEqual(self.drill_runs(agent), 0)
        self.assertNotIn(ID_DRILL_OK, [event for event, _ in agent.events()])

    def test_without_a_shutdown_script_the_drill_fails_and_names_it(self):
        agent = self.agent_with_drill_script(script=False).start()
        completed = self.drill(agent)
        report = completed.stdout.decode()
        self.assertEqual(completed.returncode, EXIT_DRILL_FAILED, completed)
        self.assertEqual(report.splitlines()[0], "DRILL NG: first failed step: shutdown script")
        # A privilege-separated agent (started as root) tells what its privileged side found
        # at the start.
        self.assertRegex(report, r"(?m)^\[shutdown script\] PROBLEM: %s: not found( when the "
                                 r"agent started)?: a shutdown command would be answered "
                                 r"CMD_ERROR and nothing would shut the computer down$"
                         % re.escape(agent.path("doshutdown.sh")))
        self.assertEqual(completed.stderr,
                         b'Vostrelcmd: the drill failed at step "shutdown script"\n')
        self.assertTrue(agent.wait_for_event(ID_DRILL_NG, "127.0.0.1"), agent.stderr_text())
        # The drill script still ran, and the drill said how.
        self.assertEqual(self.drill_runs(agent), 1)

    def test_the_shutdown_scripts_exit_code_and_run_time_are_recorded(self):
        agent = self.agent(script=False)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write("sleep 1\nexit 3\n")
        agent.start()
        sent = time.monotonic()
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(agent.wait_for_event(ID_SCRIPT_FAILED), agent.stderr_text())
        waited = time.monotonic() - sent
        (text,) = [text for event, text in agent.events() if event == ID_SCRIPT_FAILED]
        name, code, run_time = SCRIPT_END_TEXT.match(text).groups()
        self.assertEqual((name, code), ("doshutdown.sh", "3"))
        self.assertGreaterEqual(float(run_time), 1.0)
        self.assertLessEqual(float(run_time), waited)
        # A warning in the journal, after the command's own events.
        lines = agent.lines()
        failed = [line for line in lines if line.startswith("<4>0x80000412 ")]
        self.assertEqual(failed, ["<4>0x80000412 Vostrel SCRIPT FAILED (%s)." % text])
        self.assertLess(lines.index("<6>0x40000001 Vostrel CMD OK (from %s)." % CARD1),
                        lines.index(failed[0]))
        print("\nscript exiting 3 after a second: recorded %r" % text)

    def test_a_script_still_running_at_the_stop_is_recorded_before_it(self):
        agent = self.agent(script=False)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write("sleep 10\n")
        agent.start()
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(agent.wait_for_event(ID_CMD_OK), agent.stderr_text())
        time.sleep(0.3)
        agent.stop()
        self.assertEqual(agent.process.returncode, 0)
        lines = agent.lines()
        running = [line for line in lines if line.startswith("<4>0x80000413 ")]
        self.assertEqual(len(running), 1, agent.stderr_text())
        self.assertRegex(running[0], r"^<4>0x80000413 Vostrel SCRIPT RUNNING AT STOP "
                                     r"\(doshutdown\.sh, running for \d+\.\d{3} s\)\.$")
        self.assertLess(lines.index(running[0]), lines.index(EVENT_STOP))

    def test_drills_one_at_a_time(self):
        # The first drill's script waits for the test (at most 30 s); a drill that comes
        # meanwhile is told that one runs.
        agent = self.agent()
        with open(agent.path("dodrill.sh"), "w") as script:
            script.write("touch started\n"
                         "for i in $(seq 300); do [ -e release ] && break; sleep 0.1; done\n" +
                         DRILL_SCRIPT)
        agent.start()
        first = subprocess.Popen([os.path.join(self.bin_dir, "vostrelcmd"), "-i", AGENT_HOST,
                                  "-p", str(agent.port), "-drill"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("started")), 10),
                        agent.stderr_text())
        second = self.drill(agent)
        open(agent.path("release"), "w").close()
        self.assertEqual(second.returncode, EXIT_DRILL_FAILED, second)
        self.assertTrue(second.stdout.startswith(b"DRILL BUSY: another drill has been running "
                                                 b"for "), second)
        self.assertEqual(second.stderr, b"Vostrelcmd: the agent is running another drill; try "
                                        b"again when it has ended\n")
        out, _ = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 0, out)
        self.assertEqual(self.drill_runs(agent), 1)
        events = [event for event, _ in agent.events()]
        self.assertEqual((events.count(ID_DRILL_OK), events.count(ID_DRILL_NG)), (1, 1))

if __name__ == "__main__":
    sys.exit(options.run_native_tests())
