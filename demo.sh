#!/usr/bin/env bash
# Demonstration: the agent in a scratch folder with a harmless shutdown script, simulated UPS
# cards sending the plain and the secure shutdown command, the sender sending a card command
# to a simulated card, and the events the agent recorded; then the agent in redundant mode with
# two simulated cards, holding the first card's command and shutting down on the second's.
# Installs what is missing for that and builds only the Linux programs; ./test.sh installs and
# builds everything.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
scripts/install-deps.sh demo
scripts/build.sh demo >/dev/null
exec python3 scripts/demo.py --bin-dir "$root/build/demo/bin" "$@"
