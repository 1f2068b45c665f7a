#!/usr/bin/env bash
# Builds Windows callers against the installed package (header, import library, pkg-config file
# and CMake package) with mingw-w64 and runs them under Wine against the test service, which
# runs on the Linux side: a C99 caller doing the status check, and a C++ caller that uses
# getUserCapabilities and releases the vector the library filled.
# Also checks the license and the notices at the package's root, and what find_package gives a
# mingw-w64 consumer in every configuration.
#   run_windows_package_test.sh PREFIX WORK_DIR SYSROOT_VERSIONS
# Uses the Wine prefix in WINEPREFIX (scripts/test-windows.sh prepares one).
set -euo pipefail
prefix=$1
work=$2
versions=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=test_service.sh
. "$here/test_service.sh"
root=$(cd "$here/../.." && pwd)
wine=${VQX_WINE:-/usr/lib/wine/wine64}
: "${WINEPREFIX:?the Wine prefix to use}"
export WINEDEBUG=${WINEDEBUG:--all}

rm -rf "$work"
mkdir -p "$work"
trap stop_test_service EXIT

"$here/check_notices.sh" windows "$prefix" "$versions"
"$here/check_configs.sh" "$prefix" "$work/configs" lib/libVantQixRestClient.dll.a \
  bin/VantQixRestClient.dll -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_FIND_ROOT_PATH="$prefix"

# shellcheck disable=SC2046
"${VQX_WINDOWS_ARCH:-x86_64}-w64-mingw32-gcc-posix" -std=c99 -Wall -Wextra -pedantic -Werror "$here/consumer.c" \
  -o "$work/consumer_c.exe" $(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags \
  --libs VantQixRestClient)
cmake -S "$here" -B "$work/cpp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null

start_test_service "$work/service"
port=$(test_service_port http)
control=$(test_service_port control)

b64() { printf '%s' "$1" | base64 -w0; }
answer='{"generalCapabilities":["canEncrypt"],"documentCapabilities":[{"documentUUID":"doc-a","capabilities":["canDecrypt","canEditAccess"]},{"documentUUID":"doc-b","capabilities":["canDecrypt"]}]}'
curl -sS --fail --noproxy '*' -o /dev/null "http://127.0.0.1:$control/script" \
  -H 'Content-Type: application/json' --data-binary @- <<JSON
{"path_b64":"$(b64 /r3_zul/v1/zul/core/getUserCapabilities)","method":"POST",
 "answers":[{"status":200,"headers_b64":[["$(b64 Content-Type)","$(b64 application/json)"]],
             "body_b64":"$(b64 "$answer")"}]}
JSON

# The installed DLL, found through WINEPATH as a caller's installer would put it on the PATH.
export WINEPATH="$(winepath -w "$prefix/bin" 2>/dev/null || echo "Z:${prefix//\//\\}\\bin")"
"$wine" "$work/consumer_c.exe" "http://localhost:$port" </dev/null
"$wine" "$work/cpp/consumer_cpp.exe" "http://localhost:$port" </dev/null
"$wine" "$work/cpp/capabilities_consumer.exe" "http://localhost:$port" </dev/null
