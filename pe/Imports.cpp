#include "pe/Imports.h"

#include <optional>
#include <utility>

namespace ostrin::pe {

namespace {

// What the two descriptor readers share: the DLLs and the walk of a lookup
// table. Descriptors passed over, DLL names read for every descriptor that
// names them, entries of lookup tables that descriptors share, and what the
// value takes from the heap: all of it is charged, so the walk stays linear
// in the file.
class ImportWalk {
 public:
  // A walk of its own over the table of data directory 1, or 13 when
  // `delayed`.
  ImportWalk(Reader& r, bool delayed) : r_(r), image_(r.image()) {
    r.NewWalk();
    dir_ = DirectoryRva(image_, delayed ? data_directory::kDelayImport : data_directory::kImport);
    t_.present = dir_ != 0;
    t_.delayed = delayed;
    const bool wide = image_.headers.pe32plus;
    entrySize_ = wide ? 8 : 4;
    ordinalFlag_ = wide ? kOrdinalFlag64 : kOrdinalFlag32;
    // Descriptors may share a lookup table, but a walk that reads more
    // entries than the whole file could hold is going round in circles.
    entriesLeft_ = r.bytes().stored() / entrySize_ + 1;
  }

  // The RVA of the first descriptor; 0 when there is no table.
  uint32_t dir() const { return dir_; }
  ImportTable& table() { return t_; }
  bool Charge(uint64_t bytes) { return r_.Charge(bytes); }

  // Ends the walk as damaged at `at`; false, for the descriptor loop to return.
  bool Fail(uint64_t at) {
    t_.damage.push_back({t_.delayed ? Table::DelayImports : Table::Imports, Fault::ImportTable, Where::Rva, at});
    return false;
  }

  // Starts the DLL of a descriptor that names `nameRva`. Descriptors that
  // follow one another often name the same DLL name: it is read and kept once.
  bool Dll(uint32_t nameRva) {
    if (!t_.dllNames.empty() && nameRva == lastNameRva_) return true;
    if (!r_.ReadName(nameRva, t_.dllNames)) return Fail(nameRva);
    t_.dlls.push_back({static_cast<uint32_t>(t_.entries.size()), 0});
    if (!Keep()) {
      t_.dllNames.pop_back();
      t_.dlls.pop_back();
      return Fail(nameRva);
    }
    lastNameRva_ = nameRva;
    return true;
  }

  // Walks the lookup table at `tableRva` into the current DLL. `toRva` turns
  // a hint/name entry's address into an RVA.
  template <typename ToRva>
  bool LookupTable(uint64_t tableRva, ToRva toRva) {
    ImportTable::Dll& dll = t_.dlls.back();
    for (uint64_t at = tableRva;; at += entrySize_) {
      // PE32+ lookup entries are 64 bits with the ordinal flag in bit 63; the
      // hint/name RVA is the low 31 bits in both layouts.
      const std::optional<uint64_t> entry = entrySize_ == 8 ? image_.U64(at) : std::optional<uint64_t>(image_.U32(at));
      if (!entry || entriesLeft_-- == 0 || !r_.Charge(entrySize_)) return Fail(at);
      if (*entry == 0) return true;
      if ((*entry & ordinalFlag_) != 0) {
        t_.entries.push_back({ImportTable::kByOrdinal, static_cast<uint16_t>(*entry & 0xFFFF)});
        ++dll.count;
        if (!Keep()) return Fail(at);
        continue;
      }
      const uint32_t hintName = toRva(*entry) & kHintNameRvaMask;
      const auto hint = image_.U16(hintName);
      if (!hint || !r_.ReadName(hintName + kHintSize, t_.functions, kHintSize)) return Fail(hintName);
      t_.entries.push_back({static_cast<uint32_t>(t_.functions.size() - 1), *hint});
      ++dll.count;
      if (!Keep()) {
        // A row the budget cannot keep is not kept.
        t_.functions.pop_back();
        t_.entries.pop_back();
        --dll.count;
        return Fail(hintName);
      }
    }
  }

