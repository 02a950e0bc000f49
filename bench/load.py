"""Load for the benchmark: plain non-blocking sockets and epoll, with no event-loop machinery
per connection, so that the client spends as little as it can of the two shared cores and
thousands of connections cost one process and no thread each.

Run as a program it is one of two helper processes, which the benchmark starts beside itself
so that none of them waits for another's loop:

    load.py hold --port P --count N [--rate R]
        holds N idle connections open until SIGTERM; a connection that the server closes (the
        agent closes an idle one after its receive timeout) is replaced at once. With --rate it
        opens at most R connections per second. On SIGTERM it prints one JSON object:
        connections opened, closed by the server, failed.
    load.py probe --port P [--count 5] [--interval 0.3] [--timeout 10]
        sends real commands on fresh connections and prints one JSON object: the latency of
        each command in milliseconds and the failures.
    load.py paced --port P --source ADDRESS --interval 0.25 --duration 20 [--timeout 10]
        sends a real command from the local address ADDRESS every interval seconds for
        duration seconds, each on a fresh connection and without waiting for the ones before,
        and prints one JSON object: for each command when it was sent, the seconds until the
        server closed the connection, whether the reply was "OK" and the failure.
"""

import argparse
import errno
import json
import select
import signal
import socket
import struct
import sys
import time

HOST = "127.0.0.1"

COMMAND = b"NPS00010001\0"
COMMAND_REPLY = b"OK\0"
# What a port scanner or a confused client might send: not a command.
GARBAGE = b"GET / HTTP/1.0\r\n\r\n\0"
GARBAGE_REPLY = b"CMD_ERROR\0"

REPLY_LIMIT = 256
EPOLL_BATCH = 1024

