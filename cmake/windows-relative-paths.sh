#!/usr/bin/env bash
# Runs a compile or link command of the Windows build with absolute paths of the build machine
# in its arguments made relative to the build folder, where ninja runs it: the build folder's
# own, and each FOLDER's as its LINK in the build folder (the sysroot, the tools' headers). What
# clang records of its command line in the PDB is then the same in every build folder and cache
# (cmake/windows-reproducible.cmake).
#   windows-relative-paths.sh BUILD_DIR [FOLDER LINK]... -- COMMAND...
build=$1
shift
folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  folders+=("$1" "$2")
  shift 2
done
shift
# A command outside the build folder (none of the project's) runs as it is.
if [ "$PWD" != "$build" ]; then exec "$@"; fi
arguments=()
for argument in "$@"; do
  for ((i = 0; i < ${#folders[@]}; i += 2)); do
    # The folder itself (an -isystem argument, say) or a path in it, anywhere in the argument.
    [ "$argument" = "${folders[i]}" ] && argument=${folders[i + 1]}
    argument=${argument//"${folders[i]}/"/"${folders[i + 1]}/"}
  done
  [ "$argument" = "$build" ] && argument=.
  arguments+=("${argument//"$build/"/}")
done
exec "${arguments[@]}"
