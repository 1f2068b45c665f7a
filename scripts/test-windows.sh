#!/usr/bin/env bash
# Runs the Windows build's tests (scripts/build-windows.sh first) under Wine: the DLL's export
# and import tables, the Windows callers of the installed package and every GoogleTest suite
# that is not Linux-only, each against loopback peers that run on the Linux side
# (scripts/wine-run.sh). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VQX_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
build=build-windows

# The peer host is a Linux program of the normal build.
if [ -z "${VQX_PEER_HOST:-}" ]; then
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build build -j "$jobs" --target vqx_peer_host
  export VQX_PEER_HOST=$root/build/tests/peers/vqx_peer_host
fi

export WINEPREFIX=$root/$build/wineprefix WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would wait for a click.
export WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$WINEPREFIX"
# A persistent wineserver and Wine's background services, started before ctest with their
# output away from ctest's pipes: otherwise ctest waits for them to close those pipes.
wineserver -p 600 </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
wineserver -k </dev/null >/dev/null 2>&1 || true
exit $status
