// Message digests of bytes, MD5, SHA-1 and SHA-2, from OpenSSL's
// libcrypto, in lower-case hex.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrin {

class Digest {
 public:
  enum class Kind { Md5, Sha1, Sha256, Sha384, Sha512 };
  explicit Digest(Kind kind);
  // The kind of OpenSSL's long name for it ("sha256"); nothing for others.
  static std::optional<Kind> KindNamed(std::string_view name);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything given, in lower-case hex; the digest is done.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts libcrypto without reading the system's OpenSSL configuration,
// once; every use of libcrypto calls it first. The digests and signatures
// read here identify files and guard nothing, and a configuration can take
// MD5 away (a FIPS set-up does), or load modules at every start; the default
// provider gives what is used here.
void StartLibcrypto();

// `size` bytes at `data` in lower-case hex, two digits a byte, in order.
std::string HexBytes(const void* data, size_t size);

// The digest of `bytes` in lower-case hex.
std::string HexDigest(Digest::Kind kind, std::string_view bytes);

}  // namespace ostrin
