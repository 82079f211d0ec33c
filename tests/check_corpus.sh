#!/usr/bin/env bash
# The corpus folder given holds exactly the files its SHA256SUMS lists, each
# with its checksum: a file missing, changed or added fails.
set -euo pipefail
cd "$1"
sha256sum --check --strict --quiet SHA256SUMS
listed=$(sed -E 's/^[0-9a-f]{64} [ *]//' SHA256SUMS | sort)
present=$(find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name README.md -printf '%f\n' | sort)
if [ "$listed" != "$present" ]; then
  echo "the corpus and its SHA256SUMS list different files:" >&2
  diff <(echo "$listed") <(echo "$present") >&2 || true
  exit 1
fi
echo "corpus: $(echo "$listed" | wc -l) files, each as its checksum says"
