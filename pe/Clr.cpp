#include "pe/Clr.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "support/Digest.h"

namespace ostrin::pe {

namespace {
namespace ch = cor20_header;
namespace mr = metadata_root;
namespace ts = table_stream;

// The metadata tables, by number, as far as the reader needs them: every
// table up to AssemblyRef, whose rows it reads or passes over, and the
// later ones that a coded index can name.
enum Tab : unsigned {
  kModule = 0x00,
  kTypeRef = 0x01,
  kTypeDef = 0x02,
  kFieldPtr = 0x03,
  kField = 0x04,
  kMethodPtr = 0x05,
  kMethodDef = 0x06,
  kParamPtr = 0x07,
  kParam = 0x08,
  kInterfaceImpl = 0x09,
  kMemberRef = 0x0A,
  kConstant = 0x0B,
  kCustomAttribute = 0x0C,
  kFieldMarshal = 0x0D,
  kDeclSecurity = 0x0E,
  kClassLayout = 0x0F,
  kFieldLayout = 0x10,
  kStandAloneSig = 0x11,
  kEventMap = 0x12,
  kEventPtr = 0x13,
  kEvent = 0x14,
  kPropertyMap = 0x15,
  kPropertyPtr = 0x16,
  kProperty = 0x17,
  kMethodSemantics = 0x18,
  kMethodImpl = 0x19,
  kModuleRef = 0x1A,
  kTypeSpec = 0x1B,
  kImplMap = 0x1C,
  kFieldRva = 0x1D,
  kEncLog = 0x1E,
  kEncMap = 0x1F,
  kAssembly = 0x20,
  kAssemblyProcessor = 0x21,
  kAssemblyOs = 0x22,
  kAssemblyRef = 0x23,
  kFile = 0x26,
  kExportedType = 0x27,
  kManifestResource = 0x28,
  kGenericParam = 0x2A,
  kMethodSpec = 0x2B,
  kGenericParamConstraint = 0x2C,
  kTableCount = 64,
};

// The kinds of coded index: a tag in the low bits names one of the tables.
enum Coded : uint8_t {
  kTypeDefOrRef,
  kHasConstant,
  kHasCustomAttribute,
  kHasFieldMarshal,
  kHasDeclSecurity,
  kMemberRefParent,
  kHasSemantics,
  kMethodDefOrRef,
  kMemberForwarded,
  kImplementation,
  kCustomAttributeType,
  kResolutionScope,
};
struct CodedIndex {
  unsigned tagBits;
  std::vector<unsigned> tables;  // kTableCount for a tag no table has
};
const CodedIndex kCoded[] = {
    {2, {kTypeDef, kTypeRef, kTypeSpec}},
    {2, {kField, kParam, kProperty}},
    {5, {kMethodDef,        kField,        kTypeRef,
         kTypeDef,          kParam,        kInterfaceImpl,
         kMemberRef,        kModule,       kDeclSecurity,
         kProperty,         kEvent,        kStandAloneSig,
         kModuleRef,        kTypeSpec,     kAssembly,
         kAssemblyRef,      kFile,         kExportedType,
         kManifestResource, kGenericParam, kGenericParamConstraint,
         kMethodSpec}},
    {1, {kField, kParam}},
    {2, {kTypeDef, kMethodDef, kAssembly}},
    {3, {kTypeDef, kTypeRef, kModuleRef, kMethodDef, kTypeSpec}},
    {1, {kEvent, kProperty}},
    {1, {kMethodDef, kMemberRef}},
    {1, {kField, kMethodDef}},
    {2, {kFile, kAssemblyRef, kExportedType}},
    {3, {kTableCount, kTableCount, kMethodDef, kMemberRef, kTableCount}},
    {2, {kModule, kModuleRef, kAssemblyRef, kTypeRef}},
};

// A column of a table: a fixed width, a heap index, an index into one
// table, or a coded index.
struct Column {
  enum Kind : uint8_t { Fixed, String, Guid, Blob, Index, CodedIdx };
  Kind kind;
  uint8_t arg;  // the width, the table, or the kind of coded index
};
constexpr Column F2{Column::Fixed, 2}, F4{Column::Fixed, 4}, S{Column::String, 0}, G{Column::Guid, 0},
    B{Column::Blob, 0};
constexpr Column I(Tab t) { return {Column::Index, static_cast<uint8_t>(t)}; }
constexpr Column C(Coded c) { return {Column::CodedIdx, c}; }

// The columns of every table up to AssemblyRef, in table order.
const std::vector<Column> kSchema[] = {
    /* Module */ {F2, S, G, G, G},
    /* TypeRef */ {C(kResolutionScope), S, S},
    /* TypeDef */ {F4, S, S, C(kTypeDefOrRef), I(kField), I(kMethodDef)},
    /* FieldPtr */ {I(kField)},
    /* Field */ {F2, S, B},
    /* MethodPtr */ {I(kMethodDef)},
    /* MethodDef */ {F4, F2, F2, S, B, I(kParam)},
    /* ParamPtr */ {I(kParam)},
    /* Param */ {F2, F2, S},
    /* InterfaceImpl */ {I(kTypeDef), C(kTypeDefOrRef)},
    /* MemberRef */ {C(kMemberRefParent), S, B},
    /* Constant */ {F2, C(kHasConstant), B},
    /* CustomAttribute */ {C(kHasCustomAttribute), C(kCustomAttributeType), B},
    /* FieldMarshal */ {C(kHasFieldMarshal), B},
    /* DeclSecurity */ {F2, C(kHasDeclSecurity), B},
    /* ClassLayout */ {F2, F4, I(kTypeDef)},
    /* FieldLayout */ {F4, I(kField)},
    /* StandAloneSig */ {B},
    /* EventMap */ {I(kTypeDef), I(kEvent)},
    /* EventPtr */ {I(kEvent)},
    /* Event */ {F2, S, C(kTypeDefOrRef)},
    /* PropertyMap */ {I(kTypeDef), I(kProperty)},
    /* PropertyPtr */ {I(kProperty)},
    /* Property */ {F2, S, B},
    /* MethodSemantics */ {F2, I(kMethodDef), C(kHasSemantics)},
    /* MethodImpl */ {I(kTypeDef), C(kMethodDefOrRef), C(kMethodDefOrRef)},
    /* ModuleRef */ {S},
    /* TypeSpec */ {B},
    /* ImplMap */ {F2, C(kMemberForwarded), S, I(kModuleRef)},
    /* FieldRVA */ {F4, I(kField)},
    /* EncLog */ {F4, F4},
    /* EncMap */ {F4},
    /* Assembly */ {F4, F2, F2, F2, F2, F4, B, S, S},
    /* AssemblyProcessor */ {F4},
    /* AssemblyOS */ {F4, F4, F4},
    /* AssemblyRef */ {F2, F2, F2, F2, F4, B, S, S, B},
};
static_assert(std::size(kSchema) == kAssemblyRef + 1);

// A stream of the metadata, by RVA.
struct Stream {
  uint64_t rva = 0;
  uint64_t size = 0;
  bool found = false;
};

constexpr uint32_t kAssemblyRefPublicKey = 0x0001;  // PublicKeyOrToken holds the full key

struct ClrReader {
  Reader& r;
  ClrHeader& out;
  Stream tables, strings, blobs;
  unsigned stringWidth = 2, guidWidth = 2, blobWidth = 2;
  uint64_t rows[kTableCount] = {};

