#!/usr/bin/env bash
# Builds tests/windows/msvc_caller.c the way an MSVC project would, against an installed package
# (or one unpacked from the zip), and runs it under Wine against the test service and the proxy
# lab (scripts/wine-run.sh). No MSVC is needed: clang for x86_64-pc-windows-msvc (or
# i686-pc-windows-msvc with VQX_WINDOWS_ARCH=i686) compiles against Wine's Windows and UCRT
# headers, lld-link (MSVC's linker's counterpart) links with VantQixRestClient.lib and Wine's
# UCRT import library of that architecture. On x86 the caller's objects name each function
# "_name", which only the .lib maps to the DLL's plain export. The record layout test is built
# the same way and run too: the layouts a caller of MSVC compiles from the header. Also
# configures a clang-cl CMake consumer of the package (tests/package/msvc) and checks that
# find_package gave it that .lib.
#   msvc_caller_test.sh PREFIX WORK_DIR
# Needs WINEPREFIX and VQX_PEER_HOST (scripts/test-windows.sh sets both).
set -euo pipefail
prefix=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
objdump=${VQX_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
wine_include=/usr/include/wine/wine
case ${VQX_WINDOWS_ARCH:-x86_64} in
  x86_64) msvc_target=x86_64-pc-windows-msvc machine=x64
    wine_lib=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows ;;
  # lld-link asks for SafeSEH tables on x86 by default; the UCRT import libraries of Wine
  # carry none (and neither does the DLL: docs/windows.md).
  i686) msvc_target=i686-pc-windows-msvc machine=x86
    wine_lib=/usr/lib/i386-linux-gnu/wine/i386-windows ;;
esac
rm -rf "$work"
mkdir -p "$work"

msvc_program() {  # name source [extra lld-link inputs...]
  local name=$1 source=$2
  shift 2
  clang --target="$msvc_target" -nostdlibinc -isystem "$wine_include/msvcrt" \
    -isystem "$wine_include/windows" -std=c99 -Wall -Wextra -Werror -I"$prefix/include" \
    -c "$source" -o "$work/$name.obj"
  lld-link -nologo -machine:"$machine" -safeseh:no -entry:mainCRTStartup -subsystem:console \
    -nodefaultlib "$work/$name.obj" "$@" "$wine_lib/libucrtbase.a" "$wine_lib/libkernel32.a" \
    -out:"$work/$name.exe"
}
msvc_program msvc_caller "$here/msvc_caller.c" "$prefix/lib/VantQixRestClient.lib"
msvc_program record_layout "$root/tests/layout/record_layout_test.c"
if [ "$machine" = x86 ]; then
  # What the .lib resolves: the caller's undecorated-C references, "_name".
  undefined=$(llvm-nm -u "$work/msvc_caller.obj" | awk '{print $2}' |
    grep -E '^__imp__(initZULRestClient|freeRestCallData)$' | tr '\n' ' ')
  echo "msvc_caller.obj asks for: $undefined"
  case " $undefined " in *" __imp__initZULRestClient "*) ;;
  *) echo "the x86 caller does not reference __imp__initZULRestClient"; exit 1 ;;
  esac
fi

mkdir "$work/msvc-libs"
for name in ucrtbase kernel32 user32 gdi32 winspool shell32 ole32 oleaut32 uuid comdlg32 \
  advapi32 ntdll; do
  ln -s "$wine_lib/lib$name.a" "$work/msvc-libs/$name.lib"
done
VQX_MSVC_LIBS=$work/msvc-libs cmake -S "$root/tests/package/msvc" -B "$work/clang-cl" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/tests/package/msvc/clang-cl.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" \
  >"$work/clang-cl.log" 2>&1 ||
  { cat "$work/clang-cl.log"; exit 1; }
grep 'import library' "$work/clang-cl.log"
grep -q "import library: $prefix/lib/VantQixRestClient.lib$" "$work/clang-cl.log" ||
  { echo "find_package did not hand the clang-cl consumer VantQixRestClient.lib"; exit 1; }
cmake --build "$work/clang-cl" >"$work/clang-cl-build.log" 2>&1 ||
  { cat "$work/clang-cl-build.log"; exit 1; }
# The same package in every configuration a Visual Studio or clang-cl user picks.
VQX_MSVC_LIBS=$work/msvc-libs "$root/tests/package/check_configs.sh" "$prefix" "$work/configs" \
  lib/VantQixRestClient.lib bin/VantQixRestClient.dll \
  -DCMAKE_TOOLCHAIN_FILE="$root/tests/package/msvc/clang-cl.cmake" -DCMAKE_FIND_ROOT_PATH="$prefix"

# Both import the Universal CRT, as programs built with MSVC do, and the DLL by its name.
for exe in "$work/msvc_caller.exe" "$work/clang-cl/msvc_caller.exe"; do
  imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' |
    tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
  echo "$(basename "$(dirname "$exe")")/$(basename "$exe") imports: $imports"
  case " $imports " in
  *" msvcrt.dll "*) echo "it imports msvcrt.dll: not an MSVC-style caller"; exit 1 ;;
  esac
  for wanted in ucrtbase.dll vantqixrestclient.dll; do
    case " $imports " in
    *" $wanted "*) ;;
    *) echo "it does not import $wanted"; exit 1 ;;
    esac
  done
done

echo "record layout as a caller of MSVC ($msvc_target) compiles it:"
"$root/scripts/wine-run.sh" "$work/record_layout.exe"

# The package's DLL, found through WINEPATH as an installer's PATH entry would find it.
export WINEPATH="Z:${prefix//\//\\}\\bin"
VQX_WINE_PEERS=lab "$root/scripts/wine-run.sh" "$work/msvc_caller.exe"
