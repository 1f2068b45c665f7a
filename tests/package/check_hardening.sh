#!/usr/bin/env bash
# Each ELF file given is linked with full RELRO and immediate binding: a GNU_RELRO segment and
# BIND_NOW in its dynamic section (as the BIND_NOW flag, or NOW in FLAGS_1).
set -euo pipefail
status=0
for file in "$@"; do
  dynamic=$(readelf -d "$file")
  if ! grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic"; then
    echo "$file: not linked with immediate binding (-z now)"; status=1
  fi
  if ! grep -q 'GNU_RELRO' <<<"$(readelf -lW "$file")"; then
    echo "$file: no read-only relocations (-z relro)"; status=1
  fi
done
[ "$status" -eq 0 ] && echo "immediate binding and full RELRO: $# files"
exit "$status"
