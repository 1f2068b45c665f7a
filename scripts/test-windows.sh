#!/usr/bin/env bash
# Runs the Windows build's tests (scripts/build-windows.sh first) under Wine: the DLL's export
# and import tables, the Windows callers of the installed package and every GoogleTest suite
# that is not Linux-only, each against loopback peers that run on the Linux side
# (scripts/wine-run.sh). Extra arguments go to ctest. VQX_WINDOWS_ARCH=i686 runs the win32
# build's tests (build-windows-win32) under 32-bit Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VQX_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
case ${VQX_WINDOWS_ARCH:-x86_64} in
  x86_64) build=build-windows; export VQX_WINE=/usr/lib/wine/wine64 ;;
  i686) build=build-windows-win32; export VQX_WINE=/usr/lib/wine/wine ;;
  *) echo "test-windows: VQX_WINDOWS_ARCH is x86_64 or i686, not $VQX_WINDOWS_ARCH" >&2; exit 2 ;;
esac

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
"$VQX_WINE" cmd /c exit </dev/null >/dev/null 2>&1
# The 32-bit run, unless told otherwise, is this named subset (docs/windows.md says why the rest
# adds nothing there): all but the checks of the sources, of the test peers, of the signing step
# and of the tools, which hold whatever the DLL's architecture.
win32_left_out="conventions_test conventions_checker_test test_service_selftest_test"
win32_left_out+=" nginx_peer_selftest_test signing_test tools_.*_test"
if [ "${VQX_WINDOWS_ARCH:-x86_64}" = i686 ] && [ $# -eq 0 ]; then
  set -- -E "^($(echo $win32_left_out | tr ' ' '|'))\$"
fi
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
wineserver -k </dev/null >/dev/null 2>&1 || true
exit $status
