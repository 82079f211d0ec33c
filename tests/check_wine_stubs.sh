#!/usr/bin/env bash
# The stubs pe/WineStubs.h finds in every file of Wine's 64-bit and 32-bit
# PE folders against their __wine_stub_ symbols, and in stripped copies
# (check_wine_stubs.py). The 64-bit folder is the installed Wine's, else
# that of Debian's libwine fetched (not installed) into the cache; the
# 32-bit one the installed i386 Wine's, else libwine:i386 fetched by
# fetch_deb_arch.sh (no architecture is added to dpkg). A half that cannot
# be had is skipped with a message; with neither, the test skips (77).
# Usage: check_wine_stubs.sh LIST_WINE_STUBS CACHE_DIR
set -uo pipefail
lister=$1 cache=$2
here=$(dirname "$0")
folders=()
first() {
  for d in "$@"; do
    if compgen -G "$d/*.dll" >/dev/null; then
      echo "$d"
      return 0
    fi
  done
  return 1
}
if d64=$(first /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib64/wine/x86_64-windows); then
  folders+=("64=$d64")
elif root=$(bash "$here/fetch_deb.sh" "$cache" libwine); then
  folders+=("64=$root/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
else
  echo "SKIP 64-bit: no x86_64 Wine DLLs installed, and libwine could not be fetched"
fi
if d32=$(first /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows); then
  folders+=("32=$d32")
elif root=$(bash "$here/fetch_deb_arch.sh" "$cache" libwine i386); then
  folders+=("32=$root/usr/lib/i386-linux-gnu/wine/i386-windows")
else
  echo "SKIP 32-bit: no i386 Wine DLLs installed, and libwine:i386 could not be fetched"
fi
if [ ${#folders[@]} = 0 ]; then
  echo "SKIP: no Wine DLLs to check"
  exit 77
fi
exec /usr/bin/python3 "$here/check_wine_stubs.py" "$lister" "${folders[@]}"
