"""The command sender's end-to-end cases, shared by the native system tests and the Wine tests.

A test class mixes SenderCases into unittest.TestCase and says how to run the program
(run_program) and how to put a copy of it in another folder (install_program). Peers are
simulated cards from simcard.py listening on 127.0.0.2 and 127.0.0.3; the shipped key pair in
the bin folder encodes (Vostrelcmd.keys) and decodes (Vostrel.keys).
"""

import datetime
import math
import os
import shutil
import socket
import subprocess
import tempfile
import time

from . import simcard

CARD = "127.0.0.2"
OTHER_CARD = "127.0.0.3"

EXIT_REFUSED = 255  # -1 as the host reports it
EXIT_NG = 254       # -2

USAGE_FIRST_LINE = b"Vostrelcmd 2.0.0.3"

# Card command lines and what a card reads from them: command digit, delay text, restore
# minutes.
CARD_COMMANDS = [
    (["-s"], ("1", "DE", None)),
    (["-d", "5", "-s"], ("1", "05", None)),
    (["-d", "-7", "-s"], ("1", "00", None)),
    (["-d", "150", "-schedule"], ("8", "99", None)),
    (["-d", "5", "-c"], ("4", None, None)),
    (["-cancel"], ("4", None, None)),
    (["-c", "-s"], ("1", "DE", None)),
    (["-s", "1"], ("2", "DE", 1)),
    (["-d", "3", "-s", "60"], ("2", "03", 60)),
    (["-s", "0"], ("2", "DE", 1)),
    (["-s", "65535"], ("2", "DE", 65536)),
    (["-s", "99999"], ("2", "DE", 99999)),
    (["-s", "123456"], ("2", "DE", 99999)),
    (["-s", "2000/01/01-00:00"], ("2", "DE", 1)),
    (["-s", "-d", "5"], ("2", "DE", 1)),
]


