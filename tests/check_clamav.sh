#!/usr/bin/env bash
# ostrin-report --json against python3-pefile on the PE samples of Debian's
# clamav-testfiles (clam.exe and its packed forms), fetched once into a
# cache folder with apt-get download. Skips (77) when the package cannot be
# fetched.
# Usage: check_clamav.sh OSTRIN_REPORT CHECK_PEFILE_PY CACHE_DIR
set -euo pipefail
report=$1 check=$2 cache=$3
files=$cache/clamav-testfiles/usr/share/clamav-testfiles
if [ ! -f "$files/clam.exe" ]; then
  mkdir -p "$cache/download"
  if ! (cd "$cache/download" && apt-get download clamav-testfiles >/dev/null 2>&1); then
    echo "SKIP: apt-get download clamav-testfiles failed (no package source reachable)"
    exit 77
  fi
  rm -rf "$cache/clamav-testfiles"
  dpkg-deb -x "$cache"/download/clamav-testfiles_*.deb "$cache/clamav-testfiles"
fi
exec /usr/bin/python3 "$check" "$report" "$files" 15
