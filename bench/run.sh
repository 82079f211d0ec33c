#!/usr/bin/env bash
# Builds Ostrin in Release, writes the large benchmark inputs into a
# temporary folder (outside the repository, removed at the end) and runs the
# side-by-side comparisons, printing each ratio against its target:
#
#   1. ostrin-report vs llvm-readobj-14 --coff-exports --coff-imports on a
#      DLL of 100,000 exported names and 100,000 imports by name (median
#      wall time), callgrind's instruction count per listed name, the
#      minor page faults of one run, --json against the text mode, and
#      ostrin-report against the floor: cat of the file plus cat of the
#      report it writes; and --json over every file of the odd-file corpus
#      and the fixtures against bench/pefile_fields.py, a python3-pefile
#      script printing the same fields (higher is better there);
#   2. ostrin-report's peak resident memory on a 1 GiB image, and its time
#      there against the same image cut to 1 MiB;
#   3. the window: a click on that DLL until both lists are filled and
#      repainted, against ostrin-report on the same file;
#   4. the window: a folder of 10,000 files opened until the file list is
#      filled and repainted, against ls -l of that folder;
#   5. the window's start-up with 3,000 DLLs in HOME's Wine system folder,
#      against a bare Qt window: from the fork until the window is shown
#      (startup_time) on an X server (Xvfb), and for comparison on Qt's
#      offscreen platform;
#   6. the worst-case layouts (make_big_pe worst), each against a
#      well-formed DLL listing as many names: median wall time and peak
#      resident memory.
#
# Usage: bench/run.sh [--no-core]
#   RUNS=n     hyperfine runs per command (default 20)
#   BUILD=dir  build folder (default build-bench)
# --no-core skips the Google Benchmark run of the core.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-$root/build-bench}
runs=${RUNS:-20}
core=1
[ "${1:-}" = "--no-core" ] && core=0

for tool in cmake ninja hyperfine valgrind llvm-readobj-14 jq awk /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pefile' 2>/dev/null || { echo "run.sh: python3-pefile is missing" >&2; exit 1; }

echo "== Machine"
echo "$(nproc) CPUs,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)," \
     "$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg); $(uname -sr)"
echo "$(hyperfine --version), $(valgrind --version), llvm-readobj-14 $(llvm-readobj-14 --version | awk '/LLVM version/ { print $NF }')," \
     "$(/usr/bin/python3 --version), pefile $(/usr/bin/python3 -c 'import pefile; print(pefile.__version__)')"

echo
echo "== Build (Release) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRIN_BENCH=ON >/dev/null
targets=(ostrin-report make_big_pe bench_core)
have_app=0
if [ -f app/CMakeLists.txt ] && grep -q '^bench_window:' <(ninja -C "$build" -t targets all 2>/dev/null); then
  targets+=(bench_window bare_window startup_time)
  have_app=1
  # The start-ups are timed on an X server of their own.
  command -v Xvfb >/dev/null || { echo "run.sh: Xvfb is missing" >&2; exit 1; }
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null
report=$build/ostrin-report

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrin-bench.XXXXXX")
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
echo "== Inputs in $work"
start=$(date +%s.%N)
"$build/bench/make_big_pe" all "$work"
echo "written in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s:" \
     "big.dll $(stat -c %s "$work/big.dll") bytes," \
     "huge.dll $(stat -c %s "$work/huge.dll") bytes ($(du -k "$work/huge.dll" | cut -f1) KiB on disk)," \
     "cut.dll $(stat -c %s "$work/cut.dll") bytes," \
     "files/ $(ls "$work/files" | wc -l) files," \
     "system32 $(ls "$work/home/.wine/drive_c/windows/system32" | wc -l) DLLs"

