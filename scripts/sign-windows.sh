#!/usr/bin/env bash
# Signs Windows binaries in place with Authenticode (osslsigncode, SHA-256), when a certificate
# and its key are given; scripts/build-windows.sh calls it on the installed DLL and
# tools before the zip.
#   sign-windows.sh FILE...
#
#   VQX_SIGN_CERT           the code-signing certificate (PEM; chain certificates may follow)
#   VQX_SIGN_KEY            its private key (PEM)
#   VQX_SIGN_PASSWORD_FILE  optional: a file holding the key's passphrase (never a command-line
#                           argument, which other users' `ps` would show)
#   VQX_SIGN_TIMESTAMP_URL  optional: an RFC 3161 timestamp server; without one the signature
#                           stops verifying when the certificate expires
# Without VQX_SIGN_CERT and VQX_SIGN_KEY it signs nothing and says so.
set -euo pipefail
if [ -z "${VQX_SIGN_CERT:-}" ] || [ -z "${VQX_SIGN_KEY:-}" ]; then
  echo "sign-windows: VQX_SIGN_CERT and VQX_SIGN_KEY not set: nothing signed"
  exit 0
fi
options=(-certs "$VQX_SIGN_CERT" -key "$VQX_SIGN_KEY" -h sha256 -n "VantQixRestClient")
[ -n "${VQX_SIGN_PASSWORD_FILE:-}" ] && options+=(-readpass "$VQX_SIGN_PASSWORD_FILE")
[ -n "${VQX_SIGN_TIMESTAMP_URL:-}" ] && options+=(-ts "$VQX_SIGN_TIMESTAMP_URL")
for file in "$@"; do
  # osslsigncode writes a new file (it refuses an existing one), then it replaces the input.
  work=$(mktemp -d "$(dirname "$file")/.signing-XXXXXX")
  if ! osslsigncode sign "${options[@]}" -in "$file" -out "$work/signed" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    rm -rf "$work"
    echo "sign-windows: could not sign $file" >&2
    exit 1
  fi
  chmod --reference="$file" "$work/signed"
  mv -f "$work/signed" "$file"
  rm -rf "$work"
  echo "sign-windows: signed $file"
done
