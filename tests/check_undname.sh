#!/usr/bin/env bash
# The Microsoft C++ names among the exports of Wine's msvcp*.dll and
# msvcr*.dll (the x86_64-windows folder of Debian's libwine, fetched once into
# a cache folder) demangled by ostrin-report --json as llvm-undname-14
# demangles them. Skips (77) when libwine cannot be fetched.
# Usage: check_undname.sh OSTRIN_REPORT CACHE_DIR
set -euo pipefail
report=$1 cache=$2
here=$(dirname "$0")
root=$(bash "$here/fetch_deb.sh" "$cache" libwine) || exit $?
files=("$root"/usr/lib/*/wine/x86_64-windows/msvc[pr]*.dll)
exec /usr/bin/python3 "$here/check_undname.py" "$report" llvm-undname-14 "${files[@]}"
