#!/usr/bin/env bash
# Configures and builds one build tree:
#   native  the Linux programs
#   demo    the Linux programs alone, without the tests, for ./demo.sh
#   asan    the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   win32   the shipped 32-bit Windows programs (mingw-w64 i686), tested under Wine's 32-bit loader
#   win64   the same sources for x86_64 Windows, tested under Wine's 64-bit loader on every host
#   tsan    the Linux programs and their tests under ThreadSanitizer (clang)
#   fuzz    the fuzz targets in fuzz/ (clang's libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:?usage: build.sh native|demo|asan|win32|win64|tsan|fuzz}"
build="$root/build/$kind"
# Debian's interpreter, which has the python3-* packages that the tests use, whatever else PATH
# offers first.
args=(-S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DPython3_EXECUTABLE=/usr/bin/python3)
case "$kind" in
    native) ;;
    # A tree of its own, so that the native tree keeps its tests. Without them nothing looks for
    # Python, and CMake would warn that the interpreter given goes unused.
    demo) args+=(-DVOSTREL_TESTS=OFF --no-warn-unused-cli) ;;
    asan) args+=(-DVOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
    win32) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-i686.cmake") ;;
    win64) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake") ;;
    tsan) args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVOSTREL_SANITIZE_THREAD=ON) ;;
    # The fuzz targets only: the unit and system tests run in the other trees.
    fuzz) args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVOSTREL_FUZZ=ON
                 -DVOSTREL_TESTS=OFF) ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake "${args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
