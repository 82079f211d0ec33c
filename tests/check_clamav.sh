#!/usr/bin/env bash
# ostrin-report --json against python3-pefile on the PE samples of Debian's
# clamav-testfiles (clam.exe and its packed forms), fetched once into a
# cache folder with apt-get download. Skips (77) when the package cannot be
# fetched.
# Usage: check_clamav.sh OSTRIN_REPORT CHECK_PEFILE_PY CACHE_DIR
set -euo pipefail
report=$1 check=$2 cache=$3
root=$(bash "$(dirname "$0")/fetch_deb.sh" "$cache" clamav-testfiles) || exit $?
files=$root/usr/share/clamav-testfiles
exec /usr/bin/python3 "$check" "$report" "$files" 15
