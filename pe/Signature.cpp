#include "pe/Signature.h"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>
#include <compare>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "pe/Layout.h"
#include "pe/RawData.h"
#include "support/Digest.h"
#include "support/basQuandel.h"

namespace ostrin::pe {

namespace {

namespace wc = win_certificate;

// SpcSpOpusInfo, the signed attribute with the program's name and URL:
//   SpcSpOpusInfo ::= SEQUENCE { programName [0] EXPLICIT SpcString OPTIONAL,
//                                moreInfo [1] EXPLICIT SpcLink OPTIONAL }
//   SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
//   SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1] IMPLICIT SpcSerializedObject,
//                        file [2] EXPLICIT SpcString }
// read by libcrypto's ASN.1 templates.
struct SpcString {
  // The decoder sets this to the position of the matched alternative in ASN1_CHOICE: 0 for
  // unicode, 1 for ascii. Reordering the templates below would change the numbers that
  // SpcStringText tests.
  int type;
  union {
    ASN1_BMPSTRING* unicode;
    ASN1_IA5STRING* ascii;
  } value;
};
// Nothing reads these fields. The type lets the decoder accept a moniker link, which would
// otherwise fail the whole SpcSpOpusInfo and lose the programName beside it.
struct SpcSerializedObject {
  ASN1_OCTET_STRING* classId;
  ASN1_OCTET_STRING* serializedData;
};
struct SpcLink {
  // 0 for url, 1 for moniker, 2 for file, by the order of the templates; it must be tested before
  // the union is read.
  int type;
  union {
    ASN1_IA5STRING* url;
    SpcSerializedObject* moniker;
    SpcString* file;
  } value;
};
struct SpcSpOpusInfo {
  // Both are optional, and null when the attribute leaves them out.
  SpcString* programName;
  SpcLink* moreInfo;
};

// clang-format off
ASN1_CHOICE(SpcString) = {
  ASN1_IMP_OPT(SpcString, value.unicode, ASN1_BMPSTRING, 0),
  ASN1_IMP_OPT(SpcString, value.ascii, ASN1_IA5STRING, 1)
} ASN1_CHOICE_END(SpcString)

ASN1_SEQUENCE(SpcSerializedObject) = {
  ASN1_SIMPLE(SpcSerializedObject, classId, ASN1_OCTET_STRING),
  ASN1_SIMPLE(SpcSerializedObject, serializedData, ASN1_OCTET_STRING)
} ASN1_SEQUENCE_END(SpcSerializedObject)

ASN1_CHOICE(SpcLink) = {
  ASN1_IMP_OPT(SpcLink, value.url, ASN1_IA5STRING, 0),
  ASN1_IMP_OPT(SpcLink, value.moniker, SpcSerializedObject, 1),
  ASN1_EXP_OPT(SpcLink, value.file, SpcString, 2)
} ASN1_CHOICE_END(SpcLink)

ASN1_SEQUENCE(SpcSpOpusInfo) = {
  ASN1_EXP_OPT(SpcSpOpusInfo, programName, SpcString, 0),
  ASN1_EXP_OPT(SpcSpOpusInfo, moreInfo, SpcLink, 1)
} ASN1_SEQUENCE_END(SpcSpOpusInfo)

// The object identifiers of Authenticode.
constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
// A signed attribute, looked up in auth_attr. The two below are unsigned ones, looked up in
// unauth_attr, where they can be added without changing what the signature covers.
constexpr const char* kSpcSpOpusInfo = "1.3.6.1.4.1.311.2.1.12";
constexpr const char* kNestedSignature = "1.3.6.1.4.1.311.2.4.1";
constexpr const char* kRfc3161Timestamp = "1.3.6.1.4.1.311.3.3.1";
// clang-format on

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Freer<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Freer<X509_SIG, X509_SIG_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Freer<TS_TST_INFO, TS_TST_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
// Frees the elements along with the stack; freeing the stack alone would leak them.
struct TypesFree {
  void operator()(STACK_OF(ASN1_TYPE) * s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using TypesPtr = std::unique_ptr<STACK_OF(ASN1_TYPE), TypesFree>;
// SpcSpOpusInfo has templates but no free function of its own, so it is released through its
// ASN1_ITEM, which also frees the strings and links it holds.
struct OpusFree {
  void operator()(SpcSpOpusInfo* p) const {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(p), ASN1_ITEM_rptr(SpcSpOpusInfo));
  }
};
using OpusPtr = std::unique_ptr<SpcSpOpusInfo, OpusFree>;

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <typename T>
using OpenSslMemory = std::unique_ptr<T, OpenSslFree>;

std::string OneLine(const X509_NAME* name) {
  const OpenSslMemory<char> text(X509_NAME_oneline(name, nullptr, 0));
  return text ? std::string(text.get()) : std::string();
}

std::string SerialHex(const ASN1_INTEGER* serial) {
  const BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return {};
  const OpenSslMemory<char> hex(BN_bn2hex(bn.get()));
  return hex ? std::string(hex.get()) : std::string();
}

std::optional<std::string> Utf8(const ASN1_STRING* s) {
  if (s == nullptr) return std::nullopt;
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  const OpenSslMemory<unsigned char> owned(out);
  if (n < 0) return std::nullopt;
  // A BMPString may hold a lone surrogate, which no UTF-8 text may.
  return ReplaceInvalidUtf8(std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)));
}

std::optional<std::string> SpcStringText(const SpcString* s) {
  if (s == nullptr) return std::nullopt;
  return Utf8(s->type == 0 ? s->value.unicode : s->value.ascii);
}

// The null test matters: ASN1_TIME_to_tm takes a null time to mean the current one, so a missing
// time would come out as now. The text is 20 characters long for a four-digit year and fits the
// buffer.
std::optional<std::string> IsoTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

// The DER of an attribute value that is a SEQUENCE, or nothing.
std::optional<std::pair<const unsigned char*, long>> SequenceOf(const ASN1_TYPE* t) {
  // For a SEQUENCE, ASN1_TYPE keeps the whole encoding, tag and length included, so the bytes can
  // go straight to a d2i function. They are borrowed: the pair is valid only as long as the
  // structure that holds `t`.
  if (t == nullptr || t->type != V_ASN1_SEQUENCE || t->value.sequence == nullptr) return std::nullopt;
  return std::make_pair(static_cast<const unsigned char*>(t->value.sequence->data), long{t->value.sequence->length});
}

// A SignedData's certificates by the issuer and serial number a signer names
// them by: the bytes of the issuer's name and of the serial number, which a
// signer copies from its certificate, the first certificate of each as
// libcrypto's search finds it. A signer's certificate is found in a time
// that grows with the log of their number, not with it, and each subject is
// made into text once, however many signers name it.
class CertificateIndex {
 public:
  explicit CertificateIndex(const STACK_OF(X509) * certs) {
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      const X509* cert = sk_X509_value(certs, i);
      if (const auto key = KeyOf(X509_get_issuer_name(cert), X509_get0_serialNumber(cert)))
        certificates_.emplace(*key, Certificate{cert, std::nullopt});
    }
  }
  // The subject of the certificate that `issuer` and `serial` name, or
  // nothing when the SignedData does not carry it.
  const std::string* Subject(const X509_NAME* issuer, const ASN1_INTEGER* serial) {
    const auto key = KeyOf(issuer, serial);
    if (!key) return nullptr;
    const auto found = certificates_.find(*key);
    if (found == certificates_.end()) return nullptr;
    std::optional<std::string>& subject = found->second.subject;
    if (!subject) subject = OneLine(X509_get_subject_name(found->second.cert));
    return &*subject;
  }