  void Damaged(Fault fault, Where where, uint64_t at) { out.damage.push_back({Table::Clr, fault, where, at}); }

  // The metadata root and its stream headers.
  bool ReadRoot() {
    const Image& image = r.image();
    const uint64_t root = out.MetaDataRva;
    const uint64_t size = out.MetaDataSize;
    const auto signature = image.U32(root + mr::Signature);
    const auto length = image.U32(root + mr::Length);
    if (out.MetaDataRva == 0 || size < mr::Version || !signature || !length || *signature != mr::kSignature) {
      Damaged(Fault::ClrMetadata, Where::Rva, root);
      return false;
    }
    // The version string: Length bytes, the string up to its NUL.
    const uint64_t afterVersion = mr::Version + uint64_t{*length};
    if (afterVersion + mr::StreamHeaders > size) {
      Damaged(Fault::ClrMetadata, Where::Rva, root);
      return false;
    }
    // Up to its NUL; without one inside Length, the bytes there are the string.
    std::string version;
    const bool ended = image.ReadCString(root + mr::Version, version, std::min<uint64_t>(*length, r.left()));
    if (!ended && version.size() != *length) {
      if (version.size() == r.left()) return OutOfBudget();
      Damaged(Fault::ClrMetadata, Where::Rva, root);
      return false;
    }
    if (!r.Charge(version.size() + 1)) return OutOfBudget();
    out.runtimeVersion = std::move(version);
    const auto streams = image.U16(root + afterVersion + mr::Streams);
    if (!streams) {
      Damaged(Fault::ClrMetadata, Where::Rva, root);
      return false;
    }
    uint64_t at = afterVersion + mr::StreamHeaders;
    for (unsigned i = 0; i < *streams; ++i) {
      const auto offset = image.U32(root + at);
      const auto bytes = image.U32(root + at + 4);
      std::string name;
      if (!r.Charge(mr::kStreamName + mr::kMaxStreamName)) return OutOfBudget();
      if (at + mr::kStreamName > size || !offset || !bytes ||
          !image.ReadCString(root + at + mr::kStreamName, name,
                             std::min(mr::kMaxStreamName, size - at - mr::kStreamName))) {
        Damaged(Fault::ClrMetadata, Where::Rva, root + at);
        return false;
      }
      // Each stream lies inside the metadata.
      if (uint64_t{*offset} + *bytes > size) {
        Damaged(Fault::ClrStream, Where::Rva, root + at);
        return false;
      }
      const Stream s{root + *offset, *bytes, true};
      // The first of each name counts, as it does for the runtime.
      if ((name == "#~" || name == "#-") && !tables.found) tables = s;
      if (name == "#Strings" && !strings.found) strings = s;
      if (name == "#Blob" && !blobs.found) blobs = s;
      at += mr::kStreamName + (name.size() + 4) / 4 * 4;
    }
    if (!tables.found) {
      Damaged(Fault::ClrStream, Where::Rva, root);
      return false;
    }
    return true;
  }

