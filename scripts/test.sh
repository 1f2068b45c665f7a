#!/usr/bin/env bash
# Installs what the tests need, builds and runs every suite: once as a normal build, once as the
# Windows DLL (mingw-w64) under Wine (and the 32-bit DLL with a named subset of them under
# 32-bit Wine), once under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the concurrency suites under ThreadSanitizer. Any failure, leak or sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

echo "== Formatting (clang-format, .clang-format)"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== Layers (include order of src/)"
./scripts/check-layers.sh

echo "== Conventions (scripts/check-conventions.py)"
./scripts/check-conventions.py

echo "== Windows cross-compile check"
./scripts/check-windows.sh

jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

echo "== normal build"
build_and_test build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== Windows build (mingw-w64) and its tests under Wine"
./scripts/build-windows.sh
VQX_PEER_HOST=$PWD/build/tests/peers/vqx_peer_host ./scripts/test-windows.sh

echo "== Windows 32-bit build (i686) and its suites under 32-bit Wine (docs/windows.md)"
VQX_WINDOWS_ARCH=i686 ./scripts/build-windows.sh
VQX_WINDOWS_ARCH=i686 VQX_PEER_HOST=$PWD/build/tests/peers/vqx_peer_host ./scripts/test-windows.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -- -DCMAKE_BUILD_TYPE=Debug -DVQX_SANITIZE=address,undefined \
  -DVQX_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

echo "== ThreadSanitizer (concurrency suites)"
TSAN_OPTIONS=halt_on_error=1 \
  build_and_test build-tsan -L concurrency -- -DCMAKE_BUILD_TYPE=Debug -DVQX_SANITIZE=thread \
  -DVQX_BUILD_BENCH=OFF -DVQX_BUILD_TOOLS=OFF -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++
./scripts/fuzz.sh  # every fuzz target for a bounded time (FUZZ_SECONDS, default 20)
