#!/usr/bin/env python3
"""System tests of the agent under load on Linux: a card's shutdown command must be answered
promptly however many other connections arrive at the same moment or keep arriving, and the
log must stay bounded.

    agent_load_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import asyncio
import errno
import os
import random
import resource
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options  # noqa: E402
from harness.agents import AGENT_HOST, CARD1, AgentTestCase  # noqa: E402
from harness.test_support import wait_until  # noqa: E402

# The burst: 2000 connections at once. Each real command comes from an address of its own, as
# each card holds one connection at a time; the others send a text that is no command, from 225
# addresses, 8 each (as many as one address may hold in progress), so that together they pass
# the agent's cap on connections in progress many times over.
CONNECTIONS = 2000
REAL_EVERY = 10           # one connection in ten carries the real command
JUNK_SOURCES = ["127.0.2.%d" % host for host in range(1, 226)]
REAL_SOURCES = ["127.0.1.%d" % host for host in range(1, 201)]
JUNK = b"GET / HTTP/1.0\r\n\r\n\0"
# Seconds from its connect attempt to the "OK" of a real command; a sanitizer's tree widens it
# by the slowdown that CTest gives.
ANSWER_WITHIN = 2.0 * float(os.environ.get("VOSTREL_TIME_SCALE", "1"))
BURST_DEADLINE = 20.0     # bound on the whole burst

COUNTING_SCRIPT = "echo ran >> runs.txt\n"
# Lines the agent may write besides the commands' events: its start, and the bounded record
# of the connections it closed unread or left out of the log.
LINES_BEYOND_COMMANDS = 400
FLOOD_SECONDS = 4.0


# Source ports for the test's client sockets, below the host's ephemeral range. The floods hold
# thousands of sockets at once; ports from the ephemeral range would collide with the listening
# ports that tests running meanwhile pick there for their agents (a client socket bound to
# 127.0.0.5:P keeps an agent from binding 0.0.0.0:P).
SOURCE_PORTS = range(10000, 32000)
_port_index = random.randrange(len(SOURCE_PORTS))


def next_source_port():
    global _port_index
    _port_index = (_port_index + 1) % len(SOURCE_PORTS)
    return SOURCE_PORTS[_port_index]


async def open_from(source, port):
    """Connects from source on the next free port of SOURCE_PORTS (another run of the test at
    the same time may hold one)."""
    for _ in range(50):
        try:
            return await asyncio.open_connection(AGENT_HOST, port,
                                                 local_addr=(source, next_source_port()))
        except OSError as error:
            if error.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                raise
    raise OSError(errno.EADDRINUSE, "no free source port for %s" % source)


COMMAND = b"NPS00010001\0"


async def one_connection(port, started, source):
    """Connects from source, sends the command and reads the reply until the agent closes.
    Returns (True, reply, seconds from started to the reply)."""
    try:
        reader, writer = await open_from(source, port)
        writer.write(COMMAND)
        await writer.drain()
        reply = await reader.read()
        writer.close()
    except OSError as error:
        reply = ("error: %s" % error).encode()
    return True, reply, time.monotonic() - started


async def bounded_command(port, started, source):
    try:
        return await asyncio.wait_for(one_connection(port, started, source), BURST_DEADLINE)
    except asyncio.TimeoutError:
        return True, b"no reply", time.monotonic() - started


def prompt_socket(source, port):
    """A non-blocking socket from source (on the next free port of SOURCE_PORTS) whose connect
    to the agent has begun."""
    for _ in range(50):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((source, next_source_port()))
        except OSError as error:
            sock.close()
            if error.errno in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                continue
            raise
        sock.setblocking(False)
        code = sock.connect_ex((AGENT_HOST, port))
        if code in (0, errno.EINPROGRESS):
            return sock
        sock.close()
        raise OSError(code, os.strerror(code))
    raise OSError(errno.EADDRINUSE, "no free source port for %s" % source)


def burst(port):
    """Opens CONNECTIONS connections in one loop, each sending its text as soon as it is
    connected, as a card does, and reads every reply until the agent closes. Returns (real,
    reply, seconds from the start of the burst to the reply) for each connection."""
    started = time.monotonic()
    selector = selectors.DefaultSelector()
    results = []

    def finish(sock, state, reply):
        selector.unregister(sock)
        sock.close()
        results.append((state["real"], reply, time.monotonic() - started))

    def send_rest(sock, state):
        """Sends what is left of the text; returns False while the connect has not ended."""
        try:
            state["payload"] = state["payload"][sock.send(state["payload"]):]
        except BlockingIOError:
            return False
        except OSError as error:
            finish(sock, state, ("error: %s" % error).encode())
            return True
        if not state["payload"]:
            selector.modify(sock, selectors.EVENT_READ, state)
        return True

    for index in range(CONNECTIONS):
        real = index % REAL_EVERY == 0
        if real:
            source = REAL_SOURCES[index // REAL_EVERY]
        else:
            source = JUNK_SOURCES[(index - index // REAL_EVERY - 1) % len(JUNK_SOURCES)]
        try:
            sock = prompt_socket(source, port)
        except OSError as error:
            results.append((real, ("error: %s" % error).encode(), time.monotonic() - started))
            continue
        state = {"real": real, "payload": COMMAND if real else JUNK, "reply": b""}
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, state)
        # Over loopback the connection is usually made when connect returns.
        send_rest(sock, state)

    deadline = started + BURST_DEADLINE
    while selector.get_map() and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.05):
            sock, state = key.fileobj, key.data
            if state["payload"]:
                if events & selectors.EVENT_WRITE:
                    send_rest(sock, state)
                elif events & selectors.EVENT_READ:
                    finish(sock, state, b"closed before the text was sent")
                continue
            try:
                piece = sock.recv(64)
            except BlockingIOError:
                continue
            except OSError as error:
                finish(sock, state, ("error: %s" % error).encode())
                continue
            if piece:
                state["reply"] += piece
            else:
                finish(sock, state, state["reply"])
    for key in list(selector.get_map().values()):
        finish(key.fileobj, key.data, b"no reply")
    selector.close()
    return results


class BurstTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = 2 * CONNECTIONS + 200
        if hard != resource.RLIM_INFINITY and hard < needed:
            self.skipTest("the descriptor limit (%d) is too low for the burst" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_real_commands_are_answered_promptly_during_a_burst(self):
        agent = self.agent()
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write(COUNTING_SCRIPT)
        agent.start()
        results = burst(agent.port)

        real = [(reply, elapsed) for is_real, reply, elapsed in results if is_real]
        late = [(reply, round(elapsed, 2)) for reply, elapsed in real
                if reply != b"OK\0" or elapsed > ANSWER_WITHIN]
        self.assertEqual(late, [], "%d of %d real commands not answered OK within %.1f s"
                         % (len(late), len(real), ANSWER_WITHIN))
        # A text that is no command is answered as such, or closed unread when the agent had
        # no place for it.
        junk = [reply for is_real, reply, _ in results if not is_real]
        self.assertLessEqual(set(junk), {b"CMD_ERROR\0", b""})

        # Every OK reply stands for one run of the script, and no other connection ran it.
        def runs():
            try:
                with open(agent.path("runs.txt")) as record:
                    return len(record.read().splitlines())
            except FileNotFoundError:
                return 0
        wait_until(lambda: runs() >= len(real), 10.0)
        time.sleep(0.3)
        self.assertEqual(runs(), len(real))
        self.assertIsNone(agent.process.poll())
        # Two events per real command and its script's end, and few for the 1800 others: no
        # line per connection.
        self.assertLessEqual(len(agent.lines()), 3 * len(real) + LINES_BEYOND_COMMANDS,
                             agent.stderr_text()[-3000:])


# A thousand addresses, none of them a card's.
MANY_SOURCES = ["127.0.%d.%d" % (3 + index // 250, 1 + index % 250) for index in range(1000)]


class FloodTest(AgentTestCase):
    """Connections opened as fast as one client can and held until the agent closes them, idle
    or after a text that is no command, and a card's command every 250 ms on a fresh
    connection."""

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def flood_with_commands(self, agent, flood_sources, text):
        async def flood(until):
            opened = 0
            held = []
            index = 0
            while time.monotonic() < until:
                source = flood_sources[index % len(flood_sources)]
                index += 1
                try:
                    _, writer = await asyncio.wait_for(open_from(source, agent.port), 1.0)
                    if text:
                        writer.write(text)
                    held.append(writer)
                    opened += 1
                except (OSError, asyncio.TimeoutError):
                    await asyncio.sleep(0.001)
                if len(held) >= 2000:
                    for writer in held[:1000]:
                        writer.close()
                    del held[:1000]
            for writer in held:
                writer.close()
            return opened

        async def commands(until):
            results = []
            while time.monotonic() < until:
                started = time.monotonic()
                results.append(await bounded_command(agent.port, started, CARD1))
                await asyncio.sleep(max(0.0, 0.25 - (time.monotonic() - started)))
            return results

        async def run():
            until = time.monotonic() + FLOOD_SECONDS
            return await asyncio.gather(flood(until), commands(until))

        return asyncio.run(run())

    def flood_a_counting_agent(self, conf_lines, flood_sources, text=None):
        """Starts an agent with the configuration, floods it from the sources while a card
        commands every 250 ms, and checks that every command was answered OK in time. Returns
        the agent, the commands' results and the lines the agent wrote meanwhile."""
        agent = self.agent(conf_lines=conf_lines)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write(COUNTING_SCRIPT)
        agent.start()
        before = len(agent.lines())
        opened, results = self.flood_with_commands(agent, flood_sources, text)
        self.assertGreater(opened, 1000, "the flood client opened too few connections to tell")
        late = [(reply, round(elapsed, 2)) for _, reply, elapsed in results
                if reply != b"OK\0" or elapsed > ANSWER_WITHIN]
        self.assertEqual(late, [], "%d of %d commands not answered OK within %.1f s during a "
                         "flood of %d connections" % (len(late), len(results), ANSWER_WITHIN,
                                                      opened))
        return agent, results, len(agent.lines()) - before

    def test_a_flood_from_refused_addresses_neither_delays_a_card_nor_floods_the_log(self):
        flood_sources = ["127.0.0.%d" % host for host in range(5, 51)]
        agent, results, written = self.flood_a_counting_agent(
            ["ALLOWED_SENDERS=%s" % CARD1], flood_sources)
        # Per command its two events and its script's end; per refused address one line and
        # one event at most.
        self.assertLessEqual(written, 3 * len(results) + 2 * len(flood_sources),
                             agent.stderr_text()[-3000:])
        self.assertIsNone(agent.process.poll())

    def test_a_flood_from_one_address_without_a_sender_list_leaves_a_card_prompt(self):
        agent, results, written = self.flood_a_counting_agent([], ["127.0.0.9"])
        # Per command its two events and its script's end; the address's first refusal (a line),
        # and the first 20 of its connections that brought no command, recorded
        # in full (Recv Start, the end event and the failed shutdown of a connection that the
        # peer reset); the rest is counted for the minute's summary.
        self.assertLessEqual(written, 3 * len(results) + 2 + 20 * 3, agent.stderr_text()[-3000:])
        self.assertIsNone(agent.process.poll())

    def test_idle_connections_from_many_addresses_without_a_sender_list_leave_a_card_prompt(self):
        # More addresses than places, each within any share of them: a connection that has
        # sent nothing for longer than a card takes gives its place up to one that waits.
        agent, results, written = self.flood_a_counting_agent([], MANY_SOURCES)
        # Per command its two events and its script's end.
        self.assertLessEqual(written, 3 * len(results) + LINES_BEYOND_COMMANDS,
                             agent.stderr_text()[-3000:])
        self.assertIsNone(agent.process.poll())

    def test_texts_from_many_addresses_without_a_sender_list_leave_a_card_prompt(self):
        agent, results, written = self.flood_a_counting_agent([], MANY_SOURCES, JUNK)
        self.assertLessEqual(written, 3 * len(results) + LINES_BEYOND_COMMANDS,
                             agent.stderr_text()[-3000:])
        self.assertIsNone(agent.process.poll())


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