def closed_port(host):
    """A port on host where nothing listens."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def restore_minutes_between(moment, before, after):
    """The fewest and the most minutes that a sender started after `before` and ended before
    `after` (clock readings in seconds) can send for a restore time at `moment`.

    The sender reads the clock in whole seconds and truncates the minutes, so a reading at the
    first second of the minute gives one minute more than a reading later in the same minute,
    and a reading after the minute turns one less. Linux's time() is also a coarse clock that
    may lag the precise one by a timer tick, hence the allowance below `before`.
    """
    earliest = math.floor(before - 0.1)
    latest = math.floor(after)
    return int((moment - latest) // 60), int((moment - earliest) // 60)


class Run:
    def __init__(self, stdout, stderr, code, elapsed):
        self.stdout, self.stderr, self.code, self.elapsed = stdout, stderr, code, elapsed

    def __repr__(self):
        return "exit %s, stdout %r, stderr %r, %.2f s" % (self.code, self.stdout, self.stderr,
                                                          self.elapsed)


class SenderCases:
    """Cases that every host runs, with the tests' options in `options` (as the runner sets
    them). Subclasses provide:
        program_name                              the sender's file name there
        command_for(path) -> list                 the command line that runs the program at path
        environment() -> dict                     the environment to run it in
    """

    # Starting a program costs more under Wine; time bounds allow this much on top.
    start_slack = 1.5
    # What follows the result word: a line end on Linux, nothing on Windows.
    word_end = b""

    @property
    def bin_dir(self):
        """The build's bin folder."""
        return self.options.bin_dir

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vostrel-sender-")
        self.cards = []

    def tearDown(self):
        for card in self.cards:
            card.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # Helpers.

    def run_program(self, args, path=None, timeout=60):
        path = path or os.path.join(self.bin_dir, self.program_name)
        started = time.monotonic()
        completed = subprocess.run(self.command_for(path) + list(args), capture_output=True,
                                   env=self.environment(), timeout=timeout,
                                   stdin=subprocess.DEVNULL)
        return Run(completed.stdout, completed.stderr, completed.returncode,
                   time.monotonic() - started)

    def card(self, keys=True, host=CARD, **options):
        keys_path = os.path.join(self.bin_dir, "Vostrel.keys") if keys else None
        receiver = simcard.CardReceiver(host, 0, keys_path, **options).start()
        self.cards.append(receiver)
        return receiver

    def send_to(self, receiver, args, **run_options):
        return self.run_program(["-i", receiver.host, "-p", str(receiver.port)] + list(args),
                                **run_options)

    def install_program(self, with_keys):
        """A copy of the sender in a folder of its own, with or without its key file."""
        folder = tempfile.mkdtemp(dir=self.work)
        shutil.copy2(os.path.join(self.bin_dir, self.program_name), folder)
        if with_keys:
            shutil.copy2(os.path.join(self.bin_dir, "Vostrelcmd.keys"), folder)
        return os.path.join(folder, self.program_name)

    def assert_ok(self, run):
        self.assertEqual((run.stdout, run.code), (b"OK" + self.word_end, 0), run)

    def assert_ng(self, run):
        self.assertEqual((run.stdout, run.code), (b"NG" + self.word_end, EXIT_NG), run)

    def error_lines(self, run):
        """The error stream's lines, whatever the host's line end."""
        return run.stderr.replace(b"\r\n", b"\n").decode("utf-8", "replace").splitlines()

    def assert_secure_on_wire(self, entry, plain):
        self.assertEqual(len(entry["raw"]), 52, entry)
        self.assertEqual(entry["raw"][-1:], b"\0")
        text = entry["raw"][:-1].decode("ascii")
        self.assertTrue(text.startswith("NPS"), text)
        self.assertEqual(text[3:].strip("0123456789abcdef"), "", text)
        self.assertEqual((entry["verdict"], entry["plain"]), (1, plain), entry)

    # Service commands to an agent.

    def test_plain_service_command_is_twelve_bytes(self):
        peer = self.card(keys=False)
        run = self.run_program([CARD, str(peer.port)])
        self.assert_ok(run)
        (entry,) = peer.wait_for(1)
        self.assertEqual(entry["raw"], b"NPS00010001\0")

    def test_secure_service_command_is_encoded_for_the_source_port(self):
        peer = self.card()
        for _ in range(3):  # three connections, three source ports, usually three key entries
            self.assert_ok(self.run_program([CARD, str(peer.port), "-SC"]))
        received = peer.wait_for(3)
        self.assertEqual(len(received), 3)
        for entry in received:
            self.assert_secure_on_wire(entry, "NPS01010101")

    # Card commands.

    def test_every_card_command_reaches_the_card(self):
        peer = self.card()
        for args, _ in CARD_COMMANDS:
            self.assert_ok(self.send_to(peer, args))
        received = peer.wait_for(len(CARD_COMMANDS))
        self.assertEqual(len(received), len(CARD_COMMANDS))
        for (args, expected), entry in zip(CARD_COMMANDS, received):
            with self.subTest(args=args):
                self.assertEqual(len(entry["raw"]), 52, entry)
                self.assertEqual(entry["verdict"], 1, entry)
                self.assertEqual(
                    (entry["command_digit"], entry["delay_text"], entry["restore_minutes"]),
                    expected)

    def test_restore_times_on_the_calendar_use_local_time(self):
        if time.localtime().tm_isdst > 0:
            self.skipTest("the restore time is computed in standard time; the host is in DST")
        target = datetime.datetime.now() + datetime.timedelta(hours=2)
        forms = [
            target.strftime("%H:%M"),
            target.strftime("%d-%H:%M"),
            target.strftime("%m/%d-%H:%M"),
            target.strftime("%A-%H:%M"),
            target.strftime("%Y/%m/%d-%H:%M"),
        ]
        # Every form names the same whole minute, which the sender reads in local standard time.
        moment = time.mktime(target.replace(second=0, microsecond=0).timetuple()[:8] + (0,))
        peer = self.card()
        expected = []
        for form in forms:
            before = time.time()
            self.assert_ok(self.send_to(peer, ["-s", form]))
            after = time.time()
            expected.append(restore_minutes_between(moment, before, after))
        received = peer.wait_for(len(forms))
        self.assertEqual(len(received), len(forms))
        for form, entry, (fewest, most) in zip(forms, received, expected):
            self.assertGreaterEqual(entry["restore_minutes"], fewest, (form, entry))
            self.assertLessEqual(entry["restore_minutes"], most, (form, entry))

    def test_target_days_ahead_are_limited(self):
        peer = self.card()
        far = (datetime.datetime.now() + datetime.timedelta(days=70)).strftime("%Y/%m/%d-%H:%M")
        run = self.send_to(peer, ["-s", far])
        self.assertEqual(run.code, EXIT_REFUSED, run)
        self.assertTrue(run.stdout.startswith(USAGE_FIRST_LINE), run)
        self.assertEqual(peer.wait_for(1, timeout=0.5), [])

    def test_restore_time_of_no_form_is_sent_as_minutes_with_a_warning(self):
        peer = self.card()
        cases = [
            # (restore time, minutes the card reads, warning on standard error)
            ("12:30 ", 99999, b'Vostrelcmd: warning: the restore time "12:30 " matches none of '
                              b'the forms; it is read as minutes, and 99999 minutes are sent'),
            ("12:3", 12, b'Vostrelcmd: warning: the restore time "12:3" matches none of the '
                         b'forms; it is read as minutes, and 12 minutes are sent'),
            ("60", 60, b""),
        ]
        for text, minutes, warning in cases:
            with self.subTest(restore_time=text):
                run = self.send_to(peer, ["-s", text])
                self.assert_ok(run)
                self.assertEqual(run.stderr.replace(b"\r\n", b"\n").rstrip(b"\n"), warning, run)
        received = peer.wait_for(len(cases))
        self.assertEqual([entry["restore_minutes"] for entry in received],
                         [minutes for _, minutes, _ in cases])

    # Replies.

    def test_reply_is_judged_by_its_first_two_characters(self):
        replies = [(b"OKAY", True), (b"OK\0", True), (b"NG\0", False), (b"CMD_ERROR\0", False),
                   (b"SOCKET_ERROR\0", False), (b"", False)]
        for reply, accepted in replies:
            with self.subTest(reply=reply):
                peer = self.card(keys=False, reply=reply)
                run = self.run_program([CARD, str(peer.port)])
                if accepted:
                    self.assert_ok(run)
                else:
                    self.assert_ng(run)

    def test_reply_in_pieces_is_judged_by_the_last(self):
        for pieces, accepted in (([b"NG", b"OK\0"], True), ([b"OK", b"NG\0"], False)):
            with self.subTest(pieces=pieces):
                peer = self.card(mode="pieces", pieces=pieces)
                run = self.send_to(peer, ["-c"])
                if accepted:
                    self.assert_ok(run)
                else:
                    self.assert_ng(run)
                self.assertEqual(peer.wait_for(1)[0]["verdict"], 1)

    def test_silent_peer_ends_in_ng_within_the_timeout(self):
        peer = self.card(mode="silent")
        run = self.send_to(peer, ["-t", "1", "-c"])
        self.assert_ng(run)
        self.assertGreater(run.elapsed, 0.9, run)
        self.assertLess(run.elapsed, 1.0 + self.start_slack, run)
        self.assertEqual(len(peer.wait_for(1)), 1)

    def test_nothing_listening_ends_in_ng(self):
        run = self.run_program([OTHER_CARD, str(closed_port(OTHER_CARD))])
        self.assert_ng(run)
        run = self.run_program(["-i", OTHER_CARD, "-p", str(closed_port(OTHER_CARD)), "-t", "1",
                                "-c"])
        self.assert_ng(run)

    def test_each_failure_says_why_on_the_error_stream(self):
        port = closed_port(OTHER_CARD)
        run = self.run_program([OTHER_CARD, str(port)])
        self.assert_ng(run)
        self.assertEqual(self.error_lines(run), [
            "Vostrelcmd: %s port %d: connection refused (nothing listens on that port)"
            % (OTHER_CARD, port)])

        peer = self.card(keys=False, reply=b"CMD_ERROR\0")
        run = self.run_program([CARD, str(peer.port)])
        self.assert_ng(run)
        self.assertEqual(self.error_lines(run), [
            'Vostrelcmd: %s port %d answered "CMD_ERROR"' % (CARD, peer.port)])

        # An address that is no IPv4 text is not connected to at all.
        run = self.run_program(["-i", "10.0.0.256", "-p", str(port), "-c"])
        self.assert_ng(run)
        self.assertEqual(self.error_lines(run),
                         ['Vostrelcmd: "10.0.0.256" is not an IPv4 address'])

    def test_a_timeout_that_is_no_number_is_reported_and_the_default_used(self):
        peer = self.card()
        run = self.send_to(peer, ["-t", "abc", "-c"])
        self.assert_ok(run)
        self.assertEqual(self.error_lines(run), [
            'Vostrelcmd: warning: -t "abc" is no number of seconds; the default 4 s is used'])
        self.assertEqual(len(peer.wait_for(1)), 1)

    # Refused command lines.

    def test_refused_command_lines_print_the_usage_and_send_nothing(self):
        peer = self.card(keys=False)
        lines = [[], [CARD, str(peer.port), "-sc"], [CARD, str(peer.port), "SC"],
                 ["-i", CARD, "-p", str(peer.port)], ["-i", CARD, "-s", "mo-10:00"],
                 ["-i", CARD, "-p", str(peer.port), "-s", "00/15-10:00"]]
        for args in lines:
            with self.subTest(args=args):
                run = self.run_program(args)
                self.assertEqual(run.code, EXIT_REFUSED, run)
                self.assertTrue(run.stdout.startswith(USAGE_FIRST_LINE), run)
                self.assertTrue(run.stdout.rstrip().endswith(b"weekday-HH:MM | MM]"), run)
        self.assertEqual(peer.wait_for(1, timeout=0.5), [])

    # The key file.

    def test_missing_key_file_refuses_secure_commands_only(self):
        program = self.install_program(with_keys=False)
        peer = self.card()
        for args in ([CARD, str(peer.port), "-SC"], ["-i", CARD, "-p", str(peer.port), "-c"]):
            run = self.run_program(args, path=program)
            self.assertEqual((run.stdout, run.code), (b"", EXIT_REFUSED), run)
            self.assertIn(b"Vostrelcmd.keys", run.stderr)
        self.assertEqual(peer.wait_for(1, timeout=0.5), [])
        self.assert_ok(self.run_program([CARD, str(peer.port)], path=program))
