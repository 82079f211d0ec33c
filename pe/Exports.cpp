#include "pe/Exports.h"

#include <algorithm>
#include <utility>

namespace ostrin::pe {

namespace {
namespace ed = export_directory;

struct ExportReader {
  Reader& r;
  ExportTable& out;
  uint32_t dir;

  void Damaged(Fault fault, uint64_t at) { out.damage.push_back({Table::Exports, fault, Where::Rva, at}); }

  // The export address table, a walk of its own: reserve no more than the
  // file can hold.
  void ReadAddressTable() {
    const Image& image = r.image();
    const ByteSource& bytes = r.bytes();
    // The directory's size bounds the forwarder strings: an address inside
    // [dir, dir + Size) names one.
    const uint64_t dirSize = DirectorySize(image, data_directory::kExport);
    const uint32_t eat = image.U32Padded(dir + ed::AddressOfFunctions);
    if (!image.Locate(eat)) return Damaged(Fault::ExportAddressTable, eat);
    const uint64_t fits = bytes.size() / kExportAddressSize;
    out.entries.reserve(static_cast<size_t>(std::min<uint64_t>(
        {out.NumberOfFunctions, fits, r.left() / (kExportAddressSize + sizeof(ExportTable::Entry))})));
    r.Charge(out.entries.capacity() * sizeof(ExportTable::Entry));
    for (uint64_t i = 0; i < out.NumberOfFunctions; ++i) {
      const uint64_t slot = uint64_t{eat} + kExportAddressSize * i;
      const auto rva = image.U32(slot);
      if (!rva || !r.Charge(kExportAddressSize)) return Damaged(Fault::ExportAddressTable, slot);
      if (*rva == 0) continue;
      // Sections may map the same raw data at several RVAs, so a table can
      // pass over the same file bytes again: it keeps no more entries than
      // the file holds slots for.
      if (out.entries.size() > bytes.stored() / kExportAddressSize) return Damaged(Fault::ExportAddressTable, slot);
      ExportTable::Entry e{static_cast<uint32_t>(i), *rva};
      if (*rva >= dir && *rva - dir < dirSize) {
        // Four bytes more for where the string ends.
        if (r.ReadName(*rva, out.forwarders, sizeof(uint32_t)))
          e.forwarder = static_cast<uint32_t>(out.forwarders.size() - 1);
        else
          Damaged(Fault::ExportForwarder, *rva);
      }
      if (out.entries.size() == out.entries.capacity() && !r.Charge(out.entries.capacity() * sizeof e))
        return Damaged(Fault::ExportAddressTable, slot);
      out.entries.push_back(e);
    }
  }

  // The name pointer table, a walk of its own.
  void ReadNames() {
    const Image& image = r.image();
    if (out.NumberOfNames == 0) return;
    const uint32_t table = image.U32Padded(dir + ed::AddressOfNames);
    if (!image.Locate(table)) return Damaged(Fault::ExportNameTable, table);
    // Reserve no more names than the table could hold before the end of the
    // file, nor more than the budget could pay for.
    constexpr uint64_t kNameCost = 4 + 1 + sizeof(uint32_t);  // entry, NUL, where the name ends
    const uint64_t fits = r.bytes().size() / 4;
    out.names.reserve(static_cast<size_t>(std::min<uint64_t>({out.NumberOfNames, fits, r.left() / kNameCost})));
    uint64_t held = 0;
    r.ChargeGrowth(out.names.HeapBytes(), held);
    for (uint64_t i = 0; i < out.NumberOfNames; ++i) {
      const uint64_t entry = uint64_t{table} + 4 * i;
      const auto nameRva = image.U32(entry);
      if (!nameRva || !r.Charge(4)) return Damaged(Fault::ExportNameTable, entry);
      // A name at RVA 0 would be the DOS header: the table is read past its
      // end, into the zeros after its section's data.
      if (*nameRva == 0) return Damaged(Fault::ExportNames, entry);
      if (!r.ReadName(*nameRva, out.names)) return Damaged(Fault::ExportNames, *nameRva);
      // What the list took from the heap to keep it.
      if (!r.ChargeGrowth(out.names.HeapBytes(), held)) {
        out.names.pop_back();
        return Damaged(Fault::ExportNames, *nameRva);
      }
    }
  }

  // The ordinal table: one entry for each name read.
  void ReadOrdinals() {
    const Image& image = r.image();
    if (out.names.empty()) return;
    const uint32_t ord = image.U32Padded(dir + ed::AddressOfNameOrdinals);
    if (!image.Locate(ord)) return Damaged(Fault::ExportOrdinalTable, ord);
    const uint64_t fits = r.bytes().size() / kExportOrdinalSize;
    out.nameIndexes.reserve(static_cast<size_t>(std::min<uint64_t>(out.names.size(), fits)));
    for (uint64_t i = 0; i < out.names.size(); ++i) {
      const auto index = image.U16(uint64_t{ord} + kExportOrdinalSize * i);
      if (!index) return Damaged(Fault::ExportOrdinalTable, uint64_t{ord} + kExportOrdinalSize * i);
      out.nameIndexes.push_back(*index);
    }
  }

  // Each entry with the names whose ordinal names it.
  void Join() {
    std::vector<std::pair<uint32_t, uint32_t>> named;  // index, name
    named.reserve(out.nameIndexes.size());
    for (size_t i = 0; i < out.nameIndexes.size(); ++i)
      named.emplace_back(out.nameIndexes[i], static_cast<uint32_t>(i));
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.rows.reserve(std::max(out.entries.size(), named.size()));
    size_t n = 0;
    uint64_t unmatched = 0;
    for (uint32_t e = 0; e < out.entries.size(); ++e) {
      const uint32_t index = out.entries[e].index;
      for (; n < named.size() && named[n].first < index; ++n) ++unmatched;
      if (n == named.size() || named[n].first != index) out.rows.push_back({e});
      for (; n < named.size() && named[n].first == index; ++n) out.rows.push_back({e, named[n].second});
    }
    unmatched += named.size() - n;
    if (unmatched > 0) out.damage.push_back({Table::Exports, Fault::ExportNamesWithoutEntry, Where::Number, unmatched});
  }
};
}  // namespace

ExportTable ReadExports(Reader& r, ExportParts parts) {
  ExportTable out;
  const Image& image = r.image();
  const uint32_t dir = DirectoryRva(image, data_directory::kExport);
  if (dir == 0) return out;
  out.present = true;
  ExportReader reader{r, out, dir};
  unsigned char raw[ed::kSize];
  if (!image.Read(dir, raw, sizeof raw)) {
    reader.Damaged(Fault::ExportDirectory, dir);
    return out;
  }
  out.read = true;
  out.Base = image.U32Padded(dir + ed::Base);
  out.NumberOfFunctions = image.U32Padded(dir + ed::NumberOfFunctions);
  out.NumberOfNames = image.U32Padded(dir + ed::NumberOfNames);
  if (parts == ExportParts::All) {
    r.NewWalk();
    if (const uint32_t name = image.U32Padded(dir + ed::Name); name != 0 && !r.ReadString(name, out.dllName))
      reader.Damaged(Fault::ExportDllName, name);
    if (out.NumberOfFunctions > 0) reader.ReadAddressTable();
  }
  r.NewWalk();
  reader.ReadNames();
  if (parts == ExportParts::All) {
    reader.ReadOrdinals();
    reader.Join();
  }
  return out;
}

}  // namespace ostrin::pe
