"""The secure form of command texts, in Python, for the simulated UPS card and the tests.

A secure message is "NPS" and three fields of 16 hexadecimal digits: the code field, the
argument field and the checksum text, each character enciphered with a modular power whose key
entry the sending end's TCP port modulo 5 selects. This module follows the programs' codec
byte for byte, including how the decoder scans odd input, so that tests can predict what the
agent and a card make of any text.
"""

ENTRIES = 5
MESSAGE_LENGTH = 51


def load_key_table(path):
    """Reads a key file: '#' lines and blank lines are skipped, every other line holds
    'index modulus exponent' in decimal, each index 0 to 4 exactly once.
    Returns a list of five (modulus, exponent) pairs; raises ValueError on a malformed file."""
    table = [None] * ENTRIES
    with open(path, "r", encoding="ascii") as key_file:
        for number, line in enumerate(key_file, start=1):
            tokens = line.split()
            if not tokens or tokens[0].startswith("#"):
                continue
            if len(tokens) != 3 or not all(token.isdigit() for token in tokens):
                raise ValueError("%s, line %d: expected three decimal numbers" % (path, number))
            index, modulus, exponent = (int(token) for token in tokens)
            if index >= ENTRIES or table[index] is not None:
                raise ValueError("%s, line %d: bad or repeated index" % (path, number))
            table[index] = (modulus, exponent)
    if any(entry is None for entry in table):
        raise ValueError("%s: not every index from 0 to 4 is given" % path)
    return table


def _c_remainder(value, modulus):
    """The remainder of C's integer division: it takes the sign of the dividend."""
    remainder = abs(value) % modulus
    return -remainder if value < 0 else remainder


def modular_power(value, exponent, modulus):
    """value ** exponent mod modulus as the programs compute it, negative values included."""
    first = _c_remainder(value, modulus) if exponent % 2 else 1
    square = _c_remainder(value * value, modulus)
    if exponent // 2 == 0:
        return first
    rest = pow(square, exponent // 2, modulus)
    return _c_remainder(first * rest, modulus)


def _signed_byte(code):
    return code - 256 if code >= 128 else code


def checksum_text(code_field, argument_field):
    """The sum of the first four character codes of both fields (signed 8-bit), as "%04x"."""
    total = sum(_signed_byte(ord(c)) for c in code_field[:4])
    total += sum(_signed_byte(ord(c)) for c in argument_field[:4])
    return "%04x" % total if total >= 0 else "%04x" % (total & 0xFFFFFFFF)


def encode(table, code_field, argument_field, local_port):
    """The 51-character secure text of two four-character plain fields sent from local_port."""
    modulus_exponent = table[local_port % ENTRIES]
    modulus, exponent = modulus_exponent
    fields = [code_field.rjust(4, "0"), argument_field.rjust(4, "0")]
    fields.append(checksum_text(fields[0], fields[1]))
    groups = len(code_field)
    encoded = []
    for field in fields:
        text = ""
        for i in range(groups):
            value = modular_power(_signed_byte(ord(field[i])) + i, exponent, modulus)
            text += ("%04x" % (value & 0xFFFFFFFF))[:4]
        encoded.append(text)
    return "NPS" + "".join(encoded)


def _scan_fields(text):
    """The fields that "NPS%16s%16s%16s" takes from text: each is the next run of at most 16
    characters that are not white space, after skipping white space."""
    if not text.startswith("NPS"):
        return []
    fields = []
    position = 3
    while len(fields) < 3:
        while position < len(text) and text[position] in " \t\n\v\f\r":
            position += 1
        start = position
        while (position < len(text) and position - start < 16
               and text[position] not in " \t\n\v\f\r"):
            position += 1
        if position == start:
            break
        fields.append(text[start:position])
    return fields


def _hex_group(group):
    """C's strtol(group, 16) on four characters: optional sign and "0x", then hex digits."""
    position = 0
    while position < len(group) and group[position] in " \t\n\v\f\r":
        position += 1
    sign = 1
    if position < len(group) and group[position] in "+-":
        sign = -1 if group[position] == "-" else 1
        position += 1
    if (group[position:position + 2].lower() == "0x" and position + 2 < len(group)
            and group[position + 2] in "0123456789abcdefABCDEF"):
        position += 2
    value = 0
    while position < len(group) and group[position] in "0123456789abcdefABCDEF":
        value = value * 16 + int(group[position], 16)
        position += 1
    return sign * value


def _scan_hex4(text):
    """sscanf(text, "%04x"): a hexadecimal number from at most four characters, or None."""
    position = 0
    while position < len(text) and text[position] in " \t\n\v\f\r":
        position += 1
    chunk = text[position:position + 4]
    sign = 1
    if chunk[:1] in ("+", "-") and chunk[:1] != "":
        sign = -1 if chunk[0] == "-" else 1
        chunk = chunk[1:]
    if chunk[:2].lower() == "0x":
        chunk = chunk[2:]
    digits = ""
    for c in chunk:
        if c not in "0123456789abcdefABCDEF":
            break
        digits += c
    if not digits:
        return None
    return (sign * int(digits, 16)) & 0xFFFFFFFF


def decode(table, text, peer_port):
    """Decodes a received text (the sender's zero byte already dropped) sent from peer_port.
    Returns (verdict, plain): verdict 1 when the text was decoded and its checksum matched,
    else 0; plain is the rewritten text "NPS" + field 1 + field 2 when it was decoded, or None
    when the decoder leaves the text as received."""
    if len(text) != MESSAGE_LENGTH:
        return 0, None
    modulus, exponent = table[peer_port % ENTRIES]
    fields = _scan_fields(text)
    if len(fields) < 3:
        return 0, None
    groups = len(fields[0]) // 4
    if len(fields[1]) < 4 * groups or len(fields[2]) < 4 * groups:
        return 0, None
    buffers = []
    for field in fields:
        # The working buffer holds the scanned characters and their terminating zero; decoded
        # characters overwrite it from the start.
        buffer = bytearray(field.encode("latin-1")) + bytearray(32 - len(field))
        for j in range(groups):
            value = modular_power(_hex_group(field[4 * j:4 * j + 4]), exponent, modulus)
            buffer[j] = (value - j) & 0xFF
        buffer[groups] = 0
        if groups == 0 or buffer[0] == 0:
            return 0, None
        buffers.append(buffer)

    def text_of(buffer):
        return bytes(buffer[:buffer.index(0)]).decode("latin-1")

    number = _scan_hex4(text_of(buffers[2]))
    total = sum(_signed_byte(b) for b in buffers[0][:4]) + sum(_signed_byte(b) for b in buffers[1][:4])
    verdict = 1 if number is not None and number == (total & 0xFFFFFFFF) else 0
    return verdict, "NPS" + text_of(buffers[0]) + text_of(buffers[1])
