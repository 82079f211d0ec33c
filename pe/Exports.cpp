#include "pe/Exports.h"

#include <algorithm>
#include <utility>

namespace ostrin::pe {

ExportNames ReadExportNames(const Image& image) {
  namespace ed = export_directory;
  ExportNames out;
  const ByteSource& bytes = image.bytes;
  const uint32_t dirRva = DirectoryRva(image, data_directory::kExport);
  if (dirRva == 0) {
    out.fault = ExportNames::Fault::NoDirectory;
    return out;
  }
  const auto fail = [&out](ExportNames::Fault fault, uint64_t at) {
    out.fault = fault;
    out.faultAt = at;
    return std::move(out);
  };
  const auto dir = RvaToOffset(image, dirRva);
  unsigned char raw[ed::kSize];
  if (!dir || !bytes.Read(*dir, raw, sizeof raw)) return fail(ExportNames::Fault::Directory, dir.value_or(dirRva));
  out.NumberOfNames = bytes.U32Padded(*dir + ed::NumberOfNames);
  if (out.NumberOfNames == 0) return out;
  const uint32_t addressOfNames = bytes.U32Padded(*dir + ed::AddressOfNames);
  const auto table = RvaToOffset(image, addressOfNames);
  if (!table) return fail(ExportNames::Fault::NameTable, addressOfNames);

  // Reserve no more names than the table could hold before the end of the
  // file, nor more than the budget could pay for.
  WalkBudget budget(bytes);
  constexpr uint64_t kNameCost = 4 + 1 + sizeof(uint32_t);  // entry, NUL, where the name ends
  const uint64_t fits = *table < bytes.size() ? (bytes.size() - *table) / 4 : 0;
  out.names.reserve(static_cast<size_t>(std::min<uint64_t>({out.NumberOfNames, fits, budget.left() / kNameCost})));
  uint64_t held = out.names.HeapBytes();
  budget.Charge(held);
  for (uint64_t i = 0; i < out.NumberOfNames; ++i) {
    const uint64_t entry = *table + 4 * i;
    const auto nameRva = bytes.U32(entry);
    if (!nameRva || !budget.Charge(4)) return fail(ExportNames::Fault::NameTable, entry);
    const auto name = RvaToOffset(image, *nameRva);
    std::string& open = out.names.Open();
    const size_t before = open.size();
    const bool terminated = name && bytes.ReadCString(*name, open, budget.left());
    // The bytes read and what the list took from the heap to keep them.
    const uint64_t now = out.names.HeapBytes();
    if (!terminated || !budget.Charge(open.size() - before + 1 + (now - held)) || !out.names.Close()) {
      out.names.Drop();
      return fail(ExportNames::Fault::Names, name.value_or(*nameRva));
    }
    held = now;
  }
  return out;
}

}  // namespace ostrin::pe

