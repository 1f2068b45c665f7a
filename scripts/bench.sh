#!/usr/bin/env bash
# The benchmark: builds in Release into ./build-bench, starts nginx (HTTPS with a certificate
# made now, and plain HTTP) and squid on loopback in a private run folder, measures the
# library against raw libcurl, its thread scaling and memory, runs the in-process
# micro-benchmarks, stops both servers by their PIDs and prints one table.
#
# Knobs (environment): BENCH_ROUNDS, BENCH_BATCH (per-call comparison), BENCH_SCALING_MILLIS,
# BENCH_SCALING_ROUNDS, BENCH_THREADS, BENCH_MEMORY_CALLS, BENCH_WIPING_ROUNDS (libcurl's blocks
# wiped against unwiped), BENCH_TLS_ROUNDS, BENCH_TLS_BATCH, BENCH_TLS_THREADS (the rows
# with a real CA bundle), BENCH_CALLGRIND and BENCH_PERF (0 skips the profile),
# BENCH_RELAY_DELAY_MS (each direction of the round-trip relay), BENCH_ROUND_TRIP_CALLS,
# BENCH_SHARED_ROUNDS (the CPU rows against raw libcurl with a shared CA store and share),
# BENCH_REUSE_ROUNDS (the library against one reused handle), and BENCH_ONLY=calls|wiping|
# unwiped|reuse-floor|tls|round-trips|callgrind|scaling|memory|hostile|micro (that step
# alone, then the table), BENCH_BUILD_DIR (build-bench). Results and profiles stay in its
# bench-results folder.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
RESULTS="$BUILD/bench-results"
ROUNDS="${BENCH_ROUNDS:-30}"
BATCH="${BENCH_BATCH:-20}"
SCALING_MILLIS="${BENCH_SCALING_MILLIS:-1500}"
SCALING_ROUNDS="${BENCH_SCALING_ROUNDS:-3}"
THREADS="${BENCH_THREADS:-1,2,4,8,16}"
MEMORY_CALLS="${BENCH_MEMORY_CALLS:-10000}"
WIPING_ROUNDS="${BENCH_WIPING_ROUNDS:-15}"
TLS_ROUNDS="${BENCH_TLS_ROUNDS:-7}"
TLS_BATCH="${BENCH_TLS_BATCH:-20}"
TLS_THREADS="${BENCH_TLS_THREADS:-1,8,15}"
CALLGRIND="${BENCH_CALLGRIND:-1}"
PERF="${BENCH_PERF:-1}"
RELAY_DELAY_MS="${BENCH_RELAY_DELAY_MS:-20}"
ROUND_TRIP_CALLS="${BENCH_ROUND_TRIP_CALLS:-15}"
SHARED_ROUNDS="${BENCH_SHARED_ROUNDS:-15}"
REUSE_ROUNDS="${BENCH_REUSE_ROUNDS:-10}"
ONLY="${BENCH_ONLY:-}"
want() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }

for tool in cmake ninja nginx squid openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

echo "== build (Release) into $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQX_BUILD_BENCH=ON \
  -DVQX_BUILD_TESTS=OFF -DVQX_BUILD_TOOLS=OFF >/dev/null
ninja -C "$BUILD" -j2 vqx-bench-calls vqx-bench-micro >&2
CALLS_BIN="$BUILD/bench/vqx-bench-calls"
MICRO_BIN="$BUILD/bench/vqx-bench-micro"
ANSWERS="$ROOT/bench/answers"

