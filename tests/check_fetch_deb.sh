#!/usr/bin/env bash
# fetch_deb.sh and fetch_deb_arch.sh as tests that run at once use them: many
# fetches of one package started together all succeed with the same whole
# tree and fetch it once; a run killed while it downloads or unpacks leaves
# no tree that a later run takes as whole, nor a lock held; a tree left
# without its marker is replaced. No network: stubs on PATH stand in for
# apt-get download (small packages built here with dpkg-deb -b), and for
# fetch_deb_arch.sh, apt-cache policy and gpgv over a mirror in a folder,
# which curl reads through file: URLs.
# Usage: check_fetch_deb.sh TESTS_DIR
set -euo pipefail
here=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A package of 300 files in nested folders, and its tree as dpkg-deb unpacks it.
make_deb() {
  local name=$1 arch=$2 out=$3 src=$tmp/src/$1-$2
  mkdir -p "$src/DEBIAN" "$src/usr/share/$name/a/b"
  printf 'Package: %s\nVersion: 1.0\nArchitecture: %s\nMaintainer: Test <test@example.org>\nDescription: a test\n' \
    "$name" "$arch" >"$src/DEBIAN/control"
  for i in $(seq 1 300); do echo "$name $arch $i" >"$src/usr/share/$name/a/b/f$i"; done
  dpkg-deb -b --root-owner-group -Zgzip "$src" "$out" >/dev/null
  dpkg-deb -x "$out" "$tmp/ref/$name-$arch"
}
mkdir -p "$tmp/debs" "$tmp/bin" "$tmp/ref"
for p in pkga pkgb pkgc pkgd; do make_deb $p all "$tmp/debs/${p}_1.0_all.deb"; done

# apt-get download PACKAGE: the package built here, after a moment, each
# call logged; STUB_HANG=ready-file makes it signal and hang before copying.
cat >"$tmp/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
[ "$1" = download ] || exit 100
echo "$2" >>"$STUB_LOG"
if [ -n "${STUB_HANG:-}" ]; then touch "$STUB_HANG"; sleep 60; fi
sleep 0.3
deb=("$STUB_DEBS/$2"_*.deb)
[ -f "${deb[0]}" ] || { echo "E: Unable to locate package $2" >&2; exit 100; }
cp "${deb[0]}" .
EOF
# dpkg-deb: the real one; STUB_HANG_UNPACK=ready-file makes it signal and
# hang after unpacking.
cat >"$tmp/bin/dpkg-deb" <<'EOF'
#!/usr/bin/env bash
/usr/bin/dpkg-deb "$@"
if [ -n "${STUB_HANG_UNPACK:-}" ]; then touch "$STUB_HANG_UNPACK"; sleep 60; fi
EOF
chmod +x "$tmp/bin/apt-get" "$tmp/bin/dpkg-deb"
export PATH=$tmp/bin:$PATH STUB_LOG=$tmp/calls STUB_DEBS=$tmp/debs
cache=$tmp/cache
: >"$STUB_LOG"

calls() { grep -cx "$1" "$STUB_LOG" || true; }
# The tree in the cache is the package's, whole, with its marker.
same_tree() {
  local got=$1 ref=$2 what=$3
  [ -f "$got/.unpacked" ] || fail "$what: no .unpacked marker in $got"
  diff -r --exclude=.unpacked "$ref" "$got" >/dev/null || fail "$what: $got is not the package's tree"
}
# Waits at most 20 s for a file to appear.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Many fetches of pkga and of pkgb at once.
pids=()
for i in $(seq 1 8); do
  bash "$here/fetch_deb.sh" "$cache" pkga >"$tmp/out.a$i" 2>"$tmp/err.a$i" &
  pids+=($!)
  bash "$here/fetch_deb.sh" "$cache" pkgb >"$tmp/out.b$i" 2>"$tmp/err.b$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a fetch at once exited with $?"; done
for i in $(seq 1 8); do
  [ "$(cat "$tmp/out.a$i")" = "$cache/pkga" ] || fail "fetch a$i printed '$(cat "$tmp/out.a$i")' $(cat "$tmp/err.a$i")"
  [ "$(cat "$tmp/out.b$i")" = "$cache/pkgb" ] || fail "fetch b$i printed '$(cat "$tmp/out.b$i")' $(cat "$tmp/err.b$i")"
done
same_tree "$cache/pkga" "$tmp/ref/pkga-all" "at once"
same_tree "$cache/pkgb" "$tmp/ref/pkgb-all" "at once"
[ "$(calls pkga)" = 1 ] || fail "pkga downloaded $(calls pkga) times by 8 fetches at once"
[ "$(calls pkgb)" = 1 ] || fail "pkgb downloaded $(calls pkgb) times by 8 fetches at once"
# Once there, it is taken as it is.
[ "$(bash "$here/fetch_deb.sh" "$cache" pkga)" = "$cache/pkga" ] || fail "a second fetch of pkga"
[ "$(calls pkga)" = 1 ] || fail "pkga downloaded again when it was there"

