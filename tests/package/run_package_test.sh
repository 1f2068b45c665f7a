#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a C consumer with pkg-config and a
# C++ consumer with find_package against it, and runs both against the test service.
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
service_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$here/consumer.c" -o "$work/consumer_c" \
  $(pkg-config --cflags --libs VantQixRestClient) -Wl,-rpath,"$work/prefix/lib"

cmake -S "$here" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_RPATH="$work/prefix/lib" >/dev/null
cmake --build "$work/cpp" >/dev/null

# The test service stops when its standard input closes (fd 3 here).
mkdir -p "$work/service"
mkfifo "$work/service-stdin"
python3 "$here/../servers/test_service.py" --run-dir "$work/service" <"$work/service-stdin" &
service_pid=$!
exec 3>"$work/service-stdin"
for _ in $(seq 1 100); do
  [ -s "$work/service/ports.json" ] && break
  sleep 0.1
done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"])' \
  "$work/service/ports.json")

"$work/consumer_c" "http://localhost:$port"
"$work/cpp/consumer_cpp" "http://localhost:$port"
