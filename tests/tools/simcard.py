#!/usr/bin/env python3
"""A simulated UPS network card on loopback, for tests and demonstrations.

As a command source it sends the shutdown command to an agent, plain or in secure form, from a
chosen source address (127.0.0.2 and 127.0.0.3 stand for two cards). As a command receiver it
accepts card commands from the sender, decodes them with the card's key table and answers with
a text that begins with "OK".

    simcard.py send --agent 127.0.0.1:7006 [--source 127.0.0.2] [--secure --keys Vostrelcmd.keys]
    simcard.py serve --listen 127.0.0.2:7006 --keys Vostrel.keys

The sender's ENCODING table (Vostrelcmd.keys) is what a card uses to send; its matching
DECODING table (Vostrel.keys) is what a card uses to read card commands. Standard library only.
"""

import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vostrel_codec  # noqa: E402

PLAIN_SHUTDOWN = b"NPS00010001"
SECURE_SHUTDOWN_FIELDS = ("0101", "0101")

# Command digits of the card commands, as the sender composes them.
COMMAND_NAMES = {"1": "shutdown", "2": "shutdown-restore", "4": "c", "8": "schedule"}


def _read_until_closed(connection, deadline):
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no end of the reply in time")
        connection.settimeout(left)
        piece = connection.recv(4096)
        if not piece:
            return data
        data += piece


def _connect_from(source, agent_host, agent_port, timeout):
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.settimeout(timeout)
    connection.bind((source, 0))
    connection.connect((agent_host, agent_port))
    return connection


def send_raw(agent_host, agent_port, payload, source="127.0.0.2", timeout=10.0,
             close_without_send=False):
    """Sends payload as it stands in one send (nothing when close_without_send) and returns the
    raw reply bytes read until the peer closes."""
    deadline = time.monotonic() + timeout
    with _connect_from(source, agent_host, agent_port, timeout) as connection:
        if close_without_send:
            connection.shutdown(socket.SHUT_WR)
        else:
            connection.sendall(payload)
        return _read_until_closed(connection, deadline)


def send_shutdown(agent_host, agent_port, secure=False, keys_path=None, source="127.0.0.2",
                  timeout=10.0):
    """Sends the shutdown command with its zero byte as a card does, plain or secure (encoded
    with the ENCODING table in keys_path for this socket's own port). Returns the raw reply."""
    deadline = time.monotonic() + timeout
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    with connection:
        connection.settimeout(timeout)
        connection.bind((source, 0))
        local_port = connection.getsockname()[1]
        if secure:
            table = vostrel_codec.load_key_table(keys_path)
            text = vostrel_codec.encode(table, SECURE_SHUTDOWN_FIELDS[0],
                                        SECURE_SHUTDOWN_FIELDS[1], local_port)
            payload = text.encode("ascii") + b"\0"
        else:
            payload = PLAIN_SHUTDOWN + b"\0"
        connection.connect((agent_host, agent_port))
        connection.sendall(payload)
        return _read_until_closed(connection, deadline)


def card_command_fields(plain):
    """The card's reading of a plain card command text "NPS" + 8 characters: its command digit,
    delay text and, for a shutdown with restore, the restore minutes."""
    digit = plain[3:4]
    if digit == "2":
        delay_text = plain[4:6]
        restore_minutes = int(plain[6:11]) if plain[6:11].isdigit() else None
    elif digit == "4":
        delay_text, restore_minutes = None, None
    else:
        delay_text, restore_minutes = plain[5:7], None
    return digit, delay_text, restore_minutes


