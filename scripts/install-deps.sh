#!/usr/bin/env bash
# Installs the Debian packages of the project. Safe to run again: when every package asked for
# is installed already, apt-get is not called at all.
#
#   install-deps.sh          everything: the build, the tests, their servers and peers, the
#                            Windows build (what scripts/test.sh needs)
#   install-deps.sh --demo   only what building the library and the tools and running
#                            `vqx demo` needs (scripts/demo.sh); no server, no service touched
set -euo pipefail

mode=all
case "${1:-}" in
  "") ;;
  --demo) mode=demo ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

# The library, vqx and vqx-emulator: a compiler, CMake and the build dependencies (JsonCpp is
# built from Debian's source package: dpkg-dev for apt-get source, patch for its patch).
demo_packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev patch
  libcurl4-openssl-dev libjsoncpp-dev libssl-dev libcpp-httplib-dev libcli11-dev
)
test_packages=(
  # the suites and tools around the build
  clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  # test servers and peers
  python3 openssl curl procps util-linux locales
  # the shells whose completion scripts vqx installs, loaded by the tools' suite
  bash zsh
  squid krb5-kdc krb5-admin-server krb5-user libkrb5-dev gss-ntlmssp python3-gssapi python3-jwt
  nginx
  # docs, portability, measurement
  libcurl4-doc g++-mingw-w64-x86-64-posix valgrind heaptrack
  # the Windows build (scripts/build-windows.sh): Debian source packages, Wine, its NTLM helper
  dpkg-dev wine wine64 winbind
  # its clang + lld build with a PDB, the MSVC import library, the MSVC-style callers (Wine's
  # UCRT headers and import libraries), the signing step and the zip
  lld llvm libwine-dev osslsigncode zip unzip
  # the 32-bit DLL: mingw-w64 for i686, Wine's 32-bit half and its UCRT import libraries for
  # the MSVC-style x86 caller (the i386 architecture is added below)
  g++-mingw-w64-i686-posix wine32:i386 libwine-dev:i386
)
packages=("${demo_packages[@]}")
if [ "$mode" = all ]; then packages+=("${test_packages[@]}"); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for package in "${packages[@]}"; do
  # A package of both architectures (libwine-dev) gives a line for each: all must say so.
  status=$(dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | sort -u || true)
  [ "$status" = installed ] || missing+=("$package")
done

export DEBIAN_FRONTEND=noninteractive
if [ "$mode" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
if [ "${#missing[@]}" -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update -q
  if [ "$mode" = demo ]; then
    # Only what is missing, and nothing already installed upgraded for it.
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}"
  else
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
  fi
fi
[ "$mode" = all ] || exit 0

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
