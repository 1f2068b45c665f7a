#!/usr/bin/env bash
# No std::call_once or std::once_flag in the library's sources: the Windows DLL uses native
# TLS, while the mingw-w64 libstdc++ keeps call_once's state in emulated TLS.
#   check_no_call_once.sh SRC_DIR
set -euo pipefail
found=$(grep -rnE '\b(call_once|once_flag)\b' "$1" --include='*.cpp' --include='*.h' || true)
if [ -n "$found" ]; then
  echo "std::call_once / std::once_flag in the library (use a function-local static):"
  echo "$found"
  exit 1
fi
echo "no call_once or once_flag under $1"
