#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (ASan and UBSan on) and runs each for SECONDS
# (default 60), as many at once as there are cores, from its seed corpus in
# tests/fuzz/corpus/<target>.
# Inputs that reach new code are kept in build/fuzz/corpus/<target>; a finding (crash,
# sanitizer report, leak, timeout, memory blow-up) is written to build/fuzz/findings/<target>/
# and fails the run. The summary gives each target's executions and coverage.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"

"$root/scripts/install-deps.sh" --fuzz
build="$root/build/fuzz"
mkdir -p "$build"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRIMWATCH_FUZZ=ON -DBRIMWATCH_TESTS=OFF > "$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }

rm -rf "$build/findings"
targets=()
for corpus in "$root"/tests/fuzz/corpus/*/; do
    targets+=("$(basename "$corpus")")
done
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# No allocation stacks: the parsers recurse, and every new shape of nesting would stay in the
# sanitizer's store of stacks until the memory limit is reached. A finding replayed by the
# ASan build's fuzz target (build/asan/tests/fuzz/fuzz_<target> FILE) shows them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:malloc_context_size=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_target() {
    local target="$1"
    mkdir -p "$build/corpus/$target" "$build/findings/$target"
    # The target's own lines (the service's log on standard error) are closed off; the
    # fuzzer's report stays. Leaks are looked for at exit, not after each input: the REST
    # server of the intake targets keeps a record of every request, which would make each
    # input look leaky and cost a full scan.
    "$build/tests/fuzz/fuzz_$target" "$build/corpus/$target" "$root/tests/fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$target/" \
        > "$build/$target.log" 2>&1
}

running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$(nproc)" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    echo "== $target: $seconds s"
    run_target "$target" &
    running=$((running + 1))
done
wait || true

summary=()
failed=0
for target in "${targets[@]}"; do
    log="$build/$target.log"
    if grep -q "^Done [0-9]* runs" "$log" && [ -z "$(ls "$build/findings/$target")" ]; then
        result="no finding"
    else
        result="FINDING, see $log and $build/findings/$target/"
        failed=1
    fi
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    coverage="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || echo '?')"
    summary+=("$target: $runs executions, $coverage, corpus $(ls "$build/corpus/$target" | wc -l) files: $result")
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
