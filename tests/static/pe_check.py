#!/usr/bin/env python3
"""Static checks of the built Windows programs, read from the files without running them.

    pe_check.py --machine i386|amd64 PROGRAM.exe [PROGRAM.exe ...] [unittest options]

For each program: the machine type, the subsystem that the program's role needs, and its version
resource (present with the right numbers where a program has one, absent elsewhere). For the
agent also its message table: resource type 11, name 1, language 1033, exactly the agent's
seventeen event IDs, each text Unicode and ending in CR LF. These checks need no Wine, so they
run on every host, also where the programs themselves cannot be started.
"""

import argparse
import os
import struct
import sys
import unittest

import pefile

MACHINES = {
    "i386": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
    "amd64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
}
CONSOLE = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
GUI = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]

# Every program of the suite: its subsystem and the file and product version of its version
# resource (None: the program carries none).
PROGRAMS = {
    "Vostrel": (CONSOLE, None),
    "Vostrelcmd": (CONSOLE, None),
    "tools": (CONSOLE, None),
    "Skarvel": (CONSOLE, None),
    "uninstall": (CONSOLE, None),
    "shutdown": (GUI, (1, 0, 0, 3)),
}

# The agent's events as the event viewer must show them.
AGENT_MESSAGES = {
    0x40000001: "Vostrel CMD OK (from %1).\r\n",
    0x40000002: "Vostrel Start (port %1).\r\n",
    0x40000004: "Vostrel Recv Start (from %1).\r\n",
    0x40000104: "Vostrel Node is alive (ip %1).\r\n",
    0x40000201: "Vostrel UPS1 CMD OK (from %1).\r\n",
    0x40000202: "Vostrel UPS2 CMD OK (from %1).\r\n",
    0x40000211: "Vostrel UPS1 RESTOR (from %1).\r\n",
    0x40000212: "Vostrel UPS2 RESTOR (from %1).\r\n",
    0x40000213: "Vostrel ALREDY CMD (from %1).\r\n",
    0x40000214: "Vostrel GET UPS1 STATUS(%1).\r\n",
    0x40000215: "Vostrel GET UPS2 STATUS(%1).\r\n",
    0x80000011: "Vostrel CMD Time Out (from %1). \r\n",
    0x80000012: "Vostrel Socket Error (from %1).\r\n",
    0x80000014: "Vostrel CMD Error (from %1).\r\n",
    0x80000018: "Vostrel STOP.\r\n",
    0x80000102: "Vostrel Node isn't alive (ip %1).\r\n",
    0xC0000101: "tcp_listen error for 0.0.0.0, %1.\r\n",
}
ENGLISH_US = 1033
MESSAGE_RESOURCE_UNICODE = 0x0001


def resource_entries(pe, type_id):
    """(name id, language id, data) of every resource of one type."""
    found = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in root.entries if root else []:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.append((name.id, language.id,
                              pe.get_data(data.OffsetToData, data.Size)))
    return found


def read_message_table(blob):
    """The texts of a MESSAGE_RESOURCE_DATA block by ID, with their Unicode flag."""
    (block_count,) = struct.unpack_from("<I", blob, 0)
    messages = {}
    for block in range(block_count):
        low, high, offset = struct.unpack_from("<III", blob, 4 + 12 * block)
        for message_id in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", blob, offset)
            raw = blob[offset + 4:offset + length]
            unicode = bool(flags & MESSAGE_RESOURCE_UNICODE)
            text = raw.decode("utf-16-le" if unicode else "cp1252").rstrip("\0")
            messages[message_id] = (text, unicode)
            offset += length
    return messages


class ProgramFileTest(unittest.TestCase):
    def test_machine_subsystem_and_version(self):
        for path in PATHS:
            name = os.path.splitext(os.path.basename(path))[0]
            with self.subTest(program=name):
                self.assertIn(name, PROGRAMS, "not a program of the suite")
                subsystem, version = PROGRAMS[name]
                pe = pefile.PE(path)
                self.assertEqual(pe.FILE_HEADER.Machine, MACHINES[MACHINE])
                self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, subsystem)
                fixed = [info for info in getattr(pe, "VS_FIXEDFILEINFO", [])]
                if version is None:
                    self.assertEqual(fixed, [], "unexpected version resource")
                    continue
                self.assertEqual(len(fixed), 1, "one version resource")
                packed = (version[0] << 16 | version[1], version[2] << 16 | version[3])
                self.assertEqual((fixed[0].FileVersionMS, fixed[0].FileVersionLS), packed)
                self.assertEqual((fixed[0].ProductVersionMS, fixed[0].ProductVersionLS), packed)

    def test_agent_message_table(self):
        agents = [p for p in PATHS if os.path.basename(p) == "Vostrel.exe"]
        if not agents:
            self.skipTest("the agent is not among the programs checked")
        pe = pefile.PE(agents[0])
        tables = resource_entries(pe, pefile.RESOURCE_TYPE["RT_MESSAGETABLE"])
        self.assertEqual([(name, language) for name, language, _ in tables], [(1, ENGLISH_US)])
        stored = read_message_table(tables[0][2])
        self.assertEqual(sorted(stored), sorted(AGENT_MESSAGES))
        for message_id, text in AGENT_MESSAGES.items():
            with self.subTest(id=hex(message_id)):
                self.assertEqual(stored[message_id], (text, True))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("programs", nargs="+")
    options, rest = parser.parse_known_args()
    MACHINE, PATHS = options.machine, [os.path.abspath(p) for p in options.programs]
    unittest.main(argv=[sys.argv[0]] + rest)