 private:
  // Charges what the table took from the heap since the last call.
  bool Keep() {
    const uint64_t heap = t_.functions.HeapBytes() + t_.dllNames.HeapBytes() +
                          sizeof(ImportTable::Entry) * t_.entries.capacity() +
                          sizeof(ImportTable::Dll) * t_.dlls.capacity();
    return r_.ChargeGrowth(heap, held_);
  }

  Reader& r_;
  const Image& image_;
  ImportTable t_;
  uint64_t entrySize_;
  uint64_t ordinalFlag_;
  uint64_t entriesLeft_;
  uint32_t dir_ = 0;
  uint64_t held_ = 0;
  uint32_t lastNameRva_ = 0;
};

}  // namespace

ImportTable ReadImports(Reader& r) {
  namespace id = import_descriptor;
  const Image& image = r.image();
  ImportWalk walk(r, false);
  const uint32_t dir = walk.dir();
  for (uint64_t desc = dir; dir != 0; desc += id::kSize) {
    const auto oft = image.U32(desc + id::OriginalFirstThunk);
    const auto name = image.U32(desc + id::Name);
    const auto ft = image.U32(desc + id::FirstThunk);
    // No terminating descriptor before the end, or no budget to go on.
    if (!oft || !name || !ft || !walk.Charge(id::kSize)) {
      walk.Fail(desc);
      break;
    }
    // The loader stops at the first descriptor without a DLL name or an
    // import address table; the rest of it need not be zero.
    if (*name == 0 || *ft == 0) break;
    if (!walk.Dll(*name)) break;
    // Images bound or packed without the lookup table keep only the
    // FirstThunk table, which on disk holds the same entries. The loader
    // also takes FirstThunk when OriginalFirstThunk points outside the image.
    const uint32_t table = *oft != 0 && image.Locate(*oft) ? *oft : *ft;
    if (!walk.LookupTable(table, [](uint64_t entry) { return static_cast<uint32_t>(entry); })) break;
  }
  return std::move(walk.table());
}

ImportTable ReadDelayImports(Reader& r) {
  namespace dd = delay_descriptor;
  const Image& image = r.image();
  ImportWalk walk(r, true);
  const uint32_t dir = walk.dir();
  // Old delay-load descriptors hold virtual addresses: 0 stays 0, every
  // other address loses ImageBase (a 32-bit RVA, wrapping as the loader's
  // arithmetic would). Some linkers cleared the attribute yet wrote RVAs,
  // and the delay-load helpers shipped with them read those as RVAs: an
  // address below ImageBase that maps as an RVA is taken as one.
  uint32_t addressBase = 0;
  const auto toRva = [&addressBase, &image](uint64_t address) {
    if (address == 0) return uint32_t{0};
    if (address < addressBase && image.Locate(address)) return static_cast<uint32_t>(address);
    return static_cast<uint32_t>(address - addressBase);
  };
  for (uint64_t desc = dir; dir != 0; desc += dd::kSize) {
    const auto attributes = image.U32(desc + dd::Attributes);
    const auto name = image.U32(desc + dd::DllNameRVA);
    const auto nameTable = image.U32(desc + dd::ImportNameTableRVA);
    if (!attributes || !image.U32(desc + dd::TimeDateStamp) || !walk.Charge(dd::kSize)) {
      walk.Fail(desc);
      break;
    }
    if (name && *name == 0) break;
    if (!name || !nameTable) {
      walk.Fail(desc);
      break;
    }
    addressBase = (*attributes & dd::kRvaBased) != 0 ? 0 : static_cast<uint32_t>(image.headers.ImageBase);
    if (!walk.Dll(toRva(*name))) break;
    // The address table is written by the loader, not read from the file:
    // the import name table is the only lookup table.
    const uint32_t table = toRva(*nameTable);
    if (table == 0) continue;
    if (!walk.LookupTable(table, toRva)) break;
  }
  return std::move(walk.table());
}

}  // namespace ostrin::pe
