#!/usr/bin/env bash
# Takes the README's screenshots of the window on a private X server at
# 96 dpi: docs/screenshot.png in Qt's own light colours with a DLL picked,
# and docs/screenshot-dark.png under the dark "darker" scheme of qt6ct with
# a 10 pt desktop font and the Adwaita icon theme, a DLL without a version
# resource picked so that the status line has something to say. The home
# folder is a temporary one; nothing outside it is written but the two
# pictures.
#
# Usage: docs/screenshots.sh [BUILD_DIR]   (default build)
# Needs: Xvfb, xdotool, xrdb (x11-xserver-utils), import (imagemagick),
# qt6ct and adwaita-icon-theme.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ostrin=$root/${1:-build}/app/ostrin
[ -x "$ostrin" ] || { echo "screenshots.sh: no $ostrin; build it first" >&2; exit 1; }
for tool in Xvfb xdotool xrdb import; do
  command -v "$tool" >/dev/null || { echo "screenshots.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=
ostrin_pid=
cleanup() {
  [ -n "$ostrin_pid" ] && kill "$ostrin_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# -noreset keeps the resources that xrdb sets once its client is gone.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshots.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
echo "Xft.dpi: 96" | xrdb -merge

# shoot OUT FILE [VAR=VALUE...]: starts the window with a home of its own,
# picks FILE in the file list from the keyboard and saves the window.
shoot() {
  local out=$1 file=$2
  shift 2
  local home
  home=$(mktemp -d /tmp/demo.XXXXXX)
  mkdir -p "$home/.wine/drive_c/windows/system32" "$work/run"
  chmod 700 "$work/run"
  cp tests/fixtures/ostrintest32.dll tests/fixtures/ostrintest64.dll tests/fixtures/noversion32.dll \
    "$home/.wine/drive_c/windows/system32/"
  if [ "${DARK:-}" = 1 ]; then
    mkdir -p "$home/.config/qt6ct"
    cat >"$home/.config/qt6ct/qt6ct.conf" <<EOF
[Appearance]
color_scheme_path=/usr/share/qt6ct/colors/darker.conf
custom_palette=true
icon_theme=Adwaita
style=Fusion

[Fonts]
general="DejaVu Sans,10,-1,5,400,0,0,0,0,0,0,0,0,0,0,1"
fixed="DejaVu Sans Mono,10,-1,5,400,0,0,0,0,0,0,0,0,0,0,1"
EOF
  fi
  env HOME="$home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb "$@" "$ostrin" >"$work/ostrin.log" 2>&1 &
  ostrin_pid=$!
  local window=
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^vokOstrin$' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "screenshots.sh: the window did not appear" >&2; cat "$work/ostrin.log" >&2; exit 1; }
  xdotool windowfocus --sync "$window"
  # Tab, Tab reaches the file list; Home selects its first file, Down the next.
  local keys=(Tab Tab Home)
  local n
  n=$(cd "$home/.wine/drive_c/windows/system32" && ls -1 | LC_ALL=C sort -f | grep -nx "$file" | cut -d: -f1)
  for ((i = 1; i < n; i++)); do keys+=(Down); done
  xdotool key "${keys[@]}"
  for _ in $(seq 50); do
    [ "$(xdotool getwindowname "$window")" = "vokOstrin: $home/.wine/drive_c/windows/system32/$file" ] && break
    sleep 0.1
  done
  sleep 0.5
  import -window "$window" "$out"
  kill "$ostrin_pid"
  wait "$ostrin_pid" 2>/dev/null || true
  ostrin_pid=
  rm -rf "$home"
  echo "$out: $(identify -format '%wx%h' "$out")"
}

shoot docs/screenshot.png ostrintest32.dll
DARK=1 shoot docs/screenshot-dark.png noversion32.dll QT_QPA_PLATFORMTHEME=qt6ct
