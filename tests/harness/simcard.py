#!/usr/bin/env python3
"""A simulated UPS network card on loopback, for tests and demonstrations.

As a command source it sends the shutdown command to an agent, plain or in secure form, from a
chosen source address (127.0.0.2 and 127.0.0.3 stand for two cards). As a command receiver it
accepts card commands from the sender, decodes them with the card's key table and answers with
a text that begins with "OK". As an SNMP version 1 agent it answers a GetRequest for the UPS's
output source with a value that a test can change, or stays silent.

    simcard.py send --agent 127.0.0.1:7006 [--source 127.0.0.2] [--secure --keys Vostrel.keys]
    simcard.py serve --listen 127.0.0.2:7006 --keys Vostrel.keys
                     [--snmp-port 161 --community public --output-source 3]

The sender's ENCODING table (Vostrelcmd.keys) is what a card uses to send; its matching
DECODING table (Vostrel.keys) is what a card uses to read card commands. Standard library only.
"""

import argparse
import os
import socket
import sys
import threading
import time

# Also run as a program: tests/ is then not on the path yet.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import vostrel_codec  # noqa: E402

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


def try_shutdown(agent_host, agent_port, source="127.0.0.2", timeout=5.0):
    """The reply to the plain shutdown command, or None when no connection could be made or
    the exchange failed (the agent is not listening yet, or no more)."""
    try:
        return send_shutdown(agent_host, agent_port, secure=False, source=source,
                             timeout=timeout)
    except OSError:
        return None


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
                 piece_gap=0.3, on_command=None):
        self.host = host
        self.port = port
        self.table = vostrel_codec.load_key_table(keys_path) if keys_path else None
        self.reply = reply
        self.mode = mode
        self.pieces = list(pieces)
        self.piece_gap = piece_gap
        # Called with each recorded entry as it arrives, before the card answers.
        self.on_command = on_command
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
                 "time": time.monotonic(),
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
        if self.on_command is not None:
            self.on_command(entry)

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


# The enterprise number under which the agent asks for the output source unless configured
# otherwise, and the object: upsOutputSource of the UPS-MIB below it, instance 0.
DEFAULT_ENTERPRISE = 4550
OUTPUT_SOURCE_ARCS = (1, 1, 4, 1, 0)

# BER tags of SNMPv1.
_INTEGER, _OCTET_STRING, _NULL, _OID, _SEQUENCE = 0x02, 0x04, 0x05, 0x06, 0x30
_GET_REQUEST, _GET_RESPONSE = 0xA0, 0xA2
_NO_SUCH_NAME = 2


def output_source_oid(enterprise=DEFAULT_ENTERPRISE):
    return (1, 3, 6, 1, 4, 1, enterprise) + OUTPUT_SOURCE_ARCS


def _encode_length(length):
    if length < 0x80:
        return bytes([length])
    body = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _tlv(tag, contents):
    return bytes([tag]) + _encode_length(len(contents)) + contents


