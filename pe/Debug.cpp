/*
 * Walks the debug directory through the image by RVA, while the data its entries point to is read
 * from the file by offset. The walk and the CodeView records it meets draw on one budget in the
 * reader, restarted when the directory walk begins. A damaged record is noted and its entry kept,
 * whereas an entry that cannot be read ends the walk. The remaining functions keep no state and
 * only turn the numbers found into text.
 */
#include "pe/Debug.h"

#include <algorithm>
#include <iterator>

#include "support/basQuandel.h"

namespace ostrin::pe {

namespace {
namespace dd = debug_directory;
namespace cv = codeview;

// Reads the CodeView record of `e` from the file, within SizeOfData.
std::optional<CodeViewRecord> ReadCodeView(Reader& r, const DebugEntry& e, Damages& damage) {
  const ByteSource& bytes = r.bytes();
  const uint64_t at = e.PointerToRawData;
  const auto magic = bytes.U32(at);
  if (e.SizeOfData < 4 || !magic) {
    damage.push_back({Table::Debug, Fault::DebugCodeView, Where::FileOffset, at});
    return std::nullopt;
  }
  // Another magic is no damage: the entry stays in the list, just without a record.
  if (*magic != cv::kRsds && *magic != cv::kNb10) return std::nullopt;
  CodeViewRecord rec;
  uint64_t name = 0;
  if (*magic == cv::kRsds) {
    rec.format = CodeViewRecord::Format::Rsds;
    const auto age = bytes.U32(at + cv::RsdsAge);
    // The size check must come before the path is read: it keeps SizeOfData - name below from
    // wrapping round to a huge length.
    if (e.SizeOfData < cv::RsdsPdbFileName || !age || !bytes.Read(at + cv::RsdsGuid, rec.guid.data(), cv::kGuidSize)) {
      damage.push_back({Table::Debug, Fault::DebugCodeView, Where::FileOffset, at});
      return std::nullopt;
    }
    rec.age = *age;
    name = cv::RsdsPdbFileName;
  } else {
    rec.format = CodeViewRecord::Format::Nb10;
    const auto signature = bytes.U32(at + cv::Nb10Signature);
    const auto age = bytes.U32(at + cv::Nb10Age);
    if (e.SizeOfData < cv::Nb10PdbFileName || !signature || !age) {
      damage.push_back({Table::Debug, Fault::DebugCodeView, Where::FileOffset, at});
      return std::nullopt;
    }
    rec.signature = *signature;
    rec.age = *age;
    name = cv::Nb10PdbFileName;
  }
  // The path runs to its NUL, or to the end of the record; a record that
  // the file cuts short is damaged, but keeps what the file holds.
  const uint64_t room = std::min<uint64_t>(e.SizeOfData - name, r.left());
  const bool ended = bytes.ReadCString(at + name, rec.pdbFileName, room);
  r.Charge(rec.pdbFileName.size() + 1);
  // A missing NUL alone is accepted, since the path may fill its record exactly. It counts as
  // damage only when the record's declared end lies past the end of the file; the sum is 64-bit
  // and cannot wrap.
  if (!ended && at + e.SizeOfData > bytes.size())
    damage.push_back({Table::Debug, Fault::DebugCodeView, Where::FileOffset, at});
  return rec;
}

struct NamedType {
  uint32_t value;
  std::string_view name;
};
constexpr NamedType kTypes[] = {
    {0, "UNKNOWN"},     {1, "COFF"},         {2, "CODEVIEW"},
    {3, "FPO"},         {4, "MISC"},         {5, "EXCEPTION"},
    {6, "FIXUP"},       {7, "OMAP_TO_SRC"},  {8, "OMAP_FROM_SRC"},
    {9, "BORLAND"},     {10, "RESERVED10"},  {11, "CLSID"},
    {12, "VC_FEATURE"}, {13, "POGO"},        {14, "ILTCG"},
    {15, "MPX"},        {16, "REPRO"},       {17, "EMBEDDED_PORTABLE_PDB"},
    {18, "SPGO"},       {19, "PDBCHECKSUM"}, {20, "EX_DLLCHARACTERISTICS"},
};

// Each value must be a single bit, because the lookup compares it with one bit at a time; a
// combined mask would never match.
constexpr NamedType kExDllCharacteristics[] = {
    {0x01, "CET_COMPAT"},
    {0x02, "CET_COMPAT_STRICT_MODE"},
    {0x04, "CET_SET_CONTEXT_IP_VALIDATION_RELAXED_MODE"},
    {0x08, "CET_DYNAMIC_APIS_ALLOW_IN_PROC"},
    {0x10, "CET_RESERVED_1"},
    {0x20, "CET_RESERVED_2"},
    {0x40, "FORWARD_CFI_COMPAT"},
    {0x80, "HOTPATCH_COMPATIBLE"},
};
}  // namespace

DebugDirectory ReadDebugDirectory(Reader& r) {
  DebugDirectory out;
  const Image& image = r.image();
  const uint32_t dir = DirectoryRva(image, data_directory::kDebug);
  if (dir == 0) return out;
  out.present = true;
  // Bytes after the last whole entry are ignored: with entries of 28 bytes, a size of 60 gives two
  // and leaves 4 unread.
  const uint64_t size = DirectorySize(image, data_directory::kDebug);
  r.NewWalk();
  // The count is a claim: reserve no more entries than the file could hold,
  // nor more than the budget could pay for.
  const uint64_t count = size / dd::kSize;
  out.entries.reserve(static_cast<size_t>(
      std::min<uint64_t>({count, r.bytes().stored() / dd::kSize, r.left() / (dd::kSize + sizeof(DebugEntry))})));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = dir + dd::kSize * i;
    unsigned char raw[dd::kSize];
    // The charge covers both the raw bytes and the entry kept in memory. Whichever fails, the
    // damage holds this entry's RVA and the earlier entries stay.
    if (!image.Read(at, raw, sizeof raw) || !r.Charge(dd::kSize + sizeof(DebugEntry))) {
      out.damage.push_back({Table::Debug, Fault::DebugDirectory, Where::Rva, at});
      break;
    }
    DebugEntry e;
    e.Characteristics = LittleEndian<uint32_t>(raw + dd::Characteristics);
    e.TimeDateStamp = LittleEndian<uint32_t>(raw + dd::TimeDateStamp);
    e.MajorVersion = LittleEndian<uint16_t>(raw + dd::MajorVersion);
    e.MinorVersion = LittleEndian<uint16_t>(raw + dd::MinorVersion);
    e.Type = LittleEndian<uint32_t>(raw + dd::Type);
    e.SizeOfData = LittleEndian<uint32_t>(raw + dd::SizeOfData);
    e.AddressOfRawData = LittleEndian<uint32_t>(raw + dd::AddressOfRawData);
    e.PointerToRawData = LittleEndian<uint32_t>(raw + dd::PointerToRawData);
    if (e.Type == dd::kTypeCodeView) e.codeView = ReadCodeView(r, e, out.damage);
    // The slot is filled once. An entry whose four bytes cannot be read leaves it empty, so a
    // later entry of the type can still fill it.
    if (e.Type == dd::kTypeExDllCharacteristics && !out.exDllCharacteristics && e.SizeOfData >= 4)
      out.exDllCharacteristics = r.bytes().U32(e.PointerToRawData);
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::string_view DebugTypeName(uint32_t type) {
  for (const NamedType& t : kTypes)
    if (t.value == type) return t.name;
  return {};
}

std::string GuidText(const std::array<uint8_t, 16>& g) {
  // The first three fields are stored little-endian, so stored bytes 78 56 34 12 print as
  // 12345678; the last eight bytes print in stored order.
  const uint32_t data1 = LittleEndian<uint32_t>(g.data());
  const uint16_t data2 = LittleEndian<uint16_t>(g.data() + 4);
  const uint16_t data3 = LittleEndian<uint16_t>(g.data() + 6);
  std::string s = HexDigits(data1, 8) + "-" + HexDigits(data2, 4) + "-" + HexDigits(data3, 4) + "-";
  for (size_t i = 8; i < 16; ++i) {
    if (i == 10) s += '-';
    s += HexDigits(g[i], 2);
  }
  return s;
}

std::string SymbolKey(const CodeViewRecord& rec) {
  std::string key;
  if (rec.format == CodeViewRecord::Format::Rsds) {
    for (const char c : GuidText(rec.guid))
      if (c != '-') key += c;
  } else {
    key = HexDigits(rec.signature, 8);
  }
  // No separator precedes the age: an NB10 signature of 0x3F with age 1 gives 0000003F1.
  return key + HexUpper(rec.age);
}

std::vector<std::string> ExDllCharacteristicsFlags(uint32_t value) {
  std::vector<std::string> out;
  // Goes from the lowest bit up and ends when the shift pushes the top bit out, leaving zero. A
  // value of 0x41 gives CET_COMPAT, then FORWARD_CFI_COMPAT.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((value & bit) == 0) continue;
    const auto named = std::find_if(std::begin(kExDllCharacteristics), std::end(kExDllCharacteristics),
                                    [bit](const NamedType& t) { return t.value == bit; });
    out.emplace_back(named != std::end(kExDllCharacteristics) ? std::string(named->name) : "0x" + HexDigits(bit, 8));
  }
  return out;
}

}  // namespace ostrin::pe
