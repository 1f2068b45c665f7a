#!/usr/bin/env bash
# The capability record's release rule for callers on another C runtime (UserCapabilitiesView:
# freeRestCallData on the vector's storage) holds only while the DLL's operator new and delete
# are libstdc++'s own, which take blocks from msvcrt's malloc and give them back to its free.
# Checked from the link: the linker map places them in libstdc++'s members, no object file of
# the library defines one, and the DLL imports malloc and free from msvcrt.dll.
#   check_allocator.sh LINK_MAP DLL LIBRARY_OBJECT_DIR
set -euo pipefail
map=$1
dll=$2
objects=$3
objdump=${VQX_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
libstdcxx=$("${VQX_WINDOWS_ARCH:-x86_64}-w64-mingw32-g++-posix" -print-file-name=libstdc++.a)
members=$(ar t "$libstdcxx")
# size_t as the demangler names it.
case ${VQX_WINDOWS_ARCH:-x86_64} in
  x86_64) size='unsigned long long' ;;
  i686) size='unsigned int' ;;
esac
status=0

# lld's map: an input section line ("... member.o:(.text$_Znwy)") followed by the demangled
# symbols it defines.
for symbol in "operator new($size)" 'operator delete(void*)' \
  "operator delete(void*, $size)" "operator new[]($size)" 'operator delete[](void*)'; do
  section=$(awk -v sym="$symbol" '
    / [^ ]+:\(/ { section = $NF }
    { line = $0; sub(/^[0-9a-f]+ +[0-9a-f]+ +[0-9]+ +/, "", line) }
    line == sym { print section; exit }' "$map")
  member=${section%%:*}
  if [ -z "$section" ]; then
    echo "$symbol: not in the link map"
    status=1
  elif ! grep -qx "$member" <<<"$members"; then
    echo "$symbol: defined by $section, not by a member of $libstdcxx"
    status=1
  else
    echo "$symbol: $section of libstdc++"
  fi
done

# Mangled names of every replaceable global operator new and delete (aligned forms included;
# x86 symbols carry a leading underscore).
replaced=$(find "$objects" -name "*.obj" -exec llvm-nm --defined-only {} + |
  awk '$2 ~ /^[TtWw]$/ && $3 ~ /^_?_Z(nw|na|dl|da)[yjmPS]/ {print $3}' | sort -u)
if [ -n "$replaced" ]; then
  echo "the library's own objects define global allocation functions:" $replaced
  status=1
fi

imports=$("$objdump" -p "$dll" | awk '
  /DLL Name:/ { dll = tolower($3) }
  dll == "msvcrt.dll" && $NF ~ /^(malloc|free)$/ { print $NF }' | sort -u | tr '\n' ' ')
if [ "$imports" != "free malloc " ]; then
  echo "malloc and free are not both imported from msvcrt.dll (found: ${imports:-none})"
  status=1
else
  echo "malloc and free come from msvcrt.dll"
fi
exit $status
