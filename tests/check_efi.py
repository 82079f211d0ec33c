#!/usr/bin/python3
"""ostrin-report --json against python3-pefile on EFI programs: every .efi
(and .efi.stub) file under the folders given, each table check_pefile.py
compares (the debug directory with its CodeView records, the overlay, the
imports, exports, sections, hashes, checksum and digests among them) equal
to pefile's, with no difference accepted. So that the comparison cannot pass
on empty tables, pefile must find a CodeView record naming the program in
ipxe.efi and snponly.efi, and an overlay (the COFF symbol table after the
sections) in systemd-boot's boot manager and stub; and every file must be
aligned below a page with a section elsewhere than its RVA, the layout the
files are here for.

Usage: check_efi.py OSTRIN_REPORT DIR...
"""

import json
import os
import subprocess
import sys

import pefile

import check_pefile

# file -> what pefile must find in it
MUST_HOLD = {
    'ipxe.efi': 'codeview',
    'snponly.efi': 'codeview',
    'systemd-bootx64.efi': 'overlay',
    'linuxx64.efi.stub': 'overlay',
}


def efi_files(roots):
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                # ipxe's /usr/lib/ipxe/ipxe.efi is a link to /boot/ipxe.efi,
                # which leads out of the package's tree.
                if (name.endswith('.efi') or name.endswith('.efi.stub')) and not os.path.islink(path):
                    yield name, path


def holds(want, name, what):
    if what == 'codeview':
        return any(e['codeview'] is not None and e['codeview']['pdb'] == name for e in want['debug'])
    return want['overlay'] is not None


def main():
    report, roots = sys.argv[1], sys.argv[2:]
    failures = checked = 0
    seen = set()
    for name, path in sorted(efi_files(roots)):
        pe = pefile.PE(path)
        sections = pe.sections
        if pe.OPTIONAL_HEADER.SectionAlignment >= 0x1000 or all(
                s.SizeOfRawData == 0 or s.PointerToRawData == s.VirtualAddress for s in sections):
            print('%s: not aligned below a page with its sections elsewhere' % path)
            failures += 1
        run = subprocess.run([report, '--json', '--digests', path], capture_output=True, check=False)
        doc = json.loads(run.stdout)
        want = check_pefile.pefile_view(pe)
        have = check_pefile.ostrin_view(doc)
        want.update(check_pefile.pefile_triage(pe, path))
        have.update(check_pefile.ostrin_triage(doc))
        checked += 1
        seen.add(name)
        for k in sorted(k for k in want if want[k] != have[k]):
            failures += 1
            print('%s: %s differs from pefile' % (path, k))
            print('  pefile  %s: %.300s' % (k, json.dumps(want[k])))
            print('  ostrin  %s: %.300s' % (k, json.dumps(have[k])))
        if doc['diagnostics']:
            failures += 1
            print('%s: diagnostics %s' % (path, doc['diagnostics']))
        if name in MUST_HOLD and not holds(want, name, MUST_HOLD[name]):
            failures += 1
            print('%s: pefile finds no %s' % (path, MUST_HOLD[name]))
    for name in sorted(set(MUST_HOLD) - seen):
        failures += 1
        print('%s: not found' % name)
    print('%d EFI programs compared with pefile, %d failures' % (checked, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
