#include "pe/Version.h"

#include <algorithm>
#include <cerrno>

#include "support/basQuandel.h"

namespace ostrin::pe {

namespace {

// Blocks inside VS_VERSIONINFO are 32-bit aligned from the start of the
// version data, wherever in the file that data begins: offsets here count
// from that start.
uint64_t AlignDword(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// One block of the VS_VERSIONINFO tree, as offsets in the version data.
struct Block {
  uint64_t end = 0;       // start + wLength
  uint64_t key = 0;       // szKey
  uint64_t keyUnits = 0;  // UTF-16 units before its NUL
  uint64_t value = 0;     // [value, valueEnd): the value, cut at `end`
  uint64_t valueEnd = 0;
  uint64_t children = 0;  // where the first child would start
};

// The block at `start`, which must end by `limit` (start <= limit). Nothing
// when its header is not in the data, its wLength is shorter than the header
// or reaches past `limit`, or its key has no NUL inside the block.
std::optional<Block> ReadBlock(const ByteView& data, uint64_t start, uint64_t limit, bool isRoot) {
  namespace vb = version_block;
  const auto wLength = data.U16(start + vb::wLength);
  const auto wValueLength = data.U16(start + vb::wValueLength);
  const auto wType = data.U16(start + vb::wType);
  if (!wLength || !wValueLength || !wType) return std::nullopt;
  if (*wLength < vb::kHeaderSize || *wLength > limit - start) return std::nullopt;
  Block b;
  b.end = start + *wLength;
  b.key = start + vb::szKey;
  uint64_t pos = b.key;
  for (;; pos += 2) {
    if (b.end - pos < 2) return std::nullopt;
    const auto unit = data.U16(pos);
    if (!unit) return std::nullopt;
    if (*unit == 0) break;
  }
  b.keyUnits = (pos - b.key) / 2;
  // wValueLength counts UTF-16 units for a text value (wType 1) and bytes for
  // a binary one. The root's value is the binary VS_FIXEDFILEINFO whatever
  // wType says.
  const uint64_t valueBytes = (*wType == 1 && !isRoot) ? 2 * uint64_t{*wValueLength} : *wValueLength;
  const uint64_t value = AlignDword(pos + 2);
  b.value = std::min(value, b.end);
  b.valueEnd = std::min(value + valueBytes, b.end);
  // Children are DWORD-aligned and follow the value as declared, so a value
  // that claims more than its block leaves no room for children.
  b.children = AlignDword(value + valueBytes);
  return b;
}

char ToLowerAscii(uint32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return static_cast<char>(c);
}

// Whether the block's key is `name`, ignoring ASCII case as the platform's
// query does: tables are mostly keyed "040904b0" and looked up as "040904B0".
bool KeyIs(const ByteView& data, const Block& b, std::string_view name) {
  if (b.keyUnits != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint16_t unit = data.U16Padded(b.key + 2 * uint64_t{i});
    if (unit >= 0x80 || ToLowerAscii(unit) != ToLowerAscii(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The first child of `parent` keyed `name`. Siblings are walked in order;
// each is at least a header long, so the walk always moves forward. A
// damaged sibling ends it: what lies behind that one cannot be located.
std::optional<Block> FindChild(const ByteView& data, const Block& parent, std::string_view name) {
  uint64_t pos = parent.children;
  // Fewer bytes than a header at the end are padding, not a child.
  while (pos < parent.end && parent.end - pos >= version_block::kHeaderSize) {
    const auto child = ReadBlock(data, pos, parent.end, false);
    if (!child) return std::nullopt;
    if (KeyIs(data, *child, name)) return child;
    pos = AlignDword(child->end);
  }
  return std::nullopt;
}

// The table of the resource directory at `rva`: the RVA of its first entry
// and its entry count.
struct DirectoryTable {
  uint64_t entries = 0;
  uint64_t count = 0;
};
std::optional<DirectoryTable> ReadDirectoryTable(const Image& image, uint64_t rva) {
  const auto named = image.U16(rva + resource::NumberOfNamedEntries);
  const auto ids = image.U16(rva + resource::NumberOfIdEntries);
  if (!named || !ids) return std::nullopt;
  DirectoryTable t{rva + resource::kDirectorySize, uint64_t{*named} + *ids};
  // Counts come from the file: a table it cannot hold is damage.
  if (t.count > image.bytes.size() / resource::kEntrySize) return std::nullopt;
  return t;
}

// The language entry of `table` that the resource lookup takes for a user
// of `language` (see FindVersionResource). Nothing when an entry cannot be
// read, or the table is empty.
std::optional<uint64_t> PickLanguage(const Image& image, const DirectoryTable& table, uint16_t language) {
  constexpr uint16_t kPrimary = 0x3FF;
  // The best entry found for each rank: the language itself, its primary
  // language, neutral, English (United States).
  std::optional<uint64_t> best[4];
  for (uint64_t i = 0; i < table.count; ++i) {
    const uint64_t e = table.entries + i * resource::kEntrySize;
    const auto id = image.U32(e + resource::EntryName);
    if (!id) return std::nullopt;
    // A named entry has bit 31 set: it is no language of any user.
    if (*id > 0xFFFF) continue;
    const auto lang = static_cast<uint16_t>(*id);
    if (lang == language && !best[0]) best[0] = e;
    if ((lang & kPrimary) == (language & kPrimary) && !best[1]) best[1] = e;
    if (lang == kLanguageNeutral && !best[2]) best[2] = e;
    if (lang == kLanguageEnglishUs && !best[3]) best[3] = e;
  }
  for (const auto& e : best)
    if (e) return e;
  if (table.count == 0) return std::nullopt;
  return table.entries;
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c < 0xE000; }

}  // namespace

VersionResource FindVersionResource(Reader& reader, uint16_t language) {
  namespace rs = resource;
  const Image& image = reader.image();
  VersionResource out;
  const auto damaged = [&out] {
    out.damage.push_back({Table::Version, Fault::VersionResource});
    return std::move(out);
  };
  const uint64_t base = DirectoryRva(image, data_directory::kResource);
  if (base == 0) return out;

  // Offsets in the tree count from the start of the resource directory. The
  // walk takes one entry on each of the three levels and then needs a data
  // entry, so an entry that leads back up the tree cannot make it loop.
  uint64_t dir = 0;
  uint64_t dataEntry = 0;
  for (int level = 0; level < rs::kLevels; ++level) {
    const auto table = ReadDirectoryTable(image, base + dir);
    if (!table) return damaged();
    std::optional<uint64_t> entry;
    if (level == 0) {
      // A named entry has bit 31 of its Name set, so it never equals 16.
      for (uint64_t i = 0; i < table->count && !entry; ++i) {
        const uint64_t e = table->entries + i * rs::kEntrySize;
        const auto name = image.U32(e + rs::EntryName);
        if (!name) return damaged();
        if (*name == rs::kRtVersion) entry = e;
      }
    } else if (level == 1) {
      if (table->count > 0) entry = table->entries;
    } else {
      entry = PickLanguage(image, *table, language);
      if (!entry && table->count > 0) return damaged();
    }
    if (!entry) return out;
    const auto offsetToData = image.U32(*entry + rs::EntryOffsetToData);
    if (!offsetToData) return damaged();
    const uint32_t target = *offsetToData;
    const bool isDirectory = (target & rs::kDataIsDirectory) != 0;
    const uint64_t next = target & ~rs::kDataIsDirectory;
    if (level + 1 < rs::kLevels) {
      if (!isDirectory) return damaged();
      dir = next;
    } else {
      if (isDirectory) return damaged();
      dataEntry = next;
    }
  }

  const auto dataRva = image.U32(base + dataEntry + rs::DataOffsetToData);
  const auto dataSize = image.U32(base + dataEntry + rs::DataSize);
  if (!dataRva || !dataSize) return damaged();
  // The version functions read the resource from the file, not from a
  // loaded image: from where its RVA lies in the file, the data runs on in
  // the file, past the section's raw data if it must. The whole resource
  // must be there: a truncated file is damaged, even where its
  // VS_VERSIONINFO happens to end before the cut.
  const auto place = image.Locate(*dataRva);
  const ByteSource& bytes = image.bytes;
  if (!place || !place->inFile || place->offset > bytes.size() || *dataSize > bytes.size() - place->offset)
    return damaged();
  const uint64_t dataOff = place->offset;
  const ByteView resourceData(bytes, dataOff, *dataSize);
  const auto root = ReadBlock(resourceData, 0, resourceData.size(), true);
  if (!root) return damaged();
  out.data.emplace(bytes, dataOff, root->end);
  return out;
}

std::optional<VersionValue> VerQueryValue(const ByteView& data, std::string_view subBlock) {
  auto block = ReadBlock(data, 0, data.size(), true);
  if (!block) return std::nullopt;
  size_t pos = 0;
  while (pos < subBlock.size()) {
    size_t next = subBlock.find('\\', pos);
    if (next == std::string_view::npos) next = subBlock.size();
    if (next > pos) {
      block = FindChild(data, *block, subBlock.substr(pos, next - pos));
      if (!block) return std::nullopt;
    }
    pos = next + 1;
  }
  return VersionValue{block->value, block->valueEnd - block->value};
}

std::string ReadVersionText(const ByteView& data, const VersionValue& value) {
  std::string out;
  const uint64_t units = value.size / 2;
  for (uint64_t i = 0; i < units; ++i) {
    const auto unit = data.U16(value.offset + 2 * i);
    if (!unit || *unit == 0) break;
    char32_t c = *unit;
    if (IsHighSurrogate(c) && i + 1 < units) {
      const char32_t low = data.U16Padded(value.offset + 2 * (i + 1));
      if (IsLowSurrogate(low)) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A surrogate without its partner has no character to show.
    if (IsHighSurrogate(c) || IsLowSurrogate(c)) c = 0xFFFD;
    AppendUtf8(out, c);
  }
  return out;
}

namespace {
std::string KeyText(const ByteView& data, const Block& b) {
  return ReadVersionText(data, VersionValue{b.key, 2 * b.keyUnits});
}

// Calls `visit` with each child of `parent` in order; false when a damaged
// child ended the walk (its offset in `at`).
template <typename Visit>
bool ForEachChild(const ByteView& data, const Block& parent, uint64_t& at, Visit visit) {
  uint64_t pos = parent.children;
  while (pos < parent.end && parent.end - pos >= version_block::kHeaderSize) {
    const auto child = ReadBlock(data, pos, parent.end, false);
    if (!child) {
      at = pos;
      return false;
    }
    if (!visit(*child)) return false;
    pos = AlignDword(child->end);
  }
  return true;
}
}  // namespace

std::optional<FixedFileInfo> ReadFixedFileInfo(const ByteView& data) {
  namespace ffi = fixed_file_info;
  const auto root = VerQueryValue(data, "\\");
  if (!root) return std::nullopt;
  unsigned char record[ffi::kSize] = {};
  data.Read(root->offset, record, static_cast<size_t>(std::min<uint64_t>(root->size, sizeof record)));
  const auto field = [&record](size_t off) { return LittleEndian<uint32_t>(record + off); };
  return FixedFileInfo{field(ffi::dwFileVersionMS), field(ffi::dwFileVersionLS), field(ffi::dwProductVersionMS),
                       field(ffi::dwProductVersionLS)};
}

VersionStrings ReadVersionStrings(const ByteView& data) {
  VersionStrings out;
  const auto fault = [&out](uint64_t at) {
    out.damage.push_back({Table::Version, Fault::VersionBlock, Where::VersionData, at});
    return false;
  };
  const auto root = ReadBlock(data, 0, data.size(), true);
  if (!root) {
    fault(0);
    return out;
  }
  uint64_t at = 0;
  const bool whole = ForEachChild(data, *root, at, [&](const Block& child) {
    if (KeyIs(data, child, "StringFileInfo")) {
      return ForEachChild(data, child, at, [&](const Block& table) {
        out.tables.push_back({KeyText(data, table), {}});
        return ForEachChild(data, table, at, [&](const Block& str) {
          out.tables.back().strings.emplace_back(
              KeyText(data, str), ReadVersionText(data, VersionValue{str.value, str.valueEnd - str.value}));
          return true;
        });
      });
    }
    if (KeyIs(data, child, "VarFileInfo")) {
      return ForEachChild(data, child, at, [&](const Block& var) {
        if (!KeyIs(data, var, "Translation")) return true;
        for (uint64_t p = var.value; var.valueEnd - p >= 4; p += 4)
          out.translations.emplace_back(data.U16Padded(p), data.U16Padded(p + 2));
        return true;
      });
    }
    return true;
  });
  if (!whole) fault(at);
  return out;
}

}  // namespace ostrin::pe
