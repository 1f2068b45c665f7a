#!/usr/bin/env bash
# Installs every Debian package the build, the tests, their servers and the tools need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libcurl4-openssl-dev libjsoncpp-dev libssl-dev patch
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libcli11-dev
  # test servers and peers
  python3 openssl curl procps util-linux locales
  squid krb5-kdc krb5-admin-server krb5-user libkrb5-dev gss-ntlmssp python3-gssapi python3-jwt
  nginx
  # docs, portability, measurement
  libcurl4-doc g++-mingw-w64-x86-64-posix valgrind heaptrack
  # the Windows build (scripts/build-windows.sh): Debian source packages, Wine, its NTLM helper
  dpkg-dev wine wine64 winbind
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"

# A Turkish locale, in which "I" is not the capital of "i": the tests check that the library's
# case-insensitive protocol compares do not follow the host program's locale.
if ! locale -a 2>/dev/null | grep -qix 'tr_TR.utf8'; then
  "${sudo_cmd[@]}" sed -i 's/^# *\(tr_TR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'tr_TR.UTF-8 UTF-8' /etc/locale.gen ||
    echo 'tr_TR.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen
fi

# squid and nginx come with system services; the tests start private instances of their own.
for svc in squid nginx krb5-kdc krb5-admin-server; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    "${sudo_cmd[@]}" systemctl stop "$svc" || true
  fi
done
