#!/usr/bin/env bash
# Installs the build tree into a folder (DESTDIR, prefix /usr) and checks
# what lands there: exactly the files of installed_files.txt; the desktop
# entry with desktop-file-validate and against the programs and icons it
# names; the AppStream metadata with appstreamcli; the manual pages with
# man's own warnings and against ostrin-report --help, and the documents
# ostrin-report(1) names against the installed ones; the changelog and
# the metadata's newest release against the project's version.
#
# Usage: install_tree.sh CMAKE BUILD_DIR WORK_DIR APP_ID VERSION FILE_LIST
# Exit status 0 passed, 1 failed, 77 skipped (a checker is not installed).
set -u

readonly SKIP=77
cmake=$1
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

for tool in desktop-file-validate:desktop-file-utils appstreamcli:appstream man:man-db; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "SKIP: ${tool%%:*} is not installed (Debian package ${tool#*:}); ./test installs it"
    exit $SKIP
  fi
done
for tool in zcat diff sort sed grep; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
root=$work/root
if ! DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

# Exactly the expected files, nothing missing and nothing more.
sed "s/@ID@/$id/g" "$file_list" | sort >"$work/expected.txt"
(cd "$root" && find . \( -type f -o -type l \) -printf '%P\n' | sort) >"$work/installed.txt"
diff -u "$work/expected.txt" "$work/installed.txt" >&2 ||
  fail "the installed files differ from $file_list (- expected, + installed)"

for program in ostrin ostrin-report; do
  [[ -x $root/usr/bin/$program ]] || fail "usr/bin/$program is not an executable file"
done
have=$("$root/usr/bin/ostrin-report" --version 2>&1)
[[ $have == "ostrin-report $version" ]] || fail "the installed ostrin-report --version says '$have'"

# The desktop entry.
desktop=$root/usr/share/applications/$id.desktop
if [[ -f $desktop ]]; then
  out=$(desktop-file-validate "$desktop" 2>&1)
  status=$?
  [[ -n $out ]] && echo "desktop-file-validate: $out"
  # A hint counts too: two main categories, for one, list the window twice.
  if ((status != 0)) || grep -qE ': (error|warning|hint):' <<<"$out"; then
    fail "desktop-file-validate finds errors, warnings or hints in $id.desktop"
  fi
  key() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
  [[ $(key Name) == Ostrin ]] || fail "Name is '$(key Name)', not Ostrin"
  [[ -n $(key Comment) ]] || fail "the desktop entry has no Comment"
  [[ $(key Categories) == "Development;" ]] || fail "Categories is '$(key Categories)'"
  exec_line=$(key Exec)
  # The window takes no command line, so no field code may hand it one.
  [[ $exec_line != *%* ]] || fail "Exec '$exec_line' passes arguments to the window"
  read -r exec_program _ <<<"$exec_line"
  [[ $exec_program != */* && -x $root/usr/bin/$exec_program ]] ||
    fail "Exec '$exec_line' does not start a program installed in /usr/bin"
  icon=$(key Icon)
  for size in 32x32/apps/$icon.png scalable/apps/$icon.svg; do
    [[ -f $root/usr/share/icons/hicolor/$size ]] || fail "Icon '$icon' has no hicolor/$size"
  done
  # The window tells the desktop the same name (QGuiApplication::setDesktopFileName),
  # so that its windows are matched to this entry.
  grep -qaF "$id" "$root/usr/bin/ostrin" || fail "usr/bin/ostrin does not carry the desktop file name $id"
fi

# The AppStream metadata, alone and with the tree it describes.
metainfo=$root/usr/share/metainfo/$id.metainfo.xml
if [[ -f $metainfo ]]; then
  for check in "validate --no-net $metainfo" "validate-tree --no-net $root"; do
    # shellcheck disable=SC2086 # the words of $check are its arguments
    out=$(appstreamcli $check 2>&1)
    status=$?
    echo "appstreamcli $check:"
    echo "$out"
    if ((status != 0)) || grep -qE '^ *[EW]: ' <<<"$out"; then
      fail "appstreamcli $check reports errors or warnings"
    fi
  done
  grep -qF "<id>$id</id>" "$metainfo" || fail "the metadata's <id> is not $id"
  grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "the metadata does not launch $id.desktop"
  grep -q '<screenshot type="default">' "$metainfo" || fail "the metadata has no default screenshot"
  newest=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
  [[ $newest == "$version" ]] || fail "the metadata's newest release is '$newest', the project is $version"
fi

# The manual pages: man's warnings, as lintian asks for them.
for page in "$root"/usr/share/man/man1/*.1.gz; do
  [[ -f $page ]] || continue
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $out ]] || fail "man warns about ${page##*/}: $out"
done
# Every option that ostrin-report --help names has its entry in the page.
report_page=$root/usr/share/man/man1/ostrin-report.1.gz
if [[ -f $report_page ]]; then
  source_text=$(zcat "$report_page")
  options=$("$root/usr/bin/ostrin-report" --help | grep -oE '(^|[^[:alnum:]-])--?[[:alnum:]][[:alnum:]-]*' |
    sed 's/^[^-]*//' | sort -u)
  [[ -n $options ]] || fail "ostrin-report --help names no options"
  for option in $options; do
    escaped=${option//-/\\-}
    grep -qF -- "$escaped" <<<"$source_text" || fail "ostrin-report.1 does not document $option"
  done
fi

# The documents ostrin-report(1) points to are installed where it says:
# the README (compressed, the same text as the source tree's) and the JSON
# Schema (uncompressed, the source tree's file).
if [[ -f $report_page ]]; then
  named=$(zcat "$report_page" | grep -oE '/usr/share/doc/ostrin/[[:alnum:]._\\-]+' | sed 's/\\-/-/g' | sort -u)
  expected_named=$(printf '%s\n' /usr/share/doc/ostrin/README.md.gz /usr/share/doc/ostrin/ostrin-report.schema.json |
    sort -u)
  [[ $named == "$expected_named" ]] || fail "ostrin-report.1 names '${named//$'\n'/ }', not '${expected_named//$'\n'/ }'"
  for path in $named; do
    [[ -f $root$path ]] || fail "ostrin-report.1 names $path, which is not installed"
  done
  source_dir=$(dirname "$(dirname "$(dirname "$(readlink -f "$0")")")")
  doc=$root/usr/share/doc/ostrin
  [[ -f $doc/README.md.gz ]] && { zcat "$doc/README.md.gz" | cmp -s - "$source_dir/README.md" ||
    fail "usr/share/doc/ostrin/README.md.gz is not the source tree's README.md"; }
  [[ -f $doc/ostrin-report.schema.json ]] && { cmp -s "$doc/ostrin-report.schema.json" "$source_dir/docs/ostrin-report.schema.json" ||
    fail "usr/share/doc/ostrin/ostrin-report.schema.json is not docs/ostrin-report.schema.json"; }
fi

changelog=$root/usr/share/doc/ostrin/changelog.gz
if [[ -f $changelog ]]; then
  top=$(zcat "$changelog" | head -n 1)
  [[ $top == "ostrin ($version) "* ]] || fail "the changelog's newest entry is '$top', the project is $version"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed; the installed tree is in $root" >&2
  exit 1
fi
echo "PASS: the installed tree in $root"
