#!/usr/bin/env bash
# Checks the Windows DLL as a caller and an installer see it, from its PE tables:
#   exports DLL HEADER  the export table names exactly the header's functions, undecorated
#                       (no leading underscore, no @N suffix, nothing of libcurl, OpenSSL,
#                       JsonCpp or the C++ runtime)
#   imports DLL         it imports only Windows' own DLLs: the C++ runtime, libcurl, OpenSSL
#                       and JsonCpp are linked in, so the DLL ships as one file
#   pdb DLL             its debug directory names VantQixRestClient.pdb without a folder (no
#                       path of the build machine), and that PDB lies beside it
#   paths FILE... -- FOLDER...
#                       none of the folders (the sysroot, the cache, the build tree) appears
#                       among the files' strings
#   hardening FILE...   each DLL or program is marked for ASLR (DYNAMIC_BASE, with the
#                       relocations it needs; 64-bit: HIGH_ENTROPY_VA too) and DEP (NX_COMPAT)
set -euo pipefail
objdump=${VQX_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
mode=$1
dll=$2
if [ "$mode" = hardening ]; then
  shift
  status=0
  for file in "$@"; do
    headers=$("$objdump" -p -h "$file")
    wanted="DYNAMIC_BASE NX_COMPAT"
    case $headers in *"file format pei-x86-64"*) wanted="$wanted HIGH_ENTROPY_VA" ;; esac
    # The flags are listed one a line under DllCharacteristics.
    flags=$(echo "$headers" | sed -n '/^DllCharacteristics/,/^[^[:space:]]/p' |
      sed -n 's/^[[:space:]]\{1,\}\([A-Z_]\{1,\}\)$/\1/p' | tr '\n' ' ')
    for flag in $wanted; do
      case " $flags " in
      *" $flag "*) ;;
      *) echo "$(basename "$file"): no $flag (it has: ${flags:-none})"; status=1 ;;
      esac
    done
    # ASLR moves only an image that can be relocated.
    if ! echo "$headers" | grep -q '^ *[0-9]* \.reloc '; then
      echo "$(basename "$file"): no .reloc section, so no ASLR"; status=1
    fi
    echo "$(basename "$file"): $flags"
  done
  exit $status
fi
table=$("$objdump" -p "$dll")

case $mode in
exports)
  header=$3
  declared=$(grep -oE 'VQX_CALL [A-Za-z_][A-Za-z0-9_]*\(' "$header" | sed 's/VQX_CALL //; s/($//' |
    sort)
  # The name pointer table: lines "[   0] name" after its heading, up to the next empty line.
  exported=$(echo "$table" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
  if [ -z "$exported" ]; then echo "no export table in $dll"; exit 1; fi
  if [ "$declared" != "$exported" ]; then
    echo "declared in the header but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
    echo "exported but not declared in the header:"; comm -13 <(echo "$declared") <(echo "$exported")
    exit 1
  fi
  echo "exports match the header: $(echo "$declared" | wc -l) functions, undecorated"
  ;;
imports)
  # DLLs that every Windows desktop has in System32.
  system="advapi32 bcrypt crypt32 gdi32 kernel32 msvcrt ole32 secur32 shell32 user32 winhttp ws2_32"
  imported=$(echo "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' | sort -fu)
  if [ -z "$imported" ]; then echo "no import table in $dll"; exit 1; fi
  status=0
  for name in $imported; do
    base=$(echo "$name" | tr '[:upper:]' '[:lower:]' | sed 's/\.dll$//')
    case " $system " in
    *" $base "*) ;;
    *) echo "imports $name, which is not a Windows system DLL"; status=1 ;;
    esac
  done
  echo "imports:" $imported
  exit $status
  ;;
pdb)
  named=$(llvm-readobj --coff-debug-directory "$dll" | sed -n 's/^ *PDBFileName: //p')
  echo "debug directory names: ${named:-nothing}"
  [ "$named" = "VantQixRestClient.pdb" ] || exit 1
  [ -s "$(dirname "$dll")/$named" ] || { echo "no $named beside $dll"; exit 1; }
  ;;
paths)
  # paths FILE... -- FOLDER...: no FOLDER appears among the FILEs' strings (ASCII or UTF-16).
  shift
  files=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
  [ $# -gt 1 ] || { echo "paths: no folders after --"; exit 2; }
  shift
  status=0
  for file in "${files[@]}"; do
    [ -s "$file" ] || { echo "no $file"; status=1; continue; }
    text=$( (strings -a -n 6 "$file"; strings -a -n 6 -e l "$file") )
    for folder in "$@"; do
      if found=$(grep -F -m 3 -- "$folder" <<<"$text"); then
        echo "$(basename "$file") names $folder:"; echo "$found"; status=1
      fi
    done
    echo "$(basename "$file"): $(wc -l <<<"$text") strings checked"
  done
  exit $status
  ;;
*)
  echo "usage: $0 exports DLL HEADER | imports DLL | pdb DLL | paths FILE... -- FOLDER... | hardening FILE..." >&2
  exit 2
  ;;
esac
