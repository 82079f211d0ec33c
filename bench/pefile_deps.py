#!/usr/bin/python3
"""The dependency walk of ostrin-report --deps, done with python3-pefile: the
benchmark's other side (bench/run.sh, 1g) and the tests' second reader
(tests/check_deps.py).

Usage: pefile_deps.py [--prefix DIR] [--search DIR]... [--wine DIR]...
                      [--wine64 DIR]... [--wine32 DIR]... FILE...

DLLs are looked for in the --search folders, the importer's folder, the
prefix's system folder for its bitness (syswow64 for PE32 modules when the
prefix has one, else system32), drive_c/windows, then Wine's PE folders:
the --wine64 or --wine32 folders and the x86_64-windows or i386-windows
folders of each --wine installation (its root or its lib/wine folder),
in the order given, then WINEDLLPATH's; no other Wine installation is
looked for. Names compare case-insensitively, and a file of another
machine is passed over. API-set names that no file resolves go through
the .apiset section of apisetschema.dll (schema version 6). Each DLL is
parsed once per run. For each FILE one JSON line: every module of its tree
by lower-case name with its path (or null) and status, the functions
missing from it with their importer and why, and the counts of what is
missing when the program starts and through delay-load imports only.
"""

import json
import os
import struct
import sys

import pefile

FOUND, DAMAGED, MISSING, APISET, NOTPE, CANNOT = ('found', 'damaged', 'missing', 'api set not resolved',
                                                  'not a PE file', 'cannot be opened')


def lower(s):
    return s.lower()


def with_ext(name):
    return name if '.' in name else name + '.dll'


def is_api_set(name):
    n = name.lower()
    return n.startswith('api-ms-win-') or n.startswith('ext-ms-')


class Module:
    def __init__(self, path):
        self.path = path
        self.status = FOUND
        self.machine = None
        self.pe32plus = False
        self.imports = []  # (dll, delayed, [name or ordinal int])
        self.by_name = {}  # name -> forwarder (bytes) or None
        self.by_ordinal = {}
        self.apiset = None
        try:
            pe = pefile.PE(path, fast_load=True)
        except pefile.PEFormatError:
            self.status = NOTPE
            return
        except OSError:
            self.status = CANNOT
            return
        self.machine = pe.FILE_HEADER.Machine
        self.pe32plus = pe.OPTIONAL_HEADER.Magic == 0x20B
        d = pefile.DIRECTORY_ENTRY
        pe.parse_data_directories(directories=[d['IMAGE_DIRECTORY_ENTRY_IMPORT'], d['IMAGE_DIRECTORY_ENTRY_EXPORT'],
                                               d['IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT']])
        for attr, delayed in (('DIRECTORY_ENTRY_IMPORT', False), ('DIRECTORY_ENTRY_DELAY_IMPORT', True)):
            for entry in getattr(pe, attr, []):
                funcs = [i.name.decode('latin-1') if i.name is not None else i.ordinal for i in entry.imports]
                self.imports.append((entry.dll.decode('latin-1'), delayed, funcs))
        if hasattr(pe, 'DIRECTORY_ENTRY_EXPORT'):
            for s in pe.DIRECTORY_ENTRY_EXPORT.symbols:
                fwd = s.forwarder.decode('latin-1') if s.forwarder else None
                if s.name is not None:
                    self.by_name.setdefault(s.name.decode('latin-1'), fwd)
                self.by_ordinal.setdefault(s.ordinal, fwd)
        for sec in pe.sections:
            if sec.Name.rstrip(b'\0') == b'.apiset':
                self.apiset = read_schema(sec.get_data())

    def usable(self):
        return self.status in (FOUND, DAMAGED)


def read_schema(data):
    out = {}
    if len(data) < 28 or struct.unpack_from('<I', data, 0)[0] != 6:
        return out
    count, entries = struct.unpack_from('<II', data, 12)
    for i in range(count):
        e = entries + 24 * i
        if e + 24 > len(data):
            break
        _, name_off, name_len, hashed, values, nvalues = struct.unpack_from('<6I', data, e)
        if nvalues == 0 or values + 20 > len(data):
            continue
        name = data[name_off:name_off + min(hashed, name_len)].decode('utf-16-le', 'replace').lower()
        _, _, _, host_off, host_len = struct.unpack_from('<5I', data, values)
        host = data[host_off:host_off + host_len].decode('utf-16-le', 'replace')
        if host:
            out[name] = host
    return out


