#!/usr/bin/env bash
# Builds the Windows dependencies of the library from Debian's own source packages (Debian's
# patch series applied, so the security fixes of the Linux build are in them too): OpenSSL
# (static, the TLS backend), nghttp2, libcurl (static, OpenSSL + SSPI for NTLM and Negotiate),
# JsonCpp (static, with scripts/jsoncpp-secure-memory.patch, as the Linux build compiles it) and
# GoogleTest, each the version the Linux build uses. The result is a sysroot outside
# the source tree, reused while its inputs (the source versions, this script, the toolchain
# file, the cross compiler) are unchanged. Prints the sysroot's folder as its last line.
#
#   VQX_WINDOWS_ARCH   x86_64 (default: the win64 DLL) or i686 (the win32 DLL); each has a
#                      sysroot of its own, side by side in the cache
#   VQX_WINDOWS_CACHE  where sysroots are kept (default ${XDG_CACHE_HOME:-~/.cache}/vantqix-windows,
#                      /var/cache/vantqix-windows without a home folder)
#   VQX_JOBS           parallel build jobs (default: the number of CPUs, at most 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64.cmake
arch=${VQX_WINDOWS_ARCH:-x86_64}
case $arch in
  x86_64) openssl_target=mingw64 wine=/usr/lib/wine/wine64 mingw_dev=mingw-w64-x86-64-dev ;;
  i686) openssl_target=mingw wine=/usr/lib/wine/wine mingw_dev=mingw-w64-i686-dev ;;
  *) echo "windows-sysroot: VQX_WINDOWS_ARCH is x86_64 or i686, not $arch" >&2; exit 2 ;;
