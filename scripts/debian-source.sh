# Fetching Debian source packages (Debian's patch series applied), for the scripts that build a
# dependency from source: sourced, not run. Callers set `say` (a message to standard error).
#
#   ensure_deb_src PACKAGE VERSION   adds a deb-src entry for the existing archives, if needed
#   fetch_source PACKAGE WANTED DIR VERSIONS_FILE
#                                    unpacks the source into DIR and appends what it took to
#                                    VERSIONS_FILE

debian_sudo=()
[ "$(id -u)" -ne 0 ] && debian_sudo=(sudo)

# apt-get source needs a deb-src entry: the same archives as the binary entries.
ensure_deb_src() {
  if apt-get source --print-uris "$1=$2" >/dev/null 2>&1; then return; fi
  local entry=/etc/apt/sources.list.d/vantqix-deb-src.sources
  local text
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    text=$(sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources)
  else
    entry=/etc/apt/sources.list.d/vantqix-deb-src.list
    text=$(sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list)
  fi
  say "adding $entry"
  printf '%s\n' "$text" | "${debian_sudo[@]}" tee "$entry" >/dev/null
  "${debian_sudo[@]}" apt-get update -q >&2
}

# The archive may lack the source of a version whose binaries it still serves; then the newest
# source it has is taken, and VERSIONS_FILE says so.
fetch_source() {
  local package=$1 wanted=$2 dir=$3 versions=$4 candidate
  (
    cd "$dir"
    if apt-get source -q --only-source "$package=$wanted"; then
      echo "$package $wanted" >>"$versions"
      exit 0
    fi
    for candidate in $(apt-cache showsrc --only-source "$package" | sed -n 's/^Version: //p' |
                       sort -Vru); do
      [ "$candidate" = "$wanted" ] && continue
      rm -rf "$dir/$package"[-_]*
      if apt-get source -q --only-source "$package=$candidate"; then
        echo "$package $candidate (the source of $wanted could not be fetched)" \
          | tee -a "$versions" >&2
        exit 0
      fi
    done
    exit 1
  )
}
