#!/usr/bin/env bash
# The real program on a private X server, driven from the keyboard as a
# user would: start in Wine's system32 of a fresh home, select the first
# DLL, "Copy To Clipboard" from the File menu, close the message box, and
# compare what another program pastes, byte for byte, with ostrin-report's
# output for the same file. Then "Exit" must end the program.
#
# Usage: e2e_clipboard.sh OSTRIN OSTRIN_REPORT FIXTURES_FOLDER
# Exit status 0 passed, 1 failed, 77 skipped (no X server can run here).
set -u

readonly SKIP=77
ostrin=$1
report=$2
fixtures=$3

fail() {
  echo "FAIL: $*" >&2
  if [[ -n ${xvfb_pid:-} ]] && ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "(the X server ${DISPLAY:-} has ended meanwhile)" >&2
  fi
  if [[ -s ${work:-}/ostrin.log ]]; then
    echo "--- ostrin's output:" >&2
    cat "$work/ostrin.log" >&2
  fi
  exit 1
}

# Polls "$@" every tenth of a second for at most $1 seconds.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: Xvfb is not installed, so no X server can run for this test"
  exit $SKIP
fi
for tool in xdotool xclip timeout cmp realpath; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed"
done

work=$(mktemp -d) || fail "no temporary folder"
xvfb_pid=
ostrin_pid=
cleanup() {
  [[ -n $ostrin_pid ]] && kill "$ostrin_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb chooses a free display itself and writes its number once it accepts
# connections. A server that starts but cannot be reached is tried once more.
# -noreset: by default the server resets each time its last client goes,
# and a client that connects meanwhile (the window after xdotool) fails.
start_xvfb() {
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  display_ready() { [[ -s $work/display ]] || ! kill -0 "$xvfb_pid" 2>/dev/null; }
  wait_until 15 display_ready && [[ -s $work/display ]] || return 1
  export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
  timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1
}
if ! start_xvfb; then
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  if ! start_xvfb; then
    echo "SKIP: Xvfb cannot run here:"
    cat "$work/xvfb.log"
    exit $SKIP
  fi
fi

mkdir -p "$work/home/.wine/drive_c/windows/system32" "$work/run" || fail "cannot make the home folder"
chmod 700 "$work/run"
system32=$(realpath "$work/home/.wine/drive_c/windows/system32")
cp "$fixtures/ostrintest64.dll" "$fixtures/ostrintest32.dll" "$system32/" || fail "cannot copy the fixtures"
# The file list sorts by name without case.
first=$(cd "$system32" && ls -1 | LC_ALL=C sort -f | head -n 1)

# In a sanitizer build, leaks inside system libraries are not ostrin's.
here=$(cd "$(dirname "$0")" && pwd)
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb WAYLAND_DISPLAY= \
  LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp" \
  "$ostrin" >"$work/ostrin.log" 2>&1 &
ostrin_pid=$!

find_window() {
  window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
  [[ -n $window ]]
}
wait_until 15 find_window '^vokOstrin$' || fail "the main window did not appear"
main_window=$window
timeout 5 xdotool windowfocus --sync "$main_window" || fail "cannot focus the main window"

# Focus starts on the drive list; two tabs reach the file list, Home
# selects its first file.
xdotool key Tab Tab Home
title_is() { [[ $(xdotool getwindowname "$main_window" 2>/dev/null) == "$1" ]]; }
wait_until 10 title_is "vokOstrin: $system32/$first" ||
  fail "the pick did not happen; title is '$(xdotool getwindowname "$main_window")'"

xdotool key alt+f
sleep 0.3
xdotool key c
wait_until 10 find_window '^Ostrin$' || fail "no message box after Copy To Clipboard"
message_box=$window
timeout 5 xdotool windowfocus --sync "$message_box" || fail "cannot focus the message box"
xdotool key Return
box_gone() { ! xdotool search --onlyvisible --name '^Ostrin$' >/dev/null 2>&1; }
wait_until 10 box_gone || fail "the message box did not close"

# Another program reads the clipboard that ostrin keeps offering.
read_clipboard() { timeout 5 xclip -o -selection clipboard >"$work/clipboard" 2>/dev/null && [[ -s $work/clipboard ]]; }
wait_until 10 read_clipboard || fail "the clipboard holds no text"

"$report" "$system32/$first" >"$work/expected" || fail "ostrin-report failed on $first"
if ! cmp "$work/expected" "$work/clipboard"; then
  diff <(od -c "$work/expected") <(od -c "$work/clipboard") | head -n 20 >&2
  fail "the clipboard differs from ostrin-report's output"
fi

timeout 5 xdotool windowfocus --sync "$main_window" || fail "cannot focus the main window again"
xdotool key alt+f
sleep 0.3
xdotool key x
ended() { ! kill -0 "$ostrin_pid" 2>/dev/null; }
wait_until 10 ended || fail "Exit did not end the program"
wait "$ostrin_pid"
status=$?
ostrin_pid=
[[ $status -eq 0 ]] || fail "ostrin ended with status $status"

echo "PASS: the clipboard holds ostrin-report's text for $first ($(wc -c <"$work/expected") bytes)"
