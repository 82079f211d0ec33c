// The Rich header: the record the Microsoft linker leaves in the DOS stub of
// the tools (product and build) that built each part of the image, and how
// many objects each built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"

namespace ostrin::pe {

struct RichHeader {
  bool present = false;  // "Rich", its key, and "DanS" before it under the same key
  Damages damage;
  uint64_t dansOffset = 0;  // file offsets of the "DanS" and "Rich" dwords
  uint64_t richOffset = 0;
  uint32_t key = 0;  // the XOR key stored after "Rich"
  struct Entry {
    uint16_t productId;  // the high 16 bits of the comp id
    uint16_t build;      // its low 16 bits
    uint32_t count;
  };
  std::vector<Entry> entries;  // in file order
  // The decoded bytes from "DanS" up to "Rich" (the hash that identifies a
  // build environment is taken over them), and their MD5 in lower-case hex.
  std::string decoded;
  std::string md5;
  // The key as the linker computes it: the offset of "DanS", plus each byte
  // of the DOS header and stub before it rotated left by its offset (with
  // e_lfanew taken as zero, since it is written after the key), plus each
  // comp id rotated left by its count.
  uint32_t computedKey = 0;
};

// Looks for the Rich header in the DOS stub, between the DOS header and
// e_lfanew: the first "Rich" on a dword boundary whose key decodes a "DanS"
// before it.
RichHeader ReadRichHeader(Reader& reader);

}  // namespace ostrin::pe
