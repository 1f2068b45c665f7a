#!/usr/bin/env bash
# Runs one Windows test program under Wine with loopback peers of its own; ctest calls it for
# every program of the Windows build (CMAKE_CROSSCOMPILING_EMULATOR).
#   wine-run.sh PROGRAM [ARGS...]
# It starts the Linux peer host (tests/peers/peer_host.cpp: the test service, and with
# VQX_WINE_PEERS=lab the proxy lab too) by PID, hands the program the peers file through
# VQX_PEERS_FILE and Wine the Kerberos environment the lab made, runs the program, then closes
# the host's standard input and waits for it (SIGTERM, then SIGKILL to that PID when it hangs).
# VQX_WINE_CPUS=N pins the program to N of this process's CPUs: Wine's locks spin, and a
# concurrency test on many cores spends its time spinning.
#
#   VQX_PEER_HOST  the Linux peer host program (scripts/test-windows.sh sets it)
#   WINEPREFIX     the Wine prefix, prepared beforehand with a persistent wineserver
set -euo pipefail
program=$1
shift
: "${VQX_PEER_HOST:?the Linux peer host program}" "${WINEPREFIX:?the Wine prefix}"
wine=${VQX_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d "${TMPDIR:-/tmp}/vqx-wine-run-XXXXXX")
host_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$host_pid" ]; then
    for _ in $(seq 1 100); do
      kill -0 "$host_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$host_pid" 2>/dev/null; then
      kill -TERM "$host_pid" 2>/dev/null || true
      sleep 2
      kill -KILL "$host_pid" 2>/dev/null || true
    fi
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

host_args=(--windows-paths)
case ",${VQX_WINE_PEERS:-}," in *,lab,*) host_args+=(--lab) ;; esac
mkfifo "$work/host-stdin"
"$VQX_PEER_HOST" "${host_args[@]}" "$work/peers.json" <"$work/host-stdin" >"$work/host.log" 2>&1 &
host_pid=$!
exec 3>"$work/host-stdin"
for _ in $(seq 1 600); do
  [ -s "$work/peers.json" ] && break
  if ! kill -0 "$host_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ ! -s "$work/peers.json" ]; then
  echo "wine-run: the peer host did not start:" >&2
  cat "$work/host.log" >&2
  exit 1
fi

# The Kerberos environment of the lab, for libkrb5 on the Linux side of Wine.
while IFS='=' read -r name value; do
  [ -n "$name" ] && export "$name=$value"
done < <(python3 -c 'import json, sys
for k, v in json.load(open(sys.argv[1]))["environment"].items(): print(k + "=" + v)' \
  "$work/peers.json")
export VQX_PEERS_FILE="Z:${work//\//\\}\\peers.json"

pin=()
if [ -n "${VQX_WINE_CPUS:-}" ]; then
  cpus=$(python3 -c 'import os, sys
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))' \
    "$VQX_WINE_CPUS")
  pin=(taskset -c "$cpus")
fi
status=0
"${pin[@]}" "$wine" "$program" "$@" </dev/null || status=$?
exit $status
