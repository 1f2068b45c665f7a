#!/usr/bin/env bash
# A crash inside the installed DLL, as a developer meets it under a Windows debugger: a small
# caller (crash_caller.c) makes the DLL read through a bad pointer, and Wine's debugger
# (winedbg --auto, started on the unhandled fault) must name the library's function and its
# source file from VantQixRestClient.pdb beside the DLL. Without the PDB it must not: the
# names come from the PDB, not from anything else in the DLL.
#   crash_test.sh CRASH_CALLER_EXE INSTALLED_BIN_DIR
# Uses the Wine prefix in WINEPREFIX (scripts/test-windows.sh prepares one).
set -euo pipefail
caller=$1
bin=$2
wine=${VQX_WINE:-/usr/lib/wine/wine64}
: "${WINEPREFIX:?the Wine prefix to use}"
export WINEDEBUG=-all
work=$(mktemp -d "${TMPDIR:-/tmp}/vqx-crash-XXXXXX")
trap 'rm -rf "$work"' EXIT

run_crash() {  # folder -> the debugger's report on standard output
  local dir=$1
  # The caller ends on the fault; its exit status is Wine's, not ours to judge.
  timeout 120 "$wine" "$dir/crash_caller.exe" </dev/null 2>&1 || true
}

mkdir "$work/with" "$work/without"
cp "$caller" "$bin/VantQixRestClient.dll" "$bin/VantQixRestClient.pdb" "$work/with/"
cp "$caller" "$bin/VantQixRestClient.dll" "$work/without/"

status=0
report=$(run_crash "$work/with")
frame=$(echo "$report" | grep -E '^=>0 ' || true)
echo "with the PDB: ${frame:-no first frame}"
if ! echo "$frame" | grep -q 'vqx::storeProxySettings' ||
   ! echo "$frame" | grep -qE '[\\/]src[\\/]transport[\\/]proxy_settings\.cpp:[0-9]+\]'; then
  echo "the debugger did not name the library's function and source file:"
  echo "$report" | sed -n '/^Backtrace:/,/^Modules:/p'
  status=1
fi

report=$(run_crash "$work/without")
frame=$(echo "$report" | grep -E '^=>0 ' || true)
echo "without the PDB: ${frame:-no first frame}"
if [ -z "$frame" ]; then
  echo "no backtrace from the debugger without the PDB"
  status=1
elif echo "$frame" | grep -q 'proxy_settings\.cpp'; then
  echo "the source file was named without the PDB: the check above proves nothing"
  status=1
fi
exit $status
