"""The Rich header, debug directory, TLS and load configuration as
ostrin-report --json shows them, read with python3-pefile (and, where pefile
reads nothing, from the bytes by the format's rules), for check_pefile.py
and fixtures/gen_json_expected.py."""

import struct

import pefile


def _text(b):
    return b.decode('utf-8', errors='replace') if b is not None else None


def _rol(v, n):
    n %= 32
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF if n else v


def rich_key(data, dans, comp_ids_counts):
    """The key the linker computes: the offset of DanS, each byte before it
    (e_lfanew as zeros) rotated left by its offset, each comp id rotated
    left by its count."""
    key = dans
    for i in range(dans):
        if 0x3C <= i < 0x40:
            continue
        key += _rol(data[i], i)
    for comp_id, count in comp_ids_counts:
        key += _rol(comp_id, count)
    return key & 0xFFFFFFFF


def rich_header(pe):
    rh = getattr(pe, 'RICH_HEADER', None)
    if rh is None:
        return None
    values = rh.values
    pairs = [(values[i], values[i + 1]) for i in range(0, len(values) - 1, 2)]
    key = struct.unpack('<I', rh.key)[0]
    return {'key': '0x%08X' % key,
            'entries': [{'product_id': c >> 16, 'build': c & 0xFFFF, 'count': n} for c, n in pairs],
            'hash': pe.get_rich_header_hash(),
            # pefile takes the header from 0x80 only
            'key_valid': rich_key(pe.__data__, 0x80, pairs) == key}


def _type_name(value):
    name = pefile.DEBUG_TYPE.get(value)
    return name[len('IMAGE_DEBUG_TYPE_'):] if isinstance(name, str) else None


def debug(pe):
    out = []
    for e in getattr(pe, 'DIRECTORY_ENTRY_DEBUG', None) or []:
        s, cv = e.struct, None
        x = e.entry if s.Type == 2 else None
        if x is not None and x.name == 'CV_INFO_PDB70':
            guid = '%08X-%04X-%04X-%02X%02X-%s' % (x.Signature_Data1, x.Signature_Data2, x.Signature_Data3,
                                                  x.Signature_Data4, x.Signature_Data5,
                                                  x.Signature_Data6.hex().upper())
            cv = {'format': 'RSDS', 'guid': guid, 'age': x.Age,
                  'pdb': _text(getattr(x, 'PdbFileName', b'').split(b'\0')[0]),
                  'symbol_key': x.Signature_String}
        elif x is not None and x.name == 'CV_INFO_PDB20':
            cv = {'format': 'NB10', 'guid': None, 'age': x.Age,
                  'pdb': _text(getattr(x, 'PdbFileName', b'').split(b'\0')[0]),
                  'symbol_key': '%08X%X' % (x.Signature, x.Age)}
        out.append({'type': {'value': s.Type, 'name': _type_name(s.Type)}, 'timestamp': s.TimeDateStamp,
                    'size': s.SizeOfData, 'rva': s.AddressOfRawData, 'offset': s.PointerToRawData,
                    'codeview': cv})
    return out


def tls(pe):
    t = getattr(pe, 'DIRECTORY_ENTRY_TLS', None)
    if t is None:
        return None
    s = t.struct
    plus = pe.OPTIONAL_HEADER.Magic == 0x20B
    callbacks = []
    va = s.AddressOfCallBacks
    if va:
        rva = va - pe.OPTIONAL_HEADER.ImageBase
        while len(callbacks) < 1 << 16:
            v = pe.get_qword_at_rva(rva) if plus else pe.get_dword_at_rva(rva)
            if not v:
                break
            callbacks.append('0x%X' % v)
            rva += 8 if plus else 4
    return {'start_address_of_raw_data': '0x%X' % s.StartAddressOfRawData,
            'end_address_of_raw_data': '0x%X' % s.EndAddressOfRawData,
            'address_of_index': '0x%X' % s.AddressOfIndex,
            'address_of_callbacks': '0x%X' % s.AddressOfCallBacks,
            'size_of_zero_fill': s.SizeOfZeroFill, 'characteristics': s.Characteristics,
            'callbacks': callbacks}


def load_config(pe):
    """The fields inside the structure's Size (pefile may read past it),
    guard flags by value only: pefile has no names for them."""
    lc = getattr(pe, 'DIRECTORY_ENTRY_LOAD_CONFIG', None)
    if lc is None:
        return None
    s = lc.struct
    plus = pe.OPTIONAL_HEADER.Magic == 0x20B
    offsets = s.__field_offsets__
    width = 8 if plus else 4

    def field(name, size=None):
        if name not in offsets or offsets[name] + (size or width) > s.Size:
            return None
        return getattr(s, name, None)

    hexed = lambda v: None if v is None else '0x%X' % v
    flags = field('GuardFlags', 4)
    return {'size': s.Size,
            'security_cookie': hexed(field('SecurityCookie')),
            'se_handler_table': None if plus else hexed(field('SEHandlerTable')),
            'se_handler_count': None if plus else field('SEHandlerCount'),
            'guard_cf_check_function_pointer': hexed(field('GuardCFCheckFunctionPointer')),
            'guard_cf_function_table': hexed(field('GuardCFFunctionTable')),
            'guard_cf_function_count': field('GuardCFFunctionCount'),
            'guard_flags': flags}


def ostrin_load_config(doc_value):
    """ostrin-report's load_config in the shape load_config() gives."""
    if doc_value is None:
        return None
    v = {k: doc_value[k] for k in doc_value if k not in ('guard_flags', 'ex_dll_characteristics')}
    v['guard_flags'] = doc_value['guard_flags']['value'] if doc_value['guard_flags'] else None
    return v


def ostrin_debug(doc_value):
    """ostrin-report's debug entries, with the names of types pefile does not know left out."""
    out = []
    for e in doc_value:
        e = dict(e)
        if _type_name(e['type']['value']) is None:
            e['type'] = {'value': e['type']['value'], 'name': None}
        out.append(e)
    return out
