#!/usr/bin/env bash
# The benchmark: installs what is missing, builds the release binary and the benchmark, and
# runs it against a private redis-server and the test-support REST server, proxy and devices.
# Options go to brimwatch-bench (--present N, --seconds S, --rate R).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/install-deps.sh"
build="$root/build/release"
mkdir -p "$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMWATCH_TESTS=OFF \
    > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target brimwatch brimwatch-bench
exec "$build/bench/brimwatch-bench" "$@"
