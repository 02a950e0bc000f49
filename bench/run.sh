#!/usr/bin/env bash
# Runs the benchmark of the Linux agent (bench/bench.py; --help lists its options). Without
# --agent it measures build/native/bin/vostrel, built or brought up to date first.
#
#   bench/run.sh                  every scenario but the flood, three repetitions, against the
#                                 socat baseline
#   bench/run.sh --quick          a short smoke run
#   bench/run.sh --only burst --agent-rev before=REV --agent after=build/native/bin/vostrel
#   bench/run.sh --only flood --no-baseline --agent-rev before=REV --agent after=build/native/bin/vostrel
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if ! command -v socat >/dev/null; then
    echo "socat is missing; scripts/install-deps.sh installs it" >&2
    exit 1
fi
case " $* " in
    *" --agent "* | *" --agent="* | *" --report "* | *" -h "* | *" --help "*) ;;
    *)
        if [ -f "$root/build/native/build.ninja" ]; then
            cmake --build "$root/build/native" --target vostrel
        else
            "$root/scripts/build.sh" native
        fi
        ;;
esac
# Debian's interpreter, as for the tests; the benchmark needs nothing beyond its standard library.
exec /usr/bin/python3 "$root/bench/bench.py" "$@"