# The window runs on Qt's offscreen platform, with a private runtime folder.
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# A target is a bound from above (<=, the default) or from below (>=).
verdict() { awk -v r="$1" -v t="$2" -v op="${3:-<=}" 'BEGIN { print ((op == ">=" ? r >= t : r <= t) ? "PASS" : "FAIL") }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
declare -a summary
result() {  # name, ratio, target, detail[, >= for a target the ratio must reach]
  local v op=${5:-<=}
  v=$(verdict "$2" "$3" "$op")
  summary+=("$(printf '| %s | %s | %s %s | %s | %s |' "$1" "$2" "$op" "$3" "$v" "$4")")
  printf '%-44s ratio %-8s (target %s %s) %s  [%s]\n' "$1" "$2" "$op" "$3" "$v" "$4"
}
# Times commands side by side with hyperfine, in five rounds whose order
# alternates, so that a change in the machine's load hits every command
# alike. Prints each command's median, min and max over all rounds; the
# medians (seconds, in command order) go to the file named first.
side_by_side() {
  local out=$1
  shift
  local per=$(((runs + 4) / 5)) round
  local -a cmds
  for round in 1 2 3 4 5; do
    cmds=("$@")
    if [ $((round % 2)) = 0 ]; then
      local i
      cmds=()
      for ((i = $#; i >= 1; i--)); do cmds+=("${!i}"); done
    fi
    hyperfine -N -i --warmup 2 --runs "$per" --output=null --export-json "$out.$round.json" "${cmds[@]}" >/dev/null 2>&1
  done
  jq -rs '[.[].results[]] | group_by(.command) | map({c: .[0].command, t: ([.[].times[]] | sort)})
          | map(. + {m: (if (.t | length) % 2 == 1 then .t[(.t | length) / 2 | floor]
                          else (.t[(.t | length) / 2 - 1] + .t[(.t | length) / 2]) / 2 end)})
          | .[] | "\(.c)\t\(.m)\t\(.t[0])\t\(.t[-1])\t\(.t | length)"' "$out".[1-5].json >"$out.all"
  local c
  : >"$out"
  for c in "$@"; do
    awk -F'\t' -v c="$c" '$1 == c { printf "  %-70s median %8.1f ms  (min %.1f, max %.1f, %d runs)\n",
      (length(c) > 70 ? substr(c, 1, 66) " ..." : c), $2 * 1000, $3 * 1000, $4 * 1000, $5 }' "$out.all"
    awk -F'\t' -v c="$c" '$1 == c { print $2 }' "$out.all" >>"$out"
  done
}

echo
echo "== 1. ostrin-report vs llvm-readobj-14 on big.dll"
side_by_side "$work/t1" "$report $work/big.dll" "llvm-readobj-14 --coff-exports --coff-imports $work/big.dll"
mapfile -t m <"$work/t1"
report_big=${m[0]}
result "1a report / llvm-readobj (median wall)" "$(ratio "${m[0]}" "${m[1]}")" 0.05 \
  "$(ms "${m[0]}") ms vs $(ms "${m[1]}") ms"
names=$("$report" "$work/big.dll" | tr -d '\r' | awk -F': ' '/^(Exports|Imports): / { n += $2 } END { print n }')
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$report" "$work/big.dll" >/dev/null 2>"$work/callgrind.log"
instr=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/callgrind.out")
per=$(awk -v i="$instr" -v n="$names" 'BEGIN { printf "%.0f", i / n }')
result "1b instructions per listed name" "$per" 350 "$instr instructions / $names names"
/usr/bin/time -v "$report" "$work/big.dll" 2>"$work/time1.txt" >/dev/null
faults=$(awk -F': ' '/Minor \(reclaiming a frame\) page faults/ { print $2 }' "$work/time1.txt")
result "1c minor page faults on big.dll" "$faults" 3000 "$faults faults"
side_by_side "$work/t1j" "$report --json $work/big.dll" "$report $work/big.dll"
mapfile -t m <"$work/t1j"
result "1d --json / text mode (median wall)" "$(ratio "${m[0]}" "${m[1]}")" 2 "$(ms "${m[0]}") ms vs $(ms "${m[1]}") ms"
# The floor: reading the file once and writing the report once, each by
# cat, in the same run; the floor is the sum of the two medians.
"$report" "$work/big.dll" >"$work/big.report"
side_by_side "$work/t1e" "$report $work/big.dll" "cat $work/big.dll" "cat $work/big.report"
mapfile -t m <"$work/t1e"
floor=$(awk -v a="${m[1]}" -v b="${m[2]}" 'BEGIN { print a + b }')
result "1e ostrin-report / floor (cat file + cat report)" "$(ratio "${m[0]}" "$floor")" 3 \
  "$(ms "${m[0]}") ms vs $(ms "${m[1]}") + $(ms "${m[2]}") ms"
# Every file of the corpus (not its README.md and SHA256SUMS) and of the
# fixtures, in one process each side; the files pefile cannot parse are
# in both lists, and both go on after them.
mapfile -t corpus < <(find tests/corpus/pe-oddities -maxdepth 1 -type f ! -name README.md ! -name SHA256SUMS | sort)
corpus+=(tests/fixtures/*.exe tests/fixtures/*.dll)
echo "-- --json over the corpus and the fixtures ($(printf '%s\0' "${corpus[@]}" | du -c --files0-from=- -b |
     tail -n 1 | cut -f1) bytes in ${#corpus[@]} files) vs bench/pefile_fields.py"
side_by_side "$work/t1f" "/usr/bin/python3 $root/bench/pefile_fields.py ${corpus[*]}" "$report --json ${corpus[*]}"
mapfile -t m <"$work/t1f"
result "1f pefile script / --json (corpus + fixtures)" "$(ratio "${m[0]}" "${m[1]}")" 20 \
  "$(ms "${m[0]}") ms vs $(ms "${m[1]}") ms" ">="
# The same without the two files where pefile stops reading and --json
# writes 19 MB: 65535sects.exe (pefile reads 2,048 of its sections) and
# manyimportsW7.exe (pefile drops the descriptors past the first two).
same=()
for f in "${corpus[@]}"; do
  case $f in */65535sects.exe | */manyimportsW7.exe) ;; *) same+=("$f") ;; esac
done
side_by_side "$work/t1f2" "/usr/bin/python3 $root/bench/pefile_fields.py ${same[*]}" "$report --json ${same[*]}"
mapfile -t m <"$work/t1f2"
result "1f the same, without the 2 files pefile stops reading" "$(ratio "${m[0]}" "${m[1]}")" 20 \
  "$(ms "${m[0]}") ms vs $(ms "${m[1]}") ms" ">="

# --deps over every .exe of Debian's Wine (libwine, fetched into the build
# folder's cache, not installed) in one run, against bench/pefile_deps.py
# walking the same trees with python3-pefile; zlib1.dll, which Debian's
# Wine copies into each prefix, in a prefix of its own. The fetched Wine is
# the only installation both sides search, whatever the machine has.
if wine=$(bash tests/fetch_deb.sh "$build/cache" libwine) &&
  zlib=$(bash tests/fetch_deb.sh "$build/cache" libz-mingw-w64); then
  wine64=$wine/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
  mkdir -p "$work/wprefix/drive_c/windows/system32"
  cp "$zlib/usr/x86_64-w64-mingw32/lib/zlib1.dll" "$work/wprefix/drive_c/windows/system32/"
  exes=("$wine64"/*.exe)
  echo "-- --deps over ${#exes[@]} .exe of $wine64 vs bench/pefile_deps.py"
  deps_args="--search $wine64 --wine $wine/usr --prefix $work/wprefix ${exes[*]}"
  side_by_side "$work/t1g" "/usr/bin/python3 $root/bench/pefile_deps.py $deps_args" "$report --deps $deps_args"
  mapfile -t m <"$work/t1g"
  result "1g pefile_deps.py / --deps (Wine .exe)" "$(ratio "${m[0]}" "${m[1]}")" 20 \
    "$(ms "${m[0]}") ms vs $(ms "${m[1]}") ms" ">="
  # Peak memory of the run, and what it reads: every module it resolved.
  /usr/bin/time -v "$report" --deps $deps_args 2>"$work/time1g.txt" >/dev/null || true
  read_modules=$("$report" --deps --json $deps_args | jq -r '.dependencies.modules[] | .path // empty' | sort -u | wc -l)
  read_bytes=$("$report" --deps --json $deps_args | jq -r '.dependencies.modules[] | .path // empty' | sort -u |
    tr '\n' '\0' | du -c --files0-from=- -b | tail -n 1 | cut -f1)
  rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time1g.txt")
  result "1h --deps peak RSS, MiB" "$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f", k / 1024 }')" 64 \
    "$read_modules modules of $read_bytes bytes read"
else
  echo "-- 1g/1h skipped: libwine cannot be fetched"
fi

echo
echo "== 2. ostrin-report on a 1 GiB image"
/usr/bin/time -v "$report" "$work/huge.dll" 2>"$work/time.txt" >/dev/null
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
rss_mib=$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f", k / 1024 }')
result "2a peak RSS on 1 GiB (MiB)" "$rss_mib" 64 "$rss_kb KiB"
side_by_side "$work/t2" "$report $work/huge.dll" "$report $work/cut.dll"
mapfile -t m <"$work/t2"
result "2b 1 GiB / 1 MiB (median wall)" "$(ratio "${m[0]}" "${m[1]}")" 2 "$(ms "${m[0]}") ms vs $(ms "${m[1]}") ms"

if [ "$have_app" = 1 ]; then
  echo
  echo "== 3. the window: a click on big.dll until both lists are repainted"
  pick=$("$build/bench/bench_window" pick "$work/big.dll" "$work/cut.dll" "$runs" 2>/dev/null)
  echo "window: $pick"
  pick_ms=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$pick")
  result "3a window pick / ostrin-report (median)" "$(ratio "$pick_ms" "$(ms "$report_big")")" 3 \
    "$pick_ms ms vs $(ms "$report_big") ms"
  # The longest the window is busy with one pick: the first, in a new process.
  worst_ms=$(sed -n 's/.*max_ms=\([0-9.]*\).*/\1/p' <<<"$pick")
  result "3b window's longest pick / ostrin-report" "$(ratio "$worst_ms" "$(ms "$report_big")")" 3 \
    "$worst_ms ms vs $(ms "$report_big") ms"

  echo
  echo "== 4. the window: a folder of 10,000 files vs ls -l"
  folder=$("$build/bench/bench_window" folder "$work/files" "$runs" 2>/dev/null)
  echo "window: $folder"
  folder_ms=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$folder")
  side_by_side "$work/t4" "ls -l $work/files"
  mapfile -t m <"$work/t4"
  result "4 window folder / ls -l" "$(ratio "$folder_ms" "$(ms "${m[0]}")")" 2 "$folder_ms ms vs $(ms "${m[0]}") ms"

  echo
  echo "== 5. start-up with 3,000 DLLs in the system folder vs a bare Qt window"
  HOME=$work/home "$build/bench/bench_window" start -v 2>&1 | grep -v XDG_RUNTIME_DIR || true
  # From the fork until the window is exposed and painted, as each program
  # reports it; the teardown after that is not start-up. Shown means on a
  # display: Xvfb is a real X server, and both programs connect to it, make
  # their window, map it and paint it when the server exposes it.
  # -noreset: by default the server resets each time its last client goes,
  # and a start that connects meanwhile fails.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 150); do
    [ -s "$work/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null && break
    sleep 0.1
  done
  [ -s "$work/display" ] || { echo "run.sh: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  display=":$(tr -d '[:space:]' <"$work/display")"
  shown=$(HOME=$work/home QT_QPA_PLATFORM=xcb DISPLAY=$display "$build/bench/startup_time" "$runs" \
          "$build/bench/bench_window" start -- "$build/bench/bare_window" 2>/dev/null)
  echo "on the X server ($display):"
  sed 's/^/  /' <<<"$shown"
  mapfile -t m < <(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$shown")
  result "5 window start / bare Qt window (to shown)" "$(ratio "${m[0]}" "${m[1]}")" 1.5 "${m[0]} ms vs ${m[1]} ms"
  # For comparison only: the offscreen platform puts nothing on a display,
  # so neither side pays for the X connection, the window or the expose.
  shown=$(HOME=$work/home "$build/bench/startup_time" "$runs" "$build/bench/bench_window" start -- \
          "$build/bench/bare_window" 2>/dev/null)
  echo "offscreen:"
  sed 's/^/  /' <<<"$shown"
  mapfile -t m < <(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$shown")
  echo "  offscreen: ratio $(ratio "${m[0]}" "${m[1]}") [${m[0]} ms vs ${m[1]} ms] (not the target)"
else
  echo
  echo "(no Qt window in this build: targets 3 to 5 skipped)"
fi

echo
echo "== 6. worst-case layouts vs well-formed DLLs listing as many names"
"$build/bench/make_big_pe" worst "$work/worst"
# The rows a report lists: exports after their caption up to the separator,
# imports after theirs up to the end.
rows() {
  "$report" "$1" 2>/dev/null | tr -d "\r" | awk '/^Exports/ { m = 1; next } /^Imports/ { m = 2; next } /^\*+$/ { m = 0 }
    m == 1 { e++ } m == 2 { i++ } END { print e + 0, i + 0 }'
}
peak_kb() { { /usr/bin/time -f %M "$report" "$1" 2>&1 >/dev/null || true; } | tail -n 1; }
for w in repeated scattered shared sparse; do
  read -r e i < <(rows "$work/worst/$w.dll")
  "$build/bench/make_big_pe" dll "$work/worst/wf_$w.dll" "$e" "$i" "$([ "$i" = 0 ] && echo 0 || echo 50)"
  echo "$w.dll: $(stat -c %s "$work/worst/$w.dll") bytes ($(du -k "$work/worst/$w.dll" | cut -f1) KiB stored)," \
       "lists $e exports and $i imports; wf_$w.dll: $(stat -c %s "$work/worst/wf_$w.dll") bytes"
  side_by_side "$work/t6$w" "$report $work/worst/$w.dll" "$report $work/worst/wf_$w.dll"
  mapfile -t m <"$work/t6$w"
  result "6 $w.dll / well-formed (median wall)" "$(ratio "${m[0]}" "${m[1]}")" 3 "$(ms "${m[0]}") ms vs $(ms "${m[1]}") ms"
  kw=$(peak_kb "$work/worst/$w.dll")
  kf=$(peak_kb "$work/worst/wf_$w.dll")
  result "6 $w.dll / well-formed (peak RSS)" "$(ratio "$kw" "$kf")" 3 "$kw KiB vs $kf KiB"
done

if [ "$core" = 1 ]; then
  echo
  echo "== The core (Google Benchmark)"
  "$build/bench/bench_core" --benchmark_min_time=0.2 2>&1 | grep -vE '^\*\*\*|^$'
fi

echo
echo "== Summary"
echo "| comparison | ratio | target | verdict | figures |"
echo "|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"
