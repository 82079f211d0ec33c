#!/usr/bin/python3
"""The stubs pe/WineStubs.h finds in Wine's DLLs against the COFF symbols
Debian's builds keep.

Usage: check_wine_stubs.py LIST_WINE_STUBS LABEL=FOLDER...

LIST_WINE_STUBS is tests/support/list_wine_stubs.cpp's program. For every
file of each FOLDER (a PE folder of Wine: x86_64-windows, i386-windows),
the stubs it lists must be exactly the exports (python3-pefile reads the
export table) whose address carries a `__wine_stub_` symbol, which
winebuild gives each stub thunk and binutils' nm lists: none missing and
no real function called a stub. The same files stripped of their symbols
(objcopy --strip-all, after which nm finds none) must give the same list,
since the stubs are found from the code, not from the symbols. The marker
each file carries at offset 0x40 ("Wine builtin DLL" or "Wine placeholder
DLL" with its NUL, e_lfanew past it) is read here from the bytes too.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

import pefile

MARKERS = {b'Wine builtin DLL\0': 'builtin', b'Wine placeholder DLL\0': 'placeholder'}


def marker(path):
    with open(path, 'rb') as f:
        head = f.read(0x60)
    if len(head) < 0x40 or head[:2] != b'MZ':
        return 'none'
    lfanew = int.from_bytes(head[0x3C:0x40], 'little')
    for text, name in MARKERS.items():
        if lfanew >= 0x40 + len(text) and head[0x40:0x40 + len(text)] == text:
            return name
    return 'none'


def stub_symbols(path):
    """The addresses (VAs) nm gives the `__wine_stub_` symbols of `path`
    (`___wine_stub_` on i386, whose C names take an underscore)."""
    run = subprocess.run(['nm', '--defined-only', path], capture_output=True, text=True)
    vas = set()
    for line in run.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2].lstrip('_').startswith('wine_stub_') and '__wine_stub_' in parts[2]:
            vas.add(int(parts[0], 16))
    return vas


def expected(path):
    """(ordinal, name) of each export whose code carries a stub symbol, and
    how many stub symbols lie at no export's address; None for a file that
    is no PE image."""
    try:
        pe = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError:
        return None
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_EXPORT']])
    base = pe.OPTIONAL_HEADER.ImageBase
    rvas = {va - base for va in stub_symbols(path)}
    stubs = set()
    at_exports = set()
    if hasattr(pe, 'DIRECTORY_ENTRY_EXPORT'):
        for s in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if s.forwarder is None and s.address in rvas:
                stubs.add((s.ordinal, s.name.decode() if s.name else ''))
                at_exports.add(s.address)
    pe.close()
    return stubs, len(rvas - at_exports)


def listed(lister, paths):
    """What the lister finds: {path: (marker, {(ordinal, name)})}."""
    run = subprocess.run([lister, '--time'] + paths, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit('FAIL: %s exited %d: %s' % (lister, run.returncode, run.stderr))
    out = {p: ['none', set()] for p in paths}
    for line in run.stdout.splitlines():
        fields = line.split('\t')
        if fields[1] == 'marker':
            out[fields[0]][0] = fields[2]
        else:
            out[fields[0]][1].add((int(fields[2]), fields[3]))
    damage = [l for l in run.stderr.splitlines() if not l.startswith('ReadWineStubs:')]
    timing = [l for l in run.stderr.splitlines() if l.startswith('ReadWineStubs:')]
    return out, damage, timing


def strip_copy(src, dst):
    run = subprocess.run(['objcopy', '--strip-all', src, dst], capture_output=True, text=True)
    if run.returncode != 0:
        return 'objcopy failed: ' + run.stderr.strip()
    left = subprocess.run(['nm', dst], capture_output=True, text=True)
    if 'no symbols' not in left.stderr:
        return 'nm still finds symbols'
    return None


def check(lister, label, folder, tmp):
    bad = 0
    paths = sorted(os.path.join(folder, f) for f in os.listdir(folder)
                   if os.path.isfile(os.path.join(folder, f)))
    if not paths:
        print('FAIL: %s: no files in %s' % (label, folder))
        return 1
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        refs = dict(zip(paths, pool.map(expected, paths)))
    ours, damage, timing = listed(lister, paths)
    for line in damage:
        print('FAIL: %s: damage named: %s' % (label, line))
        bad += 1
    images = with_stubs = symbols = found = missing = extra = unexported = 0
    for p in paths:
        m = marker(p)
        if ours[p][0] != m:
            print('FAIL: %s: marker %s, the bytes say %s' % (p, ours[p][0], m))
            bad += 1
        ref = refs[p]
        if ref is None:
            if ours[p][1]:
                print('FAIL: %s: stubs in a file that is no PE image' % p)
                bad += 1
            continue
        images += 1
        want, off = ref
        unexported += off
        got = ours[p][1]
        symbols += len(want)
        found += len(got)
        with_stubs += bool(want)
        for o, n in sorted(want - got):
            print('FAIL: %s: stub #%d %s not found' % (p, o, n))
        for o, n in sorted(got - want):
            print('FAIL: %s: #%d %s called a stub, and carries no stub symbol' % (p, o, n))
        missing += len(want - got)
        extra += len(got - want)
    bad += missing + extra
    print('%s: %d files, %d PE images, %d with stubs; %d exports carry a stub symbol, %d found, '
          '%d missing, %d real functions called stubs (%d stub symbols of 16-bit entry points lie at no '
          'export and are left out)' % (label, len(paths), images, with_stubs, symbols, found, missing, extra,
                                        unexported))
    for line in timing:
        print('%s: %s' % (label, line))

    # The same files stripped of their symbols: the same stubs, found from the code.
    stripped = os.path.join(tmp, label)
    os.makedirs(stripped)
    copies = [os.path.join(stripped, os.path.basename(p)) for p in paths]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        faults = list(pool.map(strip_copy, paths, copies))
    for p, fault in zip(paths, faults):
        if fault:
            print('FAIL: %s: %s' % (p, fault))
            bad += 1
    again, damage, _ = listed(lister, copies)
    differ = 0
    for p, c in zip(paths, copies):
        if again[c] != ours[p]:
            print('FAIL: %s: stripped, %s; before, %s' % (p, sorted(again[c][1]), sorted(ours[p][1])))
            differ += 1
    bad += differ + len(damage)
    print('%s stripped: %d copies without symbols, %d list other stubs than the originals'
          % (label, len(copies), differ))
    return bad


def main():
    lister = sys.argv[1]
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        for arg in sys.argv[2:]:
            label, folder = arg.split('=', 1)
            bad += check(lister, label, folder, tmp)
    sys.exit(1 if bad else 0)


if __name__ == '__main__':
    main()