 private:
  struct Key {
    int type;  // V_ASN1_INTEGER or V_ASN1_NEG_INTEGER
    std::string_view serial, issuer;
    auto operator<=>(const Key&) const = default;
  };
  struct Certificate {
    const X509* cert;
    std::optional<std::string> subject;
  };
  static std::optional<Key> KeyOf(const X509_NAME* issuer, const ASN1_INTEGER* serial) {
    const unsigned char* der = nullptr;
    size_t length = 0;
    if (issuer == nullptr || serial == nullptr || X509_NAME_get0_der(issuer, &der, &length) != 1) return std::nullopt;
    return Key{
        ASN1_STRING_type(serial),
        {reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), static_cast<size_t>(ASN1_STRING_length(serial))},
        {reinterpret_cast<const char*>(der), length}};
  }
  std::map<Key, Certificate> certificates_;
};

class SignedDataReader {
 public:
  SignedDataReader(Reader& reader, CertificateTable& table, DamageTally& damage)
      : reader_(reader),
        table_(table),
        damage_(damage),
        indirectData_(OBJ_txt2obj(kSpcIndirectData, 1)),
        opusInfo_(OBJ_txt2obj(kSpcSpOpusInfo, 1)),
        nested_(OBJ_txt2obj(kNestedSignature, 1)),
        rfc3161_(OBJ_txt2obj(kRfc3161Timestamp, 1)) {}
  ~SignedDataReader() { ERR_clear_error(); }

