#!/usr/bin/python3
"""ostrin-report --json against python3-pefile on the corpus of odd PE files
(or the fixtures).

Usage: check_pefile.py OSTRIN_REPORT DIR [MIN_FILES]

For every file of DIR that pefile parses, the import and delay-load import tables
(DLLs, names and ordinals), the exports (ordinal, name), the raw section
names, the Rich header (key, entries, hash, whether the key is the one the
linker computes), the debug directory with its CodeView records, the TLS
directory with its callbacks, the load configuration, the leaves of the
resource tree, the place of the certificate table, the import and export
hashes, the checksum, the overlay and
what --digests adds (the file's MD5, SHA-1 and SHA-256, each section's
entropy and SHA-256) must equal pefile's, except for the files in KNOWN,
KNOWN_TRIAGE and KNOWN_RESOURCES below, each with the reason the two
readers part.
"""

import hashlib
import json
import os
import struct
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

# The same for the hashes, the checksum, the overlay and the digests.
FLAT = ('a flat image (SectionAlignment below the page size): the loader maps the file itself up to '
        'SizeOfImage rounded up to a page; pefile counts only the optional header, sections and directories')
TABLE_LAST = 'the section table ends the file; pefile counts the headers only up to the end of the optional header'
TINY = ('the 97-byte file ends inside the optional header: pefile sums what its write() pads it to (124 bytes), '
        'Ostrin the file as it is')
FEWER_SECTIONS = 'pefile reads fewer sections (above)'
AS_IMPORTS = 'the import table differs (above)'
KNOWN_TRIAGE = {
    '65535sects.exe': ('section_digests', FEWER_SECTIONS),
    'maxsecXP.exe': ('section_digests overlay', FEWER_SECTIONS + '; ' + FLAT),
    'd_resource.dll': ('section_digests overlay', FEWER_SECTIONS + '; SizeOfHeaders (0x1000) reaches past the end '
                       'of the file, pefile counts only the optional header'),
    'imports_badterm.exe': ('imphash', AS_IMPORTS),
    'imports_relocW7.exe': ('imphash', AS_IMPORTS),
    'imports_virtdesc.exe': ('imphash', AS_IMPORTS),
    'weirdsord.exe': ('imphash overlay', AS_IMPORTS + '; the loader reads whole FileAlignment units (0x40000) of '
                      'the raw data, up to the end of the file; pefile stops at PointerToRawData + SizeOfRawData'),
    'delayfake.exe': ('checksum', 'pefile sums what its write() makes of the file, which writes its parsed '
                      'delay-load descriptors back over bytes other structures share; Ostrin sums the file'),
    'delayimports.exe': ('checksum', 'pefile sums what its write() makes of the file, which writes its parsed '
                         'delay-load descriptors back over bytes other structures share; Ostrin sums the file'),
    'tinyXP.exe': ('checksum overlay', TINY + '; ' + FLAT),
    'tinydllXP.dll': ('checksum overlay', TINY + '; ' + FLAT),
    'tinydrivXP.sys': ('checksum overlay', TINY + '; ' + FLAT),
    'appendedhdr.exe': ('overlay', TABLE_LAST),
    'appendedsecttbl.exe': ('overlay', TABLE_LAST),
    'apphdrW7.exe': ('overlay', TABLE_LAST),
    'appsectableW7.exe': ('overlay', TABLE_LAST),
    'footer.exe': ('overlay', TABLE_LAST),
    'foldedhdr.exe': ('overlay', TABLE_LAST),
    'foldedhdrW7.exe': ('overlay', TABLE_LAST),
    'signature.exe': ('overlay', 'the certificate table (the signature) ends the file; pefile counts it as overlay'),
    'standard.exe': ('overlay', 'the certificate table (the signature) ends the file; pefile counts it as overlay'),
    'version_std.exe': ('overlay', 'the resource directory declares 1060 bytes in a section of 512 bytes of raw '
                        'data; pefile counts a directory\'s declared size as file bytes, the loader maps only the '
                        'raw data and the rest of the file is overlay'),
    # Debian's clamav-testfiles (tests/check_clamav.sh)
    'clam-upack.exe': ('imphash', AS_IMPORTS),
    'clam.exe': ('overlay', 'SizeOfHeaders (0x400) covers the whole file of 544 bytes; pefile counts only the '
                 'optional header'),
    'clam_ISmsi_ext.exe': ('checksum', 'pefile sums what its write() makes of the file, which differs from the file '
                           'in 25 bytes; Ostrin sums the file'),
    'clam_ISmsi_int.exe': ('checksum', 'pefile sums what its write() makes of the file, which differs from the file; '
                           'Ostrin sums the file'),
}
for _name in ('hdrcode.exe', 'ibrelocW7.exe', 'lfanew_relocW7.exe', 'mini.exe', 'nosectionW7.exe', 'nosectionXP.exe',
              'nothing.dll', 'nullSOH-XP.exe', 'pdf.exe', 'pdf_zip_pe.exe', 'sc.exe', 'tiny.exe', 'tinyW7.exe',
              'tinyW7_3264.exe', 'tinyW7x64.exe', 'tinydll.dll', 'virtrelocXP.exe', 'virtsectblXP.exe'):
    KNOWN_TRIAGE[_name] = ('overlay', FLAT)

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


