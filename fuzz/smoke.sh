#!/usr/bin/env bash
# A short fuzzing run of one target from a copy of the seeds in a temporary
# work folder: libFuzzer writes the inputs it finds into its corpus folder,
# never into the repository. Any finding fails the run and its input is
# printed in hex, so it can be kept from the log.
# Usage: smoke.sh TARGET SECONDS DICT SEED_DIR...
set -uo pipefail
target=$1
seconds=$2
dict=$3
shift 3
. "$(dirname "$0")/seeds.sh"
ostrin_collect_seeds "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrin-smoke-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
[ ${#seeds[@]} -eq 0 ] || cp -- "${seeds[@]}" "$work/corpus/"

TMPDIR="$work/tmp" "$target" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=5 -max_len=65536 \
  -dict="$dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1
rc=$?
name=${target##*/}
grep -E "^#[0-9]+[[:space:]]+DONE" "$work/log" | sed "s/^/$name: /"
grep -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" | sed "s/^/$name: /"
found=$(find "$work/artifacts" -type f | wc -l)
if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
  echo "$name: FINDING (exit status $rc, $found input(s) kept)"
  tail -n 80 "$work/log"
  for a in "$work/artifacts"/*; do
    [ -f "$a" ] || continue
    echo "--- ${a##*/} ($(stat -c %s "$a") bytes, first 4096 in hex)"
    head -c 4096 "$a" | od -A x -t x1 -v
  done
  exit 1
fi
