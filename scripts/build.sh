#!/usr/bin/env bash
# Configures and builds one of the three build trees: native, asan (native with
# AddressSanitizer and UndefinedBehaviorSanitizer) or win32 (mingw-w64 cross build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:?usage: build.sh native|asan|win32}"
build="$root/build/$kind"
args=(-S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$kind" in
    native) ;;
    asan) args+=(-DVOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
    win32) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-i686.cmake") ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake "${args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
