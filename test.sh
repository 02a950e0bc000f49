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

scripts/install-deps.sh all || exit 1

passed=0
failed=0
skipped=0
status=0
timings=()

# The tests mostly wait (for programs, peers and time-outs) while a build keeps both cores busy,
# so trees are built while other trees' tests run. Each stage runs the tests of the trees before
# the colon, side by side, while the trees after it are built one after the other. Builds run at
# the lowest priority, so that the tests' timing sees an idle machine wherever they need the
# processor. The two Windows trees have a Wine prefix and server each, and their tests wait for
# Wine most of the time, so they run together. Output is shown stage by stage.
stages=(":native" "native:asan" "asan:win32 win64" "win32 win64:tsan" "tsan:fuzz" "fuzz:")

build_tree() {
    local kind="$1"
    local started=$SECONDS
    nice -n 19 scripts/build.sh "$kind" >"build/$kind-build.log" 2>&1
    local result=$?
    echo "$result $((SECONDS - started))" >"build/$kind-build.status"
}

test_tree() {
    local kind="$1"
    local started=$SECONDS
    rm -f "build/$kind/tests/unit-results/loader-crashes.log"
    # Each sanitizer stops the program at its first report, so that no report goes unnoticed.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "build/$kind" --output-on-failure -j 2 --timeout 900 \
        >"build/$kind/ctest.log" 2>&1
    echo "$? $((SECONDS - started))" >"build/$kind/ctest.status"
}

# Shows a tree's build output and whether it can be tested.
report_build() {
    local kind="$1" result seconds
    echo "=== build: $kind"
    cat "build/$kind-build.log"
    read -r result seconds <"build/$kind-build.status"
    build_seconds[$kind]=$seconds
    if [ "$result" -ne 0 ]; then
        echo "build $kind failed" >&2
        status=1
        failed=$((failed + 1))
        built[$kind]=no
        return
    fi
    built[$kind]=yes
    local reason_file="build/$kind/wine-skip-reason.txt"
    if [ -s "$reason_file" ]; then
        echo "=== $kind: the tests that run its programs are skipped: $(cat "$reason_file")"
    fi
}

# Shows a tree's test output and adds its results to the totals.
report_tests() {
    local kind="$1" result seconds
    local log="build/$kind/ctest.log"
    echo "=== tests: $kind"
    cat "$log"
    # Passing unit tests after which Wine's loader crashed (tests/harness/wine_unit_run.py).
    local crashes="build/$kind/tests/unit-results/loader-crashes.log"
    [ ! -s "$crashes" ] || cat "$crashes"
    read -r result seconds <"build/$kind/ctest.status"
    [ "$result" -eq 0 ] || status=1
    local summary
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$summary" ]; then
        local total bad skip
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
    timings+=("$kind: build ${build_seconds[$kind]} s, tests $seconds s")
}

declare -A built build_seconds
mkdir -p build
for stage in "${stages[@]}"; do
    read -ra testing <<<"${stage%%:*}"
    read -ra building <<<"${stage#*:}"
    builder=
    if [ ${#building[@]} -gt 0 ]; then
        ( for kind in "${building[@]}"; do build_tree "$kind"; done ) &
        builder=$!
    fi
    testers=()
    for kind in "${testing[@]}"; do
        if [ "${built[$kind]:-}" = yes ]; then
            test_tree "$kind" &
            testers+=($!)
        fi
    done
    [ ${#testers[@]} -eq 0 ] || wait "${testers[@]}"
    for kind in "${testing[@]}"; do
        [ "${built[$kind]:-}" = yes ] && report_tests "$kind"
    done
    [ -z "$builder" ] || wait "$builder"
    for kind in "${building[@]}"; do
        report_build "$kind"
    done
done

# The failures again at the end, where a reader of a long log looks first: each failed test's
# own output, as CTest printed it, per tree.
for kind in native asan win32 win64 tsan fuzz; do
    log="build/$kind/ctest.log"
    [ -f "$log" ] && grep -qE '\*\*\*(Failed|Timeout|Exception)' "$log" || continue
    echo
    echo "=== failed in $kind"
    awk '/\*\*\*(Failed|Timeout|Exception)/ { shown = 80 }
         shown > 0 && !/^ +Start +[0-9]+:/ { print; shown-- }' "$log"
done

echo
printf '%s\n' "${timings[@]}"
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
