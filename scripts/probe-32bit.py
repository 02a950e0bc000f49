#!/usr/bin/env python3
"""Tells whether this host runs 32-bit x86 user code, by running a tiny 32-bit program.

    probe-32bit.py [WORK_DIR]

Exit status 0: it does. Exit status 1: it does not, and the reason is printed on standard
output. Some kernels are built without IA-32 emulation; every 32-bit program, Wine's 32-bit
loader among them, then fails with "Exec format error". The probe asks the kernel itself
instead of guessing from the installed packages: it writes a 32-bit program of 93 bytes that
only exits, and runs it.

Setting VOSTREL_HOST_64BIT_ONLY=1 makes the probe answer "does not" on any host, so that the
path taken on such hosts can be tried anywhere.
"""

import os
import struct
import subprocess
import sys
import tempfile

REASON = "this host runs 64-bit user code only"
LOAD_ADDRESS = 0x08048000


def tiny_i386_program():
    """An ELF32 executable for i386 whose only code is the exit system call with status 0."""
    code = bytes([0xB8, 0x01, 0x00, 0x00, 0x00,  # mov eax, 1 (exit)
                  0x31, 0xDB,                    # xor ebx, ebx (status 0)
                  0xCD, 0x80])                   # int 0x80
    header_size, entry_size = 52, 32
    size = header_size + entry_size + len(code)
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)  # 32-bit, little-endian, version 1
    header = struct.pack("<16sHHIIIIIHHHHHH", ident, 2, 3, 1,  # executable, i386, version 1
                         LOAD_ADDRESS + header_size + entry_size, header_size, 0, 0,
                         header_size, entry_size, 1, 0, 0, 0)
    segment = struct.pack("<IIIIIIII", 1, 0, LOAD_ADDRESS, LOAD_ADDRESS, size, size,
                          5, 0x1000)  # loadable, readable and executable
    return header + segment + code


def runs_32bit_code(work_dir):
    with tempfile.TemporaryDirectory(dir=work_dir) as folder:
        path = os.path.join(folder, "probe32")
        with open(path, "wb") as program:
            program.write(tiny_i386_program())
        os.chmod(path, 0o700)
        try:
            return subprocess.run([path], timeout=10).returncode == 0
        except OSError:
            return False  # ENOEXEC: the kernel has no IA-32 emulation.


def main():
    work_dir = sys.argv[1] if len(sys.argv) > 1 else None
    if work_dir:
        os.makedirs(work_dir, exist_ok=True)
    if os.environ.get("VOSTREL_HOST_64BIT_ONLY", "") not in ("", "0"):
        print(REASON + " (VOSTREL_HOST_64BIT_ONLY is set)")
        return 1
    if not runs_32bit_code(work_dir):
        print(REASON)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
