#!/usr/bin/env bash
# Fetches a Debian package of another architecture than the machine's (such
# as libwine for i386 on amd64) into a cache folder and unpacks it there,
# without adding the architecture to dpkg or changing the system's
# configuration: the package index of that architecture comes from the
# mirror and suite that apt takes the package's candidate from, checked
# against the suite's InRelease, whose signature gpgv checks with Debian's
# archive keyring; the package is checked against the index. Prints the
# folder it was unpacked into. Exits 77 (a skip for ctest) when anything
# cannot be fetched or checked.
#
# As in fetch_deb.sh, one lock per package and architecture (flock) and a
# tree unpacked apart and renamed into place whole, its .unpacked marker
# inside: tests that run at once fetch it once, and none sees half a tree.
# Usage: fetch_deb_arch.sh CACHE_DIR PACKAGE ARCH
set -euo pipefail
cache=$1 package=$2 arch=$3
into=$cache/$package-$arch
skip() {
  echo "SKIP: $package:$arch: $*" >&2
  exit 77
}
if [ ! -f "$into/.unpacked" ]; then
  mkdir -p "$cache/.locks" "$cache/.partial"
  exec 9>"$cache/.locks/$package-$arch"
  flock 9
fi
if [ ! -f "$into/.unpacked" ]; then
  # "500 http://deb.debian.org/debian bookworm/main amd64 Packages" (or a
  # local mirror's file:/srv/debian) under the candidate's version.
  read -r mirror dist < <(apt-cache policy "$package" | awk '
    /Candidate:/ { want = $2 }
    /^ +(\*\*\* )?[^ ]+ [0-9]+$/ { v = ($1 == "***") ? $2 : $1; take = (v == want); next }
    take && $2 ~ /^(https?|file):/ { print $2, $3; exit }') || true
  [ -n "${mirror:-}" ] || skip "apt knows no candidate to take the mirror from"
  suite=${dist%%/*} component=${dist#*/}
  # Under the lock, whatever lies in the partial folder is a killed run's.
  work=$cache/.partial/$package-$arch
  rm -rf "$work"
  mkdir -p "$work"
  trap 'rm -rf "$work"' EXIT
  get() { curl -fsSL --retry 2 -o "$2" "$1" 9>&- || skip "cannot fetch $1"; }
  get "$mirror/dists/$suite/InRelease" "$work/InRelease"
  gpgv --keyring /usr/share/keyrings/debian-archive-keyring.gpg --output "$work/Release" "$work/InRelease" \
    2>/dev/null || skip "the signature of $mirror/dists/$suite/InRelease does not hold"
  index=$component/binary-$arch/Packages.xz
  sum=$(awk -v f="$index" '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && $3 == f { print $1 }' "$work/Release")
  [ -n "$sum" ] || skip "the Release file lists no $index"
  get "$mirror/dists/$suite/$index" "$work/Packages.xz"
  echo "$sum  $work/Packages.xz" | sha256sum --check --quiet - || skip "$index is not the one the Release file lists"
  version=$(apt-cache policy "$package" | awk '/Candidate:/ { print $2; exit }')
  read -r file debsum < <(xzcat "$work/Packages.xz" | awk -v p="$package" -v v="$version" '
    /^Package:/ { inp = ($2 == p) } inp && /^Version:/ { ver = $2 } inp && /^Filename:/ { f = $2 }
    inp && /^SHA256:/ { s = $2 } /^$/ { if (inp && f != "" && ver == v) { print f, s; exit } inp = 0 }') || true
  [ -n "${file:-}" ] || skip "the $arch index lists no $package $version"
  get "$mirror/$file" "$work/package.deb"
  echo "$debsum  $work/package.deb" | sha256sum --check --quiet - || skip "$file is not the one the index lists"
  dpkg-deb -x "$work/package.deb" "$work/tree" 9>&-
  touch "$work/tree/.unpacked"
  # A tree without its marker, left by a run killed while unpacking in
  # place, goes; the whole one takes its name in one rename.
  rm -rf "$into"
  mv -T "$work/tree" "$into"
fi
echo "$into"
