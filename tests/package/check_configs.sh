#!/usr/bin/env bash
# Configures the consumer in tests/package/configs against an installed package in each
# configuration a Visual Studio, clang-cl, mingw-w64 or Linux user picks (single-configuration
# with CMAKE_BUILD_TYPE, and all four at once with Ninja Multi-Config), and checks what
# find_package gave it in each: the import library (or the shared library) to link, the library
# file that exists, and on Windows TARGET_RUNTIME_DLLS naming the DLL.
#   check_configs.sh PREFIX WORK_DIR LINKER_FILE LIBRARY_FILE [CMAKE_ARGUMENT...]
# LINKER_FILE and LIBRARY_FILE are relative to PREFIX (lib/libVantQixRestClient.dll.a,
# bin/VantQixRestClient.dll); an empty LINKER_FILE means the same as LIBRARY_FILE.
set -euo pipefail
prefix=$(cd "$1" && pwd)
work=$2
linker_file=$prefix/${3:-$4}
library_file=$prefix/$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
configs=(Debug Release RelWithDebInfo MinSizeRel)
rm -rf "$work"
mkdir -p "$work"

status=0
check() {  # check FOUND_FILE LABEL
  local found=$1 label=$2 got_linker got_file got_dlls
  got_linker=$(sed -n 's/^linker_file=//p' "$found")
  got_file=$(sed -n 's/^file=//p' "$found")
  got_dlls=$(sed -n 's/^runtime_dlls=//p' "$found")
  if [ "$got_linker" != "$linker_file" ] || [ ! -s "$got_linker" ] ||
     [ "$got_file" != "$library_file" ] || [ ! -s "$got_file" ]; then
    echo "$label: links '$got_linker', library '$got_file'" \
      "(wanted $linker_file and $library_file)"
    status=1
  elif [[ $library_file == *.dll ]] && [[ ";$got_dlls;" != *";$library_file;"* ]]; then
    echo "$label: TARGET_RUNTIME_DLLS is '$got_dlls', not the DLL"
    status=1
  else
    echo "$label: $(basename "$got_linker"), $(basename "$got_file")${got_dlls:+, runtime DLLs $got_dlls}"
  fi
}

for config in "${configs[@]}"; do
  if ! cmake -S "$here/configs" -B "$work/$config" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
       -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$work/$config.log" 2>&1; then
    cat "$work/$config.log"; exit 1
  fi
  check "$work/$config/found-$config.txt" "CMAKE_BUILD_TYPE=$config"
done
multi_configs=$(IFS=';'; echo "${configs[*]}")
if ! cmake -S "$here/configs" -B "$work/multi" -G "Ninja Multi-Config" \
     -DCMAKE_CONFIGURATION_TYPES="$multi_configs" -DCMAKE_PREFIX_PATH="$prefix" "$@" \
     >"$work/multi.log" 2>&1; then
  cat "$work/multi.log"; exit 1
fi
for config in "${configs[@]}"; do
  check "$work/multi/found-$config.txt" "Ninja Multi-Config $config"
done
exit $status