  unsigned IndexWidth(unsigned table) const { return table < kTableCount && rows[table] >= 0x10000 ? 4 : 2; }
  unsigned CodedWidth(Coded kind) const {
    const CodedIndex& c = kCoded[kind];
    uint64_t most = 0;
    for (unsigned t : c.tables)
      if (t < kTableCount) most = std::max(most, rows[t]);
    return most < (uint64_t{1} << (16 - c.tagBits)) ? 2 : 4;
  }
  unsigned Width(Column col) const {
    switch (col.kind) {
      case Column::Fixed:
        return col.arg;
      case Column::String:
        return stringWidth;
      case Column::Guid:
        return guidWidth;
      case Column::Blob:
        return blobWidth;
      case Column::Index:
        return IndexWidth(col.arg);
      case Column::CodedIdx:
        return CodedWidth(static_cast<Coded>(col.arg));
    }
    return 4;
  }
  uint64_t RowSize(unsigned table) const {
    uint64_t size = 0;
    for (Column col : kSchema[table]) size += Width(col);
    return size;
  }

  // A column of a row: 2 or 4 bytes, as wide as it is.
  std::optional<uint32_t> Field(uint64_t rva, unsigned width) const {
    if (width == 2) {
      const auto v = r.image().U16(rva);
      if (!v) return std::nullopt;
      return *v;
    }
    return r.image().U32(rva);
  }