def pefile_triage(pe, path):
    with open(path, 'rb') as f:
        data = f.read()
    # Before generate_checksum, which replaces pefile's copy of the file with
    # what its write() makes of it.
    sections = [{'entropy': s.get_entropy(), 'sha256': s.get_hash_sha256()} for s in pe.sections]
    start = pe.get_overlay_data_start_offset()
    try:
        checksum = {'stored': pe.OPTIONAL_HEADER.CheckSum, 'computed': pe.generate_checksum()}
    except Exception as e:  # pylint: disable=broad-except
        checksum = 'pefile fails: %s' % e
    # The certificate table's place (pefile reads none of its signatures).
    dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    security = dirs[4] if len(dirs) > 4 and dirs[4].VirtualAddress != 0 and dirs[4].Size != 0 else None
    return {
        'signature': None if security is None else {'offset': security.VirtualAddress, 'size': security.Size},
        'imphash': pe.get_imphash() or None,
        'exphash': pe.get_exphash() or None,
        'checksum': checksum,
        'overlay': None if start is None else {'offset': start, 'size': len(data) - start},
        'digests': {'md5': hashlib.md5(data).hexdigest(), 'sha1': hashlib.sha1(data).hexdigest(),
                    'sha256': hashlib.sha256(data).hexdigest()},
        'section_digests': sections,
        'clr': pefile_clr(pe),
    }


def clr_directory(pe):
    """Data directory 14 as the runtime reads it: past NumberOfRvaAndSizes
    too (where pefile lists no directory), in an optional header of the
    whole size, 224 bytes or 240 for PE32+, the only sizes it accepts."""
    dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(dirs) > 14:
        return dirs[14].VirtualAddress, dirs[14].Size
    plus = pe.OPTIONAL_HEADER.Magic == 0x20B
    if pe.FILE_HEADER.SizeOfOptionalHeader != (240 if plus else 224):
        return 0, 0
    slot = pe.OPTIONAL_HEADER.get_file_offset() + (112 if plus else 96) + 14 * 8
    return struct.unpack('<II', bytes(pe.__data__[slot:slot + 8]).ljust(8, b'\0'))


def pefile_clr(pe):
    """The CLR header fields as pefile's RVA mapping reads them: pefile
    finds data directory 14 but does not parse it."""
    rva, size = clr_directory(pe)
    if rva == 0 or size == 0:
        return None
    try:
        head = pe.get_data(rva, 72)
    except pefile.PEFormatError:
        return 'not in the image'
    if len(head) < 72:
        return 'not in the image'
    major, minor, md_rva, md_size, flags, token = struct.unpack_from('<HHIIII', head, 4)
    version = None
    try:
        root = pe.get_data(md_rva, 16)
        if md_rva and len(root) == 16 and root[:4] == b'BSJB':
            length = struct.unpack_from('<I', root, 12)[0]
            version = text(pe.get_data(md_rva + 16, length).split(b'\0')[0])
    except pefile.PEFormatError:
        pass
    return {'runtime_version': version, 'header_version': '%d.%d' % (major, minor), 'flags': flags,
            'entry_point_token': '0x%X' % token}


def ostrin_clr(doc):
    clr = doc['clr']
    if clr is None:
        # Where the header is not in the image, a diagnostic says so.
        if any(d['where'] == 'clr' for d in doc['diagnostics']):
            return 'not in the image'
        return None
    return {'runtime_version': clr['runtime_version'], 'header_version': clr['header_version'],
            'flags': clr['flags']['value'], 'entry_point_token': clr['entry_point_token']}


def ostrin_triage(doc):
    signature = doc['signature']
    return {
        'signature': None if signature is None else {'offset': signature['offset'], 'size': signature['size']},
        'imphash': doc['imphash'],
        'exphash': doc['exphash'],
        'checksum': doc['checksum'],
        'overlay': doc['overlay'],
        'digests': doc['digests'],
        'section_digests': [{'entropy': s['entropy'], 'sha256': s['sha256']} for s in doc['sections']],
        'clr': ostrin_clr(doc),
    }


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
    files = sorted(n for n in os.listdir(corpus)
                   if n not in ('README.md', 'SHA256SUMS') and os.path.isfile(os.path.join(corpus, n)))
    failures = checked = 0
    for name in files:
        path = os.path.join(corpus, name)
        if not os.path.isfile(path):
            continue
        try:
            pe = pefile.PE(path)
        except pefile.PEFormatError:
            continue
        run = subprocess.run([report, '--json', '--digests', path], capture_output=True, check=False)
        doc = json.loads(run.stdout)
        if doc.get('format') is None:
            print('%s: pefile reads a PE, ostrin-report none' % name)
            failures += 1
            continue
        checked += 1
        want, have = pefile_view(pe), ostrin_view(doc)
        differ = sorted(k for k in want if want[k] != have[k])
        known = KNOWN.get(name, ('', ''))[0].split()
        want_triage, have_triage = pefile_triage(pe, path), ostrin_triage(doc)
        want.update(want_triage)
        have.update(have_triage)
        differ += sorted(k for k in want_triage if want_triage[k] != have_triage[k])
        known += KNOWN_TRIAGE.get(name, ('', ''))[0].split()
        if name in KNOWN_RESOURCES:
            known.append('resources')
        if sorted(differ) != sorted(known):
            failures += 1
            print('%s: %s differ from pefile (known: %s)' % (name, ' '.join(differ) or 'none', ' '.join(known) or 'none'))
            for k in differ:
                print('  pefile  %s: %.300s' % (k, json.dumps(want[k])))
                print('  ostrin  %s: %.300s' % (k, json.dumps(have[k])))
    print('%d files compared with pefile, %d failures' % (checked, failures))
    return 1 if failures or checked < least else 0


if __name__ == '__main__':
    sys.exit(main())
