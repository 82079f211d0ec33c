/*
 * Turns the load configuration directory into a struct of optional fields, and separately turns
 * its guard flag word into names. The size that the structure declares is read first, because it
 * decides which later fields exist; each field then goes through one bounds-checked reader that
 * picks its offset and width by PE32 or PE32+. A field past the declared size is simply left
 * empty, while one inside it that cannot be read also records damage.
 */
#include "pe/LoadConfig.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "support/basQuandel.h"

namespace ostrin::pe {

namespace {
struct NamedBit {
  uint32_t bit;
  std::string_view name;
};
constexpr NamedBit kGuardFlags[] = {
    {0x00000100, "CF_INSTRUMENTED"},
    {0x00000200, "CFW_INSTRUMENTED"},
    {0x00000400, "CF_FUNCTION_TABLE_PRESENT"},
    {0x00000800, "SECURITY_COOKIE_UNUSED"},
    {0x00001000, "PROTECT_DELAYLOAD_IAT"},
    {0x00002000, "DELAYLOAD_IAT_IN_ITS_OWN_SECTION"},
    {0x00004000, "CF_EXPORT_SUPPRESSION_INFO_PRESENT"},
    {0x00008000, "CF_ENABLE_EXPORT_SUPPRESSION"},
    {0x00010000, "CF_LONGJUMP_TABLE_PRESENT"},
    {0x00020000, "RF_INSTRUMENTED"},
    {0x00040000, "RF_ENABLE"},
    {0x00080000, "RF_STRICT"},
    {0x00100000, "RETPOLINE_PRESENT"},
    {0x00400000, "EH_CONTINUATION_TABLE_PRESENT"},
    {0x00800000, "XFG_ENABLED"},
    {0x01000000, "CASTGUARD_PRESENT"},
    {0x02000000, "MEMCPY_PRESENT"},
};
// These top four bits are not flags, so the naming loop stops below them.
constexpr uint32_t kFunctionTableSizeMask = 0xF0000000;
}  // namespace

LoadConfig ReadLoadConfig(Reader& r) {
  LoadConfig out;
  const Image& image = r.image();
  const uint32_t dir = DirectoryRva(image, data_directory::kLoadConfig);
  if (dir == 0) return out;
  out.present = true;
  const auto size = image.U32(dir + load_config::Size);
  // Without a size no field can be judged present, so the result is returned with present set but
  // read not set.
  if (!size) {
    out.damage.push_back({Table::LoadConfig, Fault::LoadConfig, Where::Rva, dir});
    return out;
  }
  out.read = true;
  out.Size = *size;
  const bool plus = r.headers().pe32plus;
  const uint64_t width = plus ? 8 : 4;
  bool cut = false;
  // A field inside Size that the image does not hold is damage, reported once.
  const auto field = [&](uint64_t offset, uint64_t bytes) -> std::optional<uint64_t> {
    // The whole field must fit: with Size 72 in PE32, the handler count at 68 ends at 72 and is
    // read, but the check function pointer at 72 would end at 76 and stays empty.
    if (offset + bytes > out.Size) return std::nullopt;
    std::optional<uint64_t> v;
    if (bytes == 8) {
      v = image.U64(dir + offset);
    } else if (const auto v32 = image.U32(dir + offset)) {
      v = *v32;
    }
    if (!v && !cut) {
      // Later fields are still tried; since they are read in ascending offset order, the damage
      // marks the lowest one that failed.
      cut = true;
      out.damage.push_back({Table::LoadConfig, Fault::LoadConfig, Where::Rva, dir + offset});
    }
    return v;
  };
  namespace lc = load_config;
  out.SecurityCookie = field(plus ? lc::SecurityCookie64 : lc::SecurityCookie32, width);
  if (!plus) {
    out.SEHandlerTable = field(lc::SEHandlerTable32, width);
    out.SEHandlerCount = field(lc::SEHandlerCount32, width);
  }
  out.GuardCFCheckFunctionPointer =
      field(plus ? lc::GuardCFCheckFunctionPointer64 : lc::GuardCFCheckFunctionPointer32, width);
  out.GuardCFFunctionTable = field(plus ? lc::GuardCFFunctionTable64 : lc::GuardCFFunctionTable32, width);
  out.GuardCFFunctionCount = field(plus ? lc::GuardCFFunctionCount64 : lc::GuardCFFunctionCount32, width);
  if (const auto flags = field(plus ? lc::GuardFlags64 : lc::GuardFlags32, 4))
    out.GuardFlags = static_cast<uint32_t>(*flags);
  return out;
}

// Names come out from the lowest bit up, and a set bit missing from the table is given in hex
// instead of dropped. For example, 0x10000500 gives CF_INSTRUMENTED and CF_FUNCTION_TABLE_PRESENT,
// and its top digit is ignored.
std::vector<std::string> GuardFlagNames(uint32_t flags) {
  std::vector<std::string> out;
  for (uint32_t bit = 1; (bit & kFunctionTableSizeMask) == 0; bit <<= 1) {
    if ((flags & bit) == 0) continue;
    const auto named =
        std::find_if(std::begin(kGuardFlags), std::end(kGuardFlags), [bit](const NamedBit& n) { return n.bit == bit; });
    out.emplace_back(named != std::end(kGuardFlags) ? std::string(named->name) : "0x" + HexDigits(bit, 8));
  }
  return out;
}

}  // namespace ostrin::pe