RUN="$(mktemp -d /tmp/vqx-bench-XXXXXX)"
NGINX_PID=""
SQUID_PID=""
SERVICE_PID=""
LAB_PIDS=()  # the Basic squid, the NTLM proxy and the delay relays
stop_pid() {
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  exec 9>&- 2>/dev/null || true  # the test service ends when its standard input closes
  stop_pid "$SERVICE_PID"
  exec 8>&- 2>/dev/null || true  # so do the NTLM proxy and the relays
  local pid
  for pid in "${LAB_PIDS[@]}"; do stop_pid "$pid"; done
  stop_pid "$SQUID_PID"
  stop_pid "$NGINX_PID"
  rm -rf "$RUN"
}
trap cleanup EXIT
rm -rf "$RESULTS"
mkdir -p "$RESULTS"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for_port() {
  local port="$1" i
  for i in $(seq 1 100); do
    if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' \
      "$port" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

echo "== certificate, nginx and squid in $RUN" >&2
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$RUN/ca.key" -out "$RUN/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$RUN/server.key" -out "$RUN/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$RUN/server.ext"
openssl x509 -req -in "$RUN/server.csr" -CA "$RUN/ca.pem" -CAkey "$RUN/ca.key" -CAcreateserial \
  -days 2 -extfile "$RUN/server.ext" -out "$RUN/server.pem" 2>/dev/null

# The OpenSSL configuration every process of the run starts with (nginx, the proxies, the
# benchmark): P-384 listed first, as on a machine like this one, so that whoever keeps to the
# machine's groups pays P-384's key exchange. The tls step runs once more with an empty one
# (OpenSSL's own defaults, X25519 first for raw libcurl too).
cat >"$RUN/openssl-p384.cnf" <<'EOF'
openssl_conf = bench_init
[bench_init]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls
[bench_tls]
Groups = P-384:P-521:P-256:X25519
EOF
: >"$RUN/openssl-defaults.cnf"
export OPENSSL_CONF="$RUN/openssl-p384.cnf"

# A real CA bundle: the system's, with the bench CA appended (the library's default
# "cacert.pem" is a bundle of this kind).
SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt
BUNDLE_ARGS=()
if [ -s "$SYSTEM_BUNDLE" ]; then
  cat "$SYSTEM_BUNDLE" "$RUN/ca.pem" >"$RUN/bundle.pem"
  BUNDLE_ARGS=(--bundle "$RUN/bundle.pem")
  echo "bundle	$(grep -c 'BEGIN CERTIFICATE' "$RUN/bundle.pem")" >"$RESULTS/bundle.tsv"
else
  echo "bench: $SYSTEM_BUNDLE is missing (ca-certificates); the bundle rows are left out" >&2
fi

HTTPS_PORT="$(free_port)"
HTTP_PORT="$(free_port)"
PROXY_PORT="$(free_port)"

# An answer file as an nginx string: backslashes doubled, single quotes escaped. A '$' would
# be read as a variable, so no answer may hold one.
answer() {
  local file="$ANSWERS/$1"
  if grep -q '\$' "$file"; then echo "bench: $file holds a \$" >&2; exit 1; fi
  sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$file"
}

mkdir -p "$RUN/nginx-temp"
cat >"$RUN/nginx.conf" <<EOF
worker_processes auto;
pid $RUN/nginx.pid;
error_log $RUN/nginx-error.log warn;
events { worker_connections 1024; }
http {
  log_format bench '\$request_method \$request_uri \$request_length \$content_length \$status';
  access_log $RUN/access.log bench;
  client_body_temp_path $RUN/nginx-temp/body;
  proxy_temp_path $RUN/nginx-temp/proxy;
  fastcgi_temp_path $RUN/nginx-temp/fastcgi;
  uwsgi_temp_path $RUN/nginx-temp/uwsgi;
  scgi_temp_path $RUN/nginx-temp/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$HTTPS_PORT ssl;
    listen 127.0.0.1:$HTTP_PORT;
    ssl_certificate $RUN/server.pem;
    ssl_certificate_key $RUN/server.key;
    ssl_protocols TLSv1.3;
    ssl_session_cache shared:bench:10m;
    location = /r3_zul/status { return 200 '$(answer status.json)'; }
    location = /auth/v1/clientDetails { return 200 '$(answer clientDetails.json)'; }
    location = /auth/v1/authentication { return 200 '$(answer authBlob.json)'; }
    location = /r3_zul/v1/zul/core/clientSettings { return 200 '$(answer clientSettings.json)'; }
    location = /r3_zul/v1/zul/core/unlockDocument { return 200 '$(answer unlockDocument.json)'; }
    location = /r3_zul/v1/zul/core/getUserCapabilities {
      return 200 '$(answer getUserCapabilities.json)';
    }
    location = /r3_zul/v1/zul/core/registerDocument { return 204; }
    location = /bench/generic { return 200 '$(answer generic.json)'; }
    location / { return 404 '{"code":404,"status":404,"message":"no such path"}'; }
  }
}
EOF
nginx -p "$RUN" -c "$RUN/nginx.conf" -e "$RUN/nginx-error.log" -g 'daemon off;' &
NGINX_PID=$!
wait_for_port "$HTTPS_PORT" && wait_for_port "$HTTP_PORT" || {
  echo "bench: nginx did not start" >&2; cat "$RUN/nginx-error.log" >&2; exit 1; }
