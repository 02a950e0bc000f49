#!/usr/bin/env bash
# Lays out the Windows distribution folder from the shipped 32-bit tree:
#
#   scripts/package.sh [FOLDER]     default: build/package/Vostrel
#
# The folder holds the six programs (Vostrel.exe, Vostrelcmd.exe, tools.exe, Skarvel.exe,
# uninstall.exe, shutdown.exe), the key tables Vostrel.keys and Vostrelcmd.keys, and samples of
# Vostrel.conf and doshutdown.bat. Copy it to the Windows machine and run "tools install" in it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
folder="${1:-$root/build/package/Vostrel}"

"$root/scripts/build.sh" win32
rm -rf "$folder"
cmake --install "$root/build/win32" --prefix "$folder" >/dev/null
echo "Windows distribution folder: $folder"
ls -l "$folder"
