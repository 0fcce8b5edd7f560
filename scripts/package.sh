#!/usr/bin/env bash
# Installs what is missing, builds a release of brimwatch without its tests and makes the Debian
# package, build/package/brimwatch_<version>_<arch>.deb, whose path it prints last.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/package"

"$root/scripts/install-deps.sh"
mkdir -p "$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMWATCH_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr > "$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
cmake --build "$build"
(cd "$build" && cpack -G DEB > "$build.cpack.log" 2>&1) || { cat "$build.cpack.log"; exit 1; }
ls "$build"/brimwatch_*.deb
