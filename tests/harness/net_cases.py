"""The agent's two network operations on real sockets, shared by the native system tests and the
Wine tests: the output-source query against Debian's snmpd and against a peer that answers badly
on purpose, and the reachability probe. They run through the net_check helper, which repeats a
call and counts the handles or descriptors its process holds after the first and the last call.

A test class mixes SnmpdCases, AnswerCases or ProbeCases into unittest.TestCase and provides
net_check(*arguments), the command line that runs the helper.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from . import node_watch_cases, simcard
from .test_support import free_udp_port, wait_until

CARD = "127.0.0.2"
STRANGER = "127.0.0.3"
ENTERPRISE = simcard.DEFAULT_ENTERPRISE
OID = ".".join(str(arc) for arc in simcard.output_source_oid(ENTERPRISE))

# A query's or probe's duration may exceed its bound by this much (process start not counted).
SLACK_MS = 400


class Calls:
    def __init__(self, results, elapsed, handles):
        self.results, self.elapsed, self.handles = results, elapsed, handles

    def __repr__(self):
        return "results %s, elapsed %s ms, handles %s" % (self.results, self.elapsed, self.handles)


class NetCheck:
    """Runs the helper and reads its lines."""

    def run_check(self, *arguments, timeout=120):
        completed = subprocess.run(self.net_check(*arguments), capture_output=True,
                                   timeout=timeout, stdin=subprocess.DEVNULL)
        output = completed.stdout.decode("ascii", "replace")
        self.assertEqual(completed.returncode, 0,
                         output + completed.stderr.decode(errors="replace"))
        results, elapsed, handles = [], [], None
        for line in output.splitlines():
            fields = dict(item.split("=", 1) for item in line.split() if "=" in item)
            if "result" in fields:
                results.append(int(fields["result"]))
                elapsed.append(int(fields["elapsed_ms"]))
            elif "handles_after_first" in fields:
                handles = (int(fields["handles_after_first"]), int(fields["handles_after_last"]))
        return Calls(results, elapsed, handles)

    def query(self, address, port, community, timeout_ms, repeat=1):
        return self.run_check("query", address, port, community, timeout_ms, ENTERPRISE, repeat)

    def assert_nothing_left_open(self, calls):
        first, last = calls.handles
        self.assertGreater(first, 0, calls)
        self.assertEqual(first, last, "handles or descriptors left open: %s" % calls)


class Snmpd:
    """Debian's snmpd on address:port serving the output-source object, which the community
    "writer" may change."""

    def __init__(self, address, port, value=3):
        self.address, self.port = address, port
        self.folder = tempfile.mkdtemp(prefix="vostrel-snmpd-")
        self.config = os.path.join(self.folder, "snmpd.conf")
        with open(self.config, "w") as conf:
            conf.write("agentaddress udp:%s:%d\n" % (address, port))
            conf.write("rocommunity public 127.0.0.0/8\n")
            conf.write("rwcommunity writer 127.0.0.0/8\n")
            conf.write("override -rw .%s integer %d\n" % (OID, value))
        self.environment = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(self.folder, "state"),
                                MIBS="", MIBDIRS=self.folder)
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["snmpd", "-f", "-C", "-c", self.config, "-Lf", os.path.join(self.folder, "log"),
             "-p", os.path.join(self.folder, "pid")],
            env=self.environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.get() is not None, 15, interval=0.2):
            self.stop()
            raise RuntimeError("snmpd did not answer on %s:%d" % (self.address, self.port))
        return self

    def _tool(self, *arguments):
        return subprocess.run(list(arguments), env=self.environment, capture_output=True,
                              timeout=15, stdin=subprocess.DEVNULL)

    def get(self):
        done = self._tool("snmpget", "-v1", "-c", "public", "-t", "0.5", "-r", "0", "-Oqv",
                          "%s:%d" % (self.address, self.port), "." + OID)
        return int(done.stdout) if done.returncode == 0 else None

    def set(self, value):
        done = self._tool("snmpset", "-v1", "-c", "writer", "-t", "2", "-r", "1",
                          "%s:%d" % (self.address, self.port), "." + OID, "i", str(value))
        if done.returncode != 0:
            raise RuntimeError("snmpset failed: %r" % done.stderr)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


class SnmpdCases(NetCheck):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("snmpd") is None:
            raise AssertionError("snmpd is not installed (scripts/install-deps.sh installs it)")
        cls.snmpd = Snmpd(CARD, free_udp_port(CARD)).start()

    @classmethod
    def tearDownClass(cls):
        cls.snmpd.stop()
        super().tearDownClass()

    def test_values_from_a_real_snmp_agent(self):
        for value in (3, 5, 2):
            with self.subTest(value=value):
                self.snmpd.set(value)
                calls = self.query(CARD, self.snmpd.port, "public", 2000)
                self.assertEqual(calls.results, [value], calls)

    def test_wrong_community_gets_no_answer_within_the_timeout(self):
        calls = self.query(CARD, self.snmpd.port, "not-public", 700)
        self.assertEqual(calls.results, [-5], calls)
        self.assertGreaterEqual(calls.elapsed[0], 690)
        self.assertLess(calls.elapsed[0], 700 + SLACK_MS)

    def test_repeated_failures_leave_nothing_open(self):
        calls = self.query(CARD, self.snmpd.port, "not-public", 100, repeat=20)
        self.assertEqual(calls.results, [-5] * 20, calls)
        self.assert_nothing_left_open(calls)
        # The agent still answers afterwards.
        self.snmpd.set(3)
        self.assertEqual(self.query(CARD, self.snmpd.port, "public", 2000).results, [3])


class ScriptedPeer:
    """A peer on CARD:port that answers each request with scripted datagrams. Each action is
    (delay in seconds, sender, payload): sender "card" is the queried socket itself, "other-port"
    another port of the card's address, "stranger" another address; payload "flood" sends stray
    datagrams from the stranger for the given delay instead."""

    def __init__(self, actions):
        self.actions = actions
        self.requests = 0
        self.card = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.card.bind((CARD, free_udp_port(CARD)))
        self.port = self.card.getsockname()[1]
        self.other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other_port.bind((CARD, 0))
        self.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stranger.bind((STRANGER, 0))
        self.card.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        for udp in (self.card, self.other_port, self.stranger):
            udp.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                _, source = self.card.recvfrom(4096)
            except socket.timeout:
                continue
            self.requests += 1
            for delay, sender, payload in self.actions:
                if payload == "flood":
                    until = time.monotonic() + delay
                    # Bursts keep the receive queue from ever running dry.
                    while time.monotonic() < until and not self._stop.is_set():
                        for _ in range(100):
                            self.stranger.sendto(b"\x02\x01\x03", source)
                    continue
                time.sleep(delay)
                udp = {"card": self.card, "other-port": self.other_port,
                       "stranger": self.stranger}[sender]
                udp.sendto(payload, source)


def answer_with(value_byte):
    """A GetResponse as a card sends it, ending in the one-byte INTEGER value_byte."""
    response = simcard.snmp_get_response("public", 1, simcard.output_source_oid(ENTERPRISE), 0)
    return response[:-1] + bytes([value_byte])


class AnswerCases(NetCheck):
    TIMEOUT_MS = 600

    def run_case(self, actions, expected, repeat=2):
        with ScriptedPeer(actions) as peer:
            calls = self.query(CARD, peer.port, "public", self.TIMEOUT_MS, repeat=repeat)
        self.assertEqual(calls.results, [expected] * repeat, calls)
        self.assert_nothing_left_open(calls)
        return calls

    def test_answers_are_judged_by_their_last_byte(self):
        cases = [
            ("normal", [(0, "card", answer_with(3))], 3),
            ("battery", [(0, "card", answer_with(5))], 5),
            ("last byte 0x83", [(0, "card", answer_with(0x83))], -125),
            ("error answer with a NULL value",
             [(0, "card", simcard.snmp_get_response("public", 1, (1, 3, 6), None))], 0),
            ("empty", [(0, "card", b"")], 0),
            # Cut short after the INTEGER's length byte: its last byte is still the value.
            ("truncated", [(0, "card", answer_with(3)[:-1])], 1),
            ("exactly 1024 bytes", [(0, "card", b"\x00" * 1023 + b"\x05")], 5),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                self.run_case(actions, expected)

    def test_datagrams_from_elsewhere_are_not_the_answer(self):
        cases = [
            ("another address only", [(0, "stranger", answer_with(3))], -5),
            ("another port only", [(0, "other-port", answer_with(3))], -5),
            ("strays, then the card", [(0, "stranger", answer_with(5)),
                                       (0, "other-port", answer_with(5)),
                                       (0.05, "card", answer_with(3))], 3),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                calls = self.run_case(actions, expected)
                if expected == -5:
                    self.assertGreaterEqual(min(calls.elapsed), self.TIMEOUT_MS - 10, calls)

    def test_failures_end_within_the_bound(self):
        late = self.TIMEOUT_MS / 1000 + 0.3
        cases = [
            ("over 1024 bytes", [(0, "card", b"\x00" * 1499 + b"\x03")], -8),
            ("late answer", [(late, "card", answer_with(3))], -5),
            ("a flood of strays past the timeout", [(late + 0.5, "stranger", "flood")], -5),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                calls = self.run_case(actions, expected, repeat=1)
                self.assertLess(max(calls.elapsed), self.TIMEOUT_MS + SLACK_MS, calls)

    def test_closed_port(self):
        # Windows reports the ICMP port-unreachable to the socket (-8 at once); neither Linux
        # (for an unconnected socket) nor Wine does, so the query waits out its timeout.
        port = free_udp_port(CARD)
        calls = self.query(CARD, port, "public", self.TIMEOUT_MS, repeat=3)
        self.assertEqual(calls.results, [-5] * 3, calls)
        self.assertLess(max(calls.elapsed), self.TIMEOUT_MS + SLACK_MS, calls)
        self.assert_nothing_left_open(calls)


class ProbeCases(NetCheck):
    WAIT_MS = 700

    def probe(self, address, port, repeat=3):
        return self.run_check("probe", address, port, self.WAIT_MS, repeat)

    def test_probe_outcomes(self):
        node = node_watch_cases.SimulatedNode()
        self.addCleanup(node.stop)
        for state, expected in (("answer", 0), ("refuse", 0), ("silent", -5)):
            with self.subTest(state):
                getattr(node, state)()
                calls = self.probe(node_watch_cases.NODE, node.port)
                self.assertEqual(calls.results, [expected] * 3, calls)
                self.assert_nothing_left_open(calls)
                bound = self.WAIT_MS + SLACK_MS
                if expected == 0:
                    self.assertLess(max(calls.elapsed), bound, calls)
                else:
                    self.assertGreaterEqual(min(calls.elapsed), self.WAIT_MS - 10, calls)
                    self.assertLess(max(calls.elapsed), bound, calls)

    def test_address_that_is_no_address_fails_at_once(self):
        calls = self.probe("not-an-address", 80)
        self.assertEqual(calls.results, [-4] * 3, calls)
        self.assert_nothing_left_open(calls)
