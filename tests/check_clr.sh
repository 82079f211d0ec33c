#!/usr/bin/env bash
# The CLR header and metadata in ostrin-report --json against monodis, on two
# assemblies mcs builds here from tests/clr/clr.cs (a library with a version,
# a culture, the framework public key and references, and a program without), on
# the .NET programs of the corpus, and on the Mono assemblies of a few of
# Debian's libmono-*-cil packages, fetched once into a cache folder (left out,
# with a message, when they cannot be fetched). An assembly in the global
# assembly cache is also checked against the folder it lies in, named
# version__token. Skips (77) when mcs or monodis is missing.
# Usage: check_clr.sh OSTRIN_REPORT CACHE_DIR
set -euo pipefail
report=$1 cache=$2
here=$(dirname "$0")
for tool in mcs monodis; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is missing (Debian's mono-mcs, mono-utils)" >&2
    exit 77
  fi
done
work=$cache/clr
mkdir -p "$work"
# The framework key, which stands for the key of the framework's own assemblies:
# its token is b77a5c561934e089.
printf '\0\0\0\0\0\0\0\0\4\0\0\0\0\0\0\0' >"$work/framework.pub"
mcs -nologo -target:library -deterministic -delaysign+ -keyfile:"$work/framework.pub" -r:System.dll -r:System.Xml.dll \
  -out:"$work/clrtest.dll" "$here/clr/clr.cs"
mcs -nologo -target:exe -define:PLAIN -out:"$work/clrplain.exe" "$here/clr/clr.cs"
# And the .NET programs of the corpus: tinynet.exe keeps its CLR header past
# a NumberOfRvaAndSizes of 2.
files=("$work/clrtest.dll" "$work/clrplain.exe" "$here/corpus/pe-oddities/dotnet20.exe"
  "$here/corpus/pe-oddities/tinynet.exe")
for package in libmono-corlib4.5-dll libmono-system4.0-cil libmono-system-xml4.0-cil libmono-cecil-private-cil; do
  if root=$(bash "$here/fetch_deb.sh" "$cache" $package); then
    while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$root/usr/lib/mono" -name '*.dll' -type f -print0)
  else
    echo "left out: $package could not be fetched"
  fi
done
exec /usr/bin/python3 "$here/check_clr.py" "$report" monodis "${files[@]}"
