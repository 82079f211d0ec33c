#!/usr/bin/env bash
# ostrin-report --deps on every .exe that Debian's Wine ships: they all run
# under Wine, so each must resolve with nothing missing, delay-load imports
# included, and its tree must be the one bench/pefile_deps.py finds with
# python3-pefile. The 64-bit PE folder comes from the package libwine,
# fetched (not installed) into the cache; zlib1.dll from libz-mingw-w64,
# which libwine depends on and which Debian's Wine copies into each prefix
# it makes. The 32-bit half takes libwine:i386 fetched by fetch_deb_arch.sh
# (no architecture is added to dpkg), or else the installed i386 Wine DLLs,
# and says that it is skipped when neither can be had. Both sides are given
# the one Wine installation each half checks (--wine), with WINEDLLPATH
# unset, so that a Wine installed on the machine is never searched.
# Skips (77) when the packages cannot be fetched.
# Usage: check_wine_deps.sh OSTRIN_REPORT PEFILE_DEPS_PY CACHE_DIR
set -euo pipefail
report=$1 pefile_deps=$2 cache=$3
here=$(dirname "$0")
wine=$(bash "$here/fetch_deb.sh" "$cache" libwine) || exit $?
zlib=$(bash "$here/fetch_deb.sh" "$cache" libz-mingw-w64) || exit $?
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset WINEPREFIX WINEDLLPATH
export HOME=$tmp

# One bitness: every .exe of `folder`, a PE folder of the Wine installation
# `install`, with the prefix's system folder holding zlib1.dll.
check() {
  local name=$1 install=$2 folder=$3 system=$4 zlib1=$5
  local prefix=$tmp/prefix-$name
  mkdir -p "$prefix/drive_c/windows/$system"
  cp "$zlib1" "$prefix/drive_c/windows/$system/zlib1.dll"
  local exes=("$folder"/*.exe)
  [ -e "${exes[0]}" ] || { echo "FAIL: no .exe in $folder"; return 1; }
  local status=0
  "$report" --deps --json --wine "$install" --prefix "$prefix" "${exes[@]}" >"$tmp/$name.json" || status=$?
  /usr/bin/python3 "$pefile_deps" --wine "$install" --prefix "$prefix" "${exes[@]}" >"$tmp/$name.pefile.json"
  /usr/bin/python3 - "$tmp/$name.json" "$tmp/$name.pefile.json" "$status" "$name" <<'PY'
import json, sys
ours = [json.loads(l) for l in open(sys.argv[1])]
theirs = [json.loads(l) for l in open(sys.argv[2])]
status, name = int(sys.argv[3]), sys.argv[4]
bad = 0
if status != 0:
    print('FAIL: %s: exit status %d' % (name, status))
    bad += 1
if len(ours) != len(theirs):
    print('FAIL: %s: %d lines, pefile %d' % (name, len(ours), len(theirs)))
    bad += 1
modules = 0
for o, t in zip(ours, theirs):
    d = o['dependencies']
    for k in ('missing_dlls', 'missing_functions', 'delayed_missing_dlls', 'delayed_missing_functions'):
        if d[k] != 0:
            print('FAIL: %s: %s %d' % (o['path'], k, d[k]))
            bad += 1
        if d[k] != t[k]:
            print('FAIL: %s: %s %d, pefile %d' % (o['path'], k, d[k], t[k]))
            bad += 1
    mine = sorted((m['name'].lower(), m['path'], m['status'], m['delayed']) for m in d['modules'])
    ref = sorted((m['name'], m['path'], m['status'], m['delayed']) for m in t['modules'])
    if mine != ref:
        print('FAIL: %s: modules differ from pefile\'s\n  %s\n  %s' % (o['path'], mine, ref))
        bad += 1
    modules += len(mine)
print('%s: %d programs, %d modules in their trees, %d failures' % (name, len(ours), modules, bad))
sys.exit(1 if bad else 0)
PY
}

status=0
check 64 "$wine/usr" "$wine/usr/lib/x86_64-linux-gnu/wine/x86_64-windows" system32 \
  "$zlib/usr/x86_64-w64-mingw32/lib/zlib1.dll" || status=1
i386=
if wine32=$(bash "$here/fetch_deb_arch.sh" "$cache" libwine i386); then
  i386=$wine32/usr/lib/i386-linux-gnu/wine/i386-windows
else
  for d in /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows; do
    compgen -G "$d/*.exe" >/dev/null && { i386=$d; break; }
  done
  [ -z "$i386" ] || echo "32-bit: libwine:i386 could not be fetched; the installed $i386 is checked"
fi
if [ -n "$i386" ]; then
  # The lib/wine folder that holds i386-windows.
  check 32 "$(dirname "$i386")" "$i386" syswow64 "$zlib/usr/i686-w64-mingw32/lib/zlib1.dll" || status=1
else
  echo "SKIP 32-bit: no i386 Wine DLLs installed, and libwine:i386 could not be fetched"
fi
exit $status
