#!/usr/bin/env bash
# Fetches a Debian package once into a cache folder with apt-get download and
# unpacks it there with dpkg-deb -x, without installing it or changing the
# system's configuration. Prints the folder it was unpacked into. Exits 77
# (a skip for ctest) when the package cannot be fetched.
# Usage: fetch_deb.sh CACHE_DIR PACKAGE
set -euo pipefail
cache=$1 package=$2
into=$cache/$package
if [ ! -f "$into/.unpacked" ]; then
  mkdir -p "$cache/download"
  rm -f "$cache/download/${package}"_*.deb
  if ! (cd "$cache/download" && apt-get download "$package" >/dev/null 2>&1); then
    echo "SKIP: apt-get download $package failed (no package source reachable)" >&2
    exit 77
  fi
  rm -rf "$into"
  dpkg-deb -x "$cache/download/${package}"_*.deb "$into"
  touch "$into/.unpacked"
fi
echo "$into"
