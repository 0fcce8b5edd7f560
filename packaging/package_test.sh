#!/usr/bin/env bash
# Makes the Debian package of a build, inspects it, unpacks it into a scratch root and checks
# its unit with systemd-analyze; then checks that a release configures without GoogleTest.
# Arguments: the build directory, the source directory, the project's version.
set -euo pipefail
build="$1"
source="$2"
version="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$1"; exit 1; }

# Packaged under /usr, as scripts/package.sh does, whatever the build's own prefix.
(cd "$build" && cpack -G DEB -B "$scratch/out" -D CPACK_PACKAGING_INSTALL_PREFIX=/usr \
    > "$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack failed"; }
package="$(ls "$scratch"/out/brimwatch_*.deb)"
[ "$(basename "$package")" = "brimwatch_${version}_$(dpkg --print-architecture).deb" ] \
    || fail "unexpected package name: $package"

# The control: the version, the libraries it needs, the conffile, the maintainer scripts.
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "package version is not $version"
dpkg-deb -f "$package" Depends | grep -q 'libzmq5' || fail "no dependency on libzmq5"
dpkg-deb -e "$package" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/brimwatch/brimwatch.json ] \
    || fail "the configuration is not a conffile"
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "no executable $script"
    sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done
grep -q 'useradd --system' "$scratch/control/postinst" || fail "postinst makes no system user"

# The data: the configuration readable by its owner and group only, the unit, the binaries
# where the unit looks for them, and the demo site.
listing="$(dpkg-deb -c "$package")"
grep -q -- '-rw-r----- .* ./etc/brimwatch/brimwatch.json$' <<< "$listing" \
    || fail "the configuration is not installed 0640"
dpkg-deb -x "$package" "$scratch/root"
unit="$scratch/root/lib/systemd/system/brimwatch.service"
binary="$(sed -n 's|^ExecStart=\([^ ]*\) .*|\1|p' "$unit")"
for file in "$binary" "$(dirname "$binary")/brimwatch-status" "$(dirname "$binary")/brimwatch-sim" \
            "$(dirname "$(dirname "$binary")")/share/brimwatch/site.json"; do
    [ -e "$scratch/root$file" ] || fail "missing from the package: $file"
done
"$scratch/root$binary" --version | grep -qx "brimwatch $version" || fail "--version is not $version"
for line in Type=notify User=brimwatch 'ExecStartPre=.* --check -c /etc/brimwatch/brimwatch.json' \
            'WatchdogSec=[0-9]+' 'After=.*redis-server.service'; do
    grep -Eq "^$line\$" "$unit" || fail "the unit lacks $line"
done
# A local Redis is ordered before the service, never pulled in by it.
! grep -Eq '^(Wants|Requires)=.*redis' "$unit" || fail "the unit pulls in a local Redis"
[ -z "$(dpkg-deb -f "$package" Recommends)" ] || fail "the package recommends: $(dpkg-deb -f "$package" Recommends)"
dpkg-deb -f "$package" Suggests | grep -q redis-server || fail "the package does not suggest redis-server"

# Debian's own checks: nothing but the overrides the package gives with their reasons.
findings="$(lintian --tag-display-limit 0 --fail-on none "$package" 2>&1 \
    | grep -v '^running with root privileges' || true)"
[ -z "$findings" ] || fail "lintian: $findings"
for page in man8/brimwatch.8 man5/brimwatch.json.5 man1/brimwatch-status.1 \
            man1/brimwatch-logcat.1 man1/brimwatch-sim.1; do
    [ -e "$scratch/root/usr/share/man/$page.gz" ] || fail "no manual page $page"
done
[ -e "$scratch/root/usr/share/brimwatch/prometheus/brimwatch-rules.yml" ] \
    || fail "no alerting rules in the package"

# The unit as systemd reads it, with the binary of the scratch root in place of the installed one.
sed -e "s|^ExecStart=[^ ]*|ExecStart=$scratch/root$binary|" \
    -e "s|^ExecStartPre=[^ ]*|ExecStartPre=$scratch/root$binary|" "$unit" \
    > "$scratch/brimwatch.service"
problems="$(systemd-analyze verify "$scratch/brimwatch.service" 2>&1)" \
    || fail "systemd-analyze verify failed: $problems"
[ -z "$problems" ] || fail "systemd-analyze verify found problems: $problems"
exposure="$(systemd-analyze security --offline=true "$scratch/brimwatch.service" \
    | sed -n 's/.*Overall exposure level for brimwatch.service: \([0-9.]*\).*/\1/p')"
[ -n "$exposure" ] || fail "no exposure level from systemd-analyze security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure level $exposure is above 2.0"

# A release needs no test framework.
cmake -S "$source" -B "$scratch/release" -G Ninja -DBRIMWATCH_TESTS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$scratch/release.log" 2>&1 \
    || { cat "$scratch/release.log"; fail "a release does not configure without GoogleTest"; }
# The unit reads the configuration from where the build puts it, and names the binaries where
# the install puts them.
cmake -S "$source" -B "$scratch/elsewhere" -G Ninja -DBRIMWATCH_TESTS=OFF \
    -DBRIMWATCH_CONFIG_DIR=/opt/site/etc > "$scratch/elsewhere.log" 2>&1 \
    || { cat "$scratch/elsewhere.log"; fail "a release does not configure with its own configuration directory"; }
DESTDIR="$scratch/elsewhere-root" cmake --install "$scratch/elsewhere" --component unit \
    --prefix /opt/site > /dev/null
for line in 'ExecStartPre=/opt/site/bin/brimwatch --check -c /opt/site/etc/brimwatch.json' \
            'ExecStart=/opt/site/bin/brimwatch -c /opt/site/etc/brimwatch.json'; do
    grep -Eq "^$line\$" "$scratch/elsewhere-root/lib/systemd/system/brimwatch.service" \
        || fail "with its own configuration directory the unit lacks $line"
done
echo "package brimwatch $version: exposure $exposure"
