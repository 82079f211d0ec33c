#include "pe/Resources.h"

#include <unordered_set>

#include "pe/Layout.h"
#include "support/basQuandel.h"

namespace ostrin::pe {

std::string_view ResourceTypeName(uint32_t id) {
  switch (id) {
    case 1:
      return "CURSOR";
    case 2:
      return "BITMAP";
    case 3:
      return "ICON";
    case 4:
      return "MENU";
    case 5:
      return "DIALOG";
    case 6:
      return "STRING";
    case 7:
      return "FONTDIR";
    case 8:
      return "FONT";
    case 9:
      return "ACCELERATOR";
    case 10:
      return "RCDATA";
    case 11:
      return "MESSAGETABLE";
    case 12:
      return "GROUP_CURSOR";
    case 14:
      return "GROUP_ICON";
    case 16:
      return "VERSION";
    case 17:
      return "DLGINCLUDE";
    case 19:
      return "PLUGPLAY";
    case 20:
      return "VXD";
    case 21:
      return "ANICURSOR";
    case 22:
      return "ANIICON";
    case 23:
      return "HTML";
    case 24:
      return "MANIFEST";
    default:
      return {};
  }
}

namespace {

namespace rs = resource;

// What a name's text takes where it is written: a control character goes
// out as the six characters of its escape (\u001F).
uint64_t WrittenSize(std::string_view text) {
  uint64_t size = text.size();
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20) size += 5;
  return size;
}

class TreeWalk {
 public:
  TreeWalk(Reader& reader, ResourceTable& out, uint64_t base) : reader_(reader), out_(out), base_(base) {}

  // Walks the directory at `dir` (an offset from the start of the tree) on
  // `level` (0 types, 1 names, 2 languages). False when the budget ran out.
  bool Walk(uint64_t dir, int level, ResourceId path[rs::kLevels]) {
    const Image& image = reader_.image();
    const uint64_t rva = base_ + dir;
    if (!reader_.Charge(rs::kDirectorySize)) return OutOfBudget();
    const auto named = image.U16(rva + rs::NumberOfNamedEntries);
    const auto ids = image.U16(rva + rs::NumberOfIdEntries);
    const uint64_t count = uint64_t{named.value_or(0)} + ids.value_or(0);
    // Counts come from the file: a table it cannot hold is damage.
    if (!named || !ids || count > image.bytes.size() / rs::kEntrySize) return Damaged(Fault::ResourceDirectory, rva);
    const uint64_t entries = rva + rs::kDirectorySize;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t e = entries + i * rs::kEntrySize;
      if (!reader_.Charge(rs::kEntrySize)) return OutOfBudget();
      const auto name = image.U32(e + rs::EntryName);
      const auto target = image.U32(e + rs::EntryOffsetToData);
      // The entries after one that is not in the image are not either, or
      // lie nowhere the table can say.
      if (!name || !target) return Damaged(Fault::ResourceEntry, e);
      ResourceId& id = path[level];
      if ((*name & rs::kNameIsString) != 0) {
        const auto read = ReadName(*name & ~rs::kNameIsString);
        if (!read) {
          if (!reader_.left()) return OutOfBudget();
          Damaged(Fault::ResourceName, base_ + (*name & ~rs::kNameIsString));
          continue;
        }
        id = {true, *read};
      } else {
        id = {false, *name};
      }
      const bool isDirectory = (*target & rs::kDataIsDirectory) != 0;
      const uint64_t next = *target & ~rs::kDataIsDirectory;
      if (isDirectory != (level + 1 < rs::kLevels)) {
        Damaged(Fault::ResourceDepth, e);
        continue;
      }
      if (isDirectory) {
        if (!visited_.insert(next).second) {
          Damaged(Fault::ResourceLoop, base_ + next);
          continue;
        }
        if (!Keep()) return OutOfBudget();
        if (!Walk(next, level + 1, path)) return false;
        continue;
      }
      if (!Leaf(next, path)) return false;
    }
    return true;
  }

  void Start() { visited_.insert(0); }

