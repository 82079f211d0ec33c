# Sourced by the fuzzing scripts: collects the seed files of the folders
# given into the array `seeds`, skipping the sources, notes and checksums
# that live beside them. A folder that is absent is named and skipped.
ostrin_collect_seeds() {
  seeds=()
  local d f
  for d in "$@"; do
    if [ ! -d "$d" ]; then
      echo "seeds: $d is absent; its files are skipped"
      continue
    fi
    for f in "$d"/*; do
      [ -f "$f" ] || continue
      case "${f##*/}" in
        README* | SHA256SUMS | *.md | *.txt | *.py | *.sh | *.c | *.rc | *.def) continue ;;
      esac
      seeds+=("$f")
    done
  done
}
