#!/usr/bin/env bash
# terminateCCApiServer of the Windows DLL on real Windows processes under Wine: copies of a
# small Windows program run as "ccapiserver.exe" (both spellings) and under look-alike names;
# the call must stop every copy of the name in any case and nothing else.
#
# The call stops processes by name, and tests run as root. So everything runs in a PID and
# mount namespace of its own (with its own /proc), with a Wine prefix of its own whose
# wineserver is started inside the namespace: the Toolhelp snapshot can only list the
# namespace's Wine processes, and a wineserver outside would signal processes by their real
# PIDs. When the namespace's first process ends, the kernel ends whatever is left in it.
#   terminate_test.sh SLEEPER_EXE DRIVER_EXE DLL_DIR
# Exits 77 (skipped) where no PID namespace can be made.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -p -f --mount-proc true 2>/dev/null; then
    echo "skipped: no PID namespace here (needs root)"
    exit 77
  fi
  exec unshare -p -f --mount-proc "$0" --inside "$@"
fi
shift
sleeper=$1 driver=$2 dll_dir=$3
[ "$$" -eq 1 ] || { echo "not the first process of a PID namespace"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vqx-terminate-XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
wine=${VQX_WINE:-/usr/lib/wine/wine64}
mkdir -p "$WINEPREFIX"
wineserver -p 60 </dev/null >/dev/null 2>&1
"$wine" cmd /c exit </dev/null >/dev/null 2>&1

# name, expected fate
cases=(
  "ccapiserver.exe stopped"
  "CCApiServer.exe stopped"
  "CCAPISERVER.EXE stopped"
  "ccapiserver2.exe survives"
  "xccapiserver.exe survives"
  "ccapiserve.exe survives"
)
# Each copy in a folder of its own, with a numbered marker: Windows file names ignore case, so
# Wine would take "CCApiServer.exe.marker" for an existing "ccapiserver.exe.marker".
pids=()
for i in "${!cases[@]}"; do
  name=${cases[$i]%% *}
  mkdir -p "$work/copy$i"
  cp "$sleeper" "$work/copy$i/$name"
  "$wine" "$work/copy$i/$name" "Z:${work//\//\\}\\marker$i" </dev/null >/dev/null 2>&1 &
  pids[$i]=$!
done
for i in "${!cases[@]}"; do
  for _ in $(seq 1 300); do
    [ -f "$work/marker$i" ] && break
    sleep 0.1
  done
  [ -f "$work/marker$i" ] || { echo "${cases[$i]%% *} did not start"; exit 1; }
done

WINEPATH="Z:${dll_dir//\//\\}" "$wine" "$driver" </dev/null

status=0
for i in "${!cases[@]}"; do
  name=${cases[$i]%% *} expected=${cases[$i]#* }
  pid=${pids[$i]}
  fate=survives
  for _ in $(seq 1 50); do
    if ! kill -0 "$pid" 2>/dev/null; then fate=stopped; break; fi
    sleep 0.1
  done
  if [ "$fate" = stopped ]; then
    code=0
    wait "$pid" || code=$?
    # 3 is the sleeper's own end; TerminateProcess gave 0.
    [ "$code" -eq 0 ] || fate="ended with $code"
  fi
  echo "$name: $fate (expected: $expected)"
  [ "$fate" = "$expected" ] || status=1
done
# The survivors are ours: stop them by PID before the namespace goes.
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wineserver -k </dev/null >/dev/null 2>&1 || true
exit $status
