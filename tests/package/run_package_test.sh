#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a C consumer with pkg-config and a
# C++ consumer with find_package against it, and runs both against the test service.
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=test_service.sh
. "$here/test_service.sh"
work=$(mktemp -d)
cleanup() {
  stop_test_service
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

# The tools are a component of their own: the library's component alone has none of them, and
# the installed vqx finds the installed library by itself.
cmake --install "$build_dir" --prefix "$work/library-only" --component library >/dev/null
if [ -e "$work/library-only/bin" ] || [ ! -e "$work/library-only/include/VantQixRestClient.h" ]; then
  echo "component library: $(cd "$work/library-only" && find . -type f)" >&2
  exit 1
fi
if [ -x "$work/prefix/bin/vqx" ] || [ -x "$work/prefix/bin/vqx-emulator" ]; then
  [ -x "$work/prefix/bin/vqx" ] && [ -x "$work/prefix/bin/vqx-emulator" ] || {
    echo "only one of the tools was installed" >&2
    exit 1
  }
  grep -q '^vqx ' <<<"$(env -u LD_LIBRARY_PATH "$work/prefix/bin/vqx" --version)" || {
    echo "the installed vqx does not start" >&2
    exit 1
  }
  # Read whole first: grep -q stops at the first match, and ldd, cut off, fails the pipe.
  libraries=$(ldd "$work/prefix/bin/vqx")
  grep -q "libVantQixRestClient.so.1 => $work/prefix/" <<<"$libraries" || {
    echo "the installed vqx does not use the installed library: $libraries" >&2
    exit 1
  }
elif grep -q '^VQX_BUILD_TOOLS:BOOL=ON' "$build_dir/CMakeCache.txt" &&
  grep -q '^VQX_INSTALL_TOOLS:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  echo "the tools were built but not installed" >&2
  exit 1
fi

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$here/consumer.c" -o "$work/consumer_c" \
  $(pkg-config --cflags --libs VantQixRestClient) -Wl,-rpath,"$work/prefix/lib"

# The README's C sample and its pkg-config build line, taken from the README as they stand; the
# warnings a careful caller turns on are added to the compiler. It must run without
# LD_LIBRARY_PATH: the build line is what makes the loader find the library.
readme="$here/../../README.md"
awk '/^```c$/ { on = 1; next } /^```$/ { if (on) exit } on' "$readme" >"$work/app.c"
build_line=$(awk '/^```sh$/ { on = 1; block = ""; next }
  /^```$/ { if (on && block ~ /pkg-config --cflags/) { printf "%s", block; exit } on = 0; next }
  on { block = block $0 "\n" }' "$readme")
case "$build_line" in
  "cc app.c "*) ;;
  *) echo "README: no pkg-config build line starting with 'cc app.c'" >&2; exit 1 ;;
esac
grep -q 'RestErrorInfo' "$work/app.c" || { echo "README: no C sample" >&2; exit 1; }
(cd "$work" && eval "cc -std=c99 -Wall -Wextra -pedantic -Werror ${build_line#cc }")
# The C++ sample, built the same way by the C++ compiler.
awk '/^```cpp$/ { on = 1; next } /^```$/ { if (on) exit } on' "$readme" >"$work/app_cpp.cpp"
grep -q 'RestErrorInfo' "$work/app_cpp.cpp" || { echo "README: no C++ sample" >&2; exit 1; }
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -pedantic -Werror "$work/app_cpp.cpp" -o "$work/app_cpp" \
  $(pkg-config --cflags --libs VantQixRestClient) -Wl,-rpath,"$work/prefix/lib"

# The version a caller compiles against is the one the package and the library's file carry.
printf '#include <VantQixRestClient.h>\n#include <stdio.h>\nint main(void) { puts(VQX_VERSION_STRING); return VQX_VERSION_NUMBER > 0 ? 0 : 1; }\n' >"$work/version.c"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/version.c" -o "$work/version" \
  $(pkg-config --cflags VantQixRestClient)
header_version=$("$work/version")
package_version=$(pkg-config --modversion VantQixRestClient)
if [ "$header_version" != "$package_version" ] ||
  [ ! -e "$work/prefix/lib/libVantQixRestClient.so.$header_version" ]; then
  echo "version: header $header_version, pkg-config $package_version, library:" \
    "$(ls "$work/prefix/lib")" >&2
  exit 1
fi

# The license and the notices of what the binaries carry, beside the package's documents.
"$here/check_notices.sh" linux "$work/prefix/share/doc/VantQixRestClient"

# find_package in every configuration a consumer may build in.
"$here/check_configs.sh" "$work/prefix" "$work/configs" "" \
  "lib/libVantQixRestClient.so.$header_version"

cmake -S "$here" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_RPATH="$work/prefix/lib" >/dev/null
cmake --build "$work/cpp" >/dev/null

start_test_service "$work/service"
port=$(test_service_port http)

"$work/consumer_c" "http://localhost:$port"
"$work/cpp/consumer_cpp" "http://localhost:$port"

# The test service has no status path scripted: the sample must print the filled record.
sample_rc=0
env -u LD_LIBRARY_PATH "$work/app" "http://localhost:$port" 2>"$work/app.err" || sample_rc=$?
if [ "$sample_rc" -ne 1 ] || ! grep -q '^status -101: 404 ' "$work/app.err"; then
  echo "README sample: exit $sample_rc, printed: $(cat "$work/app.err")" >&2
  exit 1
fi
echo "README sample: $(cat "$work/app.err")"
# Nor is the client version's path: the C++ sample must print the status and the HTTP code too.
sample_rc=0
VQX_CA_FILE=/nonexistent "$work/app_cpp" "http://localhost:$port" 2>"$work/app_cpp.err" || sample_rc=$?
if [ "$sample_rc" -ne 1 ] || ! grep -q '^status -101: 404 ' "$work/app_cpp.err"; then
  echo "README C++ sample: exit $sample_rc, printed: $(cat "$work/app_cpp.err")" >&2
  exit 1
fi
echo "README C++ sample: $(cat "$work/app_cpp.err")"
