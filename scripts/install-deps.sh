#!/usr/bin/env bash
# Installs what a purpose needs on a Debian machine, as root, when it is missing:
#
#   scripts/install-deps.sh [demo|all]       default: all
#
#   demo  what ./demo.sh builds and runs: the Linux programs (compiler, CMake, Ninja) and the
#         demonstration with its simulated cards (Python's standard library only)
#   all   everything that building and testing every tree needs (./test.sh), the above included
#
# Both Windows targets are cross-built on every host: the shipped 32-bit programs (mingw-w64
# i686, Wine's 32-bit loader from wine32:i386) and their x86_64 twin (mingw-w64 x86_64, wine64),
# which runs where the kernel runs no 32-bit user code.
#
# dpkg-dev, lintian and systemd (for systemd-analyze, which works without a running systemd)
# build and check the Debian package of the Linux programs; debootstrap and systemd-container
# boot a Debian root with a real systemd in which the package is tried as an administrator would.
#
# wixl and msitools (msiinfo) build and read the Windows Installer package, osslsigncode and
# openssl sign the programs and the package when a certificate is given, zip packs the folder.
set -euo pipefail

purpose="${1:-all}"
demo_packages=(cmake ninja-build g++ python3)
test_packages=(make googletest python3-pefile
               g++-mingw-w64-i686-posix binutils-mingw-w64-i686
               g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
               wine wine32:i386 wine64
               snmpd snmp socat clang libclang-rt-14-dev gdb
               dpkg-dev lintian systemd debootstrap systemd-container
               msitools wixl osslsigncode openssl zip)
case "$purpose" in
    demo) packages=("${demo_packages[@]}") ;;
    all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: install-deps.sh [demo|all]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}; run this as root to install them." >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
# Wine's 32-bit half comes from the i386 architecture. It installs on every host, also where
# the kernel cannot run it; the tests find that out for themselves.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
if [ "$purpose" = demo ]; then
    exit 0
fi
# The programs must build with the POSIX thread model (std::thread, std::mutex).
for compiler in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
    if ! command -v "$compiler" >/dev/null 2>&1; then
        echo "$compiler not found after installation" >&2
        exit 1
    fi
done
