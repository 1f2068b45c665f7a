#!/usr/bin/env bash
# The zip that scripts/build-windows.sh writes, as a Windows developer receives it: unpacked
# into a fresh folder it holds the license and the third-party notices, the DLL with its PDB, both import libraries and the .def, the
# header, the CMake package and the README, and the MSVC-style caller builds from it and passes
# (tests/windows/msvc_caller_test.sh).
#   package_zip_test.sh ZIP WORK_DIR
set -euo pipefail
zip_file=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$zip_file" ] || { echo "no $zip_file: run scripts/build-windows.sh"; exit 1; }
rm -rf "$work"
mkdir -p "$work/unpacked"
unzip -q "$zip_file" -d "$work/unpacked"
status=0
for file in README-Windows.txt LICENSE THIRD-PARTY-NOTICES.txt bin/VantQixRestClient.dll bin/VantQixRestClient.pdb \
  bin/vqx.exe bin/vqx-emulator.exe \
  lib/VantQixRestClient.lib lib/VantQixRestClient.def lib/libVantQixRestClient.dll.a \
  include/VantQixRestClient.h lib/cmake/VantQixRestClient/VantQixRestClientConfig.cmake; do
  [ -s "$work/unpacked/$file" ] || { echo "the zip lacks $file"; status=1; }
done
[ $status -eq 0 ] || exit 1
echo "the zip holds: $(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')"
"$here/msvc_caller_test.sh" "$work/unpacked" "$work/caller"
