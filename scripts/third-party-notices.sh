#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES.txt for the binaries one build makes: for each component built into
# them its name, the version that went in and its license text, taken from the copyright file
# of its Debian package on this machine (the Windows dependencies are built from those
# packages' sources), then the full texts of the licenses those files refer to.
#   third-party-notices.sh linux OUT
#   third-party-notices.sh windows OUT SYSROOT_VERSIONS   (the sysroot's VERSIONS file)
set -euo pipefail
platform=$1
out=$2
versions=${3:-}

upstream() { sed 's/^[0-9]*://; s/-[^-]*$//; s/+ds$//'; }
installed() { dpkg-query -W -f '${Version}' "$1" | upstream; }
# The version of a Debian source package the sysroot was built from (its VERSIONS file).
built() {
  local line
  line=$(grep -m1 "^$1 " "$versions") || { echo "$versions names no $1" >&2; exit 1; }
  echo "$line" | cut -d' ' -f2 | upstream
}

# name | Debian package whose copyright file holds the license | version | what carries it
components=()
if [ "$platform" = windows ]; then
  [ -f "$versions" ] || { echo "no sysroot VERSIONS file: $versions" >&2; exit 1; }
  components+=(
    "OpenSSL|libssl3|$(built openssl)|VantQixRestClient.dll, vqx.exe, vqx-emulator.exe"
    "libcurl|libcurl4|$(built curl)|VantQixRestClient.dll"
    "nghttp2|libnghttp2-14|$(built nghttp2)|VantQixRestClient.dll"
    "JsonCpp|libjsoncpp25|$(built libjsoncpp)|VantQixRestClient.dll, vqx.exe, vqx-emulator.exe"
    "mingw-w64 runtime and winpthreads|mingw-w64-common|$(installed mingw-w64-common)|VantQixRestClient.dll, vqx.exe, vqx-emulator.exe"
    "libgcc and libstdc++ (GCC, with the GCC Runtime Library Exception)|gcc-mingw-w64-base|$(installed gcc-mingw-w64-base)|VantQixRestClient.dll, vqx.exe, vqx-emulator.exe"
    "CLI11|libcli11-dev|$(installed libcli11-dev)|vqx.exe, vqx-emulator.exe"
    "cpp-httplib|libcpp-httplib-dev|$(installed libcpp-httplib-dev)|vqx.exe, vqx-emulator.exe")
elif [ "$platform" = linux ]; then
  # libcurl, OpenSSL, nghttp2 and cpp-httplib are the system's shared libraries there.
  components+=(
    "JsonCpp|libjsoncpp25|$(installed libjsoncpp-dev)|libVantQixRestClient.so, vqx, vqx-emulator"
    "CLI11|libcli11-dev|$(installed libcli11-dev)|vqx, vqx-emulator")
else
  echo "usage: $0 linux OUT | windows OUT SYSROOT_VERSIONS" >&2
  exit 2
fi

rule=$(printf '=%.0s' $(seq 1 78))
{
  echo "Third-party software in the binaries of VantQixRestClient"
  echo
  echo "VantQixRestClient itself is under the Apache License 2.0 (LICENSE). The binaries of this"
  echo "package contain the components below, each under its own license. Each section holds"
  echo "the copyright file of the component's Debian package; the license texts it refers to by"
  echo "path follow at the end."
  echo
  for entry in "${components[@]}"; do
    IFS='|' read -r name package version carriers <<<"$entry"
    printf '  %s %s (in %s)\n' "$name" "$version" "$carriers"
  done
  for entry in "${components[@]}"; do
    IFS='|' read -r name package version carriers <<<"$entry"
    file=/usr/share/doc/$package/copyright
    [ -s "$file" ] || { echo "no $file: install $package" >&2; exit 1; }
    printf '\n%s\n%s %s\nIn: %s\nFrom: %s\n%s\n\n' "$rule" "$name" "$version" "$carriers" "$file" "$rule"
    cat "$file"
  done
  for license in Apache-2.0 GPL-3; do
    printf '\n%s\n%s (/usr/share/common-licenses/%s)\n%s\n\n' "$rule" "$license" "$license" "$rule"
    cat "/usr/share/common-licenses/$license"
  done
} >"$out.tmp"
mv -f "$out.tmp" "$out"
