#!/usr/bin/env bash
# Runs every test: unit and system tests natively, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Windows programs under Wine, both the shipped 32-bit
# build and its x86_64 twin; then the unit and system tests under ThreadSanitizer, and every
# fuzz target for a short while from its seeds. Installs what is missing.
#
# Where the host runs no 32-bit user code, the 32-bit programs are still built and checked
# statically, and the tests that would run them are reported as skipped.
set -uo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"

scripts/install-deps.sh || exit 1

passed=0
failed=0
skipped=0
status=0
timings=()
kinds=(native asan win32 win64 tsan fuzz)

# The tests mostly wait (for programs, peers and time-outs) while a build keeps both cores busy,
# so the next tree is built while this one's tests run. The build runs at the lowest priority,
# so that the tests' timing sees an idle machine wherever they need the processor; its output
# is shown after the tests.
build_tree() {
    local kind="$1"
    local started=$SECONDS
    nice -n 19 scripts/build.sh "$kind" >"build/$kind-build.log" 2>&1
    local result=$?
    echo "$result $((SECONDS - started))" >"build/$kind-build.status"
}

mkdir -p build
build_tree "${kinds[0]}"
for index in "${!kinds[@]}"; do
    kind="${kinds[$index]}"
    next="${kinds[$((index + 1))]:-}"
    builder=
    if [ -n "$next" ]; then
        build_tree "$next" &
        builder=$!
    fi

    echo "=== build: $kind"
    cat "build/$kind-build.log"
    read -r result build_seconds <"build/$kind-build.status"
    if [ "$result" -ne 0 ]; then
        echo "build $kind failed" >&2
        status=1
        failed=$((failed + 1))
        [ -z "$builder" ] || wait "$builder"
        continue
    fi
    reason_file="build/$kind/wine-skip-reason.txt"
    if [ -s "$reason_file" ]; then
        echo "=== $kind: the tests that run its programs are skipped: $(cat "$reason_file")"
    fi
    tests_started=$SECONDS
    echo "=== tests: $kind"
    log="$root/build/$kind/ctest.log"
    # Each sanitizer stops the program at its first report, so that no report goes unnoticed.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "build/$kind" --output-on-failure -j 2 --timeout 900 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$summary" ]; then
        total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
        bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
        # CTest counts a skipped test among the passed ones and lists it as "(Skipped)".
        skip=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
        passed=$((passed + total - bad - skip))
        failed=$((failed + bad))
        skipped=$((skipped + skip))
    else
        failed=$((failed + 1))
        status=1
    fi
    timings+=("$kind: build $build_seconds s, tests $((SECONDS - tests_started)) s")
    [ -z "$builder" ] || wait "$builder"
done

echo
printf '%s\n' "${timings[@]}"
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
