// The certificate table and its Authenticode signatures, from images built
// by the test builder with a WIN_CERTIFICATE table written here and PKCS#7
// SignedData encoded here in DER, byte by byte: entries as the builder wrote
// them, tables and entries that are cut short or lie, signatures nested
// without end, and the Authenticode digest against one taken here of the
// file's bytes with the three left-out ranges cut by hand. Signatures made
// by a real signer are checked against osslsigncode and sbverify in
// check_signature.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pe/Layout.h"
#include "pe/Reader.h"
#include "pe/Signature.h"
#include "support/Digest.h"
#include "support/opened_image.h"
#include "support/pe_builder.h"
#include "support/sanitizer.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::Opened;
using petest::Image;
using petest::PeBuilder;

namespace {

// ---- DER, as the encoding rules write it: tag, length, contents.
std::string Der(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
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
std::string Set(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += i;
  return Der(0x31, s);
}
std::string Oid(std::vector<uint32_t> arcs) {
  std::string s(1, static_cast<char>(40 * arcs[0] + arcs[1]));
  for (size_t i = 2; i < arcs.size(); ++i) {
    std::string b(1, static_cast<char>(arcs[i] & 0x7F));
    for (uint32_t v = arcs[i] >> 7; v != 0; v >>= 7) b.insert(b.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    s += b;
  }
  return Der(0x06, s);
}
std::string Null() { return Der(0x05, ""); }
std::string Octets(const std::string& bytes) { return Der(0x04, bytes); }
std::string Integer(const std::string& bigEndian) { return Der(0x02, bigEndian); }

const std::string kSignedData = Oid({1, 2, 840, 113549, 1, 7, 2});
const std::string kSpcIndirectData = Oid({1, 3, 6, 1, 4, 1, 311, 2, 1, 4});
const std::string kSpcPeImageData = Oid({1, 3, 6, 1, 4, 1, 311, 2, 1, 15});
const std::string kNested = Oid({1, 3, 6, 1, 4, 1, 311, 2, 4, 1});
const std::string kSha256 = Oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
const std::string kRsa = Oid({1, 2, 840, 113549, 1, 1, 1});
const std::string kCommonName = Oid({2, 5, 4, 3});

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A ContentInfo holding an Authenticode SignedData: the SpcIndirectDataContent
// with `digest` (SHA-256, raw bytes), one SignerInfo of issuer CN=`issuer`
// and serial 0x12AB34, without certificates and with a signature of zeros,
// the signed attributes `signedAttributes`, and the signatures `nested` and
// the attributes `unsignedAttributes` unsigned; that SignerInfo `signers`
// times over.
std::string SignedData(const std::string& digest, const std::string& issuer = "Ostrin Test CA",
                       const std::vector<std::string>& nested = {},
                       const std::vector<std::string>& signedAttributes = {},
                       const std::vector<std::string>& unsignedAttributes = {}, size_t signers = 1) {
  const std::string sha256 = Seq({kSha256, Null()});
  const std::string content =
      Seq({kSpcIndirectData, Der(0xA0, Seq({Seq({kSpcPeImageData}), Seq({sha256, Octets(digest)})}))});
  const std::string name = Seq({Set({Seq({kCommonName, Der(0x0C, issuer)})})});
  std::string signer = Integer("\x01") + Seq({name, Integer("\x12\xAB\x34")}) + sha256;
  if (!signedAttributes.empty()) {
    std::string attributes;
    for (const std::string& a : signedAttributes) attributes += a;
    signer += Der(0xA0, attributes);
  }
  signer += Seq({kRsa, Null()}) + Octets(std::string(256, '\0'));
  std::string unsignedAttrs;
  if (!nested.empty()) unsignedAttrs += Seq({kNested, Set(nested)});
  for (const std::string& a : unsignedAttributes) unsignedAttrs += a;
  if (!unsignedAttrs.empty()) signer += Der(0xA1, unsignedAttrs);
  const std::string signedData =
      Seq({Integer("\x01"), Set({sha256}), content, Set(std::vector<std::string>(signers, Der(0x30, signer)))});
  return Seq({kSignedData, Der(0xA0, signedData)});
}

// `depth` signatures, each nested in the one before.
std::string NestedSignedData(const std::string& digest, unsigned depth) {
  std::string inner = SignedData(digest);
  for (unsigned i = 1; i < depth; ++i) inner = SignedData(digest, "Ostrin Test CA", {inner});
  return inner;
}

uint64_t SecurityEntry(const Image& img) { return img.where("datadir") + 8 * pe::data_directory::kSecurity; }
uint64_t ChecksumField(const Image& img) { return img.where("opt") + pe::optional_header::CheckSum; }

// A WIN_CERTIFICATE of `type` holding `content`, its length as given or
// its own, padded to 8 bytes.
std::string WinCertificate(uint16_t type, const std::string& content, std::optional<uint32_t> length = {}) {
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

// Appends `table` at the end of the image, padded to 8 bytes first, and
// points data directory 4 at it with `size` (its own by default).
void AppendTable(Image& img, const std::string& table, std::optional<uint32_t> size = {}) {
  img.bytes.resize((img.bytes.size() + 7) & ~size_t{7}, 0);
  const uint64_t at = img.bytes.size();
  img.putBytes(at, table);
  img.put32(SecurityEntry(img), static_cast<uint32_t>(at));
  img.put32(SecurityEntry(img) + 4, size.value_or(static_cast<uint32_t>(table.size())));
}

Image Unsigned() {
  return PeBuilder(true).exports({"A", "B"}).section(".data", std::vector<uint8_t>(300, 0xA5)).build();
}

// The Authenticode digest taken here: the bytes before the certificate table
// with the CheckSum field and the directory entry cut out, then the bytes
// after it.
std::string AuthenticodeSha256(const Image& img, uint64_t tableAt, uint64_t tableSize) {
  const std::string all(img.bytes.begin(), img.bytes.end());
  const uint64_t sum = ChecksumField(img), dir = SecurityEntry(img);
  const std::string kept = all.substr(0, sum) + all.substr(sum + 4, dir - sum - 4) +
                           all.substr(dir + 8, tableAt - dir - 8) + all.substr(tableAt + tableSize);
  return HexDigest(Digest::Kind::Sha256, kept);
}

pe::Damages Damaged(pe::Fault fault, pe::Where where, uint64_t at) {
  return {{pe::Table::Certificates, fault, where, at}};
}

}  // namespace

TEST(ReadCertificateTable, EntriesAsTheBuilderWroteThemAndTheirDamage) {
  struct Entry {
    uint64_t offset;
    uint32_t length;
    uint16_t type;
  };
  struct Case {
    const char* what;
    std::function<void(Image&)> change;  // nullptr: no table
    std::function<std::vector<Entry>(uint64_t table)> entries;
    std::function<pe::Damages(uint64_t table)> damage;
  };
  const auto none = [](uint64_t) { return std::vector<Entry>{}; };
  const auto clean = [](uint64_t) { return pe::Damages{}; };
  const std::vector<Case> cases = {
      {"no certificate table", nullptr, none, clean},
      {"an X.509 entry is listed and not parsed",
       [](Image& img) { AppendTable(img, WinCertificate(1, std::string(8, 'x'))); },
       [](uint64_t t) {
         return std::vector<Entry>{{t, 16, 1}};
       },
       clean},
      {"entries start on 8-byte boundaries",
       [](Image& img) { AppendTable(img, WinCertificate(1, "abc") + WinCertificate(3, std::string(20, 'y'))); },
       [](uint64_t t) {
         return std::vector<Entry>{{t, 11, 1}, {t + 16, 28, 3}};
       },
       clean},
      {"a table past the end of the file",
       [](Image& img) { AppendTable(img, WinCertificate(1, std::string(8, 'x')), 0x10000); },
       [](uint64_t t) {
         return std::vector<Entry>{{t, 16, 1}};
       },
       [](uint64_t t) { return Damaged(pe::Fault::CertificateTable, pe::Where::FileOffset, t); }},
      {"an entry shorter than its header",
       [](Image& img) { AppendTable(img, WinCertificate(2, std::string(8, 'x'), 4)); }, none,
       [](uint64_t t) { return Damaged(pe::Fault::CertificateEntry, pe::Where::FileOffset, t); }},
      {"an entry past the table",
       [](Image& img) { AppendTable(img, WinCertificate(1, "ab") + WinCertificate(1, std::string(8, 'x'), 4096)); },
       [](uint64_t t) {
         return std::vector<Entry>{{t, 10, 1}};
       },
       [](uint64_t t) { return Damaged(pe::Fault::CertificateEntry, pe::Where::FileOffset, t + 16); }},
      {"a PKCS#7 entry that is no SignedData",
       [](Image& img) { AppendTable(img, WinCertificate(2, Seq({Integer("\x05")}))); },
       [](uint64_t t) {
         return std::vector<Entry>{{t, 8 + 5, 2}};
       },
       [](uint64_t t) { return Damaged(pe::Fault::SignedData, pe::Where::FileOffset, t); }},
      {"a PKCS#7 entry cut inside its DER",
       [](Image& img) { AppendTable(img, WinCertificate(2, SignedData(std::string(32, 'd')).substr(0, 100))); },
       [](uint64_t t) {
         return std::vector<Entry>{{t, 8 + 100, 2}};
       },
       [](uint64_t t) { return Damaged(pe::Fault::SignedData, pe::Where::FileOffset, t); }},
      {"a PKCS#7 entry larger than is read",
       [](Image& img) { AppendTable(img, WinCertificate(2, std::string(pe::kSignedDataLimit + 1, '\x30'))); },
       [](uint64_t t) {
         return std::vector<Entry>{{t, 8 + pe::kSignedDataLimit + 1, 2}};
       },
       [](uint64_t) { return Damaged(pe::Fault::SignedDataTooLarge, pe::Where::Number, pe::kSignedDataLimit + 1); }},
  };
  for (const Case& c : cases) {
    Image img = Unsigned();
    if (c.change) c.change(img);
    const uint64_t table = img.get32(SecurityEntry(img));
    Opened o(std::move(img));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    EXPECT_EQ(t.present, c.change != nullptr) << c.what;
    const std::vector<Entry> want = c.entries(table);
    ASSERT_EQ(t.certificates.size(), want.size()) << c.what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(t.certificates[i].offset, want[i].offset) << c.what << " " << i;
      EXPECT_EQ(t.certificates[i].dwLength, want[i].length) << c.what << " " << i;
      EXPECT_EQ(t.certificates[i].wRevision, 0x200) << c.what << " " << i;
      EXPECT_EQ(t.certificates[i].wCertificateType, want[i].type) << c.what << " " << i;
    }
    EXPECT_TRUE(t.signatures.empty()) << c.what;
    EXPECT_EQ(t.damage, c.damage(table)) << c.what;
  }
}

TEST(ReadCertificateTable, ASignedDatasFieldsAndTheAuthenticodeDigestTakenHere) {
  struct Case {
    const char* what;
    bool lie;  // the signature holds another digest than the file's
    bool bytesAfterTable;
  };
  const std::vector<Case> cases = {
      {"the digest of the file", false, false},
      {"another digest", true, false},
      {"bytes after the table count", false, true},
  };
  for (const Case& c : cases) {
    Image img = Unsigned();
    img.bytes.resize((img.bytes.size() + 7) & ~size_t{7}, 0);
    const uint64_t at = img.bytes.size();
    // The table's own bytes and its directory entry are left out of the
    // digest: it can be taken before they are written.
    std::string digest = Unhex(AuthenticodeSha256(img, at, 0));
    if (c.lie) digest[0] = static_cast<char>(digest[0] ^ 1);
    if (c.bytesAfterTable) digest = std::string(32, '\0');  // filled in below
    std::string table = WinCertificate(2, SignedData(digest));
    AppendTable(img, table);
    if (c.bytesAfterTable) {
      img.putBytes(img.bytes.size(), "after the table");
      // The digest of the file as it now stands, over the same-sized table.
      const std::string computed = Unhex(AuthenticodeSha256(img, at, table.size()));
      img.putBytes(at, WinCertificate(2, SignedData(computed)));
      digest = computed;
    }
    const std::string fileDigest = AuthenticodeSha256(img, at, img.get32(SecurityEntry(img) + 4));
    Opened o(std::move(img));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    EXPECT_TRUE(t.damage.empty()) << c.what;
    ASSERT_EQ(t.signatures.size(), 1u) << c.what;
    const pe::AuthenticodeSignature& s = t.signatures[0];
    EXPECT_EQ(s.depth, 0u) << c.what;
    EXPECT_EQ(s.nestedIn, std::nullopt) << c.what;
    EXPECT_EQ(s.digestAlgorithm, "sha256") << c.what;
    std::ostringstream hex;
    for (const char b : digest) hex << "0123456789abcdef"[(b >> 4) & 0xF] << "0123456789abcdef"[b & 0xF];
    EXPECT_EQ(s.signedDigest, hex.str()) << c.what;
    EXPECT_EQ(s.fileDigest, fileDigest) << c.what;
    EXPECT_EQ(s.digestsMatch, !c.lie) << c.what;
    // No certificate: the signature cannot hold, the signer has no subject.
    EXPECT_EQ(s.signatureVerifies, std::optional<bool>(false)) << c.what;
    ASSERT_EQ(s.signers.size(), 1u) << c.what;
    EXPECT_EQ(s.signers[0].issuer, "/CN=Ostrin Test CA") << c.what;
    EXPECT_EQ(s.signers[0].serialNumber, "12AB34") << c.what;
    EXPECT_EQ(s.signers[0].subject, std::nullopt) << c.what;
    EXPECT_EQ(s.programName, std::nullopt) << c.what;
    EXPECT_EQ(s.signingTime, std::nullopt) << c.what;
  }
}

// A SignedData whose digestAlgorithms names an OID no digest has
// (1.3.14.3.37.26, one arc off SHA-1's), with the signer's certificate:
// libcrypto cannot set up the digests, so the signature does not verify,
// and the content handed to it is not lost (the sanitizer build's leak
// check). The signer as `openssl pkcs7 -print_certs` names it.
TEST(ReadCertificateTable, ASignedDataWithAnUnknownDigestAlgorithmDoesNotVerifyAndLeaksNothing) {
  pe::Reader reader;
  ASSERT_EQ(reader.Open(std::string(OSTRIN_TESTS_DIR) + "/regressions/signature-unknown-digest-oid.exe"), 0);
  const pe::CertificateTable t = pe::ReadCertificateTable(reader);
  EXPECT_TRUE(t.damage.empty());
  ASSERT_EQ(t.signatures.size(), 1u);
  const pe::AuthenticodeSignature& s = t.signatures[0];
  EXPECT_EQ(s.digestAlgorithm, "sha1");
  EXPECT_EQ(s.signatureVerifies, std::optional<bool>(false));
  ASSERT_EQ(s.signers.size(), 1u);
  EXPECT_EQ(s.signers[0].subject, "/C=AU/ST=Some-State/O=Internet Widgits Pty Ltd/OU=code signing");
  EXPECT_EQ(s.signers[0].issuer, "/C=AU/ST=Some-State/O=Internet Widgits Pty Ltd");
}

TEST(ReadCertificateTable, NestedSignaturesAreFollowedToTheDepthLimit) {
  struct Case {
    const char* what;
    unsigned depth;  // signatures nested in one another
    size_t listed;   // how many are read
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"one", 1, 1, false},
      {"one nested", 2, 2, false},
      {"down to the limit", pe::kSignatureDepthLimit + 1, pe::kSignatureDepthLimit + 1, false},
      {"one deeper than the limit", pe::kSignatureDepthLimit + 2, pe::kSignatureDepthLimit + 1, true},
      {"two hundred deep", 200, pe::kSignatureDepthLimit + 1, true},
  };
  for (const Case& c : cases) {
    Image img = Unsigned();
    AppendTable(img, WinCertificate(2, NestedSignedData(std::string(32, 'd'), c.depth)));
    Opened o(std::move(img));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    ASSERT_EQ(t.signatures.size(), c.listed) << c.what;
    for (size_t i = 0; i < c.listed; ++i) {
      EXPECT_EQ(t.signatures[i].depth, i) << c.what;
      EXPECT_EQ(t.signatures[i].nestedIn, i == 0 ? std::nullopt : std::optional<size_t>(i - 1)) << c.what;
      std::string hex;
      for (int k = 0; k < 32; ++k) hex += "64";  // 'd'
      EXPECT_EQ(t.signatures[i].signedDigest, hex) << c.what;
    }
    EXPECT_EQ(t.damage, c.damaged
                            ? Damaged(pe::Fault::SignatureNesting, pe::Where::Number, pe::kSignatureDepthLimit + 1)
                            : pe::Damages{})
        << c.what;
  }
}

TEST(ReadCertificateTable, ANestedValueThatIsNoSignedDataIsDamageAndTheRestIsRead) {
  Image img = Unsigned();
  const std::string nested = SignedData(std::string(32, 'n'), "Nested CA");
  AppendTable(img, WinCertificate(2, SignedData(std::string(32, 'd'), "Outer CA", {Seq({Integer("\x07")}), nested})));
  const uint64_t table = img.get32(SecurityEntry(img));
  Opened o(std::move(img));
  const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
  ASSERT_EQ(t.signatures.size(), 2u);
  EXPECT_EQ(t.signatures[0].signers.at(0).issuer, "/CN=Outer CA");
  EXPECT_EQ(t.signatures[1].signers.at(0).issuer, "/CN=Nested CA");
  EXPECT_EQ(t.signatures[1].nestedIn, std::optional<size_t>(0));
  EXPECT_EQ(t.damage, Damaged(pe::Fault::SignedData, pe::Where::FileOffset, table));
}

TEST(ReadCertificateTable, ATableOfTinyEntriesListsEachOnce) {
  // 100,000 entries of a header each: every one listed, no more.
  constexpr size_t kEntries = 100000;
  std::string table;
  for (size_t i = 0; i < kEntries; ++i) table += WinCertificate(1, "");
  Image img = Unsigned();
  AppendTable(img, table);
  const uint64_t at = img.get32(SecurityEntry(img));
  Opened o(std::move(img));
  const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
  ASSERT_EQ(t.certificates.size(), kEntries);
  EXPECT_EQ(t.certificates.back().offset, at + 8 * (kEntries - 1));
  EXPECT_TRUE(t.damage.empty());
}

TEST(ReadCertificateTable, ASparseFileOfAGigabyteIsNotDigestedForASignature) {
  // The digest would read a gigabyte of holes for a few KiB stored: the
  // signature is read, its file digest is not taken.
  Image img = PeBuilder(true).section(".text", std::vector<uint8_t>(700, 0x5A)).trailingHole(uint64_t{1} << 30).build();
  AppendTable(img, WinCertificate(2, SignedData(std::string(32, 'd'))));
  ostrintest::TempDir dir;
  const std::string path = (dir.path() / "sparse.exe").string();
  img.writeTo(path);
  pe::Reader reader;
  ASSERT_EQ(reader.Open(path), 0);
  ASSERT_EQ(reader.bytes().size(), img.fileSize);
  const pe::CertificateTable t = pe::ReadCertificateTable(reader);
  ASSERT_EQ(t.signatures.size(), 1u);
  EXPECT_EQ(t.signatures[0].fileDigest, std::nullopt);
  EXPECT_EQ(t.signatures[0].digestsMatch, std::nullopt);
  EXPECT_EQ(t.damage, Damaged(pe::Fault::SignatureDigestBudget, pe::Where::Number, img.fileSize));
}

TEST(ReadCertificateTable, OnlyTheFirstSignaturesOfAFileAreChecked) {
  // Twenty entries of a signature each: all read, the first kVerifiedLimit
  // checked (and found not to hold: they carry no certificate).
  std::string table;
  for (int i = 0; i < 20; ++i) table += WinCertificate(2, SignedData(std::string(32, 'd')));
  Image img = Unsigned();
  AppendTable(img, table);
  Opened o(std::move(img));
  const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
  ASSERT_EQ(t.signatures.size(), 20u);
  for (size_t i = 0; i < t.signatures.size(); ++i) {
    EXPECT_EQ(t.signatures[i].certificate, i);
    EXPECT_EQ(t.signatures[i].signatureVerifies, i < pe::kVerifiedLimit ? std::optional<bool>(false) : std::nullopt)
        << i;
  }
}

TEST(ReadCertificateTable, AFilesSignedDataAreReadUpToTheirTotalLimit) {
  // Five entries of 900 KiB of SignedData each: four fit the 4 MiB read,
  // the fifth is listed and left unread.
  const std::string big = SignedData(std::string(32, 'd'), std::string(900 * 1024, 'A'));
  ASSERT_LT(big.size(), pe::kSignedDataLimit);
  std::string table;
  for (int i = 0; i < 5; ++i) table += WinCertificate(2, big);
  Image img = Unsigned();
  AppendTable(img, table);
  const uint64_t at = img.get32(SecurityEntry(img));
  const uint64_t entrySize = WinCertificate(2, big).size();
  Opened o(std::move(img));
  const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
  EXPECT_EQ(t.certificates.size(), 5u);
  ASSERT_EQ(t.signatures.size(), 4u);
  EXPECT_EQ(t.signatures[3].signers.at(0).issuer, "/CN=" + std::string(900 * 1024, 'A'));
  EXPECT_EQ(t.damage, Damaged(pe::Fault::SignedDataBudget, pe::Where::FileOffset, at + 4 * entrySize));
}

TEST(ReadCertificateTable, ProgramNameURLAndSigningTimeFromTheAttributesWrittenHere) {
  const std::string sha256 = Seq({kSha256, Null()});
  // SpcSpOpusInfo: programName [0] { unicode [0] BMPString }, moreInfo
  // [1] { url [0] IA5String }.
  const std::string bmp = std::string(
      "\x00O\x00s\x00t\x00r\x00i\x00n\x00 \x00P\x00r\x00\xFC\x00"
      "f",
      22);
  const std::string opus =
      Seq({Oid({1, 3, 6, 1, 4, 1, 311, 2, 1, 12}),
           Set({Seq({Der(0xA0, Der(0x80, bmp)), Der(0xA1, Der(0x80, "https://example.org/ostrin"))})})});
  const std::string asciiOpus =
      Seq({Oid({1, 3, 6, 1, 4, 1, 311, 2, 1, 12}), Set({Seq({Der(0xA0, Der(0x81, "Plain Name"))})})});
  // A PKCS #9 countersignature: a SignerInfo whose signed signingTime is a
  // UTCTime.
  const std::string signingTime = Seq({Oid({1, 2, 840, 113549, 1, 9, 5}), Set({Der(0x17, "231114221320Z")})});
  const std::string counter =
      Seq({Oid({1, 2, 840, 113549, 1, 9, 6}),
           Set({Seq({Integer("\x01"), Seq({Seq({Set({Seq({kCommonName, Der(0x0C, "TSA")})})}), Integer("\x05")}),
                     sha256, Der(0xA0, signingTime), Seq({kRsa, Null()}), Octets(std::string(16, '\0'))})})});
  // An RFC 3161 time-stamp token: a SignedData of a TSTInfo whose genTime
  // is a GeneralizedTime.
  const std::string tstInfo = Seq({Integer("\x01"), Oid({1, 2, 3, 4}), Seq({sha256, Octets(std::string(32, 'i'))}),
                                   Integer("\x2A"), Der(0x18, "20240229235958Z")});
  const std::string token =
      Seq({kSignedData,
           Der(0xA0, Seq({Integer("\x03"), Set({sha256}),
                          Seq({Oid({1, 2, 840, 113549, 1, 9, 16, 1, 4}), Der(0xA0, Octets(tstInfo))}), Set({})}))});
  const std::string rfc3161 = Seq({Oid({1, 3, 6, 1, 4, 1, 311, 3, 3, 1}), Set({token})});
  using Timestamp = pe::AuthenticodeSignature::Timestamp;
  struct Case {
    const char* what;
    std::vector<std::string> signedAttributes, unsignedAttributes;
    std::optional<std::string> programName, moreInfo, signingTime;
    Timestamp timestamp;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, std::nullopt, std::nullopt, std::nullopt, Timestamp::None},
      {"a Unicode program name and a URL",
       {opus},
       {},
       "Ostrin Pr\xC3\xBC"
       "f",
       "https://example.org/ostrin",
       std::nullopt,
       Timestamp::None},
      {"an ASCII program name", {asciiOpus}, {}, "Plain Name", std::nullopt, std::nullopt, Timestamp::None},
      {"a countersignature",
       {},
       {counter},
       std::nullopt,
       std::nullopt,
       "2023-11-14T22:13:20Z",
       Timestamp::Countersignature},
      {"an RFC 3161 timestamp", {}, {rfc3161}, std::nullopt, std::nullopt, "2024-02-29T23:59:58Z", Timestamp::Rfc3161},
  };
  for (const Case& c : cases) {
    Image img = Unsigned();
    AppendTable(
        img, WinCertificate(2, SignedData(std::string(32, 'd'), "CA", {}, c.signedAttributes, c.unsignedAttributes)));
    Opened o(std::move(img));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    EXPECT_TRUE(t.damage.empty()) << c.what;
    ASSERT_EQ(t.signatures.size(), 1u) << c.what;
    const pe::AuthenticodeSignature& s = t.signatures[0];
    EXPECT_EQ(s.programName, c.programName) << c.what;
    EXPECT_EQ(s.moreInfo, c.moreInfo) << c.what;
    EXPECT_EQ(s.signingTime, c.signingTime) << c.what;
    EXPECT_EQ(s.timestamp, c.timestamp) << c.what;
  }
}

