#!/usr/bin/python3
"""ostrin-report --json against python3-pefile on the corpus of odd PE files
(or the fixtures).

Usage: check_pefile.py OSTRIN_REPORT DIR [MIN_FILES]

For every file of DIR that pefile parses, the import and delay-load import tables
(DLLs, names and ordinals), the exports (ordinal, name), the raw section
names, the Rich header (key, entries, hash, whether the key is the one the
linker computes), the debug directory with its CodeView records, the TLS
directory with its callbacks, the load configuration and the leaves of
the resource tree must equal pefile's, except for the files in KNOWN and
KNOWN_RESOURCES below, each with the reason the two readers part.
"""

import json
import os
import subprocess
import sys

import pefile

import pefile_tables

# file -> (what differs, why)
KNOWN = {
    '65535sects.exe': ('sections', 'pefile reads at most 2048 section headers'),
    'maxsecXP.exe': ('sections', 'pefile gives up on a section table with many odd headers'),
    'd_resource.dll': ('exports sections', 'junk headers (SectionAlignment 0xFFFFFFFF, 65535 sections): pefile stops at the first odd header'),
    'ctxt-ld.exe': ('imports', 'pefile drops a descriptor whose entry has an empty name'),
    'dllemptyexp-ld.exe': ('imports', 'pefile drops a descriptor whose entry has an empty name'),
    'imports_nothunk.exe': ('imports', 'pefile drops a descriptor with no entries'),
    'manyimportsW7.exe': ('imports', 'pefile drops descriptors whose hint/name entries overlap their lookup table'),
    'importsdotXP.exe': ('imports', 'pefile replaces DLL names it finds odd with "*invalid*"'),
    'ownexportsdot.exe': ('imports', 'pefile replaces DLL names it finds odd with "*invalid*"'),
    'dllweirdexp-ld.exe': ('imports', 'pefile drops import names it finds odd'),
    'dllweirdexp.dll': ('exports', 'pefile drops export names it finds odd'),
    'exports_doc.exe': ('exports', 'pefile drops export names it finds odd (spaces)'),
    'importshint.exe': ('exports', 'pefile drops export names it finds odd'),
    'ownexports2.exe': ('imports exports', 'pefile drops names it finds odd'),
    'exportsdata.exe': ('imports', 'pefile leaves out an import by ordinal 0'),
    'imports_badterm.exe': ('imports', 'a descriptor without a Name ends the table for the loader; pefile reads on'),
    'imports_virtdesc.exe': ('imports', 'the first descriptor begins in the zeros after the headers; pefile cannot read it'),
    'weirdsord.exe': ('imports', 'pefile cuts the DLL name at PointerToRawData + SizeOfRawData; the loader reads whole file-alignment units'),
    'imports_relocW7.exe': ('imports', 'base relocations write the import descriptors at load time; neither reader applies them'),
    'lfanew_relocW7.exe': ('imports exports', 'base relocations change the headers at load time; neither reader applies them'),
    'foldedhdr.exe': ('exports', 'the data directories are junk in the file; pefile gives none, Ostrin names the damage'),
    'foldedhdrW7.exe': ('exports', 'the data directories are junk in the file; pefile gives none, Ostrin names the damage'),
    'maxvals.exe': ('exports', 'export directory at RVA 0xFFFFFFFF: pefile gives none, Ostrin names the damage'),
    'dllord.dll': ('exports', 'pefile gives up on the whole export directory; Ostrin lists the slots it can read and names the damage'),
    # Debian's clamav-testfiles (tests/check_clamav.sh)
    'clam-upack.exe': ('imports', 'pefile cuts the section at PointerToRawData + SizeOfRawData (0x200), inside the first descriptor; the loader reads the whole file-alignment unit'),
    'tinydll.dll': ('exports', 'export directory outside the image: pefile gives none, Ostrin names the damage'),
}

# The resource tree: file -> why pefile's leaves differ from Ostrin's.
KNOWN_RESOURCES = {
    'd_resource.dll': 'junk headers: pefile stops at the first odd header and reads no data directory; '
                      'Ostrin reads the one leaf the tree holds',
    # Debian's clamav-testfiles (tests/check_clamav.sh)
    'clam-mew.exe': 'the manifest\'s RVA lies in a section without raw data, zeros the packer fills at run time: '
                    'Ostrin gives no file offset; pefile gives 0x2058, past the end of the file of 1560 bytes',
}


def text(b):
    """A name's bytes as the README says --json shows them: each valid UTF-8
    sequence as it is, every other byte as Windows-1252 (its five holes as
    the C1 controls of the same number)."""
    if b is None:
        return None
    out = []
    i = 0
    while i < len(b):
        c = b[i]
        n = 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else 4 if 0xF0 <= c <= 0xF4 else 1
        if n > 1:
            try:
                out.append(b[i:i + n].decode('utf-8'))
                i += n
                continue
            except UnicodeDecodeError:
                pass
        out.append(bytes([c]).decode('cp1252', errors='ignore') or chr(c))
        i += 1
    return ''.join(out)


