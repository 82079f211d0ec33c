#include "pe/RichHeader.h"

#include <algorithm>
#include <bit>

#include "support/Md5.h"

namespace ostrin::pe {

namespace {
namespace rh = rich_header;

uint32_t Dword(const std::vector<unsigned char>& b, uint64_t at) { return LittleEndian<uint32_t>(b.data() + at); }
}  // namespace

RichHeader ReadRichHeader(Reader& r) {
  RichHeader out;
  // The stub lies between the DOS header and the NT headers; a walk of its
  // own pays for reading it.
  r.NewWalk();
  const uint64_t stubEnd = std::min({r.headers().nt, r.bytes().size(), r.left()});
  if (stubEnd < rh::kDosHeaderSize + rh::kPadding + 12 || !r.Charge(stubEnd)) return out;
  std::vector<unsigned char> stub(static_cast<size_t>(stubEnd));
  if (!r.bytes().Read(0, stub.data(), stub.size())) return out;

  // The first "Rich" ends the header; a stub that holds none, or whose key
  // decodes no "DanS" before it, has none. One look back, so the search
  // stays linear in the stub.
  uint64_t rich = rh::kDosHeaderSize + 4 + rh::kPadding;
  while (rich + 8 <= stubEnd && Dword(stub, rich) != rh::kRich) rich += 4;
  if (rich + 8 > stubEnd) return out;
  const uint32_t key = Dword(stub, rich + 4);
  uint64_t dans = rich;
  while (dans >= rh::kDosHeaderSize + 4 && Dword(stub, dans - 4) != (rh::kDans ^ key)) dans -= 4;
  if (dans < rh::kDosHeaderSize + 4) return out;
  out.present = true;
  out.dansOffset = dans - 4;
  out.richOffset = rich;
  out.key = key;
  dans = out.dansOffset;
  out.decoded.reserve(static_cast<size_t>(rich - dans));
  for (uint64_t at = dans; at < rich; at += 4) {
    const uint32_t v = Dword(stub, at) ^ out.key;
    for (int i = 0; i < 4; ++i) out.decoded += static_cast<char>(v >> (8 * i));
  }
  out.md5 = Md5Hex(out.decoded);

  const uint64_t first = dans + 4 + rh::kPadding;
  bool damaged = first > rich || (rich - first) % rh::kEntrySize != 0;
  for (uint64_t at = dans + 4; at < first && at < rich; at += 4) damaged |= (Dword(stub, at) ^ out.key) != 0;
  uint32_t sum = static_cast<uint32_t>(dans);
  for (uint64_t i = 0; i < dans; ++i) {
    // e_lfanew is written after the key is computed, so it counts as zero.
    if (i >= kLfanew && i < kLfanew + 4) continue;
    sum += std::rotl(static_cast<uint32_t>(stub[i]), static_cast<int>(i % 32));
  }
  out.entries.reserve(static_cast<size_t>(rich > first ? (rich - first) / rh::kEntrySize : 0));
  for (uint64_t at = first; at + rh::kEntrySize <= rich; at += rh::kEntrySize) {
    const uint32_t compId = Dword(stub, at) ^ out.key;
    const uint32_t count = Dword(stub, at + 4) ^ out.key;
    out.entries.push_back({static_cast<uint16_t>(compId >> 16), static_cast<uint16_t>(compId & 0xFFFF), count});
    sum += std::rotl(compId, static_cast<int>(count % 32));
  }
  out.computedKey = sum;
  if (damaged) out.damage.push_back({Table::RichHeader, Fault::RichHeader, Where::FileOffset, dans});
  return out;
}

}  // namespace ostrin::pe
