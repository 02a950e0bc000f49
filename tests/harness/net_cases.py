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
from .constants import (PROBE_ANSWERED, PROBE_CONNECT_FAILED, PROBE_NO_ANSWER,
                        QUERY_ANSWER_WITHOUT_VALUE, QUERY_NO_ANSWER)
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
        self.assertEqual(calls.results, [QUERY_NO_ANSWER], calls)
        self.assertGreaterEqual(calls.elapsed[0], 690)
        self.assertLess(calls.elapsed[0], 700 + SLACK_MS)

    def test_repeated_failures_leave_nothing_open(self):
        calls = self.query(CARD, self.snmpd.port, "not-public", 100, repeat=20)
        self.assertEqual(calls.results, [QUERY_NO_ANSWER] * 20, calls)
        self.assert_nothing_left_open(calls)
        # The agent still answers afterwards.
        self.snmpd.set(3)
        self.assertEqual(self.query(CARD, self.snmpd.port, "public", 2000).results, [3])


class ScriptedPeer:
    """A peer on CARD:port that answers each request with scripted datagrams. Each action is
    (delay in seconds, sender, payload): sender "card" is the queried socket itself, "other-port"
    another port of the card's address, "stranger" another address; payload is bytes, or a
    function that makes them from the request (to echo its request-id, as an SNMP agent does),
    or "flood", which sends stray datagrams from the stranger for the given delay instead."""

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
                request, source = self.card.recvfrom(4096)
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
                udp.sendto(payload(request) if callable(payload) else payload, source)


def request_id_of(request):
    return simcard.parse_snmp_request(request)["request_id"]


def answer(value=3, request_id=None, oid=None, community="public", pdu_type=None,
           error_status=None, value_bytes=None):
    """A function that makes a GetResponse to a request as a card sends it: the request's own
    request-id unless another is given, the object asked for, and the INTEGER value; each part
    can be changed to make one that answers something else."""
    def make(request):
        identifier = request_id_of(request) if request_id is None else request_id
        return simcard.snmp_get_response(
            community, identifier, oid or simcard.output_source_oid(ENTERPRISE), value,
            pdu_type=0xA2 if pdu_type is None else pdu_type, error_status=error_status,
            value_contents=value_bytes)
    return make


def answer_of_size(size, value=3):
    """An answer of exactly size bytes: its community is padded to make it so, and its lengths
    take BER's long form."""
    def make(request):
        community = ""
        for _ in range(3):
            built = answer(value, community=community)(request)
            community = "c" * (len(community) + size - len(built))
        built = answer(value, community=community)(request)
        assert len(built) == size, len(built)
        return built
    return make