class CardReceiver:
    """A card that takes card commands on host:port. Each connection is read until the sender's
    zero byte (or its end), decoded with the DECODING table and answered.

    mode: "answer" sends `reply` in one send and closes; "silent" accepts and holds the
    connection without answering until stop(); "pieces" sends each item of `pieces` in its own
    send, `piece_gap` seconds apart, then closes; "close" closes without answering."""

    def __init__(self, host, port, keys_path, reply=b"OK\0", mode="answer", pieces=(),
                 piece_gap=0.3):
        self.host = host
        self.port = port
        self.table = vostrel_codec.load_key_table(keys_path) if keys_path else None
        self.reply = reply
        self.mode = mode
        self.pieces = list(pieces)
        self.piece_gap = piece_gap
        self.received = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener = None
        self._thread = None
        self._held = []

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, self.port))
        self.port = self._listener.getsockname()[1]
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
        for connection in self._held:
            connection.close()
        if self._listener is not None:
            self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_for(self, count, timeout=10.0):
        """Waits until count commands have been received; returns the list of them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.received) >= count:
                    return list(self.received)
            time.sleep(0.02)
        with self._lock:
            return list(self.received)

    def _serve(self):
        while not self._stop.is_set():
            try:
                connection, (_, source_port) = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self._handle(connection, source_port)
            except OSError:
                connection.close()

    def _read_command(self, connection):
        data = b""
        deadline = time.monotonic() + 5.0
        while b"\0" not in data and time.monotonic() < deadline:
            connection.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                piece = connection.recv(128)
            except socket.timeout:
                break
            if not piece:
                break
            data += piece
        # Anything sent after the zero byte would be a fault of the sender: wait briefly so
        # that it shows up in the record.
        if b"\0" in data:
            connection.settimeout(0.05)
            try:
                data += connection.recv(128)
            except socket.timeout:
                pass
        return data

    def _handle(self, connection, source_port):
        raw = self._read_command(connection)
        text = raw[:-1] if raw.endswith(b"\0") else raw
        entry = {"raw": raw, "text": text.decode("latin-1"), "source_port": source_port,
                 "verdict": None, "plain": None, "command_digit": None, "delay_text": None,
                 "restore_minutes": None}
        if self.table is not None:
            verdict, plain = vostrel_codec.decode(self.table, entry["text"], source_port)
            entry["verdict"], entry["plain"] = verdict, plain
            if plain is not None and len(plain) == 11:
                digit, delay_text, minutes = card_command_fields(plain)
                entry["command_digit"] = digit
                entry["delay_text"] = delay_text
                entry["restore_minutes"] = minutes
        with self._lock:
            self.received.append(entry)

        if self.mode == "silent":
            self._held.append(connection)
            return
        with connection:
            if self.mode == "answer":
                connection.sendall(self.reply)
            elif self.mode == "pieces":
                for index, piece in enumerate(self.pieces):
                    if index:
                        time.sleep(self.piece_gap)
                    connection.sendall(piece)
            connection.shutdown(socket.SHUT_RDWR)


def _host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main(argv=None):
    parser = argparse.ArgumentParser(description="A simulated UPS network card on loopback.")
    commands = parser.add_subparsers(dest="command", required=True)
    send = commands.add_parser("send", help="send the shutdown command to an agent")
    send.add_argument("--agent", required=True, help="HOST:PORT of the agent")
    send.add_argument("--source", default="127.0.0.2", help="source address of the card")
    send.add_argument("--secure", action="store_true", help="send the secure form")
    send.add_argument("--keys", help="the sender's ENCODING key file (Vostrelcmd.keys)")
    serve = commands.add_parser("serve", help="receive card commands from the sender")
    serve.add_argument("--listen", required=True, help="HOST:PORT to listen on")
    serve.add_argument("--keys", required=True, help="the DECODING key file (Vostrel.keys)")
    serve.add_argument("--count", type=int, default=0,
                       help="stop after this many commands (0: run until interrupted)")
    args = parser.parse_args(argv)

    if args.command == "send":
        if args.secure and not args.keys:
            parser.error("--secure needs --keys")
        host, port = _host_port(args.agent)
        reply = send_shutdown(host, port, secure=args.secure, keys_path=args.keys,
                              source=args.source)
        print("reply: %r" % reply)
        return 0 if reply.startswith(b"OK") else 1

    host, port = _host_port(args.listen)
    receiver = CardReceiver(host, port, args.keys).start()
    print("card listening on %s:%d" % (host, receiver.port), flush=True)
    shown = 0
    try:
        while args.count == 0 or shown < args.count:
            received = receiver.wait_for(shown + 1, timeout=1.0)
            for entry in received[shown:]:
                name = COMMAND_NAMES.get(entry["command_digit"], "unknown")
                print("card command %s: digit=%s delay=%s restore_minutes=%s plain=%s verdict=%s"
                      " source_port=%d" % (name, entry["command_digit"], entry["delay_text"],
                                           entry["restore_minutes"], entry["plain"],
                                           entry["verdict"], entry["source_port"]), flush=True)
            shown = len(received)
    except KeyboardInterrupt:
        pass
    finally:
        receiver.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
