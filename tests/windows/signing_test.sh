#!/usr/bin/env bash
# The signing step of scripts/build-windows.sh (scripts/sign-windows.sh) on a copy of the
# installed package, with a code-signing certificate made here under a CA of its own:
# osslsigncode must verify the signed DLL against that CA and refuse a copy with one byte
# changed, the signed DLL must still name its PDB, and the MSVC-style caller must pass with it.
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

cp -a "$prefix" "$work/prefix"
dll=$work/prefix/bin/VantQixRestClient.dll
VQX_SIGN_CERT=$keys/signer.pem VQX_SIGN_KEY=$keys/signer.key "$root/scripts/sign-windows.sh" "$dll"
rm -f "$keys"/*.key  # nothing below needs a private key

status=0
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