# Linux: bind() takes the address only and connect() picks the port, unique per four-tuple.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def percentile(values, fraction):
    """Nearest-rank percentile of values (fraction 0..1); None when there are none."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, int(-(-fraction * len(ordered) // 1)))
    return ordered[min(rank, len(ordered)) - 1]


def ms(seconds):
    return None if seconds is None else seconds * 1000.0


def error_name(error):
    if isinstance(error, OSError) and error.errno is not None:
        return errno.errorcode.get(error.errno, str(error.errno))
    return type(error).__name__


class Exchange:
    """One connection of the engine: connect, send the payload, read until the server
    closes."""

    __slots__ = ("sock", "payload", "sent", "reply", "started", "deadline", "tag", "ended",
                 "error")

    def __init__(self, sock, payload, started, deadline, tag):
        self.sock = sock
        self.payload = payload
        self.sent = 0
        self.reply = b""
        self.started = started
        self.deadline = deadline
        self.tag = tag
        self.ended = None
        self.error = None


class Engine:
    """Runs many exchanges at once on one epoll set. on_done(exchange) is called once per
    exchange, with exchange.error None when the server answered and closed."""

    def __init__(self, port, on_done, source=None):
        self.address = (HOST, port)
        self.source = source
        self.on_done = on_done
        self.poller = select.epoll()
        self.live = {}

    def close(self):
        for exchange in list(self.live.values()):
            self._end(exchange, "abandoned")
        self.poller.close()

    def start(self, payload, timeout, tag=None, source=None):
        """Opens one connection, from source (default: the engine's) when given, and sends the
        payload as soon as it is connected."""
        source = source if source is not None else self.source
        started = time.perf_counter()
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError as error:  # out of descriptors
            exchange = Exchange(None, payload, started, started, tag)
            exchange.error = error_name(error)
            exchange.ended = started
            self.on_done(exchange)
            return
        if source is not None:
            try:
                sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                sock.bind((source, 0))
            except OSError as error:
                sock.close()
                exchange = Exchange(None, payload, started, started, tag)
                exchange.error = "bind " + error_name(error)
                exchange.ended = time.perf_counter()
                self.on_done(exchange)
                return
        sock.setblocking(False)
        exchange = Exchange(sock, payload, started, started + timeout, tag)
        code = sock.connect_ex(self.address)
        if code not in (0, errno.EINPROGRESS):
            exchange.error = errno.errorcode.get(code, str(code))
            exchange.ended = time.perf_counter()
            sock.close()
            self.on_done(exchange)
            return
        self.live[sock.fileno()] = exchange
        # Over loopback the handshake is usually over when connect returns, so the payload goes
        # out at once; otherwise once the socket becomes writable.
        if self._send(exchange):
            self.poller.register(sock.fileno(), select.EPOLLIN)
        elif exchange.error is None:
            self.poller.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN)

    def _send(self, exchange):
        """Sends what is left of the payload; returns True when all of it is out."""
        try:
            while exchange.sent < len(exchange.payload):
                exchange.sent += exchange.sock.send(exchange.payload[exchange.sent:])
        except BlockingIOError:
            return False
        except OSError as error:
            self._end(exchange, error_name(error))
            return False
        return True

    def _read(self, exchange):
        try:
            while True:
                piece = exchange.sock.recv(64)
                if not piece:
                    self._end(exchange, None)
                    return
                exchange.reply += piece
                if len(exchange.reply) > REPLY_LIMIT:
                    self._end(exchange, "reply too long")
                    return
        except BlockingIOError:
            return
        except OSError as error:
            self._end(exchange, error_name(error))

    def _end(self, exchange, error):
        fd = exchange.sock.fileno()
        if self.live.pop(fd, None) is None:
            return
        try:
            self.poller.unregister(fd)
        except (FileNotFoundError, OSError):
            pass
        exchange.sock.close()
        exchange.error = error
        exchange.ended = time.perf_counter()
        self.on_done(exchange)

    def poll(self, timeout):
        for fd, events in self.poller.poll(timeout, EPOLL_BATCH):
            exchange = self.live.get(fd)
            if exchange is None:
                continue
            if events & select.EPOLLOUT and exchange.sent < len(exchange.payload):
                if self._send(exchange):
                    self.poller.modify(fd, select.EPOLLIN)
                if fd not in self.live:
                    continue
            if events & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                self._read(exchange)

    def expire(self):
        now = time.perf_counter()
        for exchange in [e for e in self.live.values() if e.deadline <= now]:
            self._end(exchange, "timeout")


def throughput(port, payload, expected, clients, duration, timeout=10.0):
    """clients connections in flight, each replaced by the next as soon as it ends, for
    duration seconds. Returns completed requests, their rate, latency percentiles (ms) and the
    failures."""
    latencies = []
    failures = {}
    started = time.perf_counter()
    end = started + duration

    def done(exchange):
        if exchange.error is None and exchange.reply == expected:
            latencies.append(exchange.ended - exchange.started)
        else:
            key = exchange.error or "reply %r" % (exchange.reply[:16],)
            failures[key] = failures.get(key, 0) + 1
        if exchange.ended < end:
            engine.start(payload, timeout)

    engine = Engine(port, done)
    try:
        for _ in range(clients):
            engine.start(payload, timeout)
        while engine.live:
            engine.poll(0.05)
            engine.expire()
    finally:
        engine.close()
    elapsed = time.perf_counter() - started
    return {
        "clients": clients,
        "requests": len(latencies),
        "seconds": elapsed,
        "rate": len(latencies) / elapsed if elapsed > 0 else 0.0,
        "p50_ms": ms(percentile(latencies, 0.50)),
        "p99_ms": ms(percentile(latencies, 0.99)),
        "failures": failures,
    }


# The burst's sources: each real command from an address of its own, as a card sends from its
# own; the others from addresses that each open as many connections as the agent lets one
# address have in progress.
BURST_REAL_BASE = "127.1.0.0"
BURST_FILLER_BASE = "127.2.0.0"
BURST_FILLER_PER_SOURCE = 8


def nth_address(base, n):
    """The address n places after base (dotted IPv4)."""
    return socket.inet_ntoa(struct.pack("!I", struct.unpack("!I", socket.inet_aton(base))[0] + n))


def burst_source(index, every):
    """The source of the burst's connection number index."""
    if index % every == 0:
        return nth_address(BURST_REAL_BASE, index // every + 1)
    filler = index - index // every - 1
    return nth_address(BURST_FILLER_BASE, filler // BURST_FILLER_PER_SOURCE + 1)


def burst(port, count, every, deadline, tick=None, tick_interval=0.1):
    """count connections opened at once, in one tight loop; every every-th sends the shutdown
    command from an address of its own, the others a text that is no command, 8 from each of
    their addresses (burst_source). Each has until deadline seconds after the burst began.
    tick() is called about every tick_interval seconds meanwhile.

    Returns one record per connection (whether it was a real command, its reply, the failure
    and the seconds from the start of the burst to the end of the reply) and the seconds the
    client took to open them all."""
    records = []
    started = time.perf_counter()

    def done(exchange):
        records.append({"real": exchange.tag, "reply": exchange.reply, "error": exchange.error,
                        "seconds": exchange.ended - started})

    engine = Engine(port, done)
    next_tick = [started]

    def maybe_tick():
        if tick is not None and time.perf_counter() >= next_tick[0]:
            tick()
            next_tick[0] = time.perf_counter() + tick_interval

    try:
        for index in range(count):
            real = index % every == 0
            engine.start(COMMAND if real else GARBAGE, deadline - (time.perf_counter() - started),
                         tag=real, source=burst_source(index, every))
            if index % 64 == 0:
                maybe_tick()
        opened = time.perf_counter() - started
        while engine.live:
            engine.poll(0.02)
            engine.expire()
            maybe_tick()
    finally:
        engine.close()
    return records, opened


def hold(port, count, rate=0.0):
    """Holds count idle connections until SIGTERM, reopening each one that the server closes:
    against a server that closes idle connections after two seconds, that means reopening
    thousands per second. With rate, at most rate connections are opened per second."""
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    poller = select.epoll()
    sockets = {}
    counts = {"opened": 0, "closed_by_server": 0, "failed": 0}
    failures = {}

    def failed(name):
        failures[name] = failures.get(name, 0) + 1
        counts["failed"] += 1

    def open_one():
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError as error:  # out of descriptors
            failed(error_name(error))
            return False
        sock.setblocking(False)
        code = sock.connect_ex((HOST, port))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            failed(errno.errorcode.get(code, str(code)))
            return False
        counts["opened"] += 1
        sockets[sock.fileno()] = sock
        # Readable means the server sent something or closed, or the connect failed.
        poller.register(sock.fileno(), select.EPOLLIN)
        return True

    missing = count
    started = time.perf_counter()
    while not stopping:
        # Open what is missing in batches, so that closes are noticed while thousands are
        # being opened.
        batch = min(missing, 500)
        if rate:
            budget = int(rate * (time.perf_counter() - started)) + 1 - counts["opened"]
            batch = max(0, min(batch, budget))
        opened = sum(1 for _ in range(batch) if open_one())
        missing -= opened
        if batch and not opened:
            time.sleep(0.05)  # descriptors or ports exhausted: do not spin
        wait = 0.05 if not missing else (0.005 if rate else 0)
        for fd, _ in poller.poll(wait, EPOLL_BATCH):
            sock = sockets[fd]
            try:
                while sock.recv(64):
                    pass
                counts["closed_by_server"] += 1
            except BlockingIOError:
                continue  # data without the close yet
            except OSError as error:  # refused or reset
                failed(error_name(error))
            poller.unregister(fd)
            del sockets[fd]
            sock.close()
            missing += 1
    counts["failures"] = failures
    return counts


def probe(port, count, interval, timeout):
    """Sends count real commands, each on a fresh connection, interval seconds apart, with
    blocking sockets; returns their latencies in ms and the failures."""
    latencies = []
    failures = {}
    for index in range(count):
        if index:
            time.sleep(interval)
        started = time.perf_counter()
        try:
            with socket.create_connection((HOST, port), timeout=timeout) as connection:
                connection.settimeout(timeout)
                connection.sendall(COMMAND)
                reply = b""
                while len(reply) <= REPLY_LIMIT:
                    piece = connection.recv(64)
                    if not piece:
                        break
                    reply += piece
            if reply == COMMAND_REPLY:
                latencies.append((time.perf_counter() - started) * 1000.0)
            else:
                key = "reply %r" % (reply[:16],)
                failures[key] = failures.get(key, 0) + 1
        except OSError as error:
            name = "timeout" if isinstance(error, socket.timeout) else error_name(error)
            failures[name] = failures.get(name, 0) + 1
    return {"latencies_ms": latencies, "failures": failures}


def paced(port, source, interval, duration, timeout):
    """Sends a real command from source every interval seconds for duration seconds, each on a
    fresh connection that waits up to timeout seconds for its reply, however many are still
    waiting. A late start (this process waiting for a core) is caught up at once, so that the
    number of commands is the same in every run."""
    records = []
    started = time.perf_counter()

    def done(exchange):
        records.append({"sent": round(exchange.started - started, 4),
                        "seconds": round(exchange.ended - exchange.started, 4),
                        "ok": exchange.error is None and exchange.reply == COMMAND_REPLY,
                        "reply": exchange.reply[:16].decode("latin-1"),
                        "error": exchange.error})

    engine = Engine(port, done, source)
    total = max(1, int(-(-duration // interval)))
    sent = 0
    try:
        while sent < total or engine.live:
            now = time.perf_counter()
            while sent < total and now >= started + sent * interval:
                engine.start(COMMAND, timeout)
                sent += 1
            wait = 0.05
            if sent < total:
                wait = min(wait, max(0.0, started + sent * interval - time.perf_counter()))
            engine.poll(wait)
            engine.expire()
    finally:
        engine.close()
    records.sort(key=lambda record: record["sent"])
    return {"commands": records}


def main():
    parser = argparse.ArgumentParser(description="Helper processes of the benchmark.")
    sub = parser.add_subparsers(dest="mode", required=True)
    probe_parser = sub.add_parser("probe")
    probe_parser.add_argument("--port", type=int, required=True)
    probe_parser.add_argument("--count", type=int, default=5)
    probe_parser.add_argument("--interval", type=float, default=0.3)
    probe_parser.add_argument("--timeout", type=float, default=10.0)
    hold_parser = sub.add_parser("hold")
    hold_parser.add_argument("--port", type=int, required=True)
    hold_parser.add_argument("--count", type=int, required=True)
    hold_parser.add_argument("--rate", type=float, default=0.0)
    paced_parser = sub.add_parser("paced")
    paced_parser.add_argument("--port", type=int, required=True)
    paced_parser.add_argument("--source", required=True)
    paced_parser.add_argument("--interval", type=float, default=0.25)
    paced_parser.add_argument("--duration", type=float, required=True)
    paced_parser.add_argument("--timeout", type=float, default=10.0)
    options = parser.parse_args()
    if options.mode == "probe":
        result = probe(options.port, options.count, options.interval, options.timeout)
    elif options.mode == "paced":
        result = paced(options.port, options.source, options.interval, options.duration,
                       options.timeout)
    else:
        result = hold(options.port, options.count, options.rate)
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
