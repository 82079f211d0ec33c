#!/usr/bin/python3
"""ostrin-report --json's `signature` against osslsigncode and sbverify.

Signs a fixture in a temporary folder with osslsigncode, under a key and
certificate made there with the openssl command: once as it is (SHA-256,
with a program name and URL), once more and then altered after signing,
once with a SHA-1 signature nested in the first, and with an RFC 3161
timestamp: from a time-stamping authority on the loopback interface (the
openssl command's, behind a small HTTP server here), and from osslsigncode's
built-in one where it has one (2.6 on; Debian 12 has 2.5). Then the
signed EFI programs of Debian's shim-signed, grub-efi-amd64-signed and
fwupd-amd64-signed, fetched into the cache folder (skipped when they cannot
be fetched). Every expected value comes from `osslsigncode verify`,
`sbverify --list` or the openssl command, never from Ostrin.

Every object is also checked against docs/ostrin-report.schema.json.

Usage: check_signature.py OSTRIN_REPORT FIXTURE FETCH_DEB_SH CACHE_DIR
"""
import datetime
import glob
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

import jsonschema

report, fixture, fetch_deb, cache = sys.argv[1:5]
failures = []
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "ostrin-report.schema.json"),
          encoding="utf-8") as schema_file:
    validator = jsonschema.Draft202012Validator(json.load(schema_file))


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=False)


def ostrin(path):
    """Ostrin's object for the file, checked against the schema; in the
    sanitizer build, a report of the sanitizers (a leak) fails too."""
    r = run(report, "--json", path)
    if "Sanitizer" in r.stderr:
        fail(f"{os.path.basename(path)}: {r.stderr.strip()[:2000]}")
    doc = json.loads(r.stdout)
    for error in validator.iter_errors(doc):
        fail(f"{os.path.basename(path)}: not as the schema says: {error.message}")
    return doc


def osslsigncode_verify(path, *extra):
    """The signatures osslsigncode lists, in its order: algorithm, signed
    and computed digest, the first signer's subject, issuer and serial, the
    descriptions and the timestamp time; and whether each verified."""
    text = run("osslsigncode", "verify", *extra, "-in", path)
    text = text.stdout + text.stderr
    sigs = []
    for block in re.split(r"^Signature Index: ", text, flags=re.M)[1:]:
        def field(pattern):
            m = re.search(pattern, block, flags=re.M)
            return m.group(1).strip() if m else None
        sigs.append({
            "algorithm": field(r"^Message digest algorithm\s*: (\S+)"),
            "current": field(r"^Current message digest\s*: (\S+)"),
            "calculated": field(r"^Calculated message digest\s*: (\S+)"),
            "subject": field(r"Signer #0:\s*\n\s*Subject: (.*)$"),
            "issuer": field(r"Signer #0:\s*\n\s*Subject: .*\n\s*Issuer : (.*)$"),
            "serial": field(r"Signer #0:\s*\n\s*Subject: .*\n\s*Issuer : .*\n\s*Serial : (.*)$"),
            "program_name": field(r"^\s*Text description: (.*)$"),
            "program_url": field(r"^\s*URL description: (.*)$"),
            # osslsigncode 2.9 and 2.5
            "timestamp": field(r"^\s*(?:Timestamp time|The signature is timestamped): (.*)$"),
            "verified": field(r"^Signature verification: (\S+)"),
        })
    return sigs


def sbverify_list(path):
    """sbverify --list: for each signature its signers' issuers and the
    certificates (subject, issuer) it carries."""
    out = run("sbverify", "--list", path).stdout
    sigs = []
    for block in re.split(r"^signature \d+\n", out, flags=re.M)[1:]:
        issuers = re.findall(r"^ - (/.*)$", block.split("image signature certificates:")[0], flags=re.M)
        certs = re.findall(r"^ - subject: (.*)\n   issuer:  (.*)$", block, flags=re.M)
        sigs.append({"issuers": issuers, "certificates": certs})
    return sigs