  // The string at `index` of #Strings, up to its NUL inside the heap.
  bool HeapString(uint32_t index, std::string& text) {
    text.clear();
    if (index == 0) return true;
    if (!strings.found || index >= strings.size) return Bad(index);
    const uint64_t room = strings.size - index;
    if (!r.image().ReadCString(strings.rva + index, text, std::min(room, r.left()))) {
      // Cut by the budget, or by the heap's end or the image's.
      const bool cut = room > r.left() && text.size() == r.left();
      text.clear();
      return cut ? OutOfBudget() : Bad(index);
    }
    if (!r.Charge(text.size() + 1)) {
      text.clear();
      return OutOfBudget();
    }
    return true;
  }
  // The blob at `index` of #Blob: its length, then its bytes, inside the heap.
  bool HeapBlob(uint32_t index, std::vector<uint8_t>& blob) {
    blob.clear();
    if (index == 0) return true;
    if (!blobs.found || index >= blobs.size) return Bad(index);
    const Image& image = r.image();
    const uint64_t at = blobs.rva + index;
    unsigned char head[4] = {};
    uint64_t length = 0, headSize = 0;
    if (!image.Read(at, head, 1)) return Bad(index);
    if ((head[0] & 0x80) == 0) {
      length = head[0];
      headSize = 1;
    } else if ((head[0] & 0xC0) == 0x80) {
      headSize = 2;
    } else if ((head[0] & 0xE0) == 0xC0) {
      headSize = 4;
    } else {
      return Bad(index);
    }
    if (headSize > 1) {
      if (index + headSize > blobs.size || !image.Read(at, head, headSize)) return Bad(index);
      length = head[0] & (headSize == 2 ? 0x3F : 0x1F);
      for (uint64_t i = 1; i < headSize; ++i) length = length << 8 | head[i];
    }
    if (index + headSize + length > blobs.size) return Bad(index);
    if (!r.Charge(length)) return OutOfBudget();
    blob.resize(length);
    if (!image.Read(at + headSize, blob.data(), length)) {
      blob.clear();
      return Bad(index);
    }
    return true;
  }
  bool Bad(uint32_t index) {
    Damaged(Fault::ClrHeapIndex, Where::Number, index);
    return false;
  }
  bool OutOfBudget() {
    Damaged(Fault::ClrBudget, Where::Nowhere, 0);
    return false;
  }

  // The table stream's header and row counts; the rows of the tables up to
  // AssemblyRef.
  void ReadTables() {
    const Image& image = r.image();
    const auto heapSizes = image.U16(tables.rva + ts::HeapSizes);
    const auto valid = image.U64(tables.rva + ts::Valid);
    if (tables.size < ts::Rows || !heapSizes || !valid) return Damaged(Fault::ClrTables, Where::Rva, tables.rva);
    const uint8_t heaps = static_cast<uint8_t>(*heapSizes);
    stringWidth = (heaps & ts::kWideStrings) != 0 ? 4 : 2;
    guidWidth = (heaps & ts::kWideGuids) != 0 ? 4 : 2;
    blobWidth = (heaps & ts::kWideBlobs) != 0 ? 4 : 2;
    uint64_t at = ts::Rows;
    for (unsigned t = 0; t < kTableCount; ++t) {
      if ((*valid >> t & 1) == 0) continue;
      const auto count = image.U32(tables.rva + at);
      if (at + 4 > tables.size || !count) return Damaged(Fault::ClrTables, Where::Rva, tables.rva + at);
      rows[t] = *count;
      at += 4;
    }
    if ((heaps & ts::kExtraData) != 0) at += 4;
    // Pass over the tables before Assembly; every table's rows must lie in
    // the stream, so a count is never more than the stream can hold. The
    // tables before one that does not are read.
    uint64_t table[kAssemblyRef + 1] = {};
    unsigned whole = 0;  // the tables that lie in the stream
    for (; whole <= kAssemblyRef; ++whole) {
      table[whole] = at;
      const uint64_t size = rows[whole] * RowSize(whole);
      if (at > tables.size || size > tables.size - at) {
        Damaged(Fault::ClrTables, Where::Rva, tables.rva + at);
        break;
      }
      at += size;
    }
    if (whole > kAssembly && rows[kAssembly] > 0) ReadAssembly(tables.rva + table[kAssembly]);
    if (whole > kAssemblyRef) ReadAssemblyRefs(tables.rva + table[kAssemblyRef]);
  }

