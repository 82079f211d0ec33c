#!/usr/bin/python3
"""ostrin-report --json's `clr` against monodis (Debian's mono-utils): the
Assembly row (`monodis --assembly`: name, version, culture, public key) and
every AssemblyRef row (`monodis --assemblyref`: name, version, flags, public
key or token), and for an assembly in the global assembly cache the
version and token its folder is named by. Tokens are worked out here from the key monodis dumps, with
Python's own SHA-1. monodis stops at an assembly without a #GUID stream;
for the files in NO_GUID_HEAP it reads a copy that has one instead.

Usage: check_clr.py OSTRIN_REPORT MONODIS FILE...
"""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

# Files without a #GUID stream, on which monodis stops ("Assertion at
# image.c: condition `image->heap_guid.data' not met"), having found the CLR
# header and the metadata: tinynet.exe keeps its CLR header in data
# directory 14 past a NumberOfRvaAndSizes of 2, which the runtime reads
# anyway. monodis reads a copy in which the #US stream's header is made a
# #GUID header over 16 of its bytes (the version string cut from 8 bytes to
# 4 to make room); the tables and the #Strings and #Blob heaps are the file's own.
NO_GUID_HEAP = {'tinynet.exe'}


def with_guid_heap(path, out):
    data = bytearray(open(path, 'rb').read())
    nt = struct.unpack_from('<I', data, 0x3C)[0]
    plus = struct.unpack_from('<H', data, nt + 24)[0] == 0x20B
    slot = nt + 24 + (112 if plus else 96) + 14 * 8
    cor = struct.unpack_from('<I', data, slot)[0]
    # The sections' RVAs lead to the file offsets of the CLR header and the root.
    count = struct.unpack_from('<H', data, nt + 6)[0]
    table = nt + 24 + struct.unpack_from('<H', data, nt + 20)[0]

    def offset(rva):
        for i in range(count):
            size, va, raw_size, raw = struct.unpack_from('<IIII', data, table + 40 * i + 8)
            if va <= rva < va + max(size, raw_size):
                return rva - va + raw
        raise ValueError('RVA 0x%X in no section' % rva)

    root = offset(struct.unpack_from('<I', data, offset(cor) + 8)[0])
    assert data[root:root + 4] == b'BSJB'
    length = struct.unpack_from('<I', data, root + 12)[0]
    flags, n = struct.unpack_from('<HH', data, root + 16 + length)
    at = root + 20 + length
    streams = {}
    for _ in range(n):
        off, size = struct.unpack_from('<II', data, at)
        name = bytes(data[at + 8:data.index(0, at + 8)])
        streams[name] = (off, size)
        at += 8 + (len(name) + 4) // 4 * 4
    new = struct.pack('<I', 4) + b'v2.0' + struct.pack('<HH', flags, 4)
    for name in (b'#~', b'#Strings', b'#Blob'):
        new += struct.pack('<II', *streams[name]) + name + b'\0' * (4 - len(name) % 4)
    new += struct.pack('<II', streams[b'#US'][0], 16) + b'#GUID\0\0\0'
    assert len(new) == at - (root + 12) and streams[b'#US'][1] >= 16
    data[root + 12:at] = new
    with open(out, 'wb') as f:
        f.write(data)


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
    work = tempfile.mkdtemp()
    for path in sys.argv[3:]:
        doc = json.loads(subprocess.run([report, '--json', path], capture_output=True, check=False).stdout)
        read = path
        if os.path.basename(path) in NO_GUID_HEAP:
            stops = subprocess.run([monodis, '--assembly', path], capture_output=True, check=False, text=True)
            # The assertion's line goes to standard output.
            said = (stops.stdout + stops.stderr).strip()
            if stops.returncode == 0 or 'heap_guid' not in said:
                failures += 1
                print('%s: monodis does not stop at the missing #GUID stream: %s' % (path, said))
            read = os.path.join(work, os.path.basename(path))
            with_guid_heap(path, read)
        clr = doc.get('clr')
        if clr is None:
            print('%s: ostrin-report finds no CLR header' % path)
            failures += 1
            continue
        checked += 1
        want = monodis_assembly(monodis, read)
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
        want_refs = monodis_refs(monodis, read)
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
