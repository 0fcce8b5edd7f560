#!/usr/bin/env bash
# The chaos test for a long run: a seeded random run of enters, leaves, moves and limit changes
# against a pair of the real service, a Redis master and replica behind a sentinel and the test
# peers, with faults interleaved, then a check against the model (see tests/chaos_test.cpp).
# The test command runs a short one.
#   scripts/chaos.sh MINUTES [SEED]
# Without a seed a random one is taken; it is printed, and a failure says how to replay it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() { echo "usage: scripts/chaos.sh MINUTES [SEED]" >&2; exit 2; }
minutes="${1:-}"
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || usage
seed="${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
[[ "$seed" =~ ^[0-9]+$ ]] || usage

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    > "$root/build/chaos.configure.log" 2>&1 || { cat "$root/build/chaos.configure.log"; exit 1; }
cmake --build "$root/build/test" --target service_tests brimwatch

echo "chaos: seed $seed, $minutes minutes"
if CHAOS_SEED="$seed" CHAOS_SECONDS=$((minutes * 60)) \
    "$root/build/test/tests/service_tests" --gtest_filter='chaos.*'; then
    echo "chaos: passed, seed $seed"
else
    echo "chaos: FAILED, seed $seed; replay with: scripts/chaos.sh $minutes $seed"
    exit 1
fi
