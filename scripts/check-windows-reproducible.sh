#!/usr/bin/env bash
# Builds the Windows package twice from this tree, in two build folders against two sysroot
# caches, and compares what ships byte for byte: the DLL, its PDB, the import libraries, the
# .def and the notices. The second cache gets a copy of the first cache's sysroot, so the
# check costs two builds of the library and its tests, not two sysroots; with
# VQX_REPRODUCIBLE_SYSROOT=1 the second sysroot is built from its sources too (about 4 more
# minutes on 3 CPUs). Not part of scripts/test.sh: two builds take about 2 minutes on 6 CPUs.
#
#   VQX_WINDOWS_CACHE  the first cache (as for scripts/build-windows.sh)
#   VQX_JOBS           parallel build jobs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d "${TMPDIR:-/tmp}/vqx-reproducible-XXXXXX")
trap 'rm -rf "$work" "$root/build-windows-reproducible-a" "$root/build-windows-reproducible-b"' EXIT
sysroot=$(scripts/windows-sysroot.sh | tail -n 1)
mkdir -p "$work/cache"
if [ "${VQX_REPRODUCIBLE_SYSROOT:-0}" != 1 ]; then
  cp -a "$sysroot" "$work/cache/"
  # Its pkg-config and CMake files name their prefix: the copy's, as if it were built there.
  copy=$work/cache/$(basename "$sysroot")
  grep -rlIF "$sysroot" "$copy" | while read -r file; do sed -i "s|$sysroot|$copy|g" "$file"; done
  tools_headers=$(scripts/windows-tools-headers.sh | tail -n 1)
  cp -a "$tools_headers" "$work/cache/"
fi
VQX_WINDOWS_BUILD=build-windows-reproducible-a scripts/build-windows.sh >"$work/a.log" 2>&1 ||
  { tail -n 40 "$work/a.log"; exit 1; }
VQX_WINDOWS_CACHE=$work/cache VQX_WINDOWS_BUILD=build-windows-reproducible-b \
  scripts/build-windows.sh >"$work/b.log" 2>&1 || { tail -n 40 "$work/b.log"; exit 1; }
status=0
for file in bin/VantQixRestClient.dll bin/VantQixRestClient.pdb lib/VantQixRestClient.lib \
  lib/libVantQixRestClient.dll.a lib/VantQixRestClient.def THIRD-PARTY-NOTICES.txt; do
  if cmp "build-windows-reproducible-a/prefix/$file" "build-windows-reproducible-b/prefix/$file"; then
    echo "the same in both builds: $file ($(sha256sum <"build-windows-reproducible-a/prefix/$file" | cut -c1-16))"
  else
    status=1
  fi
done
exit $status
