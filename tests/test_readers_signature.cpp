// The certificate table and its Authenticode signatures, from images built
// by the test builder with a WIN_CERTIFICATE table written here and PKCS#7
// SignedData encoded here in DER, byte by byte: entries as the builder wrote
// them, tables and entries that are cut short or lie, signatures nested
// without end, and the Authenticode digest against one taken here of the
// file's bytes with the three left-out ranges cut by hand. Signatures made
// by a real signer are checked against osslsigncode and sbverify in
// check_signature.py.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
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
#include "support/signed_data.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::Opened;
using petest::AppendTable;
using petest::Der;
using petest::Image;
using petest::Integer;
using petest::Null;
using petest::Octets;
using petest::Oid;
using petest::PeBuilder;
using petest::Seq;
using petest::Set;
using petest::SignedData;
using petest::Unsigned;
using petest::WinCertificate;

namespace {

const std::string kSignedData = petest::SignedDataOid();
const std::string kSha256 = petest::Sha256Oid();
const std::string kRsa = Oid({1, 2, 840, 113549, 1, 1, 1});
const std::string kCommonName = petest::CommonNameOid();

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// `depth` signatures, each nested in the one before.
std::string NestedSignedData(const std::string& digest, unsigned depth) {
  std::string inner = SignedData(digest);
  for (unsigned i = 1; i < depth; ++i) inner = SignedData(digest, "Ostrin Test CA", {inner});
  return inner;
}

uint64_t SecurityEntry(const Image& img) { return img.where("datadir") + 8 * pe::data_directory::kSecurity; }
uint64_t ChecksumField(const Image& img) { return img.where("opt") + pe::optional_header::CheckSum; }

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

pe::Damages Damaged(pe::Fault fault, pe::Where where, uint64_t at, uint64_t count = 1) {
  return {{pe::Table::Certificates, fault, where, at, count}};
}

// A P-256 key that signs for real, so that a signature libcrypto is asked
// about holds when it is of Authenticode's form.
class EcSigner {
 public:
  EcSigner() : key_(EVP_EC_gen("P-256")) {}
  ~EcSigner() { EVP_PKEY_free(key_); }
  EcSigner(const EcSigner&) = delete;
  EcSigner& operator=(const EcSigner&) = delete;
  // Its SubjectPublicKeyInfo.
  std::string PublicKey() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key_, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(std::max(n, 0)));
    OPENSSL_free(der);
    return out;
  }
  // ECDSA with SHA-256 over `bytes`.
  std::string Sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string out;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1) {
      out.resize(n);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1)
        out.resize(n);
      else
        out.clear();
    }
    EVP_MD_CTX_free(ctx);
    return out;
  }

 private:
  EVP_PKEY* key_;
};

