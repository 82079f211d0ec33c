#include "inspect/VersionResource.h"

#include <algorithm>
#include <cerrno>

namespace ostrin {

namespace {

// Blocks inside VS_VERSIONINFO are 32-bit aligned from the start of the
// version data, wherever in the file that data begins.
uint64_t AlignDword(uint64_t base, uint64_t v) { return base + ((v - base + 3) & ~uint64_t{3}); }

// One block of the VS_VERSIONINFO tree, as file offsets.
struct Block {
  uint64_t end = 0;       // start + wLength
  uint64_t key = 0;       // szKey
  uint64_t keyUnits = 0;  // UTF-16 units before its NUL
  uint64_t value = 0;     // [value, valueEnd): the value, cut at `end`
  uint64_t valueEnd = 0;
  uint64_t children = 0;  // where the first child would start
};

// The block at `start`, which must end by `limit` (base <= start <= limit),
// in version data that begins at `base`. Nothing when its header is not in
// the file, its wLength is shorter than the header or reaches past `limit`,
// or its key has no NUL inside the block.
std::optional<Block> ReadBlock(const FileBytes& file, uint64_t base, uint64_t start, uint64_t limit, bool isRoot) {
  const auto wLength = file.U16(start);
  const auto wValueLength = file.U16(start + 2);
  const auto wType = file.U16(start + 4);
  if (!wLength || !wValueLength || !wType) return std::nullopt;
  if (*wLength < res::kBlockHeaderSize || *wLength > limit - start) return std::nullopt;
  Block b;
  b.end = start + *wLength;
  b.key = start + res::kBlockHeaderSize;
  uint64_t pos = b.key;
  for (;; pos += 2) {
    if (b.end - pos < 2) return std::nullopt;
    const auto unit = file.U16(pos);
    if (!unit) return std::nullopt;
    if (*unit == 0) break;
  }
  b.keyUnits = (pos - b.key) / 2;
  // wValueLength counts UTF-16 units for a text value (wType 1) and bytes for
  // a binary one. The root's value is the binary VS_FIXEDFILEINFO whatever
  // wType says.
  const uint64_t valueBytes = (*wType == 1 && !isRoot) ? 2 * uint64_t{*wValueLength} : *wValueLength;
  const uint64_t value = AlignDword(base, pos + 2);
  b.value = std::min(value, b.end);
  b.valueEnd = std::min(value + valueBytes, b.end);
  // Children are DWORD-aligned and follow the value as declared, so a value
  // that claims more than its block leaves no room for children.
  b.children = AlignDword(base, value + valueBytes);
  return b;
}

char ToLowerAscii(uint32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return static_cast<char>(c);
}

// Whether the block's key is `name`, ignoring ASCII case as the platform's
// query does: tables are mostly keyed "040904b0" and looked up as "040904B0".
bool KeyIs(const FileBytes& file, const Block& b, std::string_view name) {
  if (b.keyUnits != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint16_t unit = file.U16Padded(b.key + 2 * uint64_t{i});
    if (unit >= 0x80 || ToLowerAscii(unit) != ToLowerAscii(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The first child of `parent` keyed `name`. Siblings are walked in order;
// each is at least a header long, so the walk always moves forward. A
// damaged sibling ends it: what lies behind that one cannot be located.
std::optional<Block> FindChild(const FileBytes& file, uint64_t base, const Block& parent, std::string_view name) {
  uint64_t pos = parent.children;
  // Fewer bytes than a header at the end are padding, not a child.
  while (pos < parent.end && parent.end - pos >= res::kBlockHeaderSize) {
    const auto child = ReadBlock(file, base, pos, parent.end, false);
    if (!child) return std::nullopt;
    if (KeyIs(file, *child, name)) return child;
    pos = AlignDword(base, child->end);
  }
  return std::nullopt;
}

// The table of the resource directory at `rva`: the file offset of its
// first entry and its entry count, when the whole table is in the file.
struct DirectoryTable {
  uint64_t entries = 0;
  uint64_t count = 0;
};
std::optional<DirectoryTable> ReadDirectoryTable(const LoadedImage& image, uint64_t rva) {
  const auto off = ImageRvaToVa(image, rva);
  if (!off) return std::nullopt;
  const auto named = image.file.U16(*off + res::kNumberOfNamedEntries);
  const auto ids = image.file.U16(*off + res::kNumberOfIdEntries);
  if (!named || !ids) return std::nullopt;
  DirectoryTable t{*off + res::kDirectorySize, uint64_t{*named} + *ids};
  const uint64_t size = image.file.size();
  // Counts come from the file: a table it cannot hold is damage.
  if (t.entries > size || t.count > (size - t.entries) / res::kEntrySize) return std::nullopt;
  return t;
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c < 0xE000; }

}  // namespace

int FindVersionResource(const LoadedImage& image, VersionData& data) {
  const FileBytes& file = image.file;
  const uint64_t base = DirectoryRva(image, pe::kDirResource);
  if (base == 0) return kErrorNoVersionResource;

  // Offsets in the tree count from the start of the resource directory. The
  // walk takes one entry on each of the three levels and then needs a data
  // entry, so an entry that leads back up the tree cannot make it loop.
  uint64_t dir = 0;
  uint64_t dataEntry = 0;
  for (int level = 0; level < res::kLevels; ++level) {
    const auto table = ReadDirectoryTable(image, base + dir);
    if (!table) return kErrorDamagedVersionResource;
    std::optional<uint64_t> entry;
    if (level == 0) {
      // A named entry has bit 31 of its Name set, so it never equals 16.
      for (uint64_t i = 0; i < table->count && !entry; ++i) {
        const uint64_t e = table->entries + i * res::kEntrySize;
        if (file.U32Padded(e) == res::kRtVersion) entry = e;
      }
    } else if (table->count > 0) {
      entry = table->entries;
    }
    if (!entry) return kErrorNoVersionResource;
    const uint32_t target = file.U32Padded(*entry + 4);
    const bool isDirectory = (target & res::kDataIsDirectory) != 0;
    const uint64_t next = target & ~res::kDataIsDirectory;
    if (level + 1 < res::kLevels) {
      if (!isDirectory) return kErrorDamagedVersionResource;
      dir = next;
    } else {
      if (isDirectory) return kErrorDamagedVersionResource;
      dataEntry = next;
    }
  }

  const auto entryOff = ImageRvaToVa(image, base + dataEntry);
  if (!entryOff) return kErrorDamagedVersionResource;
  const auto dataRva = file.U32(*entryOff);
  const auto dataSize = file.U32(*entryOff + 4);
  if (!dataRva || !dataSize) return kErrorDamagedVersionResource;
  const auto dataOff = ImageRvaToVa(image, *dataRva);
  // The whole resource must be in the file: a truncated file is damaged,
  // even where its VS_VERSIONINFO happens to end before the cut.
  if (!dataOff || *dataOff > file.size() || *dataSize > file.size() - *dataOff) return kErrorDamagedVersionResource;
  const auto root = ReadBlock(file, *dataOff, *dataOff, *dataOff + *dataSize, true);
  if (!root) return kErrorDamagedVersionResource;
  data.offset = *dataOff;
  data.length = root->end - *dataOff;
  return 0;
}

std::optional<VersionValue> VerQueryValue(const FileBytes& file, const VersionData& data, std::string_view subBlock) {
  auto block = ReadBlock(file, data.offset, data.offset, data.offset + data.length, true);
  if (!block) return std::nullopt;
  size_t pos = 0;
  while (pos < subBlock.size()) {
    size_t next = subBlock.find('\\', pos);
    if (next == std::string_view::npos) next = subBlock.size();
    if (next > pos) {
      block = FindChild(file, data.offset, *block, subBlock.substr(pos, next - pos));
      if (!block) return std::nullopt;
    }
    pos = next + 1;
  }
  return VersionValue{block->value, block->valueEnd - block->value};
}

std::string ReadVersionText(const FileBytes& file, const VersionValue& value) {
  std::string out;
  const uint64_t units = value.size / 2;
  for (uint64_t i = 0; i < units; ++i) {
    const auto unit = file.U16(value.offset + 2 * i);
    if (!unit || *unit == 0) break;
    char32_t c = *unit;
    if (IsHighSurrogate(c) && i + 1 < units) {
      const char32_t low = file.U16Padded(value.offset + 2 * (i + 1));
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

}  // namespace ostrin
