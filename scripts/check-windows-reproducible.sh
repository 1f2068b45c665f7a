#!/usr/bin/env bash
# Checks that the Windows build is reproducible: the same commit built in two build folders
# against two sysroot caches gives the same bytes.
#
#   check-windows-reproducible.sh
#       Builds the whole package twice (scripts/build-windows.sh), in two build folders, the
#       second against a copy of the first cache, and compares what ships: the DLL, its PDB,
#       the tools, the import libraries, the .def and the notices. About 2 minutes on 6 CPUs.
#       With VQX_REPRODUCIBLE_SYSROOT=1 the second cache's sysroot is built from its sources
#       instead of copied (about 4 more minutes on 3 CPUs).
#   check-windows-reproducible.sh --library BUILD_DIR SYSROOT TOOLS_HEADERS
#       The cheap form the Windows tests run (reproducible_test): builds only the DLL once more,
#       in a folder of its own against a copy of SYSROOT and TOOLS_HEADERS in another cache,
#       and compares its DLL and PDB with BUILD_DIR's.
#
#   VQX_WINDOWS_CACHE  the first cache (as for scripts/build-windows.sh)
#   VQX_JOBS           parallel build jobs (the cheap form: 2 unless set)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d "${TMPDIR:-/tmp}/vqx-reproducible-XXXXXX")
builds=()
trap 'rm -rf "$work" "${builds[@]}"' EXIT

# A copy of a cache entry under $work/cache, its pkg-config and CMake files naming the copy's
# folder as if it had been built there.
copy_to_cache() {
  local copy
  copy=$work/cache/$(basename "$1")
  mkdir -p "$work/cache"
  cp -a "$1" "$copy"
  { grep -rlIF "$1" "$copy" || true; } | while read -r file; do sed -i "s|$1|$copy|g" "$file"; done
}

compare() {  # compare DIR_A DIR_B FILE...
  local a=$1 b=$2 file status=0
  shift 2
  for file in "$@"; do
    if cmp "$a/$file" "$b/$file"; then
      echo "the same in both builds: $file ($(sha256sum <"$a/$file" | cut -c1-16))"
    else
      status=1
    fi
  done
  return $status
}

if [ "${1:-}" = --library ]; then
  build_dir=$2
  copy_to_cache "$3"
  copy_to_cache "$(dirname "$4")"  # TOOLS_HEADERS is the include folder of its cache entry
  # A folder of its own in the source tree, as scripts/build-windows.sh takes it.
  again=build-windows-reproducible-$$
  builds+=("$root/$again")
  started=$SECONDS
  VQX_JOBS=${VQX_JOBS:-2} VQX_WINDOWS_CACHE=$work/cache VQX_WINDOWS_BUILD=$again \
    VQX_WINDOWS_TARGET=VantQixRestClient scripts/build-windows.sh >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; exit 1; }
  echo "the DLL built again in $again against $work/cache: $((SECONDS - started)) s"
  compare "$build_dir" "$again" VantQixRestClient.dll VantQixRestClient.pdb
  exit
fi

sysroot=$(scripts/windows-sysroot.sh | tail -n 1)
tools_headers=$(dirname "$(scripts/windows-tools-headers.sh | tail -n 1)")
if [ "${VQX_REPRODUCIBLE_SYSROOT:-0}" != 1 ]; then copy_to_cache "$sysroot"; fi
copy_to_cache "$tools_headers"
builds+=("$root/build-windows-reproducible-a" "$root/build-windows-reproducible-b")
VQX_WINDOWS_BUILD=build-windows-reproducible-a scripts/build-windows.sh >"$work/a.log" 2>&1 ||
  { tail -n 40 "$work/a.log"; exit 1; }
VQX_WINDOWS_CACHE=$work/cache VQX_WINDOWS_BUILD=build-windows-reproducible-b \
  scripts/build-windows.sh >"$work/b.log" 2>&1 || { tail -n 40 "$work/b.log"; exit 1; }
compare build-windows-reproducible-a/prefix build-windows-reproducible-b/prefix \
  bin/VantQixRestClient.dll bin/VantQixRestClient.pdb bin/vqx.exe bin/vqx-emulator.exe \
  lib/VantQixRestClient.lib lib/libVantQixRestClient.dll.a lib/VantQixRestClient.def \
  THIRD-PARTY-NOTICES.txt
