#!/usr/bin/python3
"""The `demangled` of ostrin-report --json beside every Microsoft C++ name
("?...") among the export and import names of FILEs, against llvm-undname
(LLVM 14): where it demangles a name, the same text; where it does not,
none.

Usage: check_undname.py OSTRIN_REPORT LLVM_UNDNAME FILE...
"""

import json
import subprocess
import sys


def undname(tool, names):
    """What the tool makes of each name: its text, or None."""
    run = subprocess.run([tool], input='\n'.join(names) + '\n', capture_output=True, text=True, check=False)
    blocks = run.stdout.split('\n\n')
    out = {}
    for block in blocks:
        lines = block.strip('\n').split('\n')
        if lines and lines[0]:
            out[lines[0]] = lines[1] if len(lines) > 1 else None
    return out


def named(doc):
    """(name, demangled) of every export and import entry with a name."""
    entries = (doc['exports'] or {'entries': []})['entries'] if doc['exports'] is not None else []
    for d in doc['imports']:
        entries = entries + d['entries']
    return [(e['name'], e.get('demangled')) for e in entries if e.get('name')]


def main():
    report, tool = sys.argv[1:3]
    failures = checked = demangled = 0
    for path in sys.argv[3:]:
        doc = json.loads(subprocess.run([report, '--json', path], capture_output=True, check=True).stdout)
        pairs = [(n, d) for n, d in named(doc) if n.startswith('?') and '\n' not in n]
        want = undname(tool, sorted({n for n, _ in pairs}))
        for name, have in pairs:
            checked += 1
            if name not in want:
                print('%s: %s: llvm-undname gave nothing back' % (path, name))
                failures += 1
                continue
            if have != want[name]:
                failures += 1
                print('%s: %s\n  llvm-undname %r\n  ostrin       %r' % (path, name, want[name], have))
            elif have is not None:
                demangled += 1
    print('%d Microsoft C++ names compared with llvm-undname (%d demangled), %d failures' %
          (checked, demangled, failures))
    return 1 if failures or checked == 0 else 0


if __name__ == '__main__':
    sys.exit(main())
