#!/usr/bin/env bash
# ostrin-report --json against python3-pefile on the EFI programs of Debian's
# ipxe (ipxe.efi, snponly.efi: 32-byte alignment) and systemd-boot-efi (the
# boot manager and the stub of unified kernel images: 512-byte alignment),
# images aligned below a page whose sections lie elsewhere than their RVAs,
# fetched once into a cache folder. Skips (77) when a package cannot be
# fetched.
# Usage: check_efi.sh OSTRIN_REPORT CACHE_DIR
set -euo pipefail
report=$1 cache=$2
here=$(dirname "$0")
ipxe=$(bash "$here/fetch_deb.sh" "$cache" ipxe) || exit $?
boot=$(bash "$here/fetch_deb.sh" "$cache" systemd-boot-efi) || exit $?
exec /usr/bin/python3 "$here/check_efi.py" "$report" "$ipxe" "$boot"
