#!/usr/bin/env bash
# The shared library exports exactly the functions the public header declares: no internal
# symbol leaks, no export is missing.
set -euo pipefail
library=$1
header=$2
declared=$(grep -oE 'VQX_CALL [A-Za-z_][A-Za-z0-9_]*\(' "$header" | sed 's/VQX_CALL //; s/($//' | sort)
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' |
  sed 's/@.*//' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "declared in the header but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
  echo "exported but not declared in the header:"; comm -13 <(echo "$declared") <(echo "$exported")
  exit 1
fi
echo "exports match the header: $(echo "$declared" | wc -l) functions"
