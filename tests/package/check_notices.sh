#!/usr/bin/env bash
# The project's license and THIRD-PARTY-NOTICES.txt as a package installs them: the license is
# the Apache License 2.0, and the notices name every component the platform's binaries carry,
# each with the version the build used and the text of its license.
#   check_notices.sh linux DIR
#   check_notices.sh windows DIR SYSROOT_VERSIONS
set -euo pipefail
platform=$1
dir=$2
versions=${3:-}
notices=$dir/THIRD-PARTY-NOTICES.txt
status=0
[ -s "$dir/LICENSE" ] || { echo "no LICENSE in $dir"; exit 1; }
[ -s "$notices" ] || { echo "no THIRD-PARTY-NOTICES.txt in $dir"; exit 1; }
if ! grep -q 'Apache License' "$dir/LICENSE" || ! grep -q 'Version 2.0, January 2004' "$dir/LICENSE" ||
  ! grep -q 'END OF TERMS AND CONDITIONS' "$dir/LICENSE"; then
  echo "LICENSE is not the Apache License 2.0"; status=1
fi

upstream() { sed 's/^[0-9]*://; s/-[^-]*$//; s/+ds$//'; }
installed() { dpkg-query -W -f '${Version}' "$1" | upstream; }
built() { sed -n "s/^$1 \([^ ]*\).*/\1/p" "$versions" | upstream; }
# component | version | a phrase of its license text
if [ "$platform" = windows ]; then
  expected=(
    "OpenSSL|$(built openssl)|Licensed under the Apache License 2.0"
    "libcurl|$(built curl)|Permission to use, copy, modify, and distribute this software"
    "nghttp2|$(built nghttp2)|Permission is hereby granted, free of charge"
    "JsonCpp|$(built libjsoncpp)|Permission is hereby granted, free of charge"
    "mingw-w64 runtime and winpthreads|$(installed mingw-w64-common)|winpthreads"
    "libgcc and libstdc++|$(installed gcc-mingw-w64-base)|GCC RUNTIME LIBRARY EXCEPTION"
    "CLI11|$(installed libcli11-dev)|Redistribution and use in source and binary forms"
    "cpp-httplib|$(installed libcpp-httplib-dev)|Permission is hereby granted, free of charge")
else
  expected=(
    "JsonCpp|$(installed libjsoncpp-dev)|Permission is hereby granted, free of charge"
    "CLI11|$(installed libcli11-dev)|Redistribution and use in source and binary forms")
fi
for entry in "${expected[@]}"; do
  IFS='|' read -r name version phrase <<<"$entry"
  # The section's heading line, then its text up to the next section.
  section=$(awk -v name="$name" -v version="$version" '
    !on && index($0, name) == 1 && substr($0, length($0) - length(version)) == " " version {
      on = 1; rules = 0 }
    on && /^={78}$/ && ++rules == 3 { exit }
    on { print }' "$notices")
  if [ -z "$version" ] || [ -z "$section" ]; then
    echo "THIRD-PARTY-NOTICES.txt has no section for $name $version"; status=1
  elif ! grep -qF "$phrase" <<<"$section"; then
    echo "the section of $name $version lacks its license text ($phrase)"; status=1
  else
    echo "notices: $name $version"
  fi
done
if ! grep -q 'TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION' "$notices" ||
  ! grep -q 'GNU GENERAL PUBLIC LICENSE' "$notices"; then
  echo "THIRD-PARTY-NOTICES.txt lacks the full texts of Apache-2.0 and GPL-3"; status=1
fi
exit $status