curl -sf --cacert "$RUN/ca.pem" "https://127.0.0.1:$HTTPS_PORT/r3_zul/status" >/dev/null || {
  echo "bench: nginx does not answer over HTTPS" >&2; exit 1; }

# squid drops to the proxy user when started as root: its folder must be that user's.
chmod 711 "$RUN"
# start_squid NAME PORT ACCESS_LINES: a squid with its files in $RUN/NAME, in the background.
start_squid() {
  local dir="$RUN/$1" port="$2" access="$3"
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ] && id proxy >/dev/null 2>&1; then chown proxy:proxy "$dir"; fi
  cat >"$dir/squid.conf" <<SQUID
http_port 127.0.0.1:$port
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log none
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir $dir
netdb_filename none
pinger_enable off
icp_port 0
htcp_port 0
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
acl loopback src 127.0.0.1/32
acl nginx_ports port $HTTPS_PORT $HTTP_PORT
$access
http_access deny all
SQUID
  chmod 644 "$dir/squid.conf"
  squid -N -f "$dir/squid.conf" >"$dir/squid.out" 2>&1 &
}
SQUID_DIR="$RUN/squid"
start_squid squid "$PROXY_PORT" "http_access allow loopback nginx_ports"
SQUID_PID=$!
PROXY_ARGS=()
if wait_for_port "$PROXY_PORT"; then
  PROXY_ARGS=(--proxy "127.0.0.1:$PROXY_PORT")
else
  echo "bench: squid did not start; the proxy rows are left out" >&2
  cat "$SQUID_DIR/squid.out" "$SQUID_DIR/cache.log" >&2 2>/dev/null || true
fi

BLOB="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["zul_auth_blob"])' \
  "$ANSWERS/authBlob.json")"
COMMON=(--https "127.0.0.1:$HTTPS_PORT" --http "127.0.0.1:$HTTP_PORT" --ca "$RUN/ca.pem"
  --blob "$BLOB")

{
  echo "machine	$(nproc)	$(cut -d' ' -f1-3 /proc/loadavg)	$(uname -r)"
  echo "versions	$(nginx -v 2>&1 | sed 's/.*\///')	$(squid -v | head -1 | sed 's/.*Version //')	$(curl-config --version 2>/dev/null | sed 's/libcurl //' || echo '?')"
} >"$RESULTS/machine.tsv"

if want calls; then
  echo "== per call: library against raw libcurl, interleaved ($ROUNDS rounds of $BATCH)" >&2
  "$CALLS_BIN" calls "${COMMON[@]}" --access-log "$RUN/access.log" --rounds "$ROUNDS" \
    --batch "$BATCH" >"$RESULTS/calls.tsv"
fi
if want wiping; then
  echo "== libcurl's blocks wiped and unwiped, interleaved ($WIPING_ROUNDS rounds of $BATCH)" >&2
  "$CALLS_BIN" wiping "${COMMON[@]}" --rounds "$WIPING_ROUNDS" --batch "$BATCH" \
    >"$RESULTS/wiping.tsv"
fi

if want unwiped; then
  echo "== plain HTTP: library, its copy without its own wiping, raw libcurl ($ROUNDS rounds of $BATCH)" >&2
  "$CALLS_BIN" unwiped "${COMMON[@]}" --rounds "$ROUNDS" --batch "$BATCH" >"$RESULTS/unwiped.tsv"
fi
if want reuse-floor; then
  echo "== the floor: library against raw libcurl on one reused handle ($REUSE_ROUNDS rounds of $BATCH)" >&2
  "$CALLS_BIN" reuse-floor "${COMMON[@]}" --rounds "$REUSE_ROUNDS" --batch "$BATCH" \
    >"$RESULTS/reuse-floor.tsv"
fi