  // Charges `bytes` to the walk. When they are more than is left, that is
  // named once and the walk reads no more.
  bool Charge(uint64_t bytes) {
    if (spent_) return false;
    if (reader_.Charge(bytes)) return true;
    spent_ = true;
    damage_.Add({Table::Certificates, Fault::SignatureBudget});
    return false;
  }
  bool spent() const { return spent_; }

  // Reads the SignedData in `der` of WIN_CERTIFICATE `entry`, and those
  // nested in it down to the depth limit.
  void Read(const unsigned char* der, long length, size_t entry, unsigned depth, std::optional<size_t> nestedIn) {
    if (spent_) return;
    const uint64_t at = table_.certificates[entry].offset;
    if (static_cast<uint64_t>(length) > kSignedDataTotalLimit - parsed_) {
      if (!overBudget_) damage_.Add({Table::Certificates, Fault::SignedDataBudget, Where::FileOffset, at});
      overBudget_ = true;
      return;
    }
    parsed_ += static_cast<uint64_t>(length);
    const unsigned char* p = der;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, length));
    AuthenticodeSignature sig;
    sig.certificate = entry;
    sig.depth = depth;
    sig.nestedIn = nestedIn;
    if (!p7 || !ReadContent(p7.get(), sig)) {
      damage_.Add({Table::Certificates, Fault::SignedData, Where::FileOffset, at});
      return;
    }
    // Authenticode has one signer; its attributes tell the rest.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    PKCS7_SIGNER_INFO* first = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    if (first != nullptr) {
      ReadOpusInfo(first, sig);
      ReadTimestamp(first, sig);
    }
    if (!Charge(sizeof sig + sig.digestAlgorithm.size() + sig.signedDigest.size() +
                (sig.programName ? sig.programName->size() : 0) + (sig.moreInfo ? sig.moreInfo->size() : 0)))
      return;
    ReadSigners(p7.get(), sig);
    if (verified_ < kVerifiedLimit) {
      ++verified_;
      sig.signatureVerifies = Checkable(p7.get()) && Verifies(p7.get());
    }
    ERR_clear_error();
    const size_t self = table_.signatures.size();
    table_.signatures.push_back(std::move(sig));
    if (first == nullptr || spent_) return;
    // The nested signatures are copied out and this one's parse is freed
    // before they are read: the memory of one parse at a time, whatever
    // the depth.
    std::vector<std::string> nested;
    for (int k = X509at_get_attr_by_OBJ(first->unauth_attr, nested_.get(), -1); k >= 0;
         k = X509at_get_attr_by_OBJ(first->unauth_attr, nested_.get(), k)) {
      X509_ATTRIBUTE* attr = X509at_get_attr(first->unauth_attr, k);
      for (int v = 0; v < X509_ATTRIBUTE_count(attr); ++v) {
        const auto inner = SequenceOf(X509_ATTRIBUTE_get0_type(attr, v));
        if (!inner) {
          damage_.Add({Table::Certificates, Fault::SignedData, Where::FileOffset, at});
          continue;
        }
        if (depth + 1 > kSignatureDepthLimit) {
          damage_.Add({Table::Certificates, Fault::SignatureNesting, Where::Number, depth + 1});
          return;
        }
        nested.emplace_back(reinterpret_cast<const char*>(inner->first), static_cast<size_t>(inner->second));
      }
    }
    p7.reset();
    ERR_clear_error();
    for (const std::string& inner : nested)
      Read(reinterpret_cast<const unsigned char*>(inner.data()), static_cast<long>(inner.size()), entry, depth + 1,
           self);
  }

 private:
  // The SpcIndirectDataContent: SEQUENCE { data SpcAttributeTypeAndOptionalValue,
  // messageDigest DigestInfo }; its DigestInfo is an X509_SIG.
  bool ReadContent(PKCS7* p7, AuthenticodeSignature& sig) {
    // On any false return the caller drops `sig`, so fields filled in before the failure are never
    // seen.
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return false;
    const PKCS7* content = p7->d.sign->contents;
    if (content == nullptr || content->type == nullptr || OBJ_cmp(content->type, indirectData_.get()) != 0)
      return false;
    // PKCS7 has no member for this content type, so libcrypto keeps the content as a generic
    // ASN1_TYPE in d.other.
    const auto seq = SequenceOf(content->d.other);
    if (!seq) return false;
    const unsigned char* p = seq->first;
    // Splits the sequence into untyped elements, so that the first, `data`, needs no template;
    // only the second, the DigestInfo, is decoded further.
    const TypesPtr items(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, seq->second));
    if (!items || sk_ASN1_TYPE_num(items.get()) < 2) return false;
    const auto digestInfo = SequenceOf(sk_ASN1_TYPE_value(items.get(), 1));
    if (!digestInfo) return false;
    const unsigned char* q = digestInfo->first;
    const SigPtr x509sig(d2i_X509_SIG(nullptr, &q, digestInfo->second));
    if (!x509sig) return false;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(x509sig.get(), &algorithm, &digest);
    if (algorithm == nullptr || digest == nullptr) return false;
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    // The long name, such as "sha256", is what ComputeFileDigests later looks up. An algorithm
    // unknown to libcrypto is shown as its dotted identifier instead.
    if (nid != NID_undef) {
      sig.digestAlgorithm = OBJ_nid2ln(nid);
    } else {
      char oid[128];
      // The result is the full length of the text, which may exceed the buffer, or negative on
      // failure. The clamp turns 200 into 127 and -1 into 0.
      const int n = OBJ_obj2txt(oid, sizeof oid, algorithm->algorithm, 1);
      sig.digestAlgorithm.assign(oid, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof oid) - 1)));
    }
    sig.signedDigest = HexBytes(ASN1_STRING_get0_data(digest), static_cast<size_t>(ASN1_STRING_length(digest)));
    // The content the signer's messageDigest is of: the
    // SpcIndirectDataContent's bytes without its own tag and length.
    const unsigned char* body = seq->first;
    long bodyLength = 0;
    int tag = 0, cls = 0;
    // Moves `body` past the tag and length; bit 0x80 of the result signals an error. For a
    // SEQUENCE encoded in 70 bytes the header takes 2, and the other 68 go to content_.
    if (ASN1_get_object(&body, &bodyLength, &tag, &cls, seq->second) & 0x80) return false;
    content_.assign(body, body + std::min<long>(bodyLength, seq->first + seq->second - body));
    return true;
  }

  // Each SignerInfo's issuer and serial number, and the subject of the
  // certificate they name, each paid for every time it is listed: a subject
  // that many signers name is kept, and written, once for each.
  void ReadSigners(const PKCS7* p7, AuthenticodeSignature& sig) {
    const STACK_OF(PKCS7_SIGNER_INFO)* infos = p7->d.sign->signer_info;
    const STACK_OF(X509)* certs = p7->d.sign->cert;
    CertificateIndex index(certs);
    table_.certificatesSearched += static_cast<uint64_t>(sk_X509_num(certs));
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
      const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
      if (si->issuer_and_serial == nullptr) continue;
      const X509_NAME* issuer = si->issuer_and_serial->issuer;
      const ASN1_INTEGER* serial = si->issuer_and_serial->serial;
      std::optional<std::string> found;
      const std::string* subject = index.Subject(issuer, serial);
      ++table_.certificatesSearched;
      if (subject == nullptr && i == 0) {
        // The one signer libcrypto's check is asked about is matched as
        // that check matches it: by the names' canonical forms.
        table_.certificatesSearched += static_cast<uint64_t>(sk_X509_num(certs));
        if (const X509* cert = X509_find_by_issuer_and_serial(const_cast<STACK_OF(X509)*>(certs), issuer, serial))
          subject = &found.emplace(OneLine(X509_get_subject_name(cert)));
      }
      AuthenticodeSigner signer;
      signer.issuer = OneLine(issuer);
      signer.serialNumber = SerialHex(serial);
      if (!Charge(sizeof signer + signer.issuer.size() + signer.serialNumber.size() +
                  (subject != nullptr ? subject->size() : 0)))
        return;
      if (subject != nullptr) signer.subject = *subject;
      sig.signers.push_back(std::move(signer));
    }
  }

  // Whether libcrypto's check is asked at all. Authenticode signs with one
  // SignerInfo and one digest algorithm, the SignerInfo's; PKCS7_verify
  // searches the certificates again for every SignerInfo, and libcrypto
  // 3.0's loses its copy of the content when it cannot set a digest
  // algorithm up. A signature of any other form does not hold.
  static bool Checkable(const PKCS7* p7) {
    const STACK_OF(PKCS7_SIGNER_INFO)* infos = p7->d.sign->signer_info;
    const STACK_OF(X509_ALGOR)* algorithms = p7->d.sign->md_algs;
    if (sk_PKCS7_SIGNER_INFO_num(infos) != 1 || sk_X509_ALGOR_num(algorithms) != 1) return false;
    const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    const int nid = OBJ_obj2nid(sk_X509_ALGOR_value(algorithms, 0)->algorithm);
    return nid != NID_undef && si->digest_alg != nullptr && OBJ_obj2nid(si->digest_alg->algorithm) == nid &&
           Digest::KindNamed(OBJ_nid2ln(nid)).has_value();
  }

  // PKCS7_verify over the content, the signer's certificate taken from the
  // SignedData and not verified itself: whether the signature holds, not
  // whether its signer is to be trusted. The content goes in through a
  // buffering filter, not as a memory BIO, which libcrypto 3.0 copies into
  // one of its own and loses when the SignedData's digests cannot be set up.
  bool Verifies(PKCS7* p7) {
    if (content_.empty()) return false;
    table_.certificatesSearched += static_cast<uint64_t>(sk_X509_num(p7->d.sign->cert));
    BioPtr content(BIO_new_mem_buf(content_.data(), static_cast<int>(content_.size())));
    const BioPtr in(BIO_new(BIO_f_buffer()));
    if (!content || !in) return false;
    BIO_push(in.get(), content.release());
    return PKCS7_verify(p7, nullptr, nullptr, in.get(), nullptr, PKCS7_NOVERIFY | PKCS7_NOCHAIN | PKCS7_BINARY) == 1;
  }

  void ReadOpusInfo(PKCS7_SIGNER_INFO* si, AuthenticodeSignature& sig) {
    // Only the first such attribute and its first value are read. A missing value comes back as
    // null, which SequenceOf turns into nothing.
    const int k = X509at_get_attr_by_OBJ(si->auth_attr, opusInfo_.get(), -1);
    if (k < 0) return;
    const auto seq = SequenceOf(X509_ATTRIBUTE_get0_type(X509at_get_attr(si->auth_attr, k), 0));
    if (!seq) return;
    const unsigned char* p = seq->first;
    const OpusPtr opus(
        reinterpret_cast<SpcSpOpusInfo*>(ASN1_item_d2i(nullptr, &p, seq->second, ASN1_ITEM_rptr(SpcSpOpusInfo))));
    if (!opus) return;
    sig.programName = SpcStringText(opus->programName);
    if (opus->moreInfo != nullptr) {
      // A moniker, type 1, is a serialized object rather than text, so moreInfo stays unset for
      // it.
      if (opus->moreInfo->type == 0)
        sig.moreInfo = Utf8(opus->moreInfo->value.url);
      else if (opus->moreInfo->type == 2)
        sig.moreInfo = SpcStringText(opus->moreInfo->value.file);
    }
  }

  // The signing time: a PKCS #9 countersignature's signingTime, or the
  // genTime of an RFC 3161 time-stamp token's TSTInfo.
  void ReadTimestamp(PKCS7_SIGNER_INFO* si, AuthenticodeSignature& sig) {
    // A countersignature that decodes wins over an RFC 3161 token, even when it states no usable
    // time. One that does not decode falls through to the token.
    if (const int k = X509at_get_attr_by_NID(si->unauth_attr, NID_pkcs9_countersignature, -1); k >= 0) {
      if (const auto seq = SequenceOf(X509_ATTRIBUTE_get0_type(X509at_get_attr(si->unauth_attr, k), 0))) {
        const unsigned char* p = seq->first;
        const SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &p, seq->second));
        if (counter) {
          sig.timestamp = AuthenticodeSignature::Timestamp::Countersignature;
          const ASN1_TYPE* t = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
          // Both time types share libcrypto's ASN1_STRING layout, so the utctime member serves for
          // either once the type is checked.
          if (t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME))
            sig.signingTime = IsoTime(t->value.utctime);
          return;
        }
      }
    }
    const int k = X509at_get_attr_by_OBJ(si->unauth_attr, rfc3161_.get(), -1);
    if (k < 0) return;
    const auto seq = SequenceOf(X509_ATTRIBUTE_get0_type(X509at_get_attr(si->unauth_attr, k), 0));
    if (!seq) return;
    const unsigned char* p = seq->first;
    // The token is a SignedData of its own, whose content is an OCTET STRING that wraps the DER of
    // the TSTInfo; hence the two decoding steps.
    const Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, seq->second));
    if (!token || !PKCS7_type_is_signed(token.get()) || token->d.sign == nullptr) return;
    const PKCS7* content = token->d.sign->contents;
    if (content == nullptr || OBJ_obj2nid(content->type) != NID_id_smime_ct_TSTInfo || content->d.other == nullptr ||
        content->d.other->type != V_ASN1_OCTET_STRING)
      return;
    const ASN1_OCTET_STRING* octets = content->d.other->value.octet_string;
    const unsigned char* q = ASN1_STRING_get0_data(octets);
    const TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &q, ASN1_STRING_length(octets)));
    if (!info) return;
    // Set only once the TSTInfo has been decoded, so a broken token leaves the signature without a
    // timestamp.
    sig.timestamp = AuthenticodeSignature::Timestamp::Rfc3161;
    sig.signingTime = IsoTime(TS_TST_INFO_get_time(info.get()));
  }

  Reader& reader_;
  CertificateTable& table_;
  DamageTally& damage_;
  ObjectPtr indirectData_, opusInfo_, nested_, rfc3161_;
  std::vector<unsigned char> content_;
  size_t verified_ = 0;
  uint64_t parsed_ = 0;  // bytes handed to d2i_PKCS7
  bool overBudget_ = false;
  bool spent_ = false;  // the walk's budget
};