def pefile_view(pe):
    imports = []
    for attr in ('DIRECTORY_ENTRY_IMPORT', 'DIRECTORY_ENTRY_DELAY_IMPORT'):
        for d in getattr(pe, attr, None) or []:
            imports.append({'dll': text(d.dll), 'entries': [
                {'ordinal': i.ordinal} if i.import_by_ordinal else {'name': text(i.name)} for i in d.imports]})
    exports = None
    if hasattr(pe, 'DIRECTORY_ENTRY_EXPORT'):
        exports = sorted((s.ordinal, text(s.name)) for s in pe.DIRECTORY_ENTRY_EXPORT.symbols)
    sections = [text(s.Name.rstrip(b'\0')) for s in pe.sections]
    return {'imports': imports, 'exports': exports, 'sections': sections,
            'rich_header': pefile_tables.rich_header(pe), 'debug': pefile_tables.debug(pe),
            'tls': pefile_tables.tls(pe), 'load_config': pefile_tables.load_config(pe),
            'resources': pefile_resources(pe)}


RESOURCE_TYPES = {v: k[len('RT_'):] for k, v in pefile.RESOURCE_TYPE.items() if isinstance(v, int)}


def pefile_resources(pe):
    """The leaves of pefile's resource tree as --json lists them: a type ID
    as {"value", "name"}, names as strings, the data's file offset."""
    def key(entry):
        return str(entry.name) if entry.name is not None else entry.id

    def offset(rva):
        try:
            return pe.get_offset_from_rva(rva)
        except pefile.PEFormatError:
            return None

    leaves = []
    root = getattr(pe, 'DIRECTORY_ENTRY_RESOURCE', None)
    for t in root.entries if root is not None else []:
        kind = str(t.name) if t.name is not None else {'value': t.id, 'name': RESOURCE_TYPES.get(t.id)}
        for n in getattr(getattr(t, 'directory', None), 'entries', []):
            for lang in getattr(getattr(n, 'directory', None), 'entries', []):
                data = getattr(lang, 'data', None)
                if data is None:
                    continue
                leaves.append({'type': kind, 'name': key(n), 'language': key(lang), 'code_page': data.struct.CodePage,
                               'offset': offset(data.struct.OffsetToData), 'size': data.struct.Size})
    return leaves


def ostrin_view(doc):
    imports = [{'dll': d['dll'], 'entries': [
        {'ordinal': e['ordinal']} if 'ordinal' in e else {'name': e['name']} for e in d['entries']]}
        for d in doc['imports']]
    exports = None
    if doc['exports'] is not None:
        exports = sorted((e['ordinal'], e['name']) for e in doc['exports']['entries'])
    return {'imports': imports, 'exports': exports, 'sections': [s['raw_name'] for s in doc['sections']],
            'rich_header': doc['rich_header'], 'debug': pefile_tables.ostrin_debug(doc['debug']),
            'tls': doc['tls'], 'load_config': pefile_tables.ostrin_load_config(doc['load_config']),
            'resources': doc['resources']}


def main():
    report, corpus = sys.argv[1:3]
    least = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    files = sorted(n for n in os.listdir(corpus) if n not in ('README.md', 'SHA256SUMS'))
    failures = checked = 0
    for name in files:
        path = os.path.join(corpus, name)
        if not os.path.isfile(path):
            continue
        try:
            pe = pefile.PE(path)
        except pefile.PEFormatError:
            continue
        run = subprocess.run([report, '--json', path], capture_output=True, check=False)
        doc = json.loads(run.stdout)
        if doc.get('format') is None:
            print('%s: pefile reads a PE, ostrin-report none' % name)
            failures += 1
            continue
        checked += 1
        want, have = pefile_view(pe), ostrin_view(doc)
        differ = sorted(k for k in want if want[k] != have[k])
        known = KNOWN.get(name, ('', ''))[0].split()
        if name in KNOWN_RESOURCES:
            known.append('resources')
        if differ != sorted(known):
            failures += 1
            print('%s: %s differ from pefile (known: %s)' % (name, ' '.join(differ) or 'none', ' '.join(known) or 'none'))
            for k in differ:
                print('  pefile  %s: %.300s' % (k, json.dumps(want[k])))
                print('  ostrin  %s: %.300s' % (k, json.dumps(have[k])))
    print('%d files compared with pefile, %d failures' % (checked, failures))
    return 1 if failures or checked < least else 0


if __name__ == '__main__':
    sys.exit(main())