 private:
  // The data entry at `at` (from the start of the tree) as a leaf.
  bool Leaf(uint64_t at, const ResourceId path[rs::kLevels]) {
    const Image& image = reader_.image();
    const uint64_t rva = base_ + at;
    // A name is read once but written again with every leaf under it, so
    // each leaf pays for the names along its path as they are written.
    uint64_t written = 0;
    for (int level = 0; level < rs::kLevels; ++level)
      if (path[level].named) written += WrittenSize(out_.names[path[level].value]);
    if (!reader_.Charge(rs::kDataEntrySize + written)) return OutOfBudget();
    const auto data = image.U32(rva + rs::DataOffsetToData);
    const auto size = image.U32(rva + rs::DataSize);
    const auto codePage = image.U32(rva + rs::DataCodePage);
    if (!data || !size || !codePage) return Damaged(Fault::ResourceEntry, rva);
    ResourceLeaf leaf{path[0], path[1], path[2], *data, *size, *codePage, std::nullopt};
    if (const auto place = image.Locate(*data); place && place->inFile) leaf.offset = place->offset;
    out_.leaves.push_back(leaf);
    return Keep() || OutOfBudget();
  }

  // Charges what the table and the walk took from the heap since the last
  // call: the leaves, the names, and each directory met (a node of a hash
  // set, about four words).
  bool Keep() {
    const uint64_t heap = sizeof(ResourceLeaf) * out_.leaves.capacity() + out_.names.HeapBytes() +
                          kVisitedBytes * visited_.size() + unit_.capacity();
    return reader_.ChargeGrowth(heap, held_);
  }
  static constexpr uint64_t kVisitedBytes = 4 * sizeof(void*) + sizeof(uint64_t);

  // Reads the IMAGE_RESOURCE_DIR_STRING_U at `at` into the names, decoded
  // to UTF-8; its index, or nothing when it is not in the image or the
  // budget cannot pay for it.
  std::optional<uint32_t> ReadName(uint64_t at) {
    const Image& image = reader_.image();
    const uint64_t rva = base_ + at;
    const auto length = image.U16(rva);
    if (!length) return std::nullopt;
    // The units read; what their text takes is charged once it is kept.
    const uint64_t units = *length;
    if (!reader_.Charge(2 + 2 * units)) return std::nullopt;
    unit_.resize(2 * units);
    if (!image.Read(rva + 2, unit_.data(), unit_.size())) return std::nullopt;
    std::string& text = out_.names.Open();
    for (uint64_t i = 0; i < units; ++i) {
      char32_t c = LittleEndian<uint16_t>(unit_.data() + 2 * i);
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
        const char32_t low = LittleEndian<uint16_t>(unit_.data() + 2 * (i + 1));
        if (low >= 0xDC00 && low < 0xE000) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      // A surrogate without its partner has no character to show.
      if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      AppendUtf8(text, c);
    }
    if (!out_.names.Close()) return std::nullopt;
    if (!Keep()) {
      out_.names.pop_back();
      return std::nullopt;
    }
    return static_cast<uint32_t>(out_.names.size() - 1);
  }

  // Notes the damage, once for each kind. True: the walk goes on with
  // the next entry of the directory above.
  bool Damaged(Fault fault, uint64_t rva) {
    for (const Damage& d : out_.damage)
      if (d.fault == fault) return true;
    out_.damage.push_back({Table::Resources, fault, Where::Rva, rva});
    return true;
  }
  bool OutOfBudget() {
    out_.damage.push_back({Table::Resources, Fault::ResourceBudget});
    return false;
  }

  Reader& reader_;
  ResourceTable& out_;
  uint64_t base_;
  std::unordered_set<uint64_t> visited_;
  std::vector<unsigned char> unit_;
  uint64_t held_ = 0;
};

}  // namespace

ResourceTable ReadResources(Reader& reader) {
  ResourceTable out;
  const uint64_t base = DirectoryRva(reader.image(), data_directory::kResource);
  if (base == 0) return out;
  out.present = true;
  reader.NewWalk();
  TreeWalk walk(reader, out, base);
  walk.Start();
  ResourceId path[rs::kLevels];
  walk.Walk(0, 0, path);
  return out;
}

}  // namespace ostrin::pe