def gmt_to_iso(text):
    # "Nov 14 22:13:20 2023 GMT" -> "2023-11-14T22:13:20Z"
    t = datetime.datetime.strptime(text.replace(" GMT", ""), "%b %d %H:%M:%S %Y")
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def compare_osslsigncode(name, doc, expected, checks=("digests", "signer", "attributes", "verified")):
    """Ostrin's signatures against osslsigncode's; "verified" only where
    osslsigncode was given the certificates made here to trust, and
    "signer" only where it lists the signer (not when a digest differs)."""
    sig = doc.get("signature")
    if sig is None:
        fail(f"{name}: no signature")
        return
    got = sig["signatures"]
    if len(got) != len(expected):
        fail(f"{name}: {len(got)} signatures, osslsigncode lists {len(expected)}")
        return
    for i, (g, e) in enumerate(zip(got, expected)):
        where = f"{name} signature {i}"
        if g["digest_algorithm"] != e["algorithm"].lower():
            fail(f"{where}: algorithm {g['digest_algorithm']} != {e['algorithm']}")
        if g["signed_digest"] != (e["current"] or "").lower():
            fail(f"{where}: signed digest {g['signed_digest']} != {e['current']}")
        if g["file_digest"] != (e["calculated"] or "").lower():
            fail(f"{where}: file digest {g['file_digest']} != {e['calculated']}")
        if g["digest_matches"] != (e["current"] == e["calculated"]):
            fail(f"{where}: digest_matches {g['digest_matches']}")
        signer = g["signers"][0] if g["signers"] else {}
        for key in ("subject", "issuer", "serial") if "signer" in checks else ():
            if signer.get(key) != e[key]:
                fail(f"{where}: signer {key} {signer.get(key)!r} != {e[key]!r}")
        if "attributes" in checks:
            for key in ("program_name", "program_url"):
                if g[key] != e[key]:
                    fail(f"{where}: {key} {g[key]!r} != {e[key]!r}")
            want = gmt_to_iso(e["timestamp"]) if e["timestamp"] else None
            if g["signing_time"] != want:
                fail(f"{where}: signing_time {g['signing_time']!r} != {want!r}")
        if "verified" in checks and (e["verified"] == "ok") != (g["signature_verifies"] and g["digest_matches"]):
            fail(f"{where}: osslsigncode says verification {e['verified']}, Ostrin verifies "
                 f"{g['signature_verifies']} with digests matching {g['digest_matches']}")
    print(f"ok: {name}: {len(got)} signature(s) as osslsigncode reads them")


def compare_sbverify(name, doc, listed):
    sig = doc.get("signature")
    if sig is None:
        fail(f"{name}: no signature")
        return
    tops = [s for s in sig["signatures"] if s["depth"] == 0]
    if len(tops) != len(listed):
        fail(f"{name}: {len(tops)} signatures of the table's own, sbverify lists {len(listed)}")
        return
    for i, (g, e) in enumerate(zip(tops, listed)):
        issuers = [s["issuer"] for s in g["signers"]]
        if issuers != e["issuers"]:
            fail(f"{name} signature {i}: issuers {issuers} != {e['issuers']}")
        subjects = [c[0] for c in e["certificates"]]
        for s in g["signers"]:
            if s["subject"] not in subjects:
                fail(f"{name} signature {i}: signer {s['subject']!r} is none of sbverify's {subjects}")
            elif (s["subject"], s["issuer"]) not in e["certificates"]:
                fail(f"{name} signature {i}: signer {s['subject']!r} issued by {s['issuer']!r} not listed")
    print(f"ok: {name}: {len(tops)} signature(s) as sbverify lists them")