class AnswerCases(NetCheck):
    TIMEOUT_MS = 600

    def run_case(self, actions, expected, repeat=2):
        with ScriptedPeer(actions) as peer:
            calls = self.query(CARD, peer.port, "public", self.TIMEOUT_MS, repeat=repeat)
        self.assertEqual(calls.results, [expected] * repeat, calls)
        self.assert_nothing_left_open(calls)
        return calls

    def test_the_answer_is_decoded(self):
        cases = [
            ("normal", [(0, "card", answer(3))], 3),
            ("battery", [(0, "card", answer(5))], 5),
            ("two-byte value", [(0, "card", answer(value_bytes=b"\x01\x00"))], 256),
            # A value that names no output source is an answer without a value.
            ("negative value", [(0, "card", answer(value_bytes=b"\x83"))],
             QUERY_ANSWER_WITHOUT_VALUE),
            ("error answer with a NULL value",
             [(0, "card", answer(None, error_status=2))], QUERY_ANSWER_WITHOUT_VALUE),
            ("exactly 1024 bytes, lengths in the long form", [(0, "card", answer_of_size(1024))],
             3),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                self.run_case(actions, expected)

    def test_a_datagram_that_is_no_answer_is_not_taken(self):
        other_object = simcard.output_source_oid(ENTERPRISE)[:-1] + (1,)
        junk = [
            ("the 4 bytes 02 01 00 03", b"\x02\x01\x00\x03"),
            ("a GetResponse with another request-id",
             lambda request: answer(3, request_id=request_id_of(request) ^ 0x5A5A)(request)),
            ("a GetResponse with request-id 1", answer(3, request_id=1)),
            ("the GetRequest echoed back", lambda request: request),
            ("a GetRequest-PDU with the value", answer(3, pdu_type=0xA0)),
            ("a response for another object", answer(3, oid=other_object)),
            ("a length past the datagram", lambda request: answer(3)(request)[:-1]),
            ("an overlong length", lambda request: b"\x30\x84\xff\xff\xff\xff"
             + answer(3)(request)[2:]),
            ("empty", b""),
            ("over 1024 bytes", answer_of_size(1500)),
        ]
        for name, payload in junk:
            with self.subTest(name, then="nothing"):
                calls = self.run_case([(0, "card", payload)], QUERY_NO_ANSWER)
                self.assertGreaterEqual(min(calls.elapsed), self.TIMEOUT_MS - 10, calls)
            # Nor does it keep the real answer out.
            with self.subTest(name, then="the answer"):
                self.run_case([(0, "card", payload), (0.05, "card", answer(5))], 5)

    def test_an_answer_without_a_value_ends_the_attempt(self):
        # Taken as the answer, the later value never counts.
        self.run_case([(0, "card", answer(None, error_status=2)), (0.2, "card", answer(5))],
                      QUERY_ANSWER_WITHOUT_VALUE)

    def test_datagrams_from_elsewhere_are_not_the_answer(self):
        cases = [
            ("another address only", [(0, "stranger", answer(3))], QUERY_NO_ANSWER),
            ("another port only", [(0, "other-port", answer(3))], QUERY_NO_ANSWER),
            ("strays, then the card", [(0, "stranger", answer(5)),
                                       (0, "other-port", answer(5)),
                                       (0.05, "card", answer(3))], 3),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                calls = self.run_case(actions, expected)
                if expected == QUERY_NO_ANSWER:
                    self.assertGreaterEqual(min(calls.elapsed), self.TIMEOUT_MS - 10, calls)

    def test_failures_end_within_the_bound(self):
        late = self.TIMEOUT_MS / 1000 + 0.3
        cases = [
            ("junk from the card only", [(0, "card", b"\x02\x01\x00\x03")] * 3,
             QUERY_NO_ANSWER),
            ("late answer", [(late, "card", answer(3))], QUERY_NO_ANSWER),
            ("a flood of strays past the timeout", [(late + 0.5, "stranger", "flood")],
             QUERY_NO_ANSWER),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                calls = self.run_case(actions, expected, repeat=1)
                self.assertLess(max(calls.elapsed), self.TIMEOUT_MS + SLACK_MS, calls)

    def test_closed_port(self):
        # Windows reports the ICMP port-unreachable to the socket (constants.QUERY_RECEIVE_FAILED
        # at once); neither Linux (for an unconnected socket) nor Wine does, so the query waits
        # out its timeout.
        port = free_udp_port(CARD)
        calls = self.query(CARD, port, "public", self.TIMEOUT_MS, repeat=3)
        self.assertEqual(calls.results, [QUERY_NO_ANSWER] * 3, calls)
        self.assertLess(max(calls.elapsed), self.TIMEOUT_MS + SLACK_MS, calls)
        self.assert_nothing_left_open(calls)


class ProbeCases(NetCheck):
    WAIT_MS = 700

    def probe(self, address, port, repeat=3):
        return self.run_check("probe", address, port, self.WAIT_MS, repeat)

    def test_probe_outcomes(self):
        node = node_watch_cases.SimulatedNode()
        self.addCleanup(node.stop)
        for state, expected in (("answer", PROBE_ANSWERED), ("refuse", PROBE_ANSWERED),
                                ("silent", PROBE_NO_ANSWER)):
            with self.subTest(state):
                getattr(node, state)()
                calls = self.probe(node_watch_cases.NODE, node.port)
                self.assertEqual(calls.results, [expected] * 3, calls)
                self.assert_nothing_left_open(calls)
                bound = self.WAIT_MS + SLACK_MS
                if expected == PROBE_ANSWERED:
                    self.assertLess(max(calls.elapsed), bound, calls)
                else:
                    self.assertGreaterEqual(min(calls.elapsed), self.WAIT_MS - 10, calls)
                    self.assertLess(max(calls.elapsed), bound, calls)

    def test_address_that_is_no_address_fails_at_once(self):
        calls = self.probe("not-an-address", 80)
        self.assertEqual(calls.results, [PROBE_CONNECT_FAILED] * 3, calls)
        self.assert_nothing_left_open(calls)
