#!/usr/bin/env bash
# The signing step of scripts/build-windows.sh (scripts/sign-windows.sh) on a copy of the
# installed package, with a code-signing certificate made here under a CA of its own:
# osslsigncode must verify the signed DLL against that CA and refuse a copy with one byte
# changed, the signed DLL must still name its PDB, and the MSVC-style caller must pass with it.
# With a time-stamp server (a loopback one, tests/windows/timestamp_authority.py) the signature
# must carry its time stamp, and an authority that does not answer must fail the step.
#   signing_test.sh PREFIX WORK_DIR
set -euo pipefail
prefix=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rm -rf "$work"
mkdir -p "$work/keys"
keys=$work/keys

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VQX test signing CA" \
  -keyout "$keys/ca.key" -out "$keys/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=VQX test code signer" -keyout "$keys/signer.key" \
  -out "$keys/signer.csr" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" >"$keys/signer.ext"
openssl x509 -req -in "$keys/signer.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" \
  -CAcreateserial -days 2 -extfile "$keys/signer.ext" -out "$keys/signer.pem" 2>/dev/null

status=0
cp -a "$prefix" "$work/prefix"
dll=$work/prefix/bin/VantQixRestClient.dll
VQX_SIGN_CERT=$keys/signer.pem VQX_SIGN_KEY=$keys/signer.key "$root/scripts/sign-windows.sh" "$dll"

# With VQX_SIGN_TIMESTAMP_URL the signature carries a time stamp from that authority: here one on
# loopback, made with `openssl ts` under a TSA certificate of the same CA.
openssl req -newkey rsa:2048 -nodes -subj "/CN=VQX test time-stamp authority" \
  -keyout "$keys/tsa.key" -out "$keys/tsa.csr" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=critical,timeStamping" >"$keys/tsa.ext"
openssl x509 -req -in "$keys/tsa.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" \
  -CAcreateserial -days 2 -extfile "$keys/tsa.ext" -out "$keys/tsa.pem" 2>/dev/null
cat >"$work/tsa.cnf" <<CNF
[ tsa ]
default_tsa = tsa_config1
[ tsa_config1 ]
serial = $work/tsa.serial
signer_cert = $keys/tsa.pem
signer_key = $keys/tsa.key
certs = $keys/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 >"$work/tsa.serial"
"$here/timestamp_authority.py" "$work/tsa.cnf" "$work/tsa.port" "$work/tsa.log" \
  2>"$work/tsa.err" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$work/tsa.port" ] && break
  sleep 0.1
done
[ -s "$work/tsa.port" ] || { echo "the time-stamp authority did not start"; cat "$work/tsa.err"; exit 1; }
tsa_url=http://127.0.0.1:$(cat "$work/tsa.port")/
# Only loopback: no proxy of the environment takes the query.
sign_to() {  # sign_to TIME_STAMP_URL FILE
  env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    no_proxy=127.0.0.1 VQX_SIGN_CERT="$keys/signer.pem" VQX_SIGN_KEY="$keys/signer.key" \
    VQX_SIGN_TIMESTAMP_URL="$1" "$root/scripts/sign-windows.sh" "$2"
}
cp "$prefix/bin/VantQixRestClient.dll" "$work/stamped.dll"
sign_to "$tsa_url" "$work/stamped.dll"
osslsigncode verify -CAfile "$keys/ca.pem" -TSA-CAfile "$keys/ca.pem" -in "$work/stamped.dll" \
  >"$work/stamped.log" 2>&1 || true
if grep -q 'Signature verification: ok' "$work/stamped.log" &&
   grep -q 'Timestamp Server Signature verification: ok' "$work/stamped.log" &&
   [ "$(grep -c '^answered a query' "$work/tsa.log" 2>/dev/null)" = 1 ]; then
  echo "time-stamped DLL: $(grep -m1 -i 'timestamp time' "$work/stamped.log" || echo stamped)"
else
  echo "the DLL signed with $tsa_url is not time-stamped by it:"; cat "$work/stamped.log"
  cat "$work/tsa.log" "$work/tsa.err" 2>/dev/null; status=1
fi
# Without a time-stamp server the signature carries no time stamp.
osslsigncode verify -CAfile "$keys/ca.pem" -in "$dll" >"$work/plain.log" 2>&1 || true
if grep -qi 'Timestamp Server Signature' "$work/plain.log"; then
  echo "the DLL signed without a time-stamp server carries a time stamp:"; cat "$work/plain.log"
  status=1
fi
# An authority that does not answer fails the signing step, rather than leaving a signature
# without a time stamp.
kill "$tsa_pid"; wait "$tsa_pid" 2>/dev/null || true
cp "$prefix/bin/VantQixRestClient.dll" "$work/unstamped.dll"
if sign_to "$tsa_url" "$work/unstamped.dll" >"$work/unstamped.log" 2>&1; then
  echo "signing with an authority that does not answer succeeded:"; cat "$work/unstamped.log"
  status=1
else
  echo "an authority that does not answer: $(tail -n 1 "$work/unstamped.log")"
fi
rm -f "$keys"/*.key  # nothing below needs a private key

if osslsigncode verify -CAfile "$keys/ca.pem" -in "$dll" >"$work/verify.log" 2>&1 &&
   grep -q 'Signature verification: ok' "$work/verify.log"; then
  echo "signed DLL: Signature verification: ok"
else
  echo "the signed DLL does not verify:"; cat "$work/verify.log"; status=1
fi
if osslsigncode verify -CAfile "$keys/ca.pem" -in "$prefix/bin/VantQixRestClient.dll" \
     >"$work/unsigned.log" 2>&1; then
  echo "the unsigned DLL verifies: the check above proves nothing"; status=1
fi
# One byte in the middle of the code changed after signing.
cp "$dll" "$work/tampered.dll"
python3 - "$work/tampered.dll" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(0, 2); middle = f.tell() // 2
    f.seek(middle); byte = f.read(1)
    f.seek(middle); f.write(bytes([byte[0] ^ 0xFF]))
PY
if osslsigncode verify -CAfile "$keys/ca.pem" -in "$work/tampered.dll" >"$work/tampered.log" 2>&1; then
  echo "a DLL changed after signing still verifies:"; cat "$work/tampered.log"; status=1
else
  echo "changed after signing: $(grep -m1 -iE 'mismatch|failed' "$work/tampered.log" || echo refused)"
fi
"$root/tests/package/check_windows_dll.sh" pdb "$dll" || status=1
[ $status -eq 0 ] || exit $status

"$here/msvc_caller_test.sh" "$work/prefix" "$work/caller"
