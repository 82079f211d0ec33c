#!/usr/bin/python3
"""The fields of ostrin-report --json, as far as python3-pefile reads them,
for the benchmark against ostrin-report (bench/run.sh, 1f).

Usage: pefile_fields.py FILE...

For each FILE one JSON line: the headers, the sections, the version
strings, the exports, the imports (import table, then delay-load table),
the import and export hashes, the Rich header, the debug directory with its
CodeView records, TLS with its callbacks, the load configuration, the
checksum, the overlay, the resource leaves and the manifest's fields (read
with Python's own XML parser, as the tests do). The tables are built by the
helpers the tests compare --json with. A file pefile cannot parse gives
{"path", "error"} and the next file follows.
"""

import json
import os
import sys

import pefile

_tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests')
sys.path.insert(0, os.path.join(_tests, 'fixtures'))
sys.path.insert(0, _tests)
import check_pefile  # noqa: E402
import gen_json_expected  # noqa: E402
import pefile_tables  # noqa: E402

text = check_pefile.text
flags = gen_json_expected.flags


def version(pe):
    if not hasattr(pe, 'VS_FIXEDFILEINFO'):
        return None
    f = pe.VS_FIXEDFILEINFO[0]
    ver = lambda ms, ls: '%d.%d.%d.%d' % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    out = {'file_version': ver(f.FileVersionMS, f.FileVersionLS),
           'product_version': ver(f.ProductVersionMS, f.ProductVersionLS), 'strings': {}, 'translations': []}
    for info in pe.FileInfo[0] if hasattr(pe, 'FileInfo') and pe.FileInfo else []:
        if info.Key == b'StringFileInfo':
            for table in info.StringTable:
                out['strings'][text(table.LangID)] = {text(k): text(v) for k, v in table.entries.items()}
        elif info.Key == b'VarFileInfo':
            # pefile keeps only the last pair; the words follow the Var's
            # header and key (L"Translation"), DWORD aligned.
            for var in info.Var:
                value = (var.get_file_offset() + 6 + 24 + 3) & ~3
                raw = pe.__data__[value:value + var.ValueLength]
                for i in range(0, len(raw) - 3, 4):
                    lang, cp = int.from_bytes(raw[i:i + 2], 'little'), int.from_bytes(raw[i + 2:i + 4], 'little')
                    out['translations'].append('%04X%04X' % (lang, cp))
    return out


def exports(pe):
    if not hasattr(pe, 'DIRECTORY_ENTRY_EXPORT'):
        return None
    e = pe.DIRECTORY_ENTRY_EXPORT
    return {'dll_name': text(pe.get_string_at_rva(e.struct.Name)), 'ordinal_base': e.struct.Base,
            'entries': [{'ordinal': s.ordinal, 'name': text(s.name), 'rva': None if s.forwarder else s.address,
                         'forwarder': text(s.forwarder)} for s in sorted(e.symbols, key=lambda s: s.ordinal)]}


def imports(pe):
    out = []
    for delayed, attr in ((False, 'DIRECTORY_ENTRY_IMPORT'), (True, 'DIRECTORY_ENTRY_DELAY_IMPORT')):
        for d in getattr(pe, attr, None) or []:
            out.append({'dll': text(d.dll), 'delayed': delayed,
                        'entries': [{'ordinal': i.ordinal} if i.import_by_ordinal else
                                    {'name': text(i.name), 'hint': i.hint} for i in d.imports]})
    return out


def manifest(pe):
    """The first RT_MANIFEST leaf's fields, None when there is none or it is no XML."""
    root = getattr(pe, 'DIRECTORY_ENTRY_RESOURCE', None)
    for t in root.entries if root is not None else []:
        if t.name is not None or t.id != 24:
            continue
        for n in getattr(getattr(t, 'directory', None), 'entries', []):
            for lang in getattr(getattr(n, 'directory', None), 'entries', []):
                data = getattr(lang, 'data', None)
                if data is None:
                    continue
                try:
                    return gen_json_expected.manifest_fields(pe.get_data(data.struct.OffsetToData, data.struct.Size))
                except Exception:  # pylint: disable=broad-except
                    return None
    return None


def subsystem(value):
    name = pefile.SUBSYSTEM_TYPE.get(value)
    return name[len('IMAGE_SUBSYSTEM_'):] if isinstance(name, str) else None


def describe(path):
    pe = pefile.PE(path)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    start = pe.get_overlay_data_start_offset()
    d = {
        'path': path,
        'format': 'PE32+' if oh.Magic == 0x20B else 'PE32',
        'machine': {'value': fh.Machine, 'name': gen_json_expected.MACHINES.get(fh.Machine)},
        'timestamp': fh.TimeDateStamp,
        'characteristics': {'value': fh.Characteristics,
                            'flags': flags('IMAGE_FILE_', fh.Characteristics, pefile.image_characteristics)},
        'subsystem': {'value': oh.Subsystem, 'name': subsystem(oh.Subsystem)},
        'dll_characteristics': {'value': oh.DllCharacteristics,
                                'flags': flags('IMAGE_DLLCHARACTERISTICS_', oh.DllCharacteristics,
                                               pefile.dll_characteristics)},
        'image_base': '0x%X' % oh.ImageBase,
        'entry_point': '0x%X' % oh.AddressOfEntryPoint,
        'sections': [{'raw_name': text(s.Name.rstrip(b'\0')), 'virtual_address': s.VirtualAddress,
                      'virtual_size': s.Misc_VirtualSize, 'raw_offset': s.PointerToRawData,
                      'raw_size': s.SizeOfRawData, 'characteristics': s.Characteristics} for s in pe.sections],
        'version': version(pe),
        'exports': exports(pe),
        'imports': imports(pe),
        'rich_header': pefile_tables.rich_header(pe),
        'debug': pefile_tables.debug(pe),
        'tls': pefile_tables.tls(pe),
        'load_config': pefile_tables.load_config(pe),
        'imphash': pe.get_imphash() or None,
        'exphash': pe.get_exphash() or None,
        'overlay': None if start is None else {'offset': start, 'size': len(pe.__data__) - start},
        'resources': check_pefile.pefile_resources(pe),
        'manifest': manifest(pe),
    }
    # Last: generate_checksum replaces pefile's copy of the file with what
    # its write() makes of it.
    d['checksum'] = {'stored': oh.CheckSum, 'computed': pe.generate_checksum()}
    return d


def main():
    out = sys.stdout
    for path in sys.argv[1:]:
        try:
            line = describe(path)
        except Exception as e:  # pylint: disable=broad-except
            line = {'path': path, 'error': '%s: %s' % (type(e).__name__, e)}
        out.write(json.dumps(line, ensure_ascii=False) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
