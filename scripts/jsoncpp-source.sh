#!/usr/bin/env bash
# JsonCpp's source as every build of the library uses it: Debian's libjsoncpp source package
# (the version of the installed libjsoncpp-dev, Debian's patches applied) with
# scripts/jsoncpp-secure-memory.patch on top, so that every string JsonCpp releases is wiped.
# Prints the unpacked source folder as its last line.
#
#   jsoncpp-source.sh                  the shared copy, made once and kept while its inputs (the
#                                      version, the patch, these scripts) are unchanged, under
#                                      VQX_JSONCPP_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/
#                                      vantqix-jsoncpp, /var/cache/vantqix-jsoncpp without a home)
#   jsoncpp-source.sh DIR VERSIONS     unpacked into DIR; the version taken is added to VERSIONS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "jsoncpp-source: $*" >&2; }
# shellcheck source=debian-source.sh
. "$here/debian-source.sh"

version=$(dpkg-query -W -f '${Version}' libjsoncpp-dev)
patch_file=$here/jsoncpp-secure-memory.patch

unpack_patched() {
  local dir=$1 versions=$2 src
  ensure_deb_src libjsoncpp "$version"
  fetch_source libjsoncpp "$version" "$dir" "$versions" >&2
  src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name 'libjsoncpp-*' -print -quit)
  patch -d "$src" -p1 --forward --quiet <"$patch_file" >&2
  # A source the patch no longer fits would build without the wiping: refuse it.
  grep -q '^#define JSONCPP_USING_SECURE_MEMORY 1$' "$src/include/json/version.h"
  ! grep -q 'memset_s\|memset(value, 0' "$src/include/json/allocator.h" \
    "$src/src/lib_json/json_value.cpp"
  echo "$src"
}

if [ $# -eq 2 ]; then
  unpack_patched "$1" "$2"
  exit 0
fi

cache_home=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${VQX_JSONCPP_CACHE:-${cache_home:-/var/cache}/vantqix-jsoncpp}
key=$( {
  echo "libjsoncpp $version"
  cat "$0" "$here/debian-source.sh" "$patch_file"
} | sha256sum | cut -c1-16)
ready=$cache/source-$key
if [ -f "$ready/.complete" ]; then
  cat "$ready/.path"
  exit 0
fi
# Made beside the final folder and moved in whole: a run cut short leaves no half-patched copy.
mkdir -p "$cache"
work=$(mktemp -d "$cache/work-XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$(unpack_patched "$work" "$work/VERSIONS" | tail -n 1)
echo "$ready/$(basename "$src")" >"$work/.path"
touch "$work/.complete"
rm -rf "$ready"
mv "$work" "$ready" || { [ -f "$ready/.complete" ] || exit 1; }
trap - EXIT
say "ready: $(cat "$ready/.path")"
cat "$ready/.path"