namespace ostrin::pe {

ExportTable ReadExportTable(const Image& image) {
  namespace ed = export_directory;
  using Part = ExportTable::Part;
  ExportTable out;
  const ByteSource& bytes = image.bytes;
  const uint32_t dirRva = DirectoryRva(image, data_directory::kExport);
  if (dirRva == 0) return out;
  out.present = true;
  const auto damaged = [&out](Part part, uint64_t at) { out.damage.push_back({part, at}); };
  const auto dir = RvaToOffset(image, dirRva);
  unsigned char raw[ed::kSize];
  if (!dir || !bytes.Read(*dir, raw, sizeof raw)) {
    damaged(Part::Directory, dir.value_or(dirRva));
    return out;
  }
  // The directory's size bounds the forwarder strings: an address inside
  // [dirRva, dirRva + Size) names one.
  const uint64_t dirSize = bytes.U32Padded(image.headers.dataDirectories +
                                           data_directory::kSize * data_directory::kExport + data_directory::Size);
  out.Base = bytes.U32Padded(*dir + ed::Base);
  out.NumberOfFunctions = bytes.U32Padded(*dir + ed::NumberOfFunctions);
  out.NumberOfNames = bytes.U32Padded(*dir + ed::NumberOfNames);
  WalkBudget budget(bytes);

  const uint32_t nameRva = bytes.U32Padded(*dir + ed::Name);
  if (nameRva != 0) {
    const auto at = RvaToOffset(image, nameRva);
    if (!at || !bytes.ReadCString(*at, out.dllName, budget.left()) || !budget.Charge(out.dllName.size() + 1)) {
      out.dllName.clear();
      damaged(Part::DllName, at.value_or(nameRva));
    }
  }

  // The export address table: reserve no more than the file can hold.
  if (out.NumberOfFunctions > 0) {
    const uint32_t eatRva = bytes.U32Padded(*dir + ed::AddressOfFunctions);
    const auto eat = RvaToOffset(image, eatRva);
    if (!eat) {
      damaged(Part::AddressTable, eatRva);
    } else {
      const uint64_t fits = *eat < bytes.size() ? (bytes.size() - *eat) / kExportAddressSize : 0;
      out.entries.reserve(static_cast<size_t>(std::min<uint64_t>(
          {out.NumberOfFunctions, fits, budget.left() / (kExportAddressSize + sizeof(ExportTable::Entry))})));
      budget.Charge(out.entries.capacity() * sizeof(ExportTable::Entry));
      for (uint64_t i = 0; i < out.NumberOfFunctions; ++i) {
        const uint64_t slot = *eat + kExportAddressSize * i;
        const auto rva = bytes.U32(slot);
        if (!rva || !budget.Charge(kExportAddressSize)) {
          damaged(Part::AddressTable, slot);
          break;
        }
        if (*rva == 0) continue;
        ExportTable::Entry e{static_cast<uint32_t>(i), *rva};
        if (*rva >= dirRva && *rva - dirRva < dirSize) {
          const auto at = RvaToOffset(image, *rva);
          std::string& open = out.forwarders.Open();
          const size_t before = open.size();
          if (at && bytes.ReadCString(*at, open, budget.left()) && budget.Charge(open.size() - before + 5) &&
              out.forwarders.Close()) {
            e.forwarder = static_cast<uint32_t>(out.forwarders.size() - 1);
          } else {
            out.forwarders.Drop();
            damaged(Part::Forwarder, at.value_or(*rva));
          }
        }
        if (out.entries.size() == out.entries.capacity() && !budget.Charge(out.entries.capacity() * sizeof e)) {
          damaged(Part::AddressTable, slot);
          break;
        }
        out.entries.push_back(e);
      }
    }
  }

  // The names, read as the list of names reads them, then their ordinals.
  ExportNames names = ReadExportNames(image);
  switch (names.fault) {
    case ExportNames::Fault::None:
    case ExportNames::Fault::NoDirectory:
    case ExportNames::Fault::Directory:  // reported above
      break;
    case ExportNames::Fault::NameTable:
      damaged(Part::NameTable, names.faultAt);
      break;
    case ExportNames::Fault::Names:
      damaged(Part::Names, names.faultAt);
      break;
  }
  out.names = std::move(names.names);
  if (!out.names.empty()) {
    const uint32_t ordRva = bytes.U32Padded(*dir + ed::AddressOfNameOrdinals);
    const auto ord = RvaToOffset(image, ordRva);
    if (!ord) {
      damaged(Part::OrdinalTable, ordRva);
    } else {
      const uint64_t fits = *ord < bytes.size() ? (bytes.size() - *ord) / kExportOrdinalSize : 0;
      out.nameIndexes.reserve(static_cast<size_t>(std::min<uint64_t>(out.names.size(), fits)));
      for (uint64_t i = 0; i < out.names.size(); ++i) {
        const auto index = bytes.U16(*ord + kExportOrdinalSize * i);
        if (!index) {
          damaged(Part::OrdinalTable, *ord + kExportOrdinalSize * i);
          break;
        }
        out.nameIndexes.push_back(*index);
      }
    }
  }
  return out;
}

}  // namespace ostrin::pe
