/*
 * Computes message digests through libcrypto's EVP calls and writes them in lower-case hex. A
 * Digest owns one EVP context, which the constructor sets up, Update feeds and Hex finishes;
 * HexDigest runs that sequence for bytes already in memory.
 */
#include "support/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace ostrin {

// Frees the context also when the constructor throws, since state_ is fully built by then;
// EVP_MD_CTX_free takes null.
struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

void StartLibcrypto() {
  // The static is initialised once, even with several threads calling. A failed start is
  // remembered, so later calls throw as well.
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  if (!started) throw std::runtime_error("libcrypto cannot start");
}

Digest::Digest(Kind kind) : state_(std::make_unique<State>()) {
  StartLibcrypto();
  const EVP_MD* md = nullptr;
  switch (kind) {
    case Kind::Md5:
      md = EVP_md5();
      break;
    case Kind::Sha1:
      md = EVP_sha1();
      break;
    case Kind::Sha256:
      md = EVP_sha256();
      break;
    case Kind::Sha384:
      md = EVP_sha384();
      break;
    case Kind::Sha512:
      md = EVP_sha512();
      break;
  }
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1)
    throw std::runtime_error("libcrypto cannot start a digest");
}

// Defined here because unique_ptr needs the complete State to delete it.
Digest::~Digest() = default;

std::optional<Digest::Kind> Digest::KindNamed(std::string_view name) {
  if (name == "md5") return Kind::Md5;
  if (name == "sha1") return Kind::Sha1;
  if (name == "sha256") return Kind::Sha256;
  if (name == "sha384") return Kind::Sha384;
  if (name == "sha512") return Kind::Sha512;
  return std::nullopt;
}

void Digest::Update(const void* data, size_t size) {
  if (size != 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Digest::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &n) != 1) throw std::runtime_error("libcrypto cannot end a digest");
  return HexBytes(md, n);
}

std::string HexBytes(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string hex;
  hex.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High half first: byte 0x4F becomes "4f".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

std::string HexDigest(Digest::Kind kind, std::string_view bytes) {
  Digest d(kind);
  d.Update(bytes.data(), bytes.size());
  return d.Hex();
}

}  // namespace ostrin
