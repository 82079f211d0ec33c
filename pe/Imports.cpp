#include "pe/Imports.h"

#include <utility>

namespace ostrin::pe {

namespace {
uint64_t HeapBytes(const ImportTable& t) {
  return t.byName.functions.HeapBytes() + t.byName.dlls.HeapBytes() + sizeof(uint32_t) * t.byName.dllOf.capacity() +
         sizeof(uint16_t) * t.hints.capacity() + sizeof(ImportTable::ByOrdinal) * t.byOrdinal.capacity();
}

// The import table and the delay-load import table differ only in their
// descriptors: where the DLL name and the lookup table are, what ends the
// table, and whether addresses are RVAs.
ImportTable WalkImports(const Image& image, bool delayed) {
  namespace id = import_descriptor;
  namespace dd = delay_descriptor;
  ImportTable t;
  const ByteSource& bytes = image.bytes;
  const uint32_t dirRva = DirectoryRva(image, delayed ? data_directory::kDelayImport : data_directory::kImport);
  if (dirRva == 0) {
    t.fault = ImportTable::Fault::NoDirectory;
    return t;
  }
  const auto fail = [&t](uint64_t at) {
    t.fault = ImportTable::Fault::Damaged;
    t.faultAt = at;
    return std::move(t);
  };
  // PE32+ lookup entries are 64 bits with the ordinal flag in bit 63; the
  // hint/name RVA is the low 31 bits in both layouts.
  const bool wide = image.headers.pe32plus;
  const uint64_t entrySize = wide ? 8 : 4;
  const uint64_t ordinalFlag = wide ? kOrdinalFlag64 : kOrdinalFlag32;
  // Descriptors passed over, DLL names read for every descriptor that names
  // them, entries of lookup tables that descriptors share, and what the
  // rows take from the heap: all of it is charged, so the walk stays linear
  // in the file.
  WalkBudget budget(bytes);
  uint64_t held = 0;
  const auto chargeHeap = [&] {
    const uint64_t now = HeapBytes(t);
    const bool paid = now <= held || budget.Charge(now - held);
    held = now;
    return paid;
  };
  // Descriptors may share a lookup table, but a walk that reads more
  // entries than the whole file could hold is going round in circles.
  uint64_t entriesLeft = bytes.stored() / entrySize + 1;

  uint32_t lastNameRva = 0;
  const uint64_t descriptorSize = delayed ? dd::kSize : id::kSize;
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
  for (uint64_t desc = dirRva;; desc += descriptorSize) {
    std::optional<uint32_t> oft, nameRva, ft;
    if (delayed) {
      const auto attributes = image.U32(desc + dd::Attributes);
      nameRva = image.U32(desc + dd::DllNameRVA);
      oft = image.U32(desc + dd::ImportNameTableRVA);
      ft = image.U32(desc + dd::ImportAddressTableRVA);
      if (!attributes || !image.U32(desc + dd::TimeDateStamp) || !budget.Charge(descriptorSize)) return fail(desc);
      if (nameRva && *nameRva == 0) break;
      addressBase = (*attributes & dd::kRvaBased) != 0 ? 0 : static_cast<uint32_t>(image.headers.ImageBase);
      if (nameRva) nameRva = toRva(*nameRva);
      if (oft) oft = toRva(*oft);
      // The address table is written by the loader, not read from the file.
      ft = 0;
    } else {
      oft = image.U32(desc + id::OriginalFirstThunk);
      nameRva = image.U32(desc + id::Name);
      ft = image.U32(desc + id::FirstThunk);
      // No terminating descriptor before the end, or no budget to go on.
      if (!oft || !nameRva || !ft || !budget.Charge(id::kSize)) return fail(desc);
      // The loader stops at the first descriptor without a DLL name or an
      // import address table; the rest of it need not be zero.
      if (*nameRva == 0 || *ft == 0) break;
    }
    if (!oft || !nameRva || !ft) return fail(desc);

    // Descriptors that follow one another often name the same DLL name:
    // it is read and kept once.
    if (t.byName.dlls.empty() || *nameRva != lastNameRva) {
      std::string& dllName = t.byName.dlls.Open();
      const size_t before = dllName.size();
      const bool named = image.ReadCString(*nameRva, dllName, budget.left());
      if (!named || !budget.Charge(dllName.size() - before + 1) || !t.byName.dlls.Close()) {
        t.byName.dlls.Drop();
        return fail(*nameRva);
      }
      if (!chargeHeap()) {
        t.byName.dlls.pop_back();
        return fail(*nameRva);
      }
      lastNameRva = *nameRva;
    }
    const auto dll = static_cast<uint32_t>(t.byName.dlls.size() - 1);

    // Images bound or packed without the lookup table keep only the
    // FirstThunk table, which on disk holds the same entries. The loader
    // also takes FirstThunk when OriginalFirstThunk points outside the image.
    const uint32_t tableRva = *oft != 0 && (image.Locate(*oft) || *ft == 0) ? *oft : *ft;
    if (tableRva == 0) continue;
    for (uint64_t at = tableRva;; at += entrySize) {
      const std::optional<uint64_t> entry = wide ? image.U64(at) : std::optional<uint64_t>(image.U32(at));
      if (!entry || entriesLeft-- == 0 || !budget.Charge(entrySize)) return fail(at);
      if (*entry == 0) break;
      if ((*entry & ordinalFlag) != 0) {
        t.byOrdinal.push_back({dll, static_cast<uint16_t>(*entry & 0xFFFF), static_cast<uint32_t>(t.byName.size())});
        if (!chargeHeap()) return fail(at);
        continue;
      }
      const uint32_t hintNameRva =
          delayed ? toRva(*entry) & kHintNameRvaMask : static_cast<uint32_t>(*entry & kHintNameRvaMask);
      std::string& function = t.byName.functions.Open();
      const size_t start = function.size();
      const auto hint = image.U16(hintNameRva);
      const bool terminated = hint && image.ReadCString(hintNameRva + kHintSize, function, budget.left());
      if (!terminated || !budget.Charge(kHintSize + function.size() - start + 1) || !t.byName.functions.Close()) {
        t.byName.functions.Drop();
        return fail(hintNameRva);
      }
      t.byName.dllOf.push_back(dll);
      t.hints.push_back(*hint);
      if (!chargeHeap()) {
        // A row the budget cannot keep is not kept.
        t.byName.functions.pop_back();
        t.byName.dllOf.pop_back();
        t.hints.pop_back();
        return fail(hintNameRva);
      }
    }
  }
  return t;
}

}  // namespace

ImportTable ReadImportTable(const Image& image) { return WalkImports(image, false); }
ImportTable ReadDelayImportTable(const Image& image) { return WalkImports(image, true); }

}  // namespace ostrin::pe
