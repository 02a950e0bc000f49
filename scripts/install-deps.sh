#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, as root, when it is missing.
set -euo pipefail

packages=(cmake ninja-build g++ make googletest python3
          g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1; then
    missing+=(g++-mingw-w64-i686)
fi

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}; run this as root to install them." >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
# Wine's 32-bit half comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
# The programs must build with the POSIX thread model (std::thread, std::mutex).
if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1; then
    echo "i686-w64-mingw32-g++-posix not found after installation" >&2
    exit 1
fi
