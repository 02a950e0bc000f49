"""Two UPS units end to end, shared by the native system tests and the Wine tests: the agent in
redundant mode against two simulated cards, card 1 on 127.0.0.2 and card 2 on 127.0.0.3, each
answering the output-source query over SNMP on a shared free UDP port and taking the sender's
card commands on port 7006, the port the agent always tells the sender.

TwoCards sets up the two cards and the configuration that points the agent at them. A test class
mixes RedundancyCases into unittest.TestCase and provides:
    bin_dir                                   the build's bin folder (programs and key files)
    start_agent(configuration_lines)          installs the agent with the sender, both key files,
                                              the lines as its configuration and a script that
                                              counts its runs, starts it and returns its port
    agent_events() -> [(event_id, text)]      every event recorded so far, in order, each with
                                              its insertion text
    script_runs() -> int                      how often the shutdown script has run
    warning_lines() -> [str]                  the agent's warning lines so far (without a
                                              priority prefix): its error stream on Linux, the
                                              texts of its warning-line events on Windows

RedundantCheckCases covers the configuration check against the same cards; its test class
provides bin_dir, script_runs() and
    check_with(configuration_lines) -> (exit code, report text)
                                              installs the agent with the lines as its
                                              configuration and a script, and runs its check
"""

import os
import time

from . import simcard
from .constants import (ID_ALREADY_COMMANDED, ID_CMD_ERROR, ID_CMD_OK, ID_DRILL_OK,
                        ID_UPS1_HELD, ID_UPS1_RESTORED, ID_UPS1_STATUS, ID_UPS2_STATUS,
                        QUERY_NO_ANSWER)
from .test_support import exclusive, free_udp_port, wait_until

CARD1 = "127.0.0.2"
CARD2 = "127.0.0.3"
THIRD = "127.0.0.4"
AGENT_HOST = "127.0.0.1"
CARD_COMMAND_PORT = 7006

# Short redundant-mode times keep the scenario within seconds. The script delay counts from
# the restored command to the repeated one, and between them both cards are told to switch off
# and the script runs: under Wine that is three process starts, which on a loaded machine have
# taken more than 3 s, so that the repeated command came after the delay and was judged anew.
FORCE_SHUTDOWN_SECONDS = 3
SCRIPT_DELAY_SECONDS = 12
SNMP_TIMEOUT_SECONDS = 1
OFF_DELAY_MINUTES = 2

EVENT_TIMEOUT = 20.0


class SimulatedCard:
    """One UPS card: its SNMP agent and its card-command receiver, both on its own address."""

    def __init__(self, host, snmp_port, community, keys_path, on_command):
        self.host = host
        self.snmp = simcard.SnmpResponder(host, snmp_port, community=community, output_source=3)
        self.commands = simcard.CardReceiver(host, CARD_COMMAND_PORT, keys_path,
                                             on_command=on_command)

    def start(self):
        self.snmp.start()
        self.commands.start()
        return self

    def stop(self):
        self.snmp.stop()
        self.commands.stop()

    def queries(self):
        return self.snmp.received()


class TwoCards:
    def setUp(self):
        super().setUp()
        # The cards take commands on the fixed port 7006; one test run at a time uses it.
        lock = exclusive("card-command-port").__enter__()
        self.addCleanup(lock.__exit__, None, None, None)
        self.snmp_port = free_udp_port(CARD1, CARD2)
        keys = os.path.join(self.bin_dir, "Vostrel.keys")
        # What had happened when each card command arrived: the script's runs so far.
        self.runs_at_command = []
        on_command = lambda entry: self.runs_at_command.append(self.script_runs())
        self.card1 = SimulatedCard(CARD1, self.snmp_port, "card-one", keys, on_command).start()
        self.addCleanup(self.card1.stop)
        self.card2 = SimulatedCard(CARD2, self.snmp_port, "card-two", keys, on_command).start()
        self.addCleanup(self.card2.stop)

    def configuration(self, auto_restart):
        return ["REDUNDANT=ENABLE",
                "REDUNDANT_UPS1=" + CARD1, "UPS1_COMMUNITY=card-one",
                "REDUNDANT_UPS2=" + CARD2, "UPS2_COMMUNITY=card-two",
                "SNMP_PORT=%d" % self.snmp_port,
                "SNMP_GET_RETRY=1", "SNMP_GET_TIMEOUT=%d" % SNMP_TIMEOUT_SECONDS,
                "FORCRE_SHUTDOWN_TIME=%d" % FORCE_SHUTDOWN_SECONDS,
                "SCRIPT_DELAY_TIME=%d" % SCRIPT_DELAY_SECONDS,
                "REDUNDANT_UPS_OFF=ENABLE",
                "REDUNDANT_UPS_OFF_DELAY=%d" % OFF_DELAY_MINUTES,
                "UPS_AUTO_RESTART=%s" % ("ENABLE" if auto_restart else "DISABLE")]

    def card_commands(self):
        """How many card commands each card has received: (card 1, card 2)."""
        return len(self.card1.commands.received), len(self.card2.commands.received)


