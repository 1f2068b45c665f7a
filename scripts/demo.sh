#!/usr/bin/env bash
# The first command of the README: installs what building and running the demo needs (a
# compiler, CMake and the library's build dependencies; no test servers, no service stopped),
# configures and builds the library and the tools into ./build-demo, and runs `vqx demo`, which
# starts the local emulator on loopback and walks one user's day through the library's exports.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --demo

cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQX_BUILD_TESTS=OFF -DVQX_BUILD_BENCH=OFF
cmake --build build-demo -j "$(nproc)"

exec ./build-demo/tools/vqx demo "$@"
