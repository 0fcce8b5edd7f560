#!/usr/bin/env bash
# The README's "Try it from the package", followed on this machine as in a container (no
# systemd): the package installed with apt, then Redis, the simulator and the service started
# by hand, and the page in headless Chromium showing a zone over its limit within a minute;
# then the package purged and its files checked gone. It changes the machine, so it runs only
# as root, where brimwatch is not installed and the packaged configuration's ports are free,
# as on CI's fresh machine; elsewhere it is skipped (exit 77).
# Arguments: the build directory, the project's version.
set -euo pipefail
build="$1"
version="$2"
skip() { echo "skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "it installs a package: run as root"
! dpkg-query -W -f='${Status}' brimwatch 2>/dev/null | grep -q installed \
    || skip "brimwatch is installed on this machine"
for port in 6379 8080 5555 5556 9464; do
    ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || skip "port $port is in use"
done

scratch="$(mktemp -d)"
pids=()
installed=""
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$installed" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q brimwatch > /dev/null 2>&1 || true
    fi
    rm -rf "$scratch" /run/brimwatch
}
trap cleanup EXIT
fail() {
    echo "$1"
    for log in "$scratch"/*.log; do
        echo "--- $log"
        tail -20 "$log"
    done
    exit 1
}
# Until the command succeeds, for at most that many seconds.
wait_for() {
    local seconds="$1"
    shift
    local deadline=$((SECONDS + seconds))
    until "$@" > /dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

(cd "$build" && cpack -G DEB -B "$scratch/out" -D CPACK_PACKAGING_INSTALL_PREFIX=/usr \
    > "$scratch/cpack.log" 2>&1) || fail "cpack failed"
package="$scratch/out/brimwatch_${version}_$(dpkg --print-architecture).deb"

started=$SECONDS
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$package" redis-server \
    > "$scratch/apt.log" 2>&1 || fail "apt-get install failed"
installed=yes

# Redis, the simulator (fed the typed commands through a pipe) and the service, by hand.
redis-server --port 6379 --bind 127.0.0.1 --save "" --appendonly no --dir "$scratch" \
    > "$scratch/redis.log" 2>&1 &
pids+=("$!")
wait_for 10 redis-cli -p 6379 ping || fail "redis-server did not start"
mkfifo "$scratch/typed"
brimwatch-sim < "$scratch/typed" > "$scratch/sim.log" 2>&1 &
pids+=("$!")
exec 3> "$scratch/typed"
install -d -o brimwatch -g brimwatch /run/brimwatch
runuser -u brimwatch -- brimwatch -c /etc/brimwatch/brimwatch.json > "$scratch/brimwatch.log" 2>&1 &
pids+=("$!")
wait_for 30 sh -c 'brimwatch-status --json | grep -q "\"ready\":true"' \
    || fail "brimwatch did not become ready: $(brimwatch-status 2>&1 | head -1)"

# With a limit of 0, any tag in the zone puts it over its limit.
for zone in zone-a1 zone-a2 zone-r1; do
    echo "max $zone 0" >&3
done
page_shows_a_zone_over() {
    rm -rf "$scratch/browser"
    timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$scratch/browser" \
        --virtual-time-budget=5000 --dump-dom http://127.0.0.1:9464/ 2> /dev/null \
        | grep -q '<tr class="over"><td>zone-'
}
wait_for 60 page_shows_a_zone_over || fail "the page shows no zone over its limit within a minute"
echo "from apt install to the page showing a zone over its limit: $((SECONDS - started)) s"

# Everything stopped, then the package purged: none of its files stays.
for pid in "${pids[@]}"; do
    kill -TERM "$pid"
    wait "$pid" 2> /dev/null || true
done
pids=()
exec 3>&-
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q brimwatch > "$scratch/purge.log" 2>&1 \
    || fail "apt-get purge failed"
installed=""
for file in /usr/bin/brimwatch /usr/bin/brimwatch-sim /usr/bin/brimwatch-status \
            /usr/bin/brimwatch-logcat /etc/brimwatch /usr/share/brimwatch \
            /usr/share/doc/brimwatch /lib/systemd/system/brimwatch.service \
            /usr/share/man/man8/brimwatch.8.gz; do
    [ ! -e "$file" ] || fail "left after the purge: $file"
done
echo "the package tried as the README says, then purged clean"