class LocalTsa:
    """An RFC 3161 time-stamping authority on 127.0.0.1: each request is
    answered by `openssl ts -reply` with the key and certificate made here."""

    def __init__(self, folder, key, cert):
        self.folder = folder
        config = os.path.join(folder, "tsa.cnf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"""[ tsa ]
default_tsa = local
[ local ]
serial = {folder}/tsaserial
crypto_device = builtin
signer_cert = {cert}
signer_key = {key}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
        with open(os.path.join(folder, "tsaserial"), "w", encoding="utf-8") as f:
            f.write("01\n")
        self.config = config
        self.server = None

    def __enter__(self):
        config, folder = self.config, self.folder

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the name http.server calls)
                query = os.path.join(folder, "query.tsq")
                reply = os.path.join(folder, "reply.tsr")
                with open(query, "wb") as q:
                    q.write(self.rfile.read(int(self.headers["Content-Length"])))
                r = run("openssl", "ts", "-reply", "-config", config, "-queryfile", query, "-out", reply)
                body = open(reply, "rb").read() if r.returncode == 0 else b""
                self.send_response(200 if body else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1"
        return f"http://127.0.0.1:{self.server.server_address[1]}/"

    def __exit__(self, *args):
        self.server.shutdown()
        self.server.server_close()


def signed_fixtures():
    with tempfile.TemporaryDirectory() as d:
        key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
        tsakey, tsacert = os.path.join(d, "tsakey.pem"), os.path.join(d, "tsacert.pem")
        for k, c, subj, extra in ((key, cert, "/C=DE/O=Ostrin Test/CN=Ostrin Test Signer", []),
                                  (tsakey, tsacert, "/CN=Ostrin Test TSA",
                                   ["-addext", "extendedKeyUsage=critical,timeStamping"])):
            r = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", k, "-out", c,
                    "-days", "3650", "-subj", subj, *extra)
            if r.returncode != 0:
                fail("openssl cannot make a key: " + r.stderr)
                return
        serial = run("openssl", "x509", "-in", cert, "-noout", "-serial").stdout.strip().split("=")[1]
        subject = "/C=DE/O=Ostrin Test/CN=Ostrin Test Signer"

        def sign(out, *args, src=fixture):
            r = run("osslsigncode", "sign", "-certs", cert, "-key", key, *args, "-in", src, "-out", out)
            if r.returncode != 0:
                fail(f"osslsigncode sign {args}: {r.stdout}{r.stderr}")
            return out

        good = sign(os.path.join(d, "good.exe"), "-h", "sha256", "-n", "Ostrin Test Program", "-i",
                    "https://example.org/ostrin")
        altered = sign(os.path.join(d, "altered.exe"), "-h", "sha256")
        with open(altered, "r+b") as f:  # a byte of the DOS stub, which the digest covers
            f.seek(0x50)
            b = f.read(1)
            f.seek(0x50)
            f.write(bytes([b[0] ^ 0xFF]))
        nested = sign(os.path.join(d, "nested.exe"), "-nest", "-h", "sha1", src=good)
        # The good one with its SignedData's digest algorithm, SHA-256's OID,
        # made one that no library knows (2.16.840.1.101.3.4.2.99): not
        # outside the digest, which still matches, and a signature that
        # cannot be checked, which libcrypto 3.0's check lost memory on.
        unknown = os.path.join(d, "unknown-digest.exe")
        with open(good, "rb") as f:
            data = bytearray(f.read())
        sha256 = bytes.fromhex("0609608648016503040201")
        opt = data.index(b"PE\0\0") + 24  # the certificate table's entry is data directory 4
        directories = opt + (112 if data[opt:opt + 2] == b"\x0b\x02" else 96)
        table = int.from_bytes(data[directories + 4 * 8:][:4], "little")
        at = data.index(sha256, table)
        data[at + len(sha256) - 1] = 99
        with open(unknown, "wb") as f:
            f.write(data)
        made = [("good", good, 1), ("altered", altered, 1), ("nested", nested, 2),
                ("unknown digest algorithm", unknown, 1)]
        # osslsigncode's own time-stamping authority came with its version
        # 2.6; every version asks one over HTTP, here the openssl command's
        # behind a server on the loopback interface.
        if "-TSA-certs" in run("osslsigncode", "-h").stdout + run("osslsigncode", "-h").stderr:
            made.append(("stamped", sign(os.path.join(d, "stamped.exe"), "-h", "sha256", "-TSA-certs", tsacert,
                                         "-TSA-key", tsakey, "-TSA-time", "1700000000"), 1))
        with LocalTsa(d, tsakey, tsacert) as url:
            made.append(("stamped over HTTP", sign(os.path.join(d, "stamped-http.exe"), "-h", "sha256", "-ts", url),
                         1))
        trust = ("-CAfile", cert, "-TSA-CAfile", tsacert)
        for name, path, count in made:
            doc = ostrin(path)
            expected = osslsigncode_verify(path, *trust)
            if len(expected) != count:
                fail(f"{name}: osslsigncode lists {len(expected)} signatures, {count} were made")
            if name.startswith("stamped") and (not expected or expected[0]["timestamp"] is None):
                fail(f"{name}: osslsigncode finds no timestamp")
            if name.startswith("stamped") and (doc.get("signature") or {}).get("signatures", [{}])[0].get(
                    "timestamp") != "rfc3161":
                fail(f"{name}: Ostrin finds no RFC 3161 timestamp")
            compare_osslsigncode(name, doc, expected, ("digests",) if name == "altered" else
                                 ("digests", "signer", "attributes", "verified"))
            compare_sbverify(name, doc, sbverify_list(path))
            # The signer is the certificate made here, as openssl names it.
            for s in (doc.get("signature") or {}).get("signatures", []):
                if s["signers"] != [{"subject": subject, "issuer": subject, "serial": serial}]:
                    fail(f"{name}: signers {s['signers']} are not the certificate made here ({serial})")
                if s["signature_verifies"] != (name != "unknown digest algorithm"):
                    fail(f"{name}: the signature made here verifies {s['signature_verifies']}")
        # The altered file: the digest signed is the one sbverify got, and the
        # digest of the file the one it expected.
        check = run("sbverify", altered)
        m = re.search(r"got:\s*(\S+)\s*\n\s*expecting:\s*(\S+)", check.stdout + check.stderr)
        sig = ostrin(altered)["signature"]["signatures"][0]
        if not m or (sig["signed_digest"], sig["file_digest"]) != (m.group(1), m.group(2)):
            fail(f"altered: sbverify's hash check {m and m.groups()} against Ostrin's "
                 f"{sig['signed_digest']}, {sig['file_digest']}")
        if sig["digest_matches"] is not False:
            fail("altered: the digests match")


