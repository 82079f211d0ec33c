// Test-only builder for small PE32 / PE32+ images. Every image it produces is
// well formed unless a test asks otherwise; tests then damage specific fields
// through the file offsets recorded in Image::at.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace petest {

struct Image {
  std::vector<uint8_t> bytes;
  std::map<std::string, uint64_t> at;  // file offsets of named items

  // All writers grow the file when the target lies past its end, so a test
  // can poke anywhere without sizing the buffer first.
  void put16(uint64_t off, uint16_t v);
  void put32(uint64_t off, uint32_t v);
  void put64(uint64_t off, uint64_t v);
  void putBytes(uint64_t off, std::string_view s);
  void truncate(uint64_t size);  // resize to exactly `size` bytes
  // Writes the bytes, then extends the file to `fileSize` when that is
  // larger: the rest is a hole, read as zeros and stored nowhere.
  void writeTo(const std::string& path) const;
  uint64_t fileSize = 0;

  uint16_t get16(uint64_t off) const;  // little-endian reads; throw past the end
  uint32_t get32(uint64_t off) const;
  uint64_t get64(uint64_t off) const;
  uint64_t where(const std::string& key) const;  // at[key], throws naming the key
  // The RVA of file offset `off` through the section whose raw data holds it.
  uint32_t rvaOf(uint64_t off) const;
};

struct ImportFunction {
  std::string name;
  uint16_t hint = 0;
  bool byOrdinal = false;
  uint16_t ordinal = 0;
};
struct ImportDll {
  std::string dll;
  std::vector<ImportFunction> functions;
  bool noOriginalFirstThunk = false;  // leave OFT 0, only FirstThunk
};

struct VersionString {
  std::string key;  // ASCII
  std::u16string value;
};
struct VersionTable {
  std::string key;  // e.g. "040904b0"
  std::vector<VersionString> strings;
};
struct VersionInfo {
  uint32_t fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
  std::vector<VersionTable> stringTables;                                 // empty = no StringFileInfo block
  std::optional<std::vector<std::pair<uint16_t, uint16_t>>> translation;  // (lang, codepage); nullopt = no VarFileInfo
  // Bytes between the resource directory and VS_VERSIONINFO. The blocks are
  // aligned from the start of VS_VERSIONINFO, so 2 puts every block on an
  // offset that is 2 modulo 4 in the file.
  uint32_t offset = 0;
  // The language entry that leads to this VS_VERSIONINFO, and others listed
  // before it, each leading to a data entry outside the image: a reader
  // that picks one of those finds the resource damaged.
  uint16_t language = 0x409;
  std::vector<uint16_t> otherLanguages = {};
};

// One leaf of a resource tree: its type, name and language entry and its
// data entry. A key is an ID, or a name (UTF-16) when `id` is empty.
struct ResourceKey {
  std::optional<uint32_t> id;
  std::u16string name;
};
struct ResourceItem {
  ResourceKey type;
  ResourceKey name;
  uint16_t language = 0x409;
  std::string data;
  uint32_t codePage = 0;
};

namespace detail {
// A section's content is produced only once its RVA is known, because
// export/import/resource data is full of RVAs pointing into itself.
struct Blob {
  std::vector<uint8_t> data;
  std::map<std::string, uint64_t> at;                      // offsets within data
  std::map<unsigned, std::pair<uint32_t, uint32_t>> dirs;  // index -> (rva, size)
};
struct PendingSection {
  std::string name;
  uint32_t characteristics;
  std::function<Blob(uint32_t rva)> make;
};
}  // namespace detail

class PeBuilder {
 public:
  explicit PeBuilder(bool pe32plus = false);

  PeBuilder& lfanew(uint32_t v);                // default 0x80
  PeBuilder& machine(uint16_t v);               // default 0x14C / 0x8664
  PeBuilder& characteristics(uint16_t v);       // default 0x2102 / 0x2022
  PeBuilder& imageBase(uint64_t v);             // default 0x10000000 / 0x180000000
  PeBuilder& numberOfRvaAndSizes(uint32_t v);   // default 16; only the field changes
  PeBuilder& sizeOfOptionalHeader(uint16_t v);  // default 224 / 240; header is cut or zero-padded to it
  PeBuilder& directory(unsigned index, uint32_t rva, uint32_t size);  // wins over generated entries

  // Name is copied verbatim into the 8-byte field (longer names are cut to 8).
  PeBuilder& section(std::string name8, std::vector<uint8_t> data, uint32_t characteristics = 0x40000040);
  // A section made once its RVA is known, for bytes full of RVAs: `make`
  // gets the RVA and gives the bytes, the offsets of named items in them
  // (into Image::at) and the data directories they hold.
  PeBuilder& sectionMadeAt(std::string name8, std::function<detail::Blob(uint32_t rva)> make, uint32_t characteristics);
  // Export ordinals start at 1 (Base = 1): name i has ordinal i+1, the
  // ordinal-only entries follow the named ones.
  PeBuilder& exports(std::vector<std::string> names, std::string dllName = "test.dll", uint32_t extraOrdinalOnly = 0);
  PeBuilder& imports(std::vector<ImportDll> dlls);
  // FileType is VFT_DLL (2) if the DLL flag is set in characteristics() at
  // the time of this call, else VFT_APP (1). Block starts are recorded as
  // rsrc.versioninfo, rsrc.stringfileinfo, rsrc.stringtable.<t>,
  // rsrc.stringblock.<t>.<key>, rsrc.varfileinfo and rsrc.var; values as
  // rsrc.fixed, rsrc.string.<t>.<key> and rsrc.translation.
  PeBuilder& version(VersionInfo v);
  // A ".rsrc" section with a three-level resource tree of `items`, grouped
  // by type and then name in the order they first appear, named entries
  // first in each directory. Recorded: rsrc.root, rsrc.dir.<t> and
  // rsrc.dir.<t>.<n> (the name and language directories of type t and its
  // name n, counted in tree order), rsrc.entry.<t>, rsrc.entry.<t>.<n> and
  // rsrc.entry.<t>.<n>.<l> (directory entries), rsrc.name.<i> (the
  // IMAGE_RESOURCE_DIR_STRING_U of the i-th name written), and for item i
  // rsrc.dataentry.<i> and rsrc.data.<i>.
  PeBuilder& resources(std::vector<ResourceItem> items);
  // A last section ".data" of `rawSize` bytes of raw data that the image's
  // bytes leave out: writeTo makes them a hole, so an image of 1 GiB takes a
  // few kilobytes of disk.
  PeBuilder& trailingHole(uint64_t rawSize);

  Image build() const;

 private:
  bool pe32plus_;
  uint32_t lfanew_ = 0x80;
  uint16_t machine_;
  uint16_t characteristics_;
  uint64_t imageBase_;
  uint32_t numberOfRvaAndSizes_ = 16;
  std::optional<uint16_t> sizeOfOptionalHeader_;
  std::map<unsigned, std::pair<uint32_t, uint32_t>> directories_;
  std::vector<detail::PendingSection> sections_;
  uint64_t holeSize_ = 0;
};

}  // namespace petest