// The one-line texts of what the signers of a signature name.
std::vector<std::optional<std::string>> Subjects(const pe::AuthenticodeSignature& s) {
  std::vector<std::optional<std::string>> out;
  for (const pe::AuthenticodeSigner& signer : s.signers) out.push_back(signer.subject);
  return out;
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

TEST(ReadCertificateTable, OnlyASignatureOfAuthenticodesFormIsHandedToLibcryptosCheck) {
  // A certificate of a key that signs here, and SignerInfos whose signature
  // over the content holds: libcrypto's check is asked only about one
  // SignerInfo of the one digest algorithm the SignedData lists, one
  // Digest knows. Asked about a digest algorithm it cannot set up,
  // libcrypto 3.0 loses 272 bytes (LeakSanitizer's count in the sanitizer
  // build, where this test runs with leak detection).
  const EcSigner key;
  const std::string digest(32, 'd');
  const std::string signature = key.Sign(petest::SignedContent(digest));
  ASSERT_FALSE(signature.empty());
  const std::string ca = petest::CommonName("Ostrin Test CA");
  const std::string certificate =
      petest::Certificate(ca, "\x12\xAB\x34", petest::CommonName("Signer"), key.PublicKey());
  petest::SignerInfoParts holds;
  holds.signature = signature;
  const auto algorithm = [](const std::vector<uint32_t>& oid) { return petest::Algorithm(Oid(oid)); };
  const std::vector<uint32_t> sha1 = {1, 3, 14, 3, 2, 26}, notSha1 = {1, 3, 14, 3, 58, 26};
  const std::vector<uint32_t> sha256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};
  struct Case {
    const char* what;
    std::vector<std::string> digestAlgorithms;
    std::vector<petest::SignerInfoParts> signers;
    bool verifies;
  };
  petest::SignerInfoParts namesSha1 = holds;
  namesSha1.digestAlgorithm = algorithm(sha1);
  const std::vector<Case> cases = {
      {"one SignerInfo of SHA-256, as Authenticode signs", {algorithm(sha256)}, {holds}, true},
      {"a digest algorithm libcrypto does not know", {algorithm(notSha1)}, {holds}, false},
      {"it and SHA-256", {algorithm(sha256), algorithm(notSha1)}, {holds}, false},
      {"SHA-256 listed twice", {algorithm(sha256), algorithm(sha256)}, {holds}, false},
      {"no digest algorithm", {}, {holds}, false},
      {"the SignerInfo names SHA-1 where SHA-256 is listed", {algorithm(sha256)}, {namesSha1}, false},
      {"two SignerInfos whose signatures hold", {algorithm(sha256)}, {holds, holds}, false},
  };
  for (const Case& c : cases) {
    petest::SignedDataParts parts;
    parts.digest = digest;
    parts.digestAlgorithms = c.digestAlgorithms;
    parts.certificates = {certificate};
    parts.signerInfos.clear();
    for (const petest::SignerInfoParts& signer : c.signers) parts.signerInfos.push_back(petest::SignerInfo(signer));
    Opened o(petest::Signed({petest::SignedData(parts)}));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    EXPECT_TRUE(t.damage.empty()) << c.what;
    ASSERT_EQ(t.signatures.size(), 1u) << c.what;
    EXPECT_EQ(t.signatures[0].signatureVerifies, std::optional<bool>(c.verifies)) << c.what;
    EXPECT_EQ(Subjects(t.signatures[0]), std::vector<std::optional<std::string>>(c.signers.size(), "/CN=Signer"))
        << c.what;
  }
}

TEST(ReadCertificateTable, EachSignerIsMatchedToItsCertificateWithoutSearchingThemAll) {
  // Signer i names certificate count - 1 - i, of subject CN=Subject <j>:
  // every signer finds its own, and the certificates visited grow with the
  // signers and certificates, not with their product (2,000,000 visits for
  // 2,000 of each, searched from the front).
  for (const size_t count : {size_t{1}, size_t{3}, size_t{2000}}) {
    Opened o(petest::Signed({petest::SignersAcrossCertificates(count)}));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    EXPECT_TRUE(t.damage.empty()) << count;
    ASSERT_EQ(t.signatures.size(), 1u) << count;
    const pe::AuthenticodeSignature& s = t.signatures[0];
    ASSERT_EQ(s.signers.size(), count);
    for (size_t i = 0; i < count; ++i) {
      const std::string j = std::to_string(count - 1 - i);
      EXPECT_EQ(s.signers[i].subject, "/CN=Subject " + j) << count << " " << i;
      EXPECT_EQ(s.signers[i].issuer, "/CN=" + std::string(8 - j.size(), '0') + j) << count << " " << i;
      EXPECT_EQ(s.signers[i].serialNumber, "01") << count << " " << i;
    }
    // One certificate with a signature of zeros and a 64-bit key: checked,
    // it does not hold; more signers are not Authenticode's form.
    EXPECT_EQ(s.signatureVerifies, std::optional<bool>(false)) << count;
    EXPECT_LE(t.certificatesSearched, 4 * (2 * count)) << count;
  }
}

