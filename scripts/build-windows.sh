#!/usr/bin/env bash
# Builds the Windows DLL: the dependencies' sysroot from Debian's source packages with mingw-w64's
# gcc (scripts/windows-sysroot.sh, reused while its inputs are unchanged), then the library, the
# test suites, the callers' checks and the tools vqx.exe and vqx-emulator.exe (header-only
# sources from scripts/windows-tools-headers.sh) with clang and lld against it
# (cmake/mingw-w64-clang.cmake: a PDB for Windows debuggers) with the project's warnings as
# errors, and installs the DLL and its PDB, the tools, both import libraries and the .def, the
# header and the CMake and pkg-config packages with `cmake --install` into build-windows/prefix. scripts/test-windows.sh runs the tests under
# Wine.
#
#   VQX_JOBS           parallel build jobs (default: the number of CPUs, at most 8)
#   VQX_WINDOWS_ARCH   x86_64 (default): the win64 DLL in build-windows; i686: the win32 DLL
#                      in build-windows-win32, from a sysroot of its own
#   VQX_WINDOWS_BUILD  the build folder, relative to the source tree (default by architecture)
#   VQX_WINDOWS_TARGET builds only this target, and installs nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VQX_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
export VQX_JOBS=$jobs
case ${VQX_WINDOWS_ARCH:=x86_64} in
  x86_64) build=build-windows bits=64 ;;
  i686) build=build-windows-win32 bits=32 ;;
  *) echo "build-windows: VQX_WINDOWS_ARCH is x86_64 or i686, not $VQX_WINDOWS_ARCH" >&2; exit 2 ;;
esac
build=${VQX_WINDOWS_BUILD:-$build}
export VQX_WINDOWS_ARCH

started=$SECONDS
sysroot=$(scripts/windows-sysroot.sh | tail -n 1)
echo "build-windows: sysroot $sysroot ($((SECONDS - started)) s)"
tools_headers=$(scripts/windows-tools-headers.sh | tail -n 1)

# CMake keeps the packages and the compilers it found in its cache: a build folder made with
# another sysroot would go on using that one (which is gone once a new one is made), and one
# made with another toolchain file with its compilers (gcc's: no PDB), or with an older
# version of it with the flags that version set.
toolchain=$root/cmake/mingw-w64-clang.cmake
marker="$sysroot $toolchain $(sha256sum <"$toolchain" | cut -c1-16)"
if [ -f "$build/CMakeCache.txt" ] &&
   [ "$(cat "$build/.sysroot" 2>/dev/null)" != "$marker" ]; then
  rm -rf "$build"
fi
mkdir -p "$build"
echo "$marker" >"$build/.sysroot"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DVQX_WINDOWS_SYSROOT="$sysroot" -DVQX_WINDOWS_ARCH="$VQX_WINDOWS_ARCH" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$root/$build/prefix" -DVQX_TOOLS_HEADERS="$tools_headers" -DVQX_BUILD_TOOLS=ON -DVQX_BUILD_BENCH=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh"
if [ -n "${VQX_WINDOWS_TARGET:-}" ]; then
  cmake --build "$build" -j "$jobs" --target "$VQX_WINDOWS_TARGET"
  exit 0
fi
cmake --build "$build" -j "$jobs"
rm -rf "$build/prefix"
cmake --install "$build" --strip
# Signed when VQX_SIGN_CERT and VQX_SIGN_KEY name a certificate and its key (README).
scripts/sign-windows.sh "$build/prefix/bin/VantQixRestClient.dll" "$build/prefix/bin/vqx.exe" \
  "$build/prefix/bin/vqx-emulator.exe"
# The same tree as one zip for Windows developers.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip_file=$root/$build/VantQixRestClient-$version-win$bits.zip
rm -f "$zip_file"
(cd "$build/prefix" && zip -q -r -X "$zip_file" .)
echo "build-windows: installed into $build/prefix, packed into $build/$(basename "$zip_file")" \
  "($((SECONDS - started)) s in all)"