def _encode_integer(value):
    size = max(1, (value + (value < 0)).bit_length() // 8 + 1)
    return _tlv(_INTEGER, value.to_bytes(size, "big", signed=True))


def _encode_oid(arcs):
    body = bytes([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.insert(0, 0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(chunk)
    return _tlv(_OID, body)


def _read_tlv(data, offset):
    """One BER element at offset: (tag, contents, offset after it). Raises ValueError when the
    element does not fit the data."""
    if offset + 2 > len(data):
        raise ValueError("truncated element")
    tag, length = data[offset], data[offset + 1]
    offset += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or offset + count > len(data):
            raise ValueError("bad length")
        length = int.from_bytes(data[offset:offset + count], "big")
        offset += count
    if offset + length > len(data):
        raise ValueError("truncated contents")
    return tag, data[offset:offset + length], offset + length


def _decode_oid(contents):
    if not contents:
        raise ValueError("empty object identifier")
    arcs = [contents[0] // 40, contents[0] % 40]
    value = 0
    for byte in contents[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            arcs.append(value)
            value = 0
    return tuple(arcs)


def parse_snmp_request(datagram):
    """Reads an SNMPv1 message: a dict with version, community, pdu_type, request_id and oids,
    or None when it is not one."""
    try:
        tag, message, _ = _read_tlv(datagram, 0)
        if tag != _SEQUENCE:
            return None
        tag, version, offset = _read_tlv(message, 0)
        tag2, community, offset = _read_tlv(message, offset)
        pdu_type, pdu, _ = _read_tlv(message, offset)
        if tag != _INTEGER or tag2 != _OCTET_STRING:
            return None
        _, request_id, offset = _read_tlv(pdu, 0)
        _, _, offset = _read_tlv(pdu, offset)  # error-status
        _, _, offset = _read_tlv(pdu, offset)  # error-index
        _, bindings, _ = _read_tlv(pdu, offset)
        oids = []
        offset = 0
        while offset < len(bindings):
            _, binding, offset = _read_tlv(bindings, offset)
            oid_tag, oid, _ = _read_tlv(binding, 0)
            if oid_tag != _OID:
                return None
            oids.append(_decode_oid(oid))
        return {"version": int.from_bytes(version, "big", signed=True),
                "community": community.decode("latin-1"), "pdu_type": pdu_type,
                "request_id": int.from_bytes(request_id, "big", signed=True), "oids": oids}
    except (ValueError, IndexError):
        return None


def snmp_get_response(community, request_id, oid, value, pdu_type=_GET_RESPONSE,
                      error_status=None, value_contents=None):
    """An SNMPv1 GetResponse for one object: an INTEGER value, or noSuchName with a NULL value
    when value is None. Tests that need a bad one may give another PDU type, another
    error-status, or the INTEGER's contents as raw bytes."""
    if value_contents is not None:
        encoded_value = _tlv(_INTEGER, value_contents)
    elif value is None:
        encoded_value = _tlv(_NULL, b"")
    else:
        encoded_value = _encode_integer(value)
    binding = _encode_oid(oid) + encoded_value
    if error_status is None:
        error_status = 0 if value is not None or value_contents is not None else _NO_SUCH_NAME
    pdu = (_encode_integer(request_id) + _encode_integer(error_status)
           + _encode_integer(0 if error_status == 0 else 1)
           + _tlv(_SEQUENCE, _tlv(_SEQUENCE, binding)))
    message = (_encode_integer(0) + _tlv(_OCTET_STRING, community.encode("latin-1"))
               + _tlv(pdu_type, pdu))
    return _tlv(_SEQUENCE, message)


class SnmpResponder:
    """The card's SNMPv1 agent on host:port (UDP). It answers a GetRequest with the right
    community for the output-source object with `output_source` (an INTEGER), other objects
    with noSuchName, and drops everything else as a real agent does (a wrong community gets
    silence). With output_source None it stays silent. Every datagram received is recorded
    with its decoded fields."""

    def __init__(self, host, port, community="public", output_source=3,
                 enterprise=DEFAULT_ENTERPRISE):
        self.host = host
        self.port = port
        self.community = community
        self.output_source = output_source
        self.oid = output_source_oid(enterprise)
        self.requests = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._socket = None
        self._thread = None

    def start(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((self.host, self.port))
        self.port = self._socket.getsockname()[1]
        self._socket.settimeout(0.1)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
        if self._socket is not None:
            self._socket.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def received(self):
        with self._lock:
            return list(self.requests)

    def _serve(self):
        while not self._stop.is_set():
            try:
                datagram, source = self._socket.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            request = parse_snmp_request(datagram)
            with self._lock:
                self.requests.append({"raw": datagram, "source": source, "request": request})
            value = self.output_source
            if (request is None or request["version"] != 0 or request["pdu_type"] != _GET_REQUEST
                    or request["community"] != self.community or value is None):
                continue
            oid = request["oids"][0] if request["oids"] else self.oid
            answer = value if oid == self.oid else None
            self._socket.sendto(snmp_get_response(self.community, request["request_id"], oid,
                                                  answer), source)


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
    serve.add_argument("--snmp-port", type=int,
                       help="also answer SNMP GetRequests on this UDP port of the same address")
    serve.add_argument("--community", default="public", help="the SNMP community")
    serve.add_argument("--output-source", type=int, default=3,
                       help="the UPS's output source: 3 normal (mains), 5 battery, ...")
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
    responder = None
    if args.snmp_port is not None:
        responder = SnmpResponder(host, args.snmp_port, args.community,
                                  args.output_source).start()
        print("SNMP agent on %s:%d (udp), output source %d" % (host, responder.port,
                                                              args.output_source), flush=True)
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
        if responder is not None:
            responder.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