class RedundancyCases(TwoCards):
    # Helpers.

    def command(self, source):
        """The shutdown command from a card's address; returns the reply and when it came."""
        reply = simcard.send_shutdown(AGENT_HOST, self.port, source=source, timeout=30)
        return reply, time.monotonic()

    def events_since(self, mark):
        return self.agent_events()[mark:]

    def expect_event(self, mark, event_id, text):
        """Waits for the event after the mark; returns the events seen since the mark."""
        found = wait_until(lambda: (event_id, text) in self.events_since(mark), EVENT_TIMEOUT)
        self.assertTrue(found, "no event 0x%08X %r; seen: %s"
                        % (event_id, text, ["0x%08X %s" % e for e in self.events_since(mark)]))
        return self.events_since(mark)

    def assert_held(self, source, event_id, queried_card, community):
        mark = len(self.agent_events())
        queries = len(queried_card.queries())
        reply, _ = self.command(source)
        self.assertEqual(reply, b"OK\0")
        self.expect_event(mark, event_id, source)
        asked = queried_card.queries()[queries:]
        self.assertEqual(len(asked), 1, "one query of the partner expected")
        self.assertEqual(asked[0]["request"]["community"], community)
        self.assertEqual(asked[0]["request"]["oids"], [simcard.output_source_oid()])

    def assert_switch_off_commands(self, count_before, restart):
        """Both cards got one switch-off command each, card 1's first, decoded as the sender
        composes it, and both arrived before the script ran."""
        received = wait_until(lambda: len(self.card2.commands.received) > count_before, 15)
        self.assertTrue(received, "card 2 got no command")
        one = self.card1.commands.received[count_before:]
        two = self.card2.commands.received[count_before:]
        self.assertEqual((len(one), len(two)), (1, 1))
        self.assertLess(one[0]["time"], two[0]["time"], "card 2 was told before card 1")
        for entry in (one[0], two[0]):
            self.assertEqual(entry["verdict"], 1, entry)  # a well-formed secure message
            # "-s 1" is a shutdown with restore (digit 2) one minute after; "-s" digit 1.
            expected = ("2", 1) if restart else ("1", None)
            self.assertEqual((entry["command_digit"], entry["restore_minutes"]), expected, entry)
            self.assertEqual(entry["delay_text"], "%02d" % OFF_DELAY_MINUTES, entry)

    def assert_shutdown(self, source, runs_before, commands_before, restart):
        mark = len(self.agent_events())
        self.runs_at_command.clear()
        reply, _ = self.command(source)
        self.assertEqual(reply, b"OK\0")
        self.expect_event(mark, ID_CMD_OK, source)
        self.assert_switch_off_commands(commands_before, restart)
        self.assertTrue(wait_until(lambda: self.script_runs() == runs_before + 1, EVENT_TIMEOUT),
                        "the script did not run once more")
        self.assertEqual(self.runs_at_command, [runs_before, runs_before],
                         "the script ran before both cards had been told")
        return self.events_since(mark)

    def wait_past(self, since, seconds):
        """Sleeps until more than `seconds` have passed since the monotonic time `since`."""
        left = since + seconds + 0.6 - time.monotonic()
        if left > 0:
            time.sleep(left)

    # Cases.

    def test_redundant_scenario(self):
        self.port = self.start_agent(self.configuration(auto_restart=False))

        # A command from any other address takes the plain path: no query, no card command.
        mark = len(self.agent_events())
        reply, _ = self.command(THIRD)
        self.assertEqual(reply, b"OK\0")
        self.expect_event(mark, ID_CMD_OK, THIRD)
        self.assertTrue(wait_until(lambda: self.script_runs() == 1, EVENT_TIMEOUT))
        self.assertEqual((self.card1.queries(), self.card2.queries()), ([], []))

        # Card 1 commands while card 2's UPS runs on battery: held, the script does not run.
        self.card2.snmp.output_source = 5
        self.assert_held(CARD1, ID_UPS1_HELD, self.card2, "card-two")
        held_at = time.monotonic()
        # Card 1 again: held without asking.
        mark = len(self.agent_events())
        self.assertEqual(self.command(CARD1)[0], b"OK\0")
        self.expect_event(mark, ID_UPS1_HELD, CARD1)
        self.assertEqual(len(self.card2.queries()), 1)

        # Card 2 after the force-shutdown time while card 1 is on mains: restored, held.
        self.wait_past(held_at, FORCE_SHUTDOWN_SECONDS)
        self.card1.snmp.output_source = 3
        # The agent's timer restarts while it judges this command, so no earlier than here.
        restoring_sent_at = time.monotonic()
        self.assert_held(CARD2, ID_UPS1_RESTORED, self.card1, "card-one")
        restored_at = time.monotonic()

        # Card 1 at once, within the force-shutdown time: both cards are told to switch off,
        # card 1 first, and then the script runs.
        queries = len(self.card1.queries()) + len(self.card2.queries())
        self.assert_shutdown(CARD1, runs_before=1, commands_before=0, restart=False)
        self.assertEqual(len(self.card1.queries()) + len(self.card2.queries()), queries,
                         "asked a partner although both cards had commanded")

        # A repeated command within the script delay: already commanded, nothing done.
        self.assertLess(time.monotonic() - restoring_sent_at, SCRIPT_DELAY_SECONDS,
                        "the shutdown took longer than the script delay, so the next command "
                        "cannot test it")
        mark = len(self.agent_events())
        self.assertEqual(self.command(CARD2)[0], b"OK\0")
        self.expect_event(mark, ID_ALREADY_COMMANDED, CARD2)
        time.sleep(0.5)
        self.assertEqual(self.script_runs(), 2)
        self.assertEqual((len(self.card1.commands.received), len(self.card2.commands.received)),
                         (1, 1))

        # After the delay, card 2 commands while card 1 is silent: a silent partner does not
        # feed, so the second check ends in a shutdown that records card 1's last answer.
        self.wait_past(restored_at, max(SCRIPT_DELAY_SECONDS, FORCE_SHUTDOWN_SECONDS))
        self.card1.snmp.output_source = None
        events = self.assert_shutdown(CARD2, runs_before=2, commands_before=1, restart=False)
        silent = (ID_UPS1_STATUS, str(QUERY_NO_ANSWER))
        self.assertIn(silent, events)
        self.assertLess(events.index(silent), events.index((ID_CMD_OK, CARD2)))
        self.assertEqual(len(self.card1.queries()), 3, "two attempts at card 1 expected")

    def test_silent_partner_with_restart(self):
        self.card2.snmp.output_source = None
        self.port = self.start_agent(self.configuration(auto_restart=True))
        events = self.assert_shutdown(CARD1, runs_before=0, commands_before=0, restart=True)
        self.assertIn((ID_UPS2_STATUS, str(QUERY_NO_ANSWER)), events)
        self.assertEqual(len(self.card2.queries()), 2)
        self.assertEqual(self.card1.queries(), [])

    def test_a_negative_snmp_wait_falls_back_and_a_feeding_partner_holds_the_command(self):
        # A negative SNMP_GET_TIMEOUT= once counted as no wait at all: card 2 answered normal
        # (3) every time, yet was never heard, and card 1's command alone ran the script. The
        # value now falls back to the default wait of 5 s, with a warning line at start.
        lines = [line for line in self.configuration(auto_restart=False)
                 if not line.startswith("SNMP_GET_TIMEOUT=")]
        lines.append("SNMP_GET_TIMEOUT=-1")
        self.port = self.start_agent(lines)
        self.assertEqual(self.card2.snmp.output_source, 3)
        self.assert_held(CARD1, ID_UPS1_HELD, self.card2, "card-two")
        events = self.agent_events()
        self.assertNotIn((ID_CMD_OK, CARD1), events)
        self.assertEqual([e for e in events if e[0] in (ID_UPS1_STATUS, ID_UPS2_STATUS)], [])
        time.sleep(0.5)
        self.assertEqual((self.card_commands(), self.script_runs()), ((0, 0), 0))
        # Both installations write the agent's PORT= line first, then the configuration.
        warning = ('Vostrel.conf line %d "SNMP_GET_TIMEOUT=-1": SNMP_GET_TIMEOUT= takes 1 to '
                   '2147483 seconds: the agent ignores -1 and uses the default 5 s'
                   % (len(lines) + 1))
        self.assertTrue(wait_until(lambda: warning in self.warning_lines(), EVENT_TIMEOUT),
                        "no warning line; error stream: %s" % self.warning_lines())

    def test_a_card_written_with_leading_zeros_is_recognised_by_its_address(self):
        # Compared as text, 127.000.000.002 never matched the card's packets: card 1's command
        # took the path of a single UPS and ran the script while card 2 answered normal (3).
        lines = ["REDUNDANT_UPS1=127.000.000.002" if line.startswith("REDUNDANT_UPS1=") else line
                 for line in self.configuration(auto_restart=False)]
        self.port = self.start_agent(lines)
        self.assertEqual(self.card2.snmp.output_source, 3)
        self.assert_held(CARD1, ID_UPS1_HELD, self.card2, "card-two")
        time.sleep(0.5)
        self.assertEqual((self.card_commands(), self.script_runs()), ((0, 0), 0))
        # Card 2 within the force-shutdown time: both cards are told by their addresses, card 1
        # at 127.0.0.2, and then the script runs.
        self.assert_shutdown(CARD2, runs_before=0, commands_before=0, restart=False)
        if self.warning_lines() is None:
            return
        warning = ("Vostrel.conf: REDUNDANT_UPS1=127.000.000.002 (Vostrel.conf line 3) is read as "
                   "127.0.0.2 (each number decimal); write it so, without leading zeros")
        self.assertIn(warning, self.warning_lines())

    def test_refused_card_never_reaches_the_arbitration(self):
        # Only card 1 may command: card 2's command is refused before it could be judged.
        self.port = self.start_agent(self.configuration(auto_restart=False)
                                     + ["ALLOWED_SENDERS=" + CARD1])
        mark = len(self.agent_events())
        # The agent closes a refused sender's connection unread: the unread text makes it a
        # reset. The first refusal of the address is written as a warning line (on Windows a
        # warning event), and it ends no command, so no command's event follows.
        try:
            reply, _ = self.command(CARD2)
        except ConnectionResetError:
            reply = b""
        self.assertEqual(reply, b"")
        refused = ("Command from %s refused: the address is not among ALLOWED_SENDERS= in "
                   "Vostrel.conf" % CARD2)
        self.assertTrue(wait_until(lambda: refused in self.warning_lines(), EVENT_TIMEOUT),
                        "no refusal line; warnings: %s" % self.warning_lines())
        events = self.events_since(mark)
        self.assertNotIn((ID_CMD_ERROR, CARD2), events)
        judged = [event for event in events if ID_UPS1_HELD <= event[0] <= ID_UPS2_STATUS]
        self.assertEqual(judged, [])
        time.sleep(0.5)
        self.assertEqual((self.card1.queries(), self.card2.queries()), ([], []),
                         "the partner was asked for a refused command")
        self.assertEqual(self.card_commands(), (0, 0))
        self.assertEqual(self.script_runs(), 0)
        # Judged, card 2's command would have left it commanded, and card 1's command now would
        # shut the computer down at once. Card 1 is held instead, after one query of card 2.
        self.assert_held(CARD1, ID_UPS1_HELD, self.card2, "card-two")
        time.sleep(0.5)
        self.assertEqual((self.card_commands(), self.script_runs()), ((0, 0), 0))


    def test_a_drill_judges_each_card_now_and_changes_nothing(self):
        # Both partners answer normal (3): each card's command would be held. The drill asks
        # each partner once, for real, and leaves the arbitration as it was: card 1's real
        # command right after is judged as the first, with a query of its own.
        self.port = self.start_agent(self.configuration(auto_restart=False))
        mark = len(self.agent_events())
        reply = simcard.send_raw(AGENT_HOST, self.port, b"NPSDRILL\0", source=AGENT_HOST,
                                 timeout=60)
        self.assertEqual(reply[-1:], b"\0")
        report = reply[:-1].decode("ascii", "replace")
        lines = [line.rstrip("\r") for line in report.split("\n")]
        self.assertEqual(lines[0], "DRILL OK: every step worked; nothing was shut down", report)
        for card, other, name in ((CARD1, CARD2, "UPS1"), (CARD2, CARD1, "UPS2")):
            self.assertIn("[redundant mode] ok: card %s (%s): a command now would be held (%s "
                          "CMD OK) while the partner's UPS feeds: card %s (%s) answered normal "
                          "(3)" % (name[-1], card, name, "2" if name == "UPS1" else "1", other),
                          lines, report)
        self.expect_event(mark, ID_DRILL_OK, AGENT_HOST)
        for card, community in ((self.card1, "card-one"), (self.card2, "card-two")):
            asked = [query["request"] for query in card.queries()]
            self.assertEqual([query["community"] for query in asked], [community])
        time.sleep(0.5)
        self.assertEqual((self.card_commands(), self.script_runs()), ((0, 0), 0))
        judged = [e for e in self.events_since(mark) if ID_UPS1_HELD <= e[0] <= ID_UPS2_STATUS]
        self.assertEqual(judged, [], "the drill recorded a judgement")

        self.assert_held(CARD1, ID_UPS1_HELD, self.card2, "card-two")
        time.sleep(0.5)
        self.assertEqual((self.card_commands(), self.script_runs()), ((0, 0), 0))


