#!/usr/bin/env bash
# The first command of the README: installs the Debian packages, configures and builds
# everything into ./build, and runs `vqx demo`, which starts the local emulator on loopback and
# walks one user's day through the library's exports.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

exec ./build/tools/vqx demo "$@"
