#!/usr/bin/env bash
# The demo: installs what is missing, builds brimwatch and its peers, then runs on this machine
# a private redis-server, the location system's simulator (brimwatch-sim), the log collector
# (brimwatch-logcat) and brimwatch, showing a live view once a second. Ctrl-C stops them all.
# Options are passed to brimwatch-sim (see brimwatch-sim --help), e.g. --duration 60; but a
# first option --standby starts a second brimwatch beside the first, a hot standby that takes
# over when the active one is killed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
instances=1
if [ "${1:-}" = "--standby" ]; then
    instances=2
    shift
fi
# What the demo is doing, on standard error: the first run installs and builds for minutes.
say() { echo "==> $*" >&2; }

if [ -z "${BRIMWATCH_BINARY:-}" ]; then
    say "Checking the packages brimwatch needs, installing the missing ones"
    "$root/scripts/install-deps.sh" >&2
    build="$root/build/release"
    mkdir -p "$root/build"
    say "Building brimwatch, the simulator and the tools in $build (the first time takes minutes)"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMWATCH_TESTS=OFF \
        > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
    cmake --build "$build" --target brimwatch brimwatch-sim brimwatch-logcat brimwatch-status >&2
    BRIMWATCH_BINARY="$build/src/brimwatch"
    BRIMWATCH_SIM="$build/tools/brimwatch-sim"
    BRIMWATCH_LOGCAT="$build/tools/brimwatch-logcat"
    BRIMWATCH_STATUS="$build/tools/brimwatch-status"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/brimwatch-demo-XXXXXX")"
pids=()
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Starting a private redis-server"
# A private Redis on a free port: try ports until one starts.
redis_port=""
for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
        > "$work/redis.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 50); do
        if redis-cli -p "$port" ping 2>/dev/null | grep -q PONG; then
            redis_port="$port"
            break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$redis_port" ]; then
        pids+=("$pid")
        break
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
[ -n "$redis_port" ] || { echo "could not start redis-server" >&2; exit 1; }

say "Starting the log collector, the simulator, then brimwatch once the simulator is ready"
"$BRIMWATCH_LOGCAT" --bind 'tcp://127.0.0.1:*' --endpoint-file "$work/logcat.endpoint" \
    > "$work/brimwatch.log" &
pids+=("$!")

# brimwatch starts once the simulator tells where it serves; a standby one after it, with the
# same Redis prefix and a pid file of its own.
for instance in $(seq 1 "$instances"); do
(
    for _ in $(seq 1 100); do
        [ -s "$work/ready.json" ] && [ -s "$work/logcat.endpoint" ] && break
        sleep 0.1
    done
    [ "$instance" = 1 ] || sleep 1
    rest="$(sed -n 's/.*"rest" *: *"\([^"]*\)".*/\1/p' "$work/ready.json")"
    proxy="$(sed -n 's/.*"proxy" *: *"\([^"]*\)".*/\1/p' "$work/ready.json")"
    cat > "$work/brimwatch-$instance.json" <<CONFIG
{
    "system": {"pidfile": "$work/brimwatch-$instance.pid",
               "debug_port": "$(cat "$work/logcat.endpoint")", "local_debug": false},
    "proxy": {"output_port": "$proxy"},
    "server": {"url": "$rest", "timeout": 5},
    "redis": {"host": "127.0.0.1", "port": $redis_port, "password": ""},
    "metrics": {"listen": "127.0.0.1:0"},
    "zone_types": ["meeting_room", "restricted"]
}
CONFIG
    exec "$BRIMWATCH_BINARY" -c "$work/brimwatch-$instance.json"
) &
pids+=("$!")
done

# The services' own status beside the simulator's view, once a second, from the addresses
# they log.
(
    addresses=""
    while sleep 1; do
        if [ "$(echo "$addresses" | wc -w)" -lt "$instances" ]; then
            addresses="$(sed -n 's|.*Metrics at http://\([0-9.]*:[0-9]*\)/.*|\1|p' \
                "$work/brimwatch.log" | head -n "$instances")"
            [ "$(echo "$addresses" | wc -w)" -eq "$instances" ] || continue
            for address in $addresses; do
                say "The operators' live page: http://$address/ (open it in a browser)"
            done
            if [ "$instances" = 2 ]; then
                say "kill -9 \$(cat $work/brimwatch-1.pid) ends the active instance: the standby" \
                    "takes over within 4 s"
            fi
        fi
        : > "$work/status.new"
        for address in $addresses; do
            [ "$instances" = 1 ] || echo "brimwatch at $address" >> "$work/status.new"
            "$BRIMWATCH_STATUS" --address "$address" >> "$work/status.new" 2>&1 || true
        done
        mv "$work/status.new" "$work/status.txt"
    done
) &
pids+=("$!")

say "Redis on port $redis_port; brimwatch's log: $work/brimwatch.log; Ctrl-C stops everything"
# Without job control a background job reads /dev/null; the simulator reads its commands
# ("max ZONE N") from the terminal when there is one.
sim_input=/dev/null
[ -t 0 ] && sim_input=/dev/tty
"$BRIMWATCH_SIM" --site "$root/etc/demo/site.json" --any-ports --ready-file "$work/ready.json" \
    --view --beside "$work/status.txt" "$@" \
    < "$sim_input" &
sim=$!
pids+=("$sim")
wait "$sim"
