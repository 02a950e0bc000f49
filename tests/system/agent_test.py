#!/usr/bin/env python3
"""System tests of the agent on Linux: the real `vostrel` program, on loopback, driven as the UPS
cards drive it (simulated cards send from 127.0.0.2 and 127.0.0.3).

Each test installs the agent in a fresh folder of its own (the program, its key file,
Vostrel.conf with a free port and a doshutdown.sh that leaves a marker), starts it, waits for its
Start event on the error stream and then talks to it.

    agent_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import errno
import grp
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, simcard  # noqa: E402
from harness.agents import (AGENT_HOST, CARD1, CARD2, EVENT_TIMEOUT, START_TIMEOUT,  # noqa: E402
                            AgentTestCase, NativeAgent, run_check)
from harness.constants import (EVENT_CMD_ERROR, EVENT_CMD_OK, EVENT_LISTEN_ERROR,  # noqa: E402
                               EVENT_RECV_START, EVENT_SOCKET_ERROR, EVENT_START, EVENT_STOP)
from harness.test_support import NotifySocket, exclusive, free_port, wait_until  # noqa: E402

BIND_FAILED = "<3>エラー: bindの実行が失敗しました。"
BIND_REASON = "<3>bind failed on port %d: %s (system error %d)"
# The exit status of an agent whose listener set-up failed at bind (100 + step 3).
EXIT_BIND_FAILED = 103
PAUSED_LINE = "<6>Paused (SIGUSR1): the worker is held; commands are still served"
CONTINUED_LINE = "<6>Continued (SIGUSR2): the worker runs again"
# The exit status of an agent whose accept thread could not be started (100 + 5).
EXIT_ACCEPT_THREAD_FAILED = 105
THREAD_FAILED = "<3>エラー: スレッドを作成できません。"
ACCEPT_THREAD_LINE = "<3>the accept thread could not be started: nothing would take the " \
    "connections on port %d, so the agent ends (service-specific code 0x10000005)"
SIGHUP_LINE = "<4>SIGHUP ignored: the settings are read at start only; restart the service to " \
    "apply changed settings"


class CommandTest(AgentTestCase):
    def test_plain_command_runs_script_in_agent_folder_and_answers_ok(self):
        agent = self.agent().start()
        reply = simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1)
        self.assertEqual(reply, b"OK\0")
        self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
        self.assertEqual(agent.read("marker").strip(), agent.folder)
        self.assert_line(agent, EVENT_CMD_OK % CARD1)
        lines = agent.lines()
        self.assertLess(lines.index(EVENT_RECV_START % CARD1), lines.index(EVENT_CMD_OK % CARD1))
        # Every line carries a journal priority; standard output stays empty.
        for line in lines:
            self.assertRegex(line, r"^<[346]>")
        agent.finish()
        self.assertEqual(agent.stdout_data, b"")

    def test_script_runs_in_own_session_without_agent_sockets_or_signal_state(self):
        agent = self.agent().start()
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
        stat = agent.read("stat.txt")
        fields = stat[stat.rindex(")") + 2:].split()
        script_pid, session = int(stat.split()[0]), int(fields[3])
        self.assertEqual(session, script_pid, "the script is not a session leader")
        self.assertNotIn("socket:", agent.read("fds.txt"),
                         "the script inherited a socket of the agent")
        signals = dict(line.split(":") for line in agent.read("signals.txt").split("\n") if line)
        self.assertEqual(int(signals["SigBlk"], 16), 0, "signals stay blocked in the script")
        sigpipe_bit = 1 << (signal.SIGPIPE - 1)
        self.assertEqual(int(signals["SigIgn"], 16) & sigpipe_bit, 0,
                         "SIGPIPE stays ignored in the script")
        # Pause and continue reach every process of the unit through "systemctl kill"; the
        # script ignores them, and so do the programs it starts.
        for signum in (signal.SIGUSR1, signal.SIGUSR2):
            self.assertTrue(int(signals["SigIgn"], 16) & (1 << (signum - 1)),
                            "%s would end the script" % signum.name)

    def test_secure_command_answers_ok(self):
        agent = self.agent().start()
        reply = simcard.send_shutdown(AGENT_HOST, agent.port, secure=True, source=CARD2,
                                      keys_path=os.path.join(self.bin_dir, "Vostrelcmd.keys"))
        self.assertEqual(reply, b"OK\0")
        self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
        self.assert_line(agent, EVENT_CMD_OK % CARD2)

    def test_received_texts(self):
        agent = self.agent().start()
        cases = [
            # (what is sent, reply, end event, script runs)
            (b"NPS00010001 and more\0", b"OK\0", EVENT_CMD_OK, True),
            (b"NPS01010101\0", b"OK\0", EVENT_CMD_OK, True),
            # 71 bytes: only the first 63 are kept, and the command still comes first.
            (b"NPS00010001" + b"x" * 60, b"OK\0", EVENT_CMD_OK, True),
            # The last byte received is taken for the zero byte, whatever it is.
            (b"NPS00010001", b"CMD_ERROR\0", EVENT_CMD_ERROR, False),
            (b"NPS0001000\0", b"CMD_ERROR\0", EVENT_CMD_ERROR, False),
            (b"N", b"CMD_ERROR\0", EVENT_CMD_ERROR, False),
            (b"\0", b"CMD_ERROR\0", EVENT_CMD_ERROR, False),
            (b"nps00010001\0", b"CMD_ERROR\0", EVENT_CMD_ERROR, False),
            (None, b"CMD_ERROR\0", EVENT_CMD_ERROR, False),  # closed without sending
        ]
        for index, (payload, expected_reply, end_event, runs_script) in enumerate(cases):
            with self.subTest(payload=payload):
                agent.remove_script_results()
                source = CARD1 if index % 2 == 0 else CARD2
                before = agent.lines().count(end_event % source)
                reply = simcard.send_raw(AGENT_HOST, agent.port, payload or b"", source=source,
                                         close_without_send=payload is None)
                self.assertEqual(reply, expected_reply)
                self.assertTrue(wait_until(
                    lambda: agent.lines().count(end_event % source) > before, EVENT_TIMEOUT),
                    "no end event %r" % (end_event % source))
                if runs_script:
                    self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
                else:
                    time.sleep(0.2)
                    self.assertFalse(os.path.exists(agent.path("marker")),
                                     "doshutdown.sh ran for a text that is no command")

    def test_secure_card_command_is_a_socket_error(self):
        agent = self.agent().start()
        reply = self.secure_card_command(agent, "4000", "0000", source=CARD1)
        self.assertEqual(reply, b"SOCKET_ERROR\0")
        self.assert_line(agent, EVENT_SOCKET_ERROR % CARD1)
        self.assertFalse(os.path.exists(agent.path("marker")))

    def test_silent_peer_gets_cmd_error_after_about_two_seconds(self):
        agent = self.agent().start()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
            connection.settimeout(10.0)
            connection.bind((CARD1, 0))
            connection.connect((AGENT_HOST, agent.port))
            started = time.monotonic()
            reply = simcard._read_until_closed(connection, started + 10.0)
            elapsed = time.monotonic() - started
        self.assertEqual(reply, b"CMD_ERROR\0")
        self.assertGreaterEqual(elapsed, 1.5)
        self.assertLessEqual(elapsed, 4.0)
        self.assert_line(agent, EVENT_CMD_ERROR % CARD1)

    def test_missing_script_answers_cmd_error(self):
        agent = self.agent(script=False).start()
        reply = simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1)
        self.assertEqual(reply, b"CMD_ERROR\0")
        self.assert_line(agent, EVENT_CMD_ERROR % CARD1)

    def test_folder_with_blanks_and_shell_characters(self):
        # Were the path ever parsed by a shell, "$(touch injected)" would run.
        agent = self.agent(folder_name="UPS agent $(touch injected)").start()
        reply = simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1)
        self.assertEqual(reply, b"OK\0")
        self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
        self.assertEqual(agent.read("marker").strip(), agent.folder)
        for folder in (agent.folder, self.base, "/"):
            self.assertFalse(os.path.exists(os.path.join(folder, "injected")),
                             "the folder name was run by a shell")


class ListenerTest(AgentTestCase):
    def test_port_in_use_reports_bind_error_and_ends(self):
        # Another program listening on the port, and one that only holds it bound.
        for listening in (True, False):
            with self.subTest(listening=listening):
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
                    blocker.bind(("0.0.0.0", 0))
                    if listening:
                        blocker.listen(1)
                    port = blocker.getsockname()[1]
                    agent = self.agent(folder_name="agent-%s" % listening, port=port)
                    notify = NotifySocket(os.path.join(self.base, "agent-%s.notify" % listening))
                    self.addCleanup(notify.close)
                    agent.start(wait_for_start=False,
                                environment=dict(os.environ, NOTIFY_SOCKET=notify.path))
                    code = agent.wait_exit(15.0)
                    agent.finish()
                # A failed start is a failure: a non-zero status that names the failed step, and
                # no readiness ever, so that systemd counts it and "systemctl start" fails.
                self.assertEqual(code, EXIT_BIND_FAILED, "the agent did not end by itself with "
                                 "the bind failure's status; error stream:\n" + agent.stderr_text())
                notify.receive_until("STATUS=Stopped", 1.0)
                self.assertFalse([m for m in notify.messages if "READY=1" in m], notify.messages)
                lines = agent.lines()
                self.assertIn(BIND_FAILED, lines)
                # The system's reason follows the described line, on a line of its own.
                reason = BIND_REASON % (port, os.strerror(errno.EADDRINUSE), errno.EADDRINUSE)
                self.assertIn(reason, lines)
                self.assertEqual(lines.index(reason), lines.index(BIND_FAILED) + 1, lines)
                self.assertIn(EVENT_LISTEN_ERROR % port, lines)
                self.assertFalse([line for line in lines if "0x40000002" in line],
                                 "Start event although the port is in use")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the agent as a user of its own")
    def test_accept_thread_that_cannot_start_ends_with_its_own_code(self):
        # The agent runs as a user that has no other process, with room for a few threads: the
        # main thread, the dispatcher's service thread and the worker always; with a fourth, the
        # configuration loader comes and goes and the node watch takes its place. The accept
        # thread cannot be made either way. A sanitizer's own thread comes on top.
        runtime = int(os.environ.get("VOSTREL_RUNTIME_THREADS", "0"))
        user = 47000 + os.getpid() % 1000
        agent = self.agent(conf_lines=["IP_ADDR=127.0.0.9"])
        for path in (self.base, agent.folder):
            os.chmod(path, 0o755)
        node_watch_failed = ("<4>the node watch could not be started (no thread): 127.0.0.9 is "
                             "not watched")
        for threads, watched in ((4, True), (3, False)):
            with self.subTest(threads=threads):
                def as_user_with_few_threads(limit=threads + runtime):
                    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
                    os.setgid(user)
                    os.setuid(user)

                completed = subprocess.run([agent.path("vostrel"), "-t:600"], cwd="/",
                                           stdin=subprocess.DEVNULL, capture_output=True,
                                           timeout=30, preexec_fn=as_user_with_few_threads)
                lines = completed.stderr.decode("utf-8", "replace").splitlines()
                print("\n".join(lines), file=sys.stderr)
                self.assertEqual(completed.returncode, EXIT_ACCEPT_THREAD_FAILED, lines)
                self.assertIn(THREAD_FAILED, lines)
                # The configuration is read with or without a thread of its own: the port is
                # the configured one.
                self.assertEqual(lines[lines.index(THREAD_FAILED) + 1],
                                 ACCEPT_THREAD_LINE % agent.port)
                # The port was had: no bind is tried again, and none fails.
                self.assertNotIn(BIND_FAILED, lines)
                self.assertIn(EVENT_LISTEN_ERROR % agent.port, lines)
                self.assertEqual(node_watch_failed not in lines, watched, lines)

    def test_restart_right_after_a_command_listens_again(self):
        # The agent closes connections first, so their ends wait in TIME_WAIT on its port; a
        # restarted agent must still be able to listen there.
        first = self.agent(folder_name="first").start()
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, first.port, source=CARD1), b"OK\0")
        self.assert_line(first, EVENT_CMD_OK % CARD1)
        first.signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(10.0), 0)
        second = self.agent(folder_name="second", port=first.port).start()
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, second.port, source=CARD2), b"OK\0")


class ConfigurationFileTest(AgentTestCase):
    """Vostrel.conf as administrators write it, with the mistakes they make."""

    def install_with(self, content, port):
        """An agent whose Vostrel.conf holds exactly these bytes, expected to listen on port."""
        agent = self.agent(folder_name="agent-%d" % len(self.agents), port=port)
        with open(agent.path("Vostrel.conf"), "wb") as conf:
            conf.write(content)
        return agent

    def test_a_port_no_card_could_reach_falls_back_to_7006_and_says_why(self):
        # PORT=65536 listened on a port that nobody chose, with "Start (port 65536)".
        with exclusive("card-command-port"):
            agent = self.install_with(b"PORT=65536\nALLOWED_SENDERS=127.0.0.2\n", 7006).start()
            self.assertIn('<4>Vostrel.conf line 1 "PORT=65536": PORT= takes 1 to 65535: the agent '
                          'ignores 65536 and uses the default 7006', agent.lines())
            self.assertNotIn(EVENT_START % 65536, agent.lines())
            self.assertEqual(simcard.send_shutdown(AGENT_HOST, 7006, source=CARD1), b"OK\0")
            self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
            agent.stop()

    def test_a_file_saved_by_a_windows_editor_is_read_as_it_says(self):
        # With a byte-order mark the first line was no key, and the agent listened on 7006;
        # saved as UTF-16 ("Unicode") the whole file was ignored.
        text = "PORT=%d\r\nALLOWED_SENDERS=127.0.0.2\r\n"
        cases = [
            ("UTF-8 with a byte-order mark", lambda t: b"\xef\xbb\xbf" + t.encode("ascii")),
            ("UTF-16 little-endian", lambda t: t.encode("utf-16")),  # with its mark
            ("UTF-16 big-endian", lambda t: b"\xfe\xff" + t.encode("utf-16-be")),
        ]
        for name, encode in cases:
            with self.subTest(encoding=name):
                port = free_port()
                agent = self.install_with(encode(text % port), port).start()
                # Only the note of the user the network side runs as may stand there.
                self.assertEqual([line for line in agent.lines() if line.startswith("<4>")
                                  and "the network side runs as" not in line], [],
                                 agent.stderr_text())
                self.assertEqual(simcard.send_shutdown(AGENT_HOST, port, source=CARD1), b"OK\0")
                # Only the listed sender is served: the file was read to its end.
                try:
                    refused = simcard.send_shutdown(AGENT_HOST, port, source=CARD2)
                except ConnectionResetError:
                    refused = b""
                self.assertEqual(refused, b"")
                agent.stop()

    def test_a_broken_utf16_file_is_refused_whole_with_its_encoding_named(self):
        # Half read, PORT= would hold and ALLOWED_SENDERS= not: refused, the defaults stay.
        with exclusive("card-command-port"):
            content = ("PORT=24007\r\nALLOWED_SENDERS=127.0.0.2\r\n").encode("utf-16") + b"#"
            agent = self.install_with(content, 7006).start()
            self.assert_line(agent, "<3>%s: saved as UTF-16 (little-endian), but it ends in the "
                             "middle of a character (an odd number of bytes); the default "
                             "settings stay" % agent.path("Vostrel.conf"))
            agent.stop()


class ControlTest(AgentTestCase):
    def test_stop_signals(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                agent = self.agent(folder_name="agent-" + signum.name).start()
                requested = time.monotonic()
                agent.signal(signum)
                code = agent.wait_exit(10.0)
                elapsed = time.monotonic() - requested
                self.assertEqual(code, 0)
                self.assertIn(EVENT_STOP, agent.lines())
                # The worker records the stop and then waits 2 seconds.
                self.assertGreaterEqual(elapsed, 1.8)
                self.assertLessEqual(elapsed, 3.5)

    def test_stop_while_paused(self):
        agent = self.agent().start()
        agent.signal(signal.SIGUSR1)
        time.sleep(0.5)
        self.assertIsNone(agent.process.poll(), "pausing ended the agent")
        requested = time.monotonic()
        agent.signal(signal.SIGTERM)
        code = agent.wait_exit(10.0)
        elapsed = time.monotonic() - requested
        self.assertEqual(code, 0)
        self.assert_line(agent, EVENT_STOP, timeout=0)
        self.assertGreaterEqual(elapsed, 1.8)
        self.assertLessEqual(elapsed, 3.5)

    def test_commands_are_served_while_paused_and_after_continue(self):
        agent = self.agent().start()
        agent.signal(signal.SIGUSR1)
        # The journal confirms the pause, as the service manager's state does on Windows.
        self.assert_line(agent, PAUSED_LINE)
        time.sleep(0.5)
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run while paused")
        agent.remove_script_results()
        agent.signal(signal.SIGUSR2)
        self.assert_line(agent, CONTINUED_LINE)
        time.sleep(0.5)
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD2), b"OK\0")
        self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run after continue")
        self.assertNotIn(EVENT_STOP, agent.lines())
        self.assertIsNone(agent.process.poll())
        # A continue while running and a pause while paused say that nothing changed.
        agent.signal(signal.SIGUSR2)
        self.assert_line(agent, "<6>SIGUSR2 (continue): not paused; nothing to continue")
        agent.signal(signal.SIGUSR1)
        self.assert_line(agent, PAUSED_LINE, timeout=EVENT_TIMEOUT)
        self.assertTrue(wait_until(lambda: agent.lines().count(PAUSED_LINE) == 2, EVENT_TIMEOUT))
        agent.signal(signal.SIGUSR1)
        self.assert_line(agent, "<6>SIGUSR1 (pause): paused already; commands are still served")
        self.assertEqual(agent.lines().count(CONTINUED_LINE), 1)

    def test_systemd_notifications(self):
        # A leading '@' names a socket in the abstract namespace, as systemd may pass it.
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                folder = "agent-abstract" if abstract else "agent-path"
                name = "@vostrel-test-%d-%s" % (os.getpid(), folder)
                with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
                    if abstract:
                        notify.bind("\0" + name[1:])
                    else:
                        name = os.path.join(self.base, "notify-socket")
                        notify.bind(name)
                    notify.settimeout(0.2)
                    messages = []

                    def receive_until(text, timeout=EVENT_TIMEOUT):
                        deadline = time.monotonic() + timeout
                        while time.monotonic() < deadline:
                            if any(text in message for message in messages):
                                return True
                            try:
                                messages.append(notify.recv(4096).decode())
                            except socket.timeout:
                                pass
                        return any(text in message for message in messages)

                    environment = dict(os.environ, NOTIFY_SOCKET=name)
                    agent = self.agent(folder_name=folder).start(environment=environment)
                    listening = "listening on port %d" % agent.port
                    self.assertTrue(receive_until("READY=1\nSTATUS=Listening on port %d; no "
                                                  "command yet" % agent.port), messages)
                    agent.signal(signal.SIGUSR1)
                    self.assertTrue(receive_until("STATUS=Paused (commands are still served); " +
                                                  listening), messages)
                    self.assertEqual(
                        simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
                    self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
                    # The last command, its outcome, sender and local time.
                    self.assertTrue(receive_until("CMD OK (from %s)" % CARD1), messages)
                    # Then the script's end: its exit code and run time.
                    self.assertTrue(receive_until("doshutdown.sh ended: exit code 0, run time "),
                                    messages)
                    last = [m for m in messages if "CMD OK (from %s)" % CARD1 in m][-1]
                    self.assertRegex(last, r"^STATUS=Paused \(commands are still served\); " +
                                     re.escape(listening) + r"; last command "
                                     r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, CMD OK \(from " +
                                     re.escape(CARD1) + r"\); doshutdown\.sh ended: exit code 0, "
                                     r"run time \d+\.\d{3} s$")
                    self.assertNotIn("NOTIFY_SOCKET=", agent.read("env.txt"),
                                     "the script would speak for the agent to systemd")
                    agent.signal(signal.SIGTERM)
                    self.assertTrue(receive_until("STOPPING=1"), messages)
                    self.assertEqual(agent.wait_exit(10.0), 0)


    def test_ready_is_announced_once_the_port_accepts(self):
        # Ready is what "systemctl start" waits for: right after it, a card's command must be
        # taken, in every try.
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                notify = NotifySocket(os.path.join(self.base, "ready-%d.notify" % attempt))
                self.addCleanup(notify.close)
                agent = self.agent(folder_name="ready-%d" % attempt)
                agent.start(wait_for_start=False,
                            environment=dict(os.environ, NOTIFY_SOCKET=notify.path))
                self.assertTrue(notify.receive_until("READY=1", START_TIMEOUT),
                                agent.stderr_text())
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
                    connection.settimeout(10.0)
                    connection.bind((CARD1, 0))
                    connection.connect((AGENT_HOST, agent.port))  # refused would raise
                    connection.sendall(b"NPS00010001\0")
                    reply = simcard._read_until_closed(connection, time.monotonic() + 10.0)
                self.assertEqual(reply, b"OK\0")
                agent.finish()

    def test_sighup_leaves_the_agent_running(self):
        agent = self.agent().start()
        agent.signal(signal.SIGHUP)
        self.assert_line(agent, SIGHUP_LINE)
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertIsNone(agent.process.poll(), "SIGHUP ended the agent")
        self.assertNotIn(EVENT_STOP, agent.lines())
        self.assertEqual(agent.lines().count(SIGHUP_LINE), 1)
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait_exit(10.0), 0)

    def test_pause_and_continue_sent_to_every_process_leave_a_running_script_alone(self):
        # "systemctl kill -s SIGUSR1 vostrel.service" signals every process of the unit: the
        # agent, the running script and what the script started.
        agent = self.agent(script=False)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write("echo $$ > script.pid\nsleep 3 &\necho $! > child.pid\nwait\n"
                         "echo finished > finished\n")
        agent.start()
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("child.pid")),
                                   EVENT_TIMEOUT))
        time.sleep(0.1)  # the script's "wait" has begun
        pids = [agent.process.pid] + [int(agent.read(name)) for name in ("script.pid", "child.pid")]
        for signum in (signal.SIGUSR1, signal.SIGUSR2):
            for pid in pids:
                os.kill(pid, signum)
            time.sleep(0.2)
        self.assertTrue(wait_until(lambda: os.path.exists(agent.path("finished")), 10.0),
                        "the script or its child was ended by a pause or a continue")
        self.assertIsNone(agent.process.poll())


OPEN_TO_ALL = "<4>Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are accepted from " \
    "any address"
REFUSED = "<4>Command from %s refused: the address is not among ALLOWED_SENDERS= in Vostrel.conf"


class AllowedSendersTest(AgentTestCase):
    def send_and_observe(self, agent, source, payload):
        """Sends from source; returns the reply once the connection's end event is in."""
        agent.remove_script_results()
        ends = (EVENT_CMD_OK % source, EVENT_CMD_ERROR % source, EVENT_SOCKET_ERROR % source)
        before = sum(agent.lines().count(end) for end in ends)
        if payload == "secure card command":
            reply = self.secure_card_command(agent, "4000", "0000", source=source)
        else:
            reply = simcard.send_raw(AGENT_HOST, agent.port, payload, source=source)
        self.assertTrue(wait_until(
            lambda: sum(agent.lines().count(end) for end in ends) > before, EVENT_TIMEOUT),
            "no end event for %s:\n%s" % (source, agent.stderr_text()))
        return reply

    def send_refused(self, agent, source, payload):
        """Sends from a refused source; returns what it reads: nothing, as the agent closes the
        connection unread (the unread text makes that close a reset)."""
        agent.remove_script_results()
        try:
            if payload == "secure card command":
                return self.secure_card_command(agent, "4000", "0000", source=source)
            return simcard.send_raw(AGENT_HOST, agent.port, payload, source=source)
        except ConnectionResetError:
            return b""

    def assert_refused_once(self, agent, source):
        """The first refusal of a source is written at once, as one warning line; the later ones
        of the same minute are only counted. It is no command, so it is no CMD Error event."""
        self.assertTrue(wait_until(
            lambda: agent.lines().count(REFUSED % source) >= 1, EVENT_TIMEOUT),
            "no refusal line for %s:\n%s" % (source, agent.stderr_text()))
        self.assertEqual(agent.lines().count(REFUSED % source), 1, agent.stderr_text())
        self.assertEqual(agent.lines().count(EVENT_CMD_ERROR % source), 0, agent.stderr_text())
        self.assertEqual(agent.lines().count(EVENT_RECV_START % source), 0, agent.stderr_text())

    def test_listed_addresses_and_ranges_are_served_and_others_refused(self):
        agent = self.agent(conf_lines=[
            "ALLOWED_SENDERS=127.0.0.2, 127.0.0.4/30 bogus 127.0.0.300"]).start()
        lines = agent.lines()
        self.assertNotIn(OPEN_TO_ALL, lines)
        for entry in ("bogus", "127.0.0.300"):
            self.assertTrue(any(line.startswith("<4>") and '"%s"' % entry in line
                                for line in lines), "no start line for %r:\n%s"
                            % (entry, agent.stderr_text()))

        cases = [
            # (source, what is sent, served)
            ("127.0.0.2", b"NPS00010001\0", True),
            ("127.0.0.3", b"NPS00010001\0", False),
            # A card command would decode to SOCKET_ERROR; a refused peer's text is not read.
            ("127.0.0.3", "secure card command", False),
            ("127.0.0.5", b"NPS00010001\0", True),         # inside 127.0.0.4/30
            ("127.0.0.7", b"NPS00010001\0", True),
            ("127.0.0.8", b"NPS00010001\0", False),  # just past the range
        ]
        for source, payload, served in cases:
            with self.subTest(source=source, payload=payload):
                if served:
                    self.assertEqual(self.send_and_observe(agent, source, payload), b"OK\0")
                    self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
                    self.assertEqual(agent.lines().count(REFUSED % source), 0)
                else:
                    self.assertEqual(self.send_refused(agent, source, payload), b"")
                    self.assert_refused_once(agent, source)
                    time.sleep(0.2)
                    self.assertFalse(os.path.exists(agent.path("marker")),
                                     "doshutdown.sh ran for a refused sender")

    def test_a_list_of_malformed_entries_accepts_nobody(self):
        agent = self.agent(conf_lines=["ALLOWED_SENDERS=127.0.0.2/40, ups-card"]).start()
        self.assertTrue(any("no valid entry" in line and line.startswith("<4>")
                            for line in agent.lines()), agent.stderr_text())
        for source in (CARD1, CARD2, AGENT_HOST):
            with self.subTest(source=source):
                self.assertEqual(self.send_refused(agent, source, b"NPS00010001\0"), b"")
                self.assert_refused_once(agent, source)
        self.assertFalse(os.path.exists(agent.path("marker")))

    def test_without_the_key_every_address_is_served_after_one_warning(self):
        agent = self.agent().start()
        self.assertEqual(agent.lines().count(OPEN_TO_ALL), 1)
        self.assertEqual(self.send_and_observe(agent, "127.0.0.9", b"NPS00010001\0"), b"OK\0")
        self.assertTrue(agent.wait_for_script(), "doshutdown.sh did not run")
        self.assertFalse([line for line in agent.lines() if "refused" in line])