if want tls && [ ${#BUNDLE_ARGS[@]} -gt 0 ]; then
  # First with the run's configuration (P-384 first: the targets), then with OpenSSL's defaults.
  for groups in p384 defaults; do
    out="$RESULTS/tls.tsv"
    [ "$groups" = p384 ] || out="$RESULTS/tls-$groups.tsv"
    echo "== TLS ($groups groups): one-certificate CA file and real bundle, library against raw libcurl" >&2
    OPENSSL_CONF="$RUN/openssl-$groups.cnf" "$CALLS_BIN" tls "${COMMON[@]}" "${BUNDLE_ARGS[@]}" \
      --rounds "$TLS_ROUNDS" --batch "$TLS_BATCH" >"$out"
    echo "== TLS ($groups groups): unlockDocument throughput with $TLS_THREADS threads, either CA file" >&2
    OPENSSL_CONF="$RUN/openssl-$groups.cnf" "$CALLS_BIN" tls-scaling "${COMMON[@]}" \
      "${BUNDLE_ARGS[@]}" --threads "$TLS_THREADS" --millis "$SCALING_MILLIS" \
      --rounds "$SCALING_ROUNDS" >>"$out"
  done
fi

if want round-trips; then
  echo "== round trips: each direction delayed by $RELAY_DELAY_MS ms, direct and through squid Basic and NTLM" >&2
  # squid with Basic (as the proxy tests start it) and the tests' NTLM proxy
  # (tests/servers/auth_proxy.py), each behind a delay relay of its own, as is nginx's HTTPS
  # port. The NTLM proxy and the relays end when fd 8 closes, or by their own time bound.
  BASIC_USER=bench
  BASIC_PASSWORD="bench basic pass"
  NTLM_USER=bench
  NTLM_PASSWORD="bench ntlm pass"
  LAB="$RUN/lab"
  mkdir -p "$LAB"
  mkfifo "$LAB/stdin"
  printf '%s:%s\n' "$BASIC_USER" \
    "$(printf '%s\n' "$BASIC_PASSWORD" | openssl passwd -apr1 -stdin)" >"$RUN/htpasswd"
  chmod 644 "$RUN/htpasswd"
  BASIC_PORT="$(free_port)"
  start_squid squid-basic "$BASIC_PORT" \
    "auth_param basic program /usr/lib/squid/basic_ncsa_auth $RUN/htpasswd
auth_param basic realm bench
auth_param basic children 2
acl authed proxy_auth REQUIRED
http_access allow loopback nginx_ports authed"
  LAB_PIDS+=($!)
  printf ':%s:%s\n' "$NTLM_USER" "$NTLM_PASSWORD" >"$LAB/ntlm.users"
  # The system's Python: its GSSAPI module (python3-gssapi) checks the NTLM exchange.
  /usr/bin/python3 "$ROOT/tests/servers/auth_proxy.py" --run-dir "$LAB" --name ntlm --mode ntlm \
    --user-file "$LAB/ntlm.users" <"$LAB/stdin" >"$LAB/ntlm.out" 2>&1 &
  LAB_PIDS+=($!)
  exec 8>"$LAB/stdin"
  # relay NAME TARGET_PORT: a relay in front of the port; its own port lands in $LAB/NAME.relay.
  relay() {
    python3 "$ROOT/bench/delay_relay.py" --target "$2" --delay-ms "$RELAY_DELAY_MS" \
      --port-file "$LAB/$1.relay" --seconds 1800 <"$LAB/stdin" >"$LAB/$1.relay.out" 2>&1 &
    LAB_PIDS+=($!)
  }
  relay https "$HTTPS_PORT"
  if wait_for_port "$BASIC_PORT"; then
    relay basic "$BASIC_PORT"
  else
    echo "bench: squid with Basic did not start; its round-trip rows are left out" >&2
  fi
  for i in $(seq 1 100); do [ -s "$LAB/ntlm.port" ] && break; sleep 0.1; done
  if [ -s "$LAB/ntlm.port" ]; then
    relay ntlm "$(cat "$LAB/ntlm.port")"
  else
    echo "bench: the NTLM proxy did not start; its round-trip rows are left out" >&2
    cat "$LAB/ntlm.out" >&2 || true
  fi
  for name in https basic ntlm; do
    for i in $(seq 1 50); do [ -s "$LAB/$name.relay" ] && break; sleep 0.1; done
  done
  [ -s "$LAB/https.relay" ] || { echo "bench: the delay relay did not start" >&2; exit 1; }
  RT_ARGS=(--delay-ms "$RELAY_DELAY_MS" --calls "$ROUND_TRIP_CALLS"
    --relay-https "$(cat "$LAB/https.relay")")
  if [ -s "$LAB/basic.relay" ]; then
    RT_ARGS+=(--relay-basic "$(cat "$LAB/basic.relay")" --basic-user "$BASIC_USER"
      --basic-password "$BASIC_PASSWORD")
  fi
  if [ -s "$LAB/ntlm.relay" ]; then
    RT_ARGS+=(--relay-ntlm "$(cat "$LAB/ntlm.relay")" --ntlm-user "$NTLM_USER"
      --ntlm-password "$NTLM_PASSWORD")
  fi
  "$CALLS_BIN" round-trips "${COMMON[@]}" "${RT_ARGS[@]}" >"$RESULTS/round-trips.tsv"
  echo "== CPU per call against raw libcurl with a shared CA store and share ($SHARED_ROUNDS rounds of $BATCH)" >&2
  "$CALLS_BIN" shared-floor "${COMMON[@]}" --access-log "$RUN/access.log" \
    --rounds "$SHARED_ROUNDS" --batch "$BATCH" >>"$RESULTS/round-trips.tsv"
  exec 8>&-
  for pid in "${LAB_PIDS[@]}"; do stop_pid "$pid"; done
  LAB_PIDS=()
fi

if want callgrind && [ "$CALLGRIND" != 0 ] && command -v valgrind >/dev/null; then
  echo "== instruction counts under callgrind" >&2
  mkdir -p "$RESULTS/callgrind"
  valgrind --tool=callgrind --callgrind-out-file="$RESULTS/callgrind/calls.%p" \
    "$CALLS_BIN" callgrind "${COMMON[@]}" "${BUNDLE_ARGS[@]}" --batch 5 >/dev/null \
    2>"$RESULTS/callgrind/valgrind.log"
  echo "== the same with libcurl initialised first (its blocks freed unwiped)" >&2
  mkdir -p "$RESULTS/callgrind-unwiped"
  valgrind --tool=callgrind --callgrind-out-file="$RESULTS/callgrind-unwiped/calls.%p" \
    "$CALLS_BIN" callgrind "${COMMON[@]}" --batch 5 --libcurl-first 1 >/dev/null \
    2>>"$RESULTS/callgrind/valgrind.log"
  echo "== profile of the document JSON under callgrind" >&2
  valgrind --tool=callgrind --callgrind-out-file="$RESULTS/callgrind/document-json.out" \
    "$MICRO_BIN" --benchmark_filter='BM_DocumentJson_Typical$' --benchmark_min_time=0.05 \
    >/dev/null 2>>"$RESULTS/callgrind/valgrind.log"
  callgrind_annotate --inclusive=yes "$RESULTS/callgrind/document-json.out" 2>/dev/null |
    head -60 >"$RESULTS/profile-document-json.txt" || true
  python3 "$ROOT/bench/report.py" callgrind-profile "$RESULTS" || true
fi

if want scaling; then
  echo "== scaling: unlockDocument over HTTPS with $THREADS threads" >&2
  "$CALLS_BIN" scaling "${COMMON[@]}" "${PROXY_ARGS[@]}" --threads "$THREADS" \
    --millis "$SCALING_MILLIS" --rounds "$SCALING_ROUNDS" >"$RESULTS/scaling.tsv"
fi

if want scaling && [ "$PERF" != 0 ] && command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
  echo "== profile of 8 threads over HTTPS under perf" >&2
  perf record -q -F 199 --call-graph dwarf,8192 -o "$RESULTS/perf-scaling.data" -- \
    "$CALLS_BIN" scaling "${COMMON[@]}" --threads 8 --millis 3000 --rounds 1 --routes https \
    >/dev/null 2>&1 || true
  perf report -i "$RESULTS/perf-scaling.data" --no-children --sort dso,symbol \
    -g caller,2,callee --stdio 2>/dev/null | sed 's/[[:space:]]*$//' | grep -v '^$' | head -150 \
    >"$RESULTS/profile-scaling-8-threads.txt" || true
  rm -f "$RESULTS/perf-scaling.data"
fi

if want memory; then
  echo "== memory: $MEMORY_CALLS calls in one process" >&2
  "$CALLS_BIN" memory "${COMMON[@]}" --calls "$MEMORY_CALLS" >"$RESULTS/memory.tsv"
fi

if want hostile; then
  echo "== hostile peers: one call each against the test service's bounded streams" >&2
  # The test service (tests/servers/test_service.py) streams answers of any size, bounded at
  # 256 MiB and 20 s; each call runs in a process of its own, so that VmHWM is that call's.
  SERVICE_DIR="$RUN/service"
  mkdir -p "$SERVICE_DIR"
  mkfifo "$RUN/service.in"
  python3 "$ROOT/tests/servers/test_service.py" --run-dir "$SERVICE_DIR" <"$RUN/service.in" \
    >"$SERVICE_DIR/out.log" 2>&1 &
  SERVICE_PID=$!
  exec 9>"$RUN/service.in"
  for i in $(seq 1 300); do [ -f "$SERVICE_DIR/ports.json" ] && break; sleep 0.1; done
  service_port() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$SERVICE_DIR/ports.json" "$1"; }
  CONTROL="http://127.0.0.1:$(service_port control)"
  SERVICE_URL="https://127.0.0.1:$(service_port https)"
  # script PATH METHOD STATUS HEAD UNIT TAIL STREAM_BYTES CHUNKED
  script_answer() {
    python3 - "$@" <<'PY' | curl -sf --noproxy '*' -H 'Content-Type: application/json' \
      --data-binary @- "$CONTROL/script" >/dev/null
import base64, json, sys
path, method, status, head, unit, tail, size, chunked = sys.argv[1:9]
b = lambda t: base64.b64encode(t.encode()).decode()
print(json.dumps({"path_b64": b(path), "method": method, "answers": [{
    "status": int(status), "headers_b64": [[b("Content-Type"), b("application/json")]],
    "body_b64": b(head), "stream_bytes": int(size), "stream_unit_b64": b(unit),
    "stream_suffix_b64": b(tail), "chunked": chunked == "1"}]}))
PY
  }
  answer_sent() {
    for i in $(seq 1 100); do
      if curl -sf --noproxy '*' "$CONTROL/requests" | python3 -c '
import json, sys
records = [r for r in json.load(sys.stdin) if r["target"] != "/bench/warm"]
if records and all(r["answer_done"] for r in records):
    print(records[-1]["answer_sent"])
else:
    sys.exit(1)'; then return 0; fi
      sleep 0.1
    done
    echo "?"
  }
  : >"$RESULTS/hostile.tsv"
  hostile_case() {  # LABEL CASE PATH METHOD STATUS HEAD UNIT TAIL STREAM_BYTES CHUNKED
    local label=$1 which=$2 path=$3
    shift 3
    curl -sf --noproxy '*' -X POST -H 'Content-Type: application/json' --data '{}' \
      "$CONTROL/reset" >/dev/null
    script_answer /bench/warm GET 200 '{}' x '' 0 0
    script_answer "$path" "$@"
    local row
    row=$("$CALLS_BIN" hostile --ca "$SERVICE_DIR/ca.pem" --url "$SERVICE_URL" --case "$which" \
      --path "$path" --label "$label")
    printf '%s\t%s\n' "$row" "$(answer_sent)" >>"$RESULTS/hostile.tsv"
  }
  hostile_case "status check, ordinary answer" status /r3_zul/status GET 200 '{}' x '' 0 0
  hostile_case "status check, endless 200" status /r3_zul/status GET 200 '{"a":"' x '"}' 268435456 1
  hostile_case "status check, 200 announcing 256 MiB" status /r3_zul/status GET 200 '{"a":"' x '"}' \
    268435456 0
  hostile_case "status check, endless 500" status /r3_zul/status GET 500 '{"a":"' x '"}' 268435456 1
  hostile_case "unlockDocument, 20 MiB wide JSON array" unlock /r3_zul/v1/zul/core/unlockDocument \
    POST 200 '[' '0,' '0]' 20971520 1
  hostile_case "genericRestCall, endless 200" generic /bench/endless GET 200 '{"a":"' x '"}' \
    268435456 1
  exec 9>&-
  stop_pid "$SERVICE_PID"
  SERVICE_PID=""
fi

if want micro; then
  echo "== in-process micro-benchmarks" >&2
  "$MICRO_BIN" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_format=json \
    --benchmark_out="$RESULTS/micro.json" --benchmark_out_format=json >/dev/null
fi

echo "load	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RESULTS/machine.tsv"
python3 "$ROOT/bench/report.py" table "$RESULTS" | tee "$RESULTS/table.txt"
