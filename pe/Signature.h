// The certificate table (data directory 4, whose VirtualAddress is a file
// offset) and the Authenticode signatures that its PKCS#7 SignedData
// entries hold, nested ones too, read with OpenSSL's libcrypto from bytes
// this reader has bounded. What the signatures say is reported, and whether
// they hold over the file's bytes; whom to trust (certificate chains,
// revocation) is not evaluated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"

namespace ostrin::pe {

// One WIN_CERTIFICATE entry of the table.
struct WinCertificate {
  uint64_t offset = 0;  // in the file
  uint32_t dwLength = 0;
  uint16_t wRevision = 0;
  uint16_t wCertificateType = 0;
};

// A SignerInfo: the signer's certificate is named by its issuer and serial
// number; its subject is known when the SignedData carries that
// certificate. Names in OpenSSL's one-line form ("/C=GB/O=.../CN=..."),
// with bytes outside printable ASCII written as \xHH.
struct AuthenticodeSigner {
  std::optional<std::string> subject;
  std::string issuer;
  std::string serialNumber;  // upper-case hex, a '-' before a negative one
};

struct AuthenticodeSignature {
  size_t certificate = 0;          // the WIN_CERTIFICATE it lies in
  unsigned depth = 0;              // 0 for an entry's own signature, 1 for one nested in it, ...
  std::optional<size_t> nestedIn;  // the signature (index in CertificateTable::signatures) that holds it
  std::vector<AuthenticodeSigner> signers;
  // The digest algorithm of the SpcIndirectDataContent's DigestInfo: its
  // OpenSSL long name ("sha256"), or the OID in dotted form.
  std::string digestAlgorithm;
  std::string signedDigest;               // the digest the signature holds, lower-case hex
  std::optional<std::string> fileDigest;  // the Authenticode digest of the file in that algorithm
  std::optional<bool> digestsMatch;       // both known and equal
  // Whether the signer's signature over the content holds; false, without
  // asking libcrypto, for a SignedData of more than one SignerInfo or
  // digest algorithm, or of one that Digest does not know; nothing for the
  // signatures past the first kVerifiedLimit of the file, which are not
  // checked.
  std::optional<bool> signatureVerifies;
  std::optional<std::string> programName;  // SpcSpOpusInfo, as UTF-8
  std::optional<std::string> moreInfo;     // SpcSpOpusInfo's URL
  enum class Timestamp { None, Countersignature, Rfc3161 };
  Timestamp timestamp = Timestamp::None;
  std::optional<std::string> signingTime;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

struct CertificateTable {
  bool present = false;  // data directory 4 is declared and not empty
  uint32_t offset = 0;   // its VirtualAddress: a file offset
  uint32_t size = 0;
  Damages damage;
  std::vector<WinCertificate> certificates;
  std::vector<AuthenticodeSignature> signatures;  // in entry order, each followed by those nested in it
  // Certificates visited in matching signers to their certificates, here
  // and in libcrypto's check of a signature: what the matching cost, which
  // grows with the signers and certificates, never with their product.
  uint64_t certificatesSearched = 0;
};

// The largest PKCS#7 entry handed to libcrypto. Real signatures take a few
// kilobytes to some hundreds; the bound keeps what libcrypto's parse of a
// hostile entry takes in memory well within the program's.
inline constexpr uint32_t kSignedDataLimit = 1u << 20;
// The most bytes of SignedData read in one file, nested signatures counted
// again: libcrypto takes up to a seventh of a second for a MiB of hostile
// DER of thousands of SignerInfos, and half a second for one of thousands
// of certificates, each of whose keys it decodes; a real table holds some
// kilobytes.
inline constexpr uint64_t kSignedDataTotalLimit = uint64_t{4} << 20;
// How deep signatures nested in signatures are followed.
inline constexpr unsigned kSignatureDepthLimit = 4;
// How many signatures of a file are checked: a check takes a public key
// operation, up to some milliseconds for a key the file chooses.
inline constexpr size_t kVerifiedLimit = 16;

// Reads the table and its signatures, and computes the Authenticode digest
// of the file (every byte but the CheckSum field, the certificate table's
// data directory entry and the certificate table) in each algorithm they
// name, in one pass paid for by the walk's budget. The signatures' rows and
// their signers' names are paid for by one walk, a name each time it is
// listed; when it runs out, reading stops there. Nothing is read when the
// directory is empty.
CertificateTable ReadCertificateTable(Reader& reader);

}  // namespace ostrin::pe
