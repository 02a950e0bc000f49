#!/usr/bin/env python3
"""Make a matching pair of secure-mode key files for the agent and the sender.

Each of the five entries gets a modulus that is the product of two distinct primes (between
131 and 65536, so that every residue fits in four hexadecimal digits), an encoding exponent
coprime with lcm(p - 1, q - 1) and the decoding exponent that is its inverse modulo that lcm.
Every value from 0 to 130 is checked to come back unchanged through the modular power that
the programs use before anything is written.

    Vostrel.keys     read by the agent: moduli and DECODING exponents
    Vostrelcmd.keys  read by the sender: moduli and ENCODING exponents

Both files are secrets and are created with owner-only rights (0600).
"""

import argparse
import math
import os
import random
import sys

ENTRIES = 5
LARGEST_VALUE = 130  # a 7-bit character code (127) plus its position in a field (3)
SMALLEST_MODULUS = LARGEST_VALUE + 1
LARGEST_MODULUS = 65536
# Moduli are drawn from the upper part of the allowed range so that the 131 enciphered
# values spread over many residues.
SMALLEST_CHOSEN_MODULUS = 4096

AGENT_FILE = "Vostrel.keys"
SENDER_FILE = "Vostrelcmd.keys"

_random = random.SystemRandom()


def primes_below(limit):
    sieve = bytearray([1]) * limit
    sieve[0:2] = b"\x00\x00"
    for n in range(2, math.isqrt(limit) + 1):
        if sieve[n]:
            sieve[n * n::n] = bytearray(len(range(n * n, limit, n)))
    return [n for n in range(limit) if sieve[n]]


def codec_power(value, exponent, modulus):
    """The modular power exactly as the programs compute it for non-negative values.

    r = v mod m when e is odd, else 1; s = v * v mod m; then r = r * s mod m, e // 2 times.
    The repeated multiplication by s is done with pow(), which gives the same residue.
    """
    r = value % modulus if exponent % 2 == 1 else 1
    s = (value * value) % modulus
    if exponent // 2:
        r = (r * pow(s, exponent // 2, modulus)) % modulus
    return r


def round_trips(modulus, encoding, decoding):
    return all(
        codec_power(codec_power(v, encoding, modulus), decoding, modulus) == v
        for v in range(LARGEST_VALUE + 1)
    )


def prime_pairs():
    """Every pair of distinct odd primes p < q whose product lies in the chosen range."""
    primes = [p for p in primes_below(LARGEST_MODULUS // 3 + 1) if p > 2]
    pairs = []
    for i, p in enumerate(primes):
        if p * p > LARGEST_MODULUS:
            break
        for q in primes[i + 1:]:
            if p * q > LARGEST_MODULUS:
                break
            if p * q >= SMALLEST_CHOSEN_MODULUS:
                pairs.append((p, q))
    return pairs


def make_entry(pairs, used_moduli):
    while True:
        p, q = _random.choice(pairs)
        modulus = p * q
        if modulus in used_moduli:
            continue
        lam = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
        encoding = _random.randrange(3, lam)
        if math.gcd(encoding, lam) != 1:
            continue
        decoding = pow(encoding, -1, lam)
        # An exponent pair that equals itself or is 1 would make the cipher the identity
        # on one side or leave the two files holding the same secret.
        if decoding in (1, encoding):
            continue
        if not round_trips(modulus, encoding, decoding):
            continue
        return modulus, encoding, decoding


def make_table():
    pairs = prime_pairs()
    entries = []
    used = set()
    for _ in range(ENTRIES):
        modulus, encoding, decoding = make_entry(pairs, used)
        used.add(modulus)
        entries.append((modulus, encoding, decoding))
    return entries


def render(entries, which):
    if which == "agent":
        title = "Key table of the agent (Vostrel): moduli and DECODING exponents."
        column = 2
    else:
        title = "Key table of the sender (Vostrelcmd): moduli and ENCODING exponents."
        column = 1
    lines = [
        "# " + title,
        "# SECRET: keep this file readable by its program's account and administrators only.",
        "# Never copy it into logs, tickets or mail.",
        "# The programs ship with a default pair of tables made by the Vostrel team;",
        "# administrators replace them with their UPS cards' tables (the sender's encoding",
        "# table must match the cards' decoding table).",
        "# The agent's and the sender's files must be made as one pair (tools/make_keys.py).",
        "# Format: one line per entry: index modulus exponent (decimal, separated by blanks).",
    ]
    for index, entry in enumerate(entries):
        lines.append("%d %d %d" % (index, entry[0], entry[column]))
    return "\n".join(lines) + "\n"


def write_secret(path, text, force):
    flags = os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if force else os.O_EXCL)
    fd = os.open(path, flags, 0o600)
    try:
        if hasattr(os, "fchmod"):
            # An existing file keeps its old mode through O_TRUNC; narrow it explicitly.
            os.fchmod(fd, 0o600)
        os.write(fd, text.encode("ascii"))
    finally:
        os.close(fd)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out-dir", default=".", help="folder for the two files (default: .)")
    parser.add_argument("--force", action="store_true", help="replace existing files")
    args = parser.parse_args(argv)

    entries = make_table()
    for modulus, encoding, decoding in entries:
        if not SMALLEST_MODULUS <= modulus <= LARGEST_MODULUS:
            raise SystemExit("internal error: modulus out of range")
        if not round_trips(modulus, encoding, decoding):
            raise SystemExit("internal error: an entry does not round-trip")

    agent_path = os.path.join(args.out_dir, AGENT_FILE)
    sender_path = os.path.join(args.out_dir, SENDER_FILE)
    if not args.force:
        for path in (agent_path, sender_path):
            if os.path.exists(path):
                print("%s exists; use --force to replace it" % path, file=sys.stderr)
                return 1
    write_secret(agent_path, render(entries, "agent"), args.force)
    write_secret(sender_path, render(entries, "sender"), args.force)
    print("wrote %s and %s (mode 0600)" % (agent_path, sender_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
