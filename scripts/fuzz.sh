#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz and runs each one for a bounded time over its seed corpus (fuzz/corpus/<target>).
# New inputs go to build-fuzz/corpus/<target>, crash inputs to build-fuzz/artifacts/; the seed
# corpora in the repository are only read. Any crash, leak or failed check fails the run.
#
#   scripts/fuzz.sh                  every target, FUZZ_SECONDS (default 20) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh base64_fuzz user_id_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQX_BUILD_FUZZ=ON \
  -DVQX_SANITIZE=address,undefined -DVQX_BUILD_TESTS=OFF -DVQX_BUILD_TOOLS=OFF \
  -DVQX_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
summary=()
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/$target"
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/artifacts/$target.log"
  echo "== $target (${seconds} s)"
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$work" $( [ -d "$seeds" ] && echo "$seeds" ) >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    tail -n 40 "$log"
    summary+=("$(printf '%-28s %12s runs  FAILED (exit %s, see %s)' \
      "$target" "${runs:-?}" "$status" "$log")")
  else
    summary+=("$(printf '%-28s %12s runs  %6s inputs in the build corpus  ok' \
      "$target" "${runs:-?}" "$corpus")")
  fi
done

echo "== fuzz summary (${seconds} s per target)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
