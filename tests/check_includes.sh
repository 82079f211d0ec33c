#!/usr/bin/env bash
# The folders of the program stand on one another in one order, and every
# include points down it: a folder includes only from itself and the folders
# below it. Prints each include that points elsewhere and fails on any.
set -uo pipefail
cd "$1"
order=(support pe model inspect report cli app)
bad=0
for ((i = 0; i < ${#order[@]}; i++)); do
  folder=${order[i]}
  allowed=("${order[@]:0:i+1}")
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/^[^"]*"([a-z]+)\/.*/\1/' <<<"${line#*:}")
    ok=0
    for a in "${allowed[@]}"; do [ "$target" = "$a" ] && ok=1; done
    if [ $ok = 0 ]; then
      echo "$file includes $target/, which stands above $folder/"
      bad=1
    fi
  done < <(grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' "$folder"/*.h "$folder"/*.cpp 2>/dev/null)
done
[ $bad = 0 ] && echo "includes: every one points down (${order[*]})"
exit $bad