// The file's bytes that the Authenticode digest leaves out, in order and
// joined where they touch.
std::vector<FileRange> LeftOut(const Reader& r, const CertificateTable& t) {
  // The checksum, the security directory entry and the certificate table are what signing itself
  // changes in the file, so a digest that covered them could never match.
  std::vector<FileRange> out = {
      {r.headers().nt + kOptionalHeader + optional_header::CheckSum, 4},
      {r.headers().dataDirectories + data_directory::kSize * data_directory::kSecurity, data_directory::kSize},
      {t.offset, t.size},
  };
  std::sort(out.begin(), out.end(), [](const FileRange& a, const FileRange& b) { return a.offset < b.offset; });
  std::vector<FileRange> joined;
  for (const FileRange& f : out) {
    // Sorting by offset means only the last range can touch the next. {100, 4} and {104, 8} become
    // {100, 12}; the max keeps {100, 10} whole when {104, 2} lies inside it.
    if (!joined.empty() && f.offset <= joined.back().offset + joined.back().size) {
      FileRange& last = joined.back();
      last.size = std::max(last.offset + last.size, f.offset + f.size) - last.offset;
    } else {
      joined.push_back(f);
    }
  }
  return joined;
}

// The Authenticode digest of the file in each algorithm the signatures
// name that libcrypto knows, in one pass over the file.
void ComputeFileDigests(Reader& r, CertificateTable& t, DamageTally& damage) {
  std::map<std::string, std::unique_ptr<Digest>> digests;
  for (const AuthenticodeSignature& s : t.signatures)
    if (const auto kind = Digest::KindNamed(s.digestAlgorithm); kind && !digests.contains(s.digestAlgorithm))
      digests.emplace(s.digestAlgorithm, std::make_unique<Digest>(*kind));
  if (digests.empty()) return;
  const uint64_t size = r.bytes().size();
  r.NewWalk();
  if (!r.Charge(size)) {
    damage.Add({Table::Certificates, Fault::SignatureDigestBudget, Where::Number, size});
    return;
  }
  const auto take = [&](const unsigned char* p, size_t n) {
    for (auto& [name, d] : digests) d->Update(p, n);
  };
  uint64_t from = 0;
  for (const FileRange& skip : LeftOut(r, t)) {
    if (skip.offset > from) ForEachPiece(r.bytes(), {from, skip.offset - from}, take);
    from = std::max(from, skip.offset + skip.size);
  }
  if (from < size) ForEachPiece(r.bytes(), {from, size - from}, take);
  std::map<std::string, std::string> hex;
  for (auto& [name, d] : digests) hex.emplace(name, d->Hex());
  for (AuthenticodeSignature& s : t.signatures) {
    const auto found = hex.find(s.digestAlgorithm);
    if (found == hex.end()) continue;
    s.fileDigest = found->second;
    s.digestsMatch = s.fileDigest == s.signedDigest;
  }
}

}  // namespace

