#!/usr/bin/env bash
# Every seed file through the pipeline and through ostrin-report, as built
# with the sanitizers. The pipeline half runs fuzz_pipeline on each file once
# (its checks included); the command line half wants for each file, in the
# text and the JSON mode, an exit status of 0, 1, 3 or 5, a report that starts with the title, no sanitizer report
# and an end within 10 seconds.
# Usage: run_seeds.sh FUZZ_PIPELINE OSTRIN_REPORT SEED_DIR...
set -uo pipefail
pipeline=$1
report=$2
shift 2
. "$(dirname "$0")/seeds.sh"
ostrin_collect_seeds "$@"
if [ ${#seeds[@]} -eq 0 ]; then
  echo "seeds: no seed file found" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrin-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"

failed=0
start=$SECONDS
if ! TMPDIR="$work/tmp" "$pipeline" -timeout=10 -rss_limit_mb=512 "${seeds[@]}" >"$work/pipeline.log" 2>&1; then
  echo "pipeline: FAILED"
  grep -v '^Running: \|^Executed ' "$work/pipeline.log" | tail -n 60
  grep '^Running: ' "$work/pipeline.log" | tail -n 1
  failed=$((failed + 1))
fi
echo "pipeline: ${#seeds[@]} files in $((SECONDS - start)) s"

# One file through ostrin-report; prints why it failed, if it did.
check_cli() {
  local f=$1 out err rc why=
  out=$(mktemp "$TMPDIR/out.XXXXXX")
  err=$(mktemp "$TMPDIR/err.XXXXXX")
  timeout 10 "$report" -- "$f" >"$out" 2>"$err"
  rc=$?
  if [ $rc -eq 124 ]; then
    why="no end within 10 s"
  elif [ $rc -ne 0 ] && [ $rc -ne 1 ] && [ $rc -ne 3 ] && [ $rc -ne 5 ]; then
    why="exit status $rc"
  elif ! head -c 11 "$out" | grep -q '^vokOstrin: '; then
    why="no report starting with the title"
  elif grep -q 'Sanitizer\|runtime error:' "$err"; then
    why="sanitizer report"
  fi
  # The same file as JSON: one line that starts as an object.
  if [ -z "$why" ]; then
    timeout 10 "$report" --json -- "$f" >"$out" 2>"$err"
    rc=$?
    if [ $rc -eq 124 ]; then
      why="--json: no end within 10 s"
    elif [ $rc -ne 0 ] && [ $rc -ne 1 ] && [ $rc -ne 3 ] && [ $rc -ne 5 ]; then
      why="--json: exit status $rc"
    elif ! head -c 9 "$out" | grep -q '^{"path":' || [ "$(wc -l <"$out")" -ne 1 ]; then
      why="--json: not one object on one line"
    elif grep -q 'Sanitizer\|runtime error:' "$err"; then
      why="--json: sanitizer report"
    fi
  fi
  if [ -n "$why" ]; then
    echo "ostrin-report $f: $why"
    head -n 40 "$err"
  fi
  rm -f "$out" "$err"
}
export -f check_cli
export report TMPDIR="$work/tmp"

start=$SECONDS
printf '%s\0' "${seeds[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'check_cli "$1"' _ >"$work/cli.log"
cli_failed=$(grep -c '^ostrin-report .*: ' "$work/cli.log")
cat "$work/cli.log"
echo "ostrin-report: ${#seeds[@]} files in $((SECONDS - start)) s, $cli_failed failed"
[ $cli_failed -eq 0 ] || failed=$((failed + 1))
exit $((failed != 0))