// ---- what --json costs ------------------------------------------------------

#ifndef OSTRIN_ADDRESS_SANITIZER

// Tables that fill every entry libcrypto is given, and the most SignedData a
// file is read for, with what costs libcrypto most to hold: thousands of
// SignerInfos, and hundreds of thousands of attribute values.
TEST(SignatureCosts, AReportOfAHostileTableCostsAtMost64MiBPlus16TimesWhatTheFileStores) {
  const std::string digest(32, 'd');
  const auto fill = [&](const std::function<std::string(size_t)>& make) {
    // make(n) for the largest power of two n that fits the 1 MiB handed to
    // libcrypto, eight times: more than the 4 MiB read of a file.
    size_t n = 1;
    while (make(2 * n).size() + 8 <= pe::kSignedDataLimit) n *= 2;
    std::string table;
    for (int i = 0; i < 8; ++i) table += WinCertificate(2, make(n));
    Image img = Unsigned();
    AppendTable(img, table);
    return img;
  };
  const std::vector<std::pair<std::string, Image>> files = {
      {"SignerInfos", fill([&](size_t n) { return SignedData(digest, "CA", {}, {}, {}, n); })},
      {"attribute values", fill([&](size_t n) {
         return SignedData(digest, "CA", {}, {}, {Seq({kCommonName, Set(std::vector<std::string>(n, Null()))})});
       })},
  };
  ostrintest::TempDir dir;
  for (const auto& [what, img] : files)
    ostrintest::ExpectJsonReportWithinCostBound(what, dir.Write("signed.dll", img.bytes));
}

#endif  // OSTRIN_ADDRESS_SANITIZER