# Killed while downloading, then while unpacking: no tree at the package's
# name, and the lock is free at once although the download or unpack it
# started still runs; the next fetch makes the whole tree.
for stage in STUB_HANG STUB_HANG_UNPACK; do
  rm -f "$tmp/ready"
  env "$stage=$tmp/ready" setsid bash "$here/fetch_deb.sh" "$cache" pkgc >/dev/null 2>&1 &
  pid=$!
  if ! wait_for "$tmp/ready"; then
    fail "$stage: the fetch never reached its stub"
  else
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    [ ! -e "$cache/pkgc" ] || fail "$stage: a killed fetch left $cache/pkgc"
    out=$(timeout 20 bash "$here/fetch_deb.sh" "$cache" pkgc) || fail "$stage: the fetch after a killed one: status $?"
    [ "$out" = "$cache/pkgc" ] || fail "$stage: the fetch after a killed one printed '$out'"
    same_tree "$cache/pkgc" "$tmp/ref/pkgc-all" "$stage: after a killed fetch"
    [ ! -e "$cache/.partial/pkgc" ] || fail "$stage: the killed fetch's partial folder is still there"
  fi
  kill -KILL -- -"$pid" 2>/dev/null || true
  rm -rf "$cache/pkgc"
done

# A tree without its marker, as an older fetch killed while unpacking in
# place left it, is replaced.
mkdir -p "$cache/pkgd/usr/share/pkgd/a/b"
echo half >"$cache/pkgd/usr/share/pkgd/a/b/f1"
echo stale >"$cache/pkgd/usr/share/pkgd/stale"
bash "$here/fetch_deb.sh" "$cache" pkgd >/dev/null || fail "pkgd over a half tree: status $?"
same_tree "$cache/pkgd" "$tmp/ref/pkgd-all" "over a half tree"

# A package that cannot be fetched: 77, and nothing left behind.
status=0
bash "$here/fetch_deb.sh" "$cache" nosuchpkg >/dev/null 2>&1 || status=$?
[ $status = 77 ] || fail "a package that cannot be fetched: status $status, not 77"
if [ -e "$cache/nosuchpkg" ] || [ -e "$cache/.partial/nosuchpkg" ]; then fail "a failed fetch left files behind"; fi

# fetch_deb_arch.sh over a mirror in a folder: InRelease (whose signature
# the gpgv stub takes as good), its Release listing Packages.xz, which
# lists the package with its checksum.
mirror=$tmp/mirror
mkdir -p "$mirror/pool" "$mirror/dists/bookworm/main/binary-i386"
make_deb pkga i386 "$mirror/pool/pkga_1.0_i386.deb"
{
  echo "Package: pkgz"
  echo "Version: 1.0"
  echo
  echo "Package: pkga"
  echo "Version: 1.0"
  echo "Filename: pool/pkga_1.0_i386.deb"
  echo "SHA256: $(sha256sum <"$mirror/pool/pkga_1.0_i386.deb" | cut -d' ' -f1)"
  echo
} | xz >"$mirror/dists/bookworm/main/binary-i386/Packages.xz"
index=$mirror/dists/bookworm/main/binary-i386/Packages.xz
printf 'Origin: Test\nSHA256:\n %s %s main/binary-i386/Packages.xz\n' \
  "$(sha256sum <"$index" | cut -d' ' -f1)" "$(stat -c %s "$index")" >"$mirror/dists/bookworm/InRelease"
cat >"$tmp/bin/apt-cache" <<EOF
#!/usr/bin/env bash
[ "\$1" = policy ] || exit 100
printf '%s:\n  Installed: (none)\n  Candidate: 1.0\n  Version table:\n     1.0 500\n        500 file:$mirror bookworm/main amd64 Packages\n' "\$2"
EOF
cat >"$tmp/bin/gpgv" <<'EOF'
#!/usr/bin/env bash
# gpgv --keyring K --output OUT IN: OUT is IN, after a moment, each call logged.
echo gpgv >>"$STUB_LOG"
sleep 0.3
cp "${@: -1}" "$4"
EOF
chmod +x "$tmp/bin/apt-cache" "$tmp/bin/gpgv"
pids=()
for i in $(seq 1 6); do
  bash "$here/fetch_deb_arch.sh" "$cache" pkga i386 >"$tmp/out.i$i" 2>"$tmp/err.i$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "an i386 fetch at once exited with $?"; done
for i in $(seq 1 6); do
  [ "$(cat "$tmp/out.i$i")" = "$cache/pkga-i386" ] ||
    fail "i386 fetch $i printed '$(cat "$tmp/out.i$i")' $(cat "$tmp/err.i$i")"
done
same_tree "$cache/pkga-i386" "$tmp/ref/pkga-i386" "i386 at once"
[ "$(calls gpgv)" = 1 ] || fail "the i386 index was fetched $(calls gpgv) times by 6 fetches at once"
[ ! -e "$cache/.partial/pkga-i386" ] || fail "the i386 fetch left its partial folder"
# A package the index lists without a file: 77, nothing left behind.
status=0
bash "$here/fetch_deb_arch.sh" "$cache" pkgz i386 >/dev/null 2>&1 || status=$?
[ $status = 77 ] || fail "an i386 package that cannot be had: status $status, not 77"
if [ -e "$cache/pkgz-i386" ] || [ -e "$cache/.partial/pkgz-i386" ]; then fail "a failed i386 fetch left files behind"; fi

echo "fetch_deb.sh, fetch_deb_arch.sh: $failures failures"
[ $failures = 0 ]