class RedundantCheckCases(TwoCards):
    """The configuration check in redundant mode: one read-only query of each card, the answers
    in words, and nothing commanded or run."""

    def test_check_asks_each_card_once_and_commands_nothing(self):
        card1_normal = "ok       REDUNDANT_UPS1=%s output source: normal (3)\n" % CARD1
        cases = [
            # (card 2's output source, exit status, card 2's line in the report)
            (5, 0, "warning  REDUNDANT_UPS2=%s output source: battery (5): that UPS runs on its "
                   "battery now\n" % CARD2),
            (None, 1, "PROBLEM  REDUNDANT_UPS2=%s output source: no answer within %d s (%d): the "
                      "agent would count that UPS as not feeding, and a shutdown command from %s "
                      "would shut the computer down at once\n"
                      % (CARD2, SNMP_TIMEOUT_SECONDS, QUERY_NO_ANSWER, CARD1)),
        ]
        for output_source, status, card2_line in cases:
            with self.subTest(card2=output_source):
                self.card2.snmp.output_source = output_source
                asked_before = (len(self.card1.queries()), len(self.card2.queries()))
                code, report = self.check_with(self.configuration(auto_restart=False))
                self.assertEqual(code, status, report)
                self.assertIn(card1_normal, report)
                self.assertIn(card2_line, report)
                self.assertEqual(report.count("PROBLEM"), status, report)
                # One GetRequest for the output source to each card, with its own community.
                for card, community, before in ((self.card1, "card-one", asked_before[0]),
                                                (self.card2, "card-two", asked_before[1])):
                    asked = [query["request"] for query in card.queries()[before:]]
                    self.assertEqual(len(asked), 1, "one query of %s expected" % card.host)
                    self.assertEqual((asked[0]["pdu_type"], asked[0]["community"],
                                      asked[0]["oids"]),
                                     (0xA0, community, [simcard.output_source_oid()]))
                time.sleep(0.2)
                self.assertEqual(self.card_commands(), (0, 0), "a card got a command")
                self.assertEqual(self.script_runs(), 0, "the check ran the shutdown script")
