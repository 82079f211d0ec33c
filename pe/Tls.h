// The TLS directory: where the template of the thread-local data lies, and
// the callbacks the loader calls before the entry point.
#pragma once

#include <cstdint>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"

namespace ostrin::pe {

// IMAGE_TLS_DIRECTORY32 / 64; the addresses are VAs.
struct TlsDirectory {
  bool present = false;  // data directory 9 is declared and not empty
  bool read = false;     // the directory itself was read
  Damages damage;
  uint64_t StartAddressOfRawData = 0;
  uint64_t EndAddressOfRawData = 0;
  uint64_t AddressOfIndex = 0;
  uint64_t AddressOfCallBacks = 0;
  uint32_t SizeOfZeroFill = 0;
  uint32_t Characteristics = 0;
  // The VAs of the array at AddressOfCallBacks, up to its terminating zero.
  std::vector<uint64_t> callbacks;
};

// Reads the directory and its callback array. The array is a walk of its
// own: one that reaches the end of the image, or of the walk's budget,
// without its zero is damaged and keeps what was read.
TlsDirectory ReadTls(Reader& reader);

}  // namespace ostrin::pe
