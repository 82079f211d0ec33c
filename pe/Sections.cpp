#include "pe/Sections.h"

#include <algorithm>

namespace ostrin::pe {

namespace {
// The offset N of a "/N" name: decimal digits only, and small enough to be
// an offset into a 32-bit string table.
std::optional<uint64_t> StringTableOffset(const std::string& raw) {
  if (raw.size() < 2 || raw[0] != '/') return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(raw[i] - '0');
  }
  return n;
}
}  // namespace

SectionHeaders ReadSectionHeaders(Reader& r) {
  namespace sh = section_header;
  SectionHeaders out;
  const Image& image = r.image();
  const ByteSource& bytes = image.bytes;
  const NtHeaders& h = image.headers;
  const uint64_t coff = h.nt + kFileHeader;
  const uint64_t symbols = bytes.U32Padded(coff + file_header::PointerToSymbolTable);
  const uint64_t symbolCount = bytes.U32Padded(coff + file_header::NumberOfSymbols);
  // The string table follows the symbols; its size field counts itself.
  const uint64_t strings = symbols + kCoffSymbolSize * symbolCount;
  const auto stringsSize = symbols != 0 ? bytes.U32(strings) : std::nullopt;

  r.NewWalk();
  const uint64_t table = h.SectionTable();
  const uint64_t fits = table < bytes.size() ? (bytes.size() - table) / sh::kSize : 0;
  out.sections.reserve(static_cast<size_t>(std::min<uint64_t>(h.NumberOfSections, fits)));
  for (uint64_t i = 0; i < h.NumberOfSections; ++i) {
    const uint64_t entry = table + i * sh::kSize;
    unsigned char raw[sh::kSize];
    // A flat image is the file followed by zeros, and the loader reads its
    // section table there: headers past the end of the file are all zeros,
    // which declare nothing, and are left out; one cut by the end is padded.
    if (image.flat && entry >= bytes.size()) break;
    const bool read = image.flat ? image.Read(entry, raw, sizeof raw) : bytes.Read(entry, raw, sizeof raw);
    if (!read || !r.Charge(sh::kSize + sizeof(SectionHeader))) {
      out.damage.push_back({Table::Sections, Fault::SectionTableCut, Where::FileOffset, entry});
      return out;
    }
    SectionHeader s;
    const auto field = [&raw](uint64_t off) { return LittleEndian<uint32_t>(raw + off); };
    const char* name = reinterpret_cast<const char*>(raw + sh::Name);
    size_t padded = sh::kNameSize;
    while (padded > 0 && name[padded - 1] == '\0') --padded;
    s.rawName.assign(name, padded);
    s.VirtualSize = field(sh::VirtualSize);
    s.VirtualAddress = field(sh::VirtualAddress);
    s.SizeOfRawData = field(sh::SizeOfRawData);
    s.PointerToRawData = field(sh::PointerToRawData);
    s.Characteristics = field(sh::Characteristics);
    s.name.assign(name, std::find(name, name + sh::kNameSize, '\0'));
    if (const auto at = StringTableOffset(s.name)) {
      // The string must lie inside the table as its size field gives it.
      std::string resolved;
      const bool inTable = stringsSize && *at >= kStringTableSizeField && *at < *stringsSize;
      if (inTable && bytes.ReadCString(strings + *at, resolved, std::min<uint64_t>(*stringsSize - *at, r.left())) &&
          r.Charge(resolved.size() + 1)) {
        s.name = std::move(resolved);
      } else if (out.damage.empty()) {
        out.damage.push_back(
            {Table::Sections, Fault::SectionStringName, Where::FileOffset, inTable ? strings + *at : entry});
      }
    }
    r.Charge(s.rawName.size() + s.name.size());
    out.sections.push_back(std::move(s));
  }
  return out;
}

Damages CheckHeaders(const Image& image) {
  Damages damage;
  const NtHeaders& h = image.headers;
  if (h.Magic != optional_header::kMagicPe32 && h.Magic != optional_header::kMagicPe32Plus)
    damage.push_back({Table::Headers, Fault::UnknownMagic, Where::Number, h.Magic});
  // A flat image's headers may run on into the zeros that follow the file.
  if (!image.flat && h.SectionTable() > image.bytes.size()) damage.push_back({Table::Headers, Fault::HeadersPastEnd});
  return damage;
}

}  // namespace ostrin::pe
