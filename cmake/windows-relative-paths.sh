#!/usr/bin/env bash
# Runs a compile or link command of the Windows build with the build folder's and the sysroot's
# absolute paths in its arguments made relative to the build folder, where ninja runs it (the
# sysroot through the link vqx-sysroot there): what clang records of its command line in the
# PDB is then the same in every build folder and cache (cmake/windows-reproducible.cmake).
#   windows-relative-paths.sh BUILD_DIR SYSROOT REAL_SYSROOT COMMAND...
build=$1 sysroot=$2 real_sysroot=$3
shift 3
if [ "$PWD" != "$build" ] || [ ! -d vqx-sysroot ]; then exec "$@"; fi
arguments=()
for argument in "$@"; do
  argument=${argument//"$sysroot/"/vqx-sysroot/}
  argument=${argument//"$real_sysroot/"/vqx-sysroot/}
  arguments+=("${argument//"$build/"/}")
done
exec "${arguments[@]}"
