// The MD5 digest of a run of bytes, by OpenSSL's libcrypto.
#pragma once

#include <string>
#include <string_view>

namespace ostrin {

// Lower-case hex, 32 digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace ostrin