class Walker:
    def __init__(self, search, prefix, wine64, wine32):
        self.search, self.prefix, self.wine64, self.wine32 = search, prefix, wine64, wine32
        self.folders = {}
        self.modules = {}
        self.resolved = {}

    def listing(self, folder):
        if folder not in self.folders:
            index = {}
            try:
                for n in os.listdir(folder):
                    index.setdefault(n.lower(), n)
            except OSError:
                pass
            self.folders[folder] = index
        return self.folders[folder]

    def search_folders(self, folder, pe32plus):
        out = list(self.search) + [folder]
        if self.prefix:
            windows = os.path.join(self.prefix, 'drive_c', 'windows')
            index = self.listing(windows)
            want = 'system32' if pe32plus else 'syswow64'
            name = index.get(want) or index.get('system32') or 'system32'
            out += [os.path.join(windows, name), windows]
        out += self.wine64 if pe32plus else self.wine32
        once = []
        for f in out:
            if f not in once:
                once.append(f)
        return once

    def load(self, path):
        if path not in self.modules:
            self.modules[path] = Module(path)
        return self.modules[path]

    def resolve_file(self, name, folder, machine, pe32plus):
        key = (name.lower(), folder, machine, pe32plus)
        if key not in self.resolved:
            found = None
            for f in self.search_folders(folder, pe32plus):
                actual = self.listing(f).get(name.lower())
                if actual is None:
                    continue
                path = os.path.join(f, actual)
                if os.path.isdir(path):
                    continue
                m = self.load(path)
                if m.usable() and m.machine != machine:
                    continue
                found = m
                break
            self.resolved[key] = found
        return self.resolved[key]

    def walk(self, path):
        root = self.load(os.path.abspath(path))
        nodes = {}  # key -> {name, path, status, missing, children}
        order = []

        def node(key, name, module, status):
            if key not in nodes:
                nodes[key] = {'name': name.lower(), 'path': module.path if module else None, 'status': status,
                              'module': module, 'missing': [], 'children': {}}
                order.append(key)
                if module is not None and module.usable() and key[0] == 'p':
                    queue.append(key)
            return key

        def resolve(frm, dllname):
            m = nodes[frm]['module']
            folder = os.path.dirname(m.path)
            full = with_ext(dllname)
            f = self.resolve_file(full, folder, m.machine, m.pe32plus)
            if f is not None:
                return node(('p', f.path), full, f, f.status)
            if not is_api_set(full):
                return node(('n', full.lower()), full, None, MISSING)
            schema = self.resolve_file('apisetschema.dll', folder, m.machine, m.pe32plus)
            host = None
            if schema is not None and schema.usable() and schema.apiset is not None:
                k = full.lower()[:-4]
                k = k[:k.rfind('-')] if '-' in k else k
                host = schema.apiset.get(k)
            if host is None:
                return node(('n', full.lower()), full, None, APISET)
            h = self.resolve_file(host, folder, m.machine, m.pe32plus)
            key = ('a', full.lower())
            if key not in nodes:
                node(key, full, h, h.status if h else MISSING)
                if h is not None:
                    hk = node(('p', h.path), host, h, h.status)
                    edge(key, hk, False)
            return key

        def edge(frm, to, delayed):
            ch = nodes[frm]['children']
            ch[to] = ch.get(to, True) and delayed

        def follow(at, fwd, seen):
            while True:
                dot = fwd.find('.')
                if dot <= 0 or dot + 1 == len(fwd):
                    return 'malformed', fwd
                target = resolve(at, fwd[:dot])
                edge(at, target, False)
                t = nodes[target]['module']
                if t is None or not t.usable():
                    return 'dll missing', fwd
                func = fwd[dot + 1:]
                if func.startswith('#'):
                    try:
                        table, key = t.by_ordinal, int(func[1:])
                    except ValueError:
                        return 'malformed', fwd
                else:
                    table, key = t.by_name, func
                if key not in table:
                    return 'not found', fwd
                if (t.path, key) in seen:
                    return 'loop', fwd
                seen.add((t.path, key))
                if table[key] is None:
                    return None, None
                at, fwd = target, table[key]

        queue = []
        node(('p', root.path), os.path.basename(path), root, root.status)
        while queue:
            key = queue.pop(0)
            m = nodes[key]['module']
            for dll, delayed, funcs in m.imports:
                target = resolve(key, dll)
                edge(key, target, delayed)
                t = nodes[target]['module']
                if t is None or not t.usable():
                    continue
                for f in funcs:
                    table = t.by_ordinal if isinstance(f, int) else t.by_name
                    shown = '#%d' % f if isinstance(f, int) else f
                    if f not in table:
                        nodes[target]['missing'].append([nodes[key]['name'], shown, 'not exported', delayed, key])
                    elif table[f] is not None:
                        why, fwd = follow(target, table[f], {(t.path, f)})
                        if why:
                            nodes[target]['missing'].append([nodes[key]['name'], shown, why, delayed, key])
        start = {order[0]}
        work = [order[0]]
        while work:
            k = work.pop()
            for c, delayed in nodes[k]['children'].items():
                if not delayed and c not in start:
                    start.add(c)
                    work.append(c)
        counts = {'missing_dlls': 0, 'missing_functions': 0, 'delayed_missing_dlls': 0,
                  'delayed_missing_functions': 0}
        modules = []
        for k in order:
            n = nodes[k]
            if n['status'] not in (FOUND, DAMAGED):
                counts['missing_dlls' if k in start else 'delayed_missing_dlls'] += 1
            for miss in n['missing']:
                fatal = miss[4] in start and not miss[3]
                counts['missing_functions' if fatal else 'delayed_missing_functions'] += 1
            modules.append({'name': n['name'], 'path': n['path'], 'status': n['status'], 'delayed': k not in start,
                            'missing': sorted([m[0], m[1], m[2]] for m in n['missing'])})
        return {'path': path, 'modules': modules, **counts}


