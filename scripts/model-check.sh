#!/usr/bin/env bash
# The exhaustive check of what a successor is told, deeper than the test command's run: every
# interleaving of the site's events, the devices' answers and the faults up to DEPTH steps,
# each distinct state once (see tests/kept_state_model_test.cpp). It prints the states found at
# each depth, and the steps of the first violation.
#   scripts/model-check.sh [DEPTH]   (default 8: about 4.8 million states in 10 minutes; each step
#                                     multiplies the time by about six)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
depth="${1:-8}"
[[ "$depth" =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/model-check.sh [DEPTH]" >&2; exit 2; }

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    > "$root/build/model.configure.log" 2>&1 || { cat "$root/build/model.configure.log"; exit 1; }
cmake --build "$root/build/test" --target service_tests
# The dispatchers' warnings (a device that never acknowledged, and the like) go to standard
# error: millions of lines in a deep run, dropped here; each depth is told as it is done.
BRIMWATCH_MODEL_DEPTH="$depth" "$root/build/test/tests/service_tests" \
    --gtest_filter='kept_state_model.every_interleaving*' 2>/dev/null
