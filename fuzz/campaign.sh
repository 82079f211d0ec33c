#!/usr/bin/env bash
# A long fuzzing campaign: each target in turn (or all at once with -p), N
# workers each, for a set time, from a corpus folder outside the repository
# that grows from one campaign to the next. Inputs that crash, time out or
# run out of memory are kept in the artifacts folder and the campaign goes
# on. At the end it prints per target the executions, executions per second,
# coverage (cov: edges, ft: features), corpus size and findings.
#
# Usage: fuzz/campaign.sh [-t SECONDS] [-w WORKERS] [-d WORKDIR] [-b BUILDDIR]
#                         [-l MAXLEN] [-p] [TARGET...]
#   -t  seconds per target (default 1800)
#   -w  workers per target, libFuzzer's -fork (default 1)
#   -d  work folder: corpus/, artifacts/ and logs/ per target
#       (default /var/tmp/ostrin-fuzz)
#   -b  build folder with the fuzz targets (default build-asan, made by ./test)
#   -l  largest input in bytes (default 65536)
#   -p  run the targets at the same time instead of one after another
#   TARGET  a fuzz target (default: every one the build folder has, as
#           fuzz/CMakeLists.txt lists them in its fuzz/targets.txt)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=1800 workers=1 work=/var/tmp/ostrin-fuzz build=$repo/build-asan maxlen=65536 parallel=0
while getopts "t:w:d:b:l:p" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    w) workers=$OPTARG ;;
    d) work=$OPTARG ;;
    b) build=$OPTARG ;;
    l) maxlen=$OPTARG ;;
    p) parallel=1 ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  [ -f "$build/fuzz/targets.txt" ] || { echo "campaign: $build/fuzz/targets.txt is missing: configure $build with OSTRIN_FUZZ" >&2; exit 2; }
  mapfile -t targets <"$build/fuzz/targets.txt"
fi
case "$(realpath -m "$work")/" in
  "$repo"/*) echo "campaign: the work folder must be outside the repository" >&2; exit 2 ;;
esac
. "$repo/fuzz/seeds.sh"
ostrin_collect_seeds "$repo/tests/fixtures" "$repo/tests/regressions" "$repo/tests/corpus/pe-oddities"

# A small quarantine: a 64 KiB block per file read would otherwise walk
# through fresh pages on every run and halve the speed.
export ASAN_OPTIONS=detect_leaks=1:exitcode=86:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86

run_target() {
  local t=$1 bin=$build/fuzz/$1
  [ -x "$bin" ] || { echo "campaign: $bin is not built" >&2; return 1; }
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t" "$work/logs"
  # The demangler takes names, the manifest parser manifests and
  # fuzz_signature a SignedData in DER, each with seeds and a dictionary of
  # its own, fuzz_stubs code, with seeds of its own; the other targets take
  # PE files, and the dependency walk trees of them too.
  local dict=$repo/fuzz/pe.dict
  local -a from=("${seeds[@]}")
  if [ "$t" = fuzz_demangle ]; then
    dict=$repo/fuzz/demangle.dict
    from=("$repo"/fuzz/demangle-seeds/*)
  elif [ "$t" = fuzz_manifest ]; then
    dict=$repo/fuzz/manifest.dict
    from=("$repo"/fuzz/manifest-seeds/*)
  elif [ "$t" = fuzz_signature ]; then
    dict=$repo/fuzz/signature.dict
    from=("$repo"/fuzz/signature-seeds/*.der)
  elif [ "$t" = fuzz_stubs ]; then
    from=("$repo"/fuzz/stubs-seeds/*)
  elif [ "$t" = fuzz_deps ]; then
    local -a pe_seeds=("${seeds[@]}")
    ostrin_collect_seeds "$repo/fuzz/deps-seeds"
    from=("${seeds[@]}" "${pe_seeds[@]}")
    seeds=("${pe_seeds[@]}")
  fi
  # A new corpus starts from the seeds; a kept one already holds them.
  [ -n "$(ls -A "$work/corpus/$t")" ] || cp -- "${from[@]}" "$work/corpus/$t/"
  local scratch
  scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}" )/ostrin-campaign-XXXXXX")
  local log=$work/logs/$t-$(date +%Y%m%d-%H%M%S).log
  echo "campaign: $t for $seconds s with $workers worker(s), log $log"
  # Fork mode keeps going after a finding (-ignore_*) and merges what the
  # workers find into the corpus folder.
  TMPDIR=$scratch "$bin" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -max_len="$maxlen" -rss_limit_mb=1024 -timeout=10 -use_value_profile=1 \
    -dict="$dict" -artifact_prefix="$work/artifacts/$t/" -print_final_stats=1 \
    "$work/corpus/$t" >"$log" 2>&1 || true
  rm -rf "$scratch"
  summarise "$t" "$log"
}

# The last status line of fork mode reads
# "#EXECS: cov: C ft: F corp: N exec/s R oom/timeout/crash: O/T/C time: Ss ...".
summarise() {
  local t=$1 log=$2 line
  line=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "$t: no status line; see $log"
    return
  fi
  echo "$line" | awk -v t="$t" -v kept="$(find "$work/artifacts/$t" -type f | wc -l)" '{
    execs = substr($1, 2); sub(/:$/, "", execs)
    for (i = 2; i < NF; i++) f[$i] = $(i + 1)
    secs = f["time:"]; sub(/s$/, "", secs)
    rate = 0
    if (secs > 0) rate = execs / secs
    printf "%s: %d executions in %d s (%.0f exec/s), cov %s ft %s, corpus %s, oom/timeout/crash %s, %d input(s) kept\n", t, execs, secs, rate, f["cov:"], f["ft:"], f["corp:"], f["oom/timeout/crash:"], kept
  }'
}

if [ "$parallel" = 1 ]; then
  for t in "${targets[@]}"; do run_target "$t" & done
  wait
else
  for t in "${targets[@]}"; do run_target "$t"; done
fi
