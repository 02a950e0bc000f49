#!/usr/bin/env python3
"""ALLOWED_SENDERS= in the agent running as a service under Wine: listed addresses and ranges are
served, every other source's connection is closed unread with no script, its first refusal
recorded as a warning event that says why and the later ones only counted; a malformed entry
widens nothing and is named in a warning event at start, and a list without a valid entry
refuses everyone. Sources are Linux sockets bound to 127.0.0.x; the events are read from the
Wine session log. A service's own error stream reaches no log (as on Windows): the agent's
warning lines reach the administrator as warning events with the line as their text.

Runs under CTest with the prefix and session that the Wine fixture sets up:

    allowed_senders_test.py --bin-dir B --tests-dir T --source-dir S --wineprefix P ...
"""

import os
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options, simcard, vostrel_codec  # noqa: E402
from harness.constants import (ID_CMD_ERROR, ID_CMD_OK, ID_RECV_START, ID_START,  # noqa: E402
                               ID_WARNING_LINE, SERVICE_NAME)
from harness.test_support import free_port, wait_until  # noqa: E402
from harness.wine import find_event  # noqa: E402

INSTALL_FOLDER = "Vostrel Senders Test"
MARKER_FILE = "shutdown-marker.txt"
REFUSED = "Command from %s refused: the address is not among ALLOWED_SENDERS= in Vostrel.conf"


class AllowedSendersServiceTest(unittest.TestCase):
    def setUp(self):
        self.log = self.wine.session_log()
        if not self.log.exists():
            self.skipTest("no session log; run under CTest (wine.prefix_setup fixture)")
        self.folder = self.wine.drive_c(INSTALL_FOLDER)
        self.marker = os.path.join(self.folder, MARKER_FILE)
        self.wine.remove_service()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.addCleanup(self.wine.remove_service)
        for name in ("Vostrel.exe", "Vostrel.keys"):
            shutil.copy(os.path.join(self.options.bin_dir, name), self.folder)
        with open(os.path.join(self.folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho ran>> " + MARKER_FILE.encode() + b"\r\n")
        self.port = free_port()

    def start_agent(self, allowed):
        with open(os.path.join(self.folder, "Vostrel.conf"), "wb") as conf:
            conf.write(b"PORT=%d\r\nALLOWED_SENDERS=%s\r\n" % (self.port, allowed.encode()))
        since = self.log.size()
        created = self.wine.svcctl("create", SERVICE_NAME, '"C:\\%s\\Vostrel.exe"' % INSTALL_FOLDER)
        self.assertEqual(created["ok"], 1, created)
        self.assertEqual(self.wine.svcctl("start", SERVICE_NAME)["ok"], 1)
        events = self.log.wait_for(since, ID_START, str(self.port), timeout=15)
        # The start's warnings about the list, as events written before the Start.
        return [event["text"] for event in events if event["id"] == ID_WARNING_LINE]

    def marker_count(self):
        try:
            with open(self.marker, "rb") as marker:
                return len(marker.read().splitlines())
        except FileNotFoundError:
            return 0

    def send(self, source, what):
        """Returns the reply; nothing when the agent closed the connection unread (which the
        unread text turns into a reset)."""
        try:
            return self._send(source, what)
        except ConnectionResetError:
            return b""

    def _send(self, source, what):
        if what == "plain":
            return simcard.send_raw("127.0.0.1", self.port, b"NPS00010001\0", source=source)
        # A card command: it would decode (SOCKET_ERROR) if it reached the decoder.
        table = vostrel_codec.load_key_table(os.path.join(self.options.bin_dir, "Vostrelcmd.keys"))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
            connection.settimeout(10.0)
            connection.bind((source, 0))
            text = vostrel_codec.encode(table, "4000", "0000", connection.getsockname()[1])
            connection.connect(("127.0.0.1", self.port))
            connection.sendall(text.encode("ascii") + b"\0")
            return simcard._read_until_closed(connection, time.monotonic() + 10.0)

    def mentioning(self, offset, source):
        """The events since the offset whose text is the source or names it."""
        return [event for event in self.log.events(offset)
                if event["text"] == source or event["text"] == REFUSED % source]

    def test_listed_sources_are_served_and_others_refused(self):
        warnings = self.start_agent("127.0.0.2, 127.0.0.4/30 bogus")
        self.assertIn('Vostrel.conf line 2: entry "bogus" is left out: not an IPv4 address in '
                      'dotted decimal form (such as 192.0.2.7 or 192.0.2.0/24)',
                      warnings)
        cases = [
            # (source, what is sent, reply, the event recorded: None for a refusal only counted)
            ("127.0.0.2", "plain", b"OK\0", ID_CMD_OK),
            ("127.0.0.3", "plain", b"", ID_WARNING_LINE),
            ("127.0.0.3", "card command", b"", None),
            ("127.0.0.5", "plain", b"OK\0", ID_CMD_OK),
            ("127.0.0.8", "plain", b"", ID_WARNING_LINE),
        ]
        for source, what, reply, end_id in cases:
            with self.subTest(source=source, sent=what):
                before = self.marker_count()
                offset = self.log.size()
                self.assertEqual(self.send(source, what), reply)
                if end_id == ID_CMD_OK:
                    events = self.log.wait_for(offset, end_id, source)
                    find_event(events, ID_RECV_START, source)
                    self.assertTrue(wait_until(lambda: self.marker_count() > before, 10))
                    continue
                if end_id is not None:
                    # The refusal says why, as a warning; it is no command and no CMD Error.
                    events = self.log.wait_for(offset, end_id, REFUSED % source)
                    for unexpected in (ID_RECV_START, ID_CMD_ERROR):
                        with self.assertRaises(AssertionError):
                            find_event(events, unexpected, source)
                time.sleep(0.5)
                self.assertEqual(self.marker_count(), before, "the script ran")
                recorded = self.mentioning(offset, source)
                self.assertEqual(len(recorded), 0 if end_id is None else 1, recorded)

    def test_a_list_without_valid_entry_refuses_everyone(self):
        warnings = self.start_agent("ups-card,10.0.0.1/99")
        self.assertIn("Vostrel.conf line 2: no valid entry: shutdown commands from every address "
                      "would be refused", warnings)
        for source in ("127.0.0.2", "127.0.0.1"):
            with self.subTest(source=source):
                offset = self.log.size()
                self.assertEqual(self.send(source, "plain"), b"")
                self.log.wait_for(offset, ID_WARNING_LINE, REFUSED % source)
        time.sleep(0.3)
        self.assertEqual(self.marker_count(), 0)


if __name__ == "__main__":
    sys.exit(options.run_wine_tests())
