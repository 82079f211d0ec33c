#!/usr/bin/env bash
# Fetches a Debian package once into a cache folder with apt-get download and
# unpacks it there with dpkg-deb -x, without installing it or changing the
# system's configuration. Prints the folder it was unpacked into. Exits 77
# (a skip for ctest) when the package cannot be fetched.
#
# Tests that run at once may fetch the same package: one lock per package
# (flock) lets one of them fetch it while the others wait and then find it
# there. The package is unpacked into a folder of its own and renamed into
# place whole, its .unpacked marker inside, so that no one ever sees half a
# tree; what a killed run leaves is removed by the next one.
# Usage: fetch_deb.sh CACHE_DIR PACKAGE
set -euo pipefail
cache=$1 package=$2
into=$cache/$package
if [ ! -f "$into/.unpacked" ]; then
  mkdir -p "$cache/.locks" "$cache/.partial"
  exec 9>"$cache/.locks/$package"
  flock 9
  if [ ! -f "$into/.unpacked" ]; then
    # Under the lock, whatever lies in the package's partial folder is a
    # killed run's.
    work=$cache/.partial/$package
    rm -rf "$work"
    mkdir -p "$work"
    trap 'rm -rf "$work"' EXIT
    # Readable by apt's own user, which downloads into it.
    chmod 755 "$work"
    if ! (cd "$work" && apt-get download "$package" >/dev/null 2>&1) 9>&-; then
      echo "SKIP: apt-get download $package failed (no package source reachable)" >&2
      exit 77
    fi
    debs=("$work/${package}"_*.deb)
    dpkg-deb -x "${debs[0]}" "$work/tree" 9>&-
    touch "$work/tree/.unpacked"
    # A tree without its marker, left by a run killed while unpacking in
    # place, goes; the whole one takes its name in one rename.
    rm -rf "$into"
    mv -T "$work/tree" "$into"
  fi
fi
echo "$into"
