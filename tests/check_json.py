#!/usr/bin/python3
"""ostrin-report --json against its schema and against the reference readers.

Usage: check_json.py OSTRIN_REPORT SCHEMA FIXTURES_DIR CORPUS_DIR [KEPT_DIR]

Every fixture, every file of the corpus of odd PE files and every kept
input goes through ostrin-report --json, and again with --digests; each
line must be valid JSON that the schema accepts, in which no object names a
member twice, and --digests must add the digests and change nothing else.
For each fixture with an expected/<base>.json (written by
gen_json_expected.py from pefile and objdump), every field there must equal
the output's, and every C++ name's "demangled" must be what LLVM's
llvm-cxxfilt-14 makes of it (ostrin-report demangles with LLVM 14's
demangler, whose spelling differs from binutils' c++filt in places).
"""

import json
import os
import subprocess
import sys

import jsonschema

CXXFILT = '/usr/bin/llvm-cxxfilt-14'


def main():
    report, schema_path, fixtures, corpus = sys.argv[1:5]
    kept = sys.argv[5] if len(sys.argv) > 5 else None
    with open(schema_path, encoding='utf-8') as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    files = sorted(os.path.join(fixtures, n) for n in os.listdir(fixtures) if n.endswith(('.dll', '.exe')))
    files += sorted(os.path.join(corpus, n) for n in os.listdir(corpus)
                    if os.path.isfile(os.path.join(corpus, n)) and not n.endswith('.sha256'))
    if kept:
        files += sorted(os.path.join(kept, n) for n in os.listdir(kept) if n.endswith('.dll'))
    files.append(os.path.join(fixtures, 'does-not-exist.dll'))
    files.append(os.path.join(fixtures, 'README.md'))
    run = subprocess.run([report, '--json', '--'] + files, capture_output=True)
    lines = run.stdout.split(b'\n')
    failures = 0
    if lines[-1] != b'' or len(lines) - 1 != len(files):
        print('expected %d LF-ended lines, got %d' % (len(files), len(lines) - 1))
        return 1
    for path, line in zip(files, lines):
        repeated = []
        doc = json.loads(line.decode('utf-8'), object_pairs_hook=lambda pairs: no_repeats(pairs, repeated))
        for name in repeated:
            print('%s: an object names %r twice' % (path, name))
            failures += 1
        for err in validator.iter_errors(doc):
            print('%s: %s at %s' % (path, err.message, list(err.absolute_path)))
            failures += 1
        base = os.path.splitext(os.path.basename(path))[0]
        expected_path = os.path.join(fixtures, 'expected', base + '.json')
        if path.startswith(fixtures) and os.path.exists(expected_path):
            with open(expected_path, encoding='utf-8') as f:
                expected = json.load(f)
            if doc.get('diagnostics') != []:
                print('%s: diagnostics %r' % (path, doc.get('diagnostics')))
                failures += 1
            for key, want in expected.items():
                have = doc.get(key)
                if key in ('exports', 'imports'):
                    have = strip_demangled(have, failures_out := [])
                    for mangled, demangled in failures_out:
                        ref = subprocess.run([CXXFILT, mangled], capture_output=True, text=True).stdout.strip()
                        if demangled != ref:
                            print('%s: %s demangled as %r, llvm-cxxfilt says %r' % (path, mangled, demangled, ref))
                            failures += 1
                if have != want:
                    print('%s: %s differs\n  have %s\n  want %s' % (path, key, json.dumps(have), json.dumps(want)))
                    failures += 1
    if b'does-not-exist.dll' not in run.stderr:
        print('no standard error line for the missing file')
        failures += 1
    readme = os.path.join(fixtures, 'README.md').encode()
    if b'ostrin-report: ' + readme + b': not a PE file (no MZ header)\n' not in run.stderr:
        print('no "not a PE file" line for README.md')
        failures += 1
    # A file that cannot be opened wins over one that is no PE file, and
    # over any damaged table.
    if run.returncode != 1:
        print('exit status %d, not 1' % run.returncode)
        failures += 1
    # With --digests, every line against the schema again: the digests and
    # the entropy and SHA-256 of every section are there, and nothing else
    # changes.
    digested = subprocess.run([report, '--json', '--digests', '--'] + files, capture_output=True)
    for path, line, plain in zip(files, digested.stdout.split(b'\n'), lines):
        doc = json.loads(line.decode('utf-8'))
        for err in validator.iter_errors(doc):
            print('%s: with --digests: %s at %s' % (path, err.message, list(err.absolute_path)))
            failures += 1
        without = json.loads(plain.decode('utf-8'))
        if doc.get('format') is not None:
            if doc['digests'] is None:
                print('%s: --digests gives no digests' % path)
                failures += 1
            doc['digests'] = None
            for section in doc['sections']:
                section.pop('entropy', None)
                section.pop('sha256', None)
        if doc != without:
            print('%s: --digests changes more than the digests' % path)
            failures += 1
    print('%d files checked, %d failures' % (len(files), failures))
    return 1 if failures else 0


def no_repeats(pairs, repeated):
    """The object of `pairs`; member names it holds twice go into `repeated`."""
    names = [name for name, _ in pairs]
    repeated += sorted({name for name in names if names.count(name) > 1})
    return dict(pairs)


def strip_demangled(value, pairs):
    """`value` without its "demangled" members, which go into `pairs`."""
    if isinstance(value, list):
        return [strip_demangled(v, pairs) for v in value]
    if isinstance(value, dict):
        if 'demangled' in value:
            pairs.append((value['name'], value['demangled']))
        return {k: strip_demangled(v, pairs) for k, v in value.items() if k != 'demangled'}
    return value


if __name__ == '__main__':
    sys.exit(main())
