/*
 * Writes Authenticode signatures as DER strings, built from the inside out: a helper returns a
 * complete element, and outer elements take such strings as contents, so a length is computed from
 * bytes that are already final. Certificate and SignerInfo strings go into SignedDataParts,
 * SignedData wraps them, WinCertificate puts the table entry's header in front, and AppendTable
 * adds the table to an image and points its directory there. Nothing is shared between calls but a
 * few constant OIDs. The last functions repeat the same pieces many times over, to make small
 * inputs that are costly to read.
 */
#include "signed_data.h"

#include <fstream>
#include <stdexcept>

namespace petest {

// A length below 0x80 is one byte; a longer one is a byte of 0x80 plus the number of length bytes,
// then those bytes. 300 bytes of content give 82 01 2C after the tag. The tag is one byte, so tag
// numbers above 30 cannot be written.
std::string Der(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    // Inserting at the front turns the low-byte-first loop into big-endian order, and stopping at
    // zero leaves no leading zero byte, as DER's shortest form demands.
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + content;
}

std::string Seq(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += i;
  return Der(0x30, s);
}

// The items keep the order given; SignersAcrossCertificates relies on that for its signers.
std::string Set(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += i;
  return Der(0x31, s);
}

// The first two arcs share one byte, 40 * first + second: 1.2 becomes 2A and 2.16 becomes 60. At
// least two arcs are needed, since both are read without a check.
std::string Oid(const std::vector<uint32_t>& arcs) {
  std::string s(1, static_cast<char>(40 * arcs[0] + arcs[1]));
  for (size_t i = 2; i < arcs.size(); ++i) {
    // Later arcs are base 128, high group first, with the top bit set on all but the last byte.
    // 840 is 6 * 128 + 72, so 48 is written first and 86 goes in front of it.
    std::string b(1, static_cast<char>(arcs[i] & 0x7F));
    for (uint32_t v = arcs[i] >> 7; v != 0; v >>= 7) b.insert(b.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    s += b;
  }
  return Der(0x06, s);
}

std::string Null() { return Der(0x05, ""); }
std::string Octets(const std::string& bytes) { return Der(0x04, bytes); }
// The bytes go in as they are. A positive number whose top bit is set needs a leading zero from
// the caller, or it reads as negative.
std::string Integer(const std::string& bigEndian) { return Der(0x02, bigEndian); }

// The string is built on the first call, so default member values and other initializers can use
// it whatever order the program's globals are set up in.
const std::string& SignedDataOid() {
  static const std::string oid = Oid({1, 2, 840, 113549, 1, 7, 2});
  return oid;
}
const std::string& NestedSignatureOid() {
  static const std::string oid = Oid({1, 3, 6, 1, 4, 1, 311, 2, 4, 1});
  return oid;
}
const std::string& Sha256Oid() {
  static const std::string oid = Oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
  return oid;
}
const std::string& CommonNameOid() {
  static const std::string oid = Oid({2, 5, 4, 3});
  return oid;
}

std::string Algorithm(const std::string& oid) { return Seq({oid, Null()}); }

std::string CommonName(const std::string& cn) { return Seq({Set({Seq({CommonNameOid(), Der(0x0C, cn)})})}); }

namespace {

const std::string& RsaOid() {
  static const std::string oid = Oid({1, 2, 840, 113549, 1, 1, 1});
  return oid;
}

// A 64-bit RSA key: read as a key, far too small to sign with.
std::string SmallRsaKey() {
  const std::string key =
      Seq({Integer(std::string("\x00\xC3\x5A\x1D\x27\x90\x4E\x6B\x11", 9)), Integer("\x01\x00\x01")});
  // A BIT STRING starts with its count of unused bits, here 0, before the key's own DER.
  return Seq({Algorithm(RsaOid()), Der(0x03, std::string(1, '\0') + key)});
}

}  // namespace

std::string Certificate(const std::string& issuer, const std::string& serial, const std::string& subject,
                        const std::string& publicKey) {
  // X.509 has the signature algorithm twice, inside the signed part and after it, and the two must
  // agree; one string serves both places.
  const std::string sha256WithRsa = Algorithm(Oid({1, 2, 840, 113549, 1, 1, 11}));
  // Tag 17 is UTCTime, with a two-digit year: valid from the start of 2020 to the start of 2030.
  const std::string validity = Seq({Der(0x17, "200101000000Z"), Der(0x17, "300101000000Z")});
  const std::string tbs =
      Seq({Integer(serial), sha256WithRsa, issuer, validity, subject, publicKey.empty() ? SmallRsaKey() : publicKey});
  // The first of the nine zeros is the BIT STRING's count of unused bits; the other eight are the
  // signature, as long as the default 64-bit key's modulus.
  return Seq({tbs, sha256WithRsa, Der(0x03, std::string(9, '\0'))});
}

std::string SignerInfo(const SignerInfoParts& parts) {
  std::string signer = Integer("\x01") + Seq({parts.issuer, Integer(parts.serial)}) + parts.digestAlgorithm;
  if (!parts.signedAttributes.empty()) {
    std::string attributes;
    for (const std::string& a : parts.signedAttributes) attributes += a;
    // The context tag A0 stands in place of the SET tag, so the attributes are joined directly
    // with no SET inside. With no attributes the optional field is left out rather than written
    // empty.
    signer += Der(0xA0, attributes);
  }
  signer += Algorithm(RsaOid()) + Octets(parts.signature);
  if (!parts.unsignedAttributes.empty()) {
    std::string attributes;
    for (const std::string& a : parts.unsignedAttributes) attributes += a;
    signer += Der(0xA1, attributes);
  }
  return Der(0x30, signer);
}

namespace {

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue
// (SpcPeImageData, no value), messageDigest DigestInfo }
std::string IndirectData(const std::string& digest) {
  return Seq({Seq({Oid({1, 3, 6, 1, 4, 1, 311, 2, 1, 15})}), Seq({Algorithm(Sha256Oid()), Octets(digest)})});
}

}  // namespace

std::string SignedContent(const std::string& digest) {
  const std::string content = IndirectData(digest);
  // Skips the tag, the first length byte and, in the long form, the further length bytes it
  // announces. A 32-byte digest gives 65 bytes of content, so the short form applies and the cut
  // is after 2 bytes.
  const size_t lengthBytes = (content[1] & 0x80) != 0 ? (content[1] & 0x7F) : 0;
  return content.substr(2 + lengthBytes);
}

std::string SignedData(const SignedDataParts& parts) {
  // Here A0 is an explicit tag: it wraps the whole SpcIndirectDataContent, whose own SEQUENCE
  // header stays.
  const std::string content = Seq({Oid({1, 3, 6, 1, 4, 1, 311, 2, 1, 4}), Der(0xA0, IndirectData(parts.digest))});
  std::string signedData = Integer("\x01") + Set(parts.digestAlgorithms) + content;
  if (!parts.certificates.empty()) {
    std::string certificates;
    for (const std::string& c : parts.certificates) certificates += c;
    // Unlike the content's A0, this one replaces the SET tag, so the certificates follow one
    // another directly. They must come before the SignerInfos.
    signedData += Der(0xA0, certificates);
  }
  signedData += Set(parts.signerInfos);
  return Seq({SignedDataOid(), Der(0xA0, Der(0x30, signedData))});
}

std::string SignedData(const std::string& digest, const std::string& issuer, const std::vector<std::string>& nested,
                       const std::vector<std::string>& signedAttributes,
                       const std::vector<std::string>& unsignedAttributes, size_t signers) {
  SignerInfoParts signer;
  signer.issuer = CommonName(issuer);
  signer.signedAttributes = signedAttributes;
  // All nested signatures are values of a single attribute, which comes before the caller's own
  // unsigned attributes.
  if (!nested.empty()) signer.unsignedAttributes.push_back(Seq({NestedSignatureOid(), Set(nested)}));
  for (const std::string& a : unsignedAttributes) signer.unsignedAttributes.push_back(a);
  SignedDataParts parts;
  parts.digest = digest;
  // The SignerInfo is encoded once and copied, so the signers are identical byte for byte; 0
  // signers leave an empty SET.
  parts.signerInfos.assign(signers, SignerInfo(signer));
  return SignedData(parts);
}

std::string WinCertificate(uint16_t type, const std::string& content, std::optional<uint32_t> length) {
  // The length counts the 8-byte header and the content but not the padding: 5 bytes of content
  // give 13 in an entry of 16 bytes. A given `length` changes only this field; the bytes and the
  // padding still follow the real content.
  const uint32_t n = length.value_or(static_cast<uint32_t>(8 + content.size()));
  std::string e;
  for (int i = 0; i < 4; ++i) e += static_cast<char>((n >> (8 * i)) & 0xFF);
  e += std::string("\x00\x02", 2);  // wRevision 0x0200
  e += static_cast<char>(type & 0xFF);
  e += static_cast<char>(type >> 8);
  e += content;
  e.resize((e.size() + 7) & ~size_t{7}, '\0');
  return e;
}

void AppendTable(Image& img, const std::string& table, std::optional<uint32_t> size) {
  // Padding comes before `at` is taken, so the directory points at the table's first byte and not
  // at the padding.
  img.bytes.resize((img.bytes.size() + 7) & ~size_t{7}, 0);
  const uint64_t at = img.bytes.size();
  img.putBytes(at, table);
  // Directory entries are 8 bytes, so entry 4 starts 32 bytes in. This directory holds a file
  // offset, not an RVA as the others do, which is why `at` is stored unconverted.
  const uint64_t entry = img.where("datadir") + 8 * 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
  img.put32(entry, static_cast<uint32_t>(at));
  img.put32(entry + 4, size.value_or(static_cast<uint32_t>(table.size())));
}

Image Unsigned() {
  return PeBuilder(true).exports({"A", "B"}).section(".data", std::vector<uint8_t>(300, 0xA5)).build();
}

Image Signed(const std::vector<std::string>& signedData) {
  std::string table;
  // Type 2 is PKCS#7 SignedData. Each entry is padded by itself, so the next one starts on a
  // multiple of 8. An empty list still sets the directory's offset, with size 0.
  for (const std::string& s : signedData) table += WinCertificate(2, s);
  Image img = Unsigned();
  AppendTable(img, table);
  return img;
}

// ---- The worst cases.

std::string SignersAcrossCertificates(size_t count) {
  const auto issuer = [](size_t j) {
    std::string n = std::to_string(j);
    // Padding to 8 digits makes the names equally long, so that a comparison can't stop at the
    // length and has to reach the last digits. `count` must not exceed 100,000,000, or the
    // subtraction wraps around.
    return CommonName(std::string(8 - n.size(), '0') + n);
  };
  SignedDataParts parts;
  // SignedDataParts starts with one default signer, which would otherwise come on top of `count`.
  parts.signerInfos.clear();
  for (size_t j = 0; j < count; ++j)
    parts.certificates.push_back(Certificate(issuer(j), "\x01", CommonName("Subject " + std::to_string(j))));
  for (size_t i = 0; i < count; ++i) {
    SignerInfoParts signer;
    // The reverse order puts the match far back for the first signers: with a count of 100, signer
    // 0 names certificate 99 and signer 99 names certificate 0.
    signer.issuer = issuer(count - 1 - i);
    signer.serial = "\x01";
    signer.signature = std::string(1, '\0');
    parts.signerInfos.push_back(SignerInfo(signer));
  }
  return SignedData(parts);
}

std::string SignersSharingSubject(size_t signers, size_t subjectBytes) {
  SignedDataParts parts;
  // The long subject is stored once however many signers name it. With 400 signers and 16 KiB, a
  // reader that copies it per signer holds 6.25 MiB.
  parts.certificates = {Certificate(CommonName("CA"), "\x01", CommonName(std::string(subjectBytes, 'S')))};
  SignerInfoParts signer;
  signer.issuer = CommonName("CA");
  signer.serial = "\x01";
  signer.signature = std::string(8, '\0');
  parts.signerInfos.assign(signers, SignerInfo(signer));
  return SignedData(parts);
}

std::string NestedValuesNoSequence(size_t values) {
  SignerInfoParts signer;
  // Each NULL takes two bytes, 05 00, so 20,000 values cost only 40,000 bytes of file.
  signer.unsignedAttributes = {Seq({NestedSignatureOid(), Set(std::vector<std::string>(values, Null()))})};
  SignedDataParts parts;
  parts.signerInfos = {SignerInfo(signer)};
  return SignedData(parts);
}

std::string UnknownDigestAlgorithm(const std::vector<uint32_t>& digestOid) {
  SignedDataParts parts;
  parts.digestAlgorithms = {Algorithm(Oid(digestOid))};
  // Issuer and serial must equal the defaults in SignerInfoParts; that match is what ties the
  // default signer to this certificate.
  parts.certificates = {Certificate(CommonName("Ostrin Test CA"), "\x12\xAB\x34", CommonName("Ostrin Signer"))};
  return SignedData(parts);
}

void WriteSignatureLayouts(const std::string& dir, const std::string& derDir) {
  const std::pair<std::string, std::string> layouts[] = {
      {"signers-across-certificates", SignersAcrossCertificates(100)},
      {"signers-sharing-subject", SignersSharingSubject(400, 16 * 1024)},
      {"nested-values-no-sequence", NestedValuesNoSequence(20'000)},
      {"unknown-digest-algorithm", UnknownDigestAlgorithm({1, 3, 14, 3, 58, 26})},
  };
  for (const auto& [name, der] : layouts) {
    Signed({der}).writeTo(dir + "/signature-" + name + ".dll");
    if (derDir.empty()) continue;
    std::ofstream out(derDir + "/" + name + ".der", std::ios::binary);
    out.write(der.data(), static_cast<std::streamsize>(der.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers both
    // opening and writing.
    if (!out) throw std::runtime_error("cannot write " + derDir + "/" + name + ".der");
  }
}

}  // namespace petest