CertificateTable ReadCertificateTable(Reader& r) {
  CertificateTable t;
  t.offset = DirectoryRva(r.image(), data_directory::kSecurity);
  t.size = DirectorySize(r.image(), data_directory::kSecurity);
  if (t.offset == 0 || t.size == 0) return t;
  t.present = true;
  StartLibcrypto();
  DamageTally damage(t.damage);
  const ByteSource& bytes = r.bytes();
  const uint64_t fileSize = bytes.size();
  const uint64_t declaredEnd = uint64_t{t.offset} + t.size;
  if (declaredEnd > fileSize) damage.Add({Table::Certificates, Fault::CertificateTable, Where::FileOffset, t.offset});
  const uint64_t end = std::min(declaredEnd, fileSize);
  r.NewWalk();
  SignedDataReader signedData(r, t, damage);
  std::vector<unsigned char> der;
  for (uint64_t at = t.offset; at < end && !signedData.spent();) {
    WinCertificate c;
    c.offset = at;
    const auto length = bytes.U32(at + wc::dwLength);
    const auto revision = bytes.U16(at + wc::wRevision);
    const auto type = bytes.U16(at + wc::wCertificateType);
    if (!length || !revision || !type || *length < wc::kHeaderSize || at + *length > end) {
      if (t.damage.empty() || t.damage.back().fault != Fault::CertificateTable)
        damage.Add({Table::Certificates, Fault::CertificateEntry, Where::FileOffset, at});
      break;
    }
    if (!signedData.Charge(wc::kHeaderSize + sizeof(WinCertificate))) break;
    c.dwLength = *length;
    c.wRevision = *revision;
    c.wCertificateType = *type;
    t.certificates.push_back(c);
    if (c.wCertificateType == wc::kTypePkcsSignedData) {
      const uint32_t n = c.dwLength - static_cast<uint32_t>(wc::kHeaderSize);
      if (n > kSignedDataLimit) {
        damage.Add({Table::Certificates, Fault::SignedDataTooLarge, Where::Number, n});
      } else {
        der.resize(n);
        if (bytes.Read(at + wc::kHeaderSize, der.data(), n))
          signedData.Read(der.data(), static_cast<long>(n), t.certificates.size() - 1, 0, std::nullopt);
      }
    }
    // Entries start on 8-byte boundaries.
    at += (uint64_t{c.dwLength} + wc::kAlignment - 1) & ~uint64_t{wc::kAlignment - 1};
  }
  ComputeFileDigests(r, t, damage);
  return t;
}

}  // namespace ostrin::pe