def debian_efi():
    found = []
    for package in ("shim-signed", "grub-efi-amd64-signed", "fwupd-amd64-signed"):
        r = run("bash", fetch_deb, cache, package)
        if r.returncode == 77:
            print(f"SKIP: {package} cannot be fetched")
            continue
        if r.returncode != 0:
            fail(f"{package}: fetch_deb.sh failed")
            continue
        root = r.stdout.strip()
        files = sorted(glob.glob(os.path.join(root, "usr/**/*.efi.signed"), recursive=True))
        if not files:
            fail(f"{package}: no signed EFI program")
        found += files
    for path in found:
        name = os.path.basename(path)
        doc = ostrin(path)
        compare_sbverify(name, doc, sbverify_list(path))
        expected = osslsigncode_verify(path)
        if expected:  # osslsigncode reads one entry only, and refuses a table of two
            compare_osslsigncode(name, doc, expected, checks=("digests", "signer"))
        # sbverify checks the digest of the first signature against the file.
        check = run("sbverify", path)
        mismatch = "Hash doesn't match image" in check.stdout + check.stderr
        if doc["signature"] and mismatch == all(s["digest_matches"] for s in doc["signature"]["signatures"]):
            fail(f"{name}: sbverify's hash check and Ostrin's digests part")
    return bool(found)


signed_fixtures()
any_efi = debian_efi()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
if not any_efi:
    print("SKIP: none of Debian's signed EFI programs could be fetched (the fixtures were checked)")
    sys.exit(77)
