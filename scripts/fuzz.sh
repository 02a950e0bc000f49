#!/usr/bin/env bash
# Builds the fuzz tree and runs every fuzz target for the given time (default 600 seconds each),
# one after the other, then prints per target: executions, crashes (inputs that broke a promise
# or tripped a sanitizer) and the new findings among them, and the new inputs that reached code
# no earlier input had.
#
#   scripts/fuzz.sh [seconds [target...]]   for instance: nice -n 19 scripts/fuzz.sh 600
#
# Each target keeps its corpus in build/fuzz/corpus/<target> (it grows from run to run; the
# checked-in seeds in fuzz/corpus/<target> are only read) and writes what it finds to
# build/fuzz/findings/<target>-crash-<sha1> (or -leak-, -timeout-, -oom-). A finding is new unless
# the same input is already kept in fuzz/findings/. After a crash the target starts again for the
# rest of its time, at most five times. The exit status is 1 when anything crashed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [seconds per target [target...]]" >&2
    exit 2
fi
shift $(($# > 0 ? 1 : 0))
chosen=("$@")  # all targets when none is named
max_restarts=5

"$root/scripts/build.sh" fuzz || exit 1
build="$root/build/fuzz"
findings="$build/findings"
logs="$build/fuzz-logs"
mkdir -p "$findings" "$logs"

# The value of one of libFuzzer's closing "stat::" lines in a log, 0 when absent.
stat_of() {
    grep -E "^stat::$1:" "$2" | awk '{ sum += $2 } END { print sum + 0 }'
}

rows=()
any_crash=0
targets=()
while read -r target; do
    [ -n "$target" ] && targets+=("$target")
done <"$build/fuzz-targets.txt"
if [ ${#chosen[@]} -gt 0 ]; then
    for target in "${chosen[@]}"; do
        if ! printf '%s\n' "${targets[@]}" | grep -qx "$target"; then
            echo "no fuzz target $target; there are: ${targets[*]}" >&2
            exit 2
        fi
    done
    targets=("${chosen[@]}")
fi

for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    seeds=()
    [ -d "$root/fuzz/corpus/$target" ] && seeds=("$root/fuzz/corpus/$target")
    mkdir -p "$corpus"
    log="$logs/$target.log"
    : >"$log"
    marker="$logs/$target.start"
    touch "$marker"
    echo "=== $target: ${seconds} s"

    start=$(date +%s)
    crashes=0
    runs=0
    while :; do
        left=$((seconds - ($(date +%s) - start)))
        [ "$left" -gt 0 ] || break
        "$build/bin/${target}_fuzzer" -max_total_time="$left" -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$findings/$target-" "$corpus" "${seeds[@]}" >>"$log" 2>&1
        status=$?
        runs=$((runs + 1))
        [ "$status" -eq 0 ] && break
        crashes=$((crashes + 1))
        [ "$runs" -gt "$max_restarts" ] && break
    done
    elapsed=$(($(date +%s) - start))

    executions=$(stat_of number_of_executed_units "$log")
    new_inputs=$(stat_of new_units_added "$log")
    corpus_size=$(find "$corpus" -type f | wc -l)
    new_findings=0
    found=()
    while IFS= read -r file; do
        found+=("$file")
        kept=0
        for known in "$root"/fuzz/findings/*; do
            [ -f "$known" ] && cmp -s "$file" "$known" && kept=1 && break
        done
        [ "$kept" -eq 0 ] && new_findings=$((new_findings + 1))
    done < <(find "$findings" -maxdepth 1 -type f -name "$target-*" -newer "$marker")
    [ "$crashes" -gt 0 ] && any_crash=1
    rows+=("$(printf '%-20s %8s %12s %9s %8s %13s %11s %7s' "$target" "$elapsed" "$executions" \
        "$((executions / (elapsed > 0 ? elapsed : 1)))" "$crashes" "$new_findings" "$new_inputs" \
        "$corpus_size")")
    for file in "${found[@]}"; do
        echo "    finding: $file"
    done
    echo "    log: $log"
done

echo
printf '%-20s %8s %12s %9s %8s %13s %11s %7s\n' target seconds executions exec/s crashes \
    "new findings" "new inputs" corpus
printf '%s\n' "${rows[@]}"
exit $any_crash