# Where Wine's layouts put its PE folders below an installation's root or
# its lib/wine folder: multiarch (Debian), lib64 and lib32 beside lib, and
# both in lib/wine (WoW64).
WINE_LAYOUT = {
    'x86_64-windows': ['', 'lib/x86_64-linux-gnu/wine', 'lib64/wine', 'lib/wine'],
    'i386-windows': ['', 'lib/i386-linux-gnu/wine', 'lib32/wine', 'lib/wine'],
}


def wine_folders(root, arch):
    return [f for f in (os.path.join(root, lib, arch) for lib in WINE_LAYOUT[arch]) if os.path.isdir(f)]


def main(argv):
    search, prefix, wine64, wine32, files = [], None, [], [], []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ('--search', '--prefix', '--wine', '--wine64', '--wine32'):
            v = argv[i + 1]
            i += 2
            {'--search': search, '--wine64': wine64, '--wine32': wine32}.get(a, []).append(v)
            if a == '--prefix':
                prefix = v
            if a == '--wine':
                found64, found32 = wine_folders(v, 'x86_64-windows'), wine_folders(v, 'i386-windows')
                if not found64 and not found32:
                    sys.stderr.write('pefile_deps.py: --wine %s: no x86_64-windows or i386-windows folder\n' % v)
                    return 2
                wine64 += found64
                wine32 += found32
            continue
        files.append(a)
        i += 1
    for d in filter(None, os.environ.get('WINEDLLPATH', '').split(':')):
        for sub, lst in (('x86_64-windows', wine64), ('i386-windows', wine32)):
            for f in (os.path.join(d, sub), d):
                if os.path.isdir(f) and f not in lst:
                    lst.append(f)
    absolute = lambda folders: [os.path.abspath(f) for f in folders]
    w = Walker(absolute(search), prefix and os.path.abspath(prefix), absolute(wine64), absolute(wine32))
    out = sys.stdout
    for f in files:
        out.write(json.dumps(w.walk(f)) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