esac
export VQX_WINDOWS_ARCH=$arch
triple=$arch-w64-mingw32
# The C++ libraries the library links (JsonCpp, GoogleTest) are compiled by the compiler that
# compiles the library where the two compilers' C++ calls differ: on 32-bit x86, gcc passes a
# member function's hidden result pointer in ECX and `this` on the stack, clang the other way
# round (Json::Value::begin() crashed). 64-bit has one convention, and there gcc builds them.
cxx_toolchain=$toolchain
[ "$arch" = i686 ] && cxx_toolchain=$root/cmake/mingw-w64-clang.cmake
jobs=${VQX_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
cache_home=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${VQX_WINDOWS_CACHE:-${cache_home:-/var/cache}/vantqix-windows}

say() { echo "windows-sysroot: $*" >&2; }
version_of() { dpkg-query -W -f '${Version}' "$1"; }
# shellcheck source=debian-source.sh
. "$root/scripts/debian-source.sh"

# The source packages of the binary packages the Linux build links.
curl_version=$(version_of libcurl4-openssl-dev)
openssl_version=$(version_of libssl-dev)
jsoncpp_version=$(version_of libjsoncpp-dev)
# nghttp2 is libcurl's own dependency: the newest one the archive offers.
nghttp2_version=$(apt-cache policy libnghttp2-14 | sed -n 's/^ *Candidate: //p')
gtest_version=$(version_of libgtest-dev)
compiler_version="$arch $($triple-gcc-posix -dumpfullversion) $(version_of "$mingw_dev")"

key=$( {
  printf '%s\n' "curl $curl_version" "openssl $openssl_version" "jsoncpp $jsoncpp_version" \
    "nghttp2 $nghttp2_version" "googletest $gtest_version" "mingw $compiler_version"
  cat "$0" "$toolchain" "$cxx_toolchain" "$root/scripts/debian-source.sh" "$root/scripts/jsoncpp-source.sh" \
    "$root/scripts/jsoncpp-secure-memory.patch"
} | sha256sum | cut -c1-16)
sysroot=$cache/sysroot-$arch-$key
if [ -f "$sysroot/.complete" ]; then
  say "reusing $sysroot"
  echo "$sysroot"
  exit 0
fi

work=$cache/work-$arch-$key
rm -rf "$sysroot" "$work"
mkdir -p "$sysroot" "$work/src"
say "building $sysroot (log files in $work)"

# Compiler flags of every dependency built here: nothing of the build machine's folders (the
# cache, this sysroot) is compiled in, neither in __FILE__ nor in debug information, so that
# two caches give the same libraries (and the binaries linked with them the same bytes).
dependency_cflags="-ffile-prefix-map=$work/src/= -ffile-prefix-map=$work/= -ffile-prefix-map=$sysroot/="
# OpenSSL's built-in folders: fixed, administrator-only Windows paths. Configure reads a
# --openssldir of "C:/..." as relative to --prefix on a Linux host, and the engines and modules
# folders default to the prefix's lib/: both would name the build machine's cache instead.
# Configuration loading is off (no-autoload-config) and no engine or module is loaded unasked.
openssl_windows_dir="C:/Program Files/Common Files/SSL"
openssl_dirs=("OPENSSLDIR=$openssl_windows_dir" "ENGINESDIR=$openssl_windows_dir/engines-3"
  "MODULESDIR=$openssl_windows_dir/ossl-modules")

# Runs a build step in a subshell with its output in a log file; on failure shows the end of the
# log. The step runs as a job of its own, since `set -e` is off inside an `if` condition.
step() {
  local name=$1; shift
  local started=$SECONDS
  "$@" >"$work/$name.log" 2>&1 &
  if ! wait $!; then
    say "$name failed; the end of $work/$name.log:"
    tail -n 40 "$work/$name.log" >&2
    exit 1
  fi
  say "$name: $((SECONDS - started)) s"
}

fetch_sources() {
  fetch_source curl "$curl_version" "$work/src" "$sysroot/VERSIONS"
  fetch_source openssl "$openssl_version" "$work/src" "$sysroot/VERSIONS"
  "$root/scripts/jsoncpp-source.sh" "$work/src" "$sysroot/VERSIONS"
  fetch_source nghttp2 "$nghttp2_version" "$work/src" "$sysroot/VERSIONS"
  echo "googletest $gtest_version" >>"$sysroot/VERSIONS"
}

source_dir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" -print -quit; }

cmake_cross() {
  local src=$1 build=$2; shift 2
  # The prefix maps come through the environment: CMake puts them before the toolchain's own
  # flags (CMAKE_<LANG>_FLAGS_INIT, the clang toolchain's sysroot and C++ headers), which a
  # CMAKE_<LANG>_FLAGS on the command line would replace.
  CFLAGS="$dependency_cflags" CXXFLAGS="$dependency_cflags" \
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="${step_toolchain:-$toolchain}" \
    -DVQX_WINDOWS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sysroot" "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

build_openssl() {
  cd "$(source_dir openssl)"
  # Debian's pic.patch makes the 32-bit x86 assembly reach its helpers through an ELF GOT and
  # PLT, which a COFF object cannot express: the i686 build takes that one patch back out.
  if [ "$arch" = i686 ]; then patch -R -p1 <debian/patches/pic.patch; fi
  # It compiles its sources by relative paths: no prefix map is needed (and none would stay out
  # of the compiler line that OpenSSL_version(OPENSSL_CFLAGS) reports).
  ./Configure "$openssl_target" --cross-compile-prefix="$triple-" CC=gcc-posix CXX=g++-posix \
    no-shared no-tests no-autoload-config --prefix="$sysroot" --libdir=lib \
    "--openssldir=$openssl_windows_dir"
  grep -q '^CC=$(CROSS_COMPILE)gcc-posix' Makefile
  # "built on" (OpenSSL_version(OPENSSL_BUILT_ON)): the source's release date, not the clock.
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
  export SOURCE_DATE_EPOCH
  make -j "$jobs" "${openssl_dirs[@]}" build_sw
  # install_sw would make the three folders (empty with no-shared) under the source tree.
  make install_dev install_runtime
}

build_nghttp2() {
  # nghttp2 1.52 finds both clock_gettime (winpthread's) and GetTickCount64 on mingw and then
  # misses a helper that only one of the two paths defines: take Windows' own clock.
  cmake_cross "$(source_dir nghttp2)" "$work/nghttp2-build" -DHAVE_CLOCK_GETTIME=0 -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DBUILD_TESTING=OFF
}

build_curl() {
  local src
  src=$(source_dir curl)
  # libcurl 7.88.1 offers SSPI only together with Schannel; SSPI (NTLM and Negotiate through
  # Windows' own packages) is wanted with OpenSSL too.
  # The option's condition is on the line after its name.
  sed -i '/cmake_dependent_option(CURL_WINDOWS_SSPI /{n;s/^\( *\)CURL_USE_SCHANNEL OFF)$/\1WIN32 OFF)/}' \
    "$src/CMakeLists.txt"
  grep -A1 'cmake_dependent_option(CURL_WINDOWS_SSPI ' "$src/CMakeLists.txt" | grep -q '^ *WIN32 OFF)$'
  # No CA bundle or folder of the build machine is compiled in; the library names its own.
  cmake_cross "$src" "$work/curl-build" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=ON \
    -DCMAKE_C_FLAGS="$dependency_cflags -DNGHTTP2_STATICLIB" -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DCURL_WINDOWS_SSPI=ON -DUSE_NGHTTP2=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
}

build_jsoncpp() {
  local step_toolchain=$cxx_toolchain
  cmake_cross "$(source_dir libjsoncpp)" "$work/jsoncpp-build" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON \
    -DJSONCPP_WITH_CMAKE_PACKAGE=ON
}

build_googletest() {
  local step_toolchain=$cxx_toolchain
  cmake_cross /usr/src/googletest "$work/googletest-build" -DBUILD_GMOCK=ON
}

# curl -V of the cross-built tool, under Wine in a throw-away prefix of its own.
check_curl() {
  local prefix=$work/wineprefix
  export WINEPREFIX=$prefix WINEDEBUG=-all
  "$wine" "$sysroot/bin/curl.exe" -V </dev/null >"$work/curl-V.txt" 2>&1
  "$wine" "$sysroot/bin/openssl.exe" version -d -e -m </dev/null >"$work/openssl-dirs.txt" 2>&1
  WINEPREFIX=$prefix wineserver -k || true
  cat "$work/curl-V.txt" "$work/openssl-dirs.txt"
  tr -d '\r' <"$work/openssl-dirs.txt" | diff - <(printf '%s: "%s"\n' OPENSSLDIR \
    "$openssl_windows_dir" ENGINESDIR "$openssl_windows_dir/engines-3" MODULESDIR \
    "$openssl_windows_dir/ossl-modules")
  local feature
  grep -q '^curl 7\.88\.1 .*OpenSSL/3\.' "$work/curl-V.txt"
  for feature in SSPI NTLM SPNEGO Kerberos HTTP2; do
    grep -q "^Features:.* $feature\( \|$\)" "$work/curl-V.txt"
  done
}

ensure_deb_src curl "$curl_version"
step fetch-sources fetch_sources
step openssl build_openssl
step nghttp2 build_nghttp2
step curl build_curl
step jsoncpp build_jsoncpp
step googletest build_googletest
step curl-V check_curl
grep '^curl\|^Features' "$work/curl-V.txt" >&2
grep 'could not be fetched' "$sysroot/VERSIONS" >&2 || true

touch "$sysroot/.complete"
rm -rf "$work"
# Older sysroots of this architecture and their leftovers are of no further use (and those
# named without one, from before there were two).
find "$cache" -mindepth 1 -maxdepth 1 ! -name "sysroot-$arch-$key" \
  \( -name "sysroot-$arch-*" -o -name "work-$arch-*" -o -regex '.*/\(sysroot\|work\)-[0-9a-f]*' \) \
  -exec rm -rf {} +
say "ready"
echo "$sysroot"
