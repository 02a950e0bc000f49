"""The node watch end to end, shared by the native system tests and the Wine tests: the agent
watches a simulated node on 127.0.0.5 that answers, refuses or stays silent, and records its
comings and goings.

A test class mixes NodeWatchCases into unittest.TestCase and provides:
    start_agent(configuration_lines, arguments)   installs and starts the agent with the
                                                  configuration and command-line arguments
    agent_events() -> [(event_id, text or None)]  every event recorded so far, in order
    stop_agent() -> seconds                       stops the agent and returns how long it took
    stop_limit                                    the longest stop that counts as prompt
"""

import socket
import threading
import time

from .constants import ID_NODE_DOWN, ID_NODE_UP, ID_STOP
from .test_support import wait_until

NODE = "127.0.0.5"

# A period of 2 seconds: each probe waits up to 1 second, then the watch pauses 1 second.
PERIOD_SECONDS = 2


class SimulatedNode:
    """A machine on NODE:port that answers (accepts connections), refuses (nothing listens) or
    stays silent (a listener whose queue is full, so that new connection attempts are dropped
    without an answer)."""

    def __init__(self, port=0):
        self.port = port
        self.accepted = 0
        self._listener = None
        self._fillers = []
        self._thread = None
        self._stop = threading.Event()
        self._lock = threading.Lock()

    def _listen(self, backlog):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((NODE, self.port))
        self.port = listener.getsockname()[1]
        listener.listen(backlog)
        self._listener = listener

    def _close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None
        for filler in self._fillers:
            filler.close()
        self._fillers = []
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        self._stop.clear()

    def refuse(self):
        """Nothing listens: a connection attempt is refused at once."""
        if self.port == 0:
            # Reserve a port number that nothing listens on.
            self._listen(1)
        self._close()
        return self

    def answer(self):
        self._close()
        self._listen(16)
        self._listener.settimeout(0.1)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self

    def silent(self):
        self._close()
        self._listen(0)
        # Fill the accept queue; the kernel then drops further connection requests unanswered.
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect((NODE, self.port))
            except BlockingIOError:
                pass
            self._fillers.append(filler)
        time.sleep(0.1)
        return self

    def stop(self):
        self._close()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.accepted += 1
            connection.close()


class NodeWatchCases:
    def setUp(self):
        super().setUp()
        self.node = SimulatedNode()
        self.addCleanup(self.node.stop)

    def node_events(self, since=0):
        return [event for event in self.agent_events()[since:]
                if event[0] in (ID_NODE_UP, ID_NODE_DOWN)]

    def wait_for_node_events(self, count, timeout):
        wait_until(lambda: len(self.node_events()) >= count, timeout)
        return self.node_events()

    def start_watching(self, address=NODE):
        return self.start_agent(["IP_ADDR=" + address],
                                ["-t:%d" % PERIOD_SECONDS, "-p:%d" % self.node.port])

    def test_node_refuses_goes_silent_and_answers_again(self):
        # A node where nothing listens on the port still answers: it counts as alive.
        self.node.refuse()
        self.start_watching()
        up = (ID_NODE_UP, NODE)
        down = (ID_NODE_DOWN, NODE)
        self.assertEqual(self.wait_for_node_events(1, 10), [up])

        # One miss is forgiven; the second in a row reports the node gone.
        silent_at = time.monotonic()
        self.node.silent()
        self.assertEqual(self.wait_for_node_events(2, 15), [up, down])
        self.assertGreater(time.monotonic() - silent_at, PERIOD_SECONDS,
                           "reported gone after one missed probe")

        # Back at the second successful probe.
        self.node.answer()
        self.assertEqual(self.wait_for_node_events(3, 15), [up, down, up])
        self.assertTrue(wait_until(lambda: self.node.accepted >= 2, 3), "the node was not probed")

        # The stop ends the watch promptly, and nothing of it is recorded after the stop.
        self.node.silent()
        elapsed = self.stop_agent()
        self.assertLess(elapsed, self.stop_limit)
        events = self.agent_events()
        self.assertIn((ID_STOP, None), events)
        after_stop = events[events.index((ID_STOP, None)):]
        self.assertEqual([e for e in after_stop if e[0] in (ID_NODE_UP, ID_NODE_DOWN)], [])

    def test_node_silent_from_the_start(self):
        self.node.silent()
        self.start_watching()
        self.assertEqual(self.wait_for_node_events(1, 10), [(ID_NODE_DOWN, NODE)])
        # Nothing more while it stays silent.
        time.sleep(2 * PERIOD_SECONDS)
        self.assertEqual(self.node_events(), [(ID_NODE_DOWN, NODE)])

    def test_a_period_of_one_second_probes_at_most_once_a_second(self):
        # A node that answers at once was probed back to back with -t:1: tens of thousands of
        # connection attempts in a few seconds. Each probe here is one connection that the node
        # accepts and closes at once; in about 4 seconds at most 6 may come, allowing for the
        # moments at which the count starts and ends.
        self.node.answer()
        self.start_agent(["IP_ADDR=" + NODE], ["-t:1", "-p:%d" % self.node.port])
        self.assertEqual(self.wait_for_node_events(1, 10), [(ID_NODE_UP, NODE)])
        before = self.node.accepted
        time.sleep(4)
        probes = self.node.accepted - before
        self.assertLessEqual(probes, 6, "%d probes in about 4 s" % probes)
        self.assertGreaterEqual(probes, 2, "the watch stopped probing")
        self.assertEqual(self.node_events(), [(ID_NODE_UP, NODE)])

    def test_address_beginning_with_zero_is_not_watched(self):
        # "0x7f.0.0.5" would reach the node if it were probed at all.
        self.node.answer()
        self.start_watching(address="0x7f.0.0.5")
        time.sleep(PERIOD_SECONDS + 0.5)
        self.assertEqual(self.node_events(), [])
        self.assertEqual(self.node.accepted, 0)
