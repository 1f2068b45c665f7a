#!/usr/bin/env bash
# Fails when a folder of src/ includes a header of a folder above it, or when one export folder
# includes another. The layers come from src/layers.txt, bottom up: platform, base, tls,
# transport, then the export folders, which use the layers below them and never each other. A
# folder not named there fails too, so that a new one gets its place.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A layer=()
top=0
while read -r level name extra; do
  case "$level" in '' | '#'*) continue ;; esac
  if ! [[ "$level" =~ ^[0-9]+$ ]] || [ -z "$name" ] || [ -n "$extra" ]; then
    echo "src/layers.txt: \"$level $name $extra\" is not \"<layer> <folder>\""
    exit 1
  fi
  layer[$name]=$level
  [ "$level" -gt "$top" ] && top=$level
done < src/layers.txt

failures=0
while IFS= read -r file; do
  folder=${file#src/}
  folder=${folder%%/*}
  if [ -z "${layer[$folder]+set}" ]; then
    echo "$file: folder src/$folder has no layer in src/layers.txt"
    failures=$((failures + 1))
    continue
  fi
  # Quoted includes with a folder part; the public header and system headers have none.
  while IFS=: read -r line target; do
    used=${target%%/*}
    [ "$used" = "$folder" ] && continue
    if [ -z "${layer[$used]+set}" ]; then
      echo "$file:$line: includes \"$target\" from a folder without a layer"
    elif [ "${layer[$used]}" -gt "${layer[$folder]}" ]; then
      echo "$file:$line: src/$folder includes \"$target\" from a layer above it"
    elif [ "${layer[$used]}" -eq "$top" ]; then
      echo "$file:$line: export folder src/$folder includes \"$target\" of another export folder"
    else
      continue
    fi
    failures=$((failures + 1))
  done < <(awk 'match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]*\/[^"]*"/) {
                 text = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", text); sub(/"$/, "", text)
                 print FNR ":" text
               }' "$file")
done < <(find src -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) against the layer order"
  exit 1
fi
echo "check-layers: every include of src/ follows the layer order"
