#!/usr/bin/env python3
"""Static checks of the built Windows programs, read from the files without running them.

    pe_check.py --machine i386|amd64 --debug-dir DIR PROGRAM.exe [PROGRAM.exe ...] [unittest options]

For each program: the machine type, the subsystem that the program's role needs, its version
resource (numbers, and the US English Unicode string table with exactly the expected values),
its application manifest (resource type 24, ID 1: the execution level that the program's role
needs, no UI access, the supported Windows versions from Vista to 11), and that it was stripped:
no DWARF section is left, and its .gnu_debuglink names a file in DIR that holds the debug
information and whose CRC32 is the one recorded; where gdb is installed, that gdb reads the
program's source lines with the debug file beside it. For the agent also its
message table: resource type 11, name 1, language 1033, exactly the agent's event IDs (the
seventeen of its connections, node and service, the two of its warning and error lines, and the
five of its drills and scripts' ends), each text Unicode and ending in CR LF. These checks need
no Wine, so they run on every
host, also where the programs themselves cannot be started.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.constants import MESSAGES  # noqa: E402

MACHINES = {
    "i386": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
    "amd64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
}
CONSOLE = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
GUI = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]

# Every program of the suite: its subsystem, the file and product version of its version
# resource, its description there, and the execution level that its manifest requests. The
# installation tools change the service manager and the machine's registry, so Windows must
# elevate them; the others run with the rights of whoever starts them (the agent as a service
# under LocalSystem).
PROGRAMS = {
    "Vostrel": (CONSOLE, (2, 0, 0, 3), "Vostrel shutdown agent", "asInvoker"),
    "Vostrelcmd": (CONSOLE, (2, 0, 0, 3), "Vostrel command sender", "asInvoker"),
    "tools": (CONSOLE, (2, 0, 0, 3), "Vostrel service installer", "requireAdministrator"),
    "Skarvel": (CONSOLE, (2, 0, 0, 3), "Vostrel service remover", "requireAdministrator"),
    "uninstall": (CONSOLE, (2, 0, 0, 3), "Vostrel service stopper and remover",
                  "requireAdministrator"),
    "shutdown": (GUI, (1, 0, 0, 3), "Vostrel shutdown utility", "asInvoker"),
}

# The supportedOS IDs of Windows Vista, 7, 8, 8.1, and 10 and 11.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY_V1 = "{urn:schemas-microsoft-com:compatibility.v1}"
RT_MANIFEST = 24
VFT_APP = 0x1

# The agent's events as the event viewer must show them, each text ending in CR LF.
AGENT_MESSAGES = {event_id: text + "\r\n" for event_id, text in MESSAGES.items()}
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


def section_names(path):
    """The section names of a PE file, long ones ("/4") looked up in the COFF string table.

    pefile shows long names as the "/offset" that the section header holds, and it cannot read
    a separate debug file, whose sections hold no data in the image; so both are read here."""
    with open(path, "rb") as image:
        data = image.read()
    (header,) = struct.unpack_from("<I", data, 0x3C)
    if data[header:header + 4] != b"PE\0\0":
        raise ValueError("%s: no PE header" % path)
    (sections,) = struct.unpack_from("<H", data, header + 6)
    symbols_at, symbol_count, optional_size = struct.unpack_from("<IIH", data, header + 12)
    strings_at = symbols_at + 18 * symbol_count
    names = []
    table = header + 24 + optional_size
    for index in range(sections):
        raw = data[table + 40 * index:table + 40 * index + 8].rstrip(b"\0")
        if raw.startswith(b"/") and symbols_at:
            offset = strings_at + int(raw[1:])
            raw = data[offset:data.index(b"\0", offset)]
        names.append(raw.decode("ascii"))
    return names


def read_debuglink(path, pe):
    """The file name and CRC32 that a .gnu_debuglink section holds, or None without one.

    The section is the name, a zero byte, padding to a multiple of four, and the CRC."""
    names = section_names(path)
    if ".gnu_debuglink" not in names:
        return None
    section = pe.sections[names.index(".gnu_debuglink")]
    blob = section.get_data()[:section.Misc_VirtualSize]
    name = blob[:blob.index(b"\0")]
    crc_at = (len(name) + 1 + 3) & ~3
    (crc,) = struct.unpack_from("<I", blob, crc_at)
    return name.decode("ascii"), crc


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


def programs():
    """(name, path, parsed file) of every program checked."""
    for path in PATHS:
        yield os.path.splitext(os.path.basename(path))[0], path, pefile.PE(path)


class ProgramFileTest(unittest.TestCase):
    def test_machine_subsystem_and_version(self):
        for name, path, pe in programs():
            with self.subTest(program=name):
                self.assertIn(name, PROGRAMS, "not a program of the suite")
                subsystem, version, description, _ = PROGRAMS[name]
                self.assertEqual(pe.FILE_HEADER.Machine, MACHINES[MACHINE])
                self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, subsystem)
                fixed = [info for info in getattr(pe, "VS_FIXEDFILEINFO", [])]
                self.assertEqual(len(fixed), 1, "one version resource")
                packed = (version[0] << 16 | version[1], version[2] << 16 | version[3])
                self.assertEqual((fixed[0].FileVersionMS, fixed[0].FileVersionLS), packed)
                self.assertEqual((fixed[0].ProductVersionMS, fixed[0].ProductVersionLS), packed)
                self.assertEqual(fixed[0].FileType, VFT_APP)

                text = ".".join(str(number) for number in version).encode()
                tables, translations = [], []
                for info in getattr(pe, "FileInfo", []):
                    for entry in info:
                        tables += [(table.LangID, table.entries)
                                   for table in getattr(entry, "StringTable", [])]
                        translations += [var.entry for var in getattr(entry, "Var", [])]
                self.assertEqual(tables, [(b"040904B0", {
                    b"FileDescription": description.encode(),
                    b"FileVersion": text,
                    b"InternalName": name.encode(),
                    b"OriginalFilename": name.encode() + b".exe",
                    b"ProductName": b"Vostrel",
                    b"ProductVersion": text,
                })])
                self.assertEqual(translations, [{b"Translation": "0x0409 0x04b0"}])

    def test_manifest(self):
        for name, path, pe in programs():
            with self.subTest(program=name):
                manifests = resource_entries(pe, RT_MANIFEST)
                self.assertEqual([entry_id for entry_id, _, _ in manifests], [1],
                                 "one manifest, the one the loader reads (ID 1)")
                root = ElementTree.fromstring(manifests[0][2])
                self.assertEqual(root.tag, ASM_V1 + "assembly")
                levels = root.findall("%strustInfo/%ssecurity/%srequestedPrivileges/"
                                      "%srequestedExecutionLevel" % ((ASM_V3,) * 4))
                self.assertEqual([(level.get("level"), level.get("uiAccess"))
                                  for level in levels], [(PROGRAMS[name][3], "false")])
                systems = [system.get("Id").lower() for system in root.findall(
                    "%scompatibility/%sapplication/%ssupportedOS" % ((COMPATIBILITY_V1,) * 3))]
                self.assertEqual(sorted(systems), sorted(SUPPORTED_OS))

    def test_stripped_with_a_link_to_the_debug_information(self):
        for name, path, pe in programs():
            with self.subTest(program=name):
                names = section_names(path)
                self.assertEqual([section for section in names
                                  if section.startswith(".debug")], [])
                self.assertEqual(pe.FILE_HEADER.NumberOfSymbols, 0, "symbol table left")
                link = read_debuglink(path, pe)
                self.assertIsNotNone(link, "no .gnu_debuglink")
                self.assertEqual(link[0], name + ".exe.debug")
                debug_path = os.path.join(DEBUG_DIR, link[0])
                self.assertTrue(os.path.isfile(debug_path), debug_path + " is missing")
                with open(debug_path, "rb") as debug_file:
                    self.assertEqual(zlib.crc32(debug_file.read()), link[1],
                                     "the debug file is not the one the program was linked with")
                debug_sections = section_names(debug_path)
                for needed in (".debug_info", ".debug_line"):
                    self.assertIn(needed, debug_sections)

    def test_gdb_reads_a_program_with_its_debug_file_beside_it(self):
        # As with a crash report: gdb finds the file by the link, checks its CRC, and then
        # knows the source lines. A debug file from another link is refused with a warning.
        gdb = shutil.which("gdb")
        if not gdb:
            self.skipTest("gdb is not installed")
        for name, path, pe in programs():
            with self.subTest(program=name), tempfile.TemporaryDirectory() as scratch:
                link = read_debuglink(path, pe)
                self.assertIsNotNone(link, "no .gnu_debuglink")
                shutil.copy(path, scratch)
                shutil.copy(os.path.join(DEBUG_DIR, link[0]), scratch)
                completed = subprocess.run(
                    [gdb, "-batch", "-nx", "-ex", "info line main",
                     os.path.join(scratch, os.path.basename(path))],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertRegex(completed.stdout, r'Line \d+ of ".*main\.cpp" starts at address')
                self.assertNotIn("does not match", completed.stdout)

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
    parser.add_argument("--debug-dir", required=True,
                        help="where the programs' separate debug files are kept")
    parser.add_argument("programs", nargs="+")
    options, rest = parser.parse_known_args()
    MACHINE, PATHS = options.machine, [os.path.abspath(p) for p in options.programs]
    DEBUG_DIR = os.path.abspath(options.debug_dir)
    unittest.main(argv=[sys.argv[0]] + rest)
