#!/usr/bin/env bash
# Compiles every translation unit of the library for Windows with the mingw-w64 cross compiler
# (syntax and types only: Windows builds of libcurl, OpenSSL and JsonCpp are not available here,
# so nothing is linked). The Linux libcurl and OpenSSL headers and the patched JsonCpp source's
# serve: they select their types from the compiler's own macros.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${VQX_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
# Only the two libraries' folders, not the whole Linux include tree.
curl_dir=$(dirname "$(find /usr/include -path '*/curl/curl.h' -print -quit)")
ln -s "$curl_dir" "$headers/curl"
# JsonCpp's headers as every build uses them (the secure-memory option set).
jsoncpp_src=$(scripts/jsoncpp-source.sh | tail -n 1)
ln -s "$jsoncpp_src/include/json" "$headers/json"
# OpenSSL's headers are split between the common folder and the architecture's
# (configuration.h): one folder holds both here.
mkdir "$headers/openssl"
ssl_arch_dir="/usr/include/$(cc -print-multiarch)/openssl"
ln -s /usr/include/openssl/*.h "$ssl_arch_dir"/*.h "$headers/openssl/"

status=0
for source in $(find src -name '*.cpp' ! -name '*_posix.cpp' | sort); do
  if ! "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -DVQX_BUILDING_LIBRARY \
       -Iinclude -Isrc -isystem "$headers" "$source"; then
    echo "check-windows: $source does not compile for Windows" >&2
    status=1
  fi
done
# The public header as a Windows C caller sees it.
echo '#include <VantQixRestClient.h>' | x86_64-w64-mingw32-gcc-posix -std=c99 -pedantic \
  -Wall -Wextra -Werror -fsyntax-only -Iinclude -x c - || status=1
[ $status -eq 0 ] && echo "check-windows: every translation unit compiles for Windows"
exit $status
