#include "pe/Imports.h"

#include <utility>

namespace ostrin::pe {

namespace {
uint64_t HeapBytes(const ImportTable& t) {
  return t.byName.functions.HeapBytes() + t.byName.dlls.HeapBytes() + sizeof(uint32_t) * t.byName.dllOf.capacity() +
         sizeof(uint16_t) * t.hints.capacity() + sizeof(ImportTable::ByOrdinal) * t.byOrdinal.capacity();
}
}  // namespace

ImportTable ReadImportTable(const Image& image) {
  namespace id = import_descriptor;
  ImportTable t;
  const ByteSource& bytes = image.bytes;
  const uint32_t dirRva = DirectoryRva(image, data_directory::kImport);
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

  const auto first = RvaToOffset(image, dirRva);
  if (!first) return fail(dirRva);
  uint32_t lastNameRva = 0;
  for (uint64_t desc = *first;; desc += id::kSize) {
    const auto oft = bytes.U32(desc + id::OriginalFirstThunk);
    const auto nameRva = bytes.U32(desc + id::Name);
    const auto ft = bytes.U32(desc + id::FirstThunk);
    // No terminating descriptor before the end, or no budget to go on.
    if (!oft || !nameRva || !ft || !budget.Charge(id::kSize)) return fail(desc);
    if (*oft == 0 && *nameRva == 0) break;

    // Descriptors that follow one another often name the same DLL name:
    // it is read and kept once.
    if (t.byName.dlls.empty() || *nameRva != lastNameRva) {
      const auto nameAt = RvaToOffset(image, *nameRva);
      std::string& dllName = t.byName.dlls.Open();
      const size_t before = dllName.size();
      const bool named = nameAt && bytes.ReadCString(*nameAt, dllName, budget.left());
      if (!named || !budget.Charge(dllName.size() - before + 1) || !t.byName.dlls.Close()) {
        t.byName.dlls.Drop();
        return fail(nameAt.value_or(*nameRva));
      }
      if (!chargeHeap()) {
        t.byName.dlls.pop_back();
        return fail(*nameAt);
      }
      lastNameRva = *nameRva;
    }
    const auto dll = static_cast<uint32_t>(t.byName.dlls.size() - 1);

    // Images bound or packed without the lookup table keep only the
    // FirstThunk table, which on disk holds the same entries.
    const uint32_t tableRva = *oft != 0 ? *oft : *ft;
    if (tableRva == 0) continue;
    const auto table = RvaToOffset(image, tableRva);
    if (!table) return fail(tableRva);
    for (uint64_t at = *table;; at += entrySize) {
      const std::optional<uint64_t> entry = wide ? bytes.U64(at) : std::optional<uint64_t>(bytes.U32(at));
      if (!entry || entriesLeft-- == 0 || !budget.Charge(entrySize)) return fail(at);
      if (*entry == 0) break;
      if ((*entry & ordinalFlag) != 0) {
        t.byOrdinal.push_back({dll, static_cast<uint16_t>(*entry & 0xFFFF), static_cast<uint32_t>(t.byName.size())});
        if (!chargeHeap()) return fail(at);
        continue;
      }
      const auto hintName = RvaToOffset(image, *entry & kHintNameRvaMask);
      std::string& function = t.byName.functions.Open();
      const size_t start = function.size();
      const bool terminated = hintName && bytes.ReadCString(*hintName + kHintSize, function, budget.left());
      if (!terminated || !budget.Charge(kHintSize + function.size() - start + 1) || !t.byName.functions.Close()) {
        t.byName.functions.Drop();
        return fail(hintName.value_or(*entry & kHintNameRvaMask));
      }
      t.byName.dllOf.push_back(dll);
      t.hints.push_back(bytes.U16Padded(*hintName));
      if (!chargeHeap()) {
        // A row the budget cannot keep is not kept.
        t.byName.functions.pop_back();
        t.byName.dllOf.pop_back();
        t.hints.pop_back();
        return fail(*hintName);
      }
    }
  }
  return t;
}

}  // namespace ostrin::pe
