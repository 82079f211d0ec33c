#!/usr/bin/python3
"""ostrin-report --deps on a small Wine prefix built in a temporary folder
from the modules of tests/fixtures/deps (sources: tests/fixtures/src/deps_*),
with an empty Wine installation beside it in place of any the machine has.

Usage: check_deps.py OSTRIN_REPORT FIXTURES_DIR PEFILE_DEPS

What each program must resolve to, and what must be missing, is written
below from the fixtures' sources (deps_*.def, deps_*.c); the whole of each
tree is also compared with bench/pefile_deps.py, which walks it with
python3-pefile. Checked: --json (the dependencies field, against the
schema in docs/), the text (LF
lines, the missing lines, the summary), the exit statuses, and the bad
inputs: a folder that does not exist, a DLL that is no PE file, a damaged
DLL, a loop of forwarders.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import jsonschema

# The prefix: where each fixture goes.
LAYOUT = [
    ('depa64.dll', 'drive_c/windows/system32/depa.dll'),
    ('depb64.dll', 'drive_c/windows/system32/DepB.DLL'),  # names compare case-insensitively
    ('depb64.dll', 'drive_c/windows/system32/only64.dll'),  # the 64-bit folder only
    ('apiset64.dll', 'drive_c/windows/system32/apisetschema.dll'),
    ('depa32.dll', 'drive_c/windows/syswow64/depa.dll'),
    ('depb32.dll', 'drive_c/windows/syswow64/depb.dll'),
    ('deps64.exe', 'drive_c/app/deps64.exe'),
    ('deps32.exe', 'drive_c/app32/deps32.exe'),
    # Beside the 32-bit program, before syswow64: a 64-bit depa.dll that the
    # loader passes over.
    ('depa64.dll', 'drive_c/app32/DEPA.dll'),
]
NOT_PE = ['drive_c/app/notpe.dll', 'drive_c/app32/NotPe.Dll']

# From the sources: each module of each program's tree, by lower-case
# name: (status, path in the prefix or None, only through delay-load
# imports).
MODULES = {
    'deps64.exe': {
        'deps64.exe': ('found', 'drive_c/app/deps64.exe', False),
        'depa.dll': ('found', 'drive_c/windows/system32/depa.dll', False),
        'depb.dll': ('found', 'drive_c/windows/system32/DepB.DLL', False),  # forwarders, and the API set's host
        'nodll.dll': ('missing', None, False),  # DepForwardGone = nodll.Gone
        'nodllhere.dll': ('missing', None, False),
        'api-ms-win-core-ostrin-l1-1-0.dll': ('api set not resolved', None, False),
        'api-ms-win-core-ostrinhost-l1-1-0.dll': ('found', 'drive_c/windows/system32/DepB.DLL', False),
        'notpe.dll': ('not a PE file', 'drive_c/app/notpe.dll', False),
        'gonedelay.dll': ('missing', None, True),
    },
    'deps32.exe': {
        'deps32.exe': ('found', 'drive_c/app32/deps32.exe', False),
        'depa.dll': ('found', 'drive_c/windows/syswow64/depa.dll', False),
        'depb.dll': ('found', 'drive_c/windows/syswow64/depb.dll', False),
        'nodll.dll': ('missing', None, False),
        'nodllhere.dll': ('missing', None, False),
        # apisetschema.dll is in system32 only, a 64-bit module.
        'api-ms-win-core-ostrin-l1-1-0.dll': ('api set not resolved', None, False),
        'notpe.dll': ('not a PE file', 'drive_c/app32/NotPe.Dll', False),
        'only64.dll': ('missing', None, False),
        'gonedelay.dll': ('missing', None, True),
    },
}
# depa.dll's functions that deps_import.def names and deps_a.def does not
# give: (function, forwarder, fault).
DEPA_MISSING = {
    ('DepNotThere', None, 'not_exported'),
    ('DepForwardGone', 'nodll.Gone', 'forward_dll_missing'),
    ('DepForwardNoFunc', 'depb.NoSuchFunction', 'forward_not_found'),
    ('DepLoop1', 'depa.DepLoop1', 'forward_loop'),
}
# pefile_deps.py's words for the same.
PEFILE_WHY = {'not exported': 'not_exported', 'dll missing': 'forward_dll_missing',
              'not found': 'forward_not_found', 'loop': 'forward_loop', 'malformed': 'forward_malformed'}
# At start: nodll, nodllhere, the API set, notpe (and only64 for 32 bits);
# through delay-load imports only: gonedelay.
COUNTS = {'deps64.exe': (4, 4, 1, 0), 'deps32.exe': (5, 4, 1, 0)}

failures = 0


def check(ok, what):
    global failures
    if not ok:
        print('FAIL: ' + what)
        failures += 1


def run(report, args, env):
    return subprocess.run([report] + args, capture_output=True, env=env)


def main():
    report, fixtures, pefile_deps = sys.argv[1:4]
    deps = os.path.join(fixtures, 'deps')
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, 'prefix')
        for src, dst in LAYOUT:
            os.makedirs(os.path.dirname(os.path.join(prefix, dst)), exist_ok=True)
            shutil.copy(os.path.join(deps, src), os.path.join(prefix, dst))
        for dst in NOT_PE:
            with open(os.path.join(prefix, dst), 'w') as f:
                f.write('not a PE image\n')
        # No Wine of the system: an empty installation of the WoW64 layout
        # stands in for it, so that a Wine installed on the machine is never
        # searched; no prefix or DLL folders of the user's.
        wine = os.path.join(tmp, 'wine')
        wine_pe = {bits: os.path.join(wine, 'lib/wine', bits + '-windows') for bits in ('x86_64', 'i386')}
        for folder in wine_pe.values():
            os.makedirs(folder)
        env = {k: v for k, v in os.environ.items() if k not in ('WINEPREFIX', 'WINEDLLPATH')}
        env['HOME'] = tmp
        programs = [os.path.join(prefix, 'drive_c/app/deps64.exe'), os.path.join(prefix, 'drive_c/app32/deps32.exe')]
        walk = ['--deps', '--wine', wine, '--prefix', prefix]

        # --json
        r = run(report, walk + ['--json'] + programs, env)
        check(r.returncode == 6, 'exit status %d, want 6 (missing at start)' % r.returncode)
        lines = r.stdout.decode().splitlines()
        check(len(lines) == 2, '%d JSON lines' % len(lines))
        ref = subprocess.run(['/usr/bin/python3', pefile_deps] + walk[1:] + programs, capture_output=True,
                             env=env, check=True).stdout.decode().splitlines()
        schema_path = os.path.join(fixtures, '..', '..', 'docs', 'ostrin-report.schema.json')
        with open(schema_path, encoding='utf-8') as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        for line, pe_line, program in zip(lines, ref, programs):
            name = os.path.basename(program)
            for err in validator.iter_errors(json.loads(line)):
                check(False, '%s: %s at %s' % (name, err.message, list(err.absolute_path)))
            deps_field = json.loads(line)['dependencies']
            mods = {m['name'].lower(): m for m in deps_field['modules']}
            want = MODULES[name]
            check(set(mods) == set(want), '%s: modules %s, want %s' % (name, sorted(mods), sorted(want)))
            for mod, (status, path, delayed) in want.items():
                m = mods.get(mod)
                if m is None:
                    continue
                have = (m['status'], m['path'], m['delayed'])
                exp = (status, os.path.join(prefix, path) if path else None, delayed)
                check(have == exp, '%s: %s is %s, want %s' % (name, mod, have, exp))
            # The 64-bit module passed over for the 32-bit program, and the
            # folders for its bitness.
            bits_folder = 'system32' if name == 'deps64.exe' else 'syswow64'
            check(deps_field['search_folders'] == [os.path.dirname(program),
                                                   os.path.join(prefix, 'drive_c/windows', bits_folder),
                                                   os.path.join(prefix, 'drive_c/windows'),
                                                   wine_pe['x86_64' if name == 'deps64.exe' else 'i386']],
                  '%s: search folders %s' % (name, deps_field['search_folders']))
            missing = {(f['name'], f['forwarder'], f['fault']) for f in mods['depa.dll']['missing_functions']}
            check(missing == DEPA_MISSING, '%s: depa.dll lacks %s, want %s' % (name, missing, DEPA_MISSING))
            importers = {f['imported_by'] for f in mods['depa.dll']['missing_functions']}
            check(importers == {name}, '%s: missing functions imported by %s' % (name, importers))
            # The import by ordinal (@5) resolves: nothing by ordinal is missing.
            check(all(f['ordinal'] is None for m in mods.values() for f in m['missing_functions']),
                  '%s: an ordinal import is missing' % name)
            counts = tuple(deps_field[k] for k in ('missing_dlls', 'missing_functions', 'delayed_missing_dlls',
                                                   'delayed_missing_functions'))
            check(counts == COUNTS[name], '%s: counts %s, want %s' % (name, counts, COUNTS[name]))
            check(mods['api-ms-win-core-ostrinhost-l1-1-0.dll']['api_set_host'] == 'depb.dll'
                  if name == 'deps64.exe' else True, '%s: the API set is not hosted by depb.dll' % name)
            # The same tree through pefile.
            pe = json.loads(pe_line)
            pe_mods = {m['name']: m for m in pe['modules']}
            check(set(pe_mods) == set(mods), '%s: pefile finds %s' % (name, sorted(pe_mods)))
            for mod, m in mods.items():
                p = pe_mods.get(mod)
                if p is None:
                    continue
                check((m['status'], m['path'], m['delayed']) == (p['status'], p['path'], p['delayed']),
                      '%s: %s is %s, pefile says %s' % (name, mod, m, p))
                ours = sorted([f['imported_by'].lower(), f['name'] if f['name'] is not None else '#%d' % f['ordinal'],
                               f['fault']] for f in m['missing_functions'])
                theirs = sorted([i, fn, PEFILE_WHY[why]] for i, fn, why in p['missing'])
                check(ours == theirs, '%s: %s lacks %s, pefile says %s' % (name, mod, ours, theirs))
            check(counts == tuple(pe[k] for k in ('missing_dlls', 'missing_functions', 'delayed_missing_dlls',
                                                  'delayed_missing_functions')),
                  '%s: counts differ from pefile\'s %s' % (name, pe))

        # The text: LF lines, each missing thing named, one summary.
        r = run(report, walk + programs, env)
        check(r.returncode == 6, 'text: exit status %d' % r.returncode)
        text = r.stdout.decode()
        check('\r' not in text, 'text: a CR')
        summaries = [l for l in text.splitlines() if l.startswith('Summary: ')]
        check(summaries == ['Summary: 9 modules, 4 missing DLLs, 4 missing functions; '
                            'delay-load only: 1 missing DLL, 0 missing functions',
                            'Summary: 9 modules, 5 missing DLLs, 4 missing functions; '
                            'delay-load only: 1 missing DLL, 0 missing functions'], 'text: summaries %s' % summaries)
        for needle in ['  depa.dll!DepNotThere, imported by deps64.exe: not exported',
                       '  depa.dll!DepLoop1, imported by deps32.exe: forwarded to depa.DepLoop1, a loop of forwarders',
                       '  nodllhere.dll: not found, needed by deps64.exe',
                       '  only64.dll: not found, needed by deps32.exe',
                       '  api-ms-win-core-ostrin-l1-1-0.dll: API set not resolved, needed by deps64.exe',
                       '  gonedelay.dll: not found [delay-load], needed by deps64.exe (a warning: only delay-load '
                       'imports need it)']:
            check(needle + '\n' in text, 'text: no line %r' % needle)

        # Nothing missing: status 0.
        r = run(report, walk + [os.path.join(prefix, 'drive_c/windows/system32/depa.dll')], env)
        check(r.returncode == 0 and 'Summary: 1 module, 0 missing DLLs, 0 missing functions\n' in r.stdout.decode(),
              'depa.dll alone: status %d, %r' % (r.returncode, r.stdout))

        # A program that is no PE file: one line, status 5, no tree.
        r = run(report, walk + [os.path.join(prefix, NOT_PE[0])], env)
        check(r.returncode == 5 and r.stdout.decode() == 'notpe.dll: %s is not a PE file\n'
              % os.path.join(prefix, NOT_PE[0]), 'a program that is no PE file: %d %r' % (r.returncode, r.stdout))

        # Bad input.
        for args in (['--search', os.path.join(tmp, 'nowhere')], ['--prefix', os.path.join(tmp, 'nowhere')]):
            r = run(report, walk + args + programs[:1], env)
            check(r.returncode == 2 and b'no such folder' in r.stderr, '%s: status %d, %r' % (args, r.returncode,
                                                                                              r.stderr))
        r = run(report, ['--search', prefix] + programs[:1], env)
        check(r.returncode == 2, '--search without --deps: status %d' % r.returncode)
        # A damaged DLL: depa.dll cut after its headers. Its exports are
        # gone, so each function the program imports from it is missing;
        # the damage is named on standard error and in the field.
        with open(os.path.join(prefix, 'drive_c/windows/system32/depa.dll'), 'r+b') as f:
            f.truncate(0x400)
        r = run(report, walk + ['--json', programs[0]], env)
        check(r.returncode == 6, 'damaged depa.dll: status %d' % r.returncode)
        d = json.loads(r.stdout)['dependencies']
        depa = [m for m in d['modules'] if m['name'] == 'depa.dll'][0]
        check(depa['status'] == 'damaged' and depa['damage'], 'damaged depa.dll: %s' % depa)
        check({f['name'] for f in depa['missing_functions']} ==
              {'DepAlpha', None, 'DepForwardOk', 'DepForwardGone', 'DepForwardNoFunc', 'DepLoop1', 'DepNotThere'},
              'damaged depa.dll: missing %s' % depa['missing_functions'])
        check(b'depa.dll: ' in r.stderr, 'damaged depa.dll: no line on standard error: %r' % r.stderr)
        # --search comes first: a folder holding a good depa.dll wins over
        # the damaged one.
        good = os.path.join(tmp, 'good')
        os.makedirs(good)
        shutil.copy(os.path.join(deps, 'depa64.dll'), os.path.join(good, 'DEPA.DLL'))
        r = run(report, walk + ['--json', '--search', good, programs[0]], env)
        d = json.loads(r.stdout)['dependencies']
        depa = [m for m in d['modules'] if m['name'] == 'depa.dll'][0]
        check(depa['path'] == os.path.join(good, 'DEPA.DLL') and depa['status'] == 'found',
              '--search: depa.dll is %s' % depa)
        check(d['search_folders'][0] == good, '--search: folders %s' % d['search_folders'])
    print('%d failures' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