  // One row's columns in turn.
  struct Row {
    ClrReader& c;
    uint64_t at;
    unsigned column = 0;
    unsigned table;
    std::optional<uint32_t> Next() {
      const unsigned width = c.Width(kSchema[table][column++]);
      const auto v = c.Field(at, width);
      at += width;
      return v;
    }
  };

  // The fields every row of the two tables shares, from its version on.
  bool ReadNamed(Row& row, ClrAssembly& a, std::vector<uint8_t>& key) {
    const auto major = row.Next(), minor = row.Next(), build = row.Next(), revision = row.Next(), flags = row.Next();
    const auto blob = row.Next(), name = row.Next(), culture = row.Next();
    if (!major || !minor || !build || !revision || !flags || !blob || !name || !culture) {
      Damaged(Fault::ClrTables, Where::Rva, row.at);
      return false;
    }
    a.MajorVersion = static_cast<uint16_t>(*major);
    a.MinorVersion = static_cast<uint16_t>(*minor);
    a.BuildNumber = static_cast<uint16_t>(*build);
    a.RevisionNumber = static_cast<uint16_t>(*revision);
    a.Flags = *flags;
    return HeapBlob(*blob, key) && HeapString(*name, a.Name) && HeapString(*culture, a.Culture);
  }

  void ReadAssembly(uint64_t at) {
    Row row{*this, at, 0, kAssembly};
    if (!row.Next()) return Damaged(Fault::ClrTables, Where::Rva, at);  // HashAlgId
    ClrAssembly a;
    std::vector<uint8_t> key;
    if (!ReadNamed(row, a, key)) return;
    if (!key.empty()) a.publicKeyToken = TokenOf(key);
    out.assembly = std::move(a);
  }

  void ReadAssemblyRefs(uint64_t at) {
    const uint64_t count = rows[kAssemblyRef];
    const uint64_t size = RowSize(kAssemblyRef);
    // The rows lie in the stream (checked above); each one kept is paid for.
    out.assemblyRefs.reserve(static_cast<size_t>(std::min(count, r.left() / (size + sizeof(ClrAssembly)))));
    for (uint64_t i = 0; i < count; ++i) {
      if (!r.Charge(size + sizeof(ClrAssembly))) {
        OutOfBudget();
        return;
      }
      Row row{*this, at + i * size, 0, kAssemblyRef};
      ClrAssembly a;
      std::vector<uint8_t> key;
      if (!ReadNamed(row, a, key)) return;
      if ((a.Flags & kAssemblyRefPublicKey) != 0 && !key.empty()) {
        a.publicKeyToken = TokenOf(key);
      } else if (key.size() == 8) {
        std::array<uint8_t, 8> token{};
        std::copy(key.begin(), key.end(), token.begin());
        a.publicKeyToken = token;
      } else if (!key.empty()) {
        // A token of another length than eight bytes.
        Damaged(Fault::ClrHeapIndex, Where::Number, i);
      }
      out.assemblyRefs.push_back(std::move(a));
    }
  }

