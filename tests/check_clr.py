#!/usr/bin/python3
"""ostrin-report --json's `clr` against monodis (Debian's mono-utils): the
Assembly row (`monodis --assembly`: name, version, culture, public key) and
every AssemblyRef row (`monodis --assemblyref`: name, version, flags, public
key or token), and for an assembly in the global assembly cache the
version and token its folder is named by. Tokens are worked out here from the key monodis dumps, with
Python's own SHA-1.

Usage: check_clr.py OSTRIN_REPORT MONODIS FILE...
"""

import hashlib
import json
import re
import subprocess
import sys


def token_of(key, full):
    if not key:
        return None
    if full:
        return hashlib.sha1(key).digest()[-8:][::-1].hex()
    return key.hex()


def dump_bytes(lines):
    out = bytearray()
    for line in lines:
        m = re.match(r'^0x[0-9a-fA-F]+: ((?:[0-9A-Fa-f]{2} ?)+)$', line.strip())
        if not m:
            break
        out += bytes.fromhex(m.group(1))
    return bytes(out)


def monodis_assembly(monodis, path):
    text = subprocess.run([monodis, '--assembly', path], capture_output=True, check=True, text=True).stdout
    lines = text.splitlines()
    fields = {}
    key = b''
    for i, line in enumerate(lines):
        m = re.match(r'^(Name|Version|Culture):\s*(.*)$', line)
        if m:
            fields[m.group(1)] = m.group(2).strip()
        if line.strip() == 'Dump:':
            key = dump_bytes(lines[i + 1:])
    if 'Name' not in fields:
        return None
    return {'name': fields['Name'], 'version': fields['Version'], 'culture': fields.get('Culture') or None,
            'public_key_token': token_of(key, True)}


def monodis_refs(monodis, path):
    text = subprocess.run([monodis, '--assemblyref', path], capture_output=True, check=True, text=True).stdout
    lines = text.splitlines()
    refs = []
    for i, line in enumerate(lines):
        m = re.match(r'^\d+: Version=(\S+)$', line)
        if m:
            refs.append({'version': m.group(1), 'key': b''})
            continue
        m = re.match(r'^\t(Name|Flags)=(.*)$', line)
        if m and refs:
            refs[-1][m.group(1)] = m.group(2)
        if line.strip() == 'Public Key:' and refs:
            refs[-1]['key'] = dump_bytes(lines[i + 1:])
    return [{'name': r['Name'], 'version': r['version'],
             'public_key_token': token_of(r['key'], int(r['Flags'], 16) & 1)} for r in refs]


def main():
    report, monodis = sys.argv[1:3]
    failures = checked = refs = 0
    for path in sys.argv[3:]:
        doc = json.loads(subprocess.run([report, '--json', path], capture_output=True, check=False).stdout)
        clr = doc.get('clr')
        if clr is None:
            print('%s: ostrin-report finds no CLR header' % path)
            failures += 1
            continue
        checked += 1
        want = monodis_assembly(monodis, path)
        have = clr['assembly']
        if want != have:
            failures += 1
            print('%s: assembly\n  monodis %s\n  ostrin  %s' % (path, want, have))
        # The global assembly cache files an assembly under its name, then
        # version__token.
        gac = re.search(r'/gac/([^/]+)/([0-9.]+)__([0-9a-f]{16})/[^/]+$', path)
        if gac and have and (have['name'], have['version'], have['public_key_token']) != gac.groups():
            failures += 1
            print('%s: assembly %s is not what its folder says' % (path, have))
        want_refs = monodis_refs(monodis, path)
        have_refs = [{k: r[k] for k in ('name', 'version', 'public_key_token')} for r in clr['assembly_refs']]
        refs += len(want_refs)
        if want_refs != have_refs:
            failures += 1
            print('%s: assembly refs\n  monodis %s\n  ostrin  %s' % (path, want_refs, have_refs))
        if [d for d in doc['diagnostics'] if d['where'] == 'clr']:
            failures += 1
            print('%s: diagnostics %s' % (path, doc['diagnostics']))
    print('%d assemblies and %d references compared with monodis, %d failures' % (checked, refs, failures))
    return 1 if failures or checked == 0 else 0


if __name__ == '__main__':
    sys.exit(main())
