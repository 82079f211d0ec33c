// The load configuration directory: the fields that say how the image is
// hardened (the stack cookie, SafeSEH, Control Flow Guard).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"

namespace ostrin::pe {

// IMAGE_LOAD_CONFIG_DIRECTORY32 / 64, as far as its Size reaches: a field
// past Size, or that the image does not hold, is empty.
struct LoadConfig {
  bool present = false;  // data directory 10 is declared and not empty
  bool read = false;     // its Size field was read
  Damages damage;
  uint32_t Size = 0;
  std::optional<uint64_t> SecurityCookie;
  std::optional<uint64_t> SEHandlerTable;  // PE32 only
  std::optional<uint64_t> SEHandlerCount;  // PE32 only
  std::optional<uint64_t> GuardCFCheckFunctionPointer;
  std::optional<uint64_t> GuardCFFunctionTable;
  std::optional<uint64_t> GuardCFFunctionCount;
  std::optional<uint32_t> GuardFlags;
};

LoadConfig ReadLoadConfig(Reader& reader);

// The names of the set bits of GuardFlags, without their IMAGE_GUARD_
// prefix, lowest first; the four bits of the function table's stride
// (IMAGE_GUARD_CF_FUNCTION_TABLE_SIZE_MASK) are a number, not flags, and
// are left out; any other bit without a name as "0x%08X".
std::vector<std::string> GuardFlagNames(uint32_t flags);

}  // namespace ostrin::pe
