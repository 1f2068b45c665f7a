#!/usr/bin/env bash
# The header-only sources the Windows build of the tools compiles: cpp-httplib's single-file
# header from Debian's source package (Debian's patch series applied; the installed
# /usr/include/httplib.h is the split form whose code lives in a Linux .so) and CLI11, which is
# header-only and architecture-independent as installed. Kept apart from the sysroot so that the
# library's dependencies are not rebuilt for a header; reused while the two versions are
# unchanged. Needs the deb-src entry scripts/windows-sysroot.sh adds. Prints the include folder
# as its last line.
#
#   VQX_WINDOWS_CACHE  where it is kept (as scripts/windows-sysroot.sh)
set -euo pipefail
cache_home=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${VQX_WINDOWS_CACHE:-${cache_home:-/var/cache}/vantqix-windows}
say() { echo "windows-tools-headers: $*" >&2; }

httplib_version=$(dpkg-query -W -f '${Version}' libcpp-httplib-dev)
cli11_version=$(dpkg-query -W -f '${Version}' libcli11-dev)
key=$(printf '%s\n' "cpp-httplib $httplib_version" "cli11 $cli11_version" | cat - "$0" |
      sha256sum | cut -c1-16)
headers=$cache/tools-headers-$key
if [ -f "$headers/.complete" ]; then
  say "reusing $headers"
  echo "$headers/include"
  exit 0
fi

work=$cache/tools-headers-work-$key
rm -rf "$headers" "$work"
mkdir -p "$headers/include" "$work"
(cd "$work" && apt-get source -q --only-source "cpp-httplib=$httplib_version") >"$work/fetch.log" 2>&1 || {
  say "apt-get source cpp-httplib=$httplib_version failed:"
  tail -n 20 "$work/fetch.log" >&2
  exit 1
}
source=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'cpp-httplib-*' -print -quit)
cp "$source/httplib.h" "$headers/include/httplib.h"
cp -R /usr/include/CLI "$headers/include/CLI"
printf '%s\n' "cpp-httplib $httplib_version" "cli11 $cli11_version" >"$headers/VERSIONS"
rm -rf "$work"
touch "$headers/.complete"
say "made $headers"
echo "$headers/include"