TEST(ReadCertificateTable, ASignerFindsTheFirstCertificateOfItsIssuerAndSerial) {
  // Two certificates of one issuer and serial: the first is the signer's,
  // as libcrypto's search finds it. A name that differs in case and spaces
  // is the same name to libcrypto: the first signer, the one its check is
  // asked about, finds its certificate by it; the others by the bytes they
  // copy from their certificate.
  const std::string ca = petest::CommonName("Ostrin CA");
  petest::SignedDataParts parts;
  parts.certificates = {petest::Certificate(ca, "\x07", petest::CommonName("First")),
                        petest::Certificate(ca, "\x07", petest::CommonName("Second")),
                        petest::Certificate(ca, "\x08", petest::CommonName("Third"))};
  petest::SignerInfoParts seven, eight, otherCase;
  seven.issuer = eight.issuer = ca;
  seven.serial = "\x07";
  eight.serial = "\x08";
  otherCase = seven;
  otherCase.issuer = petest::CommonName("OSTRIN   ca");
  const std::vector<std::optional<std::string>> none;
  struct Case {
    const char* what;
    std::vector<petest::SignerInfoParts> signers;
    std::vector<std::optional<std::string>> subjects;
  };
  const std::vector<Case> cases = {
      {"the first of two", {seven, eight, seven}, {"/CN=First", "/CN=Third", "/CN=First"}},
      {"another spelling, first", {otherCase, seven}, {"/CN=First", "/CN=First"}},
      {"another spelling, later", {seven, otherCase}, {"/CN=First", std::nullopt}},
  };
  for (const Case& c : cases) {
    parts.signerInfos.clear();
    for (const petest::SignerInfoParts& signer : c.signers) parts.signerInfos.push_back(petest::SignerInfo(signer));
    Opened o(petest::Signed({petest::SignedData(parts)}));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    ASSERT_EQ(t.signatures.size(), 1u) << c.what;
    EXPECT_EQ(Subjects(t.signatures[0]), c.subjects) << c.what;
  }
}

TEST(ReadCertificateTable, ASubjectNamedByManySignersIsPaidForEachTimeItIsListed) {
  // One certificate of a 64 KiB subject that every signer names: each
  // listing of it is paid from the walk's budget (6 bytes a stored byte and
  // 4 MiB), and when that runs out, the walk says so and reads no more, not
  // even the entry after. 3,000 such signers in 250 KB would list 190 MiB.
  struct Case {
    size_t signers, subjectBytes;
    bool allListed;
  };
  for (const Case& c : {Case{10, 1024, true}, Case{3000, 64 * 1024, false}}) {
    const std::string what = std::to_string(c.signers) + " signers";
    Image img = petest::Signed({petest::SignersSharingSubject(c.signers, c.subjectBytes), SignedData("other")});
    const uint64_t table = img.get32(SecurityEntry(img));
    const uint64_t budget = 6 * img.bytes.size() + (uint64_t{4} << 20);
    Opened o(std::move(img));
    const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
    ASSERT_GE(t.signatures.size(), 1u) << what;
    const pe::AuthenticodeSignature& s = t.signatures[0];
    uint64_t listed = 0;
    for (const pe::AuthenticodeSigner& signer : s.signers) {
      EXPECT_EQ(signer.subject, "/CN=" + std::string(c.subjectBytes, 'S')) << what;
      EXPECT_EQ(signer.issuer, "/CN=CA") << what;
      listed += signer.subject->size() + signer.issuer.size() + signer.serialNumber.size();
    }
    EXPECT_LE(listed, budget) << what;
    if (c.allListed) {
      EXPECT_EQ(s.signers.size(), c.signers) << what;
      EXPECT_EQ(t.signatures.size(), 2u) << what;
      EXPECT_TRUE(t.damage.empty()) << what;
    } else {
      EXPECT_GT(s.signers.size(), 10u) << what;
      EXPECT_LT(s.signers.size(), c.signers) << what;
      EXPECT_EQ(t.signatures.size(), 1u) << what;
      ASSERT_EQ(t.certificates.size(), 1u) << what;
      EXPECT_EQ(t.certificates[0].offset, table) << what;
      EXPECT_EQ(t.damage, pe::Damages({{pe::Table::Certificates, pe::Fault::SignatureBudget}})) << what;
    }
  }
}

