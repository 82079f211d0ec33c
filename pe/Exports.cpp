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
  unsigned char raw[ed::kSize];
  if (!image.Read(dirRva, raw, sizeof raw)) return fail(ExportNames::Fault::Directory, dirRva);
  out.NumberOfNames = image.U32Padded(dirRva + ed::NumberOfNames);
  if (out.NumberOfNames == 0) return out;
  const uint32_t table = image.U32Padded(dirRva + ed::AddressOfNames);
  if (!image.Locate(table)) return fail(ExportNames::Fault::NameTable, table);

  // Reserve no more names than the table could hold before the end of the
  // file, nor more than the budget could pay for.
  WalkBudget budget(bytes);
  constexpr uint64_t kNameCost = 4 + 1 + sizeof(uint32_t);  // entry, NUL, where the name ends
  const uint64_t fits = bytes.size() / 4;
  out.names.reserve(static_cast<size_t>(std::min<uint64_t>({out.NumberOfNames, fits, budget.left() / kNameCost})));
  uint64_t held = out.names.HeapBytes();
  budget.Charge(held);
  for (uint64_t i = 0; i < out.NumberOfNames; ++i) {
    const uint64_t entry = uint64_t{table} + 4 * i;
    const auto nameRva = image.U32(entry);
    if (!nameRva || !budget.Charge(4)) return fail(ExportNames::Fault::NameTable, entry);
    // A name at RVA 0 would be the DOS header: the table is read past its
    // end, into the zeros after its section's data.
    if (*nameRva == 0) return fail(ExportNames::Fault::Names, entry);
    std::string& open = out.names.Open();
    const size_t before = open.size();
    const bool terminated = image.ReadCString(*nameRva, open, budget.left());
    // The bytes read and what the list took from the heap to keep them.
    const uint64_t now = out.names.HeapBytes();
    if (!terminated || !budget.Charge(open.size() - before + 1 + (now - held)) || !out.names.Close()) {
      out.names.Drop();
      return fail(ExportNames::Fault::Names, *nameRva);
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
  unsigned char raw[ed::kSize];
  if (!image.Read(dirRva, raw, sizeof raw)) {
    damaged(Part::Directory, dirRva);
    return out;
  }
  // The directory's size bounds the forwarder strings: an address inside
  // [dirRva, dirRva + Size) names one.
  const uint64_t dirSize = bytes.U32Padded(image.headers.dataDirectories +
                                           data_directory::kSize * data_directory::kExport + data_directory::Size);
  out.Base = image.U32Padded(dirRva + ed::Base);
  out.NumberOfFunctions = image.U32Padded(dirRva + ed::NumberOfFunctions);
  out.NumberOfNames = image.U32Padded(dirRva + ed::NumberOfNames);
  WalkBudget budget(bytes);

  const uint32_t nameRva = image.U32Padded(dirRva + ed::Name);
  if (nameRva != 0) {
    if (!image.ReadCString(nameRva, out.dllName, budget.left()) || !budget.Charge(out.dllName.size() + 1)) {
      out.dllName.clear();
      damaged(Part::DllName, nameRva);
    }
  }

  // The export address table: reserve no more than the file can hold.
  if (out.NumberOfFunctions > 0) {
    const uint32_t eat = image.U32Padded(dirRva + ed::AddressOfFunctions);
    if (!image.Locate(eat)) {
      damaged(Part::AddressTable, eat);
    } else {
      const uint64_t fits = bytes.size() / kExportAddressSize;
      out.entries.reserve(static_cast<size_t>(std::min<uint64_t>(
          {out.NumberOfFunctions, fits, budget.left() / (kExportAddressSize + sizeof(ExportTable::Entry))})));
      budget.Charge(out.entries.capacity() * sizeof(ExportTable::Entry));
      for (uint64_t i = 0; i < out.NumberOfFunctions; ++i) {
        const uint64_t slot = uint64_t{eat} + kExportAddressSize * i;
        const auto rva = image.U32(slot);
        if (!rva || !budget.Charge(kExportAddressSize)) {
          damaged(Part::AddressTable, slot);
          break;
        }
        if (*rva == 0) continue;
        // Sections may map the same raw data at several RVAs, so a table can
        // pass over the same file bytes again: it keeps no more entries than
        // the file holds slots for.
        if (out.entries.size() > bytes.stored() / kExportAddressSize) {
          damaged(Part::AddressTable, slot);
          break;
        }
        ExportTable::Entry e{static_cast<uint32_t>(i), *rva};
        if (*rva >= dirRva && *rva - dirRva < dirSize) {
          std::string& open = out.forwarders.Open();
          const size_t before = open.size();
          if (image.ReadCString(*rva, open, budget.left()) && budget.Charge(open.size() - before + 5) &&
              out.forwarders.Close()) {
            e.forwarder = static_cast<uint32_t>(out.forwarders.size() - 1);
          } else {
            out.forwarders.Drop();
            damaged(Part::Forwarder, *rva);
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
    const uint32_t ord = image.U32Padded(dirRva + ed::AddressOfNameOrdinals);
    if (!image.Locate(ord)) {
      damaged(Part::OrdinalTable, ord);
    } else {
      const uint64_t fits = bytes.size() / kExportOrdinalSize;
      out.nameIndexes.reserve(static_cast<size_t>(std::min<uint64_t>(out.names.size(), fits)));
      for (uint64_t i = 0; i < out.names.size(); ++i) {
        const auto index = image.U16(uint64_t{ord} + kExportOrdinalSize * i);
        if (!index) {
          damaged(Part::OrdinalTable, uint64_t{ord} + kExportOrdinalSize * i);
          break;
        }
        out.nameIndexes.push_back(*index);
      }
    }
  }
  return out;
}

}  // namespace ostrin::pe