  // The last eight bytes of the key's SHA-1, in reverse order.
  static std::array<uint8_t, 8> TokenOf(const std::vector<uint8_t>& key) {
    const std::string hex =
        HexDigest(Digest::Kind::Sha1, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    std::array<uint8_t, 8> token{};
    for (size_t i = 0; i < 8; ++i) {
      const size_t byte = 19 - i;  // of the 20 the digest has
      token[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * byte, 2), nullptr, 16));
    }
    return token;
  }
};

struct NamedFlag {
  uint32_t value;
  const char* name;
};
constexpr NamedFlag kFlags[] = {
    {0x00001, "ILONLY"},           {0x00002, "32BITREQUIRED"},     {0x00004, "IL_LIBRARY"},
    {0x00008, "STRONGNAMESIGNED"}, {0x00010, "NATIVE_ENTRYPOINT"}, {0x10000, "TRACKDEBUGDATA"},
    {0x20000, "32BITPREFERRED"},
};
}  // namespace

namespace {
// Data directory 14 as the runtime reads it: the slot of a whole optional
// header (SizeOfOptionalHeader 224, or 240 for PE32+, the only sizes the
// runtime accepts) is read even where NumberOfRvaAndSizes counts fewer
// directories; tinynet.exe declares 2 and keeps its CLR header there.
std::pair<uint32_t, uint32_t> ClrDirectory(const Image& image) {
  const NtHeaders& h = image.headers;
  if (h.NumberOfRvaAndSizes > data_directory::kClr)
    return {DirectoryRva(image, data_directory::kClr), DirectorySize(image, data_directory::kClr)};
  if (h.SizeOfOptionalHeader != (h.pe32plus ? kOptionalHeader64Size : kOptionalHeader32Size)) return {0, 0};
  const uint64_t slot = h.dataDirectories + data_directory::kSize * data_directory::kClr;
  return {image.bytes.U32Padded(slot + data_directory::VirtualAddress),
          image.bytes.U32Padded(slot + data_directory::Size)};
}
}  // namespace

ClrHeader ReadClrHeader(Reader& r) {
  ClrHeader out;
  const Image& image = r.image();
  const auto [dir, size] = ClrDirectory(image);
  if (dir == 0 || size == 0) return out;
  out.present = true;
  unsigned char raw[ch::kSize];
  if (!image.Read(dir, raw, sizeof raw)) {
    out.damage.push_back({Table::Clr, Fault::ClrHeader, Where::Rva, dir});
    return out;
  }
  out.read = true;
  out.cb = image.U32Padded(dir + ch::cb);
  out.MajorRuntimeVersion = image.U16Padded(dir + ch::MajorRuntimeVersion);
  out.MinorRuntimeVersion = image.U16Padded(dir + ch::MinorRuntimeVersion);
  out.MetaDataRva = image.U32Padded(dir + ch::MetaData);
  out.MetaDataSize = image.U32Padded(dir + ch::MetaData + 4);
  out.Flags = image.U32Padded(dir + ch::Flags);
  out.EntryPointToken = image.U32Padded(dir + ch::EntryPointToken);
  r.NewWalk();
  ClrReader reader{r, out, {}, {}, {}};
  if (reader.ReadRoot()) reader.ReadTables();
  return out;
}

std::vector<std::string> ClrFlags(uint32_t flags) {
  std::vector<std::string> names;
  for (const NamedFlag& f : kFlags)
    if ((flags & f.value) != 0) {
      names.emplace_back(f.name);
      flags &= ~f.value;
    }
  for (unsigned bit = 0; bit < 32; ++bit)
    if ((flags >> bit & 1) != 0) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", 1u << bit);
      names.emplace_back(text);
    }
  return names;
}

std::string VersionText(const ClrAssembly& a) {
  return std::to_string(a.MajorVersion) + "." + std::to_string(a.MinorVersion) + "." + std::to_string(a.BuildNumber) +
         "." + std::to_string(a.RevisionNumber);
}

std::string HeaderVersionText(const ClrHeader& h) {
  return std::to_string(h.MajorRuntimeVersion) + "." + std::to_string(h.MinorRuntimeVersion);
}

std::string PublicKeyTokenText(const std::array<uint8_t, 8>& token) { return HexBytes(token.data(), token.size()); }

}  // namespace ostrin::pe
