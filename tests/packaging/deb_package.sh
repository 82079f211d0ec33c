#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack (cpack -G DEB)
# and checks it: its control fields, with the Depends that dpkg-shlibdeps
# worked out from the two programs; its files, exactly those of
# installed_files.txt, owned by root with the usual modes; and lintian,
# which must report no error and no warning.
#
# Usage: deb_package.sh CPACK BUILD_DIR WORK_DIR APP_ID VERSION FILE_LIST
# Exit status 0 passed, 1 failed, 77 skipped (a checker is not installed).
set -u

readonly SKIP=77
cpack=$1
build=$2
work=$3
id=$4
version=$5
file_list=$6

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# dpkg-shlibdeps works out the Depends; CPack finds the programs with file.
for tool in lintian:lintian dpkg-shlibdeps:dpkg-dev dpkg-deb:dpkg file:file; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "SKIP: ${tool%%:*} is not installed (Debian package ${tool#*:}); ./test installs it"
    exit $SKIP
  fi
done

rm -rf "$work"
mkdir -p "$work/tmp"
# Everything the tools unpack stays in the work folder.
export TMPDIR=$work/tmp

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/ostrin_${version}_$arch.deb
if [[ ! -f $deb ]]; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack wrote no ${deb##*/}" >&2
  exit 1
fi

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == ostrin ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the project is $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == devel ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
description=$(field Description)
synopsis=${description%%$'\n'*}
[[ -n $synopsis && $description == *$'\n'* ]] || fail "the Description lacks a synopsis or the long description"
# The libraries the programs link, found by dpkg-shlibdeps: libssl3 for the
# digests (OpenSSL's libcrypto), libtinyxml2-9 for the manifest.
depends=$(field Depends)
for library in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libssl3 libtinyxml2-9; do
  [[ ", $depends," == *", $library "* ]] || fail "Depends does not name $library: '$depends'"
done

# The files: the expected ones, root's, directories and programs 755, the rest 644.
dpkg-deb --contents "$deb" >"$work/contents.txt" || fail "dpkg-deb cannot list ${deb##*/}"
sed "s/@ID@/$id/g" "$file_list" | sort >"$work/expected.txt"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents.txt" | sort >"$work/packaged.txt"
diff -u "$work/expected.txt" "$work/packaged.txt" >&2 ||
  fail "the packaged files differ from $file_list (- expected, + packaged)"
while read -r mode owner _ _ _ path _; do
  want=-rw-r--r--
  [[ $mode == d* || $path == ./usr/bin/* ]] && want=${mode:0:1}rwxr-xr-x
  [[ $mode == "$want" ]] || fail "$path has mode $mode, not $want"
  [[ $owner == root/root ]] || fail "$path belongs to $owner"
done <"$work/contents.txt"

echo "lintian ${deb##*/}:"
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" 2>&1 | tee "$work/lintian.log"
status=${PIPESTATUS[0]}
((status == 0)) || fail "lintian reports errors or warnings (exit status $status)"
echo "lintian: $(grep -c '^E: ' "$work/lintian.log") error(s), $(grep -c '^W: ' "$work/lintian.log") warning(s)," \
  "$(grep -c '^I: ' "$work/lintian.log") info tag(s)"

if ((failures > 0)); then
  echo "$failures check(s) failed; the package is $deb" >&2
  exit 1
fi
echo "PASS: $deb"
