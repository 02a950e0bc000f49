#!/usr/bin/env python3
"""System test of the agent under a burst of connections on Linux: a card's shutdown command
must be answered promptly however many other connections arrive at the same moment.

    agent_load_test.py --bin-dir <build>/bin --source-dir <repository> [unittest options]
"""

import asyncio
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_test  # noqa: E402
from agent_test import AGENT_HOST, CARD1, AgentTestCase  # noqa: E402
from test_support import wait_until  # noqa: E402

CONNECTIONS = 1000
REAL_EVERY = 10           # one connection in ten carries the real command
# Seconds from its connect attempt to the "OK" of a real command; a sanitizer's tree widens it
# by the slowdown that CTest gives.
ANSWER_WITHIN = 2.0 * float(os.environ.get("VOSTREL_TIME_SCALE", "1"))
BURST_DEADLINE = 20.0     # bound on the whole burst

COUNTING_SCRIPT = "echo ran >> runs.txt\n"


async def one_connection(port, real, started):
    """Connects, sends the command (real) or nothing (idle), and reads the reply until the agent
    closes. Returns (real, reply, seconds from the start of the burst to the reply)."""
    local = (CARD1, 0) if real else ("127.0.0.1", 0)
    try:
        reader, writer = await asyncio.open_connection(AGENT_HOST, port, local_addr=local)
        if real:
            writer.write(b"NPS00010001\0")
            await writer.drain()
        reply = await reader.read()
        writer.close()
    except OSError as error:
        reply = ("error: %s" % error).encode()
    return real, reply, time.monotonic() - started


async def bounded_connection(port, real, started):
    try:
        return await asyncio.wait_for(one_connection(port, real, started), BURST_DEADLINE)
    except asyncio.TimeoutError:
        return real, b"no reply", time.monotonic() - started


async def burst(port):
    started = time.monotonic()
    tasks = [bounded_connection(port, index % REAL_EVERY == 0, started)
             for index in range(CONNECTIONS)]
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
        idle = [reply for is_real, reply, _ in results if not is_real]
        self.assertEqual(set(idle), {b"CMD_ERROR\0"})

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


if __name__ == "__main__":
    sys.exit(agent_test.main())
