#include "inspect/GetImports.h"

#include <vector>

#include "inspect/PeImage.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {
// IMAGE_IMPORT_DESCRIPTOR, 20 bytes.
constexpr uint64_t kDescriptorSize = 20;
constexpr uint64_t kOriginalFirstThunk = 0;
constexpr uint64_t kName = 12;
constexpr uint64_t kFirstThunk = 16;
constexpr const char* kDamaged = "Import table is damaged.";
}  // namespace

void GetImports(QuandelWindow& frm, const std::string& sFile) {
  LoadedImage image;
  int lastError = 0;
  if (!MapAndLoad(sFile, image, lastError)) {
    frm.SetVersionText("MapAndLoad failed for imports." + GetAPIErrorText(lastError));
    return;
  }
  const FileBytes& file = image.file;

  const uint32_t dirRva = DirectoryRva(image, pe::kDirImport);
  if (dirRva == 0) {
    frm.SetVersionText("No import directory.");
  } else {
    frm.ClearImports();
    std::vector<ImportRow> rows;
    bool damaged = false;
    // PE32+ lookup entries are 64 bits with the ordinal flag in bit 63; the
    // hint/name RVA is the low 31 bits in both layouts.
    const bool wide = image.headers.pe32plus;
    const uint64_t entrySize = wide ? 8 : 4;
    const uint64_t ordinalFlag = wide ? uint64_t{1} << 63 : uint64_t{1} << 31;
    // Descriptors passed over, DLL names read again for every descriptor
    // that names them, entries of lookup tables that descriptors share:
    // all of it is charged, so the walk stays linear in the file.
    WalkBudget budget(file);
    // Descriptors may share a lookup table, but a walk that reads more
    // entries than the whole file could hold is going round in circles.
    uint64_t entriesLeft = file.stored() / entrySize + 1;

    const auto first = ImageRvaToVa(image, dirRva);
    damaged = !first;
    for (uint64_t desc = first.value_or(0); !damaged; desc += kDescriptorSize) {
      const auto oft = file.U32(desc + kOriginalFirstThunk);
      const auto nameRva = file.U32(desc + kName);
      const auto ft = file.U32(desc + kFirstThunk);
      if (!oft || !nameRva || !ft || !budget.Charge(kDescriptorSize)) {  // no terminating descriptor before the end
        damaged = true;
        break;
      }
      if (*oft == 0 && *nameRva == 0) break;

      bool terminated = false;
      const auto nameAt = ImageRvaToVa(image, *nameRva);
      const std::string dll = StringFromLPSTR(file, nameAt, &terminated, budget.left());
      if (!nameAt || !terminated || !budget.Charge(dll.size() + 1)) {
        damaged = true;
        break;
      }
      // Images bound or packed without the lookup table keep only the
      // FirstThunk table, which on disk holds the same entries.
      const uint32_t tableRva = *oft != 0 ? *oft : *ft;
      if (tableRva == 0) continue;
      const auto table = ImageRvaToVa(image, tableRva);
      if (!table) {
        damaged = true;
        break;
      }
      for (uint64_t at = *table;; at += entrySize) {
        const std::optional<uint64_t> entry = wide ? file.U64(at) : std::optional<uint64_t>(file.U32(at));
        if (!entry || entriesLeft-- == 0 || !budget.Charge(entrySize)) {
          damaged = true;
          break;
        }
        if (*entry == 0) break;
        if ((*entry & ordinalFlag) != 0) continue;  // by ordinal: no row, not counted
        const auto hintName = ImageRvaToVa(image, *entry & 0x7FFFFFFF);
        std::string function =
            StringFromLPSTR(file, hintName ? std::optional<uint64_t>(*hintName + 2) : std::nullopt,
                            &terminated, budget.left());
        // The hint and name read, the row's two strings, and the vector's
        // new storage each time it grows (the old one is freed after).
        const uint64_t grow = rows.size() == rows.capacity() ? 2 * rows.capacity() + 1 : 0;
        const uint64_t cost = 2 + function.size() + 1 + HeapBytes(function.size()) + HeapBytes(dll.size()) +
                              grow * sizeof(ImportRow);
        if (!hintName || !terminated || !budget.Charge(cost)) {
          damaged = true;
          break;
        }
        rows.push_back(ImportRow{std::move(function), dll});
      }
    }
    const size_t count = rows.size();
    if (!rows.empty()) frm.AddImports(std::move(rows));
    frm.SetImportsCaption("Imports: " + std::to_string(count));
    if (damaged) frm.SetVersionText(kDamaged);
  }
  if (!UnMapAndLoad(image, lastError))
    frm.SetVersionText("UnMapAndLoad failed for imports." + GetAPIErrorText(lastError));
}

}  // namespace ostrin