class CheckModeTest(AgentTestCase):
    """`vostrel -check` on an installed agent: a report, exit 0 or 1, and nothing started."""

    def install(self, conf_lines=(), script=True):
        agent = NativeAgent(self.bin_dir, self.base, folder_name="agent-%d" % len(self.agents),
                            script=script, conf_lines=conf_lines)
        self.agents.append(agent)
        return agent

    def assert_clean_exit(self, agent, code, report):
        self.assertEqual(code, 0, report)
        self.assertIn("\nResult: 0 problems", report)
        self.assertNotIn("PROBLEM", report)
        self.assertFalse(os.path.exists(agent.path("marker")), "the check ran the script")

    def test_clean_installation_passes_and_starts_nothing(self):
        # Redundant mode, where the check asks the cards, has its own cases in
        # redundancy_test.py.
        agent = self.install(conf_lines=["ALLOWED_SENDERS=127.0.0.2 127.0.0.3"])
        code, report, errors = run_check(agent.folder, extra_args=["-t:10"])
        self.assert_clean_exit(agent, code, report)
        self.assertEqual(errors, b"")
        self.assertRegex(report, r"PORT= +%d +Vostrel.conf line 1\n" % agent.port)
        self.assertRegex(report, r"-t: \(node-watch period\) +10 s +command line\n")
        self.assertIn("ok       port %d is free" % agent.port, report)
        self.assertIn("accepted only from 127.0.0.2, 127.0.0.3", report)
        self.assertIn("mode 0600", report)
        # Rights that let others read the keys are a warning; the agent still uses them.
        os.chmod(agent.path("Vostrel.keys"), 0o640)
        code, report, _ = run_check(agent.folder)
        self.assertEqual(code, 0, report)
        self.assertIn("warning  other users can read the keys", report)
        # The port is free again for the agent itself.
        agent.start()

    def test_beside_the_running_agent_its_port_is_a_note(self):
        # Run beside the service, the check reported the agent's own port as taken, exit 1.
        agent = self.install(conf_lines=["ALLOWED_SENDERS=127.0.0.2"]).start()
        program = os.path.join(agent.folder, "vostrel")
        code, report, _ = run_check(agent.folder)
        self.assertEqual(code, 0, report)
        self.assertIn("note     port %d is held by the running agent (process %d, %s): it "
                      "listens as configured" % (agent.port, agent.process.pid, program), report)
        self.assertIn("\nResult: 0 problems", report)

        # Another copy of the same program is another program: its port is not this agent's.
        other = self.install(conf_lines=["ALLOWED_SENDERS=127.0.0.2"])
        with open(other.path("Vostrel.conf"), "w") as conf:
            conf.write("PORT=%d\nALLOWED_SENDERS=127.0.0.2\n" % agent.port)
        code, report, _ = run_check(other.folder)
        self.assertEqual(code, 1, report)
        self.assertIn("PROBLEM  port %d is taken by another program (process %d, %s): the agent "
                      "could not listen on it" % (agent.port, agent.process.pid, program), report)

        # Where the holder cannot be seen, the check says so and counts it a problem.
        if os.geteuid() == 0:
            for path in (self.base, agent.folder):
                os.chmod(path, 0o755)
            code, report, _ = run_check(agent.folder, as_other_user=True)
            self.assertEqual(code, 1, report)
            self.assertIn("PROBLEM  port %d is taken: another program listens on it, or the agent "
                          "already runs (stop it to test the port); which one cannot be told: the "
                          "processes of other users cannot be looked at by this user" % agent.port,
                          report)

    def test_files_that_other_users_can_change_are_problems_and_start_up_warnings(self):
        # With doshutdown.sh and Vostrel.conf at mode 0666 the root agent started without a
        # word, and the check called it a warning; the folder's rights were never looked at.
        agent = self.install(conf_lines=["ALLOWED_SENDERS=127.0.0.2"])
        code, report, _ = run_check(agent.folder)
        self.assert_clean_exit(agent, code, report)
        self.assertIn("Program folder %s\n" % agent.folder, report)
        self.assertIn("ok       only the administrators can change what it holds", report)
        os.chmod(agent.path("Vostrel.conf"), 0o666)
        os.chmod(agent.path("doshutdown.sh"), 0o664)
        os.chmod(agent.folder, 0o777)
        code, report, _ = run_check(agent.folder)
        self.assertEqual(code, 1, report)
        group = grp.getgrgid(os.stat(agent.folder).st_gid).gr_name
        expected = {
            agent.folder: "(group %s, everyone): they could replace the agent's files" % group,
            agent.path("Vostrel.conf"): "(group %s, everyone): they could decide who may "
                                        "command a shutdown" % group,
            agent.path("doshutdown.sh"): "(group %s): they could run commands as the agent"
                                         % group,
        }
        self.assertEqual(report.count("PROBLEM  users other than the administrators can change "
                                      "it ("), 3, report)
        for path, problem in expected.items():
            self.assertIn("PROBLEM  users other than the administrators can change it " + problem,
                          report)
        # The agent starts and serves as its files say, and says the same at start.
        agent.start()
        for path, problem in expected.items():
            self.assertTrue(any(line.startswith("<4>%s: users other than the administrators can "
                                                "change it %s" % (path, problem))
                                for line in agent.lines()),
                            "no start-up line for %s:\n%s" % (path, agent.stderr_text()))
        self.assertEqual(simcard.send_shutdown(AGENT_HOST, agent.port, source=CARD1), b"OK\0")
        os.chmod(agent.folder, 0o755)

    def test_each_problem_names_its_line_and_gives_exit_1(self):
        cases = [
            # (name, configuration lines after PORT=, change to the installation, expected line)
            ("lower-case key", ["port=7999"], None,
             'PROBLEM  line 2 "port=7999": the key is written PORT= in upper case'),
            ("port 0", ["PORT=0"], None,
             'PROBLEM  line 2 "PORT=0": PORT= takes 1 to 65535: the agent ignores 0 and uses the '
             'default 7006'),
            ("missing script", [], "no script", "PROBLEM  not found: a shutdown command"),
            ("port in use", [], "port in use", "is taken by another program (process %d, %s)"
             % (os.getpid(), os.path.realpath(sys.executable))),
            ("unreadable key file", [], "unreadable keys", "PROBLEM  cannot be read by"),
            ("malformed sender entry", ["ALLOWED_SENDERS=127.0.0.2 127.0.0.256"], None,
             'PROBLEM  Vostrel.conf line 2: entry "127.0.0.256" is left out'),
        ]
        for name, conf_lines, change, expected in cases:
            with self.subTest(case=name):
                agent = self.install(conf_lines=conf_lines, script=change != "no script")
                other_user = False
                blocker = None
                if change == "port in use":
                    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    blocker.bind(("0.0.0.0", agent.port))
                    blocker.listen(1)
                elif change == "unreadable keys":
                    # Root reads every file, so the check runs as another user there; the
                    # shipped key file is readable by its owner only.
                    os.chmod(agent.path("Vostrel.keys"), 0o600)
                    if os.geteuid() == 0:
                        other_user = True
                        for path in (self.base, agent.folder):
                            os.chmod(path, 0o755)
                    else:
                        os.chmod(agent.path("Vostrel.keys"), 0)
                try:
                    code, report, _ = run_check(agent.folder, as_other_user=other_user)
                finally:
                    if blocker is not None:
                        blocker.close()
                self.assertEqual(code, 1, report)
                self.assertIn(expected, report)
                self.assertIn("would not work as configured", report)
                self.assertFalse(os.path.exists(agent.path("marker")), "the check ran the script")

    def test_check_ends_at_once_on_interrupt_and_stop(self):
        # A card that takes the question and never answers, and a long wait for it: only the
        # signal can end the check in time.
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as card:
                    card.bind((CARD1, 0))
                    card.settimeout(30)
                    agent = self.install(conf_lines=[
                        "REDUNDANT=ENABLE", "REDUNDANT_UPS1=%s" % CARD1,
                        "SNMP_PORT=%d" % card.getsockname()[1], "SNMP_GET_RETRY=1",
                        "SNMP_GET_TIMEOUT=100"])
                    check = subprocess.Popen([agent.path("vostrel"), "-check"], cwd="/",
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                    try:
                        card.recvfrom(4096)  # the check now waits for the answer
                        sent = time.monotonic()
                        check.send_signal(signum)
                        try:
                            code = check.wait(timeout=10)
                        except subprocess.TimeoutExpired:
                            code = None
                        waited = time.monotonic() - sent
                    finally:
                        if check.poll() is None:
                            check.kill()
                            check.wait(timeout=10)
                print("%s: the check ended %.3f s after the signal" % (signum.name, waited),
                      file=sys.stderr)
                self.assertEqual(code, -signum, "the check did not end by the signal")
                self.assertLess(waited, 1.0)


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
