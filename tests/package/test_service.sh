# shellcheck shell=bash
# Sourced by the package checks: the test service (tests/servers/test_service.py) run from a
# shell. Its standard input is a FIFO held open on fd 3 of the sourcing script, so that the
# service stops however that script ends.
#   start_test_service DIR   starts it with the run folder DIR; fails when no ports come in 10 s
#   test_service_port NAME   the port of its listener NAME
#   stop_test_service        for the script's EXIT trap; stops it by its PID
test_service_script=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/servers/test_service.py
test_service_pid=""
test_service_dir=""

start_test_service() {
  test_service_dir=$1
  mkdir -p "$test_service_dir"
  mkfifo "$test_service_dir-stdin"
  python3 "$test_service_script" --run-dir "$test_service_dir" <"$test_service_dir-stdin" &
  test_service_pid=$!
  exec 3>"$test_service_dir-stdin"
  for _ in $(seq 1 100); do
    [ -s "$test_service_dir/ports.json" ] && return 0
    sleep 0.1
  done
  echo "the test service wrote no ports.json within 10 s" >&2
  return 1
}

test_service_port() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$test_service_dir/ports.json" "$1"
}

stop_test_service() {
  exec 3>&-
  if [ -n "$test_service_pid" ]; then
    kill "$test_service_pid" 2>/dev/null || true
    wait "$test_service_pid" 2>/dev/null || true
  fi
}
