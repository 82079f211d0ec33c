#!/usr/bin/env bash
# A short fuzzing run of one target from a copy of the seeds in a work folder
# of the target's own (emptied first, removed at the end): libFuzzer writes
# the inputs it finds into its corpus folder, never into the repository. A
# fixed number of executions from a fixed random seed, so that a run on the
# same seeds is the same run again; new mutations are searched for by
# fuzz/campaign.sh. The same run also needs the same addresses (libFuzzer
# takes the values of compares into its mutations, pointers among them) and
# the same input path, so the target runs without address space
# randomisation where setarch can turn it off for it, writes its input in
# the work folder, and does not reread its corpus folder by the clock. Any
# finding fails the run and its input is printed in hex, so it can be kept
# from the log.
# Usage: smoke.sh TARGET WORK_DIR RUNS RANDOM_SEED DICT SEED_DIR...
set -uo pipefail
target=$1
work=$2
runs=$3
random_seed=$4
dict=$5
shift 5
. "$(dirname "$0")/seeds.sh"
ostrin_collect_seeds "$@"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
[ ${#seeds[@]} -eq 0 ] || cp -- "${seeds[@]}" "$work/corpus/"

fixed=(setarch "$(uname -m)" -R)
"${fixed[@]}" true 2>/dev/null || fixed=()
start=$SECONDS
TMPDIR="$work/tmp" OSTRIN_FUZZ_INPUT_DIR="$work/input" "${fixed[@]}" "$target" -runs="$runs" -seed="$random_seed" -reload=0 -rss_limit_mb=512 \
  -timeout=5 -max_len=65536 -dict="$dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" >"$work/log" 2>&1
rc=$?
name=${target##*/}
echo "$name: $runs runs from random seed $random_seed in $((SECONDS - start)) s$([ ${#fixed[@]} -gt 0 ] ||
  echo ", with randomised addresses (setarch -R cannot run here): not the same run again")"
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