TEST(ReadCertificateTable, HalfAMillionNestedValuesThatAreNoSignedDataAreOneDiagnostic) {
  // A nested-signature attribute of NULLs, as many as fit the 1 MiB read of
  // an entry, in two entries: one diagnostic for each entry, with its count.
  constexpr size_t kValues = 520'000;
  const std::string values = petest::NestedValuesNoSequence(kValues);
  ASSERT_LE(values.size() + 8, pe::kSignedDataLimit);
  Image img = petest::Signed({values, values});
  const uint64_t table = img.get32(SecurityEntry(img));
  Opened o(std::move(img));
  const pe::CertificateTable t = pe::ReadCertificateTable(o.reader);
  EXPECT_EQ(t.signatures.size(), 2u);
  ASSERT_EQ(t.certificates.size(), 2u);
  pe::Damages both = Damaged(pe::Fault::SignedData, pe::Where::FileOffset, table, kValues);
  both.push_back(Damaged(pe::Fault::SignedData, pe::Where::FileOffset, t.certificates[1].offset, kValues)[0]);
  EXPECT_EQ(t.damage, both);
}

// ---- kept inputs ------------------------------------------------------------

TEST(KeptInputs, TheCertificateTablesWorstCasesAndAMutatedDigestAlgorithmAreReadWithinTheirBounds) {
  // The mutated one is the fuzzers' finding: tests/corpus/pe-oddities/
  // signature.exe with its SignedData's digest algorithm 1.3.14.3.58.26 for
  // SHA-1's 1.3.14.3.2.26 (openssl asn1parse). The signer's names and the
  // signed digest are what openssl pkcs7 -print_certs and asn1parse show;
  // libcrypto 3.0's check lost 272 bytes on it, which the sanitizer build's
  // leak detection names.
  const std::filesystem::path kept = std::filesystem::path(OSTRIN_TESTS_DIR) / "regressions";
  const std::string widgits = "/C=AU/ST=Some-State/O=Internet Widgits Pty Ltd";
  std::string dHex;  // the builder's digest, 32 'd's
  for (int k = 0; k < 32; ++k) dHex += "64";
  struct Case {
    const char* file;
    size_t signers;
    std::optional<std::string> firstSubject, firstIssuer;
    std::string signedDigest;
    pe::Damages damage;  // the table's offset filled in below where it is 0
  };
  const std::vector<Case> cases = {
      {"signature-digest-algorithm-mutated.exe",
       1,
       widgits + "/OU=code signing",
       widgits,
       "8e29f350b6eb229f1623cddea9ead795e9b82e84",
       {}},
      {"signature-unknown-digest-algorithm.dll", 1, "/CN=Ostrin Signer", "/CN=Ostrin Test CA", dHex, {}},
      {"signature-signers-across-certificates.dll", 100, "/CN=Subject 99", "/CN=00000099", "", {}},
      {"signature-signers-sharing-subject.dll",
       0,
       "/CN=" + std::string(16 * 1024, 'S'),
       "/CN=CA",
       "",
       {{pe::Table::Certificates, pe::Fault::SignatureBudget}}},
      {"signature-nested-values-no-sequence.dll", 1, std::nullopt, "/CN=Ostrin Test CA", "",
       Damaged(pe::Fault::SignedData, pe::Where::FileOffset, 0, 20'000)},
  };
  for (const Case& c : cases) {
    const std::string path = (kept / c.file).string();
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " is missing";
    pe::Reader reader;
    ASSERT_EQ(reader.Open(path), 0) << c.file;
    const pe::CertificateTable t = pe::ReadCertificateTable(reader);
    ASSERT_EQ(t.signatures.size(), 1u) << c.file;
    const pe::AuthenticodeSignature& s = t.signatures[0];
    if (c.signers != 0)
      EXPECT_EQ(s.signers.size(), c.signers) << c.file;
    else
      EXPECT_LT(s.signers.size(), 400u) << c.file;  // of 400, until the budget ran out
    ASSERT_FALSE(s.signers.empty()) << c.file;
    EXPECT_EQ(s.signers[0].subject, c.firstSubject) << c.file;
    EXPECT_EQ(s.signers[0].issuer, c.firstIssuer) << c.file;
    if (!c.signedDigest.empty()) {
      EXPECT_EQ(s.signedDigest, c.signedDigest) << c.file;
    }
    // None of them holds: the digest algorithm libcrypto does not know, the
    // signature of zeros, more than one signer.
    EXPECT_EQ(s.signatureVerifies, std::optional<bool>(false)) << c.file;
    pe::Damages damage = c.damage;
    for (pe::Damage& d : damage)
      if (d.where == pe::Where::FileOffset) d.at = t.offset;
    EXPECT_EQ(t.damage, damage) << c.file;
  }
}

// ---- what --json costs ------------------------------------------------------

#ifndef OSTRIN_ADDRESS_SANITIZER

// Tables that fill every entry libcrypto is given, and the most SignedData a
// file is read for, with what costs libcrypto or the reader most: thousands
// of SignerInfos, hundreds of thousands of attribute values, thousands of
// signers each naming one of thousands of certificates, thousands of
// signers naming one large subject, half a million nested values that are
// no SignedData, and a digest algorithm libcrypto does not know. Each in
// both modes: the window's pick with its report text, and --json, whose
// line also stays within what the file stores pays for.
TEST(SignatureCosts, AReportOfAHostileTableCostsAtMost64MiBPlus16TimesWhatTheFileStores) {
  const std::string digest(32, 'd');
  // make(n) for the largest n that fits the 1 MiB handed to libcrypto, or
  // the largest power of two.
  const auto largest = [](const std::function<std::string(size_t)>& make, bool powerOfTwo) {
    const auto fits = [&](size_t n) { return make(n).size() + 8 <= pe::kSignedDataLimit; };
    size_t n = 1;
    while (fits(2 * n)) n *= 2;
    for (size_t step = n / 2; step != 0 && !powerOfTwo; step /= 2)
      if (fits(n + step)) n += step;
    return make(n);
  };
  // Eight times over: more than the 4 MiB read of a file.
  const auto fill = [&](const std::function<std::string(size_t)>& make) {
    return petest::Signed(std::vector<std::string>(8, largest(make, true)));
  };
  const std::vector<std::pair<std::string, Image>> files = {
      {"SignerInfos", fill([&](size_t n) { return SignedData(digest, "CA", {}, {}, {}, n); })},
      {"attribute values", fill([&](size_t n) {
         return SignedData(digest, "CA", {}, {}, {Seq({kCommonName, Set(std::vector<std::string>(n, Null()))})});
       })},
      {"signers across certificates",
       petest::Signed(std::vector<std::string>(4, largest(petest::SignersAcrossCertificates, false)))},
      {"signers sharing a subject", petest::Signed({petest::SignersSharingSubject(3000, 64 * 1024)})},
      {"nested values that are no SignedData",
       petest::Signed(std::vector<std::string>(2, largest(petest::NestedValuesNoSequence, false)))},
      {"an unknown digest algorithm",
       petest::Signed(std::vector<std::string>(20, petest::UnknownDigestAlgorithm({1, 3, 14, 3, 58, 26})))},
  };
  ostrintest::TempDir dir;
  for (const auto& [what, img] : files) {
    const std::string path = dir.Write("signed.dll", img.bytes);
    ostrintest::ExpectPickWithinCostBound(what, path);
    ostrintest::ExpectJsonReportWithinCostBound(what, path);
    const ostrintest::CommandRun r = ostrintest::RunReportJson(OSTRIN_REPORT_BIN, path);
    EXPECT_TRUE(r.status == 0 || r.status == 3) << what << ": status " << r.status;
    EXPECT_LE(r.out.size(), ostrintest::JsonOutputBound(ostrintest::StoredBytes(path))) << what;
    // Each damage once: no more diagnostics than entries, and a few besides.
    size_t diagnostics = 0;
    for (size_t at = r.out.find("\"where\":"); at != std::string::npos; at = r.out.find("\"where\":", at + 1))
      ++diagnostics;
    EXPECT_LE(diagnostics, 8u + 4u) << what;
    std::printf("[ json     ] %s: %zu bytes, %zu diagnostics, for a file that stores %zu KiB\n", what.c_str(),
                r.out.size(), diagnostics, img.bytes.size() / 1024);
  }
}

#endif  // OSTRIN_ADDRESS_SANITIZER
