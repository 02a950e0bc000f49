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
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import options  # noqa: E402
from harness.agents import AGENT_HOST, CARD1, AgentTestCase  # noqa: E402
from harness.test_support import wait_until  # noqa: E402

CONNECTIONS = 1000
REAL_EVERY = 10           # one connection in ten carries the real command
# The idle connections come from 113 addresses, 8 each (as many as one address may hold in
# progress), so that together they pass the agent's cap on connections in progress; each real
# command comes from an address of its own, as each card holds one connection at a time.
IDLE_SOURCES = ["127.0.2.%d" % host for host in range(1, 114)]
REAL_SOURCES = ["127.0.1.%d" % host for host in range(1, 101)]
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


async def one_connection(port, real, started, source):
    """Connects from source, sends the command (real) or nothing (idle), and reads the reply
    until the agent closes. Returns (real, reply, seconds from the start of the burst to the
    reply)."""
    try:
        reader, writer = await open_from(source, port)
        if real:
            writer.write(b"NPS00010001\0")
            await writer.drain()
        reply = await reader.read()
        writer.close()
    except OSError as error:
        reply = ("error: %s" % error).encode()
    return real, reply, time.monotonic() - started


async def bounded_connection(port, real, started, source):
    try:
        return await asyncio.wait_for(one_connection(port, real, started, source),
                                      BURST_DEADLINE)
    except asyncio.TimeoutError:
        return real, b"no reply", time.monotonic() - started


async def burst(port):
    started = time.monotonic()
    tasks = []
    for index in range(CONNECTIONS):
        real = index % REAL_EVERY == 0
        if real:
            source = REAL_SOURCES[index // REAL_EVERY]
        else:
            source = IDLE_SOURCES[(index - index // REAL_EVERY - 1) % len(IDLE_SOURCES)]
        tasks.append(bounded_connection(port, real, started, source))
    return await asyncio.gather(*tasks)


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
        results = asyncio.run(burst(agent.port))

        real = [(reply, elapsed) for is_real, reply, elapsed in results if is_real]
        late = [(reply, round(elapsed, 2)) for reply, elapsed in real
                if reply != b"OK\0" or elapsed > ANSWER_WITHIN]
        self.assertEqual(late, [], "%d of %d real commands not answered OK within %.1f s"
                         % (len(late), len(real), ANSWER_WITHIN))
        # An idle connection is answered after its two seconds, or closed unread when the
        # agent made room with it or had none for it.
        idle = [reply for is_real, reply, _ in results if not is_real]
        self.assertLessEqual(set(idle), {b"CMD_ERROR\0", b""})
        self.assertIn(b"", set(idle), "the burst never reached the cap")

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
        # Two events per real command and its script's end, and few for the 900 others: no
        # line per idle connection.
        self.assertLessEqual(len(agent.lines()), 3 * len(real) + LINES_BEYOND_COMMANDS,
                             agent.stderr_text()[-3000:])


class FloodTest(AgentTestCase):
    """Connections from refused addresses, opened as fast as one client can and held idle, and
    a card's command every 250 ms on a fresh connection."""

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def flood_with_commands(self, agent, flood_sources):
        async def flood(until):
            opened = 0
            held = []
            index = 0
            while time.monotonic() < until:
                source = flood_sources[index % len(flood_sources)]
                index += 1
                try:
                    _, writer = await asyncio.wait_for(open_from(source, agent.port), 1.0)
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
                results.append(await bounded_connection(agent.port, True, started, CARD1))
                await asyncio.sleep(max(0.0, 0.25 - (time.monotonic() - started)))
            return results

        async def run():
            until = time.monotonic() + FLOOD_SECONDS
            return await asyncio.gather(flood(until), commands(until))

        return asyncio.run(run())

    def flood_a_counting_agent(self, conf_lines, flood_sources):
        """Starts an agent with the configuration, floods it from the sources while a card
        commands every 250 ms, and checks that every command was answered OK in time. Returns
        the agent, the commands' results and the lines the agent wrote meanwhile."""
        agent = self.agent(conf_lines=conf_lines)
        with open(agent.path("doshutdown.sh"), "w") as script:
            script.write(COUNTING_SCRIPT)
        agent.start()
        before = len(agent.lines())
        opened, results = self.flood_with_commands(agent, flood_sources)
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
        # Per command its two events and its script's end; the address's first refusal (a line
        # and an event), and the first 20 of its connections that brought no command, recorded
        # in full (Recv Start, the end event and the failed shutdown of a connection that the
        # peer reset); the rest is counted for the minute's summary.
        self.assertLessEqual(written, 3 * len(results) + 2 + 20 * 3, agent.stderr_text()[-3000:])
        self.assertIsNone(agent.process.poll())


if __name__ == "__main__":
    sys.exit(options.run_native_tests())
