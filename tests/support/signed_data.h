// Authenticode SignedData written in DER byte by byte, with the
// WIN_CERTIFICATE entries and the certificate table that hold it, for the
// certificate table's tests, its cost tests, the kept inputs and the fuzz
// seeds; and the SignedData laid out to make the reader do as much work as
// a small file lets it ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace petest {

// ---- DER, as the encoding rules write it: tag, length, contents.
std::string Der(uint8_t tag, const std::string& content);
std::string Seq(const std::vector<std::string>& items);
std::string Set(const std::vector<std::string>& items);
std::string Oid(const std::vector<uint32_t>& arcs);
std::string Null();
std::string Octets(const std::string& bytes);
std::string Integer(const std::string& bigEndian);

// The object identifiers the tests write.
const std::string& SignedDataOid();
const std::string& NestedSignatureOid();  // Authenticode's unsigned attribute of nested signatures
const std::string& Sha256Oid();
const std::string& CommonNameOid();
// An AlgorithmIdentifier of `oid` with NULL parameters.
std::string Algorithm(const std::string& oid);

// A Name of one commonName, a UTF8String.
std::string CommonName(const std::string& cn);

// An X.509 v1 certificate of `serial` (big-endian bytes) from `issuer` to
// `subject` (Names in DER), with `publicKey` (a SubjectPublicKeyInfo; by
// default a 64-bit RSA key) and a signature of zeros.
std::string Certificate(const std::string& issuer, const std::string& serial, const std::string& subject,
                        const std::string& publicKey = "");

// A SignerInfo naming its certificate by `issuer` (a Name) and `serial`,
// of `digestAlgorithm`, with the signed attributes `signedAttributes`, the
// signature `signature` and the unsigned attributes `unsignedAttributes`
// (each an Attribute; none when empty).
struct SignerInfoParts {
  std::string issuer = CommonName("Ostrin Test CA");
  std::string serial = "\x12\xAB\x34";
  std::string digestAlgorithm = Algorithm(Sha256Oid());
  std::vector<std::string> signedAttributes;
  std::string signature = std::string(256, '\0');
  std::vector<std::string> unsignedAttributes;
};
std::string SignerInfo(const SignerInfoParts& parts);

// A ContentInfo holding an Authenticode SignedData: the digest algorithms,
// the SpcIndirectDataContent of `digest` (SHA-256, raw bytes), the
// certificates and the SignerInfos as given.
struct SignedDataParts {
  std::string digest = std::string(32, 'd');
  std::vector<std::string> digestAlgorithms = {Algorithm(Sha256Oid())};
  std::vector<std::string> certificates;
  std::vector<std::string> signerInfos = {SignerInfo({})};
};
std::string SignedData(const SignedDataParts& parts);
// What a SignerInfo's signature is over when it has no signed attributes:
// the SpcIndirectDataContent of `digest` without its own tag and length.
std::string SignedContent(const std::string& digest);

// One SignerInfo of issuer CN=`issuer` and serial 0x12AB34 without
// certificates, with the signatures `nested` and the attributes
// `unsignedAttributes` unsigned; that SignerInfo `signers` times over.
std::string SignedData(const std::string& digest, const std::string& issuer = "Ostrin Test CA",
                       const std::vector<std::string>& nested = {},
                       const std::vector<std::string>& signedAttributes = {},
                       const std::vector<std::string>& unsignedAttributes = {}, size_t signers = 1);

// A WIN_CERTIFICATE of `type` holding `content`, its length as given or
// its own, padded to 8 bytes.
std::string WinCertificate(uint16_t type, const std::string& content, std::optional<uint32_t> length = {});
// Appends `table` at the end of the image, padded to 8 bytes first, and
// points data directory 4 at it with `size` (its own by default).
void AppendTable(Image& img, const std::string& table, std::optional<uint32_t> size = {});
// A small PE32+ image with two exports and a section, and no table.
Image Unsigned();
// That image with a table of one WIN_CERTIFICATE of PKCS#7 per SignedData.
Image Signed(const std::vector<std::string>& signedData);

// ---- The worst cases of the table's readers.

// `count` certificates, all of serial 01 and issuer names that differ only
// at their end, and `count` signers, the i-th naming certificate
// count - 1 - i: searched from the front for each signer, the certificates
// are visited count * count / 2 times. Certificate j's subject is
// CN=Subject <j>.
std::string SignersAcrossCertificates(size_t count);
// One certificate of a subject of `subjectBytes` letters, and `signers`
// signers that all name it.
std::string SignersSharingSubject(size_t signers, size_t subjectBytes);
// A signer whose nested-signature attribute holds `values` NULLs, none of
// them a SignedData.
std::string NestedValuesNoSequence(size_t values);
// A signer with its certificate whose SignedData lists the digest algorithm
// `digestOid` (dotted, "1.3.14.3.58.26") where the signer names SHA-256.
std::string UnknownDigestAlgorithm(const std::vector<uint32_t>& digestOid);

// Writes the small forms of the cases above into `dir`, as PE images
// (`*.dll`), and as the SignedData alone (`*.der`) into `derDir` unless
// it is empty.
void WriteSignatureLayouts(const std::string& dir, const std::string& derDir);

}  // namespace petest
