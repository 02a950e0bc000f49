#!/usr/bin/env bash
# Runs every test: unit and system tests natively, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Windows programs under Wine. Installs what is missing.
set -uo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"

scripts/install-deps.sh || exit 1

passed=0
failed=0
status=0
for kind in native asan win32; do
    echo "=== build: $kind"
    if ! scripts/build.sh "$kind"; then
        echo "build $kind failed" >&2
        status=1
        failed=$((failed + 1))
        continue
    fi
    echo "=== tests: $kind"
    log="$root/build/$kind/ctest.log"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "build/$kind" --output-on-failure -j 2 --timeout 900 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$summary" ]; then
        total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
        bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
        passed=$((passed + total - bad))
        failed=$((failed + bad))
    else
        failed=$((failed + 1))
        status=1
    fi
done

echo
echo "total: $passed passed, $failed failed"
exit $status
